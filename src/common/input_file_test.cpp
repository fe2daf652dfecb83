/*
 * Checks which paths open and the exact reason given for each refusal. One test fills a fresh
 * temporary folder with files, links and special files, then runs a table of names through
 * openInput and, for those refused, openRegularFile as well.
 */
#include "common/input_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/error.h"

namespace {

TEST(OpenInput, OnlyRegularFilesAreOpenedAndLinksAreFollowed) {
    char pattern[] = "/tmp/input_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::ofstream(dir + "/file.txt") << "words";
    // A relative link target is read against the link's own folder, so this works from whatever
    // folder the test runs in.
    symlink("file.txt", (dir + "/link").c_str());
    // A link to an existing device stands in for making a device node, which needs privileges.
    symlink("/dev/null", (dir + "/device").c_str());
    symlink("absent", (dir + "/dangling").c_str());
    mkfifo((dir + "/fifo").c_str(), 0644);
    mkdir((dir + "/folder").c_str(), 0755);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir + "/socket").c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket's file in the folder; nothing has to listen or connect.
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        const char* name;
        std::string why;  // empty: opens
    };
    const Case cases[] = {
        {"file.txt", ""},
        {"link", ""},
        {"fifo", "not a regular file (a FIFO)"},
        {"folder", "not a regular file (a folder)"},
        {"device", "not a regular file (a device)"},
        {"socket", "not a regular file (a socket)"},
        {"absent", "cannot open: No such file or directory"},
        {"dangling", "cannot open: No such file or directory"},
        {"file.txt/inside", "cannot open: Not a directory"},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        if (c.why.empty()) {
            InputFile input = openInput(path);
            // Five bytes are read into six zeroed ones, so the text stays terminated for the
            // string comparison.
            char text[6] = {};
            EXPECT_EQ(std::fread(text, 1, 5, input.get()), 5u) << c.name;
            EXPECT_STREQ(text, "words");
            continue;
        }
        try {
            openInput(path);
            ADD_FAILURE() << c.name << " opened";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), path + ": " + c.why);
        }
        std::string why;
        // The lower function gives the same reason without the path in front.
        EXPECT_EQ(openRegularFile(path, why), -1) << c.name;
        EXPECT_EQ(why, c.why);
    }
    close(listening);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

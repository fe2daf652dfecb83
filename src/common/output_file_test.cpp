#include "common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.h"
#include "common/input_file.h"

namespace {

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/files_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string read(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int entries() {
        int count = 0;
        DIR* folder = opendir(dir.c_str());
        while (dirent* entry = readdir(folder)) {
            count +=
                entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.');
        }
        closedir(folder);
        return count;
    }

    std::string dir;
};

TEST_F(FilesTest, CommitReplacesTheTargetOnlyAtTheEnd) {
    std::string target = dir + "/out.txt";
    std::ofstream(target) << "old";
    OutputFile output = createOutput(target);
    std::fputs("new", output.stream);
    std::fflush(output.stream);
    EXPECT_EQ(read("out.txt"), "old");
    EXPECT_EQ(entries(), 2);
    commitOutput(output);
    EXPECT_EQ(read("out.txt"), "new");
    EXPECT_EQ(entries(), 1);
}

TEST_F(FilesTest, DroppedOutputLeavesNothingAndKeepsTheOldTarget) {
    std::string target = dir + "/out.txt";
    std::ofstream(target) << "old";
    {
        OutputFile output = createOutput(target);
        std::fputs("half", output.stream);
    }
    EXPECT_EQ(read("out.txt"), "old");
    EXPECT_EQ(entries(), 1);
}

TEST_F(FilesTest, NewFilesGetTheUmaskPermissionsAndReplacedFilesKeepTheirs) {
    std::string target = dir + "/out.txt";
    OutputFile fresh = createOutput(target);
    commitOutput(fresh);
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    chmod(target.c_str(), 0640);
    OutputFile again = createOutput(target);
    commitOutput(again);
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, FailuresNameTheTargetAndLeaveNoTemporaryFile) {
    try {
        createOutput(dir + "/missing/out.txt");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  dir + "/missing/out.txt: cannot create: No such file or directory");
    }

    mkdir((dir + "/folder").c_str(), 0755);
    OutputFile output = createOutput(dir + "/folder");
    EXPECT_THROW(commitOutput(output), Error);
    EXPECT_EQ(entries(), 1);

    try {
        openInput(dir + "/absent.txt");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  dir + "/absent.txt: cannot open: No such file or directory");
    }
}

TEST_F(FilesTest, WriteErrorIsReportedAtCommitWithTheSystemsReason) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::string target = dir + "/out.txt";
    std::ofstream(target) << "old";
    OutputFile output = createOutput(target);
    dup2(full, output.sink->fd);
    close(full);
    std::string big(1 << 20, 'x');
    std::fwrite(big.data(), 1, big.size(), output.stream);
    std::fputs("more", output.stream);
    try {
        commitOutput(output);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), target + ": cannot write: No space left on device");
    }
    EXPECT_EQ(read("out.txt"), "old");
    EXPECT_EQ(entries(), 1);
}

}  // namespace

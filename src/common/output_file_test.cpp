/*
 * Checks on a real file system what an output leaves behind when it is committed, dropped or made
 * to fail. A typical test puts a file in its own folder, drives createOutput, the stdio stream and
 * commitOutput, often through writeOutput, then looks at contents, inode, permissions and the
 * number of entries. A changed inode tells that a new file took the target's place, and an extra
 * entry that a temporary file stayed. Failures come from the system itself, by a full device, a
 * file size limit or links that lead nowhere, and errorOf turns the exception into text to
 * compare. Settings of the whole process, such as the umask, the size limit, the signal handling
 * and the forced rewrite, are put back by the test that changes them, since later tests share
 * them.
 */
#include "common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/input_file.h"

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are in the file when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Takes a whole path, where the fixture's read takes a name inside the test folder. A file that
// cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The names come in whatever order readdir gives them, so callers that compare several names sort
// them first. A folder that cannot be opened gives an empty list.
std::vector<std::string> listDirOf(const std::string& path) {
    std::vector<std::string> found;
    DIR* folder = opendir(path.c_str());
    while (dirent* entry = folder ? readdir(folder) : nullptr) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.push_back(name);
        }
    }
    if (folder) {
        closedir(folder);
    }
    return found;
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder of
// its own and may count the entries in it exactly.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X's.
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
            // Adds one for a name that is neither "." nor "..". Hidden names count too:
            // ".out.txt.tmp-abc123" has 'o' as its second character and adds one, which is how a
            // temporary file shows up here.
            count +=
                entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.');
        }
        closedir(folder);
        return count;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Removes everything in the folder, hidden files too.
    void empty() {
        std::system(("rm -rf '" + dir + "'").c_str());
        mkdir(dir.c_str(), 0700);
    }
    // Follows links, so for a link it tells of the file behind it. A failure is recorded against
    // the test and a zeroed structure is returned.
    struct stat statOf(const std::string& name) {
        struct stat info = {};
        EXPECT_EQ(stat(path(name).c_str(), &info), 0) << name;
        return info;
    }
    // Sets the file's times well in the past, so that a rewrite shows in its times however
    // coarse they are.
    void age(const std::string& name) {
        // The access time, then the modification time. The change time cannot be set this way and
        // becomes the present, so a test that compares it must take its first look after this
        // call.
        struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }
    std::vector<std::string> names() { return listDirOf(dir); }

    // Without a slash at its end. Set by SetUp and removed with all it holds by TearDown.
    std::string dir;
};

// Bytes that look random, so that a block compared at the wrong offset would differ.
std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps around, so a seed gives the same bytes on each run and a
        // failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // Taken from bits 16 to 23, since the low bits of such a generator repeat quickly: with an
        // odd factor and an odd addend the lowest one merely alternates.
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Writes `bytes` through an output in pieces of `piece` bytes and commits it.
OutputResult writeOutput(const std::string& target, const std::string& bytes, size_t piece,
                         OutputMode mode = OutputMode::compare) {
    OutputFile output = createOutput(target, mode);
    // With no bytes the loop does not run, and an empty output is committed.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece may be shorter: 300000 bytes in pieces of 65536 make four full ones and
        // one of 37856.
        size_t size = std::min(piece, bytes.size() - at);
        // A failed write shows at commit.
        std::fwrite(bytes.data() + at, 1, size, output.stream);
    }
    return commitOutput(output);
}

// Turns the outcome into a string, so that tables of cases can hold the expected message, or "no
// error" for success. An exception of a type not derived from Error passes through and fails the
// test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

TEST_F(FilesTest, CommitReplacesTheTargetOnlyAtTheEnd) {
    std::string target = dir + "/out.txt";
    std::ofstream(target) << "old";
    OutputFile output = createOutput(target);
    std::fputs("new", output.stream);
    // Pushes the bytes out of the stream's buffer to the sink. There "new" proves different from
    // "old", so the temporary file must exist by now and makes the second entry counted below.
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
        // Never committed: the destructor at the closing brace has to discard it, along with the
        // text still in the stream's buffer.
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
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 a new file should get 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    // A mode that differs from the 0644 of a usual mask, so a file that was given fresh
    // permissions would show.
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
    // Stands outside the EXPECT_THROW, so a folder at the target must not be refused here: the
    // error is expected at commit, when a file cannot take a folder's place. The one entry left is
    // the folder itself.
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
    // A device that fails each write with "No space left on device", which gives a full disk
    // without filling one.
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::string target = dir + "/out.txt";
    std::ofstream(target) << "old";
    // Written whole, so that the temporary file exists from the start to be swapped for the
    // full device.
    OutputFile output = createOutput(target, OutputMode::replace);
    // Puts the device behind the descriptor number the sink already holds. The sink goes on
    // writing to the same number, while the named temporary file stays in the folder and still has
    // to be removed.
    dup2(full, output.sink->fd);
    close(full);
    // One mebibyte is far more than the stream buffers, so the write fails here, well before the
    // commit. The text written afterwards must not make that first error be forgotten.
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

TEST_F(FilesTest, IdenticalBytesLeaveTheFileInPlaceUntouched) {
    // Across several blocks of the comparison, written in one piece, in small ones and in
    // pieces that straddle the blocks.
    const std::string old = noise((3 << 20) + 17, 1);
    for (size_t piece : {old.size(), size_t{4096}, size_t{1000003}}) {
        writeFile(path("out.bin"), old);
        chmod(path("out.bin").c_str(), 0640);
        age("out.bin");
        // Looked at after chmod and age, because both of them move the change time.
        struct stat before = statOf("out.bin");

        OutputFile output = createOutput(path("out.bin"));
        for (size_t at = 0; at < old.size(); at += piece) {
            size_t size = std::min(piece, old.size() - at);
            std::fwrite(old.data() + at, 1, size, output.stream);
            // Without the flush, small pieces would wait in the stream's buffer and the count
            // below would say nothing about the bytes just written.
            std::fflush(output.stream);
            EXPECT_EQ(entries(), 1) << "a temporary file while the bytes are the same";
        }
        OutputResult result = commitOutput(output);
        EXPECT_EQ(result.size, old.size());
        EXPECT_EQ(result.bytesWritten, 0u);
        EXPECT_FALSE(result.replaced);

        struct stat after = statOf("out.bin");
        // The same inode shows that no file was renamed over this one. The change time is compared
        // as well because even a chmod, or a rewrite followed by setting the old times back, would
        // move it.
        EXPECT_EQ(after.st_ino, before.st_ino) << piece;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << piece;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << piece;
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << piece;
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << piece;
        EXPECT_EQ(read("out.bin"), old);
        EXPECT_EQ(entries(), 1);
    }
}

TEST_F(FilesTest, DifferentBytesReplaceTheFileWithExactlyTheNewOnes) {
    const std::string base = noise((3 << 20) + 5, 2);
    auto flipped = [&](size_t at) {
        std::string bytes = base;
        // Flipping one bit makes the byte differ whatever its value was, which storing a fixed
        // byte could not promise.
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string old;
        std::string fresh;
    };
    // The difference is found at different moments. A flipped byte shows while writing: the middle
    // one, at 1572867 of 3145733 bytes, lies in the sixteenth piece of 100000. Where the output is
    // a mere beginning of the old file, all its bytes agree and only its end tells them apart, so
    // the decision falls at commit. Where the old file is the beginning, the first bytes past its
    // end decide.
    const Case cases[] = {
        {"the first byte differs", base, flipped(0)},
        {"a byte in the middle differs", base, flipped((3 << 19) + 3)},
        {"the last byte differs", base, flipped(base.size() - 1)},
        {"the old file is one byte longer", base, base.substr(0, base.size() - 1)},
        {"the old file is longer by blocks", base, base.substr(0, 1 << 20)},
        {"the old file is one byte shorter", base, base + "x"},
        {"the old file is a block shorter", base.substr(0, 2 << 20), base},
        {"the output is empty", base, ""},
        {"the old file is empty", "", base},
    };
    for (const Case& c : cases) {
        writeFile(path("out.bin"), c.old);
        // An unusual mode, which a newly created file would not get from a common umask, so
        // finding it afterwards shows that it was carried over.
        chmod(path("out.bin").c_str(), 0604);
        struct stat before = statOf("out.bin");
        OutputResult result = writeOutput(path("out.bin"), c.fresh, 100000);
        EXPECT_EQ(result.size, c.fresh.size()) << c.name;
        // The part that was first found identical must be written into the new file too, and
        // counted once. In the case that is longer by blocks, the whole 1048576 bytes agree and
        // still count as written.
        EXPECT_EQ(result.bytesWritten, c.fresh.size()) << c.name;
        EXPECT_TRUE(result.replaced) << c.name;
        EXPECT_TRUE(read("out.bin") == c.fresh) << c.name;
        struct stat after = statOf("out.bin");
        // The old and the new file both exist at the moment of the rename, so their inodes cannot
        // be the same.
        EXPECT_NE(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode & 0777, 0604u) << c.name;
        EXPECT_EQ(entries(), 1) << c.name;
    }
}

TEST_F(FilesTest, WriteErrorAfterComparingLeavesTheOldFile) {
    // As the programs do at their start: a file size limit then fails the write instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string old = noise(300000, 3);
    struct Case {
        const char* name;
        size_t differsAt;
        std::string error;
    };
    // Against a limit of 100000 bytes: with the difference at 200000, the identical bytes before
    // it already exceed the limit when they are put into the temporary file. At 50000 that part
    // fits and the rest does not. With differsAt at the full 300000 no byte is changed below,
    // nothing is written, and the limit does not matter.
    const Case cases[] = {
        {"the identical part is beyond the limit", 200000, "cannot write: File too large"},
        {"the rest is beyond the limit", 50000, "cannot write: File too large"},
        {"the same bytes need no room", old.size(), "no error"},
    };
    for (const Case& c : cases) {
        writeFile(path("out.bin"), old);
        std::string fresh = old;
        if (c.differsAt < fresh.size()) {
            fresh[c.differsAt] = static_cast<char>(fresh[c.differsAt] ^ 0x80);
        }
        // Only the soft limit is lowered. The hard one stays, because a process without privileges
        // could not raise it again.
        struct rlimit limit = {100000, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::string error = errorOf([&] { writeOutput(path("out.bin"), fresh, 65536); });
        // Put back before anything else is written: the next round's writeFile needs 300000 bytes,
        // three times the lowered limit.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(error, c.error == "no error" ? c.error : path("out.bin") + ": " + c.error)
            << c.name;
        EXPECT_TRUE(read("out.bin") == old) << c.name;
        EXPECT_EQ(entries(), 1) << c.name;
    }
    signal(SIGXFSZ, SIG_DFL);
}

// A failure inside one write larger than the stream's buffer, after part of a buffer, as a
// BMP writer's rows come, is reported at commit with the system's reason and leaves nothing.
TEST_F(FilesTest, AFailureInsideALargeWriteIsReportedAtCommit) {
    // As the programs do at their start: a file size limit then fails the write instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string bytes = noise(8137 + 196608, 5);
    std::string error = errorOf([&] {
        OutputFile output = createOutput(path("out.bin"));
        // Set after the output was created, so that the failure falls into the writes. The total
        // is 8137 + 196608 = 204745 bytes, so the limit is crossed inside the second write.
        struct rlimit limit = {100000, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        // The buffer takes the first part, is written whole, then the rest goes past it.
        std::fwrite(bytes.data(), 1, 8137, output.stream);
        std::fwrite(bytes.data() + 8137, 1, 196608, output.stream);
        // Lifted before the commit, so the error reported there must be the one kept from the
        // write and not a new one met while closing.
        setrlimit(RLIMIT_FSIZE, &saved);
        commitOutput(output);
    });
    // Repeated for the case that the lambda ended before its own reset, by an exception or a
    // failed assertion.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(error, path("out.bin") + ": cannot write: File too large");
    // None at all, since no file was at the target before.
    EXPECT_EQ(entries(), 0);
}

TEST_F(FilesTest, ForcedOrSeekingOutputsReplaceEvenIdenticalFiles) {
    const std::string bytes = noise(200000, 4);
    writeFile(path("out.bin"), bytes);
    ino_t inode = statOf("out.bin").st_ino;

    // Holds for the whole process and for outputs started from here on. It is switched off right
    // after, as tests that expect an identical file to be kept would fail with it.
    setForceRewrite(true);
    OutputResult forced = writeOutput(path("out.bin"), bytes, 4096);
    setForceRewrite(false);
    EXPECT_TRUE(forced.replaced);
    EXPECT_EQ(forced.bytesWritten, bytes.size());
    EXPECT_NE(statOf("out.bin").st_ino, inode);
    inode = statOf("out.bin").st_ino;

    OutputResult replaced = writeOutput(path("out.bin"), bytes, 4096, OutputMode::replace);
    EXPECT_TRUE(replaced.replaced);
    EXPECT_NE(statOf("out.bin").st_ino, inode);
    inode = statOf("out.bin").st_ino;

    // The counterpart: the same bytes without force and in the default mode leave the file alone,
    // so the replacements above were due to those two settings.
    EXPECT_FALSE(writeOutput(path("out.bin"), bytes, 4096).replaced);
    EXPECT_EQ(statOf("out.bin").st_ino, inode);
    EXPECT_EQ(read("out.bin"), bytes);
    EXPECT_EQ(entries(), 1);
}

TEST_F(FilesTest, LinksAreWrittenThroughAndStay) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // made in this order
        std::string written;                                     // the file that gets the bytes
    };
    // "DIR/" stands for the test's folder, whose name is known only at run time. In the chain,
    // "../real/file.txt" is read from the folder links, where the second link lies; read from the
    // folder of out.txt it would lead outside the test folder. The dangling link names a file that
    // is not there in a folder that is, so the output creates it.
    const Case cases[] = {
        {"a relative link", {{"out.txt", "real/file.txt"}}, "real/file.txt"},
        {"a chain of relative links, each read from its own folder",
         {{"links/a", "../real/file.txt"}, {"out.txt", "links/a"}},
         "real/file.txt"},
        {"an absolute link", {{"out.txt", "DIR/real/file.txt"}}, "real/file.txt"},
        {"a dangling link", {{"out.txt", "real/new.txt"}}, "real/new.txt"},
    };
    for (const Case& c : cases) {
        empty();
        mkdir(path("real").c_str(), 0755);
        mkdir(path("links").c_str(), 0755);
        writeFile(path("real/file.txt"), "old");
        for (const auto& link : c.links) {
            // A marked target loses the four characters of its mark and becomes an absolute path.
            // Others are stored as written and stay relative.
            std::string to =
                link.second.rfind("DIR/", 0) == 0 ? path(link.second.substr(4)) : link.second;
            ASSERT_EQ(symlink(to.c_str(), path(link.first).c_str()), 0) << c.name;
        }
        OutputResult result = writeOutput(path("out.txt"), "new bytes", 4);
        EXPECT_TRUE(result.replaced) << c.name;
        EXPECT_EQ(read(c.written), "new bytes") << c.name;
        struct stat info;
        // lstat looks at the link itself, where stat would describe the file behind it and hide
        // that the link had been replaced.
        ASSERT_EQ(lstat(path("out.txt").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name;
        char target[PATH_MAX];
        ssize_t length = readlink(path("out.txt").c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the length it returned bounds the string. Its -1
        // on failure becomes an empty string, which matches no case.
        EXPECT_EQ(std::string(target, length > 0 ? length : 0),
                  c.links.back().second.rfind("DIR/", 0) == 0
                      ? path(c.links.back().second.substr(4))
                      : c.links.back().second)
            << c.name;

        // The same bytes again through the link: the file it names is kept.
        ino_t inode = statOf(c.written).st_ino;
        EXPECT_FALSE(writeOutput(path("out.txt"), "new bytes", 4).replaced) << c.name;
        EXPECT_EQ(statOf(c.written).st_ino, inode) << c.name;
        std::vector<std::string> real = listDirOf(path("real"));
        // The dangling case adds new.txt beside file.txt, hence two. One more would be a temporary
        // file left in the folder of the file that was written.
        EXPECT_EQ(real.size(), c.written == "real/new.txt" ? 2u : 1u) << c.name;
    }
}

TEST_F(FilesTest, TheTargetAndTheLookAtItFollowTheLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // made in this order
        std::string target;                                      // the file the output writes
        bool found;
    };
    // The expected paths are joined and not tidied: the link links/a holds "../real/file.txt",
    // which put after its own folder gives "links/../real/file.txt".
    const Case cases[] = {
        {"a plain file", {}, "out.txt", true},
        {"no file", {}, "none.txt", false},
        {"a chain of relative links",
         {{"links/a", "../real/file.txt"}, {"out.txt", "links/a"}},
         "links/../real/file.txt",
         true},
        {"a dangling link", {{"out.txt", "real/new.txt"}}, "real/new.txt", false},
    };
    for (const Case& c : cases) {
        empty();
        mkdir(path("real").c_str(), 0755);
        mkdir(path("links").c_str(), 0755);
        writeFile(path("real/file.txt"), "old");
        if (c.links.empty()) {
            writeFile(path("out.txt"), "plain");
        }
        for (const auto& link : c.links) {
            ASSERT_EQ(symlink(link.second.c_str(), path(link.first).c_str()), 0) << c.name;
        }
        const std::string relative = c.target == "none.txt" ? "none.txt" : "out.txt";
        const std::string name = path(relative);
        struct stat status;
        // Starts as the opposite of what is expected, so a call that failed to set it would be
        // noticed.
        bool found = !c.found;
        EXPECT_EQ(outputTargetFile(name, status, found), path(c.target)) << c.name;
        EXPECT_EQ(outputTargetFile(name), path(c.target)) << c.name;
        // An assertion that ends the test, because status is left unset when no file was found and
        // must not be read below.
        ASSERT_EQ(found, c.found) << c.name;
        if (c.found) {
            // What stat tells of the name, links followed.
            EXPECT_EQ(status.st_ino, statOf(relative).st_ino) << c.name;
            EXPECT_EQ(status.st_size, statOf(relative).st_size) << c.name;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
        }
    }
}

TEST_F(FilesTest, LeftTemporariesAreFoundBesideTheFilesThatLinksName) {
    mkdir(path("real").c_str(), 0755);
    writeFile(path("real/file.txt"), "old");
    ASSERT_EQ(symlink("real/file.txt", path("out.txt").c_str()), 0);
    writeFile(path("plain.txt"), "plain");
    // Left by killed runs: no writer holds them.
    writeFile(path("real/.file.txt.tmp-abc123"), "part");
    writeFile(path("plain.txt.tmp-abc123"), "not a temporary's name");
    writeFile(path(".plain.txt.tmp-Xy9z0Q"), "part");
    // Beside the link itself, which no output writes through.
    writeFile(path(".out.txt.tmp-abc123"), "another's");
    std::vector<LeftTemporary> left =
        leftTemporaries({path("out.txt"), path("plain.txt")}, StaleTemporaries::Listed);
    std::vector<std::string> paths;
    for (const LeftTemporary& file : left) {
        paths.push_back(file.path);
    }
    // Listed does not remove anything. The order is that of the whole paths, and '.' sorts before
    // 'r'.
    EXPECT_EQ(paths, (std::vector<std::string>{path(".plain.txt.tmp-Xy9z0Q"),
                                               path("real/.file.txt.tmp-abc123")}));
    leftTemporaries({path("out.txt"), path("plain.txt")}, StaleTemporaries::Removed);
    EXPECT_EQ(listDirOf(path("real")), std::vector<std::string>{"file.txt"});
    std::vector<std::string> kept = listDirOf(dir);
    std::sort(kept.begin(), kept.end());
    // The two look-alikes survive: one lacks the leading dot, the other carries the link's name
    // and not that of the file behind it. The link out.txt stays as well.
    EXPECT_EQ(kept, (std::vector<std::string>{".out.txt.tmp-abc123", "out.txt", "plain.txt",
                                              "plain.txt.tmp-abc123", "real"}));
}

TEST_F(FilesTest, LinksThatCannotBeFollowed) {
    symlink("loop-b", path("loop-a").c_str());
    symlink("loop-a", path("loop-b").c_str());
    // Unlike a dangling link into an existing folder, this one names a folder that is missing, so
    // no file can be created there.
    symlink("nowhere/file.txt", path("into-nothing").c_str());
    // 40 links before a file are followed, as the system follows them; 41 are too many.
    writeFile(path("end"), "old");
    std::string next = "end";
    // Built from its end: chain41 names end, chain40 names chain41, and so on down to chain1. A
    // walk from chain1 therefore passes 41 links and one from chain2 passes 40.
    for (int n = 41; n >= 1; --n) {
        std::string name = "chain" + std::to_string(n);
        symlink(next.c_str(), path(name).c_str());
        next = name;
    }
    EXPECT_EQ(errorOf([&] { writeOutput(path("loop-a"), "x", 1); }),
              path("loop-a") + ": cannot create: Too many levels of symbolic links");
    EXPECT_EQ(errorOf([&] { writeOutput(path("into-nothing"), "x", 1); }),
              path("into-nothing") + ": cannot create: No such file or directory");
    EXPECT_EQ(errorOf([&] { writeOutput(path("chain1"), "x", 1); }),
              path("chain1") + ": cannot create: Too many levels of symbolic links");
    EXPECT_EQ(read("end"), "old");
    EXPECT_EQ(errorOf([&] { writeOutput(path("chain2"), "forty", 1); }), "no error");
    EXPECT_EQ(read("end"), "forty");
    // The two loop links, into-nothing, end and the 41 links of the chain make 45, so neither the
    // failures nor the success left a temporary file.
    EXPECT_EQ(entries(), 45);
}

// The temporary file's name while an output for `target` is being written over a file, where
// the temporary file has a name.
std::string temporaryNameOf(const std::string& folder, const std::string& target) {
    // With a file at the target the temporary file gets a name, and OutputMode::replace makes it
    // exist at once, so the listing below can find it before a byte is written.
    writeFile(folder + "/" + target, "old");
    OutputFile output = createOutput(folder + "/" + target, OutputMode::replace);
    std::string found;
    for (const std::string& name : listDirOf(folder)) {
        if (name.find(".tmp-") != std::string::npos) {
            found = name;
        }
    }
    std::fputs("long", output.stream);
    // Commits, so that callers can also check that the shortened temporary name still led to the
    // right target.
    commitOutput(output);
    return found;
}

TEST_F(FilesTest, LongNamesGetTemporaryNamesThatFit) {
    const size_t nameMax = static_cast<size_t>(pathconf(dir.c_str(), _PC_NAME_MAX));
    std::string accented;
    while (accented.size() + 2 <= nameMax) {
        accented += "\xc3\xa9";  // é: a cut must not fall inside it
    }
    // A temporary name adds 12 bytes: the dot, ".tmp-" and six characters. With a limit of 255, a
    // name of 243 just fits whole and one of 244 must lose a byte. The accented name has 254 bytes
    // with characters starting at even offsets, so a cut at 243 would split one; the leading "x"
    // shifts them to odd offsets, where 243 is a boundary.
    for (const std::string& name : {std::string(nameMax, 'n'), std::string(nameMax - 11, 'n'),
                                    std::string(nameMax - 12, 'n'), "x" + accented, accented}) {
        std::string temporary = temporaryNameOf(dir, name);
        EXPECT_LE(temporary.size(), nameMax) << name.size();
        ASSERT_GE(temporary.size(), 12u) << name.size();
        EXPECT_EQ(temporary[0], '.');
        // What is left of the name once the leading dot and the 11 characters of the ending are
        // taken off: a temporary name of 255 bytes keeps 243.
        std::string kept = temporary.substr(1, temporary.size() - 12);
        EXPECT_EQ(temporary.substr(temporary.size() - 11, 5), ".tmp-");
        EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << name.size();
        // In UTF-8 the second and later bytes of a character have 10 as their top bits. If the
        // first byte that was cut off is one of these, the cut fell inside a character.
        EXPECT_TRUE(kept.size() == name.size() ||
                    (static_cast<unsigned char>(name[kept.size()]) & 0xC0) != 0x80)
            << "cut inside a character: " << temporary;
        EXPECT_EQ(read(name), "long") << name.size();
        EXPECT_EQ(entries(), 1);
        std::remove(path(name).c_str());
    }
    std::string tooLong(nameMax + 1, 'n');
    EXPECT_EQ(errorOf([&] { createOutput(path(tooLong)); }),
              path(tooLong) + ": cannot create: File name too long");

    // A folder so deep that the temporary name would pass the longest path where the name of
    // the output still fits.
    std::string deep = dir;
    // Grows the path to exactly 4000 bytes in steps of at most 201, the slash included. The last
    // step is shortened to fit, since one folder name may not take up all the rest.
    while (deep.size() < 4000) {
        deep += "/" + std::string(std::min<size_t>(200, 4000 - deep.size() - 1), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    // Makes the whole path the longest allowed, leaving one byte for the terminating zero. With a
    // PATH_MAX of 4096 the name has 94 bytes, and 4000 + 1 + 94 = 4095; another 12 for a temporary
    // name would give 4107, so that name has to be cut for the path's sake although it is short
    // for a folder.
    std::string name(PATH_MAX - 1 - deep.size() - 1, 'f');
    ASSERT_GT(deep.size() + 1 + name.size() + 12, size_t{PATH_MAX - 1});
    std::string temporary = temporaryNameOf(deep, name);
    EXPECT_LE(deep.size() + 1 + temporary.size(), size_t{PATH_MAX - 1});
    EXPECT_EQ(readFile(deep + "/" + name), "long");
}

// Whether the folder's file system makes files without a name (O_TMPFILE).
bool makesUnnamedFiles(const std::string& folder) {
#ifdef O_TMPFILE
    // Support depends on the file system as well as on the kernel, so the way to find out is to
    // try. The file made here has no name and is gone once it is closed.
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
#endif
    return false;
}

TEST_F(FilesTest, AnOutputWhereNoFileIsHasNoNameUntilItIsComplete) {
    if (!makesUnnamedFiles(dir)) {
        GTEST_SKIP() << "no files without a name in " << dir;
    }
    const mode_t mask = umask(0);
    umask(mask);
    OutputFile output = createOutput(path("fresh"));
    std::fputs("fresh bytes", output.stream);
    // The bytes have left the buffer by now, so the empty folder shows that they went to a file
    // without a name and not that nothing was written yet.
    std::fflush(output.stream);
    EXPECT_EQ(names(), std::vector<std::string>()) << "a name before the output is complete";
    OutputResult result = commitOutput(output);
    EXPECT_EQ(result.size, 11u);
    EXPECT_EQ(result.bytesWritten, 11u);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(read("fresh"), "fresh bytes");
    EXPECT_EQ(statOf("fresh").st_mode & 07777, 0666u & ~mask);
    // One link means that the target is the file's sole name and no temporary one remains beside
    // it.
    EXPECT_EQ(statOf("fresh").st_nlink, 1u);

    // Dropped: nothing at all is left.
    {
        OutputFile dropped = createOutput(path("dropped"));
        std::fputs("half", dropped.stream);
        std::fflush(dropped.stream);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"fresh"});

    // A file that another program puts at the target meanwhile is replaced, as it would be
    // had it been there from the start, and no temporary file stays.
    OutputFile raced = createOutput(path("raced"));
    const std::string bytes = noise(300000, 5);
    std::fwrite(bytes.data(), 1, bytes.size(), raced.stream);
    // Appears after createOutput found nothing at the target. Linking a file to a name that is
    // taken fails, so the commit has to get past this file in another way.
    writeFile(path("raced"), "another program's");
    result = commitOutput(raced);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(result.size, bytes.size());
    EXPECT_EQ(result.bytesWritten, bytes.size());
    EXPECT_EQ(read("raced"), bytes);
    // The permissions are those of a new file, as settled when the output began, whatever the
    // other program's file had.
    EXPECT_EQ(statOf("raced").st_mode & 07777, 0666u & ~mask);
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fresh", "raced"}));
}

// Reads a FIFO to its end on a thread of its own.
struct FifoReader {
    std::string bytes;
    // Declared after bytes, because members are initialized in that order and the thread may
    // append as soon as it starts.
    std::thread thread;
    // The path is captured by copy, since the caller's string may be gone while the thread runs.
    // The object is captured by its address, so it must stay where it is until the join.
    explicit FifoReader(const std::string& path)
        : thread([this, path] {
              // Opening a FIFO waits for the other side, and a pipe holds a limited amount, so
              // reader and writer on one thread would block each other for good.
              int fd = open(path.c_str(), O_RDONLY);
              char block[65536];
              ssize_t got;
              // read gives 0 once the last writer has closed the FIFO, so the loop ends when the
              // commit closes the output.
              while (fd >= 0 && (got = ::read(fd, block, sizeof block)) > 0) {
                  bytes.append(block, static_cast<size_t>(got));
              }
              close(fd);
          }) {}
    ~FifoReader() {
        // The tests join by themselves before they look at the bytes. This covers a test left
        // early, as destroying a thread that is still joinable ends the process.
        if (thread.joinable()) {
            thread.join();
        }
    }
};

TEST_F(FilesTest, DevicesAndFifosAreWrittenInPlace) {
    const std::string bytes = noise(300000, 5);  // more than a pipe holds
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    {
        FifoReader reader(path("fifo"));
        OutputResult result = writeOutput(path("fifo"), bytes, 10000);
        // The bytes belong to the reader's thread until it has ended, so they may not be looked at
        // before this join.
        reader.thread.join();
        EXPECT_TRUE(reader.bytes == bytes);
        EXPECT_EQ(result.size, bytes.size());
        EXPECT_EQ(result.bytesWritten, bytes.size());
        EXPECT_FALSE(result.replaced);
    }
    EXPECT_TRUE(S_ISFIFO(statOf("fifo").st_mode));

    // Through a link to it, as to any file.
    symlink("fifo", path("to-fifo").c_str());
    {
        FifoReader reader(path("fifo"));
        writeOutput(path("to-fifo"), "linked", 2);
        reader.thread.join();
        EXPECT_EQ(reader.bytes, "linked");
    }
    EXPECT_TRUE(S_ISFIFO(statOf("fifo").st_mode));

    // Making device nodes takes privileges that a test run often lacks. Without them this part is
    // passed over with a note, and the rest of the test still runs.
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
        mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        EXPECT_FALSE(writeOutput(path("null"), bytes, 65536).replaced);
        EXPECT_EQ(errorOf([&] { writeOutput(path("full"), bytes, 65536); }),
                  path("full") + ": cannot write: No space left on device");
        for (const char* device : {"null", "full"}) {
            struct stat info = statOf(device);
            // A regular file renamed over the node would fail both this check and the one of the
            // device number.
            EXPECT_TRUE(S_ISCHR(info.st_mode)) << device;
            EXPECT_EQ(major(info.st_rdev), 1u) << device;
        }
    } else {
        std::printf("device nodes cannot be made here: only the FIFO is written\n");
    }

    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed as a whole, and strncpy below copies at most one byte less than the array holds, so
    // the path stays terminated.
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = path("socket");
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket's file. It is not a regular file, so the output tries to open it
    // in place, which the system refuses for a socket.
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errorOf([&] { writeOutput(socketPath, "x", 1); }),
              socketPath + ": cannot create: No such device or address");
    close(listening);
    EXPECT_TRUE(S_ISSOCK(statOf("socket").st_mode));
    // Covers the whole test: writing in place must not have made a temporary file beside the FIFO,
    // the devices or the socket.
    for (const std::string& name : names()) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

}  // namespace

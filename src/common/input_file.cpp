/*
 * Turns a path into a descriptor, a stdio stream or an owning handle, each built on the one
 * before. The file's kind is checked by path before the open and again on the descriptor after it.
 * The two lower functions report a failure through `why`, and openInput turns that into an
 * exception.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace {

std::string notRegular(mode_t mode) {
    const char* kind = S_ISFIFO(mode)                   ? "a FIFO"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "of an unknown kind";
    return std::string("not a regular file (") + kind + ")";
}

std::string cannotOpen(int error) {
    return std::string("cannot open: ") + std::strerror(error);
}

}  // namespace

int openRegularFile(const std::string& path, std::string& why) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        why = cannotOpen(errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        why = notRegular(info.st_mode);
        return -1;
    }
    // Without blocking, in case a FIFO has taken the file's place since; what was opened is
    // looked at again.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = cannotOpen(errno);
        return -1;
    }
    // The flags are read first so that only O_NONBLOCK is cleared: callers get a descriptor with
    // ordinary blocking reads.
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The reason is taken before close(), which may overwrite errno.
        why = cannotOpen(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        why = notRegular(info.st_mode);
        close(fd);
        return -1;
    }
    return fd;
}

std::FILE* openInputStream(const std::string& path, std::string& why) {
    int fd = openRegularFile(path, why);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        why = cannotOpen(errno);
        // A failed fdopen leaves the descriptor open and still owned here; after a success, fclose
        // on the stream closes it.
        close(fd);
    }
    return stream;
}

InputFile openInput(const std::string& path) {
    std::string why;
    std::FILE* stream = openInputStream(path, why);
    if (stream == nullptr) {
        // This throws, so the InputFile below never holds a null stream.
        fail(path, why);
    }
    return InputFile(stream);
}

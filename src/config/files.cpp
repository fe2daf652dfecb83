#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "error.h"

namespace {

// The process's umask, read once: umask() can only be read by setting it, which is done here
// before any worker thread exists (the first output is created on the main thread).
mode_t processUmask() {
    static const mode_t mask = [] {
        mode_t old = umask(0);
        umask(old);
        return old;
    }();
    return mask;
}

}  // namespace

InputFile openInput(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) {
        failSystem(path, "cannot open", errno);
    }
    return InputFile(stream);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target(std::move(other.target)), tempPath(std::move(other.tempPath)), stream(other.stream) {
    other.tempPath.clear();
    other.stream = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discardOutput(*this);
        target = std::move(other.target);
        tempPath = std::move(other.tempPath);
        stream = other.stream;
        other.tempPath.clear();
        other.stream = nullptr;
    }
    return *this;
}

OutputFile::~OutputFile() { discardOutput(*this); }

OutputFile createOutput(const std::string& target) {
    std::string::size_type slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = folder + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    // Read the umask before the first file exists, so that it is never read while another
    // thread may be creating files.
    mode_t mode = 0666 & ~processUmask();
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // Replacing a file keeps its permissions, as rewriting it in place would.
        mode = existing.st_mode & 07777;
    }

    int fd = mkstemp(name.data());
    if (fd < 0) {
        failSystem(target, "cannot create", errno);
    }
    OutputFile output;
    output.target = target;
    output.tempPath = name.data();
    if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        failSystem(target, "cannot create", error);
    }
    output.stream = fdopen(fd, "w");
    if (output.stream == nullptr) {
        int error = errno;
        close(fd);
        failSystem(target, "cannot create", error);
    }
    return output;
}

void commitOutput(OutputFile& output) {
    errno = 0;
    bool written = std::fflush(output.stream) == 0 && !std::ferror(output.stream);
    int error = errno;
    if (std::fclose(output.stream) != 0 && written) {
        written = false;
        error = errno;
    }
    output.stream = nullptr;
    if (!written) {
        discardOutput(output);
        failSystem(output.target, "cannot write", error ? error : EIO);
    }
    if (std::rename(output.tempPath.c_str(), output.target.c_str()) != 0) {
        error = errno;
        discardOutput(output);
        failSystem(output.target, "cannot replace", error);
    }
    output.tempPath.clear();
}

void discardOutput(OutputFile& output) noexcept {
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    if (!output.tempPath.empty()) {
        unlink(output.tempPath.c_str());
        output.tempPath.clear();
    }
}

#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/error.h"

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

// The stream of an output writes through these, so that the reason of a failed write (a full
// disk, a file size limit) is kept until the output is committed, whatever ran in between.
ssize_t sinkWrite(void* cookie, const char* buffer, size_t size) {
    OutputSink* sink = static_cast<OutputSink*>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(sink->fd, buffer + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (sink->error == 0) {
                sink->error = written < 0 ? errno : EIO;
            }
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

int sinkClose(void* cookie) {
    OutputSink* sink = static_cast<OutputSink*>(cookie);
    if (close(sink->fd) != 0 && sink->error == 0) {
        sink->error = errno;
    }
    return sink->error == 0 ? 0 : -1;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target(std::move(other.target)),
      tempPath(std::move(other.tempPath)),
      stream(other.stream),
      sink(std::move(other.sink)) {
    other.tempPath.clear();
    other.stream = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discardOutput(*this);
        target = std::move(other.target);
        tempPath = std::move(other.tempPath);
        stream = other.stream;
        sink = std::move(other.sink);
        other.tempPath.clear();
        other.stream = nullptr;
    }
    return *this;
}

OutputFile::~OutputFile() {
    discardOutput(*this);
}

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
    output.sink.reset(new OutputSink{fd, 0});
    cookie_io_functions_t functions = {nullptr, sinkWrite, nullptr, sinkClose};
    output.stream = fopencookie(output.sink.get(), "w", functions);
    if (output.stream == nullptr) {
        int error = errno;
        close(fd);
        failSystem(target, "cannot create", error);
    }
    // Large writes go straight through; small ones gather in a buffer of useful size.
    std::setvbuf(output.stream, nullptr, _IOFBF, 1 << 16);
    return output;
}

void commitOutput(OutputFile& output) {
    bool written = std::fflush(output.stream) == 0 && !std::ferror(output.stream);
    written = std::fclose(output.stream) == 0 && written;
    output.stream = nullptr;
    if (!written) {
        int error = output.sink && output.sink->error ? output.sink->error : EIO;
        discardOutput(output);
        failSystem(output.target, "cannot write", error);
    }
    if (std::rename(output.tempPath.c_str(), output.target.c_str()) != 0) {
        int error = errno;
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

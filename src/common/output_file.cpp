#include "common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
// Built in here: the legend lister, which shares this library, links the standard library only.
#define XXH_INLINE_ALL
#if defined(__x86_64__) && defined(__GNUC__)
// Also the AVX2 routines, for the processors that have it; they load the accumulators aligned.
#include <immintrin.h>
#define XXH_ACC_ALIGN 64
#define XXH_DISPATCH_AVX2 1
#define XXH_TARGET_AVX2 __attribute__((__target__("avx2")))
#endif
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "common/termination.h"

// XXH3: fast enough that hashing every compared byte costs little beside reading them.
struct StreamHash {
    XXH3_state_t state;
};

void StreamHashFreer::operator()(StreamHash* hash) const noexcept {
    delete hash;
}

namespace {

// The file in place is read, and copied, in blocks of this size.
constexpr size_t kBlockBytes = size_t{1} << 20;
// The file in place is compared in pieces of this size: each read, compared and hashed while
// it is still in the processor's cache.
constexpr size_t kComparePiece = size_t{128} << 10;
// Links followed from a target, as the system follows them when opening a file.
constexpr int kMaxLinks = 40;
// ".<name>.tmp-XXXXXX" is the name and these.
constexpr size_t kTempNameExtra = 12;

std::atomic<bool> gForceRewrite{false};
// Cleared once the system refuses to link a file without a name through /proc: the outputs
// after it are written under names.
std::atomic<bool> gLinkUnnamed{true};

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

// A block of memory per thread for reading the file in place, kept between outputs.
char* blockBuffer() {
    thread_local std::vector<char> buffer(kBlockBytes);
    return buffer.data();
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on an error.
ssize_t readFully(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool failSink(OutputSink& sink, const char* action, int error) {
    if (sink.error == 0) {
        sink.error = error;
        sink.action = action;
    }
    return false;
}

bool writeFully(OutputSink& sink, const char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(sink.fd, buffer + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return failSink(sink, "cannot write", written < 0 ? errno : EIO);
        }
        done += static_cast<size_t>(written);
        sink.written += static_cast<uint64_t>(written);
    }
    return true;
}

// The file that `target` names, links followed as opening it would follow them: relative
// link targets are read against their link's folder. A name where no file is (a dangling
// link) is the file to create. Returns 0, or the reason the links cannot be followed. With
// `status`, the last look's finding, which is the resolved file's own (stat would find the
// same): `*found` false where there is no file.
int resolveLinks(const std::string& target, std::string& resolved, struct stat* status = nullptr,
                 bool* found = nullptr) {
    resolved = target;
    if (found != nullptr) {
        *found = false;
    }
    // Only for a link: most targets are none, and many are checked at once.
    std::vector<char> link;
    for (int links = 0;; ++links) {
        struct stat info;
        if (lstat(resolved.c_str(), &info) != 0) {
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            if (status != nullptr) {
                *status = info;
                *found = true;
            }
            return 0;
        }
        if (links == kMaxLinks) {
            return ELOOP;
        }
        link.resize(PATH_MAX);
        ssize_t length = readlink(resolved.c_str(), link.data(), link.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<size_t>(length) == link.size()) {
            return ENAMETOOLONG;
        }
        std::string next(link.data(), static_cast<size_t>(length));
        std::string::size_type slash = resolved.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) {
            next = resolved.substr(0, slash + 1) + next;
        }
        resolved = next;
    }
}

// The longest file name of each folder looked up since forgetFolderLimits, kept for the
// run's many files in the same folders: the limit is the folder's file system's.
std::mutex gNameMaxMutex;
std::map<std::string, long> gNameMaxOf;

// The longest file name `folder` takes, or 0 and less where the system cannot tell; asked of
// the system once for each folder.
long folderNameMax(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(gNameMaxMutex);
        auto known = gNameMaxOf.find(folder);
        if (known != gNameMaxOf.end()) {
            return known->second;
        }
    }
    long nameMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    std::lock_guard<std::mutex> lock(gNameMaxMutex);
    gNameMaxOf.emplace(folder, nameMax);
    return nameMax;
}

// The mkstemp pattern "<folder>/.<name>.tmp-XXXXXX" beside `path`, its name part shortened
// where the whole would not fit in the folder's name length or in a path while `path` does.
// Returns 0, or ENAMETOOLONG when `path` itself does not fit.
int temporaryPattern(const std::string& path, std::string& pattern) {
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    long nameMax = folderNameMax(folder);
    if (nameMax <= 0) {
        nameMax = NAME_MAX;
    }
    size_t pathMax = PATH_MAX - 1;  // its terminating NUL included
    if (name.size() > static_cast<size_t>(nameMax) || path.size() > pathMax ||
        static_cast<size_t>(nameMax) < kTempNameExtra || folder.size() + kTempNameExtra > pathMax) {
        return ENAMETOOLONG;
    }
    size_t keep = std::min(name.size(), static_cast<size_t>(nameMax) - kTempNameExtra);
    keep = std::min(keep, pathMax - folder.size() - kTempNameExtra);
    // A shortened name is cut between characters, not inside a UTF-8 sequence.
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    pattern = folder + "." + name.substr(0, keep) + ".tmp-XXXXXX";
    return 0;
}

// Whether the file is on a file system of this machine's own: not one shared over a network,
// where a run on another machine takes its locks apart from this one's and a write may fail
// only at the close, nor one through FUSE, whose locks and writes are its own business.
bool onLocalFileSystem(int fd) {
    struct statfs info;
    if (fstatfs(fd, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969:      // NFS
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
        case 0x65735546:  // FUSE
        case 0x564C:      // NCP
        case 0x47504653:  // GPFS
        case 0x0BD00BD0:  // Lustre
        case 0x73757245:  // Coda
        case 0x6B414653:  // AFS
        case 0x1373:      // devfs, never local files
            return false;
        default:
            return true;
    }
}

// Takes the lock every temporary file is held under while written. Returns false when a run
// that cleans up after killed ones removed the file between its creation and the lock: the
// file is then to be made afresh. A file system without locks leaves the file unlocked, which
// no cleaner takes for stale either.
bool lockTemporary(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    struct stat info;
    return fstat(fd, &info) != 0 || info.st_nlink > 0;
}

// The descriptor's name under /proc, by which a file without a name is linked into a folder.
std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Starts the temporary file of an output for which no file is at the target as one without a
// name in the target's folder: no other program sees it, nothing is left of it when the run
// is killed, and at commit it is linked at the target, where a named one would be renamed
// there: one change to the folder instead of two, which every other output in the folder
// waits for. False where the file system or a missing /proc does not allow it, and on file
// systems that may report a failed write only at the close, which would come after the link.
bool startUnnamed(OutputSink& sink) {
#ifdef O_TMPFILE
    static const bool linkable = access("/proc/self/fd", X_OK) == 0;
    if (!linkable || !gLinkUnnamed.load(std::memory_order_relaxed)) {
        return false;
    }
    // The permissions a newly created target would get: the umask applies as to any new file.
    // Read too, for a copy should a file come to the target meanwhile.
    int fd = open(folderOf(sink.finalPath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, sink.mode);
    if (fd < 0) {
        return false;
    }
    if (!onLocalFileSystem(fd)) {
        close(fd);
        return false;
    }
    sink.fd = fd;
    sink.unnamed = true;
    sink.state = SinkState::temporary;
    return true;
#else
    (void)sink;
    return false;
#endif
}

bool startTemporary(OutputSink& sink) {
    if (!sink.replacing && startUnnamed(sink)) {
        return true;
    }
    int fd = -1;
    for (;;) {
        fd = createTemporaryFile(sink.tempPattern, sink.slot, sink.tempPath);
        if (fd < 0) {
            return failSink(sink, "cannot create", errno);
        }
        if (lockTemporary(fd)) {
            break;
        }
        close(fd);
        releaseTemporaryFile(sink.slot);
        sink.slot = -1;
        sink.tempPath.clear();
    }
    sink.fd = fd;
    sink.state = SinkState::temporary;
    // The lock goes with the open file, which this second descriptor keeps open past the
    // close that checks the writes, up to the rename.
    sink.lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sink.lockFd < 0 || fchmod(fd, sink.mode) != 0) {
        return failSink(sink, "cannot create", errno);
    }
    return true;
}

// The error of an output whose file in place changed while it was compared and copied.
constexpr int kChangedInPlace = -1;
const char* const kChangedAction = "changed by another program during the build";

void resetHash(StreamHash& hash) {
    XXH3_64bits_reset(&hash.state);
}

#if defined(XXH_DISPATCH_AVX2) && XXH_VERSION_NUMBER == 801
// The same hash with twice as wide vectors: the routine xxHash's own dispatcher picks.
XXH_TARGET_AVX2 void hashBytesAvx2(XXH3_state_t* state, const char* data, size_t size) {
    XXH3_update(state, reinterpret_cast<const xxh_u8*>(data), size, XXH3_accumulate_512_avx2,
                XXH3_scrambleAcc_avx2);
}

void hashBytes(StreamHash& hash, const char* data, size_t size) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        hashBytesAvx2(&hash.state, data, size);
    } else {
        XXH3_64bits_update(&hash.state, data, size);
    }
}
#else
void hashBytes(StreamHash& hash, const char* data, size_t size) {
    XXH3_64bits_update(&hash.state, data, size);
}
#endif

uint64_t hashValue(const StreamHash& hash) {
    return XXH3_64bits_digest(&hash.state);
}

#ifdef TILEMAP_TEST_HOOKS
// Test builds only: the output TILEMAP_TEST_PAUSE_OUTPUT names waits here once, between the
// compare and the copy, while another program changes the file in place: the pause begins
// once a test opens the FIFO TILEMAP_TEST_PAUSE_FIFO names for writing, and ends once it
// closes it.
void pauseBeforeCopy(const OutputSink& sink) {
    static std::atomic<bool> paused{false};
    const char* output = std::getenv("TILEMAP_TEST_PAUSE_OUTPUT");
    const char* fifo = std::getenv("TILEMAP_TEST_PAUSE_FIFO");
    if (output == nullptr || fifo == nullptr || sink.finalPath != output || paused.exchange(true)) {
        return;
    }
    int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        close(fd);
    }
}
#else
void pauseBeforeCopy(const OutputSink&) {}
#endif

// Reads the copied prefix back from the temporary file: it must hold the very bytes that were
// found identical, or the file in place changed between the compare and the copy.
bool verifyPrefix(OutputSink& sink) {
    StreamHash copied;
    resetHash(copied);
    char* block = blockBuffer();
    uint64_t at = 0;
    while (at < sink.size) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(sink.size - at, kBlockBytes));
        ssize_t got = pread(sink.fd, block, size, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failSink(sink, "cannot write", errno);
        }
        if (got == 0) {
            return failSink(sink, kChangedAction, kChangedInPlace);
        }
        hashBytes(copied, block, static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    if (hashValue(copied) != hashValue(*sink.compared)) {
        return failSink(sink, kChangedAction, kChangedInPlace);
    }
    return true;
}

// Copies the first `sink.size` bytes of the file `source` into the temporary file: in the
// kernel where it can, through a block of memory otherwise. A source shorter than that has
// changed since it was compared.
bool copyBytes(OutputSink& sink, int source) {
    off_t from = 0;
    uint64_t left = sink.size;
    while (left > 0) {
        ssize_t copied = copy_file_range(source, &from, sink.fd, nullptr, left, 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                           errno == EOPNOTSUPP || errno == EBADF)) {
            break;
        }
        if (copied < 0) {
            return failSink(sink, "cannot write", errno);
        }
        if (copied == 0) {
            // The file in place has become shorter since it was compared.
            return failSink(sink, kChangedAction, kChangedInPlace);
        }
        left -= static_cast<uint64_t>(copied);
        sink.written += static_cast<uint64_t>(copied);
    }
    char* block = blockBuffer();
    while (left > 0) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(left, kBlockBytes));
        ssize_t got = pread(source, block, size, from);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failSink(sink, "cannot read the file in place", errno);
        }
        if (got == 0) {
            return failSink(sink, kChangedAction, kChangedInPlace);
        }
        if (!writeFully(sink, block, static_cast<size_t>(got))) {
            return false;
        }
        from += got;
        left -= static_cast<uint64_t>(got);
    }
    return true;
}

// Copies the bytes of the file in place found identical so far into the temporary file.
bool copyPrefix(OutputSink& sink) {
    return copyBytes(sink, sink.oldFd) && verifyPrefix(sink);
}

// The bytes differ from the file in place from here on: goes on into a temporary file that
// starts with what was identical.
bool stopComparing(OutputSink& sink) {
    pauseBeforeCopy(sink);
    bool started = startTemporary(sink) && copyPrefix(sink);
    close(sink.oldFd);
    sink.oldFd = -1;
    sink.state = SinkState::temporary;
    return started;
}

// The stream of an output writes through these. Compared bytes go nowhere while they match;
// the reason of a failed write (a full disk, a file size limit) is kept until the output is
// committed, whatever ran in between. A failed write returns 0, never -1: the C library takes
// a negative count for bytes written and can run past the end of the caller's buffer.
ssize_t sinkWrite(void* cookie, const char* buffer, size_t size) {
    OutputSink& sink = *static_cast<OutputSink*>(cookie);
    if (sink.dropping) {
        return static_cast<ssize_t>(size);
    }
    if (sink.error != 0) {
        return 0;
    }
    size_t done = 0;
    while (sink.state == SinkState::comparing && done < size) {
        size_t piece = std::min(size - done, kComparePiece);
        char* old = blockBuffer();
        ssize_t got = readFully(sink.oldFd, old, piece);
        if (got < 0) {
            failSink(sink, "cannot read the file in place", errno);
            return 0;
        }
        if (static_cast<size_t>(got) == piece && std::memcmp(old, buffer + done, piece) == 0) {
            hashBytes(*sink.compared, buffer + done, piece);
            sink.size += piece;
            done += piece;
        } else if (!stopComparing(sink)) {
            return 0;
        }
    }
    if (done < size && !writeFully(sink, buffer + done, size - done)) {
        return 0;
    }
    sink.size += size - done;
    return static_cast<ssize_t>(size);
}

// The descriptors are closed by commitOutput and discardOutput, which check what it gives.
int sinkClose(void* cookie) {
    return static_cast<OutputSink*>(cookie)->error == 0 ? 0 : -1;
}

// Opens a target that exists and is not a regular file, to be written in place. Returns
// false when it has become a regular file meanwhile.
bool openInPlace(const std::string& target, OutputSink& sink) {
    int fd = open(sink.finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        failSystem(target, "cannot create", errno);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    sink.fd = fd;
    sink.state = SinkState::inPlace;
    return true;
}

// Opens the regular file in place to compare the output's bytes with; false when it cannot
// be read, to be replaced then without comparing.
bool openToCompare(OutputSink& sink) {
    int fd = open(sink.finalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    // Without memory for the hash the output is written whole, as for a file that cannot be read.
    sink.compared.reset(new (std::nothrow) StreamHash);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !sink.compared) {
        close(fd);
        return false;
    }
    resetHash(*sink.compared);
    sink.oldFd = fd;
    sink.state = SinkState::comparing;
    return true;
}

// Links a complete file without a name at the target, then closes it. Returns 0 once it is
// there, the reason it could not be linked (the file still open), or -1 when the close failed,
// the reason kept in `sink`: the file is then taken out again, as no file was at the target.
int linkUnnamed(OutputSink& sink) {
    if (linkat(AT_FDCWD, descriptorPath(sink.fd).c_str(), AT_FDCWD, sink.finalPath.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
        int error = errno;
        // Refused, or the descriptor's link not found in a folder that is there: /proc's links
        // are kept from this process. Other reasons (a file come to the target, a full disk)
        // are the output's own.
        struct stat folder;
        if (error == EPERM || error == EACCES ||
            (error == ENOENT && stat(folderOf(sink.finalPath).c_str(), &folder) == 0)) {
            gLinkUnnamed.store(false, std::memory_order_relaxed);
        }
        return error;
    }
    bool closed = close(sink.fd) == 0;
    int error = errno;
    sink.fd = -1;
    if (!closed) {
        unlink(sink.finalPath.c_str());
        failSink(sink, "cannot write", error);
        return -1;
    }
    return 0;
}

// The file without a name could not be linked at the target: a file has come there since the
// output started, or the system refused the link. The output then goes on as one that replaces
// a file: copied into a temporary file with a name, which is renamed over the target, and fails
// as any such output fails.
bool nameUnnamed(OutputSink& sink) {
    int unnamed = sink.fd;
    sink.fd = -1;
    sink.unnamed = false;
    sink.replacing = true;
    // The copy is not counted: the output's bytes were written once.
    const uint64_t written = sink.written;
    bool named = startTemporary(sink) && copyBytes(sink, unnamed);
    sink.written = written;
    close(unnamed);
    return named;
}

}  // namespace

std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target(std::move(other.target)), stream(other.stream), sink(std::move(other.sink)) {
    other.stream = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discardOutput(*this);
        target = std::move(other.target);
        stream = other.stream;
        sink = std::move(other.sink);
        other.stream = nullptr;
    }
    return *this;
}

OutputFile::~OutputFile() {
    discardOutput(*this);
}

OutputFile createOutput(const std::string& target, OutputMode mode) {
    OutputFile output;
    output.target = target;
    output.sink.reset(new OutputSink);
    OutputSink& sink = *output.sink;
    // The look that ends the links is the look at the file in place.
    struct stat existing;
    bool exists = false;
    int error = resolveLinks(target, sink.finalPath, &existing, &exists);
    if (error != 0) {
        failSystem(target, "cannot create", error);
    }

    // Read the umask before the first file exists, so that it is never read while another
    // thread may be creating files.
    sink.mode = 0666 & ~processUmask();
    // A device or a FIFO is written as a plain open for writing would; a folder is left to
    // fail at the rename, as replacing it must.
    bool inPlace = exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode) &&
                   openInPlace(target, sink);
    if (!inPlace) {
        if (exists && S_ISREG(existing.st_mode)) {
            // Replacing a file keeps its permissions, as rewriting it in place would.
            sink.mode = existing.st_mode & 07777;
        }
        // A folder fails at the rename, and a device or FIFO that has become a regular file
        // meanwhile is replaced by it.
        sink.replacing = exists;
        error = temporaryPattern(sink.finalPath, sink.tempPattern);
        if (error != 0) {
            failSystem(target, "cannot create", error);
        }
        bool comparing = exists && S_ISREG(existing.st_mode) && mode == OutputMode::compare &&
                         !gForceRewrite.load() && openToCompare(sink);
        if (!comparing && !startTemporary(sink)) {
            int reason = sink.error;
            const char* action = sink.action;
            discardOutput(output);
            failSystem(target, action, reason);
        }
    }
    cookie_io_functions_t functions = {nullptr, sinkWrite, nullptr, sinkClose};
    output.stream = fopencookie(output.sink.get(), "w", functions);
    if (output.stream == nullptr) {
        error = errno;
        discardOutput(output);
        failSystem(target, "cannot create", error);
    }
    // Large writes go straight through; small ones gather in a buffer of useful size.
    std::setvbuf(output.stream, nullptr, _IOFBF, 1 << 16);
    return output;
}

OutputResult commitOutput(OutputFile& output) {
    OutputSink& sink = *output.sink;
    bool written = std::fflush(output.stream) == 0 && !std::ferror(output.stream);
    written = std::fclose(output.stream) == 0 && written;
    output.stream = nullptr;
    if (written && sink.state == SinkState::comparing) {
        // The same bytes so far: the same file if it ends here too.
        char next;
        ssize_t got = readFully(sink.oldFd, &next, 1);
        if (got < 0) {
            written = failSink(sink, "cannot read the file in place", errno);
        } else if (got == 0) {
            close(sink.oldFd);
            sink.oldFd = -1;
            return OutputResult{sink.size, 0, false};
        } else {
            written = stopComparing(sink);
        }
    }
    if (written && sink.unnamed) {
        int linked = linkUnnamed(sink);
        if (linked == 0) {
            return OutputResult{sink.size, sink.written, true};
        }
        written = linked > 0 && nameUnnamed(sink);
    }
    if (sink.fd >= 0) {
        // Some file systems report a failed write only here.
        bool closed = close(sink.fd) == 0;
        sink.fd = -1;
        if (!closed && written) {
            written = failSink(sink, "cannot write", errno);
        }
    }
    if (!written) {
        int error = sink.error != 0 ? sink.error : EIO;
        const char* action = sink.action;
        discardOutput(output);
        if (error == kChangedInPlace) {
            fail(output.target, action);
        }
        failSystem(output.target, action, error);
    }
    if (sink.state == SinkState::inPlace) {
        return OutputResult{sink.size, sink.written, false};
    }
    // The file replaced is held across the rename, so that it is freed at the close below
    // instead of inside the rename: the system frees its blocks (and may wait for the disk to
    // discard them) while it holds the folder's lock, which every other output in the folder
    // then waits for.
    int replaced =
        sink.replacing ? open(sink.finalPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    bool renamed = std::rename(sink.tempPath.c_str(), sink.finalPath.c_str()) == 0;
    int renameError = errno;
    if (replaced >= 0) {
        close(replaced);
    }
    if (!renamed) {
        int error = renameError;
        // Gone because a signal handler is removing the temporary files: not this run's error.
        waitIfTerminating();
        discardOutput(output);
        failSystem(output.target, "cannot replace", error);
    }
    releaseTemporaryFile(sink.slot);
    sink.slot = -1;
    sink.tempPath.clear();
    close(sink.lockFd);
    sink.lockFd = -1;
    return OutputResult{sink.size, sink.written, true};
}

void discardOutput(OutputFile& output) noexcept {
    if (!output.sink) {
        return;
    }
    OutputSink& sink = *output.sink;
    sink.dropping = true;
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    if (sink.fd >= 0) {
        close(sink.fd);
        sink.fd = -1;
    }
    if (sink.oldFd >= 0) {
        close(sink.oldFd);
        sink.oldFd = -1;
    }
    if (!sink.tempPath.empty()) {
        unlink(sink.tempPath.c_str());
        sink.tempPath.clear();
    }
    // Only once the file is gone: no cleaner may take it for stale while it still exists.
    if (sink.lockFd >= 0) {
        close(sink.lockFd);
        sink.lockFd = -1;
    }
    if (sink.slot >= 0) {
        releaseTemporaryFile(sink.slot);
        sink.slot = -1;
    }
}

std::string outputTargetFile(const std::string& target) {
    std::string resolved;
    int error = resolveLinks(target, resolved);
    if (error != 0) {
        failSystem(target, "cannot follow the link", error);
    }
    return resolved;
}

std::string outputTargetFile(const std::string& target, struct stat& status, bool& found) {
    std::string resolved;
    int error = resolveLinks(target, resolved, &status, &found);
    if (error != 0) {
        failSystem(target, "cannot follow the link", error);
    }
    return resolved;
}

namespace {

// Whether `name` is "<prefix>" followed by the six characters mkstemp puts in.
bool isTemporaryOf(const std::string& name, const std::string& prefix) {
    const size_t kRandom = 6;
    if (name.size() != prefix.size() + kRandom || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.end() - kRandom, name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Whether the temporary file at `path` has lost its writer, and when it has and `remove` is
// set, removes it while holding its lock, so that a writer that created it a moment ago and
// waits for the lock sees it gone and makes another.
bool staleTemporary(const std::string& path, bool remove) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat opened, named;
    bool stale = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && onLocalFileSystem(fd) &&
                 flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name must still be that file: a writer may have renamed it over its target since.
    stale = stale && lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino;
    if (stale && remove) {
        unlink(path.c_str());
    }
    close(fd);
    return stale;
}

// The names in the folder `folder` ("" for the working folder) that its listing shows as
// links, or as of a kind it does not tell; false when it cannot be listed.
bool namesThatMayBeLinks(const std::string& folder, std::set<std::string>& names) {
    DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) {
        return false;
    }
    while (dirent* file = readdir(listing)) {
        if (file->d_type == DT_LNK || file->d_type == DT_UNKNOWN) {
            names.insert(file->d_name);
        }
    }
    closedir(listing);
    return true;
}

}  // namespace

std::vector<LeftTemporary> leftTemporaries(const std::vector<std::string>& targets,
                                           StaleTemporaries staleOnes) {
    const bool removeStale = staleOnes == StaleTemporaries::Removed;
    // The targets' folders, each listed once: a name that its folder's listing shows as no
    // link is the file itself, and only the others are looked at to follow their links.
    std::map<std::string, size_t> folderIndex;
    std::vector<std::string> folders;
    std::vector<size_t> folderOfTarget(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        std::string::size_type slash = targets[i].rfind('/');
        std::string folder =
            slash == std::string::npos ? std::string() : targets[i].substr(0, slash + 1);
        auto known = folderIndex.emplace(folder, folders.size());
        if (known.second) {
            folders.push_back(folder);
        }
        folderOfTarget[i] = known.first->second;
    }
    std::vector<std::set<std::string>> mayBeLinks(folders.size());
    std::vector<uint8_t> listed(folders.size());
    forParts(static_cast<int64_t>(folders.size()), 1, [&](int64_t begin, int64_t end) {
        for (auto f = static_cast<size_t>(begin); f < static_cast<size_t>(end); ++f) {
            listed[f] = namesThatMayBeLinks(folders[f], mayBeLinks[f]) ? 1 : 0;
        }
    });
    // Each target's mkstemp pattern, found on every processor; empty where there is none.
    std::vector<std::string> patterns(targets.size());
    forParts(static_cast<int64_t>(targets.size()), 256, [&](int64_t begin, int64_t end) {
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const size_t f = folderOfTarget[i];
            const std::string name = targets[i].substr(folders[f].size());
            std::string path = targets[i];
            const bool plain = listed[f] != 0 && !name.empty() && name != "." && name != ".." &&
                               mayBeLinks[f].count(name) == 0;
            if ((!plain && resolveLinks(targets[i], path) != 0) ||
                temporaryPattern(path, patterns[i]) != 0) {
                patterns[i].clear();
            }
        }
    });
    // The temporary names each folder may hold, by their part before mkstemp's characters.
    std::map<std::string, std::set<std::string>> prefixes;
    for (const std::string& pattern : patterns) {
        if (pattern.empty()) {
            continue;
        }
        std::string::size_type slash = pattern.rfind('/');
        std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
        std::string name = pattern.substr(folder.size());
        prefixes[folder].insert(name.substr(0, name.size() - 6));
    }
    std::vector<LeftTemporary> left;
    for (const auto& entry : prefixes) {
        const std::string& folder = entry.first;
        DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
        if (listing == nullptr) {
            continue;
        }
        while (dirent* file = readdir(listing)) {
            std::string name = file->d_name;
            // The prefix is ".<name>.tmp-": it ends where the random part starts.
            std::string::size_type dash = name.rfind(".tmp-");
            if (dash == std::string::npos || entry.second.count(name.substr(0, dash + 5)) == 0 ||
                !isTemporaryOf(name, name.substr(0, dash + 5))) {
                continue;
            }
            std::string path = folder + name;
            bool stale = staleTemporary(path, removeStale);
            if (!(stale && removeStale)) {
                left.push_back(LeftTemporary{path, stale});
            }
        }
        closedir(listing);
    }
    std::sort(left.begin(), left.end(),
              [](const LeftTemporary& a, const LeftTemporary& b) { return a.path < b.path; });
    return left;
}

void forgetFolderLimits() {
    std::lock_guard<std::mutex> lock(gNameMaxMutex);
    gNameMaxOf.clear();
}

void setForceRewrite(bool force) noexcept {
    gForceRewrite.store(force);
}

#include "common/termination.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "common/sanitizer.h"

// AddressSanitizer reports crashes with handlers of its own, which must stay in place.
#define TILEMAP_CRASH_REPORTS (!TILEMAP_ADDRESS_SANITIZER)

namespace {

// What a slot of the table holds. A thread claims a free slot, writes the name into it, and
// marks it "creating" while the file comes into being; a handler removes "open" files, and
// waits for "creating" ones. A slot a handler has taken stays "removing".
constexpr int kFree = 0;
constexpr int kClaimed = 1;
constexpr int kCreating = 2;
constexpr int kOpen = 3;
constexpr int kRemoving = 4;

constexpr size_t kDefaultSlots = 16;
const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Handlers read and change the slots' states: only atomics without locks are safe there.
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<void*>::is_always_lock_free, "signal handlers need lock-free atomics");

struct TemporarySlot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX] = {};
};

// A table, and the one it replaced: a handler may still be reading an older table, so none
// is ever freed.
struct SlotTable {
    TemporarySlot* slots;
    size_t count;
    SlotTable* previous;
};

TemporarySlot gDefaultSlots[kDefaultSlots];
SlotTable gDefaultTable = {gDefaultSlots, kDefaultSlots, nullptr};
std::atomic<SlotTable*> gTable{&gDefaultTable};

// Set once the process is ending: no temporary file is created from then on.
std::atomic<bool> gTerminating{false};
// Set by the first handler that ends the process; any other one waits for the end.
std::atomic<bool> gEnding{false};
std::atomic<bool> gProgressLine{false};
// How many progress texts are being written at this moment; a handler waits for none.
std::atomic<int> gProgressWriters{0};
std::atomic<int> gErrorFd{-1};

char gProgramName[64] = "program";
bool gIgnoredAtStart[3] = {};
bool gRecorded = false;

bool gCrashArmed = false;
#if TILEMAP_CRASH_REPORTS
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// The crash report, formed before the call it covers.
char gCrashLine[PATH_MAX + 256];
size_t gCrashLength = 0;
struct sigaction gSavedCrashActions[4];
// The stack crash handlers run on, so that they also run when the thread's own stack is
// what broke.
alignas(16) char gCrashStack[1 << 16];
#endif

void writeError(const char* text, size_t size) {
    int fd = gErrorFd.load();
    if (fd < 0) {
        fd = STDERR_FILENO;
    }
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<size_t>(written);
    }
}

// Whether standard error (see setErrorDescriptor) takes a short text without waiting: a pipe
// that nobody reads, or a terminal stopped with Ctrl-S, does not.
bool errorTakesTextAtOnce() {
    int fd = gErrorFd.load();
    pollfd ready = {fd < 0 ? STDERR_FILENO : fd, POLLOUT, 0};
    int got;
    do {
        got = poll(&ready, 1, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && (ready.revents & POLLOUT) != 0;
}

// Removes every file in the table; once it has started, no new file is created.
void removeEveryTemporaryFile() {
    gTerminating.store(true);
    SlotTable* table = gTable.load();
    for (size_t i = 0; i < table->count; ++i) {
        TemporarySlot& slot = table->slots[i];
        // A file being created on another thread has its final name once it exists, which
        // takes one system call: wait for it, but not forever.
        for (int waited = 0; slot.state.load() == kCreating && waited < 1000; ++waited) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        int state = slot.state.load();
        if (state == kCreating ||
            (state == kOpen && slot.state.compare_exchange_strong(state, kRemoving))) {
            unlink(slot.path);
        }
    }
}

// Waits, a second at most, for a progress text being written on another thread, then erases
// the progress line if one stands on the terminal. Call once gEnding is set: no new progress
// text starts from then on.
void eraseProgressLine() {
    for (int waited = 0; gProgressWriters.load() > 0 && waited < 1000; ++waited) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (gProgressLine.load()) {
        writeError("\r\033[K", 4);
    }
}

// Waits for the handler that is ending the process on another thread.
[[noreturn]] void waitForTheEnd() {
    for (;;) {
        pause();
    }
}

void onTerminationSignal(int signal) {
    if (gEnding.exchange(true)) {
        waitForTheEnd();
    }
    eraseProgressLine();
    removeEveryTemporaryFile();
    // Ends the process as the signal would have without a handler, so that the parent sees it.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal);
    _exit(128 + signal);
}

#if TILEMAP_CRASH_REPORTS
void onCrash(int) {
    if (gEnding.exchange(true)) {
        waitForTheEnd();
    }
    eraseProgressLine();
    writeError(gCrashLine, gCrashLength);
    removeEveryTemporaryFile();
    _exit(1);
}
#endif

// Creates the file `path` names, its last six characters (XXXXXX) made unique, and holds it
// under an exclusive lock from the moment its name exists: made nameless in its folder,
// locked, then given the name, where the system can (O_TMPFILE); created by mkostemp and
// locked at once where it cannot. Returns the descriptor, or -1 with errno set.
int createLockedFile(char* path) {
    size_t length = std::strlen(path);
    char* slash = std::strrchr(path, '/');
    char folder[PATH_MAX];
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else {
        size_t size = static_cast<size_t>(slash - path);
        std::memcpy(folder, path, size == 0 ? 1 : size);
        folder[size == 0 ? 1 : size] = '\0';
    }
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        static const char kLetters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char random[6];
            if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
                uint64_t mix = static_cast<uint64_t>(time(nullptr)) * 6364136223846793005u +
                               static_cast<uint64_t>(getpid()) * 1442695040888963407u +
                               static_cast<uint64_t>(attempt) + reinterpret_cast<uintptr_t>(path);
                std::memcpy(random, &mix, sizeof random);
            }
            for (int i = 0; i < 6; ++i) {
                path[length - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
            }
            if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
                return fd;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        std::memset(path + length - 6, 'X', 6);
    }
    if (fd >= 0) {
        close(fd);
    }
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) {
        flock(fd, LOCK_EX);
    }
    return fd;
}

void blockTerminationSignals(sigset_t& previous) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : kTerminationSignals) {
        sigaddset(&blocked, signal);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

// A run that ends normally while a handler ends it on another thread ends as the handler
// decides.
void waitAtExit() {
    waitIfTerminating();
}

}  // namespace

void installTerminationHandlers(const char* programName) {
    std::strncpy(gProgramName, programName, sizeof gProgramName - 1);
    if (!gRecorded) {
        std::atexit(waitAtExit);
    }
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kTerminationSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    // Calls the signal interrupts go on: the handler ends the process or nothing happened.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        if (!gRecorded) {
            struct sigaction current;
            gIgnoredAtStart[i] = sigaction(kTerminationSignals[i], nullptr, &current) == 0 &&
                                 current.sa_handler == SIG_IGN;
        }
        if (!gIgnoredAtStart[i]) {
            sigaction(kTerminationSignals[i], &action, nullptr);
        }
    }
    gRecorded = true;
}

void reserveTemporaryFiles(size_t count) {
    SlotTable* current = gTable.load();
    if (count <= current->count) {
        return;
    }
    std::unique_ptr<TemporarySlot[]> slots(new TemporarySlot[count]);
    std::unique_ptr<SlotTable> table(new SlotTable{slots.get(), count, current});
    // Outputs open on this thread stay where they are.
    for (size_t i = 0; i < current->count; ++i) {
        std::memcpy(slots[i].path, current->slots[i].path, sizeof slots[i].path);
        slots[i].state.store(current->slots[i].state.load());
    }
    slots.release();
    gTable.store(table.release());
}

int createTemporaryFile(const std::string& pattern, int& slot, std::string& path) {
    if (pattern.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SlotTable* table = gTable.load();
    size_t index = 0;
    for (; index < table->count; ++index) {
        int expected = kFree;
        if (table->slots[index].state.compare_exchange_strong(expected, kClaimed)) {
            break;
        }
    }
    if (index == table->count) {
        errno = EMFILE;
        return -1;
    }
    TemporarySlot& entry = table->slots[index];
    std::memcpy(entry.path, pattern.c_str(), pattern.size() + 1);

    // No handler runs on this thread while the file is being created, so that one running on
    // another thread can wait for it. Either that handler sees the slot "creating" and waits,
    // or this thread sees that the process is ending and creates nothing.
    sigset_t previous;
    blockTerminationSignals(previous);
    entry.state.store(kCreating);
    if (gTerminating.load()) {
        entry.state.store(kClaimed);
        waitForTheEnd();
    }
    int fd = createLockedFile(entry.path);
    int error = errno;
    entry.state.store(fd >= 0 ? kOpen : kFree);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    slot = static_cast<int>(index);
    path = entry.path;
    return fd;
}

void releaseTemporaryFile(int slot) noexcept {
    SlotTable* table = gTable.load();
    if (slot < 0 || static_cast<size_t>(slot) >= table->count) {
        return;
    }
    // A slot a handler has taken stays with it.
    int expected = kOpen;
    table->slots[slot].state.compare_exchange_strong(expected, kFree);
}

void waitIfTerminating() noexcept {
    if (gEnding.load()) {
        waitForTheEnd();
    }
}

bool writeProgressText(const std::string& text, ProgressLine line) noexcept {
    const bool lineShown = line == ProgressLine::Shown;
    // No handler runs on this thread while it writes, and either a handler on another thread
    // sees this writer and waits for it, or this writer sees the handler and writes nothing.
    sigset_t previous;
    blockTerminationSignals(previous);
    gProgressWriters.fetch_add(1);
    bool ending = gEnding.load();
    if (!ending && errorTakesTextAtOnce()) {
        // Set before the write, so that a handler waiting too long still erases what it may
        // have put there.
        if (lineShown) {
            gProgressLine.store(true);
        }
        writeError(text.data(), text.size());
        if (!lineShown) {
            gProgressLine.store(false);
        }
    }
    gProgressWriters.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !ending;
}

void setErrorDescriptor(int fd) noexcept {
    gErrorFd.store(fd);
}

void beginCrashReport(const std::string& what, const std::string& why) {
#if TILEMAP_CRASH_REPORTS
    std::string line =
        std::string(gProgramName) + ": " + escapeForTerminal(shownPath(what) + ": " + why) + "\n";
    gCrashLength = std::min(line.size(), sizeof gCrashLine);
    std::memcpy(gCrashLine, line.data(), gCrashLength);

    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack;
        stack.ss_sp = gCrashStack;
        stack.ss_size = sizeof gCrashStack;
        stack.ss_flags = 0;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int i = 0; i < 4; ++i) {
        sigaction(kCrashSignals[i], &action, &gSavedCrashActions[i]);
    }
    gCrashArmed = true;
#else
    (void)what;
    (void)why;
#endif
}

void endCrashReport() noexcept {
    if (!gCrashArmed) {
        return;
    }
#if TILEMAP_CRASH_REPORTS
    for (int i = 0; i < 4; ++i) {
        sigaction(kCrashSignals[i], &gSavedCrashActions[i], nullptr);
    }
#endif
    gCrashArmed = false;
}

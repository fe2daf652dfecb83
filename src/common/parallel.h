// Work split across the processors this process may run on.
#pragma once

#include <pthread.h>
#include <cstdint>

#include <functional>

// The processors this process may run on, at least 1.
int64_t usableProcessors();

// Runs work(begin, end) on consecutive parts of [0, count) that together cover it, each of at
// least minPart items but the last, at most one part per usable processor, on this thread and
// on worker threads started at the first call and kept for the next (as many as the system
// gives, one a processor beyond this one); returns once all are done. What `work` throws is
// thrown here once the parts begun have ended (the first failure; parts not begun are left).
// `work` may call forParts itself.
void forParts(int64_t count, int64_t minPart,
              const std::function<void(int64_t begin, int64_t end)>& work);

// Starts forParts's worker threads now, if they are not yet, so that the first call does not
// wait for them: for a thread that is otherwise waiting. Never fails (fewer workers will do).
void startWorkers();

// A thread of its own with a stack of the workers' size (1 MiB) rather than the system's
// default (8 MB of address space, kept after it ends for the next thread of that size).
struct PlainThread {
    pthread_t handle{};
    std::function<void()> body;
    bool started = false;
};

// Runs body on `thread`, which must stay where it is until joined. Returns false, having
// started nothing, when the system gives no thread: the caller then runs body itself.
bool startPlainThread(PlainThread& thread, std::function<void()> body);

// Waits for a started thread to end; does nothing for one that was not started.
void joinPlainThread(PlainThread& thread);

#include "common/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "common/first_failure.h"

namespace {

// Stack of each worker: the parts run plain loops, and an address space limit should not lose
// the default 8 MB to each of them.
const size_t kWorkerStack = size_t{1} << 20;

// One call of forParts: its parts are taken one at a time, by the caller and by idle workers.
struct Batch {
    const std::function<void(int64_t, int64_t)>* work = nullptr;
    int64_t count = 0;
    int64_t size = 0;  // items a part
    int64_t parts = 0;
    std::atomic<int64_t> next{0};  // the next part to take
    int64_t users = 0;             // workers inside the batch, under the pool's lock
    std::condition_variable left;  // told when the last worker leaves it
    FirstFailure failure;          // what the first part to fail threw, for the caller
};

// Worker threads started once and kept, so that each pass over a grid costs a wake-up rather
// than starting and ending a thread a processor.
struct Pool {
    std::mutex lock;
    std::condition_variable wake;  // for workers, when a batch comes
    std::vector<Batch*> batches;   // those that may have parts left to take
    bool started = false;
    int64_t workers = 0;
};

// Replaced in a child process after fork, where the workers and any lock they held are gone.
std::atomic<Pool*> thePool{new Pool};

// Runs the batch's parts until none is left to take.
void runParts(Batch& batch) {
    for (int64_t part; (part = batch.next.fetch_add(1)) < batch.parts;) {
        int64_t begin = part * batch.size;
        // Thrown on a worker it would end the process: it goes to the caller instead, and the
        // parts not yet begun are left.
        if (!batch.failure.run(
                [&] { (*batch.work)(begin, std::min(batch.count, begin + batch.size)); })) {
            batch.next.store(batch.parts);
        }
    }
}

void leave(std::vector<Batch*>& batches, Batch* batch) {
    auto at = std::find(batches.begin(), batches.end(), batch);
    if (at != batches.end()) {
        batches.erase(at);
    }
}

void* workerLoop(void* poolPointer) {
    Pool& pool = *static_cast<Pool*>(poolPointer);
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.wake.wait(guard, [&] { return !pool.batches.empty(); });
        Batch* batch = pool.batches.back();
        ++batch->users;
        guard.unlock();
        runParts(*batch);
        guard.lock();
        // No part is left to take: the batch's caller only waits for those still running.
        leave(pool.batches, batch);
        if (--batch->users == 0) {
            batch->left.notify_all();
        }
    }
    return nullptr;
}

void prepareFork() {
    thePool.load()->lock.lock();
}

void parentAfterFork() {
    thePool.load()->lock.unlock();
}

void childAfterFork() {
    // The old pool stays locked and is never used again.
    thePool.store(new Pool);
}

// Starts the workers of the pool, one a processor beyond the caller's, once; as many as the
// system gives. Under the pool's lock.
void startPool(Pool& pool) {
    pool.started = true;
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers,
                   [] { pthread_atfork(prepareFork, parentAfterFork, childAfterFork); });
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (int64_t i = 1; i < usableProcessors(); ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, workerLoop, &pool) != 0) {
            break;
        }
        ++pool.workers;
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

int64_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

void forParts(int64_t count, int64_t minPart,
              const std::function<void(int64_t begin, int64_t end)>& work) {
    if (count <= 0) {
        return;
    }
    int64_t parts =
        std::min(usableProcessors(), std::max<int64_t>(1, count / std::max<int64_t>(1, minPart)));
    int64_t size = (count + parts - 1) / parts;
    parts = (count + size - 1) / size;
    if (parts == 1) {
        work(0, count);
        return;
    }
    Pool& pool = *thePool.load();
    Batch batch;
    batch.work = &work;
    batch.count = count;
    batch.size = size;
    batch.parts = parts;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!pool.started) {
            startPool(pool);
        }
        pool.batches.push_back(&batch);
    }
    for (int64_t i = 1; i < parts; ++i) {
        pool.wake.notify_one();
    }
    // This thread takes parts as well: with no worker free, it does them all.
    runParts(batch);
    std::unique_lock<std::mutex> guard(pool.lock);
    leave(pool.batches, &batch);
    batch.left.wait(guard, [&] { return batch.users == 0; });
    batch.failure.rethrowIfFailed();
}

void startWorkers() {
    Pool& pool = *thePool.load();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!pool.started) {
        startPool(pool);
    }
}

namespace {

void* runPlainThread(void* thread) {
    static_cast<PlainThread*>(thread)->body();
    return nullptr;
}

}  // namespace

bool startPlainThread(PlainThread& thread, std::function<void()> body) {
    thread.body = std::move(body);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    thread.started = pthread_create(&thread.handle, &attributes, runPlainThread, &thread) == 0;
    pthread_attr_destroy(&attributes);
    return thread.started;
}

void joinPlainThread(PlainThread& thread) {
    if (thread.started) {
        pthread_join(thread.handle, nullptr);
        thread.started = false;
    }
}

/*
 * Checks forParts for coverage, nesting, failures and fork, and PlainThread for its stack size and
 * joining. The forParts tests share one process-wide pool, so workers started by one test may
 * serve the next. sumByParts is the common probe: a part lost or run twice changes a sum whose
 * closed form, count * (count - 1) / 2, is known.
 */
#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// With 8 processors, 100 items and a least part of 1 give parts of 13, the last holding the 9
// items from 91 on. 5 items with a least part of 100 make a single call on (0, 5), and 0 items
// make no call.
TEST(ForParts, EveryItemOnceInPartsOfAtLeastTheLeastButTheLast) {
    struct Case {
        int64_t count, minPart;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {5, 100}, {100, 1}, {1000, 7}, {100000, 1000}};
    for (const Case& c : cases) {
        std::string what =
            std::to_string(c.count) + " items, parts of " + std::to_string(c.minPart);
        std::vector<std::atomic<int>> seen(static_cast<size_t>(c.count));
        std::mutex mutex;
        std::vector<std::pair<int64_t, int64_t>> parts;
        std::set<std::thread::id> threads;
        forParts(c.count, c.minPart, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                ++seen[static_cast<size_t>(i)];
            // Parts may run at the same time, so the vector and the set need the lock; the
            // counters in `seen` are atomic and do without it.
            std::lock_guard<std::mutex> lock(mutex);
            parts.push_back({begin, end});
            threads.insert(std::this_thread::get_id());
        });
        for (int64_t i = 0; i < c.count; ++i)
            ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << what << ", item " << i;
        EXPECT_LE(static_cast<int64_t>(parts.size()), usableProcessors()) << what;
        EXPECT_LE(threads.size(), parts.size()) << what;
        int64_t shortParts = 0;
        for (const auto& part : parts)
            shortParts += part.second - part.first < c.minPart ? 1 : 0;
        // Only one part, or the last, may be shorter.
        EXPECT_LE(shortParts, 1) << what;
    }
}

// The sum of 0 .. count - 1 through forParts, each part adding its items.
int64_t sumByParts(int64_t count, int64_t minPart) {
    std::atomic<int64_t> sum{0};
    forParts(count, minPart, [&](int64_t begin, int64_t end) {
        int64_t part = 0;
        for (int64_t i = begin; i < end; ++i)
            part += i;
        // Added once a part, so that threads seldom meet at the atomic.
        sum += part;
    });
    return sum.load();
}

// A nested call cannot wait for a free worker, since its caller takes parts too.
TEST(ForParts, CallsFromSeveralThreadsAtOnceAndFromInsideAPartAllFinish) {
    // Four threads at once, each part of the outer calls making calls of its own.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Counts run from 100 to 260 and differ between threads in the same round, so a
                // mix-up of batches would show in the sums.
                int64_t count = 100 + 37 * t + round;
                forParts(count, 3, [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i)
                        if (i % 16 == 0 && sumByParts(i, 2) != i * (i - 1) / 2)
                            ++wrong;
                });
                if (sumByParts(count, 1) != count * (count - 1) / 2)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The part at 0 never throws, so a later part is always taken, and that one does.
TEST(ForParts, WhatAPartThrowsComesToTheCallerOnceNoPartIsRunning) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "one processor: every part runs on the caller";
    }
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> running{0};
        std::atomic<int> stillRunningAtTheEnd{0};
        bool thrown = false;
        try {
            forParts(1000, 1, [&](int64_t begin, int64_t) {
                ++running;
                // The caller takes the first part: the others fail, on the workers too.
                if (begin > 0) {
                    --running;
                    throw std::runtime_error("part at " + std::to_string(begin));
                }
                // Keeps this part running while others fail: a forParts that returned at the first
                // failure would leave `running` above 0.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --running;
            });
        } catch (const std::runtime_error& error) {
            // Which part fails first varies, so only the start of the message is compared.
            thrown = std::string(error.what()).rfind("part at ", 0) == 0;
            stillRunningAtTheEnd = running.load();
        }
        ASSERT_TRUE(thrown) << "round " << round;
        EXPECT_EQ(stillRunningAtTheEnd.load(), 0) << "round " << round;
    }
    // The workers are still there for the next call.
    EXPECT_EQ(sumByParts(10000, 1), int64_t{10000} * 9999 / 2);
}

TEST(ForParts, WorksInAChildProcessForkedAfterItsWorkersStarted) {
    startWorkers();
    // Finds the pool already started and adds no workers.
    startWorkers();
    ASSERT_EQ(sumByParts(1000, 1), 999 * 1000 / 2);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child has only the forking thread, so its call must start workers in a new pool. _exit
    // keeps it from running the parent's exit handlers or the remaining tests.
    if (child == 0)
        _exit(sumByParts(100000, 1) == int64_t{99999} * 100000 / 2 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Would hang if the pool's lock, taken before the fork, were not released in the parent.
    EXPECT_EQ(sumByParts(1000, 1), 999 * 1000 / 2);
}

TEST(PlainThread, RunsItsBodyOnAThreadOfTheWorkersStackSizeAndJoins) {
    std::thread::id caller = std::this_thread::get_id(), ran;
    size_t stack = 0;
    PlainThread thread;
    ASSERT_TRUE(startPlainThread(thread, [&] {
        ran = std::this_thread::get_id();
        pthread_attr_t attributes;
        // A failed assertion here only leaves the lambda; `stack` then stays 0 and fails the lower
        // bound below.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }));
    // `ran` and `stack` are plain variables, to be read only after the join.
    joinPlainThread(thread);
    EXPECT_NE(ran, caller);
    // Not the system's default of 8 MB: a megabyte, give or take a guard page.
    EXPECT_LE(stack, size_t{1} << 21);
    EXPECT_GT(stack, size_t{1} << 19);
    // Joining again, or a thread never started, does nothing.
    joinPlainThread(thread);
    PlainThread never;
    joinPlainThread(never);
}

}  // namespace

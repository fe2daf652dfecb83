// Work split across the processors this process may run on.
#pragma once

#include <cstdint>
#include <functional>

// The processors this process may run on, at least 1.
int64_t usableProcessors();

// Runs work(begin, end) on consecutive parts of [0, count) that together cover it, each of at
// least minPart items but the last, at most one part per usable processor: the first part on
// this thread, each other on a thread of its own; returns once all are done. A part whose
// thread cannot be started is run on this thread. `work` must not throw.
void forParts(int64_t count, int64_t minPart,
              const std::function<void(int64_t begin, int64_t end)>& work);

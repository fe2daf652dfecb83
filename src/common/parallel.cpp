#include "common/parallel.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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
    std::vector<std::thread> threads;
    int64_t begin = size;  // the first part runs here, last
    for (; begin < count; begin += size) {
        int64_t end = std::min(count, begin + size);
        try {
            threads.emplace_back(work, begin, end);
        } catch (const std::system_error&) {
            break;
        }
    }
    // What no thread took, this thread does.
    work(0, std::min(count, size));
    if (begin < count) {
        work(begin, count);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

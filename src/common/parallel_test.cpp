#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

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

}  // namespace

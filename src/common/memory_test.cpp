#include "common/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// Pages given back read as zeros; a page that the range only shares with memory beyond it
// keeps its bytes, and so does everything around the range.
TEST(ReleasePages, GivesBackTheWholePagesWithinTheRangeOnly) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = 6 * page;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    struct Case {
        size_t start;
        size_t length;
        size_t firstZero;  // the whole pages within [start, start + length)
        size_t endZero;
    };
    const Case cases[] = {
        {100, 3 * page, page, 3 * page},   // two whole pages between partial ones
        {page, 2 * page, page, 3 * page},  // aligned at both ends
        {page + 1, page, 0, 0},            // within two pages, neither whole
        {0, 6 * page - 1, 0, 5 * page},    // the last page short by a byte
        {2 * page, 0, 0, 0},               // nothing
    };
    for (const Case& c : cases) {
        std::memset(bytes, 0xAB, size);
        releasePages(bytes + c.start, c.length);
        for (size_t i = 0; i < size; ++i) {
            const uint8_t expected = i >= c.firstZero && i < c.endZero ? 0 : 0xAB;
            ASSERT_EQ(bytes[i], expected)
                << "byte " << i << " of a release of " << c.length << " bytes from " << c.start;
        }
    }
    // Memory given back is memory still: written again, it holds what was written.
    releasePages(bytes, size);
    std::memset(bytes, 0x5C, size);
    EXPECT_EQ(bytes[size - 1], 0x5C);
    // Populating changes nothing.
    populatePages(bytes + 10, size - 20);
    EXPECT_EQ(bytes[0], 0x5C);
    EXPECT_EQ(bytes[3 * page], 0x5C);
    munmap(mapped, size);
}

// Blocks larger than a piece of the work go back piece after piece, each as releasePages
// gives it back: the whole pages within each block, nothing around them.
TEST(ReleasePages, BlocksGoBackInPiecesOnEveryProcessorAsTheyWouldWhole) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (size_t{5} << 20) + 3 * page;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    std::memset(bytes, 0xAB, size);
    // 2.5 MiB from 100 bytes in, and two pages and a bit from 3 MiB + 10 bytes in.
    const size_t firstStart = 100, firstEnd = 100 + (size_t{5} << 19);
    const size_t secondStart = (size_t{3} << 20) + 10, secondEnd = secondStart + 2 * page + 7;
    releasePagesInParallel({{bytes + firstStart, firstEnd - firstStart},
                            {bytes + secondStart, secondEnd - secondStart}});
    auto inWholePages = [&](size_t i, size_t start, size_t end) {
        return i >= (start + page - 1) / page * page && i < end / page * page;
    };
    for (size_t i = 0; i < size; ++i) {
        const bool zero =
            inWholePages(i, firstStart, firstEnd) || inWholePages(i, secondStart, secondEnd);
        ASSERT_EQ(bytes[i], zero ? 0 : 0xAB) << "byte " << i;
    }
    munmap(mapped, size);
}

// A thread reserves the stack its system gives it, as measured on one, and an arena.
TEST(ThreadAddressSpace, IsTheStackOfANewThreadAndAnArena) {
    size_t stack = 0;
    std::thread([&stack] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
    }).join();
    ASSERT_GT(stack, 0u);
    EXPECT_EQ(threadAddressSpace(), stack + (uint64_t{64} << 20));
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur == rlim_t{8} << 20) {
        EXPECT_EQ(threadAddressSpace(), uint64_t{72} << 20);
    }
}

}  // namespace

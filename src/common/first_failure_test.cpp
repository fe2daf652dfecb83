/*
 * Checks that FirstFailure keeps one failure and drops later ones, on one thread and then with
 * eight at once, and that rethrowFirstInOrder goes by place in the array. The tests tell which
 * failure won by its message, which messageOf gets by rethrowing it.
 */
#include "common/first_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string messageOf(const FirstFailure& failures) {
    try {
        failures.rethrowIfFailed();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(FirstFailure, KeepsTheFirstAndDropsTheRest) {
    FirstFailure failures;
    EXPECT_TRUE(failures.run([] {}));
    EXPECT_FALSE(failures.failed());
    EXPECT_NO_THROW(failures.rethrowIfFailed());
    EXPECT_FALSE(failures.run([] { throw std::runtime_error("first"); }));
    EXPECT_FALSE(failures.run([] { throw std::runtime_error("second"); }));
    EXPECT_TRUE(failures.failed());
    EXPECT_EQ(messageOf(failures), "first");
}

TEST(FirstFailure, OneOfManyThreadsWinsAndTheOthersSeeIt) {
    FirstFailure failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&failures, i] {
            failures.run([i] { throw std::runtime_error("part " + std::to_string(i)); });
        });
    }
    // Joining comes before messageOf because rethrowIfFailed reads the kept failure without the
    // lock.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(failures.failed());
    // Scheduling decides which part wins, so only the prefix is checked: rfind from position 0 can
    // match nowhere else.
    EXPECT_EQ(messageOf(failures).rfind("part ", 0), 0u);
}

TEST(FirstFailure, InOrderTellsTheEarliestPartsFailure) {
    std::exception_ptr failures[3];
    EXPECT_NO_THROW(rethrowFirstInOrder(failures));
    // Filled from the back, with the first place left null: the null is passed over and "second"
    // wins although "third" was stored earlier.
    failures[2] = std::make_exception_ptr(std::runtime_error("third"));
    failures[1] = std::make_exception_ptr(std::runtime_error("second"));
    try {
        rethrowFirstInOrder(failures);
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "second");
    }
}

}  // namespace

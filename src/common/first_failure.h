// Work run in parts, on one thread or several, where the first failure wins: what the first part
// to fail threw is kept for the caller, later failures are dropped, and the parts still to run
// can see that one has failed and stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

class FirstFailure {
  public:
    // Runs work(); when it throws, keeps what it threw if no failure was kept before. Returns
    // false when work threw. Any thread may call it.
    template <typename Work>
    bool run(Work&& work) noexcept {
        try {
            work();
            return true;
        } catch (...) {
            keep(std::current_exception());
            return false;
        }
    }

    // Keeps `failure` when no failure was kept before.
    void keep(std::exception_ptr failure) noexcept;

    // Whether a failure was kept; any thread may ask, to stop early.
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

    // Throws the failure kept, if any. Call once every part has ended.
    void rethrowIfFailed() const;

  private:
    std::mutex lock_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
};

// Throws the first failure of `failures` in their order, if any: for parts run at once whose
// failures are told as if they had run one after another.
template <size_t N>
void rethrowFirstInOrder(const std::exception_ptr (&failures)[N]) {
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

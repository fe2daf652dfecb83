#include "common/first_failure.h"

void FirstFailure::keep(std::exception_ptr failure) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (!failure_) {
        failure_ = failure;
        failed_.store(true, std::memory_order_release);
    }
}

void FirstFailure::rethrowIfFailed() const {
    // Read once every part has ended, so no lock: the parts' writes happened before their end.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

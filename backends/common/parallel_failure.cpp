/*
 * Keeps the first recorded exception; the relaxed flag only tells threads to skip work, and error_
 * is read without the lock, once they have finished.
 */
#include "parallel_failure.h"

#include <utility>

namespace zyn::detail {

bool ParallelFailure::failed() const { return failed_.load(std::memory_order_relaxed); }

void ParallelFailure::record(std::exception_ptr error) noexcept {
#pragma omp critical(zyn_parallel_failure)
    {
        if (!error_) error_ = std::move(error);
        failed_.store(true, std::memory_order_relaxed);
    }
}

void ParallelFailure::rethrow_if_failed() {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace zyn::detail

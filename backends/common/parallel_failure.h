// Carrying a failure out of an OpenMP region.
#ifndef ZYN_PARALLEL_FAILURE_H
#define ZYN_PARALLEL_FAILURE_H

#include <atomic>
#include <exception>

namespace zyn::detail {

// Carries the first exception out of an OpenMP region, which cannot be
// unwound through; later iterations check `failed` and skip their work.
class ParallelFailure {
public:
    template <typename Work>
    void run(Work&& work) noexcept {
        if (failed()) return;
        try {
            work();
        } catch (...) {
            record(std::current_exception());
        }
    }
    bool failed() const;
    void rethrow_if_failed();

private:
    void record(std::exception_ptr error) noexcept;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

}  // namespace zyn::detail

#endif  // ZYN_PARALLEL_FAILURE_H

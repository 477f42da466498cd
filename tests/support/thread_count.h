// Tests that set OpenMP's team size, whatever OMP_NUM_THREADS says, and
// leave it as they found it.
#ifndef ZYN_TEST_THREAD_COUNT_H
#define ZYN_TEST_THREAD_COUNT_H

#include <gtest/gtest.h>
#include <omp.h>

namespace zyn::test {

// Restores the OpenMP team size that a test changes.
class ThreadCount {
public:
    ThreadCount() : saved_(omp_get_max_threads()) {}
    ~ThreadCount() { omp_set_num_threads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
    void set(int threads) { omp_set_num_threads(threads); }

private:
    int saved_;
};

// A fixture whose tests run with `threads` threads.
template <int threads>
class WithThreads : public ::testing::Test {
protected:
    void SetUp() override { count_.set(threads); }

private:
    ThreadCount count_;
};

}  // namespace zyn::test

#endif

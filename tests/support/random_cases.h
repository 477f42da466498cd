// The one source of randomized test cases. Case k of a test is seeded with
// ZYN_TEST_SEED + k (ZYN_TEST_SEED defaults to 0), so the seed a failure
// prints replays that case as the test's first; ZYN_TEST_MULTIPLIER scales
// every test's number of cases (default 1) for a soak. Tests that draw cases
// here carry "Randomized" in their name, which the soak selects.
#ifndef ZYN_TEST_SUPPORT_RANDOM_CASES_H
#define ZYN_TEST_SUPPORT_RANDOM_CASES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace zyn::test {

inline uint64_t environment_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || *text == '-') {
        throw std::invalid_argument(std::string(name) + " must be a non-negative integer, got '" + text +
                                    "'");
    }
    return value;
}

inline uint64_t first_case_seed() { return environment_number("ZYN_TEST_SEED", 0); }

inline uint64_t case_multiplier() { return environment_number("ZYN_TEST_MULTIPLIER", 1); }

inline uint64_t case_count(uint64_t base_cases) { return base_cases * case_multiplier(); }

inline std::string replay_hint(uint64_t seed) { return "replay with ZYN_TEST_SEED=" + std::to_string(seed); }

// Runs body(rng) for each case of a test, naming the replay seed in
// failures; stops at the first failing case.
template <typename Body>
void for_each_random_case(uint64_t base_cases, Body body) {
    const uint64_t first = first_case_seed();
    const uint64_t cases = case_count(base_cases);
    for (uint64_t k = 0; k < cases && !::testing::Test::HasFailure(); ++k) {
        SCOPED_TRACE(replay_hint(first + k));
        std::mt19937_64 rng(first + k);
        body(rng);
    }
}

}  // namespace zyn::test

#endif  // ZYN_TEST_SUPPORT_RANDOM_CASES_H

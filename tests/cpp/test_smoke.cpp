/*
 * Squares 1 + x through the C interface and checks the term count and the middle coefficient, 2.
 */
#include <gtest/gtest.h>

#include "c_backend.h"

TEST(Smoke, OnePlusXSquared) {
    ZynDataC a = create_zyn_data(1, 2);
    a.exponents[0] = 0;
    a.exponents[1] = 1;
    a.coeffs[0] = 1.0;
    a.coeffs[1] = 1.0;
    ZynDataC sq = zyn_power(&a, 2.0);
    ASSERT_EQ(sq.n_terms, 3u);
    EXPECT_EQ(sq.coeffs[1], complex_t(2.0, 0.0));
    free_zyn_data(&sq);
    free_zyn_data(&a);
}

// Constants of the physics and of the series that both engines, and the
// Python package through the module _taylor, must agree on.
#ifndef ZYN_ENGINE_CONSTANTS_H
#define ZYN_ENGINE_CONSTANTS_H

namespace zyn {

// mu_0 / (4 pi) in T m / A.
constexpr double mu_0_4pi = 1e-7;

// The untruncated kernel's |r|^-1 is this many terms of the binomial series
// of (1 + x)^(-1/2): exact only to that degree in the deviation x.
constexpr int untruncated_isqrt_terms = 16;

}  // namespace zyn

#endif  // ZYN_ENGINE_CONSTANTS_H

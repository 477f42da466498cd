#include "pair_kernels.h"

#include "segment_kernels.h"

namespace zyn::taylor {

// One clone per vector width, with FMA where the processor has AVX2; the
// loader picks the widest the processor has.
__attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"))) void block_contributions_real(
    ZYN_BLOCK_CONTRIBUTIONS_PARAMETERS(double)) {
    block_contributions(sx, sy, sz, dx, dy, dz, fx, fy, fz, coincident, n, cx, cy, cz);
}

__attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"))) void segment_block_contributions_real(
    const double* __restrict data, size_t stride, double fx, double fy, double fz, size_t n,
    double* __restrict out, size_t out_stride) {
    segment_block_contributions(data, stride, fx, fy, fz, n, out, out_stride);
}

}  // namespace zyn::taylor

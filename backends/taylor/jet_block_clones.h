// The block functions (JetBlock, segment_jet_kernel.h) of each kind and
// order, compiled once per vector width in one of two files: those that
// the compiler's scheduler before register allocation shortens on the
// development machine (an AMD EPYC: 14 % for elements at order 1) in
// jet_blocks_scheduled.cpp, built with it; the others, which it lengthens
// by 1-5 %, in jet_blocks.cpp.
#ifndef ZYN_TAYLOR_JET_BLOCK_CLONES_H
#define ZYN_TAYLOR_JET_BLOCK_CLONES_H

#include <cstddef>

#include "segment_jet_kernel.h"

namespace zyn::taylor {

// One clone per vector width, with FMA where the processor has AVX2; the
// loader picks the widest the processor has. Flattened, so that the jet
// arithmetic is compiled for each width too.
#define ZYN_BLOCK_JETS_CLONE(kind, N)                                                                     \
    __attribute__((target_clones("avx512f", "arch=x86-64-v3", "default"), flatten)) void kind##_jets_##N( \
        const double* __restrict rows, size_t stride, double fx, double fy, double fz, size_t n_blocks,   \
        size_t n_lanes, double* __restrict sums) {                                                        \
        kind##_blocks<N>(rows, stride, fx, fy, fz, n_blocks, n_lanes, sums);                              \
    }

#define ZYN_DECLARE_BLOCK_JETS(kind, N)                                                                 \
    void kind##_jets_##N(const double* __restrict rows, size_t stride, double fx, double fy, double fz, \
                         size_t n_blocks, size_t n_lanes, double* __restrict sums);
ZYN_DECLARE_BLOCK_JETS(segment, 0)
ZYN_DECLARE_BLOCK_JETS(segment, 1)
ZYN_DECLARE_BLOCK_JETS(segment, 2)
ZYN_DECLARE_BLOCK_JETS(segment, 3)
ZYN_DECLARE_BLOCK_JETS(element, 0)
ZYN_DECLARE_BLOCK_JETS(element, 1)
ZYN_DECLARE_BLOCK_JETS(element, 2)
ZYN_DECLARE_BLOCK_JETS(element, 3)
#undef ZYN_DECLARE_BLOCK_JETS

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_JET_BLOCK_CLONES_H

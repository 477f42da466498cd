#include "pair_kernels.h"

namespace zyn::taylor {

// One clone per vector width; the loader picks the widest the processor has.
__attribute__((target_clones("avx512f", "avx2", "default")))
void block_contributions_real(ZYN_BLOCK_CONTRIBUTIONS_PARAMETERS(double)) {
    block_contributions(sx, sy, sz, dx, dy, dz, fx, fy, fz, n, cx, cy, cz);
}

}  // namespace zyn::taylor

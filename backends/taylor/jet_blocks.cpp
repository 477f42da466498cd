/*
 * Instantiates the per-width block functions for both kinds and looks them up by order. The lookup
 * is unchecked, so order must be 0 to 3.
 */
#include "jet_block_clones.h"

namespace zyn::taylor {

ZYN_BLOCK_JETS_CLONE(segment, 0)
ZYN_BLOCK_JETS_CLONE(segment, 1)
ZYN_BLOCK_JETS_CLONE(segment, 2)
ZYN_BLOCK_JETS_CLONE(segment, 3)
ZYN_BLOCK_JETS_CLONE(element, 0)
ZYN_BLOCK_JETS_CLONE(element, 2)
ZYN_BLOCK_JETS_CLONE(element, 3)

JetBlock segment_block_jets_real(int order) {
    static constexpr JetBlock by_order[] = {segment_jets_0, segment_jets_1, segment_jets_2, segment_jets_3};
    return by_order[order];
}

JetBlock element_block_jets_real(int order) {
    // element_jets_1 is defined in jet_blocks_scheduled.cpp, so that object must be linked too.
    static constexpr JetBlock by_order[] = {element_jets_0, element_jets_1, element_jets_2, element_jets_3};
    return by_order[order];
}

}  // namespace zyn::taylor

// Built with -fschedule-insns -fsched-pressure (jet_block_clones.h).
#include "jet_block_clones.h"

namespace zyn::taylor {

ZYN_BLOCK_JETS_CLONE(element, 1)

}  // namespace zyn::taylor

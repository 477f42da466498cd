// The field of coils of constant straight segments (the coils of a tolerance
// study) as Taylor series in the three coordinates of each field point. A
// rigid motion of a coil is then composed onto its coil's expansion, once per
// field point, instead of being carried through every segment.
#ifndef ZYN_TAYLOR_SEGMENT_EXPANSION_H
#define ZYN_TAYLOR_SEGMENT_EXPANSION_H

#include <cstddef>
#include <vector>

#include "parallel_team.h"

namespace zyn::taylor {

// Coefficients per field component: the monomials of degree <= order in
// three variables, in MonomialBasis order.
size_t expansion_size(int order);
// The total degree of the monomial at this index of that order.
int expansion_degree(size_t index);

// Segment j runs from starts[3j..3j+2] to ends[3j..3j+2] carrying currents[j];
// coil g is segments coil_bounds[g] to coil_bounds[g + 1] - 1. Returns,
// for field point i at points[3i..3i+2] and coil g, the coefficients of
// B_x, B_y, B_z in (h_x, h_y, h_z) of the coil's field at the point + h:
// entry ((i * n_coils + g) * 3 + c) * expansion_size(order) + m. Each
// coil's segments are added in order, so the bits do not depend on the
// thread count. Throws detail::Interrupted once `interrupted` returns true,
// std::invalid_argument for an order whose basis is too large.
std::vector<double> segment_field_expansion(const double* starts, const double* ends, const double* currents,
                                            const std::vector<size_t>& coil_bounds, const double* points,
                                            size_t n_points, int order, const detail::StopCheck& interrupted);

}  // namespace zyn::taylor

#endif  // ZYN_TAYLOR_SEGMENT_EXPANSION_H

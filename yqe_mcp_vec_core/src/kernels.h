// Scoring kernels of the exact index, one per instruction set, chosen at run
// time. Exposed to the tests so every variant the machine can run is checked
// against the plain loop.
#pragma once

#include <cstddef>

namespace yqe_mcp_vec_core::kernels {

enum class Isa { kGeneric, kAvx2, kAvx512 };

bool available(Isa isa);
// The widest variant this machine runs; decided once.
Isa best();

// Dot products of `query` (length dim) with every slot of `nblocks` interleaved
// 16-slot blocks starting at `blocks`, into out[16 * block + lane]. Each is
// summed from -0.0 in component order, product rounded then added, exactly as
// the scalar loop does.
// REQUIRES: available(isa).
void block_dots(Isa isa, const float* blocks, std::size_t nblocks, std::size_t dim, const float* query,
                float* out);

}  // namespace yqe_mcp_vec_core::kernels

// Scoring kernels of the exact index, one per instruction set, chosen at run
// time. Exposed to the tests so every variant the machine can run is checked
// against the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Writes rows[l] (dim values; zeros where rows[l] is null) into lane l of one
// interleaved block, for all 16 lanes, normalised as normalize_lanes does it.
// A row whose sum of squares is infinite is written as it is and its lane's
// bit returned. `next`, when not null, names the rows of the block to be filled
// next (null entries: none), to be fetched into cache meanwhile.
// REQUIRES: available(isa).
std::uint32_t fill_normalized(Isa isa, const float* const* rows, const float* const* next, std::size_t dim,
                              float* block);

// Writes `count` rows of dim values, laid end to end at `rows`, into lanes
// 0 .. count - 1 of one interleaved block bit for bit, zeros in the lanes
// after them.
// REQUIRES: available(isa), count <= 16.
void transpose_rows(Isa isa, const float* rows, std::size_t count, std::size_t dim, float* block);

// Normalises in place the lanes of one interleaved 16-slot block named by
// `lanes` (bit l for lane l), each exactly as normalize() does it: squares
// summed from -0.0 in component order, each component divided by the square
// root of the sum, or all zeros when the sum is zero or NaN. Other lanes keep
// their bits. A lane whose sum is infinite is left as it was and its bit is
// returned, for the caller to finish with normalize()'s scalar path.
// REQUIRES: available(isa).
std::uint32_t normalize_lanes(Isa isa, float* block, std::size_t dim, std::uint32_t lanes);

}  // namespace yqe_mcp_vec_core::kernels

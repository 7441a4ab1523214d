// How a search cuts the slot store into chunks scored in parallel.
//
// Which split serves a search is never visible in its result: each chunk
// keeps its best k in the total candidate order and the lists are merged in
// that order, so any cut gives the one-pass answer. The split only decides
// the time. A scan is bound by memory bandwidth, so every thread should read
// until the end: the chunks are balanced to within one block and their number
// is a multiple of the pool's width, a few rounds of it (more once chunks
// would grow large), so that a thread that falls behind (the machine is
// shared) holds up one small chunk while the others claim the rest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "yqe_mcp_vec_core/exact_index.h"

namespace yqe_mcp_vec_core {

// Below this many stored floats (1 MiB) a search stays on the calling thread:
// handing chunks out would cost about as much as the scan.
inline constexpr std::uint64_t kParallelFromFloats = std::uint64_t{1} << 18;
// The most floats (16 MiB) a chunk holds before the split adds another round
// of width chunks.
inline constexpr std::uint64_t kChunkFloats = std::uint64_t{1} << 22;
// Rounds a split has at least while its chunks keep kMinChunkFloats (256 KiB):
// below that, handing a chunk out costs a fair part of its scan.
inline constexpr std::uint64_t kLeastRounds = 4;
inline constexpr std::uint64_t kMinChunkFloats = std::uint64_t{1} << 16;

// Chunk c holds slots [begin(c), end(c)): consecutive runs of whole blocks,
// the last one ending at n.
struct SearchSplit {
  std::uint64_t n;
  std::uint64_t blocks;
  std::uint64_t chunks;

  std::uint64_t begin(std::uint64_t c) const {
    const auto first_block = static_cast<std::uint64_t>(static_cast<unsigned __int128>(c) * blocks / chunks);
    return std::min(n, first_block * ExactIndex::kBlock);
  }
  std::uint64_t end(std::uint64_t c) const { return begin(c + 1); }
};

// The split of a search over n slots of dim floats for `width` threads.
inline SearchSplit search_split(std::uint64_t n, std::uint64_t dim, std::size_t width) {
  const std::uint64_t blocks = n / ExactIndex::kBlock + (n % ExactIndex::kBlock != 0);
  std::uint64_t floats = 0;
  if (__builtin_mul_overflow(blocks, ExactIndex::kBlock * dim, &floats)) floats = UINT64_MAX;
  if (width < 2 || blocks < 2 || floats < kParallelFromFloats) return {n, blocks, 1};
  const std::uint64_t per_round = width * kChunkFloats;
  const std::uint64_t rounds = floats / per_round + (floats % per_round != 0);
  const std::uint64_t small_rounds = std::clamp<std::uint64_t>(floats / (width * kMinChunkFloats), 1, kLeastRounds);
  return {n, blocks, std::min(blocks, std::max(rounds, small_rounds) * width)};
}

}  // namespace yqe_mcp_vec_core

// Sparse hypervectors: kK active positions out of kD, as index lists.
//
// Indices are any 16-bit values; only permute reduces them modulo kD, and the
// padding draws values below kD. Bind and unbind always return kK distinct
// ascending indices, completing short results with a SplitMix64 stream seeded
// from the two operands, so equal operands give equal results. Stateless;
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace zarvi_hd::sparse {

inline constexpr std::size_t kK = 20;
inline constexpr std::uint16_t kD = 2048;

using Indices = std::vector<std::uint16_t>;
using IndexView = std::span<const std::uint16_t>;

// The kK smallest of `found`, or `found` completed to kK values by the stream
// seeded from the sorted operands `a` and `b` (duplicates kept).
Indices pad_to_k(std::set<std::uint16_t> found, IndexView a, IndexView b);

// Union of a and b: its kK smallest values, or padded.
Indices bind_impl(IndexView a, IndexView b);
// Distinct values of `bound` not in `key`: the kK smallest, or padded.
Indices unbind_impl(IndexView bound, IndexView key);
// The kK most frequent values over all items (ties to the smaller), ascending;
// shorter than kK when the items hold fewer distinct values.
Indices bundle_impl(std::span<const Indices> items);
// Every value v to (v + shift) mod kD, ascending, duplicates kept.
Indices permute_impl(IndexView hv, std::int64_t shift);
// Jaccard index of the distinct values; 0.0 when both are empty.
double similarity_impl(IndexView a, IndexView b);

}  // namespace zarvi_hd::sparse

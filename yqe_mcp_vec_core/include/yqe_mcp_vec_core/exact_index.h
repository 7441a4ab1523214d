// The exact vector index: labelled vectors, cosine top-k by brute force and
// soft deletion. Its save file is save_file.h; the mutex that guards it in the
// Python class is src/guarded_index.h.
//
// `ExactIndex` is the state of one Python `ExactIndex`. It is not thread-safe:
// every call runs under the owner's mutex (see `GuardedIndex`). Failures come back
// as message texts (the Python layer picks the exception class per operation)
// and leave the index unchanged; `std::bad_alloc` may escape any growing call,
// also with the index unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "yqe_mcp_vec_core/error.h"
#include "yqe_mcp_vec_core/label_map.h"
#include "yqe_mcp_vec_core/store_allocator.h"

namespace yqe_mcp_vec_core {

struct TopK {
  std::vector<std::int64_t> labels;
  std::vector<float> distances;
};

class ExactIndex {
 public:
  // Slots per interleaved block of the store: block b holds slots 16b..16b+15,
  // component j of all sixteen side by side, so one SIMD lane scores one slot
  // while each dot product is still summed in component order.
  static constexpr std::size_t kBlock = 16;

  // An empty index. Room for `max_elements` slots is reserved as a hint only:
  // a reservation that overflows or cannot be allocated is skipped.
  ExactIndex(std::uint64_t dim, std::uint64_t max_elements);

  // Normalises `vec` and stores it under `label`: overwrites (and undeletes) the
  // label's slot, or appends a slot, doubling the capacity when full.
  Status add_one(std::span<const float> vec, std::int64_t label);
  // add_one for each (row, label) pair in order; `rows` holds labels.size()
  // rows of dim values, row-major. Large batches fill the store on the
  // process-wide pool. Fails, changing nothing, when `rows` is not
  // labels.size() rows of dim values.
  Status add_batch(std::span<const float> rows, std::span<const std::int64_t> labels);

  // The k live slots nearest to `query` by cosine distance, nearest first; equal
  // distances in slot order, NaN distances after all others.
  // REQUIRES: query.size() == dim().
  TopK top_k(std::span<const float> query, std::uint64_t k) const;

  Status mark_deleted(std::int64_t label);
  Status unmark_deleted(std::int64_t label);
  // The stored vectors of `labels`, in their order (deleted slots included).
  Result<std::vector<std::vector<float>>> read_vectors(
      std::span<const std::int64_t> labels) const;
  Status set_capacity(std::uint64_t new_size);

  std::uint64_t dim() const { return dim_; }
  std::uint64_t element_count() const { return labels_.size(); }
  const std::vector<std::int64_t>& labels() const { return labels_; }
  std::uint64_t capacity() const { return max_elements_; }
  bool is_deleted(std::uint64_t slot) const { return deleted_[slot] != 0; }

 private:
  friend class SaveFile;  // writes the slots as stored and appends them back

  void reserve_slots(std::uint64_t slots);
  // Component 0 of `slot`; component j is kBlock * j further on.
  float* slot_lane(std::uint64_t slot) { return vectors_.data() + lane_offset(slot); }
  const float* slot_lane(std::uint64_t slot) const { return vectors_.data() + lane_offset(slot); }
  std::uint64_t lane_offset(std::uint64_t slot) const {
    return dim_ == 0 ? 0 : (slot / kBlock) * kBlock * dim_ + slot % kBlock;
  }
  void write_slot(std::uint64_t slot, std::span<const float> values);
  void append_slot(std::span<const float> values, std::int64_t label, bool deleted);

  std::vector<float, StoreAllocator<float>> vectors_;  // interleaved blocks
  std::vector<std::int64_t> labels_;
  std::vector<std::uint8_t> deleted_;
  LabelMap slot_of_;
  std::uint64_t dim_;
  std::uint64_t max_elements_;
};

// Normalises `x` in place to unit L2 norm (sum of squares in single precision,
// in index order; zeros when the sum is zero or NaN). A finite vector whose sum
// of squares overflows is first scaled down so its direction survives.
void normalize(std::span<float> x);

}  // namespace yqe_mcp_vec_core

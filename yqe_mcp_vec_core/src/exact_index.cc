// The exact index: slot store, normalisation, top-k search.
//
// Slot store. Slots are only appended; a slot keeps its position for the life
// of the index, deleted or not. The vectors live in interleaved blocks of 16
// slots (see kernels.cc): block b holds component j of slots 16b..16b+15 at
// [b*16*dim + 16*j + lane]. The last block is padded with zeros; padding lanes
// are never reported.
//
// Search order. A candidate is (distance, slot). Candidates are ordered by
// distance with less-than, equal distances by slot, and NaN distances after
// every other, by slot. That is the stable sort by distance of the one-pass
// scan, made total; because it is total, keeping the best k of each chunk in
// parallel and merging gives exactly the one-pass answer, however the slots
// are cut (search_split.h).

#include "yqe_mcp_vec_core/exact_index.h"

#include <cassert>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "base/pool.h"
#include "kernels.h"
#include "search_split.h"
#include "sizes.h"

namespace yqe_mcp_vec_core {

namespace {

// ------------------------------------------------------------ sizes

template <class Vec>
void checked_reserve(Vec& v, std::uint64_t n) {
  if (n > v.max_size()) throw std::bad_alloc();
  v.reserve(static_cast<std::size_t>(n));
}

std::uint64_t blocks_for(std::uint64_t slots) {
  return slots / ExactIndex::kBlock + (slots % ExactIndex::kBlock != 0);
}

// Floats held by `slots` slots in whole blocks; bad_alloc when that overflows.
std::uint64_t store_floats(std::uint64_t slots, std::uint64_t dim) {
  auto floats = mul_add(blocks_for(slots), ExactIndex::kBlock * dim, 0);
  if (!floats || dim > std::numeric_limits<std::uint64_t>::max() / ExactIndex::kBlock) throw std::bad_alloc();
  return *floats;
}

// max_elements once the slots number `count`. Labels are appended one at a
// time, and a new label at a full capacity raises it to the smallest power of
// two above the slot count; after any number of such raises that is the
// smallest power of two not below `count`.
std::uint64_t capacity_for(std::uint64_t capacity, std::uint64_t count) {
  return capacity < count ? std::bit_ceil(count) : capacity;
}

// ------------------------------------------------------------ normalisation

// The n values of one vector, kStride apart: a row (1) or a slot's lane (kBlock).
template <std::size_t kStride>
float sum_of_squares(const float* x, std::size_t n) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum = sum + x[i * kStride] * x[i * kStride];
  return sum;
}

template <std::size_t kStride>
void normalize_at(float* x, std::size_t n) {
  float sum = sum_of_squares<kStride>(x, n);
  auto each = [&](auto f) {
    for (std::size_t i = 0; i < n; ++i) f(x[i * kStride]);
  };
  auto all_finite = [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(x[i * kStride])) return false;
    return true;
  };
  if (std::isinf(sum) && all_finite()) {
    // The squares overflowed although every component is finite: scale by the
    // largest magnitude first (only here, so ordinary vectors keep their bits).
    float largest = 0.0f;
    each([&](float& v) { largest = std::max(largest, std::fabs(v)); });
    each([&](float& v) { v = v / largest; });
    sum = sum_of_squares<kStride>(x, n);
  }
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    each([&](float& v) { v = v / norm; });
  } else {
    each([](float& v) { v = 0.0f; });
  }
}

// ------------------------------------------------------------ filling the store

// Row `row` of the caller's batch goes to `slot`.
struct Placement {
  std::uint64_t slot;
  std::size_t row;
};

// The rows placed in one fresh block, by lane (null: no row, zeros).
void rows_by_lane(std::span<const Placement> placed, const float* rows, std::size_t dim,
                  const float* (&by_lane)[ExactIndex::kBlock]) {
  std::fill(std::begin(by_lane), std::end(by_lane), nullptr);
  for (const Placement& p : placed) by_lane[p.slot % ExactIndex::kBlock] = rows + p.row * dim;
}

// Writes the rows placed in one block into their lanes and normalises them.
// A fresh block (new memory) is written whole, zeros in the lanes no row
// fills; `next` (may be empty) are the placements of the block filled after
// it, fetched meanwhile.
void fill_block(float* block, std::size_t dim, std::span<const Placement> placed, std::span<const Placement> next,
                const float* rows, bool fresh, kernels::Isa isa) {
  constexpr std::size_t kBlock = ExactIndex::kBlock;
  std::uint32_t scalar = 0;  // lanes left for the scalar path
  if (fresh) {
    const float* by_lane[kBlock];
    const float* next_by_lane[kBlock];
    rows_by_lane(placed, rows, dim, by_lane);
    rows_by_lane(next, rows, dim, next_by_lane);
    scalar = kernels::fill_normalized(isa, by_lane, next.empty() ? nullptr : next_by_lane, dim, block);
  } else {
    std::uint32_t lanes = 0;
    for (const Placement& p : placed) {
      const std::size_t lane = p.slot % kBlock;
      const float* row = rows + p.row * dim;
      for (std::size_t j = 0; j < dim; ++j) block[j * kBlock + lane] = row[j];
      lanes |= std::uint32_t{1} << lane;
    }
    // One lane alone is cheaper on the scalar path than a pass over the block.
    scalar = std::has_single_bit(lanes) ? lanes : kernels::normalize_lanes(isa, block, dim, lanes);
  }
  for (; scalar != 0; scalar &= scalar - 1) normalize_at<kBlock>(block + std::countr_zero(scalar), dim);
}

// ------------------------------------------------------------ candidates

struct Candidate {
  float distance;
  std::uint64_t slot;
};

bool before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  }
  return a.slot < b.slot;
}

// Keeps the best k of the candidates offered, in amortised linear time: the
// buffer fills to 2k, is cut back to its best k, and from then on anything not
// ahead of the k-th best is turned away at once.
class Selector {
 public:
  Selector(std::uint64_t k, std::uint64_t most) : k_(std::min(k, most)), keep_all_(k >= most) {
    limit_ = keep_all_ ? k_ : std::min<std::uint64_t>(2 * k_, most);
    checked_reserve(buffer_, limit_);
  }

  // False only for a distance offer() would turn away whatever its slot: a
  // cheap test before the candidate is built.
  bool may_take(float distance) const { return !full_ || !(worst_.distance < distance); }

  void offer(const Candidate& c) {
    if (full_ && !before(c, worst_)) return;
    buffer_.push_back(c);
    if (!keep_all_ && buffer_.size() == limit_) prune();
  }

  std::vector<Candidate> finish() && {
    std::sort(buffer_.begin(), buffer_.end(), before);
    if (buffer_.size() > k_) buffer_.resize(k_);
    return std::move(buffer_);
  }

 private:
  void prune() {
    std::nth_element(buffer_.begin(), buffer_.begin() + (k_ - 1), buffer_.end(), before);
    buffer_.resize(k_);
    worst_ = buffer_[k_ - 1];
    full_ = true;
  }

  std::uint64_t k_;
  bool keep_all_;
  std::uint64_t limit_ = 0;
  std::vector<Candidate> buffer_;
  Candidate worst_{};
  bool full_ = false;
};

// "label 5 not in index" and the like.
std::unexpected<VecError> label_error(std::int64_t label, std::string_view what) {
  return fail(VecError::Kind::Label, "label " + std::to_string(label) + std::string(what));
}

}  // namespace

// ------------------------------------------------------------ normalisation

void normalize(std::span<float> x) { normalize_at<1>(x.data(), x.size()); }

// ------------------------------------------------------------ ExactIndex

ExactIndex::ExactIndex(std::uint64_t dim, std::uint64_t max_elements) : dim_(dim), max_elements_(max_elements) {
  // The reservation is a hint: one beyond the machine's memory is not tried,
  // one that fails is dropped, and the store grows on demand.
  const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                      static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto bytes = mul_add(max_elements, 4 * dim, 0);
  if (dim > std::numeric_limits<std::uint64_t>::max() / 4 || !bytes || *bytes > memory ||
      max_elements > memory / 16)
    return;
  try {
    reserve_slots(max_elements);
  } catch (const std::bad_alloc&) {
  }
}

void ExactIndex::reserve_slots(std::uint64_t slots) {
  checked_reserve(vectors_, store_floats(slots, dim_));
  checked_reserve(labels_, slots);
  checked_reserve(deleted_, slots);
  slot_of_.reserve(slots);
}

void ExactIndex::write_slot(std::uint64_t slot, std::span<const float> values) {
  float* lane = slot_lane(slot);
  for (std::size_t j = 0; j < values.size(); ++j) lane[j * kBlock] = values[j];
}

// REQUIRES: room reserved for one more slot (nothing here allocates then).
void ExactIndex::append_slot(std::span<const float> values, std::int64_t label, bool deleted) {
  const std::uint64_t slot = labels_.size();
  if (slot % kBlock == 0) vectors_.resize(vectors_.size() + kBlock * dim_, 0.0f);
  labels_.push_back(label);
  deleted_.push_back(deleted ? 1 : 0);
  write_slot(slot, values);
}

Status ExactIndex::add_one(std::span<const float> vec, std::int64_t label) {
  return add_batch(vec, std::span<const std::int64_t>(&label, 1));
}

Status ExactIndex::add_batch(std::span<const float> rows, std::span<const std::int64_t> labels) {
  std::size_t expected_size = 0;
  if (__builtin_mul_overflow(labels.size(), dim_, &expected_size) || rows.size() != expected_size)
    return fail(VecError::Kind::InvalidArgument,
                "vector length " + std::to_string(labels.empty() ? rows.size() : rows.size() / labels.size()) +
                    " != index dim " + std::to_string(dim_));
  const std::uint64_t n = labels_.size();
  // Each row gets its slot first: a label new to the index takes the next slot
  // at its first row. Until everything is allocated only slot_of_ changes, and
  // a failure takes the new labels out of it again.
  std::vector<Placement> placed;
  std::vector<std::size_t> block_starts;  // where each block's placements begin, then the end
  std::uint64_t added = 0;
  try {
    placed.reserve(labels.size());
    for (std::size_t row = 0; row < labels.size(); ++row) {
      auto [at, inserted] = slot_of_.try_emplace(labels[row], n + added);
      added += inserted;
      placed.push_back({at->second, row});
    }
    if (added) {
      // Room for the new slots: the capacity when it grows. Below the capacity
      // the room is normally reserved already; if that hint could not be
      // reserved, grow geometrically.
      const std::uint64_t capacity = capacity_for(max_elements_, n + added);
      reserve_slots(capacity != max_elements_ ? capacity : std::max(n + added, std::min(capacity, 2 * n)));
    }
    if (added != labels.size()) {
      // Overwrites or a repeated label: only the last row for a slot is kept.
      std::sort(placed.begin(), placed.end(), [](const Placement& a, const Placement& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.row < b.row;
      });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < placed.size(); ++i)
        if (i + 1 == placed.size() || placed[i + 1].slot != placed[i].slot) placed[kept++] = placed[i];
      placed.resize(kept);
    }
    for (std::size_t i = 0; i < placed.size(); ++i)
      if (i == 0 || placed[i].slot / kBlock != placed[i - 1].slot / kBlock) block_starts.push_back(i);
    block_starts.push_back(placed.size());
  } catch (...) {
    for (const Placement& p : placed)
      if (p.slot >= n) slot_of_.erase(labels[p.row]);
    throw;
  }

  // Nothing below allocates.
  for (const Placement& p : placed) {
    if (p.slot >= n)
      labels_.push_back(labels[p.row]);
    else
      deleted_[p.slot] = 0;
  }
  deleted_.resize(n + added, 0);
  vectors_.resize(store_floats(n + added, dim_));  // new blocks uninitialised until filled
  max_elements_ = capacity_for(max_elements_, n + added);
  if (dim_ == 0) return {};

  const std::uint64_t fresh_from = blocks_for(n);
  const kernels::Isa isa = kernels::best();
  auto in_block = [&](std::size_t b) {
    return std::span<const Placement>(placed.data() + block_starts[b], block_starts[b + 1] - block_starts[b]);
  };
  auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) {
      const std::uint64_t block = in_block(b).front().slot / kBlock;
      fill_block(vectors_.data() + block * kBlock * dim_, dim_, in_block(b),
                 b + 1 < to ? in_block(b + 1) : std::span<const Placement>(), rows.data(), block >= fresh_from, isa);
    }
  };
  const std::size_t blocks = block_starts.size() - 1;
  // Small batches stay on this thread. Large ones fill their blocks on the
  // pool, which also spreads the faults of the fresh pages over its threads:
  // about four runs of consecutive blocks per thread, long enough that few
  // huge pages are faulted by two threads at once. Filling allocates nothing
  // and cannot fail.
  constexpr std::size_t kParallelFillFloats = std::size_t{1} << 16;
  if (placed.size() * dim_ < kParallelFillFloats || blocks < 2) {
    fill(0, blocks);
    return {};
  }
  const std::size_t item_blocks = std::max<std::size_t>(1, blocks / (4 * base::parallel_width()));
  base::parallel_for((blocks + item_blocks - 1) / item_blocks, [&](std::size_t item, std::size_t) {
    fill(item * item_blocks, std::min(blocks, (item + 1) * item_blocks));
  });
  return {};
}

TopK ExactIndex::top_k(std::span<const float> query, std::uint64_t k) const {
  assert(query.size() == dim());
  TopK result;
  const std::uint64_t n = labels_.size();
  if (k == 0 || n == 0) return result;
  std::vector<float> q(query.begin(), query.end());
  normalize(q);

  const kernels::Isa isa = kernels::best();
  // Best k of slots [begin, end); begin is a multiple of the block size.
  auto scan = [&](std::uint64_t begin, std::uint64_t end) {
    // Blocks scored per kernel call (1.5 MiB at width 384); the kernel's
    // prefetching stops at the end of a call.
    constexpr std::size_t kGroupBlocks = 64;
    float dots[kGroupBlocks * kBlock];
    Selector selector(k, end - begin);
    for (std::uint64_t first = begin; first < end; first += kGroupBlocks * kBlock) {
      const std::uint64_t last = std::min<std::uint64_t>(end, first + kGroupBlocks * kBlock);
      kernels::block_dots(isa, vectors_.data() + (first / kBlock) * kBlock * dim_, blocks_for(last - first),
                          dim_, q.data(), dots);
      for (std::uint64_t slot = first; slot < last; ++slot) {
        const float distance = 1.0f - dots[slot - first];
        if (selector.may_take(distance) && !deleted_[slot]) selector.offer({distance, slot});
      }
    }
    return std::move(selector).finish();
  };

  std::vector<Candidate> best;
  const SearchSplit split = search_split(n, dim_, base::parallel_width());
  if (split.chunks == 1) {
    best = scan(0, n);
  } else {
    std::vector<std::vector<Candidate>> per_chunk(split.chunks);
    base::parallel_for(split.chunks, [&](std::size_t c, std::size_t) {
      per_chunk[c] = scan(split.begin(c), split.end(c));
    });
    std::uint64_t total = 0;
    for (const auto& list : per_chunk) total += list.size();
    Selector merge(k, total);
    for (const auto& list : per_chunk)
      for (const Candidate& c : list) merge.offer(c);
    best = std::move(merge).finish();
  }

  result.labels.reserve(best.size());
  result.distances.reserve(best.size());
  for (const Candidate& c : best) {
    result.labels.push_back(labels_[c.slot]);
    result.distances.push_back(c.distance);
  }
  return result;
}

Status ExactIndex::mark_deleted(std::int64_t label) {
  auto found = slot_of_.find(label);
  if (found == slot_of_.end()) return label_error(label, " not in index");
  if (deleted_[found->second]) return label_error(label, " is already deleted");
  deleted_[found->second] = 1;
  return {};
}

Status ExactIndex::unmark_deleted(std::int64_t label) {
  auto found = slot_of_.find(label);
  if (found == slot_of_.end()) return label_error(label, " not in index");
  if (!deleted_[found->second]) return label_error(label, " is not deleted");
  deleted_[found->second] = 0;
  return {};
}

Result<std::vector<std::vector<float>>> ExactIndex::read_vectors(
    std::span<const std::int64_t> labels) const {
  std::vector<std::uint64_t> slots;
  slots.reserve(labels.size());
  for (std::int64_t label : labels) {
    auto found = slot_of_.find(label);
    if (found == slot_of_.end()) return label_error(label, " not in index");
    slots.push_back(found->second);
  }
  std::vector<std::vector<float>> out;
  out.reserve(slots.size());
  for (std::uint64_t slot : slots) {
    const float* lane = slot_lane(slot);
    std::vector<float>& v = out.emplace_back(dim_);
    for (std::size_t j = 0; j < dim_; ++j) v[j] = lane[j * kBlock];
  }
  return out;
}

Status ExactIndex::set_capacity(std::uint64_t new_size) {
  if (new_size < labels_.size())
    return fail(VecError::Kind::InvalidArgument,
                "cannot shrink below element count " + std::to_string(labels_.size()));
  max_elements_ = new_size;
  return {};
}

}  // namespace yqe_mcp_vec_core

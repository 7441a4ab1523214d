// B-tree delete and rebalance: removes a key's cell, repairs an underflowing
// leaf by borrowing from or merging with a sibling, climbs with the repair
// through interior nodes, and collapses a root left with a single child onto
// the root page (the root page number never changes).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "btree/cursor.h"
#include "pager.h"
#include "ravezeveze/error.h"

namespace ravezeveze::btree {

// Rewrites `leaf` without the key's cell (freeing its chain); false if absent.
Result<bool> remove_cell_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key);
// Repairs the underflowing non-root `leaf` reached by `path` when descending
// with `key` (a key in the leaf's range, used to find it again after a repair
// above it).
Status rebalance_leaf(Pager& pager, std::uint32_t root, Path path, std::uint32_t leaf, std::int64_t key);
// Repairs interior `node` (reached by `path`) if it underflows.
Status check_interior_underflow(Pager& pager, Path path, std::uint32_t node);
// Copies a keyless root's only child onto the root page until the root is a
// leaf or has keys.
Status shrink_root_if_needed(Pager& pager, std::uint32_t root);

// The thresholds, exposed for tests.
bool leaf_cells_underflow(const std::vector<KeyValue>& cells);
bool borrow_fits_receiver(const std::vector<KeyValue>& cells, std::int64_t key, std::size_t payload_len);
bool interior_underflows_node(const std::vector<std::int64_t>& keys);
// (left, right): the split point whose larger half uses the fewest bytes.
Result<std::pair<std::vector<KeyValue>, std::vector<KeyValue>>> byte_midpoint_split(
    const std::vector<KeyValue>& cells);
// Index of the key to promote when a merged interior key list must stay two pages.
Result<std::size_t> interior_byte_midpoint(const std::vector<std::int64_t>& keys);

}  // namespace ravezeveze::btree

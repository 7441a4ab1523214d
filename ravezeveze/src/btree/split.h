// B-tree split: places a cell the in-place insert could not, packing cells
// greedily by bytes into as few pages as fit and pushing separators upward.
// The root keeps its page number: when it splits, its content moves to a new
// page and the root becomes the interior page above.
#pragma once

#include <cstdint>
#include <vector>

#include "btree/cursor.h"
#include "pager.h"
#include "ravezeveze/error.h"

namespace ravezeveze::btree {

// Largest on-page cell size that still shares an empty leaf with its pointer.
inline constexpr std::size_t kMaxLeafCellSize = 8174;

// Repacks leaf `leaf` plus (key, value) and links the new leaves in.
// REQUIRES: key is absent from the leaf; path is the descent to the leaf.
Status leaf_split_and_insert(Pager& pager, Path path, std::uint32_t leaf, std::int64_t key, ByteView value);
// Encodes `cells` (long values to new overflow chains) and writes the leaf.
Status write_leaf_group(Pager& pager, std::uint32_t page, const std::vector<KeyValue>& cells,
                        std::uint32_t sibling);
// Inserts new children and their separators right of `old_child` in `parent`.
Status insert_run_into_interior(Pager& pager, Path path, std::uint32_t parent, std::uint32_t old_child,
                                const std::vector<std::uint32_t>& new_children,
                                const std::vector<std::int64_t>& separators);
// Writes an interior node that may not fit one page, splitting upward.
Status interior_split_and_insert(Pager& pager, Path path, std::uint32_t page, const std::vector<std::int64_t>& keys,
                                 const std::vector<std::uint32_t>& children);
// Moves the root's content to a new page and makes the root the interior
// page over children[0] (now that new page) and the rest.
Status root_from_children(Pager& pager, std::vector<std::uint32_t> children, const std::vector<std::int64_t>& keys);

}  // namespace ravezeveze::btree

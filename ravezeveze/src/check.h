// Integrity checker: reads one B-tree and the page accounting around it
// (page count, freelist, overflow chains, leaf sibling chain) and returns
// every violation found as a text. It only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pager.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

// Violations in the tree at `root`; `reserved` pages are never orphans. An
// error only when the header or a leaf cannot be read at all.
Result<std::vector<std::string>> check_integrity_with_reserved(Pager& pager, std::uint32_t root,
                                                               const std::vector<std::uint32_t>& reserved);

}  // namespace ravezeveze

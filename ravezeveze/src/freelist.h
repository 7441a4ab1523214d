// Freelist: pages given back by the B-tree, reused before the file grows.
//
// Header field freelist_head names the first trunk page; each trunk holds the
// next trunk's number, a leaf count and up to 2045 leaf page numbers.
// free_page_count counts trunks and leaves alike.
//
// REQUIRES: a writer pager; alloc_page and free_page are called inside a
// write transaction (their partial effects are undone by its rollback).
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "pager.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

inline constexpr std::uint32_t kTrunkCapacity = (kPageBodySize - 8) / 4;  // 2045

struct TrunkPage {
  std::uint32_t next = 0;               // next trunk; 0 on the last
  std::vector<std::uint32_t> leaves;    // oldest first

  static Result<TrunkPage> decode(std::span<const std::uint8_t> image);
  PageImage encode(std::size_t page_size = kPageSize) const;
};

// A page the caller now owns and must write whole: the newest freed page,
// else a new page at the end of the file.
Result<std::uint32_t> alloc_page(Pager& pager);
// Puts page p on the freelist. A double free seen on the head trunk fails.
Status free_page(Pager& pager, std::uint32_t p);
// Every page on the freelist (trunks and leaves); cycles are reported.
Result<std::unordered_set<std::uint32_t>> freelist_pages(Pager& pager);

}  // namespace ravezeveze

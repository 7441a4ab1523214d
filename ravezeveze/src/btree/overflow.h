// Overflow chains: values longer than the inline limit live whole in a chain
// of pages, each holding the next page's number (0 on the last) and 8184
// value bytes.
#pragma once

#include <cstdint>

#include "pager.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"

namespace ravezeveze::btree {

inline constexpr std::size_t kOverflowChunk = 8184;

// Takes ceil(len / 8184) pages (freelist first), writes the value, returns the
// first page. REQUIRES: a write transaction is open.
Result<std::uint32_t> write_overflow_chain(Pager& pager, ByteView value);
// Exactly `declared_len` bytes from the chain at `first`. Untrusted: cycles,
// pages past db_size and length mismatches are errors; memory grows with the
// pages actually read, never with the declared length. `pages`, when given,
// receives the chain's page numbers in chain order.
Result<Bytes> read_overflow_chain(Pager& pager, std::uint32_t first, std::uint64_t declared_len,
                                  std::vector<std::uint32_t>* pages = nullptr);
// Returns every page of the chain to the freelist.
Status free_overflow_chain(Pager& pager, std::uint32_t first);

}  // namespace ravezeveze::btree

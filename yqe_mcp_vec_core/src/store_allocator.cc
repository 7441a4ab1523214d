// A search streams the whole store; huge pages spare it most TLB misses and
// its growth most page faults. Stores of at least two huge pages are aligned
// to one and advised to be backed by them; smaller ones are cache-line
// aligned only.

#include "yqe_mcp_vec_core/store_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "base/pool.h"

namespace yqe_mcp_vec_core {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::align_val_t store_alignment(std::size_t bytes) {
  return std::align_val_t{bytes >= 2 * kHugePage ? kHugePage : 64};
}

}  // namespace

void* allocate_store(std::size_t bytes) {
  void* p = ::operator new(bytes, store_alignment(bytes));
  if (bytes >= 2 * kHugePage) ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // advice only
  return p;
}

void free_store(void* p, std::size_t bytes) noexcept { ::operator delete(p, store_alignment(bytes)); }

void copy_parallel(void* dst, const void* src, std::size_t bytes) {
  // One huge page per piece: a fault then zeroes a page no other piece shares.
  if (bytes < 2 * kHugePage) {
    std::memcpy(dst, src, bytes);
    return;
  }
  auto* to = static_cast<char*>(dst);
  const auto* from = static_cast<const char*>(src);
  base::parallel_for((bytes + kHugePage - 1) / kHugePage, [&](std::size_t piece, std::size_t) {
    const std::size_t begin = piece * kHugePage, end = std::min(bytes, begin + kHugePage);
    std::memcpy(to + begin, from + begin, end - begin);
  });
}

}  // namespace yqe_mcp_vec_core

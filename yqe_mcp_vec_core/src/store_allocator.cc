// A search streams the whole store; huge pages spare it most TLB misses and
// its growth most page faults. Stores of at least two huge pages are aligned
// to one and advised to be backed by them; smaller ones are cache-line
// aligned only.

#include "yqe_mcp_vec_core/store_allocator.h"

#include <sys/mman.h>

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

}  // namespace yqe_mcp_vec_core

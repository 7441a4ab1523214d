// The memory of the exact index's slot store: 64-byte aligned, so every
// 16-slot row starts on a cache line; large stores are backed by huge pages
// where the system allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace yqe_mcp_vec_core {

// Throws std::bad_alloc when the memory cannot be had.
void* allocate_store(std::size_t bytes);
// REQUIRES: `p` came from allocate_store(bytes).
void free_store(void* p, std::size_t bytes) noexcept;

template <class T>
struct StoreAllocator {
  using value_type = T;
  StoreAllocator() = default;
  template <class U>
  StoreAllocator(const StoreAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_store(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_store(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const StoreAllocator<U>&) const { return true; }
};

}  // namespace yqe_mcp_vec_core

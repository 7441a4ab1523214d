// The memory of the exact index's slot store: 64-byte aligned, so every
// 16-slot row starts on a cache line; large stores are backed by huge pages
// where the system allows. Growing a vector with this allocator leaves the new
// values uninitialised (resize() with a value still fills): bulk writers fill
// fresh memory on several threads, and a fill beforehand would fault every page
// in on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace yqe_mcp_vec_core {

// Throws std::bad_alloc when the memory cannot be had.
void* allocate_store(std::size_t bytes);
// REQUIRES: `p` came from allocate_store(bytes).
void free_store(void* p, std::size_t bytes) noexcept;

// Copies `bytes` from `src` to `dst`; large copies run on the process-wide
// pool, so the pages of a fresh `dst` are faulted in on several threads.
void copy_parallel(void* dst, const void* src, std::size_t bytes);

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
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const StoreAllocator<U>&) const { return true; }
};

}  // namespace yqe_mcp_vec_core

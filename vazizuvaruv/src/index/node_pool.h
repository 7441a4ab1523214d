// The allocator of the id and key indexes' hash maps: their nodes are cut
// from slabs the map owns instead of taken one by one from malloc, which
// adds a header and rounds up (an id index's 40-byte node takes 48 bytes
// there, a sixth of the index at 10^5 rows). A copy of a map gets a pool of
// its own, so two maps never share one: a map is changed only by the one
// holder that owns it (copy-on-write), and a pool needs no lock. Nodes a map
// frees go back to its pool for its next ones; the slabs go with the map.
// Bucket arrays and anything else not taken one at a time come from the
// heap as before. The allocator changes no map's order of iteration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace vazizuvaruv {

class NodePool {
 public:
  static constexpr std::size_t kMaxSlot = 256;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (void* slab : slabs_) ::operator delete(slab);
  }

  // Objects larger than a pointer and up to kMaxSlot bytes may come from
  // here (a bucket array never does: it is taken several pointers at once).
  static constexpr bool fits(std::size_t size) { return size > sizeof(void*) && size <= kMaxSlot; }
  // Whether one object of `size` bytes that fits comes from here: of the
  // size of the first such object, the map's node.
  bool serves(std::size_t size) {
    if (slot_ == 0) slot_ = round_up(size);
    return round_up(size) == slot_;
  }
  void* take() {
    if (free_) {
      Free* f = free_;
      free_ = f->next;
      return f;
    }
    if (left_ == 0) grow();
    void* p = next_;
    next_ += slot_;
    --left_;
    return p;
  }
  void give(void* p) noexcept { free_ = new (p) Free{free_}; }

 private:
  static constexpr std::size_t kFirstSlab = 32, kLastSlab = 4096;  // nodes a slab
  struct Free {
    Free* next;
  };
  static constexpr std::size_t round_up(std::size_t size) { return (size + alignof(void*) - 1) / alignof(void*) * alignof(void*); }
  void grow() {
    const std::size_t nodes = slabs_.empty() ? kFirstSlab : std::min(kLastSlab, slab_nodes_ * 2);
    slabs_.reserve(slabs_.size() + 1);
    next_ = static_cast<char*>(::operator new(nodes * slot_));
    slabs_.push_back(next_);
    slab_nodes_ = left_ = nodes;
  }

  std::size_t slot_ = 0;
  std::vector<void*> slabs_;
  std::size_t slab_nodes_ = 0;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  Free* free_ = nullptr;
};

template <class T>
class NodePoolAllocator {
 public:
  using value_type = T;
  // A map assigned a copy keeps its own pool; one moved into takes the
  // other's, as it takes its nodes; swapped maps swap pools with their nodes.
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  // The pool is made at the first node: most maps of a connection stay empty.
  NodePoolAllocator() noexcept = default;
  // A copy shares the pool, as a map's node and bucket allocators must.
  NodePoolAllocator(const NodePoolAllocator&) noexcept = default;
  NodePoolAllocator& operator=(const NodePoolAllocator&) noexcept = default;
  // A move takes it: the map moved from, left empty, starts a new one.
  NodePoolAllocator(NodePoolAllocator&& other) noexcept : pool_(std::move(other.pool_)) {}
  NodePoolAllocator& operator=(NodePoolAllocator&& other) noexcept {
    pool_ = std::move(other.pool_);
    return *this;
  }
  template <class U>
  NodePoolAllocator(const NodePoolAllocator<U>& other) noexcept : pool_(other.pool()) {}  // NOLINT: rebinding
  // A copied map starts a pool of its own.
  NodePoolAllocator select_on_container_copy_construction() const noexcept { return NodePoolAllocator(); }

  T* allocate(std::size_t n) {
    if (pooled(n)) {
      if (!pool_) pool_ = std::make_shared<NodePool>();
      if (pool_->serves(sizeof(T))) return static_cast<T*>(pool_->take());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n) && pool_ && pool_->serves(sizeof(T))) return pool_->give(p);
    std::allocator<T>().deallocate(p, n);
  }

  const std::shared_ptr<NodePool>& pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const NodePoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  static constexpr bool pooled(std::size_t n) { return n == 1 && alignof(T) <= alignof(void*) && NodePool::fits(sizeof(T)); }

  std::shared_ptr<NodePool> pool_;
};

}  // namespace vazizuvaruv

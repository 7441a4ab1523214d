// A hash key's text held inside the map's node when short (up to 22 bytes:
// ids, hex and numeric keys) and on the heap only when longer. A map keyed
// by std::string makes two allocations a row (node and text); this one,
// one. The hash is std::hash of the bytes, as for std::string, and it is
// not cached in the node (recomputed on rehash), so a map keyed by it
// iterates in the order a std::string-keyed map given the same operations
// would. Lookups take any string without a copy.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace vazizuvaruv {

class CompactText {
 public:
  CompactText() noexcept { bytes_[kTag] = 0; }
  CompactText(std::string_view s) { init(s); }  // NOLINT: implicit, as std::string from a literal
  CompactText(const std::string& s) { init(s); }  // NOLINT
  CompactText(const char* s) { init(s); }  // NOLINT
  CompactText(const CompactText& o) { init(o.view()); }
  CompactText(CompactText&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.bytes_[kTag] = 0;
  }
  CompactText& operator=(const CompactText& o) {
    if (this != &o) *this = CompactText(o);
    return *this;
  }
  CompactText& operator=(CompactText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.bytes_[kTag] = 0;
    }
    return *this;
  }
  ~CompactText() { release(); }

  std::string_view view() const noexcept {
    if (!large()) return {bytes_, static_cast<unsigned char>(bytes_[kTag])};
    const char* p;
    std::size_t n;
    std::memcpy(&p, bytes_, sizeof p);
    std::memcpy(&n, bytes_ + sizeof p, sizeof n);
    return {p, n};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  friend bool operator==(const CompactText& a, const CompactText& b) noexcept { return a.view() == b.view(); }

 private:
  static constexpr std::size_t kInline = 22;
  static constexpr std::size_t kTag = 23;  // the inline length, or kLarge
  static constexpr char kLarge = static_cast<char>(0xFF);

  bool large() const noexcept { return bytes_[kTag] == kLarge; }
  void init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<char>(s.size());
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const std::size_t n = s.size();
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    bytes_[kTag] = kLarge;
  }
  void release() noexcept {
    if (!large()) return;
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    delete[] p;
    bytes_[kTag] = 0;
  }

  alignas(8) char bytes_[24];
};

// noexcept and not std::hash<std::string>: the map then keeps no hash in
// its nodes.
struct CompactTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct CompactTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace vazizuvaruv

// Binary spatter codes.
//
// The bundle counts 64 bit positions at a time with bit-sliced counters: for
// each output word, plane k holds bit k of every lane's count, so one item is
// added to 64 counters with a short ripple carry, and the majority is one
// bitwise comparison of the planes against ceil(n/2) (count >= ceil(n/2)
// exactly when 2*count >= n). The bytes after the last whole word are counted
// bit by bit with the same rule.
#include "zarvi_hd/bsc.h"

#include <bit>
#include <cstring>

namespace zarvi_hd::bsc {

namespace {

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return std::byteswap(w);
}

void store_be64(std::uint8_t* p, std::uint64_t w) {
  w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

__attribute__((target_clones("popcnt", "default")))
std::uint64_t count_differing_bits(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    total += static_cast<std::uint64_t>(std::popcount(x ^ y));
  }
  for (; i < n; ++i) total += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return total;
}

}  // namespace

std::expected<Bytes, HvError> bind(ByteView a, ByteView b) {
  if (a.size() != b.size()) return std::unexpected(HvError{OperandsDiffer{a.size(), b.size()}});
  Bytes out(a.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

std::expected<Bytes, HvError> bundle_impl(std::span<const ByteView> items, std::uint64_t d) {
  if (d % 8 != 0) {
    const unsigned __int128 next = static_cast<unsigned __int128>(d - d % 8) + 8;
    return std::unexpected(HvError{LengthMismatch{next, d}});
  }
  const std::uint64_t nbytes = d / 8;
  for (const ByteView& item : items) {
    if (item.size() != nbytes) return std::unexpected(HvError{LengthMismatch{nbytes, item.size()}});
  }
  // Only now, with every length known to agree, is d trusted as a size.
  Bytes out(nbytes);
  const std::uint64_t n = items.size();
  if (n == 0) return out;

  // Counts are kept 64 bits wide so that no item count can wrap them.
  const int planes_used = std::bit_width(n);
  const std::uint64_t threshold = n - n / 2;
  const std::uint64_t words = nbytes / 8;
  std::uint64_t planes[64];
  for (std::uint64_t w = 0; w < words; ++w) {
    std::memset(planes, 0, sizeof planes);
    for (const ByteView& item : items) {
      std::uint64_t carry = load_be64(item.data() + 8 * w);
      for (int k = 0; k < planes_used && carry != 0; ++k) {
        const std::uint64_t c = planes[k];
        planes[k] = c ^ carry;
        carry &= c;
      }
    }
    std::uint64_t equal = ~std::uint64_t{0};
    std::uint64_t greater = 0;
    for (int k = planes_used - 1; k >= 0; --k) {
      if (((threshold >> k) & 1) == 0) {
        greater |= equal & planes[k];
        equal &= ~planes[k];
      } else {
        equal &= planes[k];
      }
    }
    store_be64(out.data() + 8 * w, greater | equal);
  }
  for (std::uint64_t byte = words * 8; byte < nbytes; ++byte) {
    std::uint8_t value = 0;
    for (int bit = 7; bit >= 0; --bit) {
      std::uint64_t count = 0;
      for (const ByteView& item : items) count += (item[byte] >> bit) & 1;
      if (2 * static_cast<unsigned __int128>(count) >= n) value |= static_cast<std::uint8_t>(1u << bit);
    }
    out[byte] = value;
  }
  return out;
}

Bytes permute_impl(ByteView hv, std::int64_t shift) {
  const std::size_t n = hv.size();
  if (n == 0) return {};
  // s = shift reduced into [0, 8n); 8n may exceed 63 bits in principle.
  const __int128 bits = static_cast<__int128>(n) * 8;
  const auto s = static_cast<unsigned __int128>(((shift % bits) + bits) % bits);
  const auto whole = static_cast<std::size_t>(s / 8);
  const auto part = static_cast<unsigned>(s % 8);
  // Output bit i is input bit i - s: rotate whole bytes, then carry the low
  // bits of each preceding byte into the top of the next.
  Bytes out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t src = (k + n - whole) % n;
    if (part == 0) {
      out[k] = hv[src];
    } else {
      const std::size_t prev = (src + n - 1) % n;
      out[k] = static_cast<std::uint8_t>((hv[src] >> part) | (hv[prev] << (8 - part)));
    }
  }
  return out;
}

double hamming(ByteView a, ByteView b) {
  if (a.size() != b.size()) return 1.0;
  if (a.empty()) return 0.0;
  const double h = static_cast<double>(count_differing_bits(a.data(), b.data(), a.size()));
  return h / (static_cast<double>(a.size()) * 8.0);
}

double cosine_packed(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double bits = 8.0 * static_cast<double>(a.size());
  const double h = static_cast<double>(count_differing_bits(a.data(), b.data(), a.size()));
  return (bits - 2.0 * h) / bits;
}

Bytes unpack_bits_msb(ByteView packed) {
  Bytes bits(packed.size() * 8);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
  return bits;
}

Bytes pack_bits_msb(ByteView bits) {
  Bytes packed((bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] & 1) packed[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  return packed;
}

}  // namespace zarvi_hd::bsc

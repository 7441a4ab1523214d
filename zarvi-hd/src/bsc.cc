// Binary spatter codes.
//
// The bundle counts 64 bit positions at a time with bit-sliced counters: for
// each output word, plane k holds bit k of every lane's count, so one item is
// added to 64 counters with a ripple carry, and the majority is one bitwise
// comparison of the planes against ceil(n/2) (count >= ceil(n/2) exactly when
// 2*count >= n). Items are added in list order to a block of words at a time,
// which keeps the planes in cache and lets the carries run as vector code;
// the bytes after the last whole word count as one zero-padded word whose
// padding lanes are dropped, giving the same bits as counting them one by one.
#include "zarvi_hd/bsc.h"

#include <algorithm>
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

// Bit-sliced majority over a block of at most kBlockWords words, items in
// list order. `planes` holds bit_width(n) rows of kBlockWords words.
constexpr std::size_t kBlockWords = 256;

__attribute__((target_clones("avx2", "default")))
void count_block(std::span<const ByteView> items, std::uint64_t n, std::size_t first_byte, std::size_t nbytes,
                 std::uint64_t* __restrict planes, std::uint8_t* __restrict out) {
  const int planes_used = std::bit_width(n);
  const std::size_t block_bytes = std::min(nbytes - first_byte, kBlockWords * 8);
  const std::size_t full_words = block_bytes / 8;
  const std::size_t words = (block_bytes + 7) / 8;
  std::fill(planes, planes + static_cast<std::size_t>(planes_used) * kBlockWords, 0);
  std::uint64_t carry[kBlockWords];
  for (const ByteView& item : items) {
    const std::uint8_t* src = item.data() + first_byte;
    for (std::size_t w = 0; w < full_words; ++w) carry[w] = load_be64(src + 8 * w);
    if (full_words != words) {
      // The bytes after the last whole word, zero-padded; the padding lanes
      // are dropped below.
      std::uint8_t word[8] = {};
      std::memcpy(word, src + 8 * full_words, block_bytes - 8 * full_words);
      carry[full_words] = load_be64(word);
    }
    // A full ripple through every plane: once a carry is zero the steps
    // change nothing, and no branch depends on the data.
    for (int k = 0; k < planes_used; ++k) {
      std::uint64_t* __restrict plane = planes + static_cast<std::size_t>(k) * kBlockWords;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t c = plane[w];
        plane[w] = c ^ carry[w];
        carry[w] &= c;
      }
    }
  }
  // count >= ceil(n/2), compared from the top plane down.
  const std::uint64_t threshold = n - n / 2;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t equal = ~std::uint64_t{0};
    std::uint64_t greater = 0;
    for (int k = planes_used - 1; k >= 0; --k) {
      const std::uint64_t plane = planes[static_cast<std::size_t>(k) * kBlockWords + w];
      if (((threshold >> k) & 1) == 0) {
        greater |= equal & plane;
        equal &= ~plane;
      } else {
        equal &= plane;
      }
    }
    std::uint8_t word[8];
    store_be64(word, greater | equal);
    std::memcpy(out + first_byte + 8 * w, word, std::min<std::size_t>(8, block_bytes - 8 * w));
  }
}

// Counts are as wide as needed (up to 64 planes), so no item count can wrap.
void count_majority(std::span<const ByteView> items, std::uint8_t* out, std::size_t nbytes) {
  const std::uint64_t n = items.size();
  std::vector<std::uint64_t> planes(static_cast<std::size_t>(std::bit_width(n)) * kBlockWords);
  for (std::size_t first = 0; first < nbytes; first += kBlockWords * 8) {
    count_block(items, n, first, nbytes, planes.data(), out);
  }
}

void xor_bytes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
               std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

std::expected<Bytes, HvError> bind(ByteView a, ByteView b) {
  if (a.size() != b.size()) return std::unexpected(HvError::operands_differ(a.size(), b.size()));
  Bytes out(a.size());
  xor_bytes(a.data(), b.data(), out.data(), a.size());
  return out;
}

std::expected<Bytes, HvError> bundle_impl(std::span<const ByteView> items, std::uint64_t d) {
  if (d % 8 != 0) {
    const unsigned __int128 next = static_cast<unsigned __int128>(d - d % 8) + 8;
    return std::unexpected(HvError::length_mismatch(next, d));
  }
  const std::uint64_t nbytes = d / 8;
  for (const ByteView& item : items) {
    if (item.size() != nbytes) return std::unexpected(HvError::length_mismatch(nbytes, item.size()));
  }
  // Only now, with every length known to agree, is d trusted as a size.
  Bytes out(nbytes);
  if (!items.empty()) count_majority(items, out.data(), nbytes);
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

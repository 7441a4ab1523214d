#include "codebook.h"

#include <openssl/sha.h>

#include <new>

namespace zarvi_hd::codebook {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest;
  // The one-shot digest can only fail to set up its context, i.e. for lack
  // of memory.
  if (SHA256(bytes.data(), bytes.size(), digest.data()) == nullptr) throw std::bad_alloc();
  return digest;
}

std::string hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::uint64_t seed_from_str(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + 1 + b.size());
  text.append(a).append(":").append(b);
  const Digest digest = sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return seed;
}

}  // namespace zarvi_hd::codebook

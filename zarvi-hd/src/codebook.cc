#include "codebook.h"

#include <openssl/sha.h>

#include <expected>
#include <new>
#include <stdexcept>

#include "base/dynamic_library.h"

namespace zarvi_hd::codebook {

namespace {

using Sha256 = decltype(&::SHA256);

// libcrypto is loaded by the first digest, not linked: a process that never
// uses these functions does not map it.
Sha256 sha256_function() {
  static const std::expected<Sha256, std::string> loaded = []() -> std::expected<Sha256, std::string> {
    base::DynamicLibrary dl(ZARVI_HD_CRYPTO_SONAME, "the SHA-256 library");
    Sha256 fn = nullptr;
    dl.resolve(fn, "SHA256");
    if (auto ok = dl.done(); !ok) return std::unexpected(ok.error());
    return fn;
  }();
  if (!loaded) throw std::runtime_error(loaded.error());
  return *loaded;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest;
  // The one-shot digest can only fail to set up its context, i.e. for lack
  // of memory.
  if (sha256_function()(bytes.data(), bytes.size(), digest.data()) == nullptr) throw std::bad_alloc();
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

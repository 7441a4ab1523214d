// The embedding projection and its locked matrix.
//
// The matrix is trusted only after its length and SHA-256 match the values
// locked at build time, whether it comes from the table built into the
// library or from an override file; a file that reads but fails a check is an
// internal failure, never a reason to fall back to the built-in table. On a
// little-endian host the built-in table already is the decoded matrix, so it
// is used in place; an override file is decoded into memory kept for the
// life of the process.
//
// Each output accumulates its 384 products in row order in single precision
// (the project builds with -ffp-contract=off, so no multiply-add is fused):
// the code does not depend on the vector width the kernel runs with.
#include "zarvi_hd/projection.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/io.h"
#include "base/mutex.h"
#include "codebook.h"

extern "C" const float zarvi_hd_projection_table[];
extern "C" const float zarvi_hd_projection_table_end[];

namespace zarvi_hd::projection {

static_assert(std::endian::native == std::endian::little, "the matrix bytes are little-endian floats");

namespace {

std::expected<void, HvError> check_matrix(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMatrixBytes) {
    return std::unexpected(HvError::matrix_failure("projection matrix length is not 15360000 bytes (got " +
                                                   std::to_string(bytes.size()) + ", expected " +
                                                   std::to_string(kMatrixBytes) + ")"));
  }
  const std::string computed = codebook::hex(codebook::sha256(bytes));
  if (computed != locked_sha256()) {
    return std::unexpected(HvError::matrix_failure("projection matrix hash drifted from the locked value (computed " +
                                                   computed + ", locked " + std::string(locked_sha256()) + ")"));
  }
  return {};
}

// Set once, by the first successful initialisation; read without a lock after.
std::atomic<const float*> g_matrix{nullptr};
// Serialises initialisations; a failed one leaves g_matrix unset for the next caller.
base::Mutex g_init_mutex;
// An accepted override file's weights; never freed, as g_matrix may point into them.
std::vector<float>* g_override_matrix GUARDED_BY(g_init_mutex) = nullptr;

std::expected<const float*, HvError> matrix() {
  if (const float* m = g_matrix.load(std::memory_order_acquire)) return m;
  base::MutexLock lock(g_init_mutex);
  if (const float* m = g_matrix.load(std::memory_order_acquire)) return m;
  const float* m = nullptr;
  if (std::optional<std::vector<std::uint8_t>> file = override_bytes()) {
    std::expected<std::vector<float>, HvError> decoded = decode_matrix(*file);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    g_override_matrix = new std::vector<float>(std::move(*decoded));
    m = g_override_matrix->data();
  } else {
    if (std::expected<void, HvError> checked = check_matrix(stored_table()); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    m = zarvi_hd_projection_table;
  }
  g_matrix.store(m, std::memory_order_release);
  return m;
}

// acc[k] += p[j * kOutputBits + k] * emb[j], one whole row after another:
// the matrix is read once, front to back, and each output adds its terms in
// row order whatever the vector width of the clone that runs.
__attribute__((target_clones("avx512f", "avx2", "default")))
void accumulate(const float* __restrict p, const float* __restrict emb, float* __restrict acc) {
  for (std::size_t j = 0; j < kInputDim; ++j) {
    const float x = emb[j];
    const float* __restrict row = p + j * kOutputBits;
    for (std::size_t k = 0; k < kOutputBits; ++k) acc[k] = acc[k] + row[k] * x;
  }
}

}  // namespace

std::string_view locked_sha256() { return ZARVI_HD_PROJECTION_SHA256; }

std::span<const std::uint8_t> stored_table() {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(zarvi_hd_projection_table);
  const auto* end = reinterpret_cast<const std::uint8_t*>(zarvi_hd_projection_table_end);
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::optional<std::vector<std::uint8_t>> override_bytes() {
  const char* dir = std::getenv("YQE_MCP_HDC_FIXTURES");
  if (dir == nullptr) return std::nullopt;
  // An empty value names `projection.bin` in the current directory.
  // Anything but a regular file there (a FIFO, a device) is unreadable too.
  const std::filesystem::path path = std::filesystem::path(dir) / "projection.bin";
  auto text = base::read_whole_file(path.native());
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::expected<std::vector<float>, HvError> decode_matrix(std::span<const std::uint8_t> bytes) {
  if (std::expected<void, HvError> checked = check_matrix(bytes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<float> values(kMatrixBytes / sizeof(float));
  std::memcpy(values.data(), bytes.data(), kMatrixBytes);
  return values;
}

std::expected<std::vector<std::uint8_t>, HvError> project_impl(std::span<const float> emb) {
  if (emb.size() != kInputDim) return std::unexpected(HvError::length_mismatch(kInputDim, emb.size()));
  for (float v : emb) {
    if (!std::isfinite(v)) return std::unexpected(HvError::non_finite());
  }
  std::expected<const float*, HvError> p = matrix();
  if (!p) return std::unexpected(std::move(p.error()));

  std::vector<float> acc(kOutputBits, 0.0f);
  accumulate(*p, emb.data(), acc.data());
  // Zero (of either sign) counts as non-negative; a NaN does not.
  std::vector<std::uint8_t> out(kOutputBytes, 0);
  for (std::size_t k = 0; k < kOutputBits; ++k) {
    if (acc[k] >= 0.0f) out[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  }
  return out;
}

}  // namespace zarvi_hd::projection

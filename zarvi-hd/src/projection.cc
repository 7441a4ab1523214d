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
// the code does not depend on the vector width the kernel runs with, nor on
// how the outputs are split over threads.
#include "zarvi_hd/projection.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/io.h"
#include "base/mutex.h"
#include "base/pool.h"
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

// Columns are handed out in whole 16-column groups (64 bytes of a row, 2 bytes
// of the code), so a part's code bytes are its own.
constexpr std::size_t kGroup = 16;
constexpr std::size_t kGroups = (kOutputBits + kGroup - 1) / kGroup;
// Columns one pass of the kernel keeps accumulators for: 8 KiB, in L1.
constexpr std::size_t kBlock = 2048;
// Rows one sweep over the accumulators adds, so each accumulator is loaded and
// stored once per eight terms, not once per term.
constexpr std::size_t kRows = 8;
static_assert(kInputDim % kRows == 0);

// acc[k] = sum over j of p[j * kOutputBits + k0 + k] * emb[j] for k < n, the
// terms added one row after another: each output adds its 384 terms in row
// order whatever the vector width of the clone that runs, or how the columns
// were split.
__attribute__((target_clones("avx512f", "avx2", "default")))
void accumulate(const float* __restrict p, const float* __restrict emb, std::size_t k0, std::size_t n,
                float* __restrict acc) {
  for (std::size_t k = 0; k < n; ++k) acc[k] = 0.0f;
  for (std::size_t j = 0; j < kInputDim; j += kRows) {
    const float x0 = emb[j], x1 = emb[j + 1], x2 = emb[j + 2], x3 = emb[j + 3];
    const float x4 = emb[j + 4], x5 = emb[j + 5], x6 = emb[j + 6], x7 = emb[j + 7];
    const float* __restrict r0 = p + j * kOutputBits + k0;
    const float* __restrict r1 = r0 + kOutputBits;
    const float* __restrict r2 = r1 + kOutputBits;
    const float* __restrict r3 = r2 + kOutputBits;
    const float* __restrict r4 = r3 + kOutputBits;
    const float* __restrict r5 = r4 + kOutputBits;
    const float* __restrict r6 = r5 + kOutputBits;
    const float* __restrict r7 = r6 + kOutputBits;
    for (std::size_t k = 0; k < n; ++k) {
      float a = acc[k];
      a = a + r0[k] * x0;
      a = a + r1[k] * x1;
      a = a + r2[k] * x2;
      a = a + r3[k] * x3;
      a = a + r4[k] * x4;
      a = a + r5[k] * x5;
      a = a + r6[k] * x6;
      a = a + r7[k] * x7;
      acc[k] = a;
    }
  }
}

// The code bits of columns [k0, k1), k0 a multiple of 8, into out[k0 / 8 ...].
void project_columns(const float* p, const float* emb, std::size_t k0, std::size_t k1, std::uint8_t* out) {
  float acc[kBlock];
  for (std::size_t b0 = k0; b0 < k1; b0 += kBlock) {
    const std::size_t n = std::min(kBlock, k1 - b0);
    accumulate(p, emb, b0, n, acc);
    // Zero (of either sign) counts as non-negative; a NaN does not.
    for (std::size_t k = 0; k < n; ++k) {
      if (acc[k] >= 0.0f) out[(b0 + k) / 8] |= static_cast<std::uint8_t>(0x80u >> ((b0 + k) % 8));
    }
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

  // The outputs are split over the pool, one part per thread it can use, as
  // NumPy's product splits them. Only outputs are split, never an output's
  // sum, so the code is the same however it is run.
  //
  // Each item takes the part numbered after its slot when that is still free,
  // so a thread of the pool works on the same part call after call and finds
  // its share of the matrix in its own core's cache; an item whose part was
  // taken (its thread ran another item first) takes the first free one. There
  // are as many items as parts, so every part is taken exactly once.
  std::vector<std::uint8_t> out(kOutputBytes, 0);
  const std::size_t parts = std::min(base::parallel_width(), kGroups);
  const auto taken = std::make_unique<std::atomic<bool>[]>(parts);
  const auto claim = [&](std::size_t part) { return !taken[part].exchange(true, std::memory_order_relaxed); };
  const float* weights = *p;
  base::parallel_for(parts, [&](std::size_t /*item*/, std::size_t slot) {
    std::size_t part = slot % parts;
    if (!claim(part)) {
      part = 0;
      while (!claim(part)) ++part;
    }
    const std::size_t k0 = part * kGroups / parts * kGroup;
    const std::size_t k1 = std::min(kOutputBits, (part + 1) * kGroups / parts * kGroup);
    project_columns(weights, emb.data(), k0, k1, out.data());
  });
  return out;
}

}  // namespace zarvi_hd::projection

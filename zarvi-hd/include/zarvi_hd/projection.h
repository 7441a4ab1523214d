// Random-hyperplane projection of a 384-value embedding to a 10,000-bit code.
//
// Bit k of the code is the sign of the embedding's dot product with column k
// of a fixed 384 x 10,000 single-precision matrix, packed most significant
// bit first. The matrix is built into the library and locked by its length
// and SHA-256; a `projection.bin` in the directory named by
// YQE_MCP_HDC_FIXTURES replaces it when readable, under the same lock.
//
// The matrix is decoded once per process, by the first projection whose input
// passes its checks; until that succeeds every such call tries again. Safe to
// call from any thread: concurrent first callers wait for one initialiser.
// A projection shares its outputs out over the process-wide pool; the code is
// the same whichever threads compute it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarvi_hd/error.h"

namespace zarvi_hd::projection {

inline constexpr std::size_t kInputDim = 384;
inline constexpr std::size_t kOutputBits = 10'000;
inline constexpr std::size_t kOutputBytes = kOutputBits / 8;
inline constexpr std::size_t kMatrixBytes = kInputDim * kOutputBits * sizeof(float);

// Lowercase hexadecimal SHA-256 that the matrix bytes must have.
std::string_view locked_sha256();

// The matrix stored in the library, as little-endian bytes.
std::span<const std::uint8_t> stored_table();

// The contents of $YQE_MCP_HDC_FIXTURES/projection.bin, or nothing when the
// variable is unset or the file cannot be read.
std::optional<std::vector<std::uint8_t>> override_bytes();

// Checks `bytes` against the locked length and digest and decodes them into
// row-major weights (value j * 10,000 + k weighs input j for output bit k).
std::expected<std::vector<float>, HvError> decode_matrix(std::span<const std::uint8_t> bytes);

// The 1,250-byte code of `emb`. LengthMismatch unless there are 384 values,
// NonFinite for an infinity or NaN; both are checked before the matrix is
// touched. MatrixFailure when the matrix cannot be initialised.
std::expected<std::vector<std::uint8_t>, HvError> project_impl(std::span<const float> emb);

}  // namespace zarvi_hd::projection

// The save file of the exact index ("ZVECIDX1"), all little-endian:
//   0   8        magic "ZVECIDX1"
//   8   4        CRC-32 (zlib) of every byte from offset 12 to the end
//   12  8        dim (u64)
//   20  8        n, the slot count, deleted slots included (u64)
//   28  8n       labels (i64), slot order
//   28+8n  n     deleted flags, written 0/1; any non-zero byte reads as deleted
//   28+9n  4n*dim  the stored floats, slot-major
// The capacity is not stored. A file may hold one label in several slots (this
// index never writes one); the label then names its last slot, and the earlier
// ones stay as ordinary slots that are scored, counted and listed.
//
// Crash safety of a save. The file is written whole under a temporary name in
// the target's directory, fsynced, renamed over the target, and the directory
// fsynced, so after a save reports success the target is the new file even
// across power loss, and at any moment it is either the old or the complete new
// file. The temporary name is the target's with its extension replaced by
// "tmp-vecidx", then a dot and random hex digits, created exclusively
// (O_EXCL, O_NOFOLLOW): saves of idx.a and idx.b at once never share one, and
// a link planted beside them is never written through. A failed save removes
// its own temporary file, which no later save would reuse.

#include "yqe_mcp_vec_core/save_file.h"


#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "base/crc32.h"
#include "base/io.h"
#include "base/pool.h"
#include "base/replace_file.h"
#include "kernels.h"
#include "path_quote.h"
#include "sizes.h"

namespace yqe_mcp_vec_core {

static_assert(std::endian::native == std::endian::little, "the save file is written in native order");

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr std::size_t kHeaderBytes = 12;   // magic + CRC
constexpr std::size_t kPayloadHead = 16;   // dim + n

std::uint32_t crc_of(const char* data, std::size_t size) {
  return base::crc32(data, size);
}

// 16 + 9n + 4n*dim, the payload length of n slots of dim floats; nothing
// when it does not fit in 64 bits.
std::optional<std::uint64_t> expected_payload(std::uint64_t dim, std::uint64_t n) {
  if (n > (std::numeric_limits<std::uint64_t>::max() - kPayloadHead) / 9) return std::nullopt;
  std::uint64_t four_dim = 0;
  if (__builtin_mul_overflow(dim, 4, &four_dim)) return std::nullopt;
  return mul_add(n, four_dim, kPayloadHead + 9 * n);
}

// Floats a load reads, checks and spreads into blocks at a time (about 1 MiB,
// whole blocks): small enough to stay in cache between the three.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

std::unexpected<VecError> crc_mismatch() { return fail(VecError::Kind::Format, "exact-vec index CRC mismatch"); }

std::unexpected<VecError> read_failed(const std::string& path, const base::IoError& e) {
  return fail(VecError::Kind::Io, "read " + quoted(path) + ": " + e.text());
}

template <class T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::string temporary_path(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.find_last_of('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = trimmed.find_last_of('.');
  std::string_view stem = trimmed;
  if (dot != std::string_view::npos && dot > name_at) stem = trimmed.substr(0, dot);
  return std::string(stem) + ".tmp-vecidx";
}

Status SaveFile::write(const ExactIndex& index, const std::string& path) {
  const std::uint64_t dim = index.dim_;
  const std::uint64_t n = index.labels_.size();
  auto size = mul_add(n, 4 * dim, kPayloadHead + 9 * n);
  if (!size || *size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  std::string payload;
  payload.resize(static_cast<std::size_t>(*size));
  char* p = payload.data();
  std::memcpy(p, &dim, 8);
  std::memcpy(p + 8, &n, 8);
  p += kPayloadHead;
  if (n) std::memcpy(p, index.labels_.data(), 8 * n);
  p += 8 * n;
  for (std::uint64_t s = 0; s < n; ++s) *p++ = index.deleted_[s] ? 1 : 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    const float* lane = index.slot_lane(s);
    for (std::size_t j = 0; j < dim; ++j, p += 4) std::memcpy(p, &lane[j * ExactIndex::kBlock], 4);
  }
  const std::uint32_t crc = crc_of(payload.data(), payload.size());

  if (path.find('\0') != std::string::npos) return fail(VecError::Kind::Io, base::IoError::os(EINVAL).text());
  // A directory we may write but not read cannot be opened to sync; the
  // rename stands, so that one case is not reported as a failed save.
  auto failed = [](const base::ReplaceError& e) { return fail(VecError::Kind::Io, e.error.text()); };
  auto file = base::FileReplacement::begin(
      temporary_path(path), path,
      {.temp = base::ReplaceOptions::Temp::kUnique, .mode = 0666, .skip_unreadable_directory = true});
  if (!file) return failed(file.error());
  for (auto [data, size] : {std::pair<const void*, std::size_t>{kMagic, sizeof kMagic}, {&crc, sizeof crc},
                            {payload.data(), payload.size()}})
    if (auto s = file->write(data, size); !s) return failed(s.error());
  if (auto s = file->commit(); !s) return failed(s.error());
  return {};
}

Result<ExactIndex> SaveFile::read(const std::string& path, std::uint64_t max_elements) {
  // A NUL ends a name for the OS: such a path names no file (EINVAL).
  auto fd = path.find('\0') == std::string::npos ? base::open_regular_file(path, O_RDONLY)
                                                  : std::unexpected(base::IoError::os(EINVAL));
  if (!fd) return read_failed(path, fd.error());
  if (auto streamed = read_streaming(fd->get(), path, max_elements)) return std::move(*streamed);
  auto file = base::read_contents(fd->get());
  if (!file) return read_failed(path, file.error());
  return read_contents(*file, max_elements);
}

std::optional<Result<ExactIndex>> SaveFile::read_streaming(int fd, const std::string& path,
                                                           std::uint64_t max_elements) {
  auto length = base::file_length(fd);
  if (!length) return read_failed(path, length.error());
  auto read_at = [fd](void* to, std::size_t size, std::uint64_t at) {
    return base::pread_exact(fd, static_cast<std::uint8_t*>(to), size, at);
  };
  // The file ending early means it shrank since its length was taken: the
  // whole-file path judges what is there now.
  auto failed = [&](const base::IoError& e) -> std::optional<Result<ExactIndex>> {
    if (e.kind == base::IoKind::UnexpectedEof) return std::nullopt;
    return read_failed(path, e);
  };

  char head[kHeaderBytes + kPayloadHead];
  if (*length < sizeof head) return std::nullopt;
  if (auto s = read_at(head, sizeof head, 0); !s) return failed(s.error());
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const auto stored_crc = read_le<std::uint32_t>(head + 8);
  const auto dim = read_le<std::uint64_t>(head + kHeaderBytes);
  const auto n = read_le<std::uint64_t>(head + kHeaderBytes + 8);
  const auto expected = expected_payload(dim, n);
  if (!expected || *expected != *length - kHeaderBytes) return std::nullopt;
  // With no slots the length bounds nothing of dim, and the head is the whole
  // payload: its CRC is judged before dim sizes the store.
  std::uint32_t crc = base::crc32(head + kHeaderBytes, kPayloadHead);
  if (n == 0 && crc != stored_crc) return crc_mismatch();

  // The length check bounds n and n*dim by the file size, so what follows
  // allocates no more than the file already takes.
  ExactIndex index(dim, std::max(n, max_elements));
  index.reserve_slots(n);
  index.labels_.resize(n);
  index.deleted_.resize(n);
  const std::uint64_t labels_at = sizeof head, flags_at = labels_at + 8 * n, floats_at = flags_at + n;
  if (n) {
    if (auto s = read_at(index.labels_.data(), 8 * n, labels_at); !s) return failed(s.error());
    if (auto s = read_at(index.deleted_.data(), n, flags_at); !s) return failed(s.error());
  }
  crc = base::crc32(index.labels_.data(), 8 * n, crc);
  crc = base::crc32(index.deleted_.data(), n, crc);
  for (std::uint8_t& flag : index.deleted_) flag = flag != 0;

  // The floats go from the file into the blocks a piece at a time, each piece
  // checked and transposed while it is in cache; the pieces' CRCs are joined
  // in file order.
  const std::uint64_t blocks = n / ExactIndex::kBlock + (n % ExactIndex::kBlock != 0);
  index.vectors_.resize(static_cast<std::size_t>(blocks * ExactIndex::kBlock * dim));
  if (dim && n) {
    const std::uint64_t block_bytes = 4 * ExactIndex::kBlock * dim;
    const std::uint64_t piece_blocks = std::max<std::uint64_t>(1, kPieceBytes / block_bytes);
    const std::uint64_t pieces = blocks / piece_blocks + (blocks % piece_blocks != 0);
    std::vector<std::uint32_t> piece_crc(pieces);
    std::vector<std::optional<base::IoError>> piece_error(pieces);
    std::vector<std::vector<float>> scratch(base::parallel_width());
    const kernels::Isa isa = kernels::best();
    auto slots_of = [&](std::uint64_t piece) {
      const std::uint64_t first = piece * piece_blocks * ExactIndex::kBlock;
      return std::pair(first, std::min(n, first + piece_blocks * ExactIndex::kBlock));
    };
    base::parallel_for(pieces, [&](std::size_t piece, std::size_t slot) {
      const auto [first, last] = slots_of(piece);
      std::vector<float>& rows = scratch[slot];
      rows.resize(piece_blocks * ExactIndex::kBlock * dim);
      if (auto s = read_at(rows.data(), 4 * dim * (last - first), floats_at + 4 * dim * first); !s) {
        piece_error[piece] = s.error();
        return;
      }
      piece_crc[piece] = base::crc32(rows.data(), 4 * dim * (last - first));
      for (std::uint64_t s = first; s < last; s += ExactIndex::kBlock)
        kernels::transpose_rows(isa, rows.data() + (s - first) * dim, std::min<std::uint64_t>(ExactIndex::kBlock, last - s),
                                dim, index.vectors_.data() + s * dim);
    });
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
      if (piece_error[piece]) return failed(*piece_error[piece]);
      const auto [first, last] = slots_of(piece);
      crc = base::crc32_combine(crc, piece_crc[piece], 4 * dim * (last - first));
    }
  }
  if (crc != stored_crc) return crc_mismatch();
  for (std::uint64_t s = 0; s < n; ++s) index.slot_of_[index.labels_[s]] = s;
  return index;
}

Result<ExactIndex> SaveFile::read_contents(const std::string& data, std::uint64_t max_elements) {
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return fail(VecError::Kind::Format, "not an exact-vec index file");
  const std::uint32_t stored_crc = read_le<std::uint32_t>(data.data() + 8);
  const char* payload = data.data() + kHeaderBytes;
  const std::size_t payload_size = data.size() - kHeaderBytes;
  if (crc_of(payload, payload_size) != stored_crc) return crc_mismatch();
  if (payload_size < kPayloadHead) return fail(VecError::Kind::Format, "exact-vec index truncated header");

  const auto dim = read_le<std::uint64_t>(payload);
  const auto n = read_le<std::uint64_t>(payload + 8);
  const auto expected = expected_payload(dim, n);
  if (!expected || *expected != payload_size)
    return fail(VecError::Kind::Format,
                "exact-vec index length " + std::to_string(payload_size) + " != expected " +
                    std::to_string(expected.value_or(std::numeric_limits<std::uint64_t>::max())));

  // The length check bounds n and n*dim by the file size, so what follows
  // allocates no more than the file already takes.
  ExactIndex index(dim, std::max(n, max_elements));
  index.reserve_slots(n);
  const char* labels = payload + kPayloadHead;
  const char* flags = labels + 8 * n;
  const char* floats = flags + n;
  std::vector<float> vec(n ? dim : 0);  // with no slots nothing bounds dim
  for (std::uint64_t s = 0; s < n; ++s) {
    if (dim) std::memcpy(vec.data(), floats + 4 * dim * s, 4 * dim);  // a width-0 vec has no data()
    index.append_slot(vec, read_le<std::int64_t>(labels + 8 * s), flags[s] != 0);
  }
  for (std::uint64_t s = 0; s < n; ++s) index.slot_of_[index.labels_[s]] = s;
  return index;
}

}  // namespace yqe_mcp_vec_core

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
#include "base/replace_file.h"
#include "file_io.h"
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
  auto file = path.find('\0') == std::string::npos ? base::read_whole_file(path)
                                                     : std::unexpected(base::IoError::os(EINVAL));
  if (!file) return fail(VecError::Kind::Io, "read " + quoted(path) + ": " + file.error().text());
  const std::string& data = *file;
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return fail(VecError::Kind::Format, "not an exact-vec index file");
  const std::uint32_t stored_crc = read_le<std::uint32_t>(data.data() + 8);
  const char* payload = data.data() + kHeaderBytes;
  const std::size_t payload_size = data.size() - kHeaderBytes;
  if (crc_of(payload, payload_size) != stored_crc) return fail(VecError::Kind::Format, "exact-vec index CRC mismatch");
  if (payload_size < kPayloadHead) return fail(VecError::Kind::Format, "exact-vec index truncated header");

  const auto dim = read_le<std::uint64_t>(payload);
  const auto n = read_le<std::uint64_t>(payload + 8);
  // 16 + 9n + 4n*dim, saturated at the u64 maximum when it does not fit.
  std::optional<std::uint64_t> expected;
  if (n <= (std::numeric_limits<std::uint64_t>::max() - kPayloadHead) / 9)
    if (std::uint64_t four_dim = 0; !__builtin_mul_overflow(dim, 4, &four_dim))
      expected = mul_add(n, four_dim, kPayloadHead + 9 * n);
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
  std::vector<float> vec(dim);
  for (std::uint64_t s = 0; s < n; ++s) {
    if (dim) std::memcpy(vec.data(), floats + 4 * dim * s, 4 * dim);  // a width-0 vec has no data()
    index.append_slot(vec, read_le<std::int64_t>(labels + 8 * s), flags[s] != 0);
  }
  for (std::uint64_t s = 0; s < n; ++s) index.slot_of_[index.labels_[s]] = s;
  return index;
}

}  // namespace yqe_mcp_vec_core

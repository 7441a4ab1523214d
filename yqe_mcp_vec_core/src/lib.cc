// The exact index: slot store, normalisation, top-k search, save file.
//
// Slot store. Slots are only appended; a slot keeps its position for the life
// of the index, deleted or not. The vectors live in interleaved blocks of 16
// slots (see kernels.cc): block b holds component j of slots 16b..16b+15 at
// [b*16*dim + 16*j + lane]. The last block is padded with zeros; padding lanes
// are never reported.
//
// Search order. A candidate is (distance, slot). Candidates are ordered by
// distance with less-than, equal distances by slot, and NaN distances after
// every other, by slot. That is the stable sort by distance of the one-pass
// scan, made total; because it is total, keeping the best k of each 8192-slot
// chunk in parallel and merging gives exactly the one-pass answer.
//
// Save file ("ZVECIDX1"), all little-endian:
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
// file. The temporary name is unlinked and created afresh (O_EXCL, O_NOFOLLOW):
// a symlink or hard link planted there is never written through.

#include "yqe_mcp_vec_core/lib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kernels.h"

namespace yqe_mcp_vec_core {

static_assert(std::endian::native == std::endian::little, "the save file is written in native order");

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr std::size_t kHeaderBytes = 12;   // magic + CRC
constexpr std::size_t kPayloadHead = 16;   // dim + n

// ------------------------------------------------------------ sizes

// a * b + c, or nothing on overflow.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

template <class Vec>
void checked_reserve(Vec& v, std::uint64_t n) {
  if (n > v.max_size()) throw std::bad_alloc();
  v.reserve(static_cast<std::size_t>(n));
}

std::uint64_t blocks_for(std::uint64_t slots) { return slots / Inner::kBlock + (slots % Inner::kBlock != 0); }

// Floats held by `slots` slots in whole blocks; bad_alloc when that overflows.
std::uint64_t store_floats(std::uint64_t slots, std::uint64_t dim) {
  auto floats = mul_add(blocks_for(slots), Inner::kBlock * dim, 0);
  if (!floats || dim > std::numeric_limits<std::uint64_t>::max() / Inner::kBlock) throw std::bad_alloc();
  return *floats;
}

// ------------------------------------------------------------ normalisation

float sum_of_squares(std::span<const float> x) {
  float sum = -0.0f;
  for (float v : x) sum = sum + v * v;
  return sum;
}

// ------------------------------------------------------------ candidates

struct Candidate {
  float distance;
  std::uint64_t slot;
};

bool before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  }
  return a.slot < b.slot;
}

// Keeps the best k of the candidates offered, in amortised linear time: the
// buffer fills to 2k, is cut back to its best k, and from then on anything not
// ahead of the k-th best is turned away at once.
class Selector {
 public:
  Selector(std::uint64_t k, std::uint64_t most) : k_(std::min(k, most)), keep_all_(k >= most) {
    limit_ = keep_all_ ? k_ : std::min<std::uint64_t>(2 * k_, most);
    checked_reserve(buffer_, limit_);
  }

  void offer(const Candidate& c) {
    if (full_ && !before(c, worst_)) return;
    buffer_.push_back(c);
    if (!keep_all_ && buffer_.size() == limit_) prune();
  }

  std::vector<Candidate> finish() && {
    std::sort(buffer_.begin(), buffer_.end(), before);
    if (buffer_.size() > k_) buffer_.resize(k_);
    return std::move(buffer_);
  }

 private:
  void prune() {
    std::nth_element(buffer_.begin(), buffer_.begin() + (k_ - 1), buffer_.end(), before);
    buffer_.resize(k_);
    worst_ = buffer_[k_ - 1];
    full_ = true;
  }

  std::uint64_t k_;
  bool keep_all_;
  std::uint64_t limit_ = 0;
  std::vector<Candidate> buffer_;
  Candidate worst_{};
  bool full_ = false;
};

// ------------------------------------------------------------ files

std::string os_error_text(int err) {
  char buffer[256];
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string hex_escape(const char* open, std::uint32_t value, const char* close) {
  char digits[16];
  std::snprintf(digits, sizeof digits, std::strcmp(open, "\\x") == 0 ? "%02x" : "%x", value);
  return std::string(open) + digits + close;
}

// The path as a quoted, escaped string for messages.
std::string quoted(std::string_view path) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
  std::size_t i = 0;
  while (i < path.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(path.size() - i), &cp);
    if (len < 1) {
      out += hex_escape("\\x", static_cast<unsigned char>(path[i]), "");
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: {
        const utf8proc_category_t cat = utf8proc_category(cp);
        const bool hidden = cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                            cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                            cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                            cat == UTF8PROC_CATEGORY_ZP || (cat == UTF8PROC_CATEGORY_ZS && cp != ' ');
        if (hidden)
          out += hex_escape("\\u{", static_cast<std::uint32_t>(cp), "}");
        else
          out.append(path.substr(i, static_cast<std::size_t>(len)));
      }
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

// Closes the descriptor with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Writes everything, continuing short writes and retrying interrupted ones.
Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd, p, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    p += done;
    size -= static_cast<std::size_t>(done);
  }
  return {};
}

std::expected<std::string, int> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);  // no such name can exist
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return std::unexpected(errno);
  std::string data;
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) >= data.max_size()) throw std::bad_alloc();
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char chunk[65536];
  for (;;) {
    // Read straight into spare capacity while there is some.
    const std::size_t spare = data.capacity() - data.size();
    if (spare > sizeof chunk) {
      const std::size_t old = data.size();
      data.resize(data.capacity());
      const ssize_t got = ::read(fd.get(), data.data() + old, spare);
      data.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (got == 0) break;
      continue;
    }
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

template <class T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ------------------------------------------------------------ store memory

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A search streams the whole store; huge pages spare it most TLB misses and
// its growth most page faults.
std::align_val_t store_alignment(std::size_t bytes) {
  return std::align_val_t{bytes >= 2 * kHugePage ? kHugePage : 64};
}
}  // namespace

void* allocate_store(std::size_t bytes) {
  void* p = ::operator new(bytes, store_alignment(bytes));
  if (bytes >= 2 * kHugePage) ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // advice only
  return p;
}

void free_store(void* p, std::size_t bytes) noexcept { ::operator delete(p, store_alignment(bytes)); }

// ------------------------------------------------------------ normalisation

void normalize(std::span<float> x) {
  float sum = sum_of_squares(x);
  if (std::isinf(sum) && std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); })) {
    // The squares overflowed although every component is finite: scale by the
    // largest magnitude first (only here, so ordinary vectors keep their bits).
    float largest = 0.0f;
    for (float v : x) largest = std::max(largest, std::fabs(v));
    for (float& v : x) v = v / largest;
    sum = sum_of_squares(x);
  }
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : x) v = v / norm;
  } else {
    std::fill(x.begin(), x.end(), 0.0f);
  }
}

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

// ------------------------------------------------------------ Inner

Inner::Inner(std::uint64_t dim, std::uint64_t max_elements) : dim_(dim), max_elements_(max_elements) {
  // The reservation is a hint: one beyond the machine's memory is not tried,
  // one that fails is dropped, and the store grows on demand.
  const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                      static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto bytes = mul_add(max_elements, 4 * dim, 0);
  if (dim > std::numeric_limits<std::uint64_t>::max() / 4 || !bytes || *bytes > memory ||
      max_elements > memory / 16)
    return;
  try {
    reserve_slots(max_elements);
  } catch (const std::bad_alloc&) {
  }
}

void Inner::reserve_slots(std::uint64_t slots) {
  checked_reserve(vectors_, store_floats(slots, dim_));
  checked_reserve(labels_, slots);
  checked_reserve(deleted_, slots);
  if (slots > slot_of_.max_size()) throw std::bad_alloc();
  // unordered_map::reserve may also shrink the table: only ever ask for more.
  if (static_cast<double>(slots) > static_cast<double>(slot_of_.bucket_count()) * slot_of_.max_load_factor())
    slot_of_.reserve(static_cast<std::size_t>(slots));
}

void Inner::write_slot(std::uint64_t slot, std::span<const float> values) {
  float* lane = slot_lane(slot);
  for (std::size_t j = 0; j < values.size(); ++j) lane[j * kBlock] = values[j];
}

// REQUIRES: room reserved for one more slot (nothing here allocates then).
void Inner::append_slot(std::span<const float> values, std::int64_t label, bool deleted) {
  const std::uint64_t slot = labels_.size();
  if (slot % kBlock == 0) vectors_.resize(vectors_.size() + kBlock * dim_, 0.0f);
  labels_.push_back(label);
  deleted_.push_back(deleted ? 1 : 0);
  write_slot(slot, values);
}

Status Inner::add_one(std::span<const float> vec, std::int64_t label) {
  if (vec.size() != dim_)
    return std::unexpected("vector length " + std::to_string(vec.size()) + " != index dim " + std::to_string(dim_));
  std::vector<float> unit(vec.begin(), vec.end());
  normalize(unit);
  add_normalized(unit, label);
  return {};
}

Status Inner::add_batch(std::span<float> rows, std::span<const std::int64_t> labels) {
  std::size_t expected_size = 0;
  if (__builtin_mul_overflow(labels.size(), dim_, &expected_size) || rows.size() != expected_size)
    return std::unexpected("vector length " + std::to_string(labels.empty() ? rows.size() : rows.size() / labels.size()) +
                           " != index dim " + std::to_string(dim_));
  // Each row's normalisation is sequential by definition; rows are independent.
  constexpr std::size_t kRowsPerTask = 256;
  if (labels.size() >= 2 * kRowsPerTask) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, labels.size(), kRowsPerTask), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) normalize(rows.subspan(i * dim_, dim_));
    });
  } else {
    for (std::size_t i = 0; i < labels.size(); ++i) normalize(rows.subspan(i * dim_, dim_));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) add_normalized(rows.subspan(i * dim_, dim_), labels[i]);
  return {};
}

void Inner::add_normalized(std::span<const float> unit, std::int64_t label) {
  if (auto found = slot_of_.find(label); found != slot_of_.end()) {
    write_slot(found->second, unit);
    deleted_[found->second] = 0;
    return;
  }
  const std::uint64_t n = labels_.size();
  const bool grow = n >= max_elements_;
  const std::uint64_t capacity = grow ? std::uint64_t{1} << std::bit_width(n) : max_elements_;
  // Allocate everything first, so a failure leaves the index as it was. Below
  // the capacity the room is normally reserved already; if that hint could not
  // be reserved, grow geometrically.
  reserve_slots(grow ? capacity : std::max(n + 1, std::min(max_elements_, 2 * n)));
  slot_of_.emplace(label, n);
  append_slot(unit, label, false);
  max_elements_ = capacity;
}

TopK Inner::top_k(std::span<const float> query, std::uint64_t k) const {
  TopK result;
  const std::uint64_t n = labels_.size();
  if (k == 0 || n == 0) return result;
  std::vector<float> q(query.begin(), query.end());
  normalize(q);

  const kernels::Isa isa = kernels::best();
  // Best k of slots [begin, end); begin is a multiple of the block size.
  auto scan = [&](std::uint64_t begin, std::uint64_t end) {
    constexpr std::size_t kGroupBlocks = 16;
    float dots[kGroupBlocks * kBlock];
    Selector selector(k, end - begin);
    for (std::uint64_t first = begin; first < end; first += kGroupBlocks * kBlock) {
      const std::uint64_t last = std::min<std::uint64_t>(end, first + kGroupBlocks * kBlock);
      kernels::block_dots(isa, vectors_.data() + (first / kBlock) * kBlock * dim_, blocks_for(last - first),
                          dim_, q.data(), dots);
      for (std::uint64_t slot = first; slot < last; ++slot) {
        if (deleted_[slot]) continue;
        selector.offer({1.0f - dots[slot - first], slot});
      }
    }
    return std::move(selector).finish();
  };

  std::vector<Candidate> best;
  if (n < kParallelFrom) {
    best = scan(0, n);
  } else {
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::vector<Candidate>> per_chunk(chunks);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const auto& range) {
      for (std::uint64_t c = range.begin(); c != range.end(); ++c)
        per_chunk[c] = scan(c * kChunk, std::min(n, (c + 1) * kChunk));
    });
    std::uint64_t total = 0;
    for (const auto& list : per_chunk) total += list.size();
    Selector merge(k, total);
    for (const auto& list : per_chunk)
      for (const Candidate& c : list) merge.offer(c);
    best = std::move(merge).finish();
  }

  result.labels.reserve(best.size());
  result.distances.reserve(best.size());
  for (const Candidate& c : best) {
    result.labels.push_back(labels_[c.slot]);
    result.distances.push_back(c.distance);
  }
  return result;
}

Status Inner::mark_deleted(std::int64_t label) {
  auto found = slot_of_.find(label);
  if (found == slot_of_.end()) return std::unexpected("label " + std::to_string(label) + " not in index");
  if (deleted_[found->second]) return std::unexpected("label " + std::to_string(label) + " is already deleted");
  deleted_[found->second] = 1;
  return {};
}

Status Inner::unmark_deleted(std::int64_t label) {
  auto found = slot_of_.find(label);
  if (found == slot_of_.end()) return std::unexpected("label " + std::to_string(label) + " not in index");
  if (!deleted_[found->second]) return std::unexpected("label " + std::to_string(label) + " is not deleted");
  deleted_[found->second] = 0;
  return {};
}

std::expected<std::vector<std::vector<float>>, std::string> Inner::read_vectors(
    std::span<const std::int64_t> labels) const {
  std::vector<std::uint64_t> slots;
  slots.reserve(labels.size());
  for (std::int64_t label : labels) {
    auto found = slot_of_.find(label);
    if (found == slot_of_.end()) return std::unexpected("label " + std::to_string(label) + " not in index");
    slots.push_back(found->second);
  }
  std::vector<std::vector<float>> out;
  out.reserve(slots.size());
  for (std::uint64_t slot : slots) {
    const float* lane = slot_lane(slot);
    std::vector<float>& v = out.emplace_back(dim_);
    for (std::size_t j = 0; j < dim_; ++j) v[j] = lane[j * kBlock];
  }
  return out;
}

Status Inner::set_capacity(std::uint64_t new_size) {
  if (new_size < labels_.size())
    return std::unexpected("cannot shrink below element count " + std::to_string(labels_.size()));
  max_elements_ = new_size;
  return {};
}

// ------------------------------------------------------------ save file

Status Inner::save(const std::string& path) const {
  const std::uint64_t n = labels_.size();
  auto size = mul_add(n, 4 * dim_, kPayloadHead + 9 * n);
  if (!size || *size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  std::string payload;
  payload.resize(static_cast<std::size_t>(*size));
  char* p = payload.data();
  std::memcpy(p, &dim_, 8);
  std::memcpy(p + 8, &n, 8);
  p += kPayloadHead;
  if (n) std::memcpy(p, labels_.data(), 8 * n);
  p += 8 * n;
  for (std::uint64_t s = 0; s < n; ++s) *p++ = deleted_[s] ? 1 : 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    const float* lane = slot_lane(s);
    for (std::size_t j = 0; j < dim_; ++j, p += 4) std::memcpy(p, &lane[j * kBlock], 4);
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(payload.data()), payload.size()));

  if (path.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  const std::string temp = temporary_path(path);
  if (::unlink(temp.c_str()) < 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  if (auto s = write_all(fd.get(), kMagic, sizeof kMagic); !s) return s;
  if (auto s = write_all(fd.get(), &crc, sizeof crc); !s) return s;
  if (auto s = write_all(fd.get(), payload.data(), payload.size()); !s) return s;
  if (::fsync(fd.get()) < 0) return std::unexpected(os_error_text(errno));
  if (fd.close() < 0) return std::unexpected(os_error_text(errno));
  if (::rename(temp.c_str(), path.c_str()) < 0) return std::unexpected(os_error_text(errno));

  // A directory we may write but not read cannot be opened to sync; the
  // rename stands, so that one case is not reported as a failed save.
  Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == EACCES ? Status{} : std::unexpected(os_error_text(errno));
  if (::fsync(dir.get()) < 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<Inner, std::string> Inner::load(const std::string& path, std::uint64_t max_elements) {
  auto file = read_file(path);
  if (!file) return std::unexpected("read " + quoted(path) + ": " + os_error_text(file.error()));
  const std::string& data = *file;
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return std::unexpected("not an exact-vec index file");
  const std::uint32_t stored_crc = read_le<std::uint32_t>(data.data() + 8);
  const char* payload = data.data() + kHeaderBytes;
  const std::size_t payload_size = data.size() - kHeaderBytes;
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(payload), payload_size));
  if (crc != stored_crc) return std::unexpected("exact-vec index CRC mismatch");
  if (payload_size < kPayloadHead) return std::unexpected("exact-vec index truncated header");

  const auto dim = read_le<std::uint64_t>(payload);
  const auto n = read_le<std::uint64_t>(payload + 8);
  // 16 + 9n + 4n*dim, saturated at the u64 maximum when it does not fit.
  std::optional<std::uint64_t> expected;
  if (n <= (std::numeric_limits<std::uint64_t>::max() - kPayloadHead) / 9)
    if (std::uint64_t four_dim = 0; !__builtin_mul_overflow(dim, 4, &four_dim))
      expected = mul_add(n, four_dim, kPayloadHead + 9 * n);
  if (!expected || *expected != payload_size)
    return std::unexpected("exact-vec index length " + std::to_string(payload_size) + " != expected " +
                           std::to_string(expected.value_or(std::numeric_limits<std::uint64_t>::max())));

  // The length check bounds n and n*dim by the file size, so what follows
  // allocates no more than the file already takes.
  Inner inner(dim, std::max(n, max_elements));
  inner.reserve_slots(n);
  const char* labels = payload + kPayloadHead;
  const char* flags = labels + 8 * n;
  const char* floats = flags + n;
  std::vector<float> vec(dim);
  for (std::uint64_t s = 0; s < n; ++s) {
    if (dim) std::memcpy(vec.data(), floats + 4 * dim * s, 4 * dim);  // a width-0 vec has no data()
    inner.append_slot(vec, read_le<std::int64_t>(labels + 8 * s), flags[s] != 0);
  }
  for (std::uint64_t s = 0; s < n; ++s) inner.slot_of_[inner.labels_[s]] = s;
  return inner;
}

}  // namespace yqe_mcp_vec_core

#include "index/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/crc32.h"
#include "base/guarded.h"
#include "base/io.h"
#include "base/replace_file.h"
#include "index/cbor_io.h"
#include "index/handover.h"
#include "index/index_codec.h"

namespace vazizuvaruv::index::sidecar {

namespace {

constexpr std::array<cbor::Field, 3> kContainerFields{{{"format_version"}, {"tables"}, {"tables_crc32", false}}};
constexpr std::array<cbor::Field, 8> kEntryFields{{{"table"},
                                                   {"columns"},
                                                   {"generation"},
                                                   {"row_count"},
                                                   {"index"},
                                                   {"id_index", false},
                                                   {"ordered_index", false},
                                                   {"db_identity", false}}};

// Assigns the value `read` gives when there is one.
template <class T, class Opt>
bool take(T& out, Opt&& read) {
  if (!read) return false;
  out = std::move(*read);
  return true;
}

std::optional<TableEntry> decode_entry(cbor::Reader& r) {
  TableEntry e;
  const bool ok = cbor::read_record(r, kEntryFields, [&](std::size_t field) {
    switch (field) {
      case 0: {
        auto t = r.text();
        return t && (e.table = std::string(*t), true);
      }
      case 1: return take(e.columns, r.text_array());
      case 2: return take(e.generation, r.int64());
      case 3: return take(e.row_count, r.uint());
      case 4: return take(e.index, read_col_index(r));
      case 5: return take(e.id_index, read_id_index(r));
      case 6: return take(e.ordered_index, read_ordered_index(r));
      default: {
        auto t = r.text();
        return t && (e.db_identity = std::string(*t), true);
      }
    }
  });
  if (!ok) return std::nullopt;
  return e;
}

// The checksum of the encoded "tables" value.
std::uint32_t tables_crc32(std::string_view tables) {
  return base::crc32(tables.data(), tables.size());
}

}  // namespace

std::vector<std::uint8_t> encode(const Container& container) {
  cbor::Writer w;  // the "tables" value
  w.array(container.tables.size());
  for (const TableEntry& e : container.tables) {
    w.map(e.db_identity.empty() ? 7 : 8);
    w.text("table");
    w.text(e.table);
    w.text("columns");
    w.array(e.columns.size());
    for (const std::string& c : e.columns) w.text(c);
    w.text("generation");
    w.integer(e.generation);
    w.text("row_count");
    w.uint(e.row_count);
    w.text("index");
    write_index(w, e.index);
    w.text("id_index");
    write_index(w, e.id_index);
    w.text("ordered_index");
    write_index(w, e.ordered_index);
    if (!e.db_identity.empty()) {
      w.text("db_identity");
      w.text(e.db_identity);
    }
  }
  const std::vector<std::uint8_t> tables = w.take();

  // The checksum goes before the tables: damage that lengthens an item at
  // the tables' end then runs out of bytes instead of swallowing the
  // checksum's key.
  cbor::Writer head;
  head.map(3);
  head.text("format_version");
  head.uint(container.format_version);
  head.text("tables_crc32");
  head.uint(tables_crc32({reinterpret_cast<const char*>(tables.data()), tables.size()}));
  head.text("tables");
  std::vector<std::uint8_t> out = head.take();
  out.insert(out.end(), tables.begin(), tables.end());
  return out;
}

std::optional<Container> decode(std::string_view bytes) {
  cbor::Reader r(bytes);
  auto offset = [&] { return bytes.size() - r.remaining(); };
  Container c;
  std::string_view tables;  // the encoded "tables" value, tags included
  std::optional<std::uint32_t> crc;
  const bool ok = cbor::read_record(r, kContainerFields, [&](std::size_t field) {
    if (field != 1) {
      auto v = r.uint();
      if (!v || *v > UINT32_MAX) return false;
      if (field == 0)
        c.format_version = static_cast<std::uint32_t>(*v);
      else
        crc = static_cast<std::uint32_t>(*v);
      return true;
    }
    const std::size_t start = offset();
    std::optional<cbor::Item> head = r.next_untagged();
    if (!head || head->kind != cbor::Item::Kind::Array) return false;
    c.tables.clear();
    for (std::uint64_t i = 0; i < head->number; ++i) {
      if (!take(c.tables.emplace_back(), decode_entry(r))) return false;
    }
    tables = bytes.substr(start, offset() - start);
    return true;
  });
  if (!ok || !r.at_end()) return std::nullopt;
  // Checked before anything is used: one flipped bit in an index record can
  // still decode, and would then answer queries wrongly.
  if (crc && *crc != tables_crc32(tables)) return std::nullopt;
  return c;
}

std::string sidecar_path(std::string_view db_path) {
  const std::size_t slash = db_path.rfind('/');
  if (slash == std::string_view::npos) return "records.colindex";
  return std::string(db_path.substr(0, slash + 1)) + "records.colindex";
}

namespace {

using base::Guarded;

struct Decoded {
  off_t size = 0;
  timespec mtime{};
  std::shared_ptr<const Container> container;
};

constexpr std::size_t kDecodeCacheLimit = 4;

Guarded<std::unordered_map<std::string, Decoded>>& decode_cache() {
  static auto* g = new Guarded<std::unordered_map<std::string, Decoded>>;
  return *g;
}

// The whole regular file at `path`; none on any failure. Opened without
// blocking so that a FIFO put in the file's place cannot stall an open.
std::optional<std::string> read_regular(int fd, off_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::shared_ptr<const Container> load(const std::string& path) {
  auto file = base::open_regular_file(path, O_RDONLY);
  if (!file) return nullptr;
  const int fd = file->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;

  auto cached = decode_cache().with_or_none([&](auto& cache) -> std::shared_ptr<const Container> {
    auto it = cache.find(path);
    if (it == cache.end() || it->second.size != st.st_size || it->second.mtime.tv_sec != st.st_mtim.tv_sec ||
        it->second.mtime.tv_nsec != st.st_mtim.tv_nsec)
      return nullptr;
    return it->second.container;
  });
  if (cached && *cached) return *cached;

  std::optional<std::string> bytes = read_regular(fd, st.st_size);
  if (!bytes) return nullptr;
  std::optional<Container> decoded = decode(*bytes);
  if (!decoded) return nullptr;
  auto shared = std::make_shared<const Container>(std::move(*decoded));
  decode_cache().with_or_none([&](auto& cache) {
    if (!cache.contains(path) && cache.size() >= kDecodeCacheLimit) cache.clear();
    cache.insert_or_assign(path, Decoded{st.st_size, st.st_mtim, shared});
    return true;
  });
  return shared;
}

std::expected<void, base::ReplaceError> save(std::string_view db_path, const Container& container) {
  const std::vector<std::uint8_t> bytes = encode(container);

  const std::string target = sidecar_path(db_path);
  // Owner-only like the database itself. The temporary file is created
  // afresh: whatever stands at its name (a stale file, a hard or symbolic
  // link) is unlinked, never written through. Its data is synced before the
  // rename so that a power loss leaves the old file or the whole new one; the
  // directory is not, as a lost rename only leaves the old sidecar, which the
  // gate checks before any use. A failed write or rename removes the
  // temporary file.
  auto file = base::FileReplacement::begin(target + ".tmp", target,
                                           {.mode = 0600, .force_mode = true, .sync_directory = false});
  if (!file) return std::unexpected(file.error());
  if (auto s = file->write(bytes.data(), bytes.size()); !s) return s;
  return file->commit();
}

}  // namespace vazizuvaruv::index::sidecar

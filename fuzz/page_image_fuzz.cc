// Opening arbitrary page images. The input becomes a database file, which is
// opened through the Store facade; the integrity checker and a full scan then
// walk the meta table at page 3 and every tree its "root" rows name. Anything
// may be wrong with the file: the store must answer with errors, never crash,
// hang or run out of memory.
//
// Input: byte 0 holds flags, the rest depends on bit 0.
//   bit 0 clear: the rest is the file itself, cut to kMaxPages pages and
//                zero-padded to whole pages.
//   bit 0 set:   the rest is a list of patches over a small valid database
//                (built once per process): [page][offset hi][offset lo][len]
//                followed by len bytes written at that page offset. Page
//                0xFF cuts the file to offset % pages pages instead.
//   bit 1: patch mode starts from the write-ahead-mode database.
//   bit 2: leave the page trailers as they are (by default every page gets a
//          correct CRC again, so the fuzzer gets past the checksum).
//   bit 3: open read-only instead of as the writer.
//   bit 4: (writer) also insert into and delete from each named tree inside
//          a transaction that is then rolled back.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "btree/page.h"
#include "pager.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/store.h"
#include "store_access.h"

namespace rz = ravezeveze;

namespace {

constexpr std::size_t kMaxPages = 32;
constexpr std::size_t kMaxTrees = 8;
constexpr std::uint32_t kMetaRoot = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_image_fuzz: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(rz::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

void must(const rz::Status& s, const char* what) {
  if (!s) fail(std::string(what) + ": " + s.error().message());
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot read " + path);
  std::uint8_t buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct Scratch {
  std::string dir;
  std::string db;
  std::vector<std::uint8_t> journal_template;
  std::vector<std::uint8_t> wal_template;

  void clear_files() const {
    for (const std::string& p : {db, rz::journal_path_for(db), rz::wal_path_for(db)}) ::unlink(p.c_str());
  }
};

rz::Bytes payload(std::size_t n, std::uint8_t seed) {
  rz::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A small database with what the checker looks at: a two-level tree with an
// overflow chain, freed pages on the freelist, a second tree and the meta
// rows naming both; then the same in write-ahead mode, checkpointed.
void build_templates(Scratch& s) {
  s.clear_files();
  auto store = rz::StoreAccess::from_pager(must(rz::Pager::open(s.db), "template open"));
  rz::Pager& pager = rz::StoreAccess::pager(*store);
  must(store->begin_write(), "template begin");
  must(pager.write_page(kMetaRoot, must(rz::btree::write_leaf_from_raw({}, 0), "meta leaf")),
       "meta page");
  std::uint32_t t1 = must(store->create_tree(), "tree 1");
  std::uint32_t t2 = must(store->create_tree(), "tree 2");
  rz::Tree a(*store, t1), b(*store, t2), meta(*store, kMetaRoot);
  for (std::int64_t k = -60; k < 140; ++k)
    must(a.insert(k * 3, payload(100 + (k & 63), static_cast<std::uint8_t>(k))), "insert");
  must(a.insert(1000000, payload(20000, 9)), "overflow insert");
  for (std::int64_t k = 0; k < 5; ++k) must(b.insert(k, payload(10, 1)), "insert");
  std::int64_t key = 1;
  for (auto [name, root] : {std::pair{"t1", t1}, std::pair{"t2", t2}})
    must(meta.insert(key++, rz::encode_record({rz::Value::text("root"), rz::Value::text(name),
                                               rz::Value::integer(root)})),
         "meta row");
  must(meta.insert(key++, rz::encode_record({rz::Value::text("ddl"), rz::Value::integer(1),
                                             rz::Value::text("CREATE TABLE t1 (a)")})),
       "meta row");
  must(store->commit(), "template commit");
  must(store->begin_write(), "template begin");
  for (std::int64_t k = -60; k < 20; ++k) (void)must(a.remove(k * 3), "remove");
  must(store->commit(), "template commit");
  if (must(store->free_page_count(), "free count") == 0 ||
      must(rz::btree::page_kind(must(pager.read_page(t1), "root")), "root kind") !=
          rz::btree::PageKind::Interior)
    fail("template lacks a freelist or a two-level tree");
  s.journal_template = read_file(s.db);

  must(store->enable_wal_mode(), "wal mode");
  must(b.insert(99, payload(100, 3)), "wal insert");
  must(store->checkpoint(), "checkpoint");
  s.wal_template = read_file(s.db);
}

Scratch& scratch() {
  static Scratch* s = [] {
    auto* s = new Scratch;
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/yqe-page-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    s->dir = tmpl;
    s->db = s->dir + "/db";
    build_templates(*s);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch().dir, ec);
    });
    return s;
  }();
  return *s;
}

std::vector<std::uint8_t> patched(std::vector<std::uint8_t> file, const std::uint8_t* p, std::size_t n,
                                  std::set<std::size_t>& touched) {
  std::size_t i = 0;
  while (i + 4 <= n && file.size() >= rz::kPageSize) {
    std::size_t pages = file.size() / rz::kPageSize;
    std::size_t page = p[i], offset = (p[i + 1] << 8 | p[i + 2]) % rz::kPageSize, len = p[i + 3];
    i += 4;
    if (page == 0xFF) {
      file.resize(offset % pages * rz::kPageSize);
      continue;
    }
    page %= pages;
    len = std::min({len, n - i, rz::kPageSize - offset});
    std::memcpy(file.data() + page * rz::kPageSize + offset, p + i, len);
    touched.insert(page);
    i += len;
  }
  return file;
}

void exercise_tree(rz::Store& store, std::uint32_t root, bool write) {
  (void)store.check_integrity(root);
  rz::Tree tree(store, root);
  (void)tree.full_scan();
  (void)tree.count_cells();
  (void)tree.max_key();
  (void)tree.get(3);
  (void)tree.range_scan(-30, 30);
  if (!write) return;
  if (!store.begin_write()) return;
  (void)tree.insert(7, rz::Bytes(100, 7));
  (void)tree.insert(-1, rz::Bytes(9000, 1));
  (void)tree.remove(0);
  (void)tree.remove(3);
  (void)store.rollback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Scratch& s = scratch();
  const std::uint8_t flags = data[0];
  const bool restamp = !(flags & 4), read_only = flags & 8, write = (flags & 16) && !read_only;

  std::vector<std::uint8_t> file;
  std::set<std::size_t> touched;
  if (flags & 1) {
    file = patched((flags & 2) ? s.wal_template : s.journal_template, data + 1, size - 1, touched);
  } else {
    std::size_t n = std::min(size - 1, kMaxPages * rz::kPageSize);
    file.assign(data + 1, data + 1 + n);
    file.resize((n + rz::kPageSize - 1) / rz::kPageSize * rz::kPageSize);
    for (std::size_t p = 0; p < file.size() / rz::kPageSize; ++p) touched.insert(p);
  }
  if (restamp)
    for (std::size_t p : touched)
      if ((p + 1) * rz::kPageSize <= file.size()) rz::stamp_page(file.data() + p * rz::kPageSize);

  s.clear_files();
  write_file(s.db, file);
  auto pager = read_only ? rz::Pager::open_read_only(s.db) : rz::Pager::open(s.db);
  if (!pager) return 0;
  auto store = rz::StoreAccess::from_pager(std::move(*pager));
  (void)store->db_size();

  std::set<std::uint32_t> roots{kMetaRoot};
  if (auto rows = rz::Tree(*store, kMetaRoot).full_scan()) {
    for (const auto& kv : *rows) {
      auto rec = rz::decode_record(kv.second, 0);
      if (!rec || rec->size() != 3 || roots.size() >= kMaxTrees) continue;
      const auto& v = *rec;
      if (v[0].tag() == rz::Value::Tag::Text && v[0].as_text() == "root" &&
          v[2].tag() == rz::Value::Tag::Integer && v[2].as_integer() > 0 &&
          v[2].as_integer() <= UINT32_MAX)
        roots.insert(static_cast<std::uint32_t>(v[2].as_integer()));
    }
  }
  for (std::uint32_t root : roots) exercise_tree(*store, root, write);
  return 0;
}

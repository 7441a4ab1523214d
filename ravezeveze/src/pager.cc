// Pager: page file, header page and page cache.
//
// File format. Page n (from 1) lies at (n-1)*8192. Every page ends in a
// big-endian CRC-32 (zlib) of its first 8188 bytes; the cache stamps it on
// every changed image before a copy of it leaves the cache (read, commit),
// and every image fetched from outside the cache (main
// file, write-ahead log, a reader's captured log) is verified before use.
// Page 1 is the header: "ZARVI storage 1\0", page size 8192 (u16), log mode
// twice (1 journal, 2 write-ahead log), db_size at 28, freelist_head at 32,
// free_page_count at 36, all big-endian. Page 2 stays a zero page; page 3 is
// the meta table's root.
//
// Creating a file. A new database is laid out in a temporary file beside the
// target (through a symbolic link: beside the file it names), synced, and
// renamed over the empty file, then the directory is synced. A crash at any point leaves either the old empty file (laid out
// again at the next open) or the complete three-page file; never a partial
// layout that could not be opened. Because the rename replaces the inode we
// had locked, the open then starts over and locks the new file; every open
// checks after taking the lock that the path still names the file it locked.
//
// Cache. Changed pages live only in the cache until commit (dirty pages are
// never evicted, and page 1 is pinned). Eviction over the budget removes the
// least recently used clean pages; the LRU list is kept in tick order so the
// oldest candidate is at its front.
#include "pager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/crc32.h"
#include "base/replace_file.h"
#include "pager_state.h"
#include "ravezeveze/bytes.h"

namespace ravezeveze {

namespace {

constexpr char kMagic[16] = "ZARVI storage 1";  // 15 characters and the NUL

PageImage fresh_header_page() {
  PageImage page(kPageSize, 0);
  std::memcpy(page.data(), kMagic, sizeof kMagic);
  put_be16(page.data() + 16, static_cast<std::uint16_t>(kPageSize));
  page[18] = 1;
  page[19] = 1;
  put_be32(page.data() + kHeaderDbSize, 3);
  stamp_page(page.data());
  return page;
}

PageImage zero_page() {
  PageImage page(kPageSize, 0);
  stamp_page(page.data());
  return page;
}

// Writes the three-page layout into a temporary file and renames it over
// `path`. The caller holds the lock on the empty file at `path`. Leftover
// journal and log files beside an empty database belong to nothing and would
// be replayed into the new file, so they go first.
Status lay_out_new_file(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  // Through a symbolic link the layout must replace the file it names, not the link.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(io::last_os_error());
  std::string target(resolved);
  std::free(resolved);
  std::string temp = target + ".init-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // The file is synced here, before the leftovers go; the directory after the rename.
  auto replacement = base::FileReplacement::begin(
      std::move(temp), target, {.mode = 0600, .force_mode = true, .file_sync = base::ReplaceOptions::Sync::kNone});
  if (!replacement) return fail(StoreError::io(std::move(replacement.error().error)));
  PageImage image = fresh_header_page();
  PageImage zeros = zero_page();
  image.insert(image.end(), zeros.begin(), zeros.end());
  image.insert(image.end(), zeros.begin(), zeros.end());
  auto st = io::pwrite_all(replacement->fd(), image.data(), image.size(), 0);
  if (st) st = io::durable_fsync(replacement->fd());
  if (st) st = io::remove_file(journal_path_for(path));
  if (st) st = io::remove_file(wal_path_for(path));
  if (!st) return st;  // the replacement, abandoned, removes the temporary file
  if (auto done = replacement->commit(); !done) return fail(StoreError::io(std::move(done.error().error)));
  return {};
}

StoreError lock_error(int e) {
  std::string text = e == EWOULDBLOCK ? std::string("try_lock failed because the operation would block")
                                      : IoError::os(e).text();
  return StoreError::io_custom(IoKind::WouldBlock, "store is locked: " + text);
}

}  // namespace

std::uint32_t page_crc(const std::uint8_t* image) {
  return base::crc32(image, kPageBodySize);
}

void stamp_page(std::uint8_t* image) { put_be32(image + kPageBodySize, page_crc(image)); }

Status verify_page(std::uint32_t n, const PageImage& image) {
  std::uint32_t stored = get_be32(image.data() + kPageBodySize);
  std::uint32_t actual = page_crc(image.data());
  if (stored != actual) return fail(StoreError::crc_mismatch(n, stored, actual));
  return {};
}

Result<std::uint64_t> read_change_counter(int fd) {
  std::uint8_t b[8];
  auto st = io::pread_exact(fd, b, sizeof b, kHeaderChangeCounter);
  if (!st) {
    const StoreError& e = st.error();
    if (e.kind() == StoreError::Kind::Io && e.io_error().kind == IoKind::UnexpectedEof) return std::uint64_t{0};
    return fail(std::move(st.error()));
  }
  return get_be64(b);
}

Status write_page1_moving_counter(int fd, PageImage* page1) {
  auto counter = read_change_counter(fd);
  if (!counter) return fail(std::move(counter.error()));
  PageImage own;
  if (!page1) {
    own.resize(kPageSize);
    if (auto st = io::pread_exact(fd, own.data(), kPageSize, 0); !st) return st;
    // Never re-stamp a damaged header into looking sound.
    if (auto st = verify_page(1, own); !st) return st;
    page1 = &own;
  }
  put_be64(page1->data() + kHeaderChangeCounter, *counter + 1);
  stamp_page(page1->data());
  return io::pwrite_all(fd, page1->data(), kPageSize, 0);
}

std::string journal_path_for(std::string_view db_path) { return std::string(db_path) + ".journal"; }
std::string wal_path_for(std::string_view db_path) { return std::string(db_path) + "-wal"; }

// ---------------------------------------------------------------- cache

std::uint32_t Pager::State::cached_db_size() const {
  return get_be32(inner.cache.at(1).image->data() + kHeaderDbSize);
}

void Pager::State::touch(CacheEntry& entry) {
  entry.tick = ++inner.tick;
  if (inner.budget && entry.in_lru) inner.lru.splice(inner.lru.end(), inner.lru, entry.lru);
}

Status Pager::State::ensure_present(std::uint32_t n) {
  if (CacheEntry* entry = inner.find(n)) {
    touch(*entry);
    return {};
  }
  auto image = load_and_verify_page(n, std::exchange(inner.spare, {}));
  if (!image) return fail(std::move(image.error()));
  add_clean(n, std::move(*image));
  evict_if_over_budget_protecting(n);
  return {};
}

Result<PageImage> Pager::State::ensure_cached(std::uint32_t n) {
  if (auto st = ensure_present(n); !st) return fail(std::move(st.error()));
  CacheEntry* entry = inner.find(n);
  if (entry == nullptr) return fail(StoreError::integrity("page resident after ensure_present"));
  return stamped(*entry);
}

Result<PageImage> Pager::State::copy_to_change(std::uint32_t n) {
  if (auto st = ensure_present(n); !st) return fail(std::move(st.error()));
  CacheEntry* entry = inner.find(n);
  if (entry == nullptr) return fail(StoreError::integrity("page resident after ensure_present"));
  return *entry->image;
}

const PageImage& Pager::State::stamped(CacheEntry& entry) {
  if (entry.stale_trailer) {
    // A lent image stays as lent: stamp a fresh copy instead.
    if (entry.image.use_count() > 1) entry.hold(std::make_shared<PageImage>(*entry.image));
    stamp_page(entry.image->data());
    entry.stale_trailer = false;
  }
  return *entry.image;
}

void Pager::State::put_clean(std::uint32_t n, PageImage image) {
  if (CacheEntry* found = inner.find(n)) {
    CacheEntry& entry = *found;
    entry.hold(std::make_shared<PageImage>(std::move(image)));
    entry.stale_trailer = false;
    entry.note = 0;
    entry.tick = ++inner.tick;
    if (entry.in_lru) inner.lru.erase(entry.lru);
    inner.lru.push_back(n);
    entry.lru = std::prev(inner.lru.end());
    entry.in_lru = true;
    return;
  }
  add_clean(n, std::move(image));
}

void Pager::State::add_clean(std::uint32_t n, PageImage image) {
  inner.lru.push_back(n);
  CacheEntry& entry = inner.add(n, CacheEntry{});
  entry.hold(std::make_shared<PageImage>(std::move(image)));
  entry.tick = ++inner.tick;
  entry.lru = std::prev(inner.lru.end());
  entry.in_lru = true;
}

void Pager::State::store_dirty(std::uint32_t n, PageImage image, std::uint32_t note) {
  CacheEntry* found = inner.find(n);
  bool fresh = found == nullptr;
  CacheEntry& entry = fresh ? inner.add(n, CacheEntry{}) : *found;
  entry.hold(std::make_shared<PageImage>(std::move(image)));
  mark_dirty(n, entry, note);
}

void Pager::State::mark_dirty(std::uint32_t n, CacheEntry& entry, std::uint32_t note) {
  entry.stale_trailer = true;
  entry.note = note;
  entry.tick = ++inner.tick;
  if (entry.in_lru) inner.lru.erase(entry.lru);
  entry.in_lru = false;
  if (!entry.dirty) inner.dirty.insert(n);
  entry.dirty = true;
  evict_if_over_budget_protecting(std::nullopt);
}

void Pager::State::clear_dirty() {
  std::list<std::uint32_t> rejoin;
  for (std::uint32_t n : inner.dirty) {
    CacheEntry* entry = inner.find(n);
    if (entry == nullptr) continue;
    entry->dirty = false;
    if (entry->in_lru) continue;
    rejoin.push_back(n);
    entry->lru = std::prev(rejoin.end());
    entry->in_lru = true;
  }
  inner.dirty.clear();
  const auto& cache = inner.cache;
  auto by_tick = [&](std::uint32_t a, std::uint32_t b) { return cache.at(a).tick < cache.at(b).tick; };
  rejoin.sort(by_tick);
  // Splicing keeps every entry's iterator valid. Without a budget the list
  // is not kept in order (setting one sorts it), so the pages go at the end.
  if (inner.budget)
    inner.lru.merge(rejoin, by_tick);
  else
    inner.lru.splice(inner.lru.end(), rejoin);
}

void Pager::State::drop_page(std::uint32_t n) {
  CacheEntry* entry = inner.find(n);
  if (entry == nullptr) return;
  if (entry->in_lru) inner.lru.erase(entry->lru);
  inner.erase(n);
}

void Pager::State::evict_if_over_budget_protecting(std::optional<std::uint32_t> protect) {
  if (!inner.budget || inner.cache.size() <= *inner.budget) return;
  std::size_t excess = inner.cache.size() - *inner.budget;
  for (auto it = inner.lru.begin(); it != inner.lru.end() && excess > 0;) {
    std::uint32_t p = *it;
    if (p == 1 || (protect && p == *protect)) {
      ++it;
      continue;
    }
    it = inner.lru.erase(it);
    // A reader's next miss reads into the image let go of, when no one else holds it.
    if (read_only && inner.spare.empty())
      if (CacheEntry* entry = inner.find(p); entry && entry->image.use_count() == 1)
        inner.spare = std::move(*entry->image);
    inner.erase(p);
    --excess;
  }
}

Result<PageImage> Pager::State::read_main_file_page(std::uint32_t n) {
  if (n == 0) return fail(StoreError::page_out_of_bounds(0, 0));
  PageImage image(kPageSize);
  base::MutexLock lock(file_mu);
  if (!file.valid()) return fail(StoreError::file_closed());
  auto st = io::pread_exact(file.get(), image.data(), kPageSize, std::uint64_t{n - 1} * kPageSize);
  if (!st) return fail(std::move(st.error()));
  return image;
}

Result<PageImage> Pager::State::load_and_verify_page(std::uint32_t n, PageImage buffer) {
  if (read_only) {
    if (ro_view) {
      auto it = ro_view->committed.find(n);
      if (it != ro_view->committed.end()) {
        if (auto st = verify_page(n, it->second); !st) return fail(std::move(st.error()));
        buffer.assign(it->second.begin(), it->second.end());
        return buffer;
      }
    }
    auto image = read_fenced_main_page(n, std::move(buffer));
    if (!image) return fail(std::move(image.error()));
    if (auto st = verify_page(n, *image); !st) return fail(std::move(st.error()));
    return image;
  }
  {
    base::MutexLock lock(tx_mu);
    // A failed commit may have torn the page in the file; its journal holds
    // the committed image.
    if (tx.db_written && tx.journal)
      if (const PageImage* kept = tx.journal->before_image(n)) return *kept;
    if (tx.wal) {
      auto from_log = tx.wal->read_page(n);
      if (!from_log) return fail(std::move(from_log.error()));
      if (*from_log) {
        if (auto st = verify_page(n, **from_log); !st) return fail(std::move(st.error()));
        return std::move(**from_log);
      }
    }
  }
  auto image = read_main_file_page(n);
  if (!image) return fail(std::move(image.error()));
  if (auto st = verify_page(n, *image); !st) return fail(std::move(st.error()));
  return image;
}

// ---------------------------------------------------------------- open

Pager::Pager(std::unique_ptr<State> s) : s_(std::move(s)) {}
Pager::~Pager() = default;

Result<std::unique_ptr<Pager>> Pager::open(std::string_view path_bytes) {
  std::string path(path_bytes);
  std::optional<ino_t> created_ino;
  // A few rounds cover our own creation (one restart) and creators racing us.
  for (int round = 0; round < 8; ++round) {
    auto fd = io::open_regular_file(path, O_RDWR | O_CREAT, 0666);
    if (!fd) return fail(std::move(fd.error()));
    int r;
    do {
      r = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(lock_error(errno));
    struct stat st, by_path;
    if (::fstat(fd->get(), &st) != 0) return fail(io::last_os_error());
    if (::stat(path.c_str(), &by_path) != 0 || by_path.st_ino != st.st_ino || by_path.st_dev != st.st_dev)
      continue;  // replaced under us by a concurrent creator: lock the file the path names now
    if (st.st_size == 0) {
      if (auto laid = lay_out_new_file(path); !laid) return fail(std::move(laid.error()));
      // Remember the new inode so the next round knows the file is ours and fresh.
      struct stat fresh;
      if (::stat(path.c_str(), &fresh) == 0) created_ino = fresh.st_ino;
      continue;
    }

    auto state = std::make_unique<State>();
    state->path = path;
    {
      base::MutexLock lock(state->file_mu);
      state->file = std::move(*fd);
    }
    std::unique_ptr<Pager> pager(new Pager(std::move(state)));
    State& s = *pager->s_;
    if (created_ino && *created_ino == st.st_ino) {
      // Our own fresh layout: the pages are known and already durable.
      base::MutexLock lock(s.inner_mu);
      s.put_clean(1, fresh_header_page());
      s.put_clean(2, zero_page());
      s.put_clean(3, zero_page());
      return pager;
    }
    if (auto rec = s.recover_if_needed(); !rec) return fail(std::move(rec.error()));
    if (auto first = pager->read_page(1); !first) return fail(std::move(first.error()));
    // Only a file whose header page checks out is ours to restrict.
    {
      base::MutexLock lock(s.file_mu);
      (void)::fchmod(s.file.get(), 0600);
    }
    if (auto att = s.attach_wal_if_header_says_so(); !att) return fail(std::move(att.error()));
    return pager;
  }
  return fail(StoreError::io_custom(IoKind::Other, "store file kept being replaced while opening"));
}

const std::string& Pager::path() const { return s_->path; }
bool Pager::read_only() const { return s_->read_only; }
bool Pager::is_open() const {
  base::MutexLock lock(s_->file_mu);
  return s_->file.valid();
}

// ---------------------------------------------------------------- pages

Result<CacheEntry*> Pager::State::bounded_entry(std::uint32_t n) {
  read_count.fetch_add(1, std::memory_order_relaxed);
  // Page 1 is pinned, so its use stamp never decides an eviction: a hit on it
  // needs no stamp, and one lookup serves for db_size.
  CacheEntry* one = inner.find(1);
  if (one == nullptr) {
    if (auto st = ensure_present(1); !st) return fail(std::move(st.error()));
    one = inner.find(1);
  }
  std::uint32_t db_size = get_be32(one->image->data() + kHeaderDbSize);
  if (n - 1 >= db_size) return fail(StoreError::page_out_of_bounds(n, db_size));
  if (CacheEntry* entry = inner.find(n)) {
    touch(*entry);
    return entry;
  }
  if (auto st = ensure_present(n); !st) return fail(std::move(st.error()));
  CacheEntry* entry = inner.find(n);
  if (entry == nullptr) return fail(StoreError::integrity("page resident after ensure_present"));
  return entry;
}

Result<PageImage> Pager::read_page(std::uint32_t n) {
  base::MutexLock lock(s_->inner_mu);
  auto entry = s_->bounded_entry(n);
  if (!entry) return fail(std::move(entry.error()));
  return s_->stamped(**entry);
}

Result<PageRef> Pager::read_page_ref(std::uint32_t n) {
  base::MutexLock lock(s_->inner_mu);
  auto entry = s_->bounded_entry(n);
  if (!entry) return fail(std::move(entry.error()));
  return PageRef((*entry)->image, (*entry)->note);
}

Result<PageRef> Pager::read_path(std::uint32_t first, PathStep step) {
  base::MutexLock lock(s_->inner_mu);
  for (std::uint32_t n = first;;) {
    auto entry = s_->bounded_entry(n);
    if (!entry) return fail(std::move(entry.error()));
    auto next = step(n, (*entry)->head, std::span<const std::uint8_t>((*entry)->bytes, kPageSize));
    if (!next) return fail(std::move(next.error()));
    if (!*next) return PageRef((*entry)->image, (*entry)->note);
    n = **next;
  }
}

void Pager::prefetch(std::uint32_t n) {
  base::MutexLock lock(s_->inner_mu);
  if (const CacheEntry* entry = s_->inner.find(n)) {
    __builtin_prefetch(entry->image.get());  // with its reference count beside it
    __builtin_prefetch(entry->bytes);
  }
}

Result<PageImage> Pager::read_page_scan(std::uint32_t n) {
  auto page = read_page_scan_ref(n);
  if (!page) return fail(std::move(page.error()));
  return PageImage(page->data(), page->data() + page->size());
}

Result<PageRef> Pager::read_page_scan_ref(std::uint32_t n) {
  {
    base::MutexLock lock(s_->inner_mu);
    if (auto st = s_->ensure_present(1); !st) return fail(std::move(st.error()));
    std::uint32_t db_size = s_->cached_db_size();
    if (n - 1 >= db_size) return fail(StoreError::page_out_of_bounds(n, db_size));
    if (CacheEntry* entry = s_->inner.find(n)) {
      s_->stamped(*entry);  // lent with a current trailer, as a copy would be
      return PageRef(entry->image, entry->note);
    }
  }
  auto image = s_->load_and_verify_page(n);
  if (!image) return fail(std::move(image.error()));
  if (s_->read_only) {
    base::MutexLock lock(s_->inner_mu);
    Inner& inner = s_->inner;
    if (inner.find(n) == nullptr && (!inner.budget || inner.cache.size() < *inner.budget)) {
      s_->add_clean(n, std::move(*image));
      CacheEntry* entry = inner.find(n);
      return PageRef(entry->image, entry->note);
    }
  }
  return PageRef(std::make_shared<const PageImage>(std::move(*image)));
}

Status Pager::State::prepare_change(std::uint32_t n) {
  // Page 0 would land at a wrapped offset; a page past db_size would grow the
  // file behind the header's back (and a log commit naming it is dropped).
  {
    base::MutexLock lock(inner_mu);
    if (auto st = ensure_present(1); !st) return st;
    std::uint32_t db_size = cached_db_size();
    if (n - 1 >= db_size) return fail(StoreError::page_out_of_bounds(n, db_size));
  }
  return capture_before_image(n);
}

Status Pager::write_page(std::uint32_t n, std::span<const std::uint8_t> data) {
  if (data.size() != kPageSize)
    return fail(StoreError::integrity("write_page: data length " + std::to_string(data.size()) +
                                      " != page_size " + std::to_string(kPageSize)));
  return write_page(n, PageImage(data.begin(), data.end()));
}

Status Pager::write_page(std::uint32_t n, PageImage&& data, std::uint32_t note) {
  if (data.size() != kPageSize)
    return fail(StoreError::integrity("write_page: data length " + std::to_string(data.size()) +
                                      " != page_size " + std::to_string(kPageSize)));
  if (auto st = s_->prepare_change(n); !st) return st;
  base::MutexLock lock(s_->inner_mu);
  s_->store_dirty(n, std::move(data), note);
  return {};
}

Status Pager::edit_page(std::uint32_t n, PageEdit edit, std::uint32_t note) {
  if (auto st = s_->prepare_change(n); !st) return st;
  base::MutexLock lock(s_->inner_mu);
  if (auto st = s_->ensure_present(n); !st) return st;
  CacheEntry* entry = s_->inner.find(n);
  if (entry == nullptr) return fail(StoreError::integrity("page resident after ensure_present"));
  // Only the cache hands out references, under this mutex: a count of one
  // means no reader, snapshot or commit can see the image change.
  if (entry->image.use_count() > 1) entry->hold(std::make_shared<PageImage>(*entry->image));
  edit(entry->image->data());
  entry->copy_head();
  s_->mark_dirty(n, *entry, note);
  return {};
}

Result<std::uint64_t> Pager::count_leaf_cells(std::uint32_t first_leaf, std::size_t count_offset,
                                              std::size_t next_offset) {
  base::MutexLock lock(s_->inner_mu);
  if (auto st = s_->ensure_present(1); !st) return fail(std::move(st.error()));
  std::uint32_t db_size = s_->cached_db_size();
  std::uint64_t total = 0;
  std::uint64_t steps = 0;
  for (std::uint32_t page = first_leaf; page != 0;) {
    if (db_size < page) return fail(StoreError::page_out_of_bounds(page, db_size));
    // A chain longer than the file has pages must loop.
    if (++steps > db_size)
      return fail(StoreError::integrity("leaf chain revisits page " + std::to_string(page)));
    auto it = s_->inner.cache.find(page);
    std::uint16_t count;
    std::uint32_t next;
    if (it != s_->inner.cache.end()) {
      count = get_be16(it->second.image->data() + count_offset);
      next = get_be32(it->second.image->data() + next_offset);
    } else {
      auto image = s_->load_and_verify_page(page);
      if (!image) return fail(std::move(image.error()));
      count = get_be16(image->data() + count_offset);
      next = get_be32(image->data() + next_offset);
    }
    total += count;
    page = next;
  }
  return total;
}

// ---------------------------------------------------------------- header page

Result<std::uint32_t> Pager::read_header_u32(std::size_t offset) {
  if (offset + 4 > kPageSize) return fail(StoreError::integrity("header offset out of range"));
  base::MutexLock lock(s_->inner_mu);
  if (auto st = s_->ensure_present(1); !st) return fail(std::move(st.error()));
  return get_be32(s_->inner.find(1)->image->data() + offset);
}

Status Pager::update_header_u32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 > kPageBodySize) return fail(StoreError::integrity("header offset out of range"));
  if (auto st = s_->capture_before_image(1); !st) return st;
  base::MutexLock lock(s_->inner_mu);
  auto page = s_->copy_to_change(1);
  if (!page) return fail(std::move(page.error()));
  put_be32(page->data() + offset, value);
  s_->store_dirty(1, std::move(*page));
  return {};
}

Result<std::uint32_t> Pager::extend_file() {
  if (auto st = s_->capture_before_image(1); !st) return fail(std::move(st.error()));
  base::MutexLock lock(s_->inner_mu);
  auto header = s_->copy_to_change(1);
  if (!header) return fail(std::move(header.error()));
  std::uint32_t db_size = get_be32(header->data() + kHeaderDbSize);
  if (db_size == std::numeric_limits<std::uint32_t>::max())
    return fail(StoreError::integrity("extend_file: the database already holds the largest page count"));
  std::uint32_t n = db_size + 1;
  s_->store_dirty(n, PageImage(kPageSize, 0));
  put_be32(header->data() + kHeaderDbSize, n);
  s_->store_dirty(1, std::move(*header));
  return n;
}

Result<std::uint32_t> Pager::physical_page_count() {
  base::MutexLock lock(s_->file_mu);
  if (!s_->file.valid()) return fail(StoreError::file_closed());
  auto len = io::file_length(s_->file.get());
  if (!len) return fail(std::move(len.error()));
  return static_cast<std::uint32_t>(*len / kPageSize);
}

// ---------------------------------------------------------------- waiting for readers

void Pager::set_busy_timeout(std::chrono::milliseconds patience) {
  s_->busy_timeout_ms.store(std::max<std::int64_t>(patience.count(), 0), std::memory_order_relaxed);
}

std::chrono::milliseconds Pager::busy_timeout() const { return s_->patience(); }

// ---------------------------------------------------------------- cache budget

void Pager::set_cache_budget(std::optional<std::size_t> pages) {
  base::MutexLock lock(s_->inner_mu);
  // Without a budget, hits only stamp their tick; order the list by tick again.
  if (pages && !s_->inner.budget) {
    const auto& cache = s_->inner.cache;
    s_->inner.lru.sort([&](std::uint32_t a, std::uint32_t b) { return cache.at(a).tick < cache.at(b).tick; });
  }
  s_->inner.budget = pages;
  s_->evict_if_over_budget_protecting(std::nullopt);
}

std::size_t Pager::cached_page_count() const {
  base::MutexLock lock(s_->inner_mu);
  return s_->inner.cache.size();
}

bool Pager::is_cached(std::uint32_t n) const {
  base::MutexLock lock(s_->inner_mu);
  return s_->inner.cache.contains(n);
}

// ---------------------------------------------------------------- counters

std::uint64_t Pager::read_count() const { return s_->read_count.load(std::memory_order_relaxed); }
void Pager::reset_read_count() { s_->read_count.store(0, std::memory_order_relaxed); }
std::uint64_t Pager::full_scan_count() const { return s_->full_scan_count.load(std::memory_order_relaxed); }
void Pager::note_full_scan() { s_->full_scan_count.fetch_add(1, std::memory_order_relaxed); }
void Pager::reset_full_scan_count() { s_->full_scan_count.store(0, std::memory_order_relaxed); }
std::uint64_t Pager::cells_visited() const { return s_->cells_visited.load(std::memory_order_relaxed); }
void Pager::note_cells_visited(std::uint64_t n) { s_->cells_visited.fetch_add(n, std::memory_order_relaxed); }
void Pager::reset_cells_visited() { s_->cells_visited.store(0, std::memory_order_relaxed); }

// ---------------------------------------------------------------- file

Status Pager::with_file(const std::function<Status(int fd)>& op) {
  base::MutexLock lock(s_->file_mu);
  if (!s_->file.valid()) return fail(StoreError::file_closed());
  return op(s_->file.get());
}

Status Pager::unlock() {
  if (!s_->read_only) {
    base::MutexLock lock(s_->tx_mu);
    s_->tx.wal.reset();
  }
  base::MutexLock lock(s_->file_mu);
  s_->writer_hold.reset();
  s_->statement_lock.reset();  // its descriptor closes below
  if (!s_->file.valid()) return {};
  if (!s_->read_only) {
    int r;
    do {
      r = ::flock(s_->file.get(), LOCK_UN);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(io::last_os_error());
  }
  s_->file.reset();
  return {};
}

}  // namespace ravezeveze

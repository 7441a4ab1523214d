// Opens seeded mutations of a database file, its hot journal and its log and
// drives every reading path over them: whatever the bytes, each call must
// return (a value or a StoreError) without crashing, hanging or touching
// memory it does not own. Mutated pages are often re-stamped so the damage
// gets past the checksums into the structures behind them.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "freelist.h"
#include "pager_state.h"
#include "ravezeveze/bytes.h"
#include "test_util.h"

namespace ravezeveze {
namespace {

using io::testing::Op;
using test::Bytes;
using test::filled;
using test::ok;

// The intact bytes of the three files. Each round of the test damages copies of them, so the
// costly setup runs once.
struct Baseline {
  Bytes db, journal, wal;
};

// A file with a freelist, a sealed hot journal (from a commit whose database
// writes failed) and a log with committed frames.
Baseline make_baseline(const test::TempDir& dir) {
  std::string db = dir.file("base.db");
  Baseline b;
  {
    auto p = ok(Pager::open(db));
    test::add_filled_pages(*p, 14);
    ok(p->begin_write());
    // Page 6 becomes the trunk and 7, 8 and 9 its leaves; the offsets in db_hot below count on
    // this.
    for (std::uint32_t n : {6u, 7u, 8u, 9u}) ok(free_page(*p, n));
    ok(p->commit());
    ok(p->begin_write());
    ok(p->write_page(10, filled(0xa0)));
    ok(p->write_page(11, filled(0xb0)));
    {
      // Refusing the writes to the database makes the commit fail with its sealed journal still on
      // disk. It has to be copied before the rollback, which removes it.
      test::FaultHookGuard guard([](Op op, int fd, std::string_view) {
        return op == Op::Write && test::ends_with(test::fd_path(fd), "base.db") ? EIO : 0;
      });
      EXPECT_FALSE(p->commit());
    }
    b.journal = test::read_file(journal_path_for(db));
    ok(p->rollback());
    ok(p->enable_wal_mode());
    // Page 12 is written in each of the three commits, so the log holds several versions of it and
    // a reader has to pick the right one.
    for (std::uint8_t i = 0; i < 3; ++i) {
      ok(p->begin_write());
      ok(p->write_page(4 + i, filled(0xc0 + i)));
      ok(p->write_page(12, filled(0xd0 + i)));
      ok(p->commit());
    }
    // Both files are read while the pager is still open, so nothing done on closing can alter the
    // copies.
    b.wal = test::read_file(wal_path_for(db));
    b.db = test::read_file(db);
  }
  return b;
}

void restamp_pages(Bytes& db) {
  // Stamps whole pages only; a cut-off page at the end stays as it is.
  for (std::size_t off = 0; off + kPageSize <= db.size(); off += kPageSize) stamp_page(db.data() + off);
}

void rechain_log(Bytes& log) {
  if (log.size() < 32) return;
  auto [c1, c2] = wal_checksum({0, 0}, log.data(), 24);
  put_be32(log.data() + 24, c1);
  put_be32(log.data() + 28, c2);
  WalChecksum chain{c1, c2};
  // The chain runs forward: a frame's sum starts from the one before it, so a change in an early
  // frame alters all later sums. It covers the first 8 bytes of the frame header and the page, but
  // not bytes 8 to 15.
  for (std::size_t off = 32; off + kWalFrame <= log.size(); off += kWalFrame) {
    chain = wal_checksum(wal_checksum(chain, log.data() + off, 8), log.data() + off + 24, kPageSize);
    put_be32(log.data() + off + 16, chain.first);
    put_be32(log.data() + off + 20, chain.second);
  }
}

void reseal_journal(Bytes& j) {
  if (j.size() < 16) return;
  std::uint32_t count = get_be32(j.data() + 12);
  // The count may be a mutated value, so the product is taken in 64 bits and compared with the
  // real size before a record is read. 0xffffffff records would wrap in 32 bits.
  if (count == 0 || j.size() < 16 + std::uint64_t{count} * kJournalRecord + 8) return;
  PageList records;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = j.data() + 16 + kJournalRecord * i;
    records.emplace_back(get_be32(r), PageImage(r + 4, r + 4 + kPageSize));
  }
  auto sum = journal_checksum(count, records);
  std::copy(sum.begin(), sum.end(), j.begin() + 16 + kJournalRecord * count);
}

// Overwrites a random u32 or byte, mostly at offsets where structure lives.
void mutate(Bytes& data, std::mt19937& rng, const std::vector<std::size_t>& hot) {
  if (data.empty()) return;
  std::size_t off;
  if (!hot.empty() && rng() % 3 != 0) {
    // The offset can lie past the end if an earlier mutation shortened the data; the bounds checks
    // below then write nothing.
    off = hot[rng() % hot.size()];
  } else {
    off = rng() % data.size();
  }
  if (off + 4 <= data.size() && rng() % 2 == 0) {
    static const std::uint32_t kValues[] = {0, 1, 2, 3, 5, 8, 13, 14, 15, 2045, 2046, 0x7fffffff, 0xffffffff};
    // Half of the words come from the list of small numbers and limits, such as 2045 and 2046 on
    // either side of the trunk capacity; the rest are random.
    std::uint32_t v = rng() % 2 ? kValues[rng() % std::size(kValues)] : static_cast<std::uint32_t>(rng());
    put_be32(data.data() + off, v);
  } else if (off < data.size()) {
    data[off] = static_cast<std::uint8_t>(rng());
  }
  // One call in eight cuts the data to a random length, possibly 0, which is why an empty buffer
  // is handled at the top.
  if (rng() % 8 == 0) data.resize(rng() % (data.size() + 1));
}

void exercise(Pager& p, bool writer) {
  auto db_size = p.read_header_u32(kHeaderDbSize);
  // The stored size may be damaged and huge, so the loop is capped. A size of 14 reads pages 0 to
  // 15, which takes in both invalid ends.
  std::uint32_t limit = db_size ? std::min<std::uint32_t>(*db_size, 40) : 8;
  for (std::uint32_t n = 0; n <= limit + 1; ++n) {
    (void)p.read_page(n);
    (void)p.read_page_scan(n);
  }
  (void)p.count_leaf_cells(4, 3, 8);
  (void)freelist_pages(p);
  (void)p.physical_page_count();
  // A read-only pager stops here, after refreshing its snapshot; the rest needs a write
  // transaction.
  if (!writer) {
    (void)p.refresh_ro_snapshot();
    return;
  }
  if (p.begin_write()) {
    for (int i = 0; i < 3; ++i) {
      // Allocation may fail on a damaged list, and a page it does return goes straight back, so
      // both directions run over the same damage.
      auto page = alloc_page(p);
      if (page) (void)free_page(p, *page);
    }
    (void)free_page(p, 13);
    (void)p.rollback();
  }
  (void)p.checkpoint();
}

TEST(Mutation, DamagedFilesNeverCrashTheReadingPaths) {
  ::setenv("ZARVI_FSYNC_MODE", "fast", 1);
  test::TempDir dir;
  Baseline base = make_baseline(dir);
  std::vector<std::size_t> db_hot = {16, 18, 19, kHeaderDbSize, kHeaderFreelistHead, kHeaderFreePageCount};
  // The first four words of pages 6 to 9; in the trunk these are the next pointer, the count and
  // two leaves.
  for (std::size_t page = 6; page <= 9; ++page)
    for (std::size_t f = 0; f < 4; ++f) db_hot.push_back((page - 1) * kPageSize + 4 * f);
  std::vector<std::size_t> wal_hot = {0, 8, 12, 16, 20};
  for (std::size_t fr = 0; fr < 6; ++fr)
    for (std::size_t f : {0, 4, 8, 12}) wal_hot.push_back(32 + fr * kWalFrame + f);
  std::vector<std::size_t> journal_hot = {0, 10, 12, 16, 16 + kJournalRecord};

  int opened = 0, refused = 0;
  // A constant seed repeats the same 250 cases on every run. Adding or removing an rng() call
  // changes all the cases that follow it.
  std::mt19937 rng(20261216);
  std::string db = dir.file("m.db");
  for (int iter = 0; iter < 250; ++iter) {
    SCOPED_TRACE(iter);
    Bytes d = base.db, w = base.wal, j = base.journal;
    bool use_journal = rng() % 2 == 0;
    if (use_journal) d[18] = d[19] = 1;  // journal mode: the hot journal is what recovery reads
    int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 3) {
        case 0: mutate(d, rng, db_hot); break;
        case 1: mutate(w, rng, wal_hot); break;
        default: mutate(j, rng, journal_hot); break;
      }
    }
    // Checksums are renewed after all mutations are done, and not in every round, so that some
    // damage is left for the checksums to catch.
    if (rng() % 4 != 0) restamp_pages(d);
    if (rng() % 3 != 0) rechain_log(w);
    if (rng() % 3 != 0) reseal_journal(j);
    test::write_file(db, d);
    test::write_file(wal_path_for(db), w);
    if (use_journal)
      test::write_file(journal_path_for(db), j);
    else
      std::filesystem::remove(journal_path_for(db));

    // In half of the rounds a reader sees the damaged files before a writable open has had the
    // chance to recover them. The reader at the end sees what the writer left.
    if (rng() % 2 == 0) {
      if (auto r = Pager::open_read_only(db)) exercise(**r, false);
    }
    if (auto p = Pager::open(db)) {
      ++opened;
      exercise(**p, true);
    } else {
      ++refused;
    }
    if (auto r = Pager::open_read_only(db)) exercise(**r, false);
  }
  // Both outcomes occur, so the mutations reach past the open.
  EXPECT_GT(opened, 50);
  EXPECT_GT(refused, 10);
  ::unsetenv("ZARVI_FSYNC_MODE");
}

}  // namespace
}  // namespace ravezeveze

#include "pager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "pager_state.h"
#include "ravezeveze/bytes.h"
#include "test_util.h"

namespace ravezeveze {
namespace {

using test::Bytes;
using io::testing::Op;
using test::err;
using test::ok;

class PagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pager> open() { return ok(Pager::open(db)); }
  // A database with `pages` pages, each page n >= 4 holding byte n at offset 0.
  void make_db(std::uint32_t pages) {
    auto p = open();
    ok(p->begin_write());
    for (std::uint32_t n = 4; n <= pages; ++n) {
      EXPECT_EQ(ok(p->extend_file()), n);
      PageImage img(kPageSize, 0);
      img[0] = static_cast<std::uint8_t>(n);
      ok(p->write_page(n, img));
    }
    ok(p->commit());
  }
  void corrupt_byte(std::uint64_t offset) {
    Bytes b = test::read_file(db);
    b[offset] ^= 0x01;
    test::write_file(db, b);
  }

  test::TempDir dir;
  std::string db = dir.file("store.db");
};

TEST_F(PagerTest, NewFileHasExactLayout) {
  auto p = open();
  EXPECT_EQ(p->read_count(), 0u);
  Bytes b = test::read_file(db);
  ASSERT_EQ(b.size(), 24576u);
  const char magic[16] = "ZARVI storage 1";
  EXPECT_EQ(std::memcmp(b.data(), magic, 16), 0);
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 20), (Bytes{0x20, 0x00, 0x01, 0x01}));
  EXPECT_EQ(get_be32(b.data() + 28), 3u);
  for (int i = 20; i < 28; ++i) EXPECT_EQ(b[i], 0) << i;
  for (int i = 32; i < 8188; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(get_be32(b.data() + 8188), page_crc(b.data()));
  for (int page = 1; page < 3; ++page) {
    const std::uint8_t* pg = b.data() + page * 8192;
    for (int i = 0; i < 8188; ++i) ASSERT_EQ(pg[i], 0);
    EXPECT_EQ(Bytes(pg + 8188, pg + 8192), (Bytes{0xAA, 0xC1, 0x84, 0xF9}));
  }
  EXPECT_FALSE(test::exists(journal_path_for(db)));
  EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 3u);
  EXPECT_EQ(ok(p->read_header_u32(kHeaderFreelistHead)), 0u);
  EXPECT_EQ(ok(p->read_header_u32(kHeaderFreePageCount)), 0u);
  EXPECT_FALSE(p->wal_mode());
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the database remains in the directory.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += (void(e), 1);
  EXPECT_EQ(entries, 1);
}

TEST_F(PagerTest, ExistingFileCountsOneReadAndAllPagesVerify) {
  open().reset();
  auto p = open();
  EXPECT_EQ(p->read_count(), 1u);
  for (std::uint32_t n = 1; n <= 3; ++n) ok(p->read_page(n));
  EXPECT_EQ(p->read_count(), 4u);
}

TEST_F(PagerTest, AllZeroPageFailsVerification) {
  make_db(4);
  Bytes b = test::read_file(db);
  std::fill(b.begin() + 3 * 8192, b.begin() + 4 * 8192, 0);
  test::write_file(db, b);
  auto p = open();
  auto r = p->read_page(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::CrcMismatch);
  EXPECT_EQ(r.error().expected(), 0u);
  EXPECT_EQ(r.error().actual(), 0xAAC184F9u);
}

TEST_F(PagerTest, CorruptBodyNamesPageAndBothChecksums) {
  make_db(5);
  Bytes before = test::read_file(db);
  corrupt_byte(4 * 8192 + 100);
  Bytes after = test::read_file(db);
  auto p = open();
  auto r = p->read_page(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().page_no(), 5u);
  EXPECT_EQ(r.error().expected(), get_be32(before.data() + 4 * 8192 + 8188));
  EXPECT_EQ(r.error().actual(), page_crc(after.data() + 4 * 8192));
  EXPECT_FALSE(p->is_cached(5));
  // A corrupt header page fails the open itself.
  p.reset();
  corrupt_byte(40);
  EXPECT_EQ(Pager::open(db).error().kind(), StoreError::Kind::CrcMismatch);
}

TEST_F(PagerTest, AlteredMagicWithValidTrailerOpens) {
  open().reset();
  Bytes b = test::read_file(db);
  b[0] = 'X';
  b[17] = 0x99;
  stamp_page(b.data());
  test::write_file(db, b);
  EXPECT_TRUE(Pager::open(db));
}

TEST_F(PagerTest, ShortOrZeroSizedHeaderFailsOpen) {
  open().reset();
  Bytes b = test::read_file(db);
  put_be32(b.data() + kHeaderDbSize, 0);
  stamp_page(b.data());
  test::write_file(db, b);
  EXPECT_EQ(err(Pager::open(db)), "page 1 out of bounds (db_size=0)");
  test::write_file(db, Bytes(100, 1));
  EXPECT_EQ(err(Pager::open(db)), "io error: failed to fill whole buffer");
}

TEST_F(PagerTest, ExtendFileGrowsOnlyAtCommit) {
  auto p = open();
  ok(p->begin_write());
  EXPECT_EQ(ok(p->extend_file()), 4u);
  EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 4u);
  EXPECT_EQ(test::file_size(db), 24576u);
  ok(p->commit());
  EXPECT_EQ(test::file_size(db), 32768u);
  EXPECT_EQ(ok(p->physical_page_count()), 4u);
  p.reset();
  Bytes b = test::read_file(db);
  b.push_back(0);
  test::write_file(db, b);
  EXPECT_EQ(ok(open()->physical_page_count()), 4u);
}

TEST_F(PagerTest, WritePageStampsTrailerAndChecksLength) {
  auto p = open();
  ok(p->begin_write());
  PageImage img(kPageSize, 7);
  ok(p->write_page(2, img));
  PageImage got = ok(p->read_page(2));
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(get_be32(got.data() + 8188), page_crc(got.data()));
  EXPECT_EQ(err(p->write_page(3, PageImage(8191, 0))),
            "integrity violation: write_page: data length 8191 != page_size 8192");
  Bytes file = test::read_file(db);
  EXPECT_EQ(ok(p->read_page(3)), PageImage(file.begin() + 2 * 8192, file.begin() + 3 * 8192));
  EXPECT_EQ(err(p->write_page(0, img)), "page 0 out of bounds (db_size=3)");
  EXPECT_EQ(err(p->write_page(4, img)), "page 4 out of bounds (db_size=3)");
  EXPECT_FALSE(p->is_cached(4));
  ok(p->rollback());
}

TEST_F(PagerTest, ReadBoundsCountEveryCall) {
  auto p = open();
  std::uint64_t before = p->read_count();
  EXPECT_EQ(err(p->read_page(0)), "page 0 out of bounds (db_size=3)");
  EXPECT_EQ(err(p->read_page(4)), "page 4 out of bounds (db_size=3)");
  EXPECT_EQ(err(p->read_page_scan(4)), "page 4 out of bounds (db_size=3)");
  EXPECT_EQ(p->read_count(), before + 2);
}

TEST_F(PagerTest, PageInHeaderButPastFileEnd) {
  auto p = open();
  ok(p->begin_write());
  ok(p->update_header_u32(kHeaderDbSize, 5));
  ok(p->commit());
  p.reset();
  p = open();
  EXPECT_EQ(err(p->read_page(5)), "io error: failed to fill whole buffer");
}

TEST_F(PagerTest, CacheBudgetEvictsOldestCleanPages) {
  make_db(8);
  auto p = open();
  ASSERT_EQ(p->cached_page_count(), 1u);
  p->set_cache_budget(2);
  ok(p->read_page(4));
  ok(p->read_page(5));
  EXPECT_FALSE(p->is_cached(4));
  ok(p->read_page(6));
  EXPECT_TRUE(p->is_cached(1));
  EXPECT_TRUE(p->is_cached(6));
  EXPECT_FALSE(p->is_cached(5));
  EXPECT_EQ(p->cached_page_count(), 2u);

  // A recently used page survives over an older one.
  p->set_cache_budget(3);
  ok(p->read_page(7));  // cache 1, 6, 7
  ok(p->read_page(6));  // 6 now newer than 7
  ok(p->read_page(8));  // evicts 7
  EXPECT_TRUE(p->is_cached(6));
  EXPECT_FALSE(p->is_cached(7));

  // Budget 0: page 1, dirty pages and the page just read stay.
  ok(p->begin_write());
  ok(p->write_page(4, PageImage(kPageSize, 1)));
  ok(p->write_page(5, PageImage(kPageSize, 1)));
  p->set_cache_budget(0);
  EXPECT_EQ(p->cached_page_count(), 3u);  // 1, 4, 5
  ok(p->read_page(7));
  EXPECT_TRUE(p->is_cached(7));
  ok(p->read_page(8));
  EXPECT_FALSE(p->is_cached(7));
  EXPECT_TRUE(p->is_cached(4));
  EXPECT_TRUE(p->is_cached(5));
  ok(p->rollback());
}

TEST_F(PagerTest, BudgetSetLaterEvictsByLastUse) {
  // Pages used while the cache is unbounded are evicted by when they were
  // last used, not by when they were loaded.
  make_db(8);
  auto p = open();
  for (std::uint32_t n : {4u, 5u, 6u, 7u}) ok(p->read_page(n));
  for (std::uint32_t n : {6u, 4u, 7u}) ok(p->read_page(n));  // 5 is now the oldest, then 6
  p->set_cache_budget(3);  // 1 stays pinned: evicts 5 and 6
  EXPECT_FALSE(p->is_cached(5));
  EXPECT_FALSE(p->is_cached(6));
  EXPECT_TRUE(p->is_cached(4));
  EXPECT_TRUE(p->is_cached(7));
  ok(p->read_page(4));
  ok(p->read_page(8));  // evicts 7, the oldest left
  EXPECT_TRUE(p->is_cached(4));
  EXPECT_FALSE(p->is_cached(7));
}

TEST_F(PagerTest, CommittedPagesAreEvictedByLastUseAmongCleanOnes) {
  // Pages changed in a transaction become candidates at its commit, in the
  // order of their last use among the pages read meanwhile.
  make_db(10);
  for (bool budget_first : {true, false}) {
    SCOPED_TRACE(budget_first);
    auto p = open();
    if (budget_first) p->set_cache_budget(5);
    ok(p->begin_write());
    ok(p->write_page(5, PageImage(kPageSize, 5)));
    ok(p->read_page(6));
    ok(p->write_page(7, PageImage(kPageSize, 7)));
    ok(p->read_page(8));
    ok(p->commit());
    if (!budget_first) p->set_cache_budget(5);
    ASSERT_EQ(p->cached_page_count(), 5u);  // 1, 5, 6, 7, 8
    for (auto [read, evicted] : {std::pair{9u, 5u}, {10u, 6u}, {4u, 7u}}) {
      ok(p->read_page(read));
      EXPECT_FALSE(p->is_cached(evicted)) << read;
    }
    EXPECT_TRUE(p->is_cached(8));
    EXPECT_EQ(p->cached_page_count(), 5u);
  }
}

TEST_F(PagerTest, ScanReadsLeaveTheCacheAlone) {
  make_db(5);
  auto p = open();
  PageImage img = ok(p->read_page_scan(5));
  EXPECT_EQ(img[0], 5);
  EXPECT_FALSE(p->is_cached(5));
  EXPECT_EQ(p->read_count(), 1u);
  EXPECT_EQ(ok(p->read_page_scan_ref(5)).data()[0], 5);
  EXPECT_FALSE(p->is_cached(5));
  EXPECT_EQ(p->read_count(), 1u);
  for (std::uint32_t n : {0u, 1u, 5u, 6u, 4'000'000'000u}) p->prefetch(n);  // loads and counts nothing
  EXPECT_FALSE(p->is_cached(5));
  EXPECT_EQ(p->read_count(), 1u);
  // A cached page changed in the open transaction is lent with its trailer
  // stamped, and holds still while the writer goes on changing the page.
  ok(p->begin_write());
  ok(p->write_page(4, test::filled(0x40)));
  PageRef lent = ok(p->read_page_scan_ref(4));
  EXPECT_EQ(get_be32(lent.data() + kPageBodySize), page_crc(lent.data()));
  ok(p->edit_page(4, [](std::uint8_t* image) { image[0] = 0x41; }));
  EXPECT_EQ(lent.data()[0], 0x40);
  EXPECT_EQ(ok(p->read_page_scan(4))[0], 0x41);
  EXPECT_EQ(p->read_count(), 1u);
  ok(p->rollback());
}

TEST_F(PagerTest, SecondWriterIsLockedOut) {
  auto p = open();
  EXPECT_EQ(err(Pager::open(db)), "io error: store is locked: try_lock failed because the operation would block");
  pid_t child = ::fork();
  if (child == 0) _exit(Pager::open(db) ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ok(p->unlock());
  EXPECT_TRUE(Pager::open(db));
}

TEST_F(PagerTest, UnlockKeepsCachedPagesReadable) {
  make_db(5);
  auto p = open();
  ok(p->read_page(4));
  ok(p->unlock());
  EXPECT_FALSE(p->is_open());
  EXPECT_TRUE(p->read_page(4));
  EXPECT_EQ(err(p->read_page(5)), "io error: pager file already closed");
  EXPECT_EQ(err(p->physical_page_count()), "io error: pager file already closed");
  EXPECT_TRUE(p->unlock());
}

TEST_F(PagerTest, CountLeafCellsFollowsChain) {
  make_db(7);
  auto p = open();
  ok(p->begin_write());
  // Chain 4 -> 6 -> 5 with counts 3, 4, 5 at offset 3, next at 8.
  auto leaf = [&](std::uint32_t n, std::uint16_t count, std::uint32_t next) {
    PageImage img(kPageSize, 0);
    put_be16(img.data() + 3, count);
    put_be32(img.data() + 8, next);
    ok(p->write_page(n, img));
  };
  leaf(4, 3, 6);
  leaf(6, 4, 5);
  leaf(5, 5, 0);
  ok(p->commit());
  EXPECT_EQ(ok(p->count_leaf_cells(4, 3, 8)), 12u);
  EXPECT_EQ(ok(p->count_leaf_cells(0, 3, 8)), 0u);
  ok(p->begin_write());
  leaf(5, 5, 9);
  EXPECT_EQ(err(p->count_leaf_cells(4, 3, 8)), "page 9 out of bounds (db_size=7)");
  leaf(5, 5, 4);  // a loop must not hang
  EXPECT_FALSE(p->count_leaf_cells(4, 3, 8));
  ok(p->rollback());
}

TEST_F(PagerTest, CreationIgnoresStaleSidecarsAndLeftovers) {
  // An empty database beside a sealed journal of some older file: the
  // journal must not be replayed into the new layout.
  test::write_file(db, {});
  Bytes journal(16 + 8196 + 8, 0);
  std::memcpy(journal.data(), "ZARVI-JRNL", 10);
  put_be32(journal.data() + 12, 1);
  put_be32(journal.data() + 16, 2);
  std::fill(journal.begin() + 20, journal.begin() + 20 + 8192, 0x5a);
  test::write_file(journal_path_for(db), journal);
  open().reset();
  EXPECT_FALSE(test::exists(journal_path_for(db)));
  auto p = open();
  EXPECT_EQ(ok(p->read_page(2))[0], 0);
}

TEST_F(PagerTest, FailedLayoutLeavesAnEmptyFileThatOpensLater) {
  for (Op failing : {Op::Write, Op::Sync, Op::Unlink}) {
    SCOPED_TRACE(static_cast<int>(failing));
    std::filesystem::remove(db);
    {
      // The first such operation fails; the cleanup after it works.
      test::FaultHookGuard guard([&, fired = false](Op op, int, std::string_view) mutable {
        return op == failing && !std::exchange(fired, true) ? EIO : 0;
      });
      EXPECT_FALSE(Pager::open(db));
    }
    EXPECT_EQ(test::file_size(db), 0u);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += (void(e), 1);
    EXPECT_EQ(entries, 1);  // no temporary file left behind
    EXPECT_EQ(ok(open()->read_header_u32(kHeaderDbSize)), 3u);
  }
}

// The layout's temporary file: its creation, the rename and the directory
// sync each fail through the fault hook. Before the rename the empty file
// stays; after it the layout stands. Either way no temporary is left.
TEST_F(PagerTest, EachLayoutStepFailsCleanly) {
  const std::string canon_dir = std::filesystem::canonical(dir.path()).string();
  struct Case {
    const char* name;
    std::function<bool(Op, int, std::string_view)> fails;
    std::uint64_t size_after;
  };
  const Case cases[] = {
      {"create", [](Op op, int, std::string_view p) { return op == Op::Open && p.find(".init-") != p.npos; }, 0},
      {"rename", [](Op op, int, std::string_view) { return op == Op::Rename; }, 0},
      {"directory sync",
       [&](Op op, int fd, std::string_view) { return op == Op::Sync && test::fd_path(fd) == canon_dir; }, 24576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    {
      test::FaultHookGuard guard([&](Op op, int fd, std::string_view p) { return c.fails(op, fd, p) ? EIO : 0; });
      EXPECT_EQ(err(Pager::open(db)), "io error: Input/output error (os error 5)");
    }
    EXPECT_EQ(test::file_size(db), c.size_after);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += (void(e), 1);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(ok(open()->read_header_u32(kHeaderDbSize)), 3u);
  }
}

TEST_F(PagerTest, NewFileThroughASymlinkLandsInItsTarget) {
  std::filesystem::create_directory(dir.file("real"));
  test::write_file(dir.file("real/target.db"), {});
  std::filesystem::create_symlink(dir.file("real/target.db"), db);
  open().reset();
  EXPECT_TRUE(std::filesystem::is_symlink(db));
  EXPECT_EQ(test::file_size(dir.file("real/target.db")), 24576u);
  EXPECT_EQ(ok(open()->read_header_u32(kHeaderDbSize)), 3u);
}

// The journal and the log are created afresh beside the database, never
// through a link planted in their place; what a link points at stays as it
// was, content and mode.
TEST_F(PagerTest, FilesBesideTheDatabaseAreNeverFollowed) {
  auto commit_one = [](const std::string& path) {
    auto p = ok(Pager::open(path));
    ok(p->begin_write());
    ok(p->write_page(3, PageImage(kPageSize, 7)));
    ok(p->commit());
  };
  struct Case {
    const char* name;
    bool wal_file;        // the database is in write-ahead mode beforehand
    std::string planted;  // where the link is planted
    std::function<void(const std::string&)> write;
  };
  const Case cases[] = {
      {"journal of a commit", false, journal_path_for(db), commit_one},
      {"log switched on", false, wal_path_for(db),
       [](const std::string& path) { ok(ok(Pager::open(path))->enable_wal_mode()); }},
      {"log of a reopened write-ahead file", true, wal_path_for(db), commit_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {db, journal_path_for(db), wal_path_for(db)}) std::filesystem::remove(f);
    if (c.wal_file) ok(open()->enable_wal_mode());
    else open().reset();
    std::filesystem::remove(wal_path_for(db));
    std::string victim = dir.file("victim");
    test::write_file(victim, Bytes(40000, 0x5a));
    ::chmod(victim.c_str(), 0644);
    std::filesystem::create_symlink(victim, c.planted);
    c.write(db);
    EXPECT_EQ(test::read_file(victim), Bytes(40000, 0x5a));
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::is_symlink(c.planted));
    // Readers do not follow a link to the log either.
    std::filesystem::remove(wal_path_for(db));
    std::filesystem::create_symlink(victim, wal_path_for(db));
    ok(ok(Pager::open_read_only(db))->read_page(3));
    std::filesystem::remove(wal_path_for(db));
    std::filesystem::remove(victim);
  }
}

TEST_F(PagerTest, AFileThatIsNoDatabaseKeepsItsMode) {
  test::write_file(db, Bytes(3 * kPageSize, 0x33));
  ::chmod(db.c_str(), 0644);
  EXPECT_NE(err(Pager::open(db)), "");
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::read_file(db), Bytes(3 * kPageSize, 0x33));
  // A database is still restricted to its owner at every writer open.
  std::filesystem::remove(db);
  open().reset();
  ::chmod(db.c_str(), 0644);
  open().reset();
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only a regular file (or a link to one) is taken for a database: a FIFO, a
// device or a directory is refused as it stands, by the writer (which would
// otherwise lay a database out in its place) and by a reader (which would
// wait for a FIFO's writer for ever), and is left untouched.
TEST_F(PagerTest, WhatIsNotARegularFileIsNoDatabase) {
  const std::string fifo = dir.file("fifo"), sub = dir.file("sub");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(sub);
  const std::pair<std::string, const char*> refused[] = {
      {fifo, "io error: not a regular file"},
      {sub, "io error: Is a directory (os error 21)"},
  };
  ::alarm(5);  // a regression that blocks on the FIFO ends the test instead of hanging it
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(err(Pager::open(path)), message);
    EXPECT_EQ(err(Pager::open_read_only(path)), message);
  }
  // A device is only ever read here.
  EXPECT_EQ(err(Pager::open_read_only("/dev/null")), "io error: not a regular file");
  ::alarm(0);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_empty(sub));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += (void(e), 1);
  EXPECT_EQ(entries, 2);  // nothing created beside them
}

// A FIFO in the place of the journal or the log is never opened as one: a
// reader reads around it, a writer of a rollback-journal file has nothing to
// recover, and a writer of a write-ahead file refuses to open rather than
// wait on it.
TEST_F(PagerTest, AFifoBesideTheDatabaseIsNeverWaitedOn) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead" : "rollback journal");
    for (const std::string& f : {db, journal_path_for(db), wal_path_for(db)}) std::filesystem::remove(f);
    {
      auto p = open();
      ok(p->begin_write());
      ok(p->write_page(3, PageImage(kPageSize, 7)));
      ok(p->commit());
      if (wal) ok(p->enable_wal_mode());  // page 3 stays in the main file
    }
    const std::string beside = wal ? wal_path_for(db) : journal_path_for(db);
    std::filesystem::remove(beside);
    ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
    ::alarm(5);  // a regression that blocks ends the test instead of hanging it
    EXPECT_EQ(ok(ok(Pager::open_read_only(db))->read_page(3))[0], 7);
    if (wal) {
      EXPECT_EQ(err(Pager::open(db)), "io error: not a regular file");
      EXPECT_TRUE(std::filesystem::is_fifo(beside));
    } else {
      EXPECT_EQ(ok(open()->read_page(3))[0], 7);
    }
    ::alarm(0);
  }
}

TEST_F(PagerTest, EmptyPathOrNulIsRefused) {
  EXPECT_FALSE(Pager::open(std::string("a\0b", 3)));
  EXPECT_FALSE(Pager::open(dir.file("missing/dir/x.db")));
}

}  // namespace
}  // namespace ravezeveze

namespace ravezeveze {
namespace {

// Readers on several threads while a writer commits, in both modes: every
// read returns a verified page from one committed state or another, and the
// pager's three locks never deadlock.
class ConcurrentPagerTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentPagerTest, ReadsDuringCommits) {
  ::setenv("ZARVI_FSYNC_MODE", "fast", 1);
  test::TempDir dir;
  auto p = ok(Pager::open(dir.file("c.db")));
  test::add_filled_pages(*p, 20);
  if (GetParam()) ok(p->enable_wal_mode());
  p->set_cache_budget(4);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::uint32_t n = 4 + t;
      while (!stop.load()) {
        auto img = (t % 2 ? p->read_page_scan(n) : p->read_page(n));
        if (!img || get_be32(img->data() + kPageBodySize) != page_crc(img->data())) bad.fetch_add(1);
        auto cells = p->count_leaf_cells(0, 3, 8);
        if (!cells) bad.fetch_add(1);
        n = n == 20 ? 4 : n + 1;
      }
    });
  }
  // A lent image must hold still while the writer edits the page in place.
  readers.emplace_back([&] {
    std::uint32_t n = 4;
    while (!stop.load()) {
      auto ref = p->read_page_ref(n);
      if (!ref) bad.fetch_add(1);
      if (ref) {
        std::uint8_t first = ref->data()[0];
        std::this_thread::yield();
        if (ref->data()[kPageBodySize - 1] != first || ref->data()[0] != first) bad.fetch_add(1);
      }
      n = n == 20 ? 4 : n + 1;
    }
  });
  for (int i = 0; i < 60; ++i) {
    ok(p->begin_write());
    auto fill = [&](std::uint8_t* image) { std::memset(image, static_cast<std::uint8_t>(i), kPageBodySize); };
    if (i % 2)
      ok(p->edit_page(4 + i % 17, fill));
    else
      ok(p->write_page(4 + i % 17, test::filled(static_cast<std::uint8_t>(i))));
    if (i % 7 == 0) {
      ok(p->rollback());
      continue;
    }
    ok(p->commit());
    if (i % 20 == 0) ok(p->checkpoint());
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  ::unsetenv("ZARVI_FSYNC_MODE");
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConcurrentPagerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wal" : "Journal"; });

// Trailers of changed pages are stamped lazily; every copy that leaves the
// cache must still carry a valid one, and a lent view must never change.
TEST_F(PagerTest, LentPageStaysAsLentAndCopiesCarryValidTrailers) {
  make_db(4);
  auto p = open();
  ok(p->begin_write());
  PageImage a(kPageSize, 0xa1);
  ok(p->write_page(4, a));
  PageRef lent = ok(p->read_page_ref(4));
  PageImage copy = ok(p->read_page(4));  // stamps while the view is lent
  EXPECT_EQ(get_be32(copy.data() + kPageBodySize), page_crc(copy.data()));
  PageImage b(kPageSize, 0xb2);
  ok(p->write_page(4, b));
  EXPECT_EQ(lent.data()[0], 0xa1);
  EXPECT_EQ(lent.data()[kPageBodySize], 0xa1);  // the lent trailer was not stamped in place
  EXPECT_EQ(ok(p->read_page_scan(4))[0], 0xb2);
  ok(p->commit());
  p.reset();
  Bytes file = test::read_file(db);
  const std::uint8_t* on_disk = file.data() + 3 * kPageSize;
  EXPECT_EQ(on_disk[0], 0xb2);
  EXPECT_EQ(get_be32(on_disk + kPageBodySize), page_crc(on_disk));
  EXPECT_EQ(ok(open()->read_page(4))[0], 0xb2);  // verifies on load
}

TEST_F(PagerTest, ANoteComesBackOnlyWithTheImageItWasWrittenWith) {
  make_db(70);
  auto p = open();
  auto note_of = [&](std::uint32_t n) { return ok(p->read_page_ref(n)).note(); };
  ok(p->begin_write());
  ok(p->write_page(4, PageImage(kPageSize, 4), 41));
  EXPECT_EQ(note_of(4), 41u);
  ok(p->read_page(4));  // a stamped copy leaves the cache: same bytes, same note
  EXPECT_EQ(note_of(4), 41u);
  ok(p->write_page(4, PageImage(kPageSize, 5)));
  EXPECT_EQ(note_of(4), 0u);
  ok(p->write_page(68, PageImage(kPageSize, 68), 7));
  EXPECT_EQ(note_of(68), 7u);
  ok(p->commit());
  EXPECT_EQ(note_of(68), 7u);

  ok(p->begin_write());
  ok(p->write_page(68, PageImage(kPageSize, 9), 9));
  ok(p->rollback());
  PageRef back = ok(p->read_page_ref(68));
  EXPECT_EQ(back.note(), 0u);
  EXPECT_EQ(back.data()[0], 68);

  // Evicted pages come back from the file without their notes, one evicting
  // the other.
  p->set_cache_budget(2);
  for (std::uint32_t n : {4u, 68u, 4u, 68u}) {
    PageRef ref = ok(p->read_page_ref(n));
    EXPECT_EQ(ref.data()[0], n == 4 ? 5 : 68);
    EXPECT_EQ(ref.note(), 0u);
    EXPECT_FALSE(p->is_cached(n == 4 ? 68 : 4));
  }
}

// An edit changes the cached image where it lies only while nothing else
// holds it; a lent image, a rollback and an eviction each see the bytes
// they should, in both commit modes. A descent's view of each page's head,
// kept beside the cache entry, follows every change.
TEST_F(PagerTest, EditsInPlaceOnlyWhatNobodyElseHolds) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "wal" : "journal");
    std::filesystem::remove(db);
    std::filesystem::remove(journal_path_for(db));
    std::filesystem::remove(wal_path_for(db));
    make_db(8);
    auto p = open();
    if (wal) ok(p->enable_wal_mode());
    auto set = [](std::size_t at, std::uint8_t byte) {
      return [=](std::uint8_t* image) { image[at] = byte; };
    };
    auto edit = [&](std::uint32_t n, std::size_t at, std::uint8_t byte, std::uint32_t note = 0) {
      auto change = set(at, byte);
      ok(p->edit_page(n, change, note));
    };
    auto head_matches = [&](std::uint32_t n) {
      std::array<std::uint8_t, kPageHeadSize> seen{};
      auto stop_here = [&](std::uint32_t, PageHead head,
                           std::span<const std::uint8_t>) -> Result<std::optional<std::uint32_t>> {
        std::copy(head.begin(), head.end(), seen.begin());
        return std::optional<std::uint32_t>{};
      };
      PageRef page = ok(p->read_path(n, stop_here));
      return std::equal(seen.begin(), seen.end(), page.data());
    };

    // Held by nobody but the cache: the same image, changed; the note goes with it.
    ok(p->begin_write());
    const std::uint8_t* where = ok(p->read_page_ref(4)).data();
    edit(4, 100, 0x44, 17);
    edit(4, 3, 0x43, 17);
    EXPECT_TRUE(head_matches(4));
    PageRef after = ok(p->read_page_ref(4));
    EXPECT_EQ(after.data(), where);
    EXPECT_EQ(after.data()[100], 0x44);
    EXPECT_EQ(after.note(), 17u);

    // Lent: the holder keeps its bytes and its note; the cache moves to a copy.
    edit(4, 101, 0x45);
    edit(4, 4, 0x46);
    EXPECT_TRUE(head_matches(4));
    EXPECT_EQ(after.data()[4], 0);
    EXPECT_EQ(after.data()[101], 0);
    EXPECT_EQ(after.note(), 17u);
    PageRef edited = ok(p->read_page_ref(4));
    EXPECT_NE(edited.data(), after.data());
    EXPECT_EQ(edited.data()[100], 0x44);
    EXPECT_EQ(edited.data()[101], 0x45);
    EXPECT_EQ(edited.note(), 0u);
    after = PageRef();
    edited = PageRef();
    ok(p->commit());

    // Rollback of a committed page edited in place brings back the committed bytes.
    ok(p->begin_write());
    edit(4, 100, 0x99, 5);
    edit(4, 3, 0x99, 5);
    edit(5, 0, 0x99);
    ok(p->rollback());
    EXPECT_TRUE(head_matches(4));
    EXPECT_TRUE(head_matches(5));
    PageRef back = ok(p->read_page_ref(4));
    EXPECT_EQ(back.data()[100], 0x44);
    EXPECT_EQ(back.note(), 0u);
    EXPECT_EQ(ok(p->read_page(5))[0], 5);
    back = PageRef();

    // Under a budget the edited page stays until its commit, then leaves
    // and comes back from the file with the edit and a valid trailer.
    p->set_cache_budget(2);
    ok(p->begin_write());
    edit(6, 200, 0x66);
    edit(6, 5, 0x65);
    EXPECT_TRUE(head_matches(6));
    for (std::uint32_t n : {7u, 8u, 5u}) ok(p->read_page_ref(n));
    EXPECT_TRUE(p->is_cached(6));
    ok(p->commit());
    for (std::uint32_t n : {7u, 8u, 5u}) ok(p->read_page_ref(n));
    EXPECT_FALSE(p->is_cached(6));
    PageImage six = ok(p->read_page(6));
    EXPECT_EQ(six[200], 0x66);
    EXPECT_EQ(six[0], 6);
    EXPECT_TRUE(head_matches(6));
    p.reset();
    p = open();
    EXPECT_EQ(ok(p->read_page(6))[200], 0x66);  // verified on load
    EXPECT_EQ(ok(p->read_page(4))[101], 0x45);
    p->set_cache_budget(std::nullopt);
  }
}

// The cache's page-number index: a page far beyond the others (a damaged
// header's db_size can name one) is found through the map without growing
// the index to it, and is indexed once the index grows past it.
TEST(CacheIndex, FindsEveryEntryAndStaysSmallBesideAFarPage) {
  Inner inner;
  const std::uint32_t far = 4'000'000'000u;
  std::vector<std::uint32_t> pages = {1, 7, far, 100'000, 40'000};
  for (std::uint32_t n : pages) inner.add(n, CacheEntry{});
  EXPECT_LT(inner.by_page.size(), 300'000u);
  for (std::uint32_t n : pages) EXPECT_EQ(inner.find(n), &inner.cache.at(n)) << n;
  EXPECT_EQ(inner.find(8), nullptr);
  EXPECT_EQ(inner.find(far - 1), nullptr);
  inner.erase(far);
  EXPECT_EQ(inner.find(far), nullptr);
  inner.add(far, CacheEntry{});
  // Growing past page 200'000 indexes the page added before the index reached it.
  inner.add(200'001, CacheEntry{});
  inner.add(130'000, CacheEntry{});
  for (std::uint32_t n = 130'000; n < 400'000; n += 70'000) inner.add(n + 2, CacheEntry{});
  for (const auto& [n, entry] : inner.cache) EXPECT_EQ(inner.find(n), &entry) << n;
  inner.erase(100'000);
  EXPECT_EQ(inner.find(100'000), nullptr);
  inner.clear();
  EXPECT_EQ(inner.find(7), nullptr);
  EXPECT_EQ(inner.find(far), nullptr);
}

// A hook that clears the hook while it runs (as a test's scope guard may
// when the hook itself ends the scenario) must keep its own state alive
// until it returns.
TEST_F(PagerTest, FaultHookMayClearItselfWhileRunning) {
  make_db(4);
  auto p = open();
  std::string tag(64, 'x');  // heap-held capture: freed early, it would be read after free
  int calls = 0;
  io::testing::set_fault_hook([tag, &calls](Op op, int, std::string_view) {
    if (op != Op::Read) return 0;
    ++calls;
    io::testing::set_fault_hook({});
    return tag == std::string(64, 'x') ? EIO : 0;
  });
  EXPECT_EQ(err(p->read_page(4)), "io error: Input/output error (os error 5)");
  EXPECT_EQ(ok(p->read_page(4))[0], 4);  // cleared: the next read runs
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ravezeveze

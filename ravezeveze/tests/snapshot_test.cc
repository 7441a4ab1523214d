#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "pager_state.h"
#include "ravezeveze/bytes.h"
#include "test_util.h"

namespace ravezeveze {
namespace {

using io::testing::Op;
using test::Bytes;
using test::err;
using test::filled;
using test::ok;

constexpr const char* kGenerationMoved =
    "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint";
constexpr const char* kSizeChanged =
    "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
constexpr const char* kRewritten = "read-only snapshot invalidated: main file rewritten by a concurrent commit";
constexpr const char* kHotJournal = "read-only snapshot unavailable: a hot journal awaits recovery by the next writer";

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZARVI_FSYNC_MODE", "fast", 1);
    w = ok(Pager::open(db));
    test::add_filled_pages(*w, 8);
  }
  void TearDown() override { ::unsetenv("ZARVI_FSYNC_MODE"); }
  void commit_pages(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> pages, bool grow = false) {
    ok(w->begin_write());
    if (grow) ok(w->extend_file());
    for (auto [n, b] : pages) ok(w->write_page(n, filled(b)));
    ok(w->commit());
  }
  std::unique_ptr<Pager> reader() { return ok(Pager::open_read_only(db)); }
  // A new database in place of the old one, with a new writer.
  void start_afresh() {
    w.reset();
    std::filesystem::remove(db);
    std::filesystem::remove(wal_path_for(db));
    SetUp();
  }
  // start_afresh in write-ahead mode, page 4 committed to the log, and a reader.
  std::unique_ptr<Pager> afresh_with_logged_page_and_reader() {
    start_afresh();
    ok(w->enable_wal_mode());
    commit_pages({{4, 0x44}});
    return reader();
  }

  test::TempDir dir;
  std::string db = dir.file("s.db");
  std::unique_ptr<Pager> w;
};

TEST_F(SnapshotTest, OpenFailures) {
  test::write_file(dir.file("empty.db"), {});
  EXPECT_EQ(err(Pager::open_read_only(dir.file("empty.db"))),
            "integrity violation: open_read_only: store file is empty");
  EXPECT_EQ(err(Pager::open_read_only(dir.file("missing.db"))),
            "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(test::exists(dir.file("missing.db")));
}

TEST_F(SnapshotTest, ReaderRefusesWritesAndWritersRefuseRefresh) {
  auto r = reader();
  EXPECT_EQ(err(r->begin_write()), "integrity violation: begin_write: pager is read-only");
  EXPECT_EQ(err(w->refresh_ro_snapshot()), "integrity violation: refresh_ro_snapshot: pager is not read-only");
  EXPECT_TRUE(w->revalidate_ro_snapshot_fence());
  // A reader takes no lock: a writer is open at the same time.
  EXPECT_TRUE(w->is_open());
  ok(r->unlock());
}

TEST_F(SnapshotTest, WithoutALogEveryRefreshDropsTheCache) {
  auto r = reader();
  ok(r->read_page(4));
  EXPECT_TRUE(r->is_cached(4));
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(r->cached_page_count(), 0u);
  commit_pages({{4, 0x44}});
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
}

TEST_F(SnapshotTest, ReadsCommittedLogImagesWithoutTheFence) {
  ok(w->enable_wal_mode());
  commit_pages({{4, 0x44}});
  auto r = reader();
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);  // the main file still holds 4
  EXPECT_EQ(test::read_file(db)[3 * 8192], 4);
  ok(r->read_page(5));
  r->set_cache_budget(1);  // page 4 and 5 leave the cache
  ok(w->checkpoint());
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);  // from the view, no fence
  EXPECT_EQ(err(r->read_page(5)), kGenerationMoved);
  EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), kGenerationMoved);
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(ok(r->read_page(5))[0], 5);
  EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
}

// A reader keeps the log open between its looks: a log put in its place, or
// one restarted where it lies, is another generation even at the same length
// and with the main file untouched.
TEST_F(SnapshotTest, ALogReplacedOrRestartedAtTheSameLengthMovesTheGeneration) {
  const std::string wal = wal_path_for(db);
  // The log with another salt: what a restart writes over the header.
  auto restarted = [&] {
    Bytes l = test::read_file(wal);
    l[17] ^= 1;
    return l;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another file renamed over it",
       [&] {
         test::write_file(wal + ".new", restarted());
         std::filesystem::rename(wal + ".new", wal);
       }},
      {"its header rewritten in place",
       [&] {
         Bytes l = restarted();
         auto fd = ok(io::open_file(wal, O_WRONLY));
         ASSERT_EQ(::pwrite(fd.get(), l.data(), kWalHeader, 0), static_cast<ssize_t>(kWalHeader));
       }},
      {"removed", [&] { std::filesystem::remove(wal); }},
      // Its one link left elsewhere: the link count alone cannot tell.
      {"linked elsewhere, then another renamed over it",
       [&] {
         // Past the clock's tick, so that the link moves the change time.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::filesystem::remove(wal + ".kept");
         std::filesystem::create_hard_link(wal, wal + ".kept");
         test::write_file(wal + ".new", restarted());
         std::filesystem::rename(wal + ".new", wal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = afresh_with_logged_page_and_reader();
    ok(r->read_page(5));
    ASSERT_TRUE(r->revalidate_ro_snapshot_fence());
    const auto len = test::file_size(wal);
    c.change();
    if (test::exists(wal)) {
      ASSERT_EQ(test::file_size(wal), len);
    }
    EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), kGenerationMoved);
    EXPECT_EQ(err(r->read_page(6)), kGenerationMoved);
    EXPECT_EQ(ok(r->read_page(5))[0], 5);  // held: the snapshot's for good
    // A refresh finds the other log too, and moves past the fence.
    EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
    EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
  }
}

TEST_F(SnapshotTest, SizeChangeIsReportedBeforeGeneration) {
  ok(w->enable_wal_mode());
  auto r = reader();
  commit_pages({{4, 0x44}}, /*grow=*/true);
  ok(w->checkpoint());
  EXPECT_EQ(err(r->read_page(6)), kSizeChanged);
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
  EXPECT_EQ(ok(r->read_header_u32(kHeaderDbSize)), 9u);
}

TEST_F(SnapshotTest, RefreshDropsOnlyChangedPages) {
  ok(w->enable_wal_mode());
  commit_pages({{4, 0x44}, {5, 0x55}});
  auto r = reader();
  for (std::uint32_t n = 4; n <= 7; ++n) ok(r->read_page(n));
  EXPECT_FALSE(ok(r->refresh_ro_snapshot()));  // nothing new
  EXPECT_TRUE(r->is_cached(4));
  commit_pages({{5, 0x56}, {6, 0x66}});
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_TRUE(r->is_cached(4));
  EXPECT_FALSE(r->is_cached(5));
  EXPECT_FALSE(r->is_cached(6));
  EXPECT_TRUE(r->is_cached(7));
  EXPECT_EQ(ok(r->read_page(5))[0], 0x56);
  EXPECT_EQ(ok(r->read_page(6))[0], 0x66);
}

// Reads of the file at `path` while `f` runs on this thread.
template <class F>
int reads_of(const std::string& path, F f) {
  std::string canon = std::filesystem::weakly_canonical(path).string();
  auto self = std::this_thread::get_id();
  std::atomic<int> n{0};
  {
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      if (op == Op::Read && std::this_thread::get_id() == self && test::fd_path(fd) == canon) ++n;
      return 0;
    });
    f();
  }
  return n.load();
}

// While the log keeps its generation a refresh reads the frames committed
// since its last capture and no others, and names the pages they change.
TEST_F(SnapshotTest, RefreshReadsOnlyTheFramesCommittedSinceItsLastCapture) {
  ok(w->enable_wal_mode());
  for (int j = 0; j < 40; ++j) commit_pages({{static_cast<std::uint32_t>(4 + j % 5), static_cast<std::uint8_t>(j)}});
  auto r = reader();
  EXPECT_FALSE(r->pages_changed_by_refresh());  // no refresh yet
  for (std::uint32_t n = 4; n <= 8; ++n) ok(r->read_page(n));
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> commits;
    std::vector<std::uint32_t> changed;
  };
  const Case cases[] = {
      {"nothing new", {}, {}},
      {"one commit", {{{5, 0xa5}}}, {5}},
      // As before: a refresh moves only when an image differs.
      {"a page written with the image it has", {{{5, 0xa5}}}, {}},
      {"a page written twice", {{{6, 0xa6}, {7, 0xa7}}, {{6, 0xb6}}}, {6, 7}},
      {"nothing new again", {}, {}},
  };
  std::map<std::uint32_t, std::uint8_t> want{{4, 35}, {5, 36}, {6, 37}, {7, 38}, {8, 39}};
  std::string wal = wal_path_for(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frames = 0;
    for (const auto& commit : c.commits) {
      ok(w->begin_write());
      for (auto [n, b] : commit) {
        ok(w->write_page(n, filled(b)));
        want[n] = b;
      }
      ok(w->commit());
      frames += commit.size();
    }
    bool moved = false;
    int reads = reads_of(wal, [&] { moved = ok(r->refresh_ro_snapshot()); });
    EXPECT_EQ(moved, !c.changed.empty());
    // One look at the header when nothing is new; else two looks, the
    // header, each new frame and the end of the file.
    EXPECT_LE(reads, frames == 0 ? 1 : static_cast<int>(frames) + 4);
    EXPECT_EQ(r->pages_changed_by_refresh(), std::optional(c.changed));
    for (std::uint32_t n = 4; n <= 8; ++n) {
      EXPECT_EQ(r->is_cached(n), std::find(c.changed.begin(), c.changed.end(), n) == c.changed.end()) << n;
      EXPECT_EQ(ok(r->read_page(n))[0], want[n]) << n;
    }
  }
}

// Frames after the last commit frame are not committed yet: the next
// refresh reads them again from there, with the rest of their transaction.
TEST_F(SnapshotTest, ARefreshGoesOnFromTheLastCommitFrameNotTheLastFrameSeen) {
  ok(w->enable_wal_mode());
  auto r = reader();
  commit_pages({{4, 0x44}});
  commit_pages({{5, 0x55}, {6, 0x66}});
  std::string wal = wal_path_for(db);
  Bytes whole = test::read_file(wal);
  ASSERT_EQ(whole.size(), kWalHeader + 3 * kWalFrame);
  // The first commit, and the first frame of the second.
  test::write_file(wal, Bytes(whole.begin(), whole.begin() + kWalHeader + 2 * kWalFrame));
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(r->pages_changed_by_refresh(), std::optional(std::vector<std::uint32_t>{4}));
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
  EXPECT_EQ(ok(r->read_page(5))[0], 5);
  test::write_file(wal, whole);
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(r->pages_changed_by_refresh(), std::optional(std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(ok(r->read_page(5))[0], 0x55);
  EXPECT_EQ(ok(r->read_page(6))[0], 0x66);
}

// A refresh that cannot tell which pages changed says so.
TEST_F(SnapshotTest, PagesChangedByRefreshAreUnknownAcrossAnotherMainFileOrLog) {
  struct Case {
    const char* name;
    bool wal;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a rollback-journal commit", false, [&] { commit_pages({{4, 0x44}}); }},
      {"a checkpoint", true, [&] { commit_pages({{4, 0x44}}), ok(w->checkpoint()); }},
      {"a writer's reopen copying the log back",
       true,
       [&] {
         commit_pages({{4, 0x44}});
         w.reset();
         w = ok(Pager::open(db));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    if (c.wal) ok(w->enable_wal_mode());
    commit_pages({{5, 0x55}});
    auto r = reader();
    commit_pages({{6, 0x66}});
    EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
    if (c.wal) {
      EXPECT_EQ(r->pages_changed_by_refresh(), std::optional(std::vector<std::uint32_t>{6}));
    }
    c.change();
    EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
    EXPECT_EQ(r->pages_changed_by_refresh(), std::nullopt);
    EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
    EXPECT_EQ(ok(r->read_page(6))[0], 0x66);
  }
}

// A reader's fence check and a refresh that finds nothing new look at the
// log and at page 1 without the read lock. Every change between a refresh and
// the next statement must still be seen there: with the error a check under
// the lock gives (size before generation before counter), and a refresh then
// moves to it.
TEST_F(SnapshotTest, EveryChangeAfterARefreshIsSeenByTheNextCheckAndRefresh) {
  const std::string wal = wal_path_for(db);
  // Commits page 4, then checkpoints with the n-th write to `path` failing.
  auto checkpoint_failing = [&](const std::string& path, int n) {
    return [&, path, n] {
      commit_pages({{4, 0x44}});
      int writes = 0;
      test::FaultHookGuard guard([&, canon = std::filesystem::weakly_canonical(path).string()](
                                     Op op, int fd, std::string_view) {
        return op == Op::Write && test::fd_path(fd) == canon && ++writes == n ? EIO : 0;
      });
      EXPECT_FALSE(w->checkpoint());
      // Failing on the log, it failed at the new header, the log truncated.
      if (path == wal) {
        EXPECT_EQ(test::file_size(wal), kWalHeader);
      }
    };
  };
  struct Case {
    const char* name;
    bool wal;
    std::function<void()> change;
    const char* error;  // nullptr: the view still stands
    std::uint8_t page4;
  };
  const Case cases[] = {
      {"a commit to the log", true, [&] { commit_pages({{4, 0x44}}); }, nullptr, 0x44},
      {"a checkpoint", true, [&] { commit_pages({{4, 0x44}}), ok(w->checkpoint()); }, kGenerationMoved, 0x44},
      {"a checkpoint growing the file",
       true,
       [&] { commit_pages({{4, 0x44}}, /*grow=*/true), ok(w->checkpoint()); },
       kSizeChanged,
       0x44},
      // Page 1 went first, with the counter moved; the log and its
      // generation stay.
      {"a checkpoint failing after page 1", true, checkpoint_failing(db, 2), kRewritten, 0x44},
      // The log is truncated to its header while the old header stays: at
      // the reader's own length and generation, only the counter tells.
      {"a checkpoint failing before the log's new header", true, checkpoint_failing(wal, 1), kRewritten, 0x44},
      // A new writer finds no frame to copy back: the log is removed and
      // made anew, and the main file is not touched.
      {"a writer's reopen making a new log", true, [&] { w.reset(), w = ok(Pager::open(db)); }, kGenerationMoved, 4},
      {"a rollback-journal commit", false, [&] { commit_pages({{4, 0x44}}); }, kRewritten, 0x44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    if (c.wal) {
      ok(w->enable_wal_mode());
      commit_pages({{5, 0x55}});
      ok(w->checkpoint());  // the log holds its header alone
    }
    auto r = reader();
    EXPECT_EQ(ok(r->read_page(4))[0], 4);
    // Without a log every refresh moves.
    EXPECT_EQ(ok(r->refresh_ro_snapshot()), !c.wal);
    ASSERT_TRUE(r->revalidate_ro_snapshot_fence());
    c.change();
    if (c.error) {
      EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), c.error);
      EXPECT_EQ(err(r->read_page(6)), c.error);
    } else {
      EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
    }
    EXPECT_EQ(ok(r->refresh_ro_snapshot()), c.page4 != 4 || c.error);
    EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
    EXPECT_EQ(ok(r->read_page(4))[0], c.page4);
    EXPECT_EQ(ok(r->read_page(5))[0], c.wal ? 0x55 : 5);
    EXPECT_EQ(ok(r->refresh_ro_snapshot()), !c.wal);
  }
}

// A refresh's look at the log before it takes the lock serves its capture
// while the counter says no write phase ran; a log restarted in place in
// between is still found, by the scan's check of the header.
TEST_F(SnapshotTest, ALogRestartedAfterARefreshLookedIsFoundByItsCapture) {
  ok(w->enable_wal_mode());
  commit_pages({{4, 0x44}});
  auto r = reader();
  commit_pages({{5, 0x55}});
  const std::string wal = wal_path_for(db);
  std::string canon = std::filesystem::canonical(db).string();
  bool restarted = false;
  {
    // Under the capture's lock, as it reads the counter.
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      if (op != Op::Read || restarted || test::fd_path(fd) != canon) return 0;
      restarted = true;
      Bytes header = test::read_file(wal);
      header[17] ^= 1;
      auto log = ok(io::open_file(wal, O_WRONLY));
      EXPECT_EQ(::pwrite(log.get(), header.data(), kWalHeader, 0), static_cast<ssize_t>(kWalHeader));
      return 0;
    });
    EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  }
  EXPECT_TRUE(restarted);
  EXPECT_EQ(r->pages_changed_by_refresh(), std::nullopt);
  // The frames no longer count: the main file's pages.
  EXPECT_EQ(ok(r->read_page(4))[0], 4);
  EXPECT_EQ(ok(r->read_page(5))[0], 5);
}

// A refresh inside a statement that finds nothing new keeps the read lock
// for the statement's reads only when asked to: without it, a checkpoint
// goes ahead and the statement's next read of the main file is fenced.
TEST_F(SnapshotTest, AnUnmovedRefreshInAStatementHoldsTheLockOnlyWhenAsked) {
  ok(w->enable_wal_mode());
  commit_pages({{4, 0x44}});
  w->set_busy_timeout(std::chrono::milliseconds(50));
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold);
    auto r = reader();
    r->begin_statement_reads();
    EXPECT_FALSE(ok(r->refresh_ro_snapshot(hold)));
    commit_pages({{5, 0x55}});
    if (hold) {
      EXPECT_EQ(err(w->checkpoint()), "database is locked");
      EXPECT_EQ(ok(r->read_page(6))[0], 6);
    } else {
      ok(w->checkpoint());
      EXPECT_EQ(err(r->read_page(6)), kGenerationMoved);
    }
    r->end_statement_reads();
  }
}

// A statement's reads of the main file share one hold of the read lock and
// one fence check: a commit that would rewrite the file waits for the
// statement's end instead of landing between its reads, and a refresh inside
// a statement keeps its capture's hold for the reads after it.
TEST_F(SnapshotTest, AStatementReadsOneStateOfTheMainFile) {
  auto r = reader();
  w->set_busy_timeout(std::chrono::milliseconds(50));
  r->begin_statement_reads();
  // The fence's counter once, then one read per page.
  EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(4))[0], 4); }), 2);
  ok(w->begin_write());
  ok(w->write_page(5, filled(0x55)));
  EXPECT_EQ(err(w->commit()), "database is locked");
  ok(w->rollback());
  EXPECT_EQ(reads_of(db, [&] {
              for (std::uint32_t n = 5; n <= 8; ++n) EXPECT_EQ(ok(r->read_page(n))[0], n);
            }),
            4);
  EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
  r->end_statement_reads();
  commit_pages({{5, 0x55}});
  EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), kRewritten);

  r->begin_statement_reads();
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  ok(w->begin_write());
  ok(w->write_page(6, filled(0x66)));
  EXPECT_EQ(err(w->commit()), "database is locked");
  ok(w->rollback());
  // The refresh emptied the cache: pages 1 and 5, under the capture's hold.
  EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(5))[0], 0x55); }), 2);
  r->end_statement_reads();
  // Outside a statement each read takes the lock and checks the fence.
  EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(6))[0], 6); }), 2);
  EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(7))[0], 7); }), 2);
}

// In write-ahead mode a statement whose start found the fence unmoved checks
// only page 1's counter at its first read of the main file: a checkpoint
// after its start still fences that read, while a log header written in
// place (which moves no page of the main file) is left to the next
// statement's start.
TEST_F(SnapshotTest, AStatementsFirstMainFileReadSeesACheckpointAfterItsStart) {
  const std::string wal = wal_path_for(db);
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* error;  // nullptr: the read answers the snapshot
    bool next_fenced;   // the next statement's start fails
  };
  const Case cases[] = {
      {"a checkpoint", [&] { ok(w->checkpoint()); }, kGenerationMoved, true},
      {"a checkpoint that grew the file",
       [&] {
         commit_pages({{9, 0x99}}, true);
         ok(w->checkpoint());
       },
       kSizeChanged, true},
      {"a checkpoint, then the file cut short",
       [&] {
         ok(w->checkpoint());
         ASSERT_EQ(::truncate(db.c_str(), 4 * kPageSize), 0);
       },
       kSizeChanged, true},
      {"a commit to the log", [&] { commit_pages({{5, 0x55}}); }, nullptr, false},
      {"the log's header written in place",
       [&] {
         Bytes l = test::read_file(wal);
         l[17] ^= 1;
         auto fd = ok(io::open_file(wal, O_WRONLY));
         ASSERT_EQ(::pwrite(fd.get(), l.data(), kWalHeader, 0), static_cast<ssize_t>(kWalHeader));
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = afresh_with_logged_page_and_reader();
    ASSERT_TRUE(r->revalidate_ro_snapshot_fence());
    r->begin_statement_reads();
    c.change();
    if (c.error) {
      EXPECT_EQ(err(r->read_page(5)), c.error);
    } else {
      EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(5))[0], 5); }), 2);
      EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
    }
    r->end_statement_reads();
    // The next statement's start checks the fence in full again.
    EXPECT_EQ(!r->revalidate_ro_snapshot_fence(), c.next_fenced);
    EXPECT_EQ(!r->read_page(6), c.next_fenced);
  }
}

// In write-ahead mode a statement's first read of the main file takes no
// lock (the page, then page 1's counter), so a checkpoint may go ahead after
// it, and then fences the statement's next read. That next read takes the
// lock and keeps it: from there on a checkpoint waits for the statement.
TEST_F(SnapshotTest, AWriteAheadStatementLocksFromItsSecondRead) {
  for (bool checkpoint_between : {true, false}) {
    SCOPED_TRACE(checkpoint_between);
    auto r = afresh_with_logged_page_and_reader();
    w->set_busy_timeout(std::chrono::milliseconds(50));
    ASSERT_TRUE(r->revalidate_ro_snapshot_fence());
    r->begin_statement_reads();
    EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(5))[0], 5); }), 2);
    if (checkpoint_between) {
      ok(w->checkpoint());
      EXPECT_EQ(err(r->read_page(6)), kGenerationMoved);
    } else {
      EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(6))[0], 6); }), 2);
      EXPECT_EQ(err(w->checkpoint()), "database is locked");
      EXPECT_EQ(reads_of(db, [&] { EXPECT_EQ(ok(r->read_page(7))[0], 7); }), 1);
    }
    r->end_statement_reads();
  }
}

// A reader's misses read into images its cache let go of, but never into
// one still lent out: a lent page keeps its bytes after it is evicted, and
// every page read after it, from the main file or from the log's view,
// is its own.
TEST_F(SnapshotTest, AReaderReusesOnlyEvictedImagesNoOneHolds) {
  ok(w->enable_wal_mode());
  commit_pages({{5, 0x55}, {7, 0x77}});
  auto r = reader();
  r->set_cache_budget(2);  // page 1 and one more
  PageRef lent = ok(r->read_page_ref(4));
  const std::pair<std::uint32_t, std::uint8_t> reads[] = {{5, 0x55}, {6, 6}, {7, 0x77}, {8, 8}, {4, 4}, {6, 6}};
  for (auto [n, b] : reads) {
    SCOPED_TRACE(n);
    PageRef page = ok(r->read_page_ref(n));
    EXPECT_EQ(page.data()[0], b);
    EXPECT_EQ(page.data()[kPageBodySize - 1], b);
    EXPECT_EQ(lent.data()[0], 4);
    EXPECT_EQ(lent.data()[kPageBodySize - 1], 4);
  }
  EXPECT_EQ(get_be32(lent.data() + kPageBodySize), page_crc(lent.data()));
}

TEST_F(SnapshotTest, CaptureAcceptsHeaderOnlyAndHalfWrittenFrames) {
  ok(w->enable_wal_mode());
  auto main = ok(io::open_file(db, O_RDONLY));
  auto main_len = [&]() -> Result<MainFileState> { return MainFileState{test::file_size(db), 0}; };
  std::string wal = wal_path_for(db);
  LogWatch log(wal);
  auto v = ok(capture_ro_view(log, kPageSize, main.get(), main_len));
  EXPECT_EQ(v.end, 32u);
  EXPECT_TRUE(v.view.generation.has_value());
  commit_pages({{4, 0x44}});
  Bytes l = test::read_file(wal);
  l.resize(l.size() + 5000, 0xee);  // a frame half written
  test::write_file(wal, l);
  v = ok(capture_ro_view(log, kPageSize, main.get(), main_len));
  EXPECT_EQ(v.end, 32u + 8216);
  EXPECT_EQ(v.view.committed.size(), 1u);
  l.resize(32 + 3 * 8216, 0xee);  // a whole invalid frame: accepted on the second look
  test::write_file(wal, l);
  v = ok(capture_ro_view(log, kPageSize, main.get(), main_len));
  EXPECT_EQ(v.end, 32u + 8216);
  // No log at all: no generation, empty view.
  w.reset();
  std::filesystem::remove(wal);
  v = ok(capture_ro_view(log, kPageSize, main.get(), main_len));
  EXPECT_FALSE(v.view.generation);
  EXPECT_EQ(v.end, 0u);
  EXPECT_TRUE(v.view.committed.empty());
}

TEST_F(SnapshotTest, CaptureGivesUpWhenTheLogKeepsGrowing) {
  ok(w->enable_wal_mode());
  std::string wal = wal_path_for(db);
  LogWatch log(wal);
  // Every length check finds another whole frame beyond the valid ones.
  std::uint64_t len = 32;
  auto main = ok(io::open_file(db, O_RDONLY));
  auto main_len = [&]() -> Result<MainFileState> {
    len += 2 * kWalFrame;
    Bytes l = test::read_file(wal);
    l.resize(len, 0xee);
    test::write_file(wal, l);
    return MainFileState{test::file_size(db), 0};
  };
  EXPECT_EQ(err(capture_ro_view(log, kPageSize, main.get(), main_len)),
            "integrity violation: read-only snapshot capture: WAL kept tearing across bounded retries");
}

// A capture beside a writer that appends while it scans: the log is given
// new contents at each of the capture's two looks at the main file (before
// and after its scan), from logs that the writer really wrote.
TEST_F(SnapshotTest, CaptureOfAGrowingLogTakesItsCommittedFramesAndReportsOnlyDamage) {
  ok(w->enable_wal_mode());
  std::string wal = wal_path_for(db);
  LogWatch log(wal);
  // logs[k]: the log after k one-frame commits, commit j writing page 4 + j % 4 filled with 0x10 + j.
  std::vector<Bytes> logs{test::read_file(wal)};
  for (int j = 0; j < 24; ++j) {
    commit_pages({{static_cast<std::uint32_t>(4 + j % 4), static_cast<std::uint8_t>(0x10 + j)}});
    logs.push_back(test::read_file(wal));
    ASSERT_EQ(logs.back().size(), kWalHeader + logs.size() * kWalFrame - kWalFrame);
  }
  w.reset();  // the log is the test's from here on
  const Bytes garbage(kWalFrame, 0xee);
  auto with = [](Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The log with a byte of frame 2's page flipped: damage in the middle.
  auto damaged = [&](std::size_t k) {
    Bytes b = logs[k];
    b[kWalHeader + 2 * kWalFrame + kWalFrameHeader + 100] ^= 1;
    return b;
  };
  struct Case {
    const char* name;
    // The log at look `i` (0, 1: the first attempt's looks; 2, 3: the second's ...).
    std::function<Bytes(int i)> log_at;
    int commits;  // in the view taken, or -1: the capture fails
  };
  const Case cases[] = {
      // Frames appended after the scan reached the end of the file.
      {"appended after the scan", [&](int i) { return logs[std::min(i + 1, 24)]; }, 1},
      // Every scan meets the frame the writer is still writing (whole, not
      // yet right), and more lands before the length is read.
      {"torn at the end of every scan",
       [&](int i) { return i % 2 == 0 ? with(logs[i + 1], garbage) : logs[i + 4]; }, 15},
      // A frame that stays wrong while frames are appended beyond it.
      {"damaged in the middle of a growing log", [&](int i) { return damaged(i + 4); }, -1},
      // The same with nothing appended: the frames before it, as a log
      // whose tail does not move.
      {"damaged in the middle of a still log", [&](int) { return damaged(6); }, 2},
  };
  auto main = ok(io::open_file(db, O_RDONLY));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int look = 0;
    auto main_state = [&]() -> Result<MainFileState> {
      test::write_file(wal, c.log_at(look++));
      return MainFileState{test::file_size(db), 0};
    };
    // A refresh keeps the lock of the look its view was checked by.
    std::optional<MainFileLock> kept;
    auto v = capture_ro_view(log, kPageSize, main.get(), main_state, nullptr, &kept);
    EXPECT_EQ(kept.has_value(), c.commits >= 0);
    if (c.commits < 0) {
      EXPECT_EQ(err(std::move(v)),
                "integrity violation: read-only snapshot capture: WAL kept tearing across bounded retries");
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->end, kWalHeader + std::uint64_t(c.commits) * kWalFrame);
    // Each page holds its last commit's image within the view, and no later one.
    std::map<std::uint32_t, std::uint8_t> want;
    for (int j = 0; j < c.commits; ++j) want[4 + j % 4] = static_cast<std::uint8_t>(0x10 + j);
    EXPECT_EQ(v->view.committed.size(), want.size());
    for (auto [page, byte] : want) {
      ASSERT_TRUE(v->view.committed.contains(page)) << page;
      EXPECT_EQ(v->view.committed.at(page)[0], byte) << page;
    }
  }
}

// Runs `read` on another thread when the writer, inside its write phase,
// first syncs the main file (every page of the phase written, nothing yet
// announced), and holds the writer there for a while. Returns whether the
// read finished while the writer was held.
template <class Read>
bool read_while_writer_syncs_main_file(const std::string& db, Read read, const std::function<void()>& write) {
  std::string canon = std::filesystem::canonical(db).string();
  std::atomic<bool> fired{false}, done{false}, finished_while_held{false};
  std::thread reader;
  {
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      if ((op != Op::Sync && op != Op::DataSync) || test::fd_path(fd) != canon || fired.exchange(true)) return 0;
      reader = std::thread([&] {
        read();
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished_while_held = done.load();
      return 0;
    });
    write();
  }
  reader.join();
  EXPECT_TRUE(fired);
  return finished_while_held;
}

TEST_F(SnapshotTest, ReadsWaitOutACheckpointAndThenSeeTheFence) {
  ok(w->enable_wal_mode());
  auto r = reader();
  commit_pages({{5, 0x55}});  // committed after the reader's capture: not in its view
  Result<PageImage> got = fail(StoreError::integrity("not read"));
  bool early = read_while_writer_syncs_main_file(
      db, [&] { got = r->read_page(5); }, [&] { ok(w->checkpoint()); });
  // The main file held the new page 5 under the old generation; the reader
  // must neither see it then nor afterwards.
  EXPECT_FALSE(early);
  EXPECT_EQ(err(got), kGenerationMoved);
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(ok(r->read_page(5))[0], 0x55);
}

TEST_F(SnapshotTest, ReadsWaitOutAJournalCommitAndThenSeeTheFence) {
  auto r = reader();
  Result<PageImage> got = fail(StoreError::integrity("not read"));
  bool early = read_while_writer_syncs_main_file(
      db, [&] { got = r->read_page(5); }, [&] { commit_pages({{4, 0x44}, {5, 0x55}}); });
  EXPECT_FALSE(early);
  EXPECT_EQ(err(got), kRewritten);
  EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), kRewritten);
  EXPECT_TRUE(ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(ok(r->read_page(4))[0], 0x44);
  EXPECT_EQ(ok(r->read_page(5))[0], 0x55);
}

TEST_F(SnapshotTest, ACheckpointWaitsForAReadInFlight) {
  ok(w->enable_wal_mode());
  auto r = reader();
  commit_pages({{5, 0x55}});
  std::string canon = std::filesystem::canonical(db).string();
  auto reading_thread = std::this_thread::get_id();
  std::atomic<bool> fired{false}, checkpointed{false}, held{false};
  std::thread writer;
  {
    // The reader's read of page 5 from the main file is under way.
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      if (op != Op::Read || std::this_thread::get_id() != reading_thread || test::fd_path(fd) != canon ||
          fired.exchange(true))
        return 0;
      writer = std::thread([&] {
        ok(w->checkpoint());
        checkpointed = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      held = !checkpointed.load();
      return 0;
    });
    EXPECT_EQ(ok(r->read_page(5))[0], 5);  // the page of this reader's snapshot
  }
  writer.join();
  EXPECT_TRUE(held);
  EXPECT_EQ(err(r->read_page(6)), kGenerationMoved);
}

// A writer waiting for a read in flight keeps new reads out: they go after
// its write phase, so a stream of readers cannot hold it off for good.
TEST_F(SnapshotTest, AWriterWaitingForAReadKeepsNewReadsOut) {
  auto open_main = [&](int flags) { return ok(io::open_file(db, flags)); };
  io::Fd first_fd = open_main(O_RDONLY), second_fd = open_main(O_RDONLY), writer_fd = open_main(O_RDWR),
         probe = open_main(O_RDWR);
  std::optional<MainFileLock> in_flight;
  in_flight.emplace(ok(MainFileLock::for_read(first_fd.get())));
  base::Mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    base::MutexLock lock(mu);
    order.push_back(who);
  };
  std::thread writer([&] {
    auto held = ok(MainFileLock::for_write(writer_fd.get(), std::chrono::seconds(30)));
    note("writer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // The writer is pending once its lock on the byte past the data shows.
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t{1} << 62;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(probe.get(), F_OFD_GETLK, &fl), 0);
    if (fl.l_type != F_UNLCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread second([&] {
    auto held = ok(MainFileLock::for_read(second_fd.get()));
    note("new reader");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  in_flight.reset();
  writer.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "new reader"}));
}

// A reader opened holding writers off reads its snapshot unfenced while a
// commit waits, other readers still come and go, and the commit lands when
// the hold ends; from then on the fence applies as to any reader.
TEST_F(SnapshotTest, ACommitWaitsForAReaderHoldingWritersOff) {
  auto r = ok(Pager::open_read_only(db, /*hold_writers=*/true));
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    commit_pages({{4, 0x44}});
    committed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(committed.load());
  EXPECT_EQ(ok(r->read_page(4))[0], 4);
  EXPECT_TRUE(r->revalidate_ro_snapshot_fence());
  EXPECT_EQ(ok(reader()->read_page(5))[0], 5);
  r->release_writers();
  writer.join();
  EXPECT_EQ(err(r->revalidate_ro_snapshot_fence()), kRewritten);
  EXPECT_EQ(ok(reader()->read_page(4))[0], 0x44);
}

TEST_F(SnapshotTest, ACrashedCommitIsNeverReadAsAState) {
  auto r = reader();
  w.reset();
  pid_t child = ::fork();
  if (child == 0) {
    // Dies after page 1 and page 4 reached the main file, before page 5.
    auto p = Pager::open(db);
    if (!p) _exit(10);
    std::string canon = std::filesystem::canonical(db).string();
    int writes = 0;
    io::testing::set_fault_hook([&](Op op, int fd, std::string_view) {
      if (op == Op::Write && test::fd_path(fd) == canon && ++writes == 3) _exit(0);
      return 0;
    });
    if (!(*p)->begin_write() || !(*p)->write_page(4, filled(0x44)) || !(*p)->write_page(5, filled(0x55))) _exit(11);
    (void)(*p)->commit();
    _exit(12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(test::read_file(db)[3 * 8192], 0x44);  // the main file is torn
  ASSERT_EQ(test::read_file(db)[4 * 8192], 5);
  // An existing reader sees the counter moved; a new one is refused while
  // the hot journal waits; after a writer's recovery both see the old state.
  EXPECT_EQ(err(r->read_page(4)), kRewritten);
  EXPECT_EQ(err(Pager::open_read_only(db)), kHotJournal);
  EXPECT_EQ(err(r->refresh_ro_snapshot()), kHotJournal);
  w = ok(Pager::open(db));
  EXPECT_TRUE(r->revalidate_ro_snapshot_fence());  // recovery put page 1 back too
  EXPECT_EQ(ok(r->read_page(4))[0], 4);
  auto fresh = reader();
  EXPECT_EQ(ok(fresh->read_page(4))[0], 4);
  EXPECT_EQ(ok(fresh->read_page(5))[0], 5);
}

TEST_F(SnapshotTest, ReaderInAnotherProcessUsesItsCapturedView) {
  ok(w->enable_wal_mode());
  commit_pages({{4, 0x44}, {7, 0x77}});
  pid_t child = ::fork();
  if (child == 0) {
    auto r = Pager::open_read_only(db);
    if (!r) _exit(10);
    auto a = (*r)->read_page(4);
    auto b = (*r)->read_page(7);
    auto c = (*r)->read_page(6);
    _exit(!a || (*a)[0] != 0x44 ? 11 : !b || (*b)[0] != 0x77 ? 12 : !c || (*c)[0] != 6 ? 13 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(db)[3 * 8192], 4);  // the reader wrote nothing
}

}  // namespace
}  // namespace ravezeveze

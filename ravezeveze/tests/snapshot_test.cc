#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

TEST_F(SnapshotTest, CaptureAcceptsHeaderOnlyAndHalfWrittenFrames) {
  ok(w->enable_wal_mode());
  auto main_len = [&]() -> Result<std::uint64_t> { return test::file_size(db); };
  std::string wal = wal_path_for(db);
  auto v = ok(capture_ro_view(wal, kPageSize, main_len));
  EXPECT_EQ(v.end, 32u);
  EXPECT_TRUE(v.view.generation.has_value());
  commit_pages({{4, 0x44}});
  Bytes l = test::read_file(wal);
  l.resize(l.size() + 5000, 0xee);  // a frame half written
  test::write_file(wal, l);
  v = ok(capture_ro_view(wal, kPageSize, main_len));
  EXPECT_EQ(v.end, 32u + 8216);
  EXPECT_EQ(v.view.committed.size(), 1u);
  l.resize(32 + 3 * 8216, 0xee);  // a whole invalid frame: accepted on the second look
  test::write_file(wal, l);
  v = ok(capture_ro_view(wal, kPageSize, main_len));
  EXPECT_EQ(v.end, 32u + 8216);
  // No log at all: no generation, empty view.
  w.reset();
  std::filesystem::remove(wal);
  v = ok(capture_ro_view(wal, kPageSize, main_len));
  EXPECT_FALSE(v.view.generation);
  EXPECT_EQ(v.end, 0u);
  EXPECT_TRUE(v.view.committed.empty());
}

TEST_F(SnapshotTest, CaptureGivesUpWhenTheLogKeepsGrowing) {
  ok(w->enable_wal_mode());
  std::string wal = wal_path_for(db);
  // Every length check finds another whole frame beyond the valid ones.
  std::uint64_t len = 32;
  auto main_len = [&]() -> Result<std::uint64_t> {
    len += 2 * kWalFrame;
    Bytes l = test::read_file(wal);
    l.resize(len, 0xee);
    test::write_file(wal, l);
    return test::file_size(db);
  };
  EXPECT_EQ(err(capture_ro_view(wal, kPageSize, main_len)),
            "integrity violation: read-only snapshot capture: WAL kept tearing across bounded retries");
}

TEST_F(SnapshotTest, CorruptReadRacingACheckpointIsAFenceError) {
  ok(w->enable_wal_mode());
  auto r = reader();
  commit_pages({{5, 0x55}});
  std::string canon = std::filesystem::canonical(db).string();
  bool fired = false;
  {
    // Between the reader's fence check and its read of page 5, the writer
    // checkpoints and the page is left torn in the main file.
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      if (fired || op != Op::Read || test::fd_path(fd) != canon) return 0;
      fired = true;
      ok(w->checkpoint());
      Bytes d = test::read_file(db);
      d[4 * 8192 + 9] ^= 0xff;
      test::write_file(db, d);
      return 0;
    });
    EXPECT_EQ(err(r->read_page(5)), kGenerationMoved);
  }
  EXPECT_TRUE(fired);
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

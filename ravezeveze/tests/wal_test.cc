/*
 * Exercises the pager's write-ahead log by checking its answers against the raw bytes of the main
 * file and of the log beside it. The fixture builds a database of eight pages, page n from 4 to 8
 * filled with byte n, and leaves it outside WAL mode, so a test turns the mode on before it
 * commits. Commits append checksummed frames to the log, and a checkpoint or a reopen moves them
 * into the main file. Several tests close the pager, edit the log on disk and then scan or recover
 * it, while others inject I/O errors through a fault hook that lives for one inner scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

class WalTest : public ::testing::Test {
 protected:
  // Extending from page 4 to 8 gives the baseline the tests rely on: a page whose first byte
  // equals its own number holds no later commit.
  void SetUp() override {
    ::setenv("ZARVI_FSYNC_MODE", "fast", 1);
    p = ok(Pager::open(db));
    test::add_filled_pages(*p, 8);
  }
  // The environment belongs to the whole process, so the setting is removed before another test
  // can inherit it.
  void TearDown() override { ::unsetenv("ZARVI_FSYNC_MODE"); }

  // Writes the pairs of page number and fill byte as one transaction, so the frames share a single
  // commit marker. Two calls are needed to get two transactions in the log.
  void commit_pages(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> pages) {
    ok(p->begin_write());
    for (auto [n, b] : pages) ok(p->write_page(n, filled(b)));
    ok(p->commit());
  }
  Bytes log() const { return test::read_file(wal); }
  // Reads the header from disk on each call rather than asking the pager. The result is
  // dereferenced unchecked, so the log must exist and hold a full 32-byte header here.
  CheckpointGeneration generation() const { return *LogWatch(wal).look().generation; }
  // Goes through the pager, so it sees pages that are still only in the log; tests that want the
  // main file's content read its bytes directly.
  std::uint8_t page_byte(std::uint32_t n) { return ok(p->read_page(n))[0]; }
  // Rewrites frame i's commit marker and rechains every later checksum.
  void set_marker(std::size_t frame, std::uint32_t marker) {
    Bytes b = log();
    // Skips the 32-byte log header and the earlier frames, then the frame's 4-byte page number.
    // For frame 2 that is 32 + 2 * 8216 + 4 = 16468.
    put_be32(b.data() + 32 + frame * kWalFrame + 4, marker);
    rechain(b);
    test::write_file(wal, b);
  }
  // Renames the page a frame belongs to while keeping the checksums valid, so a scan that rejects
  // the frame does so for its page number and not for a broken chain.
  void set_frame_page(std::size_t frame, std::uint32_t page) {
    Bytes b = log();
    put_be32(b.data() + 32 + frame * kWalFrame, page);
    rechain(b);
    test::write_file(wal, b);
  }
  // Recomputes the checksums from the first frame on, seeded with the one stored in the log
  // header. Each covers the frame's first 8 bytes and its page image, continuing from the frame
  // before; the salts at bytes 8 to 15 are left out. One edited frame therefore changes the
  // checksums of those after it.
  static void rechain(Bytes& b) {
    WalChecksum chain{get_be32(b.data() + 24), get_be32(b.data() + 28)};
    for (std::size_t off = 32; off + kWalFrame <= b.size(); off += kWalFrame) {
      chain = wal_checksum(wal_checksum(chain, b.data() + off, 8), b.data() + off + 24, kPageSize);
      put_be32(b.data() + off + 16, chain.first);
      put_be32(b.data() + off + 20, chain.second);
    }
  }

  // Declaration order matters: the paths are built from the directory, and members are destroyed
  // in reverse, so the pager closes before its directory is removed.
  test::TempDir dir;
  std::string db = dir.file("w.db");
  std::string wal = wal_path_for(db);
  std::unique_ptr<Pager> p;
};

TEST_F(WalTest, EnableWritesHeaderModeAndAnEmptyLog) {
  ok(p->enable_wal_mode());
  EXPECT_TRUE(p->wal_mode());
  Bytes l = log();
  ASSERT_EQ(l.size(), 32u);
  EXPECT_EQ(get_be32(l.data()), kWalMagic);
  EXPECT_EQ(get_be32(l.data() + 4), 3007000u);
  EXPECT_EQ(get_be32(l.data() + 8), 8192u);
  EXPECT_EQ(get_be32(l.data() + 12), 0u);
  // The header's own checksum covers its first 24 bytes, starts from zero and is stored in the
  // last 8.
  EXPECT_EQ(wal_checksum({0, 0}, l.data(), 24), (WalChecksum{get_be32(l.data() + 24), get_be32(l.data() + 28)}));
  Bytes d = test::read_file(db);
  EXPECT_EQ(d[18], 2);
  EXPECT_EQ(d[19], 2);
  // Changing the mode bytes alters page 1, so its trailer in the last four bytes must have been
  // recomputed too.
  EXPECT_EQ(get_be32(d.data() + 8188), page_crc(d.data()));
  CheckpointGeneration g = generation();
  ok(p->enable_wal_mode());  // no-op
  EXPECT_EQ(generation(), g);
  // The mode survives a reopen, which replays and starts a fresh log.
  p.reset();
  p = ok(Pager::open(db));
  EXPECT_TRUE(p->wal_mode());
  // Both logs start at sequence 0, so the salts are what tells them apart.
  EXPECT_NE(generation(), g);
  EXPECT_EQ(log().size(), 32u);
}

TEST_F(WalTest, EnableIsRefusedInsideATransaction) {
  ok(p->begin_write());
  ok(p->update_header_u32(kHeaderFreePageCount, 5));
  EXPECT_EQ(err(p->enable_wal_mode()), "integrity violation: enable_wal_mode: a write transaction is open");
  ok(p->rollback());
  EXPECT_EQ(test::read_file(db)[18], 1);
  ok(p->enable_wal_mode());
  // The refused call left the transaction usable, and the rollback dropped the pending 5.
  EXPECT_EQ(ok(p->read_header_u32(kHeaderFreePageCount)), 0u);
}

TEST_F(WalTest, CommitAppendsFramesWithMarkerOnTheLast) {
  ok(p->enable_wal_mode());
  Bytes db_before = test::read_file(db);
  commit_pages({{4, 0x44}, {5, 0x55}, {6, 0x66}});
  Bytes l = log();
  ASSERT_EQ(l.size(), 32u + 3 * 8216);
  CheckpointGeneration g = generation();
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t* f = l.data() + 32 + i * 8216;
    EXPECT_EQ(get_be32(f), 4 + i);
    // The marker on the last frame is the database size in pages, 8 here; zero means that the
    // transaction goes on.
    EXPECT_EQ(get_be32(f + 4), i == 2 ? 8u : 0u);
    EXPECT_EQ(get_be32(f + 8), g.salt1);
    EXPECT_EQ(get_be32(f + 12), g.salt2);
  }
  EXPECT_EQ(test::read_file(db), db_before);  // the main file is untouched
  EXPECT_EQ(page_byte(5), 0x55);
  CommittedFrames frames = read_committed_wal_frames_to_end(wal, kPageSize);
  EXPECT_EQ(frames.pages.size(), 3u);
  EXPECT_EQ(frames.end, 32u + 3 * 8216);
  // An empty commit writes nothing.
  ok(p->begin_write());
  ok(p->commit());
  EXPECT_EQ(log().size(), 32u + 3 * 8216);
}

// A commit of many frames goes out in several writes; the checksum chain
// and the one commit marker must run through all of them as one.
TEST_F(WalTest, ALargeCommitReadsBackWhole) {
  ok(p->enable_wal_mode());
  constexpr std::uint32_t kPages = 700;
  ok(p->begin_write());
  // Pages 9 to 700 must be added first, as the fixture stops at 8. With page 1 the commit then
  // holds exactly 700 frames.
  for (std::uint32_t n = 9; n <= kPages; ++n) ok(p->extend_file());
  for (std::uint32_t n = 2; n <= kPages; ++n) ok(p->write_page(n, filled(static_cast<std::uint8_t>(n * 7))));
  ok(p->commit());
  Bytes l = log();
  ASSERT_EQ(l.size(), 32u + kPages * 8216);  // page 1 too: the count changed
  CommittedFrames frames = read_committed_wal_frames_to_end(wal, kPageSize);
  EXPECT_EQ(frames.end, l.size());
  ASSERT_EQ(frames.pages.size(), kPages);
  for (std::uint32_t n = 2; n <= kPages; ++n) EXPECT_EQ(frames.pages.at(n)[0], static_cast<std::uint8_t>(n * 7)) << n;
  for (std::uint32_t i = 0; i + 1 < kPages; ++i) ASSERT_EQ(get_be32(l.data() + 32 + i * 8216 + 4), 0u) << i;
  EXPECT_EQ(get_be32(l.data() + 32 + (kPages - 1) * 8216 + 4), kPages);
}

TEST_F(WalTest, CheckpointCopiesPagesAndAdvancesGeneration) {
  ok(p->enable_wal_mode());
  CheckpointGeneration g0 = generation();
  ok(p->checkpoint());  // nothing committed: nothing changes
  EXPECT_EQ(generation(), g0);
  EXPECT_EQ(log().size(), 32u);
  commit_pages({{4, 0x44}});
  commit_pages({{4, 0x45}, {7, 0x77}});
  ok(p->checkpoint());
  CheckpointGeneration g1 = generation();
  // A checkpoint raises the sequence, keeps the first salt and replaces the second, whereas a
  // reopen starts again at sequence 0.
  EXPECT_EQ(g1.seq, 1u);
  EXPECT_EQ(g1.salt1, g0.salt1);
  EXPECT_NE(g1.salt2, g0.salt2);
  EXPECT_EQ(log().size(), 32u);
  Bytes d = test::read_file(db);
  // Page n starts at (n - 1) * 8192, so this is page 4. It was logged twice, and the later image
  // must win.
  EXPECT_EQ(d[3 * 8192], 0x45);
  EXPECT_EQ(d[6 * 8192], 0x77);
  EXPECT_EQ(page_byte(4), 0x45);
}

TEST_F(WalTest, ThousandthFrameTriggersCheckpoint) {
  ok(p->enable_wal_mode());
  CheckpointGeneration g0 = generation();
  ok(p->begin_write());
  for (int i = 0; i < 998; ++i) ok(p->extend_file());  // 998 new pages + header + ...
  ok(p->commit());                                       // 999 frames: no checkpoint yet
  EXPECT_EQ(log().size(), 32u + 999 * 8216);
  commit_pages({{4, 0x44}});  // the 1000th frame
  EXPECT_EQ(log().size(), 32u);
  EXPECT_EQ(generation().seq, 1u);
  EXPECT_EQ(generation().salt1, g0.salt1);
  EXPECT_EQ(test::file_size(db), 1006u * 8192);
}

// The automatic checkpoint takes the pages of the commit that triggered it
// from memory and older frames from the log, and writes runs of neighbours
// together: the main file must end up with every page's latest image.
TEST_F(WalTest, AutomaticCheckpointWritesEveryPagesLatestImage) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x41}, {5, 0x51}, {7, 0x71}});  // older frames: 5 and 7 only here
  ok(p->begin_write());
  for (int i = 0; i < 1000; ++i) ok(p->extend_file());
  // Mixes old pages (4 and 6) with new ones, neighbours (300 and 301) and the last page. The
  // thousand added pages alone reach the checkpoint threshold.
  for (std::uint32_t n : {4u, 6u, 9u, 300u, 301u, 1008u}) ok(p->write_page(n, filled(static_cast<std::uint8_t>(n))));
  ok(p->commit());
  ASSERT_EQ(log().size(), 32u);  // checkpointed
  Bytes d = test::read_file(db);
  ASSERT_EQ(d.size(), 1008u * kPageSize);
  for (std::uint32_t n = 1; n <= 1008; ++n) {
    PageImage want = ok(p->read_page(n));
    const std::uint8_t* got = d.data() + std::uint64_t{n - 1} * kPageSize;
    if (n == 1) {  // the change counter moved in the file only
      // Takes the counter bytes from the file and restamps the page, because the trailer covers
      // them; the rest of page 1 must still match.
      std::memcpy(want.data() + 20, got + 20, 8);
      stamp_page(want.data());
    }
    ASSERT_EQ(std::memcmp(got, want.data(), kPageSize), 0) << "page " << n;
  }
  EXPECT_EQ(d[4 * kPageSize], 0x51);
  EXPECT_EQ(d[6 * kPageSize], 0x71);
  EXPECT_EQ(d[299 * kPageSize], 44);  // 300 & 0xff
}

TEST_F(WalTest, RollbackAndFailedCommitLeaveNoFrames) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  ok(p->begin_write());
  ok(p->write_page(5, filled(0x55)));
  ok(p->rollback());
  EXPECT_EQ(page_byte(5), 5);
  ok(p->begin_write());
  ok(p->write_page(5, filled(0x56)));
  {
    // Lets the frame be written but fails the sync after it, so the commit reports an error with
    // its bytes already in the log.
    test::FaultHookGuard guard([](Op op, int, std::string_view) { return op == Op::DataSync ? EIO : 0; });
    EXPECT_FALSE(p->commit());
  }
  // A failed commit keeps the transaction open, and the caller has to roll it back before starting
  // another.
  EXPECT_TRUE(p->tx_open());
  ok(p->rollback());
  EXPECT_EQ(page_byte(5), 5);
  commit_pages({{6, 0x66}});  // overwrites the abandoned frame
  // Two frames, not three: the commit of page 6 took the place of the abandoned one.
  EXPECT_EQ(log().size(), 32u + 2 * 8216);
  CommittedFrames frames = read_committed_wal_frames_to_end(wal, kPageSize);
  EXPECT_EQ(frames.pages.count(5), 0u);
  EXPECT_EQ(frames.pages.at(6)[0], 0x66);
}

TEST_F(WalTest, ScanStopsAtUnfinishedOrDamagedFrames) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  commit_pages({{5, 0x55}, {6, 0x66}});
  p.reset();  // keep the log: closing does not checkpoint
  Bytes original = log();

  set_marker(2, 0);  // the second transaction loses its commit frame
  CommittedFrames f = read_committed_wal_frames_to_end(wal, kPageSize);
  EXPECT_EQ(f.pages.size(), 1u);
  // The end offset covers frames that check out even when no commit follows them, while the page
  // map holds committed ones only.
  EXPECT_EQ(f.end, 32u + 3 * 8216);

  test::write_file(wal, original);
  Bytes b = original;
  // Steps over the log header, frame 0 and frame 1's 24-byte header to reach byte 100 of its page
  // image.
  b[32 + 8216 + 24 + 100] ^= 1;  // a data bit in frame 1
  test::write_file(wal, b);
  f = read_committed_wal_frames_to_end(wal, kPageSize);
  EXPECT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.end, 32u + 8216);

  // Recovery applies only what the scan accepts.
  p = ok(Pager::open(db));
  EXPECT_EQ(page_byte(4), 0x44);
  EXPECT_EQ(page_byte(5), 5);
  EXPECT_EQ(page_byte(6), 6);
}

TEST_F(WalTest, BadHeaderLogIsDeletedWithoutTouchingTheDatabase) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  p.reset();
  Bytes db_before = test::read_file(db);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    Bytes b = log();
    // Recovery deleted the log in the previous round, and a missing file reads as empty. Opening
    // makes a new one because the main file still records WAL mode.
    if (b.size() < 32) {
      ok(Pager::open(db)).reset();  // makes a fresh log to spoil
      b = log();
    }
    if (variant == 0) put_be32(b.data() + 8, 4096);  // page size
    if (variant == 1) b[25] ^= 1;                    // header checksum
    if (variant == 2) b.resize(20);                  // short header
    test::write_file(wal, b);
    CommittedFrames f = read_committed_wal_frames_to_end(wal, kPageSize);
    EXPECT_TRUE(f.pages.empty());
    EXPECT_EQ(f.end, 0u);
    Bytes d = test::read_file(db);
    ok(recover_wal_on_open(db, wal, kPageSize));
    EXPECT_FALSE(test::exists(wal));
    EXPECT_EQ(test::read_file(db), d);
  }
  EXPECT_EQ(test::read_file(db), db_before);  // the spoilt log's commit is lost, nothing else changed
  EXPECT_FALSE(LogWatch(wal).look().generation);
}

TEST_F(WalTest, ReopenReplaysCommittedFrames) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}, {8, 0x88}});
  CheckpointGeneration g = generation();
  p.reset();
  // Closing the pager does not copy frames back, so page 4 still holds its fixture byte in the
  // main file.
  EXPECT_EQ(test::read_file(db)[3 * 8192], 4);  // still only in the log
  p = ok(Pager::open(db));
  Bytes d = test::read_file(db);
  EXPECT_EQ(d[3 * 8192], 0x44);
  EXPECT_EQ(d[7 * 8192], 0x88);
  EXPECT_EQ(log().size(), 32u);
  EXPECT_NE(generation(), g);
  EXPECT_EQ(generation().seq, 0u);
}

TEST_F(WalTest, UnreadableLogFailsTheOpenAndSurvives) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  p.reset();
  Bytes l = log();
  {
    test::FaultHookGuard guard([](Op op, int, std::string_view path) {
      return op == Op::Open && test::ends_with(path, "-wal") ? EACCES : 0;
    });
    EXPECT_EQ(err(Pager::open(db)), "io error: Permission denied (os error 13)");
  }
  // An open that fails must leave the log alone, since it holds the only copy of the commit; once
  // the fault is gone, the next open recovers it.
  EXPECT_EQ(log(), l);
  p = ok(Pager::open(db));
  EXPECT_EQ(page_byte(4), 0x44);
}

TEST_F(WalTest, FramesNamingImpossiblePagesAreNotApplied) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  commit_pages({{5, 0x55}});
  p.reset();
  Bytes original = log();
  Bytes db_before = test::read_file(db);
  // Page 0 does not exist, 9 lies just past the size of 8 in the commit marker, and the last would
  // stretch the file enormously if applied.
  for (std::uint32_t bad : {0u, 9u, 4000000000u}) {
    SCOPED_TRACE(bad);
    test::write_file(wal, original);
    set_frame_page(1, bad);  // the second transaction, commit marker 8
    CommittedFrames f = read_committed_wal_frames_to_end(wal, kPageSize);
    EXPECT_EQ(f.pages.size(), 1u);
    EXPECT_EQ(f.end, 32u + 8216);
    Bytes d = test::read_file(db);
    ok(recover_wal_on_open(db, wal, kPageSize));
    Bytes after = test::read_file(db);
    EXPECT_EQ(after.size(), db_before.size());
    EXPECT_EQ(after[3 * 8192], 0x44);
    EXPECT_EQ(after[4 * 8192], 5);
    // Recovery has just copied page 4 into the main file, so the old bytes go back and the next
    // value starts from the same state.
    test::write_file(db, db_before);
  }
}

TEST_F(WalTest, FailedAutomaticCheckpointDoesNotFailTheCommit) {
  ok(p->enable_wal_mode());
  ok(p->begin_write());
  for (int i = 0; i < 998; ++i) ok(p->extend_file());
  ok(p->commit());
  // The hook compares against what /proc reports for a descriptor, which is a resolved path, so
  // the name must be canonical as well.
  std::string canon = std::filesystem::canonical(db).string();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x44)));
  {
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      return op == Op::Write && test::fd_path(fd) == canon ? EIO : 0;
    });
    ok(p->commit());  // durable in the log; the checkpoint failed quietly
  }
  EXPECT_FALSE(p->tx_open());
  EXPECT_EQ(page_byte(4), 0x44);
  // The log was not reset, so its frames stay available and the count is still past the threshold,
  // which makes the next commit try again.
  EXPECT_EQ(generation().seq, 0u);
  commit_pages({{5, 0x55}});  // the next commit checkpoints
  EXPECT_EQ(generation().seq, 1u);
  p.reset();
  p = ok(Pager::open(db));
  EXPECT_EQ(page_byte(4), 0x44);
  EXPECT_EQ(page_byte(5), 0x55);
}

TEST_F(WalTest, CheckpointWhoseHeaderWriteFailsKeepsLaterCommits) {
  ok(p->enable_wal_mode());
  commit_pages({{4, 0x44}});
  CheckpointGeneration g0 = generation();
  std::string canon_wal = wal;
  {
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      return op == Op::Write && test::fd_path(fd) == std::filesystem::canonical(canon_wal).string() ? EIO : 0;
    });
    EXPECT_FALSE(p->checkpoint());
  }
  // Truncated, old header still on disk.
  EXPECT_EQ(log().size(), 32u);
  // The pages were copied and the frames cut off before the header write failed, so the file still
  // shows the old generation.
  EXPECT_EQ(generation(), g0);
  EXPECT_EQ(page_byte(4), 0x44);  // from the main file now
  commit_pages({{5, 0x55}});
  CheckpointGeneration g1 = generation();
  // The commit has to put the new header on disk along with its frame; a frame carrying salts that
  // differ from the header's would be lost at the next open.
  EXPECT_EQ(g1.seq, 1u);
  EXPECT_NE(g1.salt2, g0.salt2);
  CommittedFrames f = read_committed_wal_frames_to_end(wal, kPageSize);
  ASSERT_EQ(f.pages.count(5), 1u);  // the new frame validates under the header on disk
  p.reset();
  p = ok(Pager::open(db));
  EXPECT_EQ(page_byte(4), 0x44);
  EXPECT_EQ(page_byte(5), 0x55);
}

TEST(WalFormat, GenerationOfMissingOrShortLogIsAbsent) {
  test::TempDir d;
  EXPECT_FALSE(LogWatch(d.file("none-wal")).look().generation);
  // One byte short of a full header.
  test::write_file(d.file("short-wal"), Bytes(31, 0));
  EXPECT_FALSE(LogWatch(d.file("short-wal")).look().generation);
  CommittedFrames f = read_committed_wal_frames_to_end(d.file("none-wal"), kPageSize);
  EXPECT_EQ(f.end, 0u);
}

TEST(WalFormat, SaltsDiffer) {
  std::uint32_t a = fresh_salt(), b = fresh_salt();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ravezeveze

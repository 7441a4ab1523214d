/*
 * Tests how the pager keeps a transaction whole with a rollback journal. The fixture leaves a
 * six-page database on disk; the tests then commit, roll back or reopen it, and a hook on file
 * operations injects errors to stop a commit at a chosen step. The order they rely on is journal
 * first, written and synced, then the database pages, then removal of the journal. A sealed
 * journal found at open is replayed, so an interrupted commit can be taken back to the old pages.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages 4..6 hold 4, 5, 6 in every body byte.
    auto p = ok(Pager::open(db));
    // The pager closes when p leaves scope, so each test opens the finished file anew.
    test::add_filled_pages(*p, 6);
  }
  std::unique_ptr<Pager> open() { return ok(Pager::open(db)); }
  std::string journal() const { return journal_path_for(db); }

  // A journal file from records, current format (with checksum) or legacy.
  static Bytes make_journal(const PageList& records, bool legacy = false) {
    // The header is 16 bytes: the magic in the first ten, two zero bytes, then the record count at
    // 12. Each record adds a 4-byte page number and an 8192-byte image, 8196 in all.
    Bytes j(16, 0);
    std::memcpy(j.data(), legacy ? kJournalMagicLegacy : kJournalMagic, 10);
    put_be32(j.data() + 12, static_cast<std::uint32_t>(records.size()));
    for (const auto& [n, img] : records) {
      std::uint8_t b[4];
      put_be32(b, n);
      j.insert(j.end(), b, b + 4);
      j.insert(j.end(), img.begin(), img.end());
    }
    // The trailer is what separates the formats in length: one record gives 16 + 8196 + 8 = 8220
    // bytes, or 8212 in the legacy form.
    if (!legacy) {
      auto sum = journal_checksum(static_cast<std::uint32_t>(records.size()), records);
      j.insert(j.end(), sum.begin(), sum.end());
    }
    return j;
  }

  // Fails every write to the database file after the first `allowed` ones.
  test::FaultHookGuard fail_db_writes_after(int allowed, bool* tripped = nullptr) {
    // The hook returns the errno to inject, or 0 to let the operation through. The counter n lives
    // in the closure, so it starts at 0 with each guard and keeps running over a commit and a
    // rollback made under the same one. The tripped flag must outlive the guard.
    return test::FaultHookGuard([this, allowed, tripped, n = 0](Op op, int fd, std::string_view) mutable {
      // The canonical form resolves symbolic links in the temporary path, so that it can equal the
      // path looked up from the descriptor.
      if (op != Op::Write || test::fd_path(fd) != std::filesystem::canonical(db).string()) return 0;
      if (n++ < allowed) return 0;
      if (tripped) *tripped = true;
      return EIO;
    });
  }

  test::TempDir dir;
  std::string db = dir.file("store.db");
};

// Commit without a transaction is an error, but rollback without one succeeds, so a caller may
// roll back without asking first. A refused second begin_write leaves the first transaction open.
TEST_F(JournalTest, TransactionMisuse) {
  auto p = open();
  EXPECT_EQ(err(p->commit()), "integrity violation: commit: no transaction is open");
  EXPECT_TRUE(p->rollback());
  ok(p->begin_write());
  EXPECT_EQ(err(p->begin_write()), "integrity violation: begin_write: a transaction is already open");
  EXPECT_TRUE(p->tx_open());
  ok(p->rollback());
  EXPECT_FALSE(p->tx_open());
}

// A transaction that changed no page writes and syncs nothing; one that did
// makes its journal at the commit, and removes it.
TEST_F(JournalTest, OnlyACommitWithPagesMakesAJournal) {
  auto p = open();
  Bytes before = test::read_file(db);
  // The case without a page has to run first: before is read once, and the second case changes the
  // file.
  for (bool with_page : {false, true}) {
    SCOPED_TRACE(with_page);
    int calls = 0, journal_opens = 0;
    ok(p->begin_write());
    if (with_page) ok(p->write_page(4, filled(0x44)));
    // Even after write_page there is no journal yet; it appears during the commit.
    EXPECT_FALSE(test::exists(journal()));
    {
      test::FaultHookGuard guard([&](Op op, int, std::string_view path) {
        // Counts writes and syncs on any file, so the zero expected below covers the journal and
        // the directory as well as the database.
        calls += op == Op::Write || op == Op::Sync || op == Op::DataSync;
        journal_opens += op == Op::Open && test::ends_with(path, ".journal");
        return 0;
      });
      ok(p->commit());
    }
    EXPECT_FALSE(test::exists(journal()));
    EXPECT_EQ(journal_opens, with_page ? 1 : 0);
    if (!with_page) {
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(test::read_file(db), before);
    }
  }
}

// Refusing the database writes stops the commit after the journal is sealed, which leaves it on
// disk to be inspected.
TEST_F(JournalTest, SealedJournalHoldsOneImagePerPage) {
  Bytes before = test::read_file(db);
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(5, filled(0x55)));
  // The second write to page 5 must not add a record or replace the saved image: the journal needs
  // the page as it was before the transaction.
  ok(p->write_page(5, filled(0x56)));
  ok(p->extend_file());  // journals page 1, not page 7
  ok(p->write_page(7, filled(7)));
  {
    auto guard = fail_db_writes_after(0);
    EXPECT_FALSE(p->commit());
  }
  Bytes j = test::read_file(journal());
  // Two records, for pages 5 and 1. Page 7 did not exist before the transaction, so it has no old
  // image to save.
  ASSERT_EQ(j.size(), 16u + 2 * 8196 + 8);
  EXPECT_EQ(get_be32(j.data() + 12), 2u);
  EXPECT_EQ(get_be32(j.data() + 16), 5u);
  EXPECT_EQ(get_be32(j.data() + 16 + 8196), 1u);
  // Skips the 16-byte header and the 4-byte page number, then compares the image with page 5 in
  // the old file, which starts at 4 * 8192.
  EXPECT_TRUE(std::equal(j.begin() + 20, j.begin() + 20 + 8192, before.begin() + 4 * 8192));
  EXPECT_TRUE(p->tx_open());
  ok(p->rollback());
  EXPECT_EQ(test::read_file(db), before);
  EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 6u);
  EXPECT_EQ(ok(p->read_page(5))[0], 5);
}

TEST_F(JournalTest, RollbackAfterGrowthRestoresSize) {
  auto p = open();
  ok(p->begin_write());
  EXPECT_EQ(ok(p->extend_file()), 7u);
  EXPECT_EQ(ok(p->extend_file()), 8u);
  ok(p->write_page(4, filled(0x44)));
  ok(p->rollback());
  EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 6u);
  EXPECT_EQ(ok(p->read_page(4))[0], 4);
  EXPECT_FALSE(test::exists(journal()));
  ok(p->begin_write());
  // Page 7 is handed out again, so the rollback took back the page counter and not just the
  // contents.
  EXPECT_EQ(ok(p->extend_file()), 7u);
  ok(p->commit());
}

TEST_F(JournalTest, CommitIsDurableAcrossReopen) {
  {
    auto p = open();
    ok(p->begin_write());
    ok(p->write_page(6, filled(0x66)));
    ok(p->commit());
  }
  EXPECT_EQ(ok(open()->read_page(6))[0], 0x66);
}

// ---- hot-journal recovery at open ----

struct RecoveryCase {
  const char* name;
  std::function<Bytes(const Bytes& db)> journal;
  const char* error;      // "" when the open succeeds
  bool journal_removed;   // after the open
  bool replayed;          // page 4 holds the journaled image afterwards
};

// Recovery has three outcomes. A journal too short for its header, with a foreign magic or with
// count 0 was not sealed, so it is dropped and the database kept. A sealed one is replayed and
// then removed. A sealed one that is damaged makes the open fail. In the last case the record for
// page 4 is valid and comes first, yet the file must stay unchanged, so all page numbers have to
// be checked before anything is written.
TEST_F(JournalTest, RecoveryPaths) {
  PageList one = {{4, filled(0x99)}};
  const RecoveryCase cases[] = {
      {"short", [](const Bytes&) { return Bytes(15, 0); }, "", true, false},
      {"foreign magic",
       [&](const Bytes&) {
         Bytes j = make_journal(one);
         j[0] = 'Y';
         return j;
       },
       "", true, false},
      {"unsealed",
       [&](const Bytes&) {
         Bytes j = make_journal(one);
         put_be32(j.data() + 12, 0);
         return j;
       },
       "", true, false},
      {"sealed", [&](const Bytes&) { return make_journal(one); }, "", true, true},
      {"legacy", [&](const Bytes&) { return make_journal(one, true); }, "", true, true},
      {"flipped image byte",
       [&](const Bytes&) {
         Bytes j = make_journal(one);
         // Byte 77 of the image, past the 16-byte header and the page number, so that the checksum
         // alone can notice the change.
         j[16 + 4 + 77] ^= 1;
         return j;
       },
       "integrity violation: journal integrity trailer mismatch", false, false},
      {"truncated",
       [&](const Bytes&) {
         Bytes j = make_journal(one);
         j.resize(j.size() - 1);
         return j;
       },
       "integrity violation: journal truncated: have 8219 bytes, need 8220 for 1 pages", false, false},
      {"page zero", [&](const Bytes&) { return make_journal({{0, filled(1)}}); },
       "integrity violation: journal page 0 out of bounds (db_pages=6)", false, false},
      {"page past file", [&](const Bytes&) { return make_journal({{4, filled(1)}, {7, filled(1)}}); },
       "integrity violation: journal page 7 out of bounds (db_pages=6)", false, false},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because the commit that resets page 4 at the end of the loop can
    // also change page 1.
    Bytes before = test::read_file(db);
    Bytes j = c.journal(before);
    test::write_file(journal(), j);
    auto p = Pager::open(db);
    EXPECT_EQ(err(p), c.error);
    EXPECT_EQ(!test::exists(journal()), c.journal_removed);
    if (p) {
      EXPECT_EQ(ok((*p)->read_page(4))[0], c.replayed ? 0x99 : 4);
    }
    if (!p) {
      // A refused journal leaves both files exactly as they were.
      EXPECT_EQ(test::read_file(db), before);
      EXPECT_EQ(test::read_file(journal()), j);
    }
    // Lets go of the pager before the files are put back and opened again.
    p = {};
    // Put the baseline back for the next case.
    std::filesystem::remove(journal());
    auto w = open();
    ok(w->begin_write());
    ok(w->write_page(4, filled(4)));
    ok(w->commit());
  }
}

// ---- durability settings ----

TEST_F(JournalTest, FsyncModeSelectsDataSyncOnlyForExactlyFast) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"fast", true}, {"FAST", false},
                                                {" fast", false}, {"full", false}};
  // Starts at a value other than the 4 that page 4 already holds.
  std::uint8_t fill = 0x10;
  for (auto [mode, data_only] : cases) {
    SCOPED_TRACE(mode ? mode : "(unset)");
    if (mode)
      ::setenv("ZARVI_FSYNC_MODE", mode, 1);
    else
      ::unsetenv("ZARVI_FSYNC_MODE");
    int full = 0, data = 0;
    {
      auto p = open();
      // Installed after the open, so syncs made while opening are not counted.
      test::FaultHookGuard guard([&](Op op, int, std::string_view) {
        full += op == Op::Sync;
        data += op == Op::DataSync;
        return 0;
      });
      ok(p->begin_write());
      ok(p->write_page(4, filled(fill++)));  // a change each time: an unchanged page is not written
      ok(p->commit());
    }
    // Three durable syncs per commit (journal twice, database once); the
    // directory syncs stay full syncs in every mode.
    EXPECT_EQ(data, data_only ? 3 : 0);
    EXPECT_EQ(full, data_only ? 2 : 5);
  }
  ::unsetenv("ZARVI_FSYNC_MODE");
}

// ---- faults that must not lose or fake data ----

TEST_F(JournalTest, FailedJournalCreationFailsTheCommitBeforeAnyWrite) {
  Bytes before = test::read_file(db);
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x40)));
  {
    test::FaultHookGuard guard([&](Op op, int, std::string_view path) {
      return op == Op::Open && test::ends_with(path, ".journal") ? EACCES : 0;
    });
    EXPECT_EQ(err(p->commit()), "io error: Permission denied (os error 13)");
  }
  EXPECT_TRUE(p->tx_open());
  EXPECT_EQ(test::read_file(db), before);
  // The failed attempt kept the pages in the open transaction, so a plain second commit makes the
  // journal and writes them.
  ok(p->commit());
  p.reset();
  EXPECT_EQ(ok(open()->read_page(4))[0], 0x40);
}

TEST_F(JournalTest, CommitFailingBeforeDurablePointStaysRollbackable) {
  Bytes before = test::read_file(db);
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x40)));
  {
    // Fails every full sync. The first one in a commit comes before the database is written, so
    // rolling back has nothing to restore in the file.
    test::FaultHookGuard guard([](Op op, int, std::string_view) { return op == Op::Sync ? EIO : 0; });
    EXPECT_EQ(err(p->commit()), "io error: Input/output error (os error 5)");
  }
  EXPECT_TRUE(p->tx_open());
  ok(p->rollback());
  EXPECT_EQ(ok(p->read_page(4))[0], 4);
  EXPECT_EQ(test::read_file(db), before);
  EXPECT_FALSE(test::exists(journal()));
}

TEST_F(JournalTest, RollbackAfterPartialDatabaseWriteRestoresTheFile) {
  Bytes before = test::read_file(db);
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x40)));
  ok(p->write_page(5, filled(0x50)));
  ok(p->extend_file());
  ok(p->write_page(7, filled(0x70)));
  {
    bool tripped = false;
    auto guard = fail_db_writes_after(2, &tripped);  // pages 1 and 4 reach the file
    EXPECT_FALSE(p->commit());
    // Proves that the commit failed because of the refused database write and not for some other
    // reason.
    ASSERT_TRUE(tripped);
  }
  // The file must really be half written here, or the comparison after the rollback would prove
  // nothing. The guard is gone by now, so the rollback can write.
  EXPECT_NE(test::read_file(db), before);
  ok(p->rollback());
  EXPECT_EQ(test::read_file(db), before);
  EXPECT_FALSE(test::exists(journal()));
  EXPECT_EQ(ok(p->read_page(4))[0], 4);
  ok(p->begin_write());
  ok(p->commit());
}

// A commit that tore the pages it was writing (page 1 with its moved
// counter, or the next one) and failed: the retry writes them whole again,
// and the transaction left page 1 alone, so its image comes from the journal.
TEST_F(JournalTest, RetryAfterATornWriteCommits) {
  for (int torn : {0, 1}) {
    SCOPED_TRACE(torn);
    auto p = open();
    ok(p->begin_write());
    // Adding torn makes the second round differ from the first (0x41 after 0x40); an unchanged
    // page would not be written at all.
    ok(p->write_page(4, filled(0x40 + torn)));
    ok(p->write_page(5, filled(0x50 + torn)));
    {
      int n = 0;
      test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
        if (op != Op::Write || test::fd_path(fd) != std::filesystem::canonical(db).string()) return 0;
        // Fails one write only, number 0 or 1, and the kTorn flag asks for part of the data to
        // reach the file before the error.
        return n++ == torn ? ENOSPC | io::testing::kTorn : 0;
      });
      EXPECT_EQ(err(p->commit()), "io error: No space left on device (os error 28)");
    }
    EXPECT_TRUE(p->tx_open());
    ok(p->commit());
    p.reset();
    p = open();
    EXPECT_EQ(ok(p->read_page(4))[0], 0x40 + torn);
    EXPECT_EQ(ok(p->read_page(5))[0], 0x50 + torn);
    EXPECT_EQ(ok(p->read_header_u32(kHeaderDbSize)), 6u);
  }
}

TEST_F(JournalTest, UnrestorableRollbackKeepsJournalAndRefusesWrites) {
  Bytes before = test::read_file(db);
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x40)));
  ok(p->write_page(5, filled(0x50)));
  {
    // One write gets through and changes the file. The count goes on into the rollback, so its
    // first write is refused too.
    auto guard = fail_db_writes_after(1);  // the rollback's writes fail too
    EXPECT_FALSE(p->commit());
    EXPECT_FALSE(p->rollback());
  }
  EXPECT_TRUE(test::exists(journal()));
  // With the file half changed, a new transaction would build on mixed pages, so the pager refuses
  // to start one until the store is reopened.
  EXPECT_EQ(err(p->begin_write()),
            "io error: begin_write: a failed commit could not be undone in the database file; "
            "reopen the store to recover it");
  p.reset();
  p = open();  // the sealed journal puts the old pages back
  EXPECT_EQ(test::read_file(db), before);
  EXPECT_EQ(ok(p->read_page(4))[0], 4);
}

TEST_F(JournalTest, CommittedTransactionSurvivesUndeletableJournal) {
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x41)));
  {
    // The journal, once made, cannot be removed.
    test::FaultHookGuard guard([&](Op op, int, std::string_view path) {
      // Applies once the journal exists, so an unlink attempted before it is created goes through.
      return op == Op::Unlink && test::ends_with(path, ".journal") && test::exists(journal()) ? EBUSY : 0;
    });
    // The pages are already durable at this point, so a journal that cannot be removed does not
    // turn the commit into a failure.
    EXPECT_TRUE(p->commit());
  }
  EXPECT_FALSE(p->tx_open());
  // The journal is still there but neutralised: reopening keeps the commit.
  ASSERT_TRUE(test::exists(journal()));
  // Count 0 makes it an unsealed journal, which recovery discards. Left sealed, it would put the
  // old page 4 back at the next open.
  EXPECT_EQ(get_be32(test::read_file(journal()).data() + 12), 0u);
  p.reset();
  p = open();
  EXPECT_EQ(ok(p->read_page(4))[0], 0x41);
  EXPECT_FALSE(test::exists(journal()));
}

TEST_F(JournalTest, FailedDirectorySyncAfterCommitIsNotAFailure) {
  auto p = open();
  ok(p->begin_write());
  ok(p->write_page(4, filled(0x42)));
  std::string d = std::filesystem::canonical(dir.path()).string();
  int dir_syncs = 0;
  {
    // Only the directory sync after the journal's removal fails (the
    // first is the journal's creation).
    test::FaultHookGuard guard([&](Op op, int fd, std::string_view) {
      // The operation and path are tested before the increment, so the counter moves for directory
      // syncs alone.
      return op == Op::Sync && test::fd_path(fd) == d && ++dir_syncs == 2 ? EIO : 0;
    });
    EXPECT_TRUE(p->commit());
  }
  EXPECT_EQ(dir_syncs, 2);
  EXPECT_FALSE(p->tx_open());
  p.reset();
  EXPECT_EQ(ok(open()->read_page(4))[0], 0x42);
}

TEST(JournalChecksum, MatchesHandComputedValues) {
  // With no records both sums stay 0; with one record, as below, they start from 1.
  EXPECT_EQ(journal_checksum(0, {}), (std::array<std::uint8_t, 8>{}));
  PageImage img(kPageSize, 0);
  put_be32(img.data(), 1);
  put_be32(img.data() + 4, 2);
  // s0 = s1 = 1; record page 3: s0 = 1+1+3 = 5, s1 = 6; words (1,2): s0 = 5+1+6 = 12, s1 = 6+2+12 = 20;
  // then 1023 zero groups: s0 += s1, s1 += s0 each.
  std::uint32_t s0 = 12, s1 = 20;
  // A page is 1024 groups of two words, and the first was worked out by hand. The sums are
  // unsigned 32-bit and are meant to wrap.
  for (int i = 1; i < 1024; ++i) {
    s0 += s1;
    s1 += s0;
  }
  auto sum = journal_checksum(1, {{3, img}});
  EXPECT_EQ(get_be32(sum.data()), s0);
  EXPECT_EQ(get_be32(sum.data() + 4), s1);
}

}  // namespace
}  // namespace ravezeveze

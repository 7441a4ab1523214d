/*
 * Exercises the list of free pages, which is held in chained trunk pages plus a head and a count
 * in the database header. Each test starts inside an open write transaction on a 20-page file. It
 * builds a list by freeing pages, or writes trunk pages and header fields by hand to get states
 * that freeing would not produce, then checks what allocating, freeing and walking the chain
 * return and what they leave in the header.
 */
#include "freelist.h"

#include <gtest/gtest.h>

#include "ravezeveze/bytes.h"
#include "test_util.h"

namespace ravezeveze {
namespace {

using test::err;
using test::ok;

class FreelistTest : public ::testing::Test {
 protected:
  // Grows the file to 20 pages, the db_size that the error texts below quote, and leaves the
  // transaction open because the tests go on writing in it.
  void SetUp() override {
    p = ok(Pager::open(dir.file("f.db")));
    ok(p->begin_write());
    while (ok(p->read_header_u32(kHeaderDbSize)) < 20) ok(p->extend_file());
  }
  void TearDown() override {
    // A test may have ended the transaction itself, so this rolls back only one that is still
    // open.
    if (p->tx_open()) ok(p->rollback());
  }
  std::uint32_t header(std::size_t off) { return ok(p->read_header_u32(off)); }

  test::TempDir dir;
  // Declared after dir and therefore destroyed before it, so the pager is gone by the time the
  // directory object is.
  std::unique_ptr<Pager> p;
};

// The first page freed onto an empty list becomes its trunk and the next one a leaf of that trunk.
// Allocation takes leaves before the trunk, hence 12 and then 9. With the list empty, the file
// grows from 20 to 21 pages and the free count stays 0.
TEST_F(FreelistTest, FreeThenAllocateReusesNewestFirst) {
  ok(free_page(*p, 9));
  EXPECT_EQ(header(kHeaderFreelistHead), 9u);
  EXPECT_EQ(header(kHeaderFreePageCount), 1u);
  TrunkPage t = ok(TrunkPage::decode(ok(p->read_page(9))));
  EXPECT_EQ(t.next, 0u);
  EXPECT_TRUE(t.leaves.empty());
  ok(free_page(*p, 12));
  EXPECT_EQ(header(kHeaderFreePageCount), 2u);
  EXPECT_EQ(ok(freelist_pages(*p)), (std::unordered_set<std::uint32_t>{9, 12}));

  EXPECT_EQ(ok(alloc_page(*p)), 12u);
  EXPECT_EQ(header(kHeaderFreePageCount), 1u);
  EXPECT_EQ(ok(alloc_page(*p)), 9u);
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  EXPECT_EQ(header(kHeaderFreelistHead), 0u);
  EXPECT_EQ(ok(alloc_page(*p)), 21u);
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  EXPECT_EQ(header(kHeaderDbSize), 21u);
}

TEST_F(FreelistTest, DoubleFreeOnHeadTrunkIsRefused) {
  ok(free_page(*p, 9));
  ok(free_page(*p, 12));
  // Page 9 is the trunk itself and 12 its leaf; both are recognised as already free, and the
  // refusals leave the count at 2.
  for (std::uint32_t page : {9u, 12u}) {
    EXPECT_EQ(err(free_page(*p, page)),
              "freelist corruption: double free: page " + std::to_string(page) + " is already on the head trunk");
  }
  EXPECT_EQ(header(kHeaderFreePageCount), 2u);
}

TEST_F(FreelistTest, FullTrunkStartsANewHead) {
  // Trunk 5 holding 2045 leaves (numbers need not exist for a full-trunk test
  // of free_page, which only looks at the head).
  TrunkPage full{0, {}};
  // The leaves cycle through 6..15, so page 17, freed below, does not match one and is not taken
  // for a double free.
  for (std::uint32_t i = 0; i < kTrunkCapacity; ++i) full.leaves.push_back(6 + (i % 10));
  ASSERT_EQ(kTrunkCapacity, 2045u);
  ok(p->write_page(5, full.encode()));
  ok(p->update_header_u32(kHeaderFreelistHead, 5));
  // The trunk counts as a free page too: 1 + 2045 = 2046.
  ok(p->update_header_u32(kHeaderFreePageCount, 2046));
  ok(free_page(*p, 17));
  EXPECT_EQ(header(kHeaderFreelistHead), 17u);
  EXPECT_EQ(header(kHeaderFreePageCount), 2047u);
  TrunkPage t = ok(TrunkPage::decode(ok(p->read_page(17))));
  // The new head links to the full trunk, which keeps the older pages reachable.
  EXPECT_EQ(t.next, 5u);
  EXPECT_TRUE(t.leaves.empty());
}

TEST_F(FreelistTest, TrunkEncodingRoundTripsAndRejectsOverfullCounts) {
  TrunkPage t{7, {3, 4, 5}};
  PageImage img = t.encode();
  // Layout of a trunk: next at offset 0, leaf count at 4, leaves from 8 on, so the third leaf is
  // at 8 + 2 * 4 = 16.
  EXPECT_EQ(get_be32(img.data()), 7u);
  EXPECT_EQ(get_be32(img.data() + 4), 3u);
  EXPECT_EQ(get_be32(img.data() + 16), 5u);
  TrunkPage back = ok(TrunkPage::decode(img));
  EXPECT_EQ(back.next, 7u);
  EXPECT_EQ(back.leaves, t.leaves);
  // Only three leaves were encoded, yet decode accepts a count of 2045: it checks the count
  // against the capacity and leaves judging the page numbers to its callers.
  put_be32(img.data() + 4, 2045);
  EXPECT_TRUE(TrunkPage::decode(img));
  put_be32(img.data() + 4, 2046);
  EXPECT_EQ(err(TrunkPage::decode(img)), "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045");
  // Every operation that reads such a trunk fails the same way.
  ok(p->write_page(5, img));
  ok(p->update_header_u32(kHeaderFreelistHead, 5));
  EXPECT_EQ(err(alloc_page(*p)), "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045");
  EXPECT_EQ(err(free_page(*p, 9)), "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045");
  EXPECT_EQ(err(freelist_pages(*p)), "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045");
}

TEST_F(FreelistTest, UntrustedPageNumbersAreNeverHandedOut) {
  struct Case {
    const char* name;
    std::uint32_t head;
    TrunkPage trunk;
    const char* alloc_error;
  };
  const Case cases[] = {
      {"leaf zero", 5, {0, {0}}, "freelist corruption: freelist leaf page 0 outside 2..db_size=20"},
      {"leaf header", 5, {0, {1}}, "freelist corruption: freelist leaf page 1 outside 2..db_size=20"},
      {"leaf past end", 5, {0, {21}}, "freelist corruption: freelist leaf page 21 outside 2..db_size=20"},
      {"head past end", 99, {}, "freelist corruption: freelist trunk page 99 outside 2..db_size=20"},
      {"head is header", 1, {}, "freelist corruption: freelist trunk page 1 outside 2..db_size=20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The heads 99 and 1 need no trunk page, because the expected error is about the head number
    // itself.
    if (c.head == 5) ok(p->write_page(5, c.trunk.encode()));
    ok(p->update_header_u32(kHeaderFreelistHead, c.head));
    EXPECT_EQ(err(alloc_page(*p)), c.alloc_error);
  }
  // Empties the list first, so the errors below come from the freed number and not from the bad
  // head of the last case.
  ok(p->update_header_u32(kHeaderFreelistHead, 0));
  for (std::uint32_t bad : {0u, 1u, 21u})
    EXPECT_EQ(err(free_page(*p, bad)),
              "freelist corruption: freed page " + std::to_string(bad) + " outside 2..db_size=20");
}

TEST_F(FreelistTest, ChainWalkReportsCyclesAndBounds) {
  // Trunk 5 -> trunk 6 -> back to 5.
  ok(p->write_page(5, TrunkPage{6, {7}}.encode()));
  // The walk records the pages it has seen, so it stops when trunk 6 leads back to 5 instead of
  // looping.
  ok(p->write_page(6, TrunkPage{5, {8}}.encode()));
  ok(p->update_header_u32(kHeaderFreelistHead, 5));
  EXPECT_EQ(err(freelist_pages(*p)), "freelist corruption: chain cycle: page 5 repeated");
  // The chain now ends properly, but leaf 7 is listed by both trunks.
  ok(p->write_page(6, TrunkPage{0, {7}}.encode()));
  EXPECT_EQ(err(freelist_pages(*p)), "freelist corruption: chain cycle: leaf page 7 repeated");
  ok(p->write_page(6, TrunkPage{30, {8}}.encode()));
  EXPECT_EQ(err(freelist_pages(*p)), "freelist corruption: trunk page 30 exceeds db_size=20");
  // Leaves beyond db_size are listed; the integrity checker judges them.
  ok(p->write_page(6, TrunkPage{0, {8, 40}}.encode()));
  EXPECT_EQ(ok(freelist_pages(*p)), (std::unordered_set<std::uint32_t>{5, 6, 7, 8, 40}));
}

// The header count says 0 although the list holds two pages. Allocation still hands out both, and
// the count stays at 0 instead of wrapping to 0xffffffff.
TEST_F(FreelistTest, CountNeverGoesNegative) {
  ok(p->write_page(5, TrunkPage{0, {9}}.encode()));
  ok(p->update_header_u32(kHeaderFreelistHead, 5));
  ok(p->update_header_u32(kHeaderFreePageCount, 0));
  EXPECT_EQ(ok(alloc_page(*p)), 9u);
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  EXPECT_EQ(ok(alloc_page(*p)), 5u);
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
}

TEST_F(FreelistTest, RollbackUndoesFreelistChanges) {
  // Commits the growth done in SetUp; otherwise the rollback below would undo the 20 pages as
  // well.
  ok(p->commit());
  ok(p->begin_write());
  ok(free_page(*p, 9));
  ok(free_page(*p, 10));
  ok(p->rollback());
  EXPECT_EQ(header(kHeaderFreelistHead), 0u);
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  ok(p->begin_write());
}

}  // namespace
}  // namespace ravezeveze

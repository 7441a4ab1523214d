// Integrity checker: a clean tree, then one crafted defect per message group.
// Defects are made inside an open write transaction, which the checker sees
// through the pager, and are never committed.
#include "check.h"

#include <gtest/gtest.h>

#include "btree/cursor.h"
#include "btree/overflow.h"
#include "freelist.h"
#include "ravezeveze/bytes.h"
#include "store_fixture.h"

namespace ravezeveze {
namespace {

using namespace btree;
using test::bytes_of;
using test::ok;
using Texts = std::vector<std::string>;

// Root over leaves A = {1, 2, 3} (3 spilled to a three-page chain) and B = {4}.
class CheckTest : public test::StoreTest {
 protected:
  // The payload sizes set the tree's shape: rows 1 and 2 sit in leaf A with their 4000 bytes, row
  // 3 leaves only a pointer there because its 20000 bytes spill, and row 4 lands in a second leaf.
  // The asserts pin that shape, since the tests edit a_, b_ and chain_ by page number. The clean
  // check runs before begin_write, so a message in a test stems from that test's own edits.
  void SetUp() override {
    StoreTest::SetUp();
    root_ = ok(store().create_tree());
    Tree t(store(), root_);
    ok(t.insert(1, bytes_of(4000)));
    ok(t.insert(2, bytes_of(4000)));
    ok(t.insert(3, bytes_of(20000)));
    ok(t.insert(4, bytes_of(4000)));
    InteriorNode top = ok(read_interior_node(page(root_)));
    ASSERT_EQ(top.keys, std::vector<std::int64_t>{4});
    a_ = top.children[0];
    b_ = top.children[1];
    RawLeafCell c = ok(read_leaf_cell_raw(page(a_), 2, kInlineLimit));
    ASSERT_TRUE(c.spilled);
    chain_ = ok(read_spilled_pointer(page(a_), c.payload_offset));
    ASSERT_EQ(check(), Texts{});
    ok(pager().begin_write());
  }
  void TearDown() override { ok(pager().rollback()); }

  // Root 0 stands for root_, so page 0 cannot be tried as a root through this helper. Pages 2 and
  // 3 are passed as reserved; UnformattedRootPage calls the checker itself because page 3 is its
  // root.
  Texts check(std::uint32_t root = 0) { return ok(check_integrity_with_reserved(pager(), root ? root : root_, {2, 3})); }
  PageImage page(std::uint32_t n) { return ok(pager().read_page(n)); }
  void put_page(std::uint32_t n, const PageImage& img) { ok(pager().write_page(n, img)); }
  // Rebuilds the whole page, so a cell that is not listed is gone afterwards. The views only
  // borrow from cells, which must outlive the write.
  void leaf(std::uint32_t n, const std::vector<Bytes>& cells, std::uint32_t sibling) {
    std::vector<ByteView> views(cells.begin(), cells.end());
    put_page(n, ok(write_leaf_from_raw(views, sibling)));
  }
  // Changes one big-endian field and keeps the rest of the page. The tests use offset 0 for an
  // overflow page's next link, 4 for a freelist trunk's leaf count and 8 for a leaf's sibling
  // link.
  void set_u32(std::uint32_t n, std::size_t off, std::uint32_t v) {
    PageImage img = page(n);
    put_be32(img.data() + off, v);
    put_page(n, img);
  }
  std::string s(std::uint32_t n) { return std::to_string(n); }
  // Read from the header at each call, so an expected text follows a count changed earlier in the
  // same test.
  std::string db_size() { return s(ok(pager().read_header_u32(kHeaderDbSize))); }
  // The three chain pages in chain order.
  std::vector<std::uint32_t> chain() {
    std::vector<std::uint32_t> out;
    // The first four bytes of an overflow page name the next one and 0 ends the chain. A link that
    // leads back would never reach 0, so tests take this list before they bend a link.
    for (std::uint32_t p = chain_; p != 0; p = get_be32(page(p).data())) out.push_back(p);
    return out;
  }

  std::uint32_t root_ = 0, a_ = 0, b_ = 0, chain_ = 0;
};

TEST_F(CheckTest, HeaderAndRootChecks) {
  EXPECT_EQ(check(0xFFFF), Texts{"page 65535: root page number out of allocated range (db_size=" + db_size() + ")"});
  ok(pager().update_header_u32(kHeaderDbSize, 0));
  Texts found = check();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), "db_size=0: invalid (must be >= 1)");
  EXPECT_TRUE(found.front().starts_with("file has "));  // C1: the file is longer than 0 pages
}

TEST_F(CheckTest, UnformattedRootPage) {
  PageImage zero(kPageSize, 0);
  // A zeroed page has 0x00 as its type byte. Lowering the page count to 3 keeps this page the last
  // one in range, so the checker gets as far as reading it.
  put_page(3, zero);
  ok(pager().update_header_u32(kHeaderDbSize, 3));
  Texts found = ok(check_integrity_with_reserved(pager(), 3, {2}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[1], "page 3: integrity violation: unknown page-type byte 0x00");
}

TEST_F(CheckTest, OrphanAndFreelistAccounting) {
  std::uint32_t orphan = ok(pager().extend_file());
  put_page(orphan, PageImage(kPageSize, 0));
  // The freelist is still empty, so the claimed 5 disagrees with a real count of 0. The exact
  // match also shows that the orphan's zeroed content draws no message of its own.
  ok(pager().update_header_u32(kHeaderFreePageCount, 5));
  EXPECT_EQ(check(), (Texts{"page " + s(orphan) +
                                ": allocated but not reachable from the tree and not on the freelist (orphaned page)",
                            "freelist count mismatch: header says 5, actual freelist has 0 pages"}));
}

// A header claiming pages that exist nowhere gets one line for the missing
// range instead of an orphan line per page (4 billion of them here).
TEST_F(CheckTest, HeaderClaimingPagesPastTheFile) {
  std::uint32_t real = ok(pager().read_header_u32(kHeaderDbSize));
  ok(pager().update_header_u32(kHeaderDbSize, 0xFFFFFFFF));
  Texts found = check();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found.front().starts_with("pages ")) << found.front();
  EXPECT_TRUE(found.front().ends_with(" to 4294967295: past the end of the file and its log (header db_size=4294967295)"))
      << found.front();
  EXPECT_LT(found.size(), 20u);
  // Pages appended inside the transaction are still listed one by one.
  ok(pager().update_header_u32(kHeaderDbSize, real));
  std::uint32_t orphan = ok(pager().extend_file());
  put_page(orphan, PageImage(kPageSize, 0));
  EXPECT_EQ(check(), Texts{"page " + s(orphan) +
                           ": allocated but not reachable from the tree and not on the freelist (orphaned page)"});
}

TEST_F(CheckTest, FreelistCorruptionAndDoubleUse) {
  // B goes on the freelist while still in the tree: a trunk must exist first.
  std::uint32_t spare = ok(pager().extend_file());
  // The spare page becomes the trunk, so freeing B only adds its number to the trunk's list. B's
  // content stays a readable leaf, which leaves the double use as the one message.
  ok(free_page(pager(), spare));
  ok(free_page(pager(), b_));
  EXPECT_EQ(check(), Texts{"pages on both the live tree and the freelist: [" + s(b_) + "]"});
  set_u32(spare, 4, 9999);  // leaf count past the trunk's capacity
  Texts found = check();
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0], "freelist corruption: freelist corruption: trunk leaf_count 9999 exceeds capacity 2045");
}

TEST_F(CheckTest, MisroutedKeyAndGlobalOrder) {
  // The separator 4 is B's lower bound, so key 0 breaks it. The walk also yields 1, 2, 3, 0, which
  // stops rising at position 3, hence the second message.
  leaf(b_, {encode_inline_cell(0, Bytes{1})}, 0);
  EXPECT_EQ(check(), (Texts{"page " + s(b_) + ": leaf key 0 below subtree lower bound 4 (misrouting separator)",
                            "cross-page key ordering violation: global key sequence not strictly ascending at "
                            "position 3 (key[2]=3, key[3]=0)"}));
  // Both keys respect the lower bound 4, so the first message is about their order inside the
  // leaf.
  leaf(b_, {encode_inline_cell(9, Bytes{1}), encode_inline_cell(5, Bytes{1})}, 0);
  EXPECT_EQ(check()[0], "page " + s(b_) + ": leaf keys not strictly in order at position 1 (keys[0]=9, keys[1]=5)");
}

TEST_F(CheckTest, UpperBoundAndCellDecodeError) {
  PageImage img = page(a_);
  put_be16(img.data() + 12, 5);  // cell 0's pointer inside the header
  put_page(a_, img);
  leaf(b_, {encode_inline_cell(4, Bytes{1})}, 0);
  InteriorNode top = ok(read_interior_node(page(root_)));
  // Lowering the separator to 3 makes 3 the exclusive upper bound of A, which still holds key 3.
  // Cell 0 is unreadable by now, yet the bound check still reaches key 3 in a later cell, so one
  // bad cell does not end the look at its leaf.
  put_page(root_, ok(write_interior_node({3}, top.children)));
  Texts found = check();
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], "page " + s(a_) + ": cell 0 decode error: integrity violation: leaf cell 0 pointer 5 outside "
                                        "usable area");
  EXPECT_EQ(found[1], "page " + s(a_) + ": leaf key 3 at/above subtree upper bound 3 (misrouting separator)");
}

TEST_F(CheckTest, SiblingChain) {
  set_u32(a_, 8, 9999);
  EXPECT_EQ(check(), Texts{"leaf sibling link points to out-of-range page 9999 (db_size=" + db_size() + ")"});
  // A now points to B and B back to A, so the chain returns to A. Both links are then cleared,
  // which leaves a chain of A alone against a tree walk of A and B.
  set_u32(a_, 8, b_);
  set_u32(b_, 8, a_);
  EXPECT_EQ(check(), Texts{"leaf sibling chain cycle: page " + s(a_) + " visited twice"});
  set_u32(b_, 8, 0);
  set_u32(a_, 8, 0);
  EXPECT_EQ(check(), Texts{"leaf sibling chain order does not match tree-walk order: sibling=[" + s(a_) +
                           "], tree-walk=[" + s(a_) + ", " + s(b_) + "]"});
}

TEST_F(CheckTest, InteriorDefects) {
  // Two keys need three children, and page 0 fills the third slot, so one image carries both an
  // order defect and a child out of range.
  put_page(root_, ok(write_interior_node({4, 2}, {a_, b_, 0})));
  Texts found = check();
  EXPECT_EQ(found[0], "page " + s(root_) + ": interior keys not strictly in order at position 1 (keys[0]=4, keys[1]=2)");
  EXPECT_EQ(found[1], "page " + s(root_) + ": child page 0 out of allocated range (db_size=" + db_size() + ")");

  put_page(root_, ok(write_interior_node({4}, {a_, a_})));
  found = check();
  EXPECT_EQ(found[0], "page " + s(a_) + ": referenced more than once (cycle or double-reference)");

  // B becomes an interior node over A's twin: leaves at depths 1 and 2.
  std::uint32_t extra = ok(pager().extend_file());
  leaf(extra, {encode_inline_cell(5, Bytes{1})}, 0);
  set_u32(a_, 8, extra);
  put_page(root_, ok(write_interior_node({4}, {a_, b_})));
  // With no keys, B has the single child extra, whose leaf lies at depth 2 while A stays at depth
  // 1.
  put_page(b_, ok(write_interior_node({}, {extra})));
  found = check();
  EXPECT_EQ(found[0], "page " + s(root_) + ": subtrees have leaves at different depths (1 vs 2)");

  PageImage broken = page(b_);
  // The cell count at offset 3 goes from 0 to 1, which makes the pointer at offset 12 count as
  // cell 0.
  put_be16(broken.data() + 3, 1);
  put_be16(broken.data() + 12, 8186);
  put_page(b_, broken);
  found = check();
  EXPECT_EQ(found[0], "page " + s(b_) + ": interior decode error: integrity violation: interior cell 0 pointer 8186 "
                                        "outside usable area");
}

TEST_F(CheckTest, OverflowChains) {
  std::vector<std::uint32_t> pages = chain();
  ASSERT_EQ(pages.size(), 3u);
  std::string first = s(pages[0]);
  // Rewrites leaf A so that only the declared length of key 3 changes while the chain itself
  // stays. Its three pages hold 24552 bytes, 8184 each.
  auto with_declared = [&](std::uint64_t len) {
    leaf(a_, {encode_inline_cell(1, bytes_of(10)), encode_spilled_cell(3, len, pages[0])}, b_);
  };
  with_declared(30000);
  EXPECT_EQ(check(), Texts{"overflow chain starting at page " + first + ": collected 24552 bytes < declared 30000"});
  // 8200 bytes need two pages (8184 + 16), so the third is surplus and reported as leaked. Reading
  // the value back then fails as well, which gives the second message. With 20000 the excess is
  // 4552 bytes, less than a page.
  with_declared(8200);
  EXPECT_EQ(check(), (Texts{"overflow chain starting at page " + first +
                                ": 24552 bytes exceeds declared 8200 by a full page (leaked overflow pages)",
                            "overflow chain starting at page " + first +
                                ": reassembly error: integrity violation: overflow chain from page " + first +
                                ": exceeds declared 8200 bytes"}));
  with_declared(20000);
  set_u32(pages[2], 0, pages[1]);
  EXPECT_EQ(check()[0], "overflow chain cycle at page " + s(pages[1]));
  set_u32(pages[2], 0, 9999);
  EXPECT_EQ(check()[0], "overflow chain page 9999 out of range (db_size=" + db_size() + ")");
  set_u32(pages[2], 0, root_);
  EXPECT_EQ(check().back(), "pages are both B-tree nodes and overflow pages: [" + s(root_) + "]");
}

TEST_F(CheckTest, OverflowPageOnTheFreelist) {
  std::vector<std::uint32_t> pages = chain();
  std::uint32_t spare = ok(pager().extend_file());
  // As with B above, the spare page is freed first to serve as trunk, so the chain page becomes an
  // entry in its list.
  ok(free_page(pager(), spare));
  ok(free_page(pager(), pages[1]));
  EXPECT_EQ(check().back(), "pages are both on the freelist and overflow pages: [" + s(pages[1]) + "]");
}

}  // namespace
}  // namespace ravezeveze

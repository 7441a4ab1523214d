// Cursor, split, overflow chains and delete over a real store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <numeric>
#include <random>

#include "btree/cursor.h"
#include "btree/delete.h"
#include "btree/overflow.h"
#include "btree/split.h"
#include "check.h"
#include "freelist.h"
#include "ravezeveze/bytes.h"
#include "store_fixture.h"

namespace ravezeveze::btree {
namespace {

using ravezeveze::test::bytes_of;
using ravezeveze::test::ok;
using ravezeveze::test::ScopedEnv;

std::string msg(const StoreError& e) { return e.message(); }

class BtreeTest : public ravezeveze::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto r = store().create_tree();
    ASSERT_TRUE(r) << msg(r.error());
    root_ = *r;
    ASSERT_TRUE(pager().begin_write());
  }
  void TearDown() override {
    if (pager().tx_open()) {
      EXPECT_TRUE(pager().commit());
    }
  }
  Cursor cursor() { return Cursor(pager(), root_); }
  void put(std::int64_t key, const Bytes& value) {
    auto r = cursor().insert(key, value);
    ASSERT_TRUE(r) << msg(r.error());
  }
  void del(std::int64_t key) {
    auto r = cursor().remove(key);
    ASSERT_TRUE(r) << msg(r.error());
    ASSERT_TRUE(*r) << key;
  }
  PageImage page(std::uint32_t n) {
    auto r = pager().read_page(n);
    EXPECT_TRUE(r);
    return *r;
  }
  InteriorNode node(std::uint32_t n) { return *read_interior_node(page(n)); }
  std::vector<std::int64_t> keys_of(std::uint32_t n) { return *read_leaf_keys(page(n), kInlineLimit); }
  std::uint32_t header(std::size_t off) { return *pager().read_header_u32(off); }
  std::vector<std::string> violations() {
    auto r = check_integrity_with_reserved(pager(), root_, {2, 3});
    EXPECT_TRUE(r);
    return *r;
  }
  std::vector<std::int64_t> all_keys() {
    std::vector<std::int64_t> out;
    auto pairs = cursor().full_scan();
    EXPECT_TRUE(pairs);
    for (auto& [k, v] : *pairs) out.push_back(k);
    return out;
  }
  // Leaf pages of the tree, left to right along the sibling chain.
  std::vector<std::uint32_t> leaf_chain() {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = *cursor().leftmost_leaf(); p != 0; p = get_sibling(page(p))) out.push_back(p);
    return out;
  }

  std::uint32_t root_ = 0;
};

TEST(LeafMaxCells, ParsesTheVariable) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 9999}, {"+20", 20}, {"20", 20},   {"", 9999},   {"20 ", 9999}, {"-5", 9999},
      {"abc", 9999},        {"0", 0},    {"+", 9999},  {"-", 9999},  {" 7", 9999},  {"18446744073709551615", SIZE_MAX},
      {"18446744073709551616", 9999},
  };
  for (const auto& [value, cap] : cases) {
    ScopedEnv env("ZARVI_LEAF_MAX_CELLS", value);
    EXPECT_EQ(leaf_max_cells(), cap) << value.value_or("<unset>");
  }
}

TEST_F(BtreeTest, InsertGetReplaceAndScans) {
  EXPECT_EQ(*cursor().max_key(), std::nullopt);
  EXPECT_EQ(*cursor().get(1), std::nullopt);
  for (std::int64_t k : {std::int64_t{5}, std::int64_t{-3}, std::int64_t{9}, std::int64_t{7}, INT64_MIN, INT64_MAX}) put(k, bytes_of(10, static_cast<std::uint8_t>(k)));
  auto fresh = cursor().insert(7, Bytes{'n', 'e', 'w'});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);  // replaced
  EXPECT_EQ(**cursor().get(7), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(all_keys(), (std::vector<std::int64_t>{INT64_MIN, -3, 5, 7, 9, INT64_MAX}));
  EXPECT_EQ(**cursor().max_key(), INT64_MAX);

  auto range = cursor().range_scan(-3, 7);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 3u);
  EXPECT_EQ((*range)[0].first, -3);
  EXPECT_EQ((*range)[2].first, 7);
  EXPECT_TRUE(cursor().range_scan(5, 4)->empty());
  EXPECT_EQ(cursor().range_scan(7, 7)->size(), 1u);
  EXPECT_TRUE(cursor().range_scan(6, 6)->empty());

  std::vector<std::int64_t> want = {-3, -3, 4, 9, INT64_MAX};
  auto many = cursor().get_many(want);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0].first, -3);
  EXPECT_EQ((*many)[1].first, 9);
  EXPECT_EQ((*many)[2].first, INT64_MAX);
  EXPECT_TRUE(cursor().get_many({})->empty());

  auto absent = cursor().remove(4);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(BtreeTest, FullScanCountsOneScan) {
  put(1, Bytes{1});
  pager().reset_full_scan_count();
  ASSERT_TRUE(cursor().full_scan());
  put(2, Bytes{2});
  EXPECT_EQ(pager().full_scan_count(), 1u);
}

TEST_F(BtreeTest, OverflowValuesRoundTripAndReplaceFreesTheOldChain) {
  const std::size_t sizes[] = {8157, 8158, 8184, 8185, 16368, 40000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) put(static_cast<std::int64_t>(i), bytes_of(sizes[i], 3));
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(**cursor().get(static_cast<std::int64_t>(i)), bytes_of(sizes[i], 3)) << sizes[i];
  EXPECT_TRUE(violations().empty());

  std::uint32_t before = header(kHeaderDbSize);
  put(5, Bytes{1, 2});  // the 40000-byte chain (5 pages) goes to the freelist
  EXPECT_EQ(header(kHeaderFreePageCount), 5u);
  EXPECT_EQ(header(kHeaderDbSize), before);
  put(6, bytes_of(40000, 9));  // and is reused before the file grows
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  EXPECT_EQ(header(kHeaderDbSize), before);
  EXPECT_TRUE(violations().empty());
}

TEST_F(BtreeTest, OverflowChainSizes) {
  const std::pair<std::size_t, std::uint32_t> cases[] = {{8158, 1}, {8184, 1}, {8185, 2}, {16368, 2}, {16369, 3}};
  for (const auto& [len, pages] : cases) {
    std::uint32_t before = header(kHeaderDbSize);
    auto first = write_overflow_chain(pager(), bytes_of(len));
    ASSERT_TRUE(first);
    EXPECT_EQ(header(kHeaderDbSize) - before, pages) << len;
    PageImage last = page(*first + pages - 1);
    EXPECT_EQ(get_be32(last.data()), 0u);
    EXPECT_EQ(*read_overflow_chain(pager(), *first, len), bytes_of(len));
  }
  // 8185 bytes: the second page carries one byte and ends the chain.
  std::uint32_t first = *write_overflow_chain(pager(), bytes_of(8185));
  EXPECT_EQ(get_be32(page(first).data()), first + 1);
  EXPECT_EQ(page(first + 1)[4], bytes_of(8185)[8184]);
  EXPECT_EQ(page(first + 1)[5], 0);

  std::uint32_t size = header(kHeaderDbSize);
  EXPECT_EQ(msg(write_overflow_chain(pager(), Bytes{}).error()),
            "integrity violation: overflow: payload must be non-empty");
  EXPECT_EQ(header(kHeaderDbSize), size);
}

TEST_F(BtreeTest, OverflowChainUntrustedLinks) {
  std::uint32_t first = *write_overflow_chain(pager(), bytes_of(20000));  // 3 pages
  std::string f = std::to_string(first);
  EXPECT_EQ(msg(read_overflow_chain(pager(), first, 8000).error()),
            "integrity violation: overflow chain from page " + f + ": exceeds declared 8000 bytes");
  EXPECT_EQ(msg(read_overflow_chain(pager(), first, 30000).error()),
            "integrity violation: overflow chain from page " + f + ": collected 24552 of 30000 bytes");
  // The last page counts whole (8184 bytes) towards a longer declared length;
  // a huge declared length is never reserved up front.
  EXPECT_FALSE(read_overflow_chain(pager(), first, std::uint64_t{1} << 62));

  PageImage img = page(first + 1);
  put_be32(img.data(), first + 1);  // points to itself
  ASSERT_TRUE(pager().write_page(first + 1, img));
  EXPECT_EQ(msg(read_overflow_chain(pager(), first, 20000).error()),
            "integrity violation: overflow chain cycle at page " + std::to_string(first + 1));
  EXPECT_EQ(msg(free_overflow_chain(pager(), first).error()),
            "integrity violation: overflow chain cycle during free at page " + std::to_string(first + 1));

  std::uint32_t other = *write_overflow_chain(pager(), bytes_of(9000));
  img = page(other);
  put_be32(img.data(), 999);
  ASSERT_TRUE(pager().write_page(other, img));
  auto r = read_overflow_chain(pager(), other, 9000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::PageOutOfBounds);
  EXPECT_EQ(r.error().page_no(), 999u);
}

TEST_F(BtreeTest, CapReachedWithRoomGoesThroughTheSplitInPlace) {
  ScopedEnv env("ZARVI_LEAF_MAX_CELLS", "3");
  for (std::int64_t k = 1; k <= 4; ++k) put(k, Bytes{1});
  // The fourth cell still fits by bytes: one group, the root stays a leaf.
  EXPECT_EQ(*page_kind(page(root_)), PageKind::Leaf);
  EXPECT_EQ(keys_of(root_), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(header(kHeaderDbSize), root_);
}

TEST_F(BtreeTest, RootLeafSplitKeepsTheRootPage) {
  // Two 3000-byte values fit a leaf, the third does not: a root split.
  put(1, bytes_of(3000));
  put(2, bytes_of(3000));
  std::uint32_t next = header(kHeaderDbSize) + 1;
  put(3, bytes_of(3000));
  // New leaf first (group 1), then the page taking the root's old content.
  InteriorNode top = node(root_);
  EXPECT_EQ(top.keys, std::vector<std::int64_t>{3});
  EXPECT_EQ(top.children, (std::vector<std::uint32_t>{next + 1, next}));
  EXPECT_EQ(keys_of(next + 1), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(keys_of(next), std::vector<std::int64_t>{3});
  EXPECT_EQ(leaf_chain(), (std::vector<std::uint32_t>{next + 1, next}));
  EXPECT_TRUE(violations().empty());
}

TEST_F(BtreeTest, AppendLeavesTheOldLeafFullAndTheNewCellAlone) {
  for (std::int64_t k = 1; k <= 4; ++k) put(k, bytes_of(2000));  // 4 * 2004 + 20 fits
  put(5, bytes_of(2000));
  put(6, bytes_of(2000));
  InteriorNode top = node(root_);
  ASSERT_EQ(top.keys, std::vector<std::int64_t>{5});
  EXPECT_EQ(keys_of(top.children[0]), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(keys_of(top.children[1]), (std::vector<std::int64_t>{5, 6}));
  // The next append that overflows adds one separator equal to the new key.
  put(7, bytes_of(2000));
  put(8, bytes_of(2000));
  put(9, bytes_of(2000));
  top = node(root_);
  EXPECT_EQ(top.keys, (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(keys_of(top.children[2]), std::vector<std::int64_t>{9});
  EXPECT_TRUE(violations().empty());
}

TEST_F(BtreeTest, LargeCellInTheMiddleMakesThreeGroups) {
  put(1, bytes_of(4000));
  put(3, bytes_of(4000));
  ASSERT_EQ(*page_kind(page(root_)), PageKind::Leaf);
  std::uint32_t next = header(kHeaderDbSize) + 1;
  put(2, bytes_of(8000));
  InteriorNode top = node(root_);
  EXPECT_EQ(top.keys, (std::vector<std::int64_t>{2, 3}));
  // Groups 1 and 2 take new pages in order, then the root's content moves.
  EXPECT_EQ(top.children, (std::vector<std::uint32_t>{next + 2, next, next + 1}));
  EXPECT_EQ(all_keys(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(violations().empty());
}

TEST_F(BtreeTest, InteriorCapSplitsEvenWhenBytesFit) {
  ScopedEnv env("ZARVI_LEAF_MAX_CELLS", "2");
  // Three cells per leaf (cap 2 plus the split path packing by bytes would
  // take many): use 3000-byte values so each leaf holds two.
  for (std::int64_t k = 1; k <= 12; ++k) put(k, bytes_of(3000));
  for (const InteriorNode& n : {node(root_)}) EXPECT_LE(n.keys.size(), 2u);
  EXPECT_EQ(all_keys().size(), 12u);
  EXPECT_TRUE(violations().empty());
}

// A parent that must split takes the split from its page bytes when its cells
// are canonical. The pages it writes must be those of the decoded split,
// above all at the fit rule's edge (the merged node one byte short of, at and
// one byte past the page end) and at the cell cap.
TEST_F(BtreeTest, InteriorSplitFromPageBytesMatchesTheDecodedSplit) {
  constexpr std::uint64_t kBig = std::uint64_t{1} << 60;  // keys of 9-byte varints: 15-byte cells
  const std::uint32_t parent = root_;
  ASSERT_TRUE(pager().commit());
  // Pages parent..db_size after running `split`, then everything undone.
  auto outcome = [&](const std::function<Status()>& split) {
    EXPECT_TRUE(pager().begin_write());
    Status st = split();
    EXPECT_TRUE(st) << (st ? "" : msg(st.error()));
    std::vector<PageImage> pages;
    for (std::uint32_t n = parent; n <= header(kHeaderDbSize); ++n) pages.push_back(page(n));
    EXPECT_TRUE(pager().rollback());
    return pages;
  };
  struct Case {
    const char* name;
    int past_end;  // bytes the merged node takes beyond 8188
    std::size_t at;  // index of the split child
    std::size_t m;   // separators added
    const char* cap;
  } cases[] = {
      {"one short, first child", -1, 0, 1, nullptr}, {"exact fit, middle child", 0, 200, 1, nullptr},
      {"one past, middle child", 1, 200, 1, nullptr},  {"one past, last child", 1, 9999, 1, nullptr},
      {"two separators past", 14, 3, 2, nullptr},     {"two separators, last child", 2, 9999, 2, nullptr},
      {"a page exactly full, one cell over", 15, 200, 1, nullptr},
      {"cap splits a small node", -4000, 5, 1, "40"},  {"cap at the last child", -4000, 9999, 2, "40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> cap;
    if (c.cap) cap.emplace("ZARVI_LEAF_MAX_CELLS", c.cap);
    // Two small keys (1 to 9 varint bytes each) and n big ones make the
    // merged node 8188 + past_end bytes.
    std::vector<std::int64_t> keys;
    std::size_t target = static_cast<std::size_t>(8188 + c.past_end);
    for (std::size_t v1 = 1; v1 <= 9 && keys.empty(); ++v1)
      for (std::size_t v2 = 1; v2 <= 9 && keys.empty(); ++v2) {
        std::size_t small = 12 + (6 + v1) + (6 + v2);
        if (target < small || (target - small) % 15 != 0 || (target - small) / 15 < c.m + 1) continue;
        std::size_t n = (target - small) / 15 - c.m;
        std::uint64_t a = v1 == 1 ? 1 : std::uint64_t{1} << (7 * (v1 - 1)), b = std::uint64_t{1} << (7 * (v2 - 1));
        if (varint_len(a) != v1 || varint_len(b) != v2 || a >= b) continue;
        keys = {static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
        for (std::size_t i = 0; i < n; ++i) keys.push_back(static_cast<std::int64_t>(kBig + 1000 * i));
      }
    ASSERT_FALSE(keys.empty());
    std::vector<std::uint32_t> children(keys.size() + 1);
    std::iota(children.begin(), children.end(), 7000u);
    ASSERT_TRUE(pager().begin_write());
    ASSERT_TRUE(pager().write_page(parent, *write_interior_node(keys, children)));
    ASSERT_TRUE(pager().commit());

    std::size_t j = std::min(c.at, keys.size());
    std::vector<std::uint32_t> added;
    std::vector<std::int64_t> separators;
    for (std::size_t t = 0; t < c.m; ++t) {
      added.push_back(9000 + static_cast<std::uint32_t>(t));
      separators.push_back(static_cast<std::int64_t>(kBig + 1000 * j + 1 + t));  // 15-byte cells too
    }
    auto from_bytes =
        outcome([&] { return insert_run_into_interior(pager(), {}, parent, children[j], added, separators); });
    auto decoded = outcome([&]() -> Status {
      std::vector<std::int64_t> k = keys;
      std::vector<std::uint32_t> ch = children;
      k.insert(k.begin() + static_cast<std::ptrdiff_t>(j), separators.begin(), separators.end());
      ch.insert(ch.begin() + static_cast<std::ptrdiff_t>(j) + 1, added.begin(), added.end());
      if (k.size() > leaf_max_cells() || !interior_fits(k))
        return interior_split_and_insert(pager(), {}, parent, k, ch);
      return pager().write_page(parent, *write_interior_node(k, ch));
    });
    EXPECT_EQ(from_bytes.size() > 1, c.past_end > 0 || c.cap);  // a split allocates pages
    EXPECT_TRUE(from_bytes == decoded);
  }
}

TEST_F(BtreeTest, ZeroKeyInteriorReproducer) {
  // Cap 2 with 3000-byte values: the greedy interior split leaves a keyless
  // node over the newest leaf; deleting in that leaf must repair it.
  ScopedEnv env("ZARVI_LEAF_MAX_CELLS", "2");
  for (std::int64_t k = 1; k <= 7; ++k) put(k, bytes_of(3000, static_cast<std::uint8_t>(k)));
  ASSERT_TRUE(violations().empty());
  del(7);
  EXPECT_EQ(all_keys(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(**cursor().max_key(), 6);
  EXPECT_TRUE(violations().empty());
  for (std::int64_t k = 6; k >= 1; --k) {
    del(k);
    ASSERT_TRUE(violations().empty()) << k;
  }
  EXPECT_EQ(*page_kind(page(root_)), PageKind::Leaf);
  EXPECT_TRUE(all_keys().empty());
}

TEST_F(BtreeTest, ZeroKeyInteriorWithDefaultCap) {
  // Append two cells per leaf until the root's interior page splits: the
  // greedy split promotes the last key and leaves a keyless right node.
  std::int64_t k = 0;
  while (*page_kind(page(root_)) == PageKind::Leaf || *page_kind(page(node(root_).children[0])) == PageKind::Leaf) {
    put(++k, bytes_of(4000, 5));
    ASSERT_LT(k, 5000);
  }
  InteriorNode keyless = node(node(root_).children.back());
  ASSERT_TRUE(keyless.keys.empty());
  ASSERT_TRUE(violations().empty());
  for (std::int64_t j = k; j > k - 6; --j) {
    del(j);
    ASSERT_TRUE(violations().empty()) << j;
    EXPECT_EQ(**cursor().max_key(), j - 1);
  }
}

// A page's note lets the next change skip the pass over its cells, so a
// note that says more than the page holds would splice a page that is not
// canonical. Random inserts, replaces and deletes, spilled values among
// them; every note must say what a scan of its page finds.
TEST_F(BtreeTest, EveryNoteSaysWhatAScanOfItsPageFinds) {
  for (const char* cap : {static_cast<const char*>("6"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(cap ? cap : "default cap");
    std::optional<ScopedEnv> env;
    if (cap) env.emplace("ZARVI_LEAF_MAX_CELLS", cap);
    ASSERT_TRUE(pager().rollback());  // back to the empty tree
    ASSERT_TRUE(pager().begin_write());
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> present;
    const std::size_t sizes[] = {20, 100, 900, 9000};
    auto check_notes = [&] {
      for (std::uint32_t n = 2; n <= header(kHeaderDbSize); ++n) {
        PageRef ref = *pager().read_page_ref(n);
        std::uint32_t note = ref.note();
        if (note == 0) continue;
        if (note & kInteriorNoteBit) {
          auto scan = scan_interior(ref);
          ASSERT_TRUE(scan) << n;
          EXPECT_TRUE(scan->canonical) << n;
          EXPECT_EQ(interior_note(scan->used), note) << n;
        } else {
          auto scan = scan_leaf(ref);
          ASSERT_TRUE(scan) << n;
          EXPECT_EQ(leaf_note(*scan), note) << n;
        }
      }
    };
    for (int op = 1; op <= 3000; ++op) {
      if (!present.empty() && rng() % 5 == 0) {
        std::size_t at = rng() % present.size();
        del(present[at]);
        present[at] = present.back();
        present.pop_back();
      } else {
        std::int64_t key = rng() % 4 == 0 && !present.empty() ? present[rng() % present.size()]
                                                              : static_cast<std::int64_t>(rng() >> 2);
        put(key, bytes_of(sizes[rng() % 4], static_cast<std::uint8_t>(op)));
        present.push_back(key);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
      }
      if (op % 500 == 0) check_notes();
    }
    EXPECT_TRUE(violations().empty());
  }
}

TEST_F(BtreeTest, CorruptLinksEndInErrorsNotLoops) {
  for (std::int64_t k = 1; k <= 3; ++k) put(k, bytes_of(3000));
  InteriorNode top = node(root_);
  ASSERT_EQ(top.children.size(), 2u);
  std::uint32_t left = top.children[0], right = top.children[1];
  // A sibling cycle: scans stop after as many leaves as the file has pages.
  ASSERT_TRUE(write_sibling(pager(), right, left));
  std::string cycle = "integrity violation: leaf chain: more leaves than pages at page ";
  EXPECT_TRUE(test::err(cursor().full_scan()).starts_with(cycle));
  EXPECT_TRUE(test::err(cursor().range_scan(0, 100)).starts_with(cycle));
  ASSERT_TRUE(write_sibling(pager(), right, 0));
  // An interior page listing its own ancestor: the descent refuses it.
  ASSERT_TRUE(pager().write_page(right, *write_interior_node({}, {root_})));
  std::string ancestor = "integrity violation: descent: page " + std::to_string(root_) + " is its own ancestor";
  EXPECT_EQ(test::err(cursor().get(9)), ancestor);
  EXPECT_EQ(test::err(cursor().max_key()), ancestor);
  EXPECT_EQ(test::err(cursor().insert(9, Bytes{1})), ancestor);
}

TEST_F(BtreeTest, DeleteFreesSpilledChainAndEmptiesTheRootLeaf) {
  put(1, bytes_of(20000));
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  del(1);
  EXPECT_EQ(header(kHeaderFreePageCount), 3u);
  EXPECT_EQ(*page_kind(page(root_)), PageKind::Leaf);
  EXPECT_EQ(read_leaf_header(page(root_)).cell_count, 0);
  EXPECT_TRUE(violations().empty());
}

TEST_F(BtreeTest, MergeAtExactlyAFullPageAndRedistributeOneByteOver) {
  // Leaves {1, 2} and {3}. Deleting 2 leaves {1} under half a page; {3}
  // cannot lend, so the two join when 12 + 2*2 + 4003 + (4 + p3 + 1) <= 8188.
  for (std::size_t p3 : {4166u, 4167u}) {
    SCOPED_TRACE(p3);
    ASSERT_TRUE(pager().commit());
    root_ = *store().create_tree();
    ASSERT_TRUE(pager().begin_write());
    put(1, bytes_of(4000));
    put(2, bytes_of(100));
    put(3, bytes_of(p3));
    InteriorNode top = node(root_);
    ASSERT_EQ(top.keys, std::vector<std::int64_t>{3});
    std::uint32_t left = top.children[0], right = top.children[1];
    std::uint32_t free_before = header(kHeaderFreePageCount);
    del(2);
    if (p3 == 4166) {
      // Merged into the left page; the parent lost its only key, so the root
      // collapsed onto the merged leaf. Both other pages are free.
      EXPECT_EQ(*page_kind(page(root_)), PageKind::Leaf);
      EXPECT_EQ(keys_of(root_), (std::vector<std::int64_t>{1, 3}));
      EXPECT_EQ(*leaf_used_bytes(page(root_)), 8188u);
      EXPECT_EQ(header(kHeaderFreePageCount), free_before + 2);
    } else {
      // Redistributed: same two leaves, linked, separator the right's first key.
      top = node(root_);
      EXPECT_EQ(top.keys, std::vector<std::int64_t>{3});
      EXPECT_EQ(top.children, (std::vector<std::uint32_t>{left, right}));
      EXPECT_EQ(keys_of(left), std::vector<std::int64_t>{1});
      EXPECT_EQ(get_sibling(page(left)), right);
      EXPECT_EQ(header(kHeaderFreePageCount), free_before);
    }
    EXPECT_EQ(**cursor().get(3), bytes_of(p3));
  }
}

TEST_F(BtreeTest, RightSiblingLendsFirst) {
  // Leaves {1..6} and {7..12} of 1205-byte cells. Deleting 5 and 6 leaves
  // 4 cells (6032 bytes, over half a page): no underflow at the default cap.
  for (std::int64_t k = 1; k <= 12; ++k) put(k, bytes_of(1200));
  InteriorNode top = node(root_);
  ASSERT_EQ(top.keys, std::vector<std::int64_t>{7});
  del(6);
  del(5);
  EXPECT_EQ(keys_of(top.children[0]), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(node(root_).keys, std::vector<std::int64_t>{7});
}

TEST_F(BtreeTest, CapTenThresholds) {
  ScopedEnv env("ZARVI_LEAF_MAX_CELLS", "10");
  for (std::int64_t k = 1; k <= 12; ++k) put(k, bytes_of(1200));
  InteriorNode top = node(root_);
  ASSERT_EQ(top.keys, std::vector<std::int64_t>{7});
  del(6);  // 5 cells: not below 10 / 2
  EXPECT_EQ(node(root_).keys, std::vector<std::int64_t>{7});
  del(5);  // 4 < 5 underflows though over half a page; 6 > 5 lends
  EXPECT_EQ(keys_of(top.children[0]), (std::vector<std::int64_t>{1, 2, 3, 4, 7}));
  EXPECT_EQ(keys_of(top.children[1]), (std::vector<std::int64_t>{8, 9, 10, 11, 12}));
  EXPECT_EQ(node(root_).keys, std::vector<std::int64_t>{8});
  // Now the right holds 5, which is not more than 5: no lending. They are
  // redistributed at the byte midpoint (first of the equal split points).
  del(4);
  EXPECT_EQ(keys_of(top.children[0]), (std::vector<std::int64_t>{1, 2, 3, 7}));
  EXPECT_EQ(node(root_).keys, std::vector<std::int64_t>{8});
  EXPECT_TRUE(violations().empty());

  // The thresholds themselves.
  EXPECT_TRUE(interior_underflows_node({1, 2, 3, 4}));
  EXPECT_FALSE(interior_underflows_node({1, 2, 3, 4, 5}));
  EXPECT_TRUE(interior_underflows_node({}));
}

TEST_F(BtreeTest, DeletingEverythingCollapsesAllLevels) {
  ScopedEnv env("ZARVI_LEAF_MAX_CELLS", "3");
  for (std::int64_t k = 1; k <= 60; ++k) put(k, bytes_of(2500));
  ASSERT_EQ(*page_kind(page(node(root_).children[0])), PageKind::Interior);  // three levels at least
  ASSERT_TRUE(violations().empty());
  std::mt19937 rng(7);
  std::vector<std::int64_t> order(60);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), rng);
  for (std::int64_t k : order) {
    del(k);
    ASSERT_TRUE(violations().empty()) << k;
  }
  EXPECT_EQ(*page_kind(page(root_)), PageKind::Leaf);
  // Everything but the header, the reserved pages and the root is free.
  EXPECT_EQ(header(kHeaderFreePageCount), header(kHeaderDbSize) - 4);
}

// A run of rewrites routed along the last descent, or written a leaf at a
// time (replace_each), must write what the same rewrites write one by one
// from the root: the same pages with the same bytes, through growing,
// shrinking, same-size and unchanged values, spilled ones, new keys that
// split leaves and interior pages, and trees that deletes merged in between.
TEST(TreeRunTest, WritesTheSameFileAsPlainInserts) {
  enum class Order { Ascending, Descending, Shuffled };
  struct Case {
    const char* cap;  // ZARVI_LEAF_MAX_CELLS: a small cap makes deep trees
    Order order;
    std::uint32_t seed;
    bool each = false;  // through replace_each, in runs of random length
  };
  const Case cases[] = {
      {nullptr, Order::Ascending, 1},       {nullptr, Order::Shuffled, 2},     {"6", Order::Ascending, 3},
      {"6", Order::Descending, 4},          {"4", Order::Shuffled, 5},         {"5", Order::Ascending, 6},
      {nullptr, Order::Ascending, 7, true}, {"6", Order::Ascending, 8, true},  {"4", Order::Shuffled, 9, true},
      {nullptr, Order::Shuffled, 10, true}, {"5", Order::Descending, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << (c.cap ? c.cap : "default") << " seed " << c.seed);
    std::optional<ScopedEnv> cap;
    if (c.cap) cap.emplace("ZARVI_LEAF_MAX_CELLS", c.cap);
    std::mt19937 rng(c.seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto value = [&]() {
      const std::uint32_t kind = pick(20);
      std::size_t n = kind == 0 ? 8200 + pick(12000) : kind < 3 ? 1000 + pick(4000) : 1 + pick(120);
      return bytes_of(n, static_cast<std::uint8_t>(pick(250) + 1));
    };
    test::TempDir dir;
    std::unique_ptr<Store> plain = ok(Store::open(dir.file("plain")));
    std::unique_ptr<Store> run = ok(Store::open(dir.file("run")));
    const std::uint32_t root = ok(plain->create_tree());
    ASSERT_EQ(ok(run->create_tree()), root);
    std::map<std::int64_t, Bytes> held;
    auto both = [&](auto&& change) {
      ok(plain->begin_write());
      ok(run->begin_write());
      change();
      ok(plain->commit());
      ok(run->commit());
      ASSERT_EQ(test::read_file(dir.file("plain")), test::read_file(dir.file("run")));
    };
    both([&] {
      for (std::int64_t k = 0; k < 1500; k += 1 + pick(3)) {
        Bytes v = value();
        ok(Tree(*plain, root).insert(k, v));
        ok(Tree(*run, root).insert(k, v));
        held[k] = v;
      }
    });
    for (int round = 0; round < 6; ++round) {
      // Deletes between statements merge and rebalance leaves.
      both([&] {
        for (auto it = held.begin(); it != held.end();) {
          if (pick(6) != 0) {
            ++it;
            continue;
          }
          ok(Tree(*plain, root).remove(it->first));
          ok(Tree(*run, root).remove(it->first));
          it = held.erase(it);
        }
      });
      // One statement's rewrites: most held keys, a few new ones among them.
      std::vector<std::int64_t> keys;
      for (const auto& [k, size] : held)
        if (pick(5) != 0) keys.push_back(k);
      for (int i = 0; i < 60; ++i) keys.push_back(static_cast<std::int64_t>(pick(1600)));
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      if (c.order == Order::Descending) std::reverse(keys.begin(), keys.end());
      if (c.order == Order::Shuffled) std::shuffle(keys.begin(), keys.end(), rng);
      // Same size, grown, shrunk, spilled or unchanged, as SET makes them.
      std::vector<Bytes> values;
      for (std::int64_t k : keys) {
        auto at = held.find(k);
        const std::uint32_t kind = pick(6);
        values.push_back(at != held.end() && kind == 0   ? at->second
                         : at != held.end() && kind < 3 ? bytes_of(at->second.size(), static_cast<std::uint8_t>(pick(250) + 1))
                                                         : value());
        held[k] = values.back();
      }
      both([&] {
        TreeRun writer(Tree(*run, root));
        for (std::size_t i = 0; i < keys.size();) {
          ok(Tree(*plain, root).insert(keys[i], values[i]));
          if (!c.each) {
            ok(writer.insert(keys[i], values[i]));
            ++i;
            continue;
          }
          const std::size_t n = std::min<std::size_t>(keys.size() - i, 1 + pick(300));
          for (std::size_t j = i + 1; j < i + n; ++j) ok(Tree(*plain, root).insert(keys[j], values[j]));
          std::vector<ByteView> views(values.begin() + static_cast<std::ptrdiff_t>(i),
                                      values.begin() + static_cast<std::ptrdiff_t>(i + n));
          ok(writer.replace_each(std::span(keys).subspan(i, n), views));
          i += n;
        }
      });
    }
    // Outside a transaction each write commits on its own, as an insert does.
    if (c.each) {
      std::vector<std::int64_t> keys;
      std::vector<Bytes> values;
      for (const auto& [k, v] : held)
        if (keys.size() < 5) {
          keys.push_back(k);
          values.push_back(bytes_of(v.size() + 3, 9));
        }
      for (std::size_t i = 0; i < keys.size(); ++i) ok(Tree(*plain, root).insert(keys[i], values[i]));
      TreeRun writer(Tree(*run, root));
      ok(writer.replace_each(keys, std::vector<ByteView>(values.begin(), values.end())));
      for (std::size_t i = 0; i < keys.size(); ++i) held[keys[i]] = values[i];
      ASSERT_EQ(test::read_file(dir.file("plain")), test::read_file(dir.file("run")));
    }
    EXPECT_EQ(ok(Tree(*run, root).count_cells()), held.size());
  }
}

// A run that fails at any read, write or sync, inside the rewrites or at
// their commit, rolls back to the file before it, and the same rewrites made
// again through that run afterwards write what plain inserts write.
TEST(TreeRunTest, AFailedRunRollsBackAsPlainInsertsDo) {
  ScopedEnv cap("ZARVI_LEAF_MAX_CELLS", "6");
  for (const bool each : {false, true})
  for (const bool wal : {false, true}) {
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(::testing::Message() << (wal ? "wal" : "journal") << (each ? " replace_each" : " insert")
                                        << " failing op " << fail_at);
      test::TempDir dir;
      std::unique_ptr<Store> plain = ok(Store::open(dir.file("plain")));
      std::unique_ptr<Store> run = ok(Store::open(dir.file("run")));
      if (wal) {
        ok(plain->enable_wal_mode());
        ok(run->enable_wal_mode());
      }
      const std::uint32_t root = ok(plain->create_tree());
      ASSERT_EQ(ok(run->create_tree()), root);
      std::mt19937 rng(7);
      auto value = [&](std::size_t n) { return bytes_of(n, static_cast<std::uint8_t>(rng() % 250 + 1)); };
      ok(plain->begin_write());
      ok(run->begin_write());
      for (std::int64_t k = 0; k < 120; k += 2) {
        Bytes v = value(k % 30 == 0 ? 9000 : 40);
        ok(Tree(*plain, root).insert(k, v));
        ok(Tree(*run, root).insert(k, v));
      }
      ok(plain->commit());
      ok(run->commit());
      // Rewrites and new keys between them: leaves split, chains come and go.
      std::vector<std::pair<std::int64_t, Bytes>> rewrites;
      for (std::int64_t k = 30; k < 90; ++k) rewrites.emplace_back(k, value(k % 17 == 0 ? 9000 : 20 + k % 60));
      auto contents = [&](Store& s) {
        std::vector<std::pair<std::int64_t, Bytes>> out;
        for (std::int64_t k = 0; k < 120; ++k)
          if (auto v = ok(Tree(s, root).get(k))) out.emplace_back(k, *v);
        return out;
      };
      const auto before = contents(*run);
      // Both reopened: the run reads pages cold, as it goes.
      plain.reset();
      run.reset();
      plain = ok(Store::open(dir.file("plain")));
      run = ok(Store::open(dir.file("run")));

      bool failed = false, fired = false;
      TreeRun writer(Tree(*run, root));
      {
        int ops = 0;
        test::FaultHookGuard guard([&](io::testing::Op op, int, std::string_view) {
          const bool counted = op == io::testing::Op::Read || op == io::testing::Op::Write ||
                               op == io::testing::Op::Sync || op == io::testing::Op::DataSync;
          if (!counted || ++ops != fail_at) return 0;
          fired = true;
          return EIO;
        });
        ok(run->begin_write());
        if (each) {
          std::vector<std::int64_t> keys;
          std::vector<ByteView> values;
          for (const auto& [k, v] : rewrites) {
            keys.push_back(k);
            values.push_back(v);
          }
          failed = !writer.replace_each(keys, values);
        } else {
          for (const auto& [k, v] : rewrites)
            if (!writer.insert(k, v)) {
              failed = true;
              break;
            }
        }
        if (!failed) failed = !run->commit();
      }
      if (!fired) break;  // every read, write and sync of the run was failed once
      // Made again from the last key back: the first goes where a run that
      // failed at its commit went last.
      if (failed) std::reverse(rewrites.begin(), rewrites.end());
      ok(plain->begin_write());
      for (const auto& [k, v] : rewrites) ok(Tree(*plain, root).insert(k, v));
      ok(plain->commit());
      if (failed) {
        (void)run->rollback();
        EXPECT_EQ(contents(*run), before);
        ok(run->begin_write());
        for (const auto& [k, v] : rewrites) ok(writer.insert(k, v));
        ok(run->commit());
      }  // else failed after the durable point: the run stands
      EXPECT_EQ(contents(*run), contents(*plain));
      EXPECT_EQ(ok(run->check_integrity(root)), std::vector<std::string>{});
      if (wal) {
        ok(plain->checkpoint());
        ok(run->checkpoint());
      }
      ASSERT_EQ(test::read_file(dir.file("plain")), test::read_file(dir.file("run")));
    }
  }
}

}  // namespace
}  // namespace ravezeveze::btree

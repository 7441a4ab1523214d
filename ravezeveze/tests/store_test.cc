// Store and Tree facade: autocommit, transactions, the cell-count cache, and a
// model-based randomized test against an in-memory map.
#include "ravezeveze/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "btree/cursor.h"
#include "btree/overflow.h"
#include "ravezeveze/bytes.h"
#include "store_fixture.h"

namespace ravezeveze {
namespace {

using io::testing::Op;
using test::bytes_of;
using test::err;
using test::ok;
using test::ScopedEnv;

class FacadeTest : public test::StoreTest {
 protected:
  std::uint32_t new_tree() { return ok(store().create_tree()); }
  std::uint32_t header(std::size_t off) { return ok(pager().read_header_u32(off)); }
  // Fails the one write to the database file that follows the first `allowed`.
  // Closes the store; (pages, FNV-1a digest) of the file less its commit counter.
  std::pair<std::size_t, std::uint64_t> closed_file_digest() {
    store_.reset();
    Bytes file = test::content_of(db_path());
    std::uint64_t digest = 0xcbf29ce484222325;
    for (std::uint8_t b : file) digest = (digest ^ b) * 0x100000001b3;
    return {file.size() / kPageSize, digest};
  }
  test::FaultHookGuard fail_db_write_after(int allowed) {
    std::string db = std::filesystem::canonical(db_path()).string();
    return test::FaultHookGuard([db, allowed, n = 0](Op op, int fd, std::string_view) mutable {
      if (op != Op::Write || test::fd_path(fd) != db) return 0;
      return n++ == allowed ? EIO : 0;
    });
  }
};

TEST_F(FacadeTest, CreateTreeAppendsPages) {
  EXPECT_EQ(new_tree(), 4u);
  EXPECT_EQ(new_tree(), 5u);
  // Pages on the freelist are not used for roots.
  Tree t(store(), 4);
  ok(t.insert(1, bytes_of(9000)));
  ok(t.insert(1, Bytes{1}));
  ASSERT_EQ(header(kHeaderFreePageCount), 2u);
  std::uint32_t n = ok(store().db_size());
  EXPECT_EQ(new_tree(), n + 1);
  // A tree created in a rolled-back transaction leaves nothing behind.
  ok(store().begin_write());
  EXPECT_EQ(new_tree(), n + 2);
  ok(store().rollback());
  EXPECT_EQ(ok(store().db_size()), n + 1);
  EXPECT_EQ(new_tree(), n + 2);
}

TEST_F(FacadeTest, CountCellsCache) {
  Tree t(store(), new_tree());
  EXPECT_EQ(ok(t.count_cells()), 0u);
  for (std::int64_t k = 1; k <= 5; ++k) ok(t.insert(k, Bytes{1}));
  ok(t.insert(3, Bytes{2}));  // a replacement
  // Corrupting the leaf level would show a recount: the cached value is used.
  EXPECT_EQ(ok(t.count_cells()), 5u);
  EXPECT_TRUE(ok(t.remove(2)));
  EXPECT_FALSE(ok(t.remove(42)));
  EXPECT_EQ(ok(t.count_cells()), 4u);

  // Saturation at 0.
  Tree empty(store(), new_tree());
  EXPECT_EQ(ok(empty.count_cells()), 0u);
  store().adjust_cell_count(empty.root(), -1);
  EXPECT_EQ(ok(empty.count_cells()), 0u);
}

TEST_F(FacadeTest, RollbackRestoresCountsOfBegin) {
  Tree a(store(), new_tree());
  Tree b(store(), new_tree());
  ok(a.insert(1, Bytes{1}));
  ok(b.insert(1, Bytes{1}));
  EXPECT_EQ(ok(a.count_cells()), 1u);
  ok(store().begin_write());
  EXPECT_EQ(err(store().begin_write()), "integrity violation: begin_write: a transaction is already open");
  ok(a.insert(2, Bytes{2}));
  ok(a.insert(3, Bytes{3}));
  ok(b.insert(2, Bytes{2}));
  EXPECT_EQ(ok(a.count_cells()), 3u);
  EXPECT_EQ(ok(b.count_cells()), 2u);  // first counted inside the transaction
  ok(store().rollback());
  EXPECT_EQ(ok(a.count_cells()), 1u);
  EXPECT_EQ(ok(b.count_cells()), 1u);  // recounted
  EXPECT_EQ(ok(a.full_scan()).size(), 1u);

  // A failed commit keeps the begin-time copy for the rollback.
  ok(store().begin_write());
  ok(a.insert(7, bytes_of(100)));
  EXPECT_EQ(ok(a.count_cells()), 2u);
  {
    test::FaultHookGuard guard([](Op op, int, std::string_view) { return op == Op::Sync ? EIO : 0; });
    EXPECT_FALSE(store().commit());
  }
  ok(store().rollback());
  EXPECT_EQ(ok(a.count_cells()), 1u);
  EXPECT_EQ(ok(a.get(7)), std::nullopt);

  // A rollback without a transaction empties the cache and succeeds.
  ok(store().rollback());
  EXPECT_EQ(ok(a.count_cells()), 1u);
}

TEST_F(FacadeTest, AutocommitIsDurableOnReturnTransactionOnlyAtCommit) {
  std::uint32_t root = new_tree();
  ok(Tree(store(), root).insert(1, bytes_of(20)));
  ok(store().begin_write());
  ok(Tree(store(), root).insert(2, bytes_of(20)));
  reopen();  // dropped without commit
  Tree t(store(), root);
  EXPECT_EQ(ok(t.get(1)), bytes_of(20));
  EXPECT_EQ(ok(t.get(2)), std::nullopt);
  ok(store().begin_write());
  ok(t.insert(2, bytes_of(20)));
  ok(store().commit());
  reopen();
  EXPECT_EQ(ok(Tree(store(), root).get(2)), bytes_of(20));
}

TEST_F(FacadeTest, AutocommitWritesTheSameBytesAsAnExplicitTransaction) {
  std::uint32_t root = new_tree();
  for (std::int64_t k = 0; k < 6; ++k) ok(Tree(store(), root).insert(k, bytes_of(2000 + 3000 * (k % 2))));
  ok(Tree(store(), root).remove(3));
  Bytes autocommitted = test::content_of(db_path());

  test::TempDir other;
  std::string path = other.file("db");
  {
    auto opened = ok(Store::open(path));
    Store& s = *opened;
    ok(s.begin_write());
    ASSERT_EQ(ok(s.create_tree()), root);
    for (std::int64_t k = 0; k < 6; ++k) ok(Tree(s, root).insert(k, bytes_of(2000 + 3000 * (k % 2))));
    ok(Tree(s, root).remove(3));
    ok(s.commit());
  }
  // The same pages; only the count of commits in page 1 differs.
  EXPECT_EQ(test::content_of(path), autocommitted);
}

TEST_F(FacadeTest, FailedAutocommitLeavesTheFileAsItWas) {
  // The change is made inside the transaction, so the journal holds the
  // before-image of every page it touched and a commit failing after part
  // of the database file was written is undone completely.
  std::uint32_t root = new_tree();
  Tree t(store(), root);
  ok(t.insert(1, bytes_of(3000)));
  ok(t.insert(2, bytes_of(3000)));
  Bytes before = test::read_file(db_path());
  {
    auto guard = fail_db_write_after(1);
    EXPECT_FALSE(t.insert(3, bytes_of(3000)));  // a root split: several pages
  }
  EXPECT_FALSE(pager().tx_open());
  EXPECT_EQ(test::read_file(db_path()), before);
  EXPECT_EQ(ok(t.count_cells()), 2u);
  EXPECT_EQ(ok(t.get(3)), std::nullopt);
  ok(t.insert(4, Bytes{4}));
  reopen();
  EXPECT_TRUE(ok(store().check_integrity(root)).empty());
  EXPECT_EQ(ok(Tree(store(), root).count_cells()), 3u);
}

TEST_F(FacadeTest, ChangeFailingPartWayIsRolledBackNotCommittedLater) {
  // Key 1's chain loops back on its first page after freeing two pages: the
  // replacement fails after changing the freelist. Those changes must not
  // reach the file with the next commit.
  std::uint32_t root = new_tree();
  Tree t(store(), root);
  ok(t.insert(1, bytes_of(20000)));  // a 3-page chain at pages root+1..root+3
  ok(store().begin_write());
  PageImage last = ok(pager().read_page(root + 3));
  put_be32(last.data(), root + 1);
  ok(pager().write_page(root + 3, last));
  ok(store().commit());

  EXPECT_EQ(err(t.insert(1, Bytes{9})),
            "integrity violation: overflow chain cycle during free at page " + std::to_string(root + 1));
  EXPECT_FALSE(pager().tx_open());
  ok(t.insert(2, Bytes{2}));  // commits whatever is pending
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  reopen();
  EXPECT_EQ(header(kHeaderFreePageCount), 0u);
  EXPECT_EQ(ok(Tree(store(), root).count_cells()), 2u);
}

TEST_F(FacadeTest, InsideATransactionAFailedChangeIsLeftToTheCaller) {
  std::uint32_t root = new_tree();
  Tree t(store(), root);
  ok(store().begin_write());
  ok(t.insert(1, bytes_of(20)));
  ok(t.insert(2, Bytes{}));  // an empty value is a value
  auto failed = Tree(store(), 999).insert(1, Bytes{1});     // past the page count
  EXPECT_FALSE(failed);
  EXPECT_TRUE(pager().tx_open());
  ok(store().commit());
  EXPECT_EQ(ok(t.count_cells()), 2u);
}

TEST_F(FacadeTest, CheckIntegrityReservesPagesTwoAndThree) {
  ok(store().begin_write());
  ok(btree::init_root_leaf(pager(), 3));
  ok(store().commit());
  EXPECT_TRUE(ok(store().check_integrity(3)).empty());
  std::uint32_t four = new_tree();
  std::uint32_t five = new_tree();
  EXPECT_EQ(ok(store().check_integrity(3)),
            (std::vector<std::string>{
                "page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)",
                "page 5: allocated but not reachable from the tree and not on the freelist (orphaned page)"}));
  EXPECT_EQ(ok(store().check_integrity(five)),
            std::vector<std::string>{
                "page " + std::to_string(four) +
                ": allocated but not reachable from the tree and not on the freelist (orphaned page)"});
}

TEST_F(FacadeTest, CountersAndUnlock) {
  Tree t(store(), new_tree());
  ok(t.insert(1, Bytes{1}));
  store().reset_full_scan_count();
  ok(t.full_scan());
  ok(t.full_scan());
  ok(t.insert(2, Bytes{1}));
  EXPECT_EQ(store().full_scan_count(), 2u);
  store().reset_full_scan_count();
  EXPECT_EQ(store().full_scan_count(), 0u);
  EXPECT_TRUE(store().is_open());
  ok(store().unlock());
  EXPECT_FALSE(store().is_open());
  EXPECT_EQ(err(t.insert(3, Bytes{1})), "io error: pager file already closed");
}

// Collects what visit_leaves hands over, stopping after `stop_after` cells;
// a cell's error ends the leaf and is kept.
struct LeafLog {
  std::size_t stop_after = SIZE_MAX;
  std::vector<KeyValue> cells;
  std::vector<std::size_t> leaf_sizes;
  std::string error;
  bool operator()(LeafCells& leaf) {
    leaf_sizes.push_back(leaf.size());
    for (std::size_t i = 0; i < leaf.size(); ++i) {
      if (cells.size() == stop_after) return false;
      auto c = leaf.cell(i);
      if (!c) {
        error = c.error().message();
        return false;
      }
      cells.emplace_back(c->key, Bytes(c->value.begin(), c->value.end()));
    }
    return true;
  }
};

TEST_F(FacadeTest, VisitLeavesHandsOverEveryCellAndCountsWhatItHandedOver) {
  Tree t(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 300; k >= 1; --k)  // every 50th value spills to an overflow chain
    ok(t.insert(k, bytes_of(k % 50 == 0 ? 9000 : 60 + k % 7, static_cast<std::uint8_t>(k))));
  ok(store().commit());
  const std::vector<KeyValue> all = ok(t.full_scan());

  struct Case {
    ScanCount count;
    std::size_t stop_after;
    std::uint64_t cells_counted, scans_counted;
  };
  for (const Case& c : {Case{ScanCount::Cells, SIZE_MAX, 300, 0}, Case{ScanCount::WholeTree, SIZE_MAX, 0, 1},
                        Case{ScanCount::Cells, 0, 0, 0}, Case{ScanCount::Cells, 7, 7, 0},
                        Case{ScanCount::Cells, 250, 250, 0}}) {
    SCOPED_TRACE(c.stop_after);
    store().reset_cells_visited_count();
    store().reset_full_scan_count();
    LeafLog log;
    log.stop_after = c.stop_after;
    ok(t.visit_leaves(c.count, std::ref(log)));
    EXPECT_EQ(log.error, "");
    const std::size_t n = std::min(c.stop_after, all.size());
    EXPECT_EQ(log.cells, std::vector<KeyValue>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(store().cells_visited_count(), c.cells_counted);
    EXPECT_EQ(store().full_scan_count(), c.scans_counted);
    if (c.stop_after == SIZE_MAX) {
      EXPECT_GT(log.leaf_sizes.size(), 2u);
    }
  }
}

TEST_F(FacadeTest, VisitLeavesFailsAtACorruptCellOnlyWhenItIsReached) {
  Tree t(store(), new_tree());
  for (std::int64_t k = 1; k <= 5; ++k) ok(t.insert(k, bytes_of(10)));
  // The leaf claims two cells more than it holds: their slots are free space.
  PageImage img = ok(pager().read_page(t.root()));
  put_be16(&img[3], 7);
  ok(store().begin_write());
  ok(pager().write_page(t.root(), img));
  ok(store().commit());
  store().reset_cells_visited_count();
  LeafLog log;
  ok(t.visit_leaves(ScanCount::Cells, std::ref(log)));
  EXPECT_EQ(log.leaf_sizes, std::vector<std::size_t>{7});
  EXPECT_EQ(log.cells.size(), 5u);
  EXPECT_EQ(log.error, "integrity violation: leaf cell 5 pointer 0 outside usable area");
  EXPECT_EQ(store().cells_visited_count(), 5u);
}

TEST_F(FacadeTest, VisitLeavesStopsAtACycleInTheLeafChain) {
  Tree t(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 1; k <= 200; ++k) ok(t.insert(k, bytes_of(400)));
  ok(store().commit());
  btree::Cursor cursor(pager(), t.root());
  const std::uint32_t first = ok(cursor.leftmost_leaf());
  std::uint32_t last = first;
  while (std::uint32_t next = btree::get_sibling(ok(pager().read_page(last)))) last = next;
  ASSERT_NE(first, last);
  ok(store().begin_write());
  ok(btree::write_sibling(pager(), last, first));
  ok(store().commit());
  LeafLog log;
  EXPECT_TRUE(err(t.visit_leaves(ScanCount::Cells, std::ref(log)))
                  .starts_with("integrity violation: leaf chain: more leaves than pages at page "));
  EXPECT_GT(log.cells.size(), 200u);
}

TEST_F(FacadeTest, FormattedAndFormatEmpty) {
  Tree meta(store(), 3);  // laid out with the file, formatted by its first user
  EXPECT_FALSE(ok(meta.formatted()));
  ok(store().begin_write());
  ok(meta.format_empty());
  ok(store().commit());
  EXPECT_TRUE(ok(meta.formatted()));
  EXPECT_EQ(ok(meta.count_cells()), 0u);
  Tree big(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 1; k <= 300; ++k) ok(big.insert(k, bytes_of(100)));
  ok(store().commit());
  EXPECT_TRUE(ok(big.formatted()));  // an interior root counts as formatted
  EXPECT_NE(err(Tree(store(), 999).formatted()), "");
}

TEST_F(FacadeTest, OpenReadOnlyFenceAndFileIdentity) {
  const std::optional<FileIdentity> id = store().file_identity();
  ASSERT_TRUE(id);
  EXPECT_NE(id->inode, 0u);
  EXPECT_NE(err(Store::open(db_path())).find("store is locked: "), std::string::npos);
  auto reader = ok(Store::open_read_only(db_path()));
  ok(reader->revalidate_snapshot_fence());
  ok(store().revalidate_snapshot_fence());
  const std::optional<FileIdentity> seen = reader->file_identity();
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::tie(seen->device, seen->inode, seen->birth_sec, seen->birth_nsec),
            std::tie(id->device, id->inode, id->birth_sec, id->birth_nsec));
  ok(store().unlock());
  EXPECT_FALSE(store().file_identity());
}

TEST_F(FacadeTest, RefreshReadOnlyEmptiesTheCacheOnlyWhenItMoved) {
  std::uint32_t root = new_tree();
  ok(Tree(store(), root).insert(1, Bytes{1}));
  ok(store().enable_wal_mode());
  auto opened = ok(Store::open_read_only(db_path()));
  Store& reader = *opened;
  Tree rt(reader, root);
  EXPECT_EQ(ok(rt.count_cells()), 1u);
  EXPECT_FALSE(ok(reader.refresh_read_only()));
  ok(Tree(store(), root).insert(2, Bytes{2}));
  EXPECT_EQ(ok(rt.count_cells()), 1u);  // cached, and the snapshot has not moved
  EXPECT_TRUE(ok(reader.refresh_read_only()));
  EXPECT_EQ(ok(rt.count_cells()), 2u);
  EXPECT_EQ(err(reader.begin_write()), "integrity violation: begin_write: pager is read-only");
}

// What a reader's refresh says changed: every page a commit rewrote (a
// leaf, the header page) and none of a tree it left alone; nothing can be
// told before a first refresh, nor across a checkpoint, which rewrites the
// main file and starts the log again.
TEST_F(FacadeTest, PagesChangedByRefreshAreThoseTheCommitsRewrote) {
  const std::uint32_t a = new_tree(), b = new_tree();
  for (std::int64_t k = 1; k <= 3; ++k) {
    ok(Tree(store(), a).insert(k, Bytes{1}));
    ok(Tree(store(), b).insert(k, Bytes{1}));
  }
  ok(store().enable_wal_mode());
  auto opened = ok(Store::open_read_only(db_path()));
  Store& reader = *opened;
  EXPECT_FALSE(reader.pages_changed_by_refresh());
  auto changed_now = [&] {
    EXPECT_TRUE(ok(reader.refresh_read_only()));
    auto pages = reader.pages_changed_by_refresh();
    std::set<std::uint32_t> out;
    if (pages) out.insert(pages->begin(), pages->end());
    return std::pair{pages.has_value(), out};
  };
  ok(Tree(store(), a).insert(2, Bytes{2}));
  auto [told, pages] = changed_now();
  EXPECT_TRUE(told);
  EXPECT_TRUE(pages.contains(a));
  EXPECT_FALSE(pages.contains(b));
  // Two commits between refreshes: both trees' leaves.
  ok(Tree(store(), b).insert(4, Bytes{4}));
  ok(Tree(store(), a).insert(3, Bytes{3}));
  std::tie(told, pages) = changed_now();
  EXPECT_TRUE(told);
  EXPECT_TRUE(pages.contains(a));
  EXPECT_TRUE(pages.contains(b));
  EXPECT_EQ(ok(Tree(reader, b).get(4)), Bytes{4});
  // Across a checkpoint nothing can be told.
  ok(store().checkpoint());
  ok(Tree(store(), a).insert(5, Bytes{5}));
  std::tie(told, pages) = changed_now();
  EXPECT_FALSE(told);
  EXPECT_EQ(ok(Tree(reader, a).get(5)), Bytes{5});
}

TEST_F(FacadeTest, FirstLeafPathAndOneLeafWalkTheChainAsVisitLeavesDoes) {
  const std::uint32_t root = new_tree();
  for (std::int64_t k = 1; k <= 40; ++k) ok(Tree(store(), root).insert(k, bytes_of(1500)));
  Tree tree(store(), root);
  const std::vector<std::uint32_t> path = ok(tree.first_leaf_path());
  ASSERT_GE(path.size(), 2u);
  EXPECT_EQ(path.front(), root);
  std::vector<std::int64_t> walked, scanned;
  for (std::uint32_t leaf = path.back(); leaf != 0;) {
    ok(tree.visit_leaf(leaf, [&](LeafCells& cells, std::uint32_t sibling) -> Status {
      for (std::size_t i = 0; i < cells.size(); ++i) walked.push_back(ok(cells.cell(i)).key);
      leaf = sibling;
      return {};
    }));
  }
  ok(tree.visit_leaves(ScanCount::Cells, [&](LeafCells& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) scanned.push_back(ok(cells.cell(i)).key);
    return true;
  }));
  EXPECT_EQ(walked, scanned);
  EXPECT_EQ(walked.size(), 40u);
  // An interior page is no leaf.
  EXPECT_NE(err(tree.visit_leaf(root, [](LeafCells&, std::uint32_t) -> Status { return {}; })).find("no leaf"),
            std::string::npos);
}

// overflow_pages() names the chain of the cell just handed over, in chain
// order, and nothing after a cell that lay in the leaf or one that failed:
// a leaf's cached copy uses it to tell which changed pages touch it.
TEST_F(FacadeTest, OverflowPagesAreTheChainOfTheCellJustHandedOver) {
  Tree t(store(), new_tree());
  const std::map<std::int64_t, Bytes> values = {
      {1, bytes_of(3 * btree::kOverflowChunk + 10, 3)},
      {2, bytes_of(40, 5)},
      {3, bytes_of(2 * btree::kOverflowChunk, 7)},
      {4, bytes_of(1000, 9)},
  };
  ok(store().begin_write());
  for (const auto& [k, v] : values) ok(t.insert(k, v));
  ok(store().commit());
  const Bytes file = test::read_file(db_path());
  // Per key, the pages named after its cell, read in order 1 2 3 4 2 1.
  std::map<std::int64_t, std::vector<std::uint32_t>> named;
  const std::uint32_t leaf = ok(t.first_leaf_path()).back();
  ok(t.visit_leaf(leaf, [&](LeafCells& cells, std::uint32_t) -> Status {
    EXPECT_EQ(cells.size(), values.size());
    for (std::size_t i : {0, 1, 2, 3, 1, 0}) {
      const LeafCell cell = ok(cells.cell(i));
      const std::span<const std::uint32_t> pages = cells.overflow_pages();
      std::vector<std::uint32_t> chain(pages.begin(), pages.end());
      if (named.contains(cell.key)) {
        EXPECT_EQ(named[cell.key], chain) << "key " << cell.key;
      }
      named[cell.key] = chain;
    }
    return {};
  }));
  for (const auto& [k, v] : values) {
    SCOPED_TRACE(::testing::Message() << "key " << k);
    const std::vector<std::uint32_t>& chain = named[k];
    if (v.size() <= btree::kInlineLimit) {
      EXPECT_TRUE(chain.empty());
      continue;
    }
    // Each page links to the next and holds its chunk of the value.
    ASSERT_EQ(chain.size(), (v.size() + btree::kOverflowChunk - 1) / btree::kOverflowChunk);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::uint8_t* page = file.data() + std::size_t{chain[i] - 1} * kPageSize;
      EXPECT_EQ(get_be32(page), i + 1 < chain.size() ? chain[i + 1] : 0u);
      const std::size_t from = i * btree::kOverflowChunk, len = std::min(btree::kOverflowChunk, v.size() - from);
      EXPECT_TRUE(std::equal(page + 4, page + 4 + len, v.begin() + from));
    }
  }
  // A chain damaged past its first page: the cell fails and names nothing,
  // and the cells after it are handed over as before.
  store_.reset();
  Bytes damaged = file;
  damaged[std::size_t{named[3][1] - 1} * kPageSize + 100] ^= 0xff;
  test::write_file(db_path(), damaged);
  open();
  Tree again(store(), t.root());
  ok(again.visit_leaf(leaf, [&](LeafCells& cells, std::uint32_t) -> Status {
    const LeafCell first = ok(cells.cell(0));
    EXPECT_EQ(first.key, 1);
    EXPECT_EQ(cells.overflow_pages().size(), named[1].size());
    EXPECT_FALSE(cells.cell(2));
    EXPECT_TRUE(cells.overflow_pages().empty());
    EXPECT_EQ(ok(cells.cell(3)).key, 4);
    EXPECT_TRUE(cells.overflow_pages().empty());
    return {};
  }));
}

// Model-based test: random inserts, replacements and deletes in transactions
// that commit or roll back, checked against a std::map after every commit.
class ModelTest : public test::StoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelTest, MatchesAnInMemoryMap) {
  ScopedEnv cap("ZARVI_LEAF_MAX_CELLS", GetParam()[0] ? std::optional<std::string>(GetParam()) : std::nullopt);
  ScopedEnv sync("ZARVI_FSYNC_MODE", "fast");
  std::mt19937_64 rng(0x5eed + std::strlen(GetParam()));
  const std::uint32_t root = ok(store().create_tree());
  std::map<std::int64_t, Bytes> model;
  auto random_value = [&] {
    static constexpr std::size_t kSizes[] = {0, 1, 40, 300, 2000, 4000, 8157, 8158, 8185, 20000};
    std::size_t n = kSizes[rng() % std::size(kSizes)];
    if (rng() % 3 == 0) n = rng() % 600;
    return bytes_of(n, static_cast<std::uint8_t>(rng()));
  };
  auto verify = [&] {
    Tree t(store(), root);
    auto all = ok(t.full_scan());
    ASSERT_EQ(all.size(), model.size());
    auto it = model.begin();
    for (const auto& [k, v] : all) {
      ASSERT_EQ(k, it->first);
      ASSERT_EQ(v, it->second) << k;
      ++it;
    }
    ASSERT_EQ(ok(t.count_cells()), model.size());
    ASSERT_EQ(ok(t.max_key()), model.empty() ? std::nullopt : std::optional(model.rbegin()->first));
    std::int64_t lo = static_cast<std::int64_t>(rng() % 300) - 20, hi = lo + static_cast<std::int64_t>(rng() % 80);
    auto range = ok(t.range_scan(lo, hi));
    auto first = model.lower_bound(lo);
    ASSERT_EQ(range.size(), static_cast<std::size_t>(std::distance(first, model.upper_bound(hi))));
    std::vector<std::int64_t> want;
    for (int i = 0; i < 12; ++i) want.push_back(static_cast<std::int64_t>(rng() % 300) - 20);
    std::sort(want.begin(), want.end());
    auto got = ok(t.get_many(want));
    std::size_t expect = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      if ((i == 0 || want[i] != want[i - 1]) && model.count(want[i])) ++expect;
    ASSERT_EQ(got.size(), expect);
    ASSERT_EQ(ok(store().check_integrity(root)), std::vector<std::string>{});
  };

  for (int txn = 0; txn < 40; ++txn) {
    bool autocommit = txn % 5 == 4;
    if (!autocommit) ok(store().begin_write());
    std::map<std::int64_t, Bytes> staged = model;
    int ops = autocommit ? 3 : 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < ops; ++i) {
      std::int64_t key = static_cast<std::int64_t>(rng() % 300) - 20;
      if (rng() % 3 == 0) {
        EXPECT_EQ(ok(Tree(store(), root).remove(key)), staged.erase(key) == 1);
      } else {
        Bytes v = random_value();
        ok(Tree(store(), root).insert(key, v));
        staged[key] = v;
      }
    }
    if (autocommit || rng() % 5 != 0) {
      if (!autocommit) ok(store().commit());
      model = std::move(staged);
    } else {
      ok(store().rollback());
    }
    ASSERT_NO_FATAL_FAILURE(verify()) << "transaction " << txn;
    if (txn == 20) {
      reopen();
      ASSERT_NO_FATAL_FAILURE(verify());
    }
  }
}

// Random 64-bit keys in random order, mostly small values (many cells per
// leaf, several interior levels), against a std::map. The file's bytes after
// the seeded run are pinned: the page layout, the split's grouping and the
// order in which pages are taken from the freelist decide them, and none may
// change.
TEST_F(FacadeTest, RandomOrderMatchesAMapAndKeepsTheFileBytes) {
  ScopedEnv sync("ZARVI_FSYNC_MODE", "fast");
  std::mt19937_64 rng(0x0dde5eed);
  const std::uint32_t root = new_tree();
  std::map<std::int64_t, Bytes> model;
  auto random_value = [&] {
    static constexpr std::size_t kRare[] = {0, 1000, 4000, 8157, 8158, 20000};
    std::size_t n = rng() % 50 == 0 ? kRare[rng() % std::size(kRare)] : rng() % 160;
    return bytes_of(n, static_cast<std::uint8_t>(rng()));
  };
  auto any_key = [&](const std::map<std::int64_t, Bytes>& m) {
    auto it = m.lower_bound(static_cast<std::int64_t>(rng()));
    return it == m.end() ? m.begin()->first : it->first;
  };
  for (int txn = 0; txn < 12; ++txn) {
    ok(store().begin_write());
    Tree t(store(), root);
    // Grow for the first half, then mostly shrink, so merges and borrows run too.
    int deletes = txn < 6 ? 15 : 60;
    for (int i = 0; i < 1500; ++i) {
      std::uint64_t roll = rng() % 100;
      if (!model.empty() && roll < static_cast<std::uint64_t>(deletes)) {
        std::int64_t key = any_key(model);
        EXPECT_TRUE(ok(t.remove(key)));
        model.erase(key);
      } else if (!model.empty() && roll < static_cast<std::uint64_t>(deletes) + 10) {
        std::int64_t key = any_key(model);
        model[key] = random_value();
        ok(t.insert(key, model[key]));
      } else {
        std::int64_t key = static_cast<std::int64_t>(rng());
        model[key] = random_value();
        ok(t.insert(key, model[key]));
      }
    }
    ok(store().commit());
    auto all = ok(t.full_scan());
    ASSERT_EQ(all.size(), model.size()) << txn;
    auto it = model.begin();
    for (const auto& [k, v] : all) {
      ASSERT_EQ(k, it->first);
      ASSERT_EQ(v, it->second) << k;
      ++it;
    }
    for (int i = 0; i < 50 && !model.empty(); ++i) {
      std::int64_t key = any_key(model);
      ASSERT_EQ(ok(t.get(key)), model[key]);
      ASSERT_EQ(ok(t.get(key ^ 1)), model.count(key ^ 1) ? std::optional(model[key ^ 1]) : std::nullopt);
    }
    ASSERT_EQ(ok(store().check_integrity(root)), std::vector<std::string>{}) << txn;
  }
  EXPECT_EQ(closed_file_digest(), (std::pair<std::size_t, std::uint64_t>{1052u, 6934584296490057829ull}));
}

TEST_F(FacadeTest, AppendsAndReplacesIntoLeavesJustWrittenKeepTheFileBytes) {
  // Runs of inserts into the leaf and parent the writer has just changed,
  // appending and in between, with replaces that grow, shrink and spill.
  ScopedEnv sync("ZARVI_FSYNC_MODE", "fast");
  std::mt19937_64 rng(0xa5cef11e);
  const std::uint32_t root = new_tree();
  std::map<std::int64_t, Bytes> model;
  auto value = [&] { return bytes_of(rng() % 40 == 0 ? 9000 : rng() % 300, static_cast<std::uint8_t>(rng())); };
  for (int txn = 0; txn < 3; ++txn) {
    ok(store().begin_write());
    Tree t(store(), root);
    for (std::int64_t k = 0; k < 3000; ++k) {
      std::int64_t key = txn == 1 ? 2 * k + 1 : 2 * k + 6000 * (txn / 2);
      model[key] = value();
      ok(t.insert(key, model[key]));
      if (rng() % 5 == 0) {
        std::int64_t again = key - 2 * static_cast<std::int64_t>(rng() % 8);
        if (model.count(again)) ok(t.insert(again, model[again] = value()));
      }
    }
    ok(store().commit());
    ASSERT_EQ(ok(store().check_integrity(root)), std::vector<std::string>{}) << txn;
  }
  auto all = ok(Tree(store(), root).full_scan());
  ASSERT_EQ(all, std::vector<KeyValue>(model.begin(), model.end()));
  EXPECT_EQ(closed_file_digest(), (std::pair<std::size_t, std::uint64_t>{1579u, 4033867461833938217ull}));
}

// find_each against find, key by key. Values of every size, one past the
// inline limit among them, on a tree of many leaves; groups of lookups
// overlap, so lists longer than a group, with repeats, misses and a
// descending run, are the ones that matter.
TEST_F(FacadeTest, FindEachAnswersAsFindDoesKeyByKey) {
  Tree t(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 0; k < 3000; k += 3)
    ok(t.insert(k, bytes_of(k == 300 ? btree::kInlineLimit + 1 : 20 + k % 97, static_cast<std::uint8_t>(k))));
  ok(store().commit());
  const std::vector<std::vector<std::int64_t>> lists = {
      {},
      {300},
      {1},
      {0, 3, 4, 6, 9, 10, 12, 15, 300, 301, 2997, 2998, 3000, -5},
      {2997, 1500, 900, 899, 30, 3, 0, 5000, 12, 12, 12, 600, 603, 606, 609, 612, 615, 618},
  };
  auto as_bytes = [](const std::optional<ValueRef>& v) {
    return v ? std::optional<Bytes>(Bytes(v->value.begin(), v->value.end())) : std::nullopt;
  };
  for (const auto& keys : lists) {
    std::vector<std::optional<Bytes>> want, got;
    for (std::int64_t k : keys) want.push_back(as_bytes(ok(t.find(k))));
    std::vector<std::size_t> order;
    ok(t.find_each(keys, [&](std::size_t i, std::optional<ValueRef>& found) {
      order.push_back(i);
      got.push_back(as_bytes(found));
      return true;
    }));
    EXPECT_EQ(got, want) << keys.size() << " keys";
    std::vector<std::size_t> every(keys.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    EXPECT_EQ(order, every);
  }
  std::size_t visits = 0;
  ok(t.find_each(lists[3], [&](std::size_t i, std::optional<ValueRef>&) { return ++visits, i < 2; }));
  EXPECT_EQ(visits, 3u);
}

// A leaf that fails its checksum: find_each hands over the answers before
// its key and then fails as find does; a stop before that key reports
// nothing, though the damaged leaf was read ahead in the same group.
TEST_F(FacadeTest, FindEachFailsAtADamagedLeafOnlyWhenItsKeyIsReached) {
  Tree t(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 0; k < 600; ++k) ok(t.insert(k, bytes_of(100, static_cast<std::uint8_t>(k))));
  ok(store().commit());
  const std::uint32_t damaged = ok(btree::Cursor(pager(), t.root()).move_to(500)).first;
  ASSERT_NE(damaged, ok(btree::Cursor(pager(), t.root()).move_to(0)).first);
  store_.reset();
  Bytes file = test::read_file(db_path());
  file[(damaged - 1) * kPageSize + 200] ^= 0xff;
  test::write_file(db_path(), file);
  open();
  Tree again(store(), t.root());
  const std::string want = err(again.find(500));
  ASSERT_FALSE(want.empty());
  const std::vector<std::int64_t> keys = {0, 1, 500, 2};
  std::vector<std::size_t> seen;
  EXPECT_EQ(err(again.find_each(keys, [&](std::size_t i, std::optional<ValueRef>&) {
              seen.push_back(i);
              return true;
            })),
            want);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  seen.clear();
  ok(again.find_each(keys, [&](std::size_t i, std::optional<ValueRef>&) { return seen.push_back(i), i < 1; }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

// A found value is viewed in its lent leaf, which the writer otherwise edits
// in place: inserts into that leaf, a replace of its own key, a commit and a
// rollback must all leave the view as it was found.
TEST_F(FacadeTest, AFoundValueHoldsStillWhileItsLeafChanges) {
  const std::uint32_t root = new_tree();
  Tree t(store(), root);
  auto value = [](std::int64_t k, std::size_t len) { return bytes_of(len, static_cast<std::uint8_t>(k)); };
  auto as_bytes = [](const ValueRef& v) { return Bytes(v.value.begin(), v.value.end()); };
  std::map<std::int64_t, Bytes> model;
  ok(store().begin_write());
  for (std::int64_t k = 0; k < 40; k += 2) ok(t.insert(k, model[k] = value(k, 50)));
  auto held = ok(t.find(10));
  ASSERT_TRUE(held);
  for (std::int64_t k = 1; k < 40; k += 2) ok(t.insert(k, model[k] = value(k, 60)));
  ok(t.insert(10, model[10] = value(99, 70)));
  EXPECT_EQ(as_bytes(*held), value(10, 50));
  ok(store().commit());
  EXPECT_EQ(as_bytes(*held), value(10, 50));

  ok(store().begin_write());
  auto committed = ok(t.find(12));
  ASSERT_TRUE(committed);
  for (std::int64_t k = 40; k < 60; ++k) ok(t.insert(k, value(k, 40)));
  ok(t.insert(12, value(7, 10)));
  ASSERT_TRUE(t.remove(14));
  ok(store().rollback());
  EXPECT_EQ(as_bytes(*committed), model[12]);
  EXPECT_EQ(as_bytes(*held), value(10, 50));
  EXPECT_EQ(ok(t.full_scan()), std::vector<KeyValue>(model.begin(), model.end()));
  EXPECT_EQ(ok(store().check_integrity(root)), std::vector<std::string>{});
}

// A leaf handed to a scan's visitor is lent from the cache: the visitor may
// change the tree (here, its own leaf) and still read the leaf as handed over.
TEST_F(FacadeTest, AVisitorChangingItsLeafStillSeesTheLeafItWasGiven) {
  Tree t(store(), new_tree());
  ok(store().begin_write());
  for (std::int64_t k = 0; k < 40; k += 2) ok(t.insert(k, bytes_of(30, static_cast<std::uint8_t>(k))));
  std::vector<KeyValue> seen;
  ok(t.visit_leaves(ScanCount::Cells, [&](LeafCells& leaf) {
    for (std::size_t i = 0; i < leaf.size(); ++i) {
      LeafCell c = ok(leaf.cell(i));
      if (i == 0) {
        ok(t.insert(1, bytes_of(30, 1)));
        ok(t.insert(c.key, bytes_of(5, 9)));
      }
      seen.emplace_back(c.key, Bytes(c.value.begin(), c.value.end()));
    }
    return true;
  }));
  ok(store().commit());
  std::vector<KeyValue> want;
  for (std::int64_t k = 0; k < 40; k += 2) want.emplace_back(k, bytes_of(30, static_cast<std::uint8_t>(k)));
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ok(t.get(0)), bytes_of(5, 9));
  EXPECT_EQ(ok(t.get(1)), bytes_of(30, 1));
}

INSTANTIATE_TEST_SUITE_P(Caps, ModelTest, ::testing::Values("", "10", "4", "3", "2"),
                         [](const auto& info) { return std::string("cap_") + (info.param[0] ? info.param : "default"); });

}  // namespace
}  // namespace ravezeveze

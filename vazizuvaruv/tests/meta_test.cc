// The meta table over a real database file: rows, replay, compaction,
// labels and generations, and the crash-safety fixes around DDL.
#include <gtest/gtest.h>

#include "test_dir.h"
#include <unistd.h>

#include <filesystem>

// The storage internals (ravezeveze_testing): some tests read or damage page 3.
#include "btree/page.h"
#include "meta.h"
#include "parser.h"
#include "ravezeveze/store.h"
#include "rowcodec.h"
#include "store_access.h"

namespace vazizuvaruv::meta {
namespace {

using ravezeveze::Tree;
using ravezeveze::Value;
namespace fs = std::filesystem;

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv-meta-");
    path_ = (dir_ / "db").string();
    reopen();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  // Closes and reopens the file, then opens the meta table and replays it.
  void reopen() {
    store_.reset();
    auto store = ravezeveze::Store::open(path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto m = MetaTable::open(*store_);
    ASSERT_TRUE(m) << m.error().text();
    meta_ = std::move(*m);
    catalog_ = catalog::Catalog{};
    roots_.clear();
    auto st = meta_.replay(*store_, catalog_, roots_);
    ASSERT_TRUE(st) << st.error().text();
  }

  std::vector<std::pair<std::int64_t, std::vector<Value>>> rows() {
    std::vector<std::pair<std::int64_t, std::vector<Value>>> out;
    auto cells = Tree(*store_, kMetaRoot).full_scan();
    for (auto& [k, bytes] : *cells) {
      out.emplace_back(k, *ravezeveze::decode_record(bytes, 0));
    }
    return out;
  }

  void append(const std::string& kind, Value second, Value third) {
    ASSERT_TRUE(MetaTable::append_row(*store_, {Value::text(kind), std::move(second), std::move(third)}, false));
  }
  void append_ddl(std::int64_t seq, const std::string& sql) {
    append("ddl", Value::integer(seq), Value::text(sql));
  }

  Result<std::uint32_t> create(const std::string& sql, bool in_txn = false) {
    return MetaTable::create_table_scoped(*store_, catalog_, roots_, sql, in_txn);
  }

  std::vector<std::string> columns(const std::string& table) { return *catalog_.column_names(table); }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<ravezeveze::Store> store_;
  MetaTable meta_;
  catalog::Catalog catalog_;
  Roots roots_;
};

TEST_F(MetaTest, OpenFormatsPageThreeOnce) {
  auto page = ravezeveze::StoreAccess::pager(*store_).read_page(kMetaRoot);
  ASSERT_TRUE(page);
  EXPECT_EQ(*ravezeveze::btree::page_kind(*page), ravezeveze::btree::PageKind::Leaf);
  auto size = store_->db_size();
  reopen();
  EXPECT_EQ(*store_->db_size(), *size);
  EXPECT_TRUE(rows().empty());
}

TEST_F(MetaTest, DdlRowsTakeSequenceAndKeyInOrder) {
  ASSERT_TRUE(MetaTable::record_ddl(*store_, "CREATE INDEX i ON t (a)", false));
  ASSERT_TRUE(MetaTable::record_root(*store_, "t", 9, false));
  ASSERT_TRUE(MetaTable::record_ddl(*store_, "DROP TABLE t", false));
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 1);
  EXPECT_EQ(r[0].second[1].as_integer(), 0);
  EXPECT_EQ(r[1].second[0].as_text(), "root");
  EXPECT_EQ(r[2].first, 3);
  EXPECT_EQ(r[2].second[1].as_integer(), 1);
  EXPECT_EQ(r[2].second[2].as_text(), "DROP TABLE t");
  EXPECT_EQ(next_ddl_seq(*MetaTable::read_rows(*store_)), 2);
}

TEST_F(MetaTest, CreateTableRecordsAndSurvivesReopen) {
  auto root = create("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(roots_.at("t"), *root);
  EXPECT_EQ(catalog_.root_pages.at("t"), *root);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].second[0].as_text(), "ddl");
  EXPECT_EQ(r[1].second[2].as_integer(), *root);

  // IF NOT EXISTS returns the root and writes nothing; without it, an error.
  EXPECT_EQ(*create("CREATE TABLE IF NOT EXISTS t (other)"), *root);
  auto dup = create("CREATE TABLE t (x)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "table t already exists");
  EXPECT_EQ(rows().size(), 2u);

  reopen();
  EXPECT_EQ(roots_.at("t"), *root);
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(*meta_.col_generation(*store_, "t"), 0);
}

TEST_F(MetaTest, CreateTableNameErrors) {
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS", "CREATE TEMP TABLE t (a)", "CREATE TABLE 'x' (a)"}) {
    auto r = create(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().text(), std::string("cannot extract table name from DDL: ") + sql);
  }
  auto lex = create("CREATE TABLE t (a - 1)");
  ASSERT_FALSE(lex);
  EXPECT_EQ(lex.error().text(), "unexpected token near: \"- 1)\"");
  EXPECT_TRUE(rows().empty());
}

// A CREATE TABLE that replay could not apply must not be recorded: it would
// make every later open fail.
TEST_F(MetaTest, UnappliableCreateTableWritesNothing) {
  const auto size = *store_->db_size();
  for (const char* sql : {"CREATE TABLE t AS SELECT 1", "CREATE TABLE IF EXISTS t (a)", "CREATE TABLE t"}) {
    auto r = create(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().text().starts_with("DDL: expected")) << r.error().text();
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(*store_->db_size(), size);
  EXPECT_TRUE(roots_.empty());
  EXPECT_TRUE(catalog_.tables.empty());
  reopen();  // still opens
}

// The one documented exception: a duplicate column is recorded, and replay
// skips it; the table never reaches the catalog or the roots map.
TEST_F(MetaTest, DuplicateColumnIsRecordedAndSkippedOnReplay) {
  auto r = create("CREATE TABLE d (a TEXT, A INT)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate column name: A");
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_FALSE(catalog_.get("d"));
  EXPECT_TRUE(store_->begin_write());  // nothing left open
  ASSERT_TRUE(store_->rollback());

  reopen();
  EXPECT_FALSE(catalog_.get("d"));
  EXPECT_FALSE(roots_.contains("d"));
  EXPECT_TRUE(catalog_.root_pages.contains("d"));
}

TEST_F(MetaTest, CreateInsideTransactionRollsBackWithIt) {
  ASSERT_TRUE(store_->begin_write());
  const catalog::Catalog catalog_before = catalog_;
  const Roots roots_before = roots_;
  const MetaTable meta_before = meta_;
  ASSERT_TRUE(create("CREATE TABLE t (a)", true));
  ASSERT_TRUE(meta_.bump_vec_label(*store_, "t", false));
  EXPECT_TRUE(catalog_.get("t"));
  ASSERT_TRUE(store_->rollback());
  // The connection restores its snapshots on ROLLBACK.
  catalog_ = catalog_before;
  roots_ = roots_before;
  meta_ = meta_before;
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(catalog_.get("t"));
  auto created = create("CREATE TABLE t (a)");
  ASSERT_TRUE(created);
  EXPECT_EQ(*create("CREATE TABLE IF NOT EXISTS t (a)"), *created);
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 1);
  reopen();
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 2);
}

TEST_F(MetaTest, ReplayDeduplicatesUnlessDestructive) {
  append_ddl(0, "CREATE TABLE t (a)");
  append_ddl(1, "ALTER TABLE t ADD COLUMN b");
  append_ddl(2, "CREATE TABLE t (a)");  // a repeat: skipped, b stays
  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "b"}));

  append_ddl(3, "DROP TABLE IF EXISTS u");  // destructive anywhere: every row runs
  reopen();
  EXPECT_EQ(columns("t"), std::vector<std::string>{"a"});
}

TEST_F(MetaTest, DestructiveHistoryRunsEveryRow) {
  append_ddl(0, "CREATE TABLE t (a)");
  append_ddl(1, "DROP TABLE t");
  append_ddl(2, "CREATE TABLE t (a)");
  append("root", Value::text("t"), Value::integer(4));
  append("root", Value::text("t"), Value::integer(5));
  reopen();
  EXPECT_EQ(columns("t"), std::vector<std::string>{"a"});
  EXPECT_EQ(roots_.at("t"), 5u);  // the row with the larger key
  EXPECT_EQ(catalog_.root_pages.at("t"), 5u);
}

TEST_F(MetaTest, ReplayOrdersBySequenceAndIgnoresOddRows) {
  append_ddl(5, "ALTER TABLE t ADD COLUMN late");
  append("ddl", Value::text("x"), Value::text("CREATE TABLE t (first)"));  // sequence 0
  append_ddl(1, "ALTER TABLE t ADD COLUMN second");
  append("root", Value::text("gone"), Value::integer(7));  // no such table
  append("colgen", Value::text("t"), Value::integer(3));
  append("colgen", Value::text("t"), Value::integer(8));
  append("hwm", Value::text("t"), Value::integer(4));
  append("hwm", Value::text("t"), Value::integer(2));
  append("junk", Value::text("t"), Value::integer(1));
  append("hwm", Value::integer(1), Value::integer(99));
  ASSERT_TRUE(MetaTable::append_row(*store_, {Value::text("ddl"), Value::integer(9)}, false));
  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"first", "second", "late"}));
  EXPECT_FALSE(roots_.contains("gone"));
  EXPECT_EQ(catalog_.root_pages.at("gone"), 7u);
  EXPECT_EQ(meta_.colgen_values.at("t"), 8);
  EXPECT_EQ(meta_.hwm_values.at("t"), 2);
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 3);
}

TEST_F(MetaTest, ReplayStopsAtAStatementThatDoesNotApply) {
  append_ddl(0, "CREATE TABLE t (a)");
  append_ddl(1, "DROP TABLE nope");
  store_.reset();
  store_ = *ravezeveze::Store::open(path_);
  MetaTable m = *MetaTable::open(*store_);
  catalog::Catalog c;
  Roots r;
  auto st = m.replay(*store_, c, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "catalog: unknown table \"nope\" in DROP TABLE");
}

TEST_F(MetaTest, CompactDdlHistory) {
  append("ddl", Value::text("odd"), Value::text("CREATE TABLE t (a)"));  // neither kept nor deleted
  append_ddl(0, "CREATE TABLE t (a)");
  append_ddl(1, "CREATE INDEX i ON t (a)");
  append_ddl(2, "CREATE TABLE t (a)");
  append_ddl(2, "CREATE INDEX i ON t (a)");
  EXPECT_EQ(*MetaTable::compact_ddl_history(*store_), 2u);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].second[1].as_text(), "odd");
  EXPECT_EQ(r[2].second[1].as_integer(), 1);
  EXPECT_EQ(*MetaTable::compact_ddl_history(*store_), 0u);

  append_ddl(3, "CREATE TABLE t (a)");
  append_ddl(4, "drop   index i");
  EXPECT_EQ(*MetaTable::compact_ddl_history(*store_), 0u);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(MetaTest, VecLabelHighWaterMark) {
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 1);
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 2);
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 3);
  EXPECT_EQ(rows().size(), 1u);  // one row, rewritten
  ASSERT_TRUE(meta_.set_vec_label_hwm(*store_, "t", 10));
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 11);
  ASSERT_TRUE(meta_.set_vec_label_hwm(*store_, "t", 5));
  EXPECT_EQ(meta_.hwm_values.at("t"), 11);
  EXPECT_EQ(rows().size(), 1u);

  // A fresh MetaTable without replay loads the mark before comparing.
  MetaTable cold;
  ASSERT_TRUE(cold.set_vec_label_hwm(*store_, "t", 7));
  EXPECT_EQ(cold.hwm_values.at("t"), 11);
  ASSERT_TRUE(cold.set_vec_label_hwm(*store_, "u", 0));
  EXPECT_FALSE(cold.hwm_values.contains("u"));
  reopen();
  EXPECT_EQ(*meta_.bump_vec_label(*store_, "t", true), 12);
}

TEST_F(MetaTest, ColumnGenerations) {
  EXPECT_EQ(*meta_.col_generation(*store_, "t"), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(*meta_.bump_col_generation(*store_, "t"), 1);  // autocommitted
  EXPECT_EQ(*meta_.bump_col_generation(*store_, "t"), 2);
  EXPECT_EQ(rows().size(), 1u);
  MetaTable cold;
  EXPECT_EQ(*cold.col_generation(*store_, "t"), 2);
  ASSERT_TRUE(store_->begin_write());
  EXPECT_EQ(*cold.bump_col_generation(*store_, "t"), 3);
  ASSERT_TRUE(store_->commit());
  reopen();
  EXPECT_EQ(*meta_.col_generation(*store_, "t"), 3);
}

TEST(MetaText, DdlIsDestructive) {
  struct Case {
    const char* sql;
    bool want;
  } cases[] = {
      {"DROP INDEX i", true},
      {"  drop\t  table   t ", true},
      {"ALTER TABLE t ADD COLUMN dropped INTEGER", false},
      {"ALTER TABLE t RENAME TO u", true},
      {"alter  table t drop column c", true},
      {"DROP", false},
      {"DROPX t", false},
      {"CREATE TABLE t (a)", false},
      {"ALTER TABLE t RENAME\u3000TO u", true},
      // Comments between the keywords do not hide a destructive statement.
      {"-- c\nDROP TABLE d", true},
      {"ALTER -- x\nTABLE t DROP COLUMN c", true},
      {"-- DROP TABLE d\nCREATE TABLE d (a)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ddl_is_destructive(c.sql), c.want) << c.sql;
}

// Dropping a column rewrites the stored rows in the same transaction, so the
// columns after it keep reading their own values.
TEST_F(MetaTest, DropColumnRewritesRows) {
  auto root = create("CREATE TABLE t (a INTEGER, b TEXT, c TEXT)");
  ASSERT_TRUE(root);
  Tree tree(*store_, *root);
  ASSERT_TRUE(tree.insert(1, ravezeveze::encode_record({Value::integer(1), Value::text("b1"), Value::text("c1")})));
  ASSERT_TRUE(tree.insert(2, ravezeveze::encode_record({Value::integer(2), Value::text("b2")})));  // short row
  ASSERT_TRUE(tree.insert(3, ravezeveze::encode_record({Value::integer(3)})));

  ASSERT_TRUE(MetaTable::drop_column_scoped(*store_, catalog_, roots_, "ALTER TABLE t DROP COLUMN b", false));
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "c"}));
  auto read = [&](std::int64_t key) {  // a fresh Tree: the store changes on reopen
    return *rowcodec::decode_row(**Tree(*store_, *root).get(key));
  };
  auto r1 = read(1);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[1].as_text(), "c1");
  EXPECT_EQ(read(2).size(), 1u);
  EXPECT_EQ(read(3).size(), 1u);

  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(read(1)[1].as_text(), "c1");

  // A missing column or table changes no row but is still recorded.
  const auto before = rows().size();
  ASSERT_TRUE(MetaTable::drop_column_scoped(*store_, catalog_, roots_, "ALTER TABLE t DROP COLUMN zz", false));
  ASSERT_TRUE(MetaTable::drop_column_scoped(*store_, catalog_, roots_, "ALTER TABLE nope DROP c", false));
  EXPECT_EQ(rows().size(), before + 2);
  EXPECT_EQ(read(1).size(), 2u);
}

// Rows without the dropped column stay as they are, but every row is still
// read whole: one that does not decode fails the statement, which records
// nothing.
TEST_F(MetaTest, DropColumnFailsOnARowThatDoesNotDecode) {
  auto root = create("CREATE TABLE t (a, b, c)");
  ASSERT_TRUE(root);
  Tree tree(*store_, *root);
  ASSERT_TRUE(tree.insert(1, ravezeveze::encode_record({Value::text("a"), Value::text("b"), Value::text("c")})));
  ASSERT_TRUE(tree.insert(2, ravezeveze::encode_record({Value::text("\xff\xfe")})));  // not UTF-8
  const auto before = rows().size();
  auto st = MetaTable::drop_column_scoped(*store_, catalog_, roots_, "ALTER TABLE t DROP COLUMN c", false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row decode"), std::string::npos) << st.error().message();
  EXPECT_EQ(rows().size(), before);
  EXPECT_EQ((*rowcodec::decode_row(**tree.get(1))).size(), 3u);
}

TEST_F(MetaTest, DropColumnInsideTransactionRollsBackWithIt) {
  auto root = create("CREATE TABLE t (a, b)");
  ASSERT_TRUE(root);
  Tree tree(*store_, *root);
  ASSERT_TRUE(tree.insert(1, ravezeveze::encode_record({Value::text("a"), Value::text("b")})));
  const catalog::Catalog before = catalog_;
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(MetaTable::drop_column_scoped(*store_, catalog_, roots_, "ALTER TABLE t DROP a", true));
  EXPECT_EQ((*rowcodec::decode_row(**tree.get(1)))[0].as_text(), "b");
  ASSERT_TRUE(store_->rollback());
  catalog_ = before;
  EXPECT_EQ((*rowcodec::decode_row(**tree.get(1)))[0].as_text(), "a");
  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"a", "b"}));
}

// A failure after an operation began its own transaction rolls it back, so
// the next writer is not told a transaction is already open.
TEST_F(MetaTest, OwnTransactionRolledBackOnFailure) {
  ASSERT_TRUE(meta_.bump_vec_label(*store_, "t", true));
  // Page 3 becomes a leaf that claims far more cells than fit: every tree
  // operation on it fails, after the transaction was begun.
  auto page = *ravezeveze::StoreAccess::pager(*store_).read_page(kMetaRoot);
  page[3] = 0xFF;
  page[4] = 0xFF;
  ASSERT_TRUE(ravezeveze::StoreAccess::pager(*store_).begin_write());
  ASSERT_TRUE(ravezeveze::StoreAccess::pager(*store_).write_page(kMetaRoot, page));
  ASSERT_TRUE(ravezeveze::StoreAccess::pager(*store_).commit());
  MetaTable cold;

  auto expect_failed_and_idle = [&](bool failed, const char* what) {
    EXPECT_TRUE(failed) << what;
    auto b = store_->begin_write();
    EXPECT_TRUE(b) << what << ": " << b.error().message();
    ASSERT_TRUE(store_->rollback());
  };
  expect_failed_and_idle(!MetaTable::record_ddl(*store_, "CREATE TABLE x (a)", false), "record_ddl");
  expect_failed_and_idle(!MetaTable::record_root(*store_, "x", 4, false), "record_root");
  expect_failed_and_idle(!create("CREATE TABLE x (a)"), "create_table_scoped");
  expect_failed_and_idle(!meta_.bump_vec_label(*store_, "t", true), "bump_vec_label");
  expect_failed_and_idle(!meta_.set_vec_label_hwm(*store_, "t", 50), "set_vec_label_hwm");
  auto e = MetaTable::record_ddl(*store_, "CREATE TABLE x (a)", false);
  EXPECT_TRUE(e.error().text().starts_with("meta-table storage error: ")) << e.error().text();
  EXPECT_EQ(meta_.hwm_values.at("t"), 1);  // caches untouched by the failures
}

}  // namespace
}  // namespace vazizuvaruv::meta

namespace vazizuvaruv::meta {
namespace {

// A reader whose snapshot moves on while the schema is replayed must see the
// transient fence error, not a storage failure; everything else keeps the
// operational kind. The text is the same prefix either way.
TEST(MetaStoreErrorTest, KeepsOnlyTheFenceKind) {
  using ravezeveze::StoreError;
  struct Case {
    StoreError error;
    ErrorKind kind;
    const char* message;
  };
  Case cases[] = {
      {StoreError::snapshot_fence("read-only snapshot invalidated: x"), ErrorKind::SnapshotFence,
       "meta-table storage error: read-only snapshot invalidated: x"},
      {StoreError::integrity("y"), ErrorKind::Operational, "meta-table storage error: integrity violation: y"},
      {StoreError::file_closed(), ErrorKind::Operational,
       "meta-table storage error: io error: pager file already closed"},
  };
  for (const Case& c : cases) {
    EngineError e = store_err(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

}  // namespace
}  // namespace vazizuvaruv::meta

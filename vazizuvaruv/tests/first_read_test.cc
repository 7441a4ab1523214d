// The first statement that finds an index unbuilt, since the index was
// created or dropped, answers without it; the next statement builds it.
// Both give the index's answers, the ones it defines apart from a scan's
// included: the highest rowid of a repeated id, an id list's order, a probe's
// own kind (reals by their bits), whole top buckets under a date-time sort.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conn/parts.h"
#include "conn/table_caches.h"
#include "test_dir.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv {
namespace {

using conn::Connection;
using conn::ConnectionParts;
using conn::CursorState;

enum class Reads { Id, Col, Ordered };

class FirstRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv_first_read_");
    auto w = Connection::open((dir_ / "db").string());
    ASSERT_TRUE(w);
    writer_ = std::move(*w);
    // BLOB columns keep each value's kind: texts, numbers and -0.0 side by side.
    run(*writer_, "CREATE TABLE t (id BLOB PRIMARY KEY, kind TEXT, x BLOB, created TEXT, mark TEXT, n INTEGER)");
    for (const char* c : {"kind", "x", "created"})
      run(*writer_, std::string("CREATE INDEX t_") + c + " ON t (" + c + ")");
    const std::vector<std::vector<Value>> rows = {
        {T("a"), T("k1"), I(1), T("2024-01-03"), I(1)},
        {T("b"), T("k2"), R(1.0), T("bad"), I(2)},
        {T("c"), T("k1"), T("1"), T("2024-01-01"), I(3)},
        {T("5"), T("k3"), R(0.0), T("2023-12-31"), I(4)},
        {I(5), T("k2"), R(-0.0), T("2024-01-02"), I(5)},
        {T("d"), T("k1"), R(2.5), T("bad"), I(6)},
        {T("e"), Value::null(), T("2.5"), T("2024-01-03"), I(7)},
        {T("f"), T("k3"), R(5.0), Value::null(), I(8)},
    };
    for (const auto& r : rows) run(*writer_, "INSERT INTO t (id, kind, x, created, n) VALUES (?, ?, ?, ?, ?)", r);
    // UPDATE checks no key: rowid 6 now holds 'a' too, the id index's holder of it.
    run(*writer_, "UPDATE t SET id = 'a' WHERE n = 6");
    auto r = Connection::open_read_only((dir_ / "db").string());
    ASSERT_TRUE(r);
    reader_ = std::move(*r);
  }
  void TearDown() override {
    reader_.reset();
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  static Value I(std::int64_t i) { return Value::integer(i); }
  static Value R(double d) { return Value::real(d); }
  static Value T(std::string s) { return Value::text(std::move(s)); }

  static CursorState run(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto r = c.execute_inner(sql, std::move(params), std::nullopt);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : CursorState::empty();
  }
  // The first column of every row, as integers.
  static std::vector<std::int64_t> ns(Connection& c, const std::string& sql) {
    std::vector<std::int64_t> out;
    for (const auto& row : run(c, sql).rows)
      out.push_back(row.values.at(0).tag() == Value::Tag::Integer ? row.values[0].as_integer() : -1);
    return out;
  }
  static bool built(Connection& c, Reads reads) {
    const conn::TableCaches& caches = ConnectionParts::tables(c);
    auto in = [](const auto& map) {
      auto it = map.find("t");
      return it != map.end() && it->second.built();
    };
    switch (reads) {
      case Reads::Id: return in(caches.id_indexes());
      case Reads::Col: return in(caches.col_indexes());
      case Reads::Ordered: return in(caches.ordered_indexes());
    }
    return false;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Connection> writer_, reader_;
};

TEST_F(FirstRead, TheFirstStatementScansTheSecondBuildsBothAnswerAsTheIndex) {
  struct Case {
    const char* sql;
    std::vector<std::int64_t> want;  // the last column of each row, in order
    Reads reads;
    bool built_first;  // an answer only the index gives: built by the first statement
  };
  const Case cases[] = {
      {"SELECT n FROM t WHERE id = 'a' LIMIT 5", {6}, Reads::Id, false},
      {"SELECT n FROM t WHERE id IN ('e', 'a', 'c', 'a')", {7, 6, 3}, Reads::Id, false},
      {"SELECT n FROM t WHERE id IN ('5', 'b') ORDER BY kind", {2, 4}, Reads::Id, false},
      {"SELECT * FROM t WHERE id = 'c'", {3}, Reads::Id, false},
      {"SELECT n FROM t WHERE id = 'c' AND kind = 'k1'", {3}, Reads::Id, false},
      {"SELECT n FROM t WHERE x = 1", {1}, Reads::Col, false},
      {"SELECT n FROM t WHERE x IN (0.0, 2.5, 5)", {4, 5, 6}, Reads::Col, false},
      {"SELECT COALESCE(n, 0) AS m FROM t WHERE x = 1.0 OR kind = 'k3'", {2, 4, 8}, Reads::Col, false},
      {"SELECT * FROM t WHERE kind = 'k1' LIMIT 2", {1, 3}, Reads::Col, false},
      {"SELECT COUNT(*) FROM t WHERE kind = 'k2' LIMIT 1", {2}, Reads::Col, false},
      {"SELECT n FROM t ORDER BY created DESC LIMIT 2", {2, 6}, Reads::Ordered, false},
      {"SELECT n FROM t ORDER BY created LIMIT 3", {8, 4, 3}, Reads::Ordered, false},
      {"SELECT n FROM t ORDER BY datetime(created) DESC LIMIT 2", {2, 6}, Reads::Ordered, true},
      {"SELECT n FROM t WHERE created > 'b' ORDER BY created DESC LIMIT 1", {2}, Reads::Ordered, true},
      {"SELECT n FROM t WHERE created >= '2024' AND created < '2024-01-02' LIMIT 5", {3}, Reads::Ordered, false},
  };
  for (Connection* c : {writer_.get(), reader_.get()}) {
    const char* side = c == writer_.get() ? "writer" : "reader";
    for (const Case& k : cases) {
      ConnectionParts::tables(*c).drop_read_state();
      const CursorState first = run(*c, k.sql);
      EXPECT_EQ(built(*c, k.reads), k.built_first) << side << ": " << k.sql;
      const CursorState second = run(*c, k.sql);
      EXPECT_TRUE(built(*c, k.reads)) << side << ": " << k.sql;
      for (const CursorState* got : {&first, &second}) {
        ASSERT_EQ(got->rows.size(), k.want.size()) << side << ": " << k.sql;
        for (std::size_t i = 0; i < k.want.size(); ++i) {
          const Value& v = got->rows[i].values.back();
          EXPECT_TRUE(v.tag() == Value::Tag::Integer && v.as_integer() == k.want[i]) << side << ": " << k.sql;
          EXPECT_EQ(got->rows[i].values.size(), second.rows.at(i).values.size()) << side << ": " << k.sql;
        }
      }
    }
  }
}

// An UPDATE finds the rows the index would name, without it.
TEST_F(FirstRead, AnUpdateThatFindsItsIndexUnbuiltChangesTheIndexsRows) {
  struct Case {
    const char* sql;
    std::vector<std::int64_t> changed;  // n of the rows changed, ascending
  };
  const Case cases[] = {
      {"UPDATE t SET mark = 'hit' WHERE id = 'a'", {6}},
      {"UPDATE t SET mark = 'hit' WHERE id IN ('a', 'b', 'zz')", {2, 6}},
      {"UPDATE t SET mark = 'hit' WHERE x = 1", {1}},
      {"UPDATE t SET mark = 'hit' WHERE x IN (0.0, '2.5')", {4, 5, 7}},
  };
  for (const Case& k : cases) {
    ConnectionParts::tables(*writer_).drop_read_state();
    run(*writer_, k.sql);
    EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE mark = 'hit'"), k.changed) << k.sql;
    run(*writer_, "UPDATE t SET mark = NULL WHERE mark = 'hit'");
  }
}

// Only a statement the index would serve counts as its first; a write that
// drops the index begins its life again.
TEST_F(FirstRead, AnIndexIsBuiltByTheSecondStatementOfItsLife) {
  ConnectionParts::tables(*writer_).drop_read_state();
  EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE n > 7"), std::vector<std::int64_t>{8});
  EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE id = 'c' LIMIT 1"), std::vector<std::int64_t>{3});
  EXPECT_FALSE(built(*writer_, Reads::Id));
  EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE id = 'c' LIMIT 1"), std::vector<std::int64_t>{3});
  EXPECT_TRUE(built(*writer_, Reads::Id));
  // A changed id whose row the index names drops the index.
  run(*writer_, "UPDATE t SET id = 'g' WHERE n = 3");
  EXPECT_FALSE(built(*writer_, Reads::Id));
  EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE id = 'g' LIMIT 1"), std::vector<std::int64_t>{3});
  EXPECT_FALSE(built(*writer_, Reads::Id));
  EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE id = 'g' LIMIT 1"), std::vector<std::int64_t>{3});
  EXPECT_TRUE(built(*writer_, Reads::Id));

  // A reader's refresh past a write to the table drops its indexes.
  ASSERT_TRUE(reader_->refresh_read_view());
  for (int i = 0; i < 2; ++i) run(*reader_, "SELECT n FROM t WHERE kind = 'k3'");
  ASSERT_TRUE(built(*reader_, Reads::Col));
  run(*writer_, "INSERT INTO t (id, kind, x, created, n) VALUES ('h', 'k3', 9, NULL, 9)");
  ASSERT_TRUE(reader_->refresh_read_view().value());
  if (!built(*reader_, Reads::Col)) {  // not taken from the writer's publication
    EXPECT_EQ(ns(*reader_, "SELECT n FROM t WHERE kind = 'k3'"), (std::vector<std::int64_t>{4, 8, 9}));
    EXPECT_FALSE(built(*reader_, Reads::Col));
  }
  EXPECT_EQ(ns(*reader_, "SELECT n FROM t WHERE kind = 'k3'"), (std::vector<std::int64_t>{4, 8, 9}));
  EXPECT_TRUE(built(*reader_, Reads::Col));
}

// Where some id has several holders (here 'a'), an UPDATE that changes the
// id of a holder drops the id index, so the statement after it is the first
// to want one again. The first UPDATE found it unbuilt and dropped nothing:
// the SELECT after it is the second to want it and builds it.
TEST_F(FirstRead, RenamingIdsLeavesTheIdIndexToTheNextStatement) {
  ConnectionParts::tables(*writer_).drop_read_state();
  std::string id = "c";
  for (int i = 0; i < 3; ++i) {
    const std::string renamed = "r" + std::to_string(i);
    const CursorState done = run(*writer_, "UPDATE t SET id = ? WHERE id = ?", {T(renamed), T(id)});
    EXPECT_EQ(done.rowcount, 1) << i;
    EXPECT_FALSE(built(*writer_, Reads::Id)) << i;
    id = renamed;
    EXPECT_EQ(ns(*writer_, "SELECT n FROM t WHERE id = '" + id + "' LIMIT 1"), std::vector<std::int64_t>{3});
    EXPECT_EQ(built(*writer_, Reads::Id), i == 0) << i;
  }
}

// Where every row holds its own id, a changed id moves in the index: the
// first statement to find it unbuilt scans, the next builds it, and the
// renames after that keep it.
TEST_F(FirstRead, RenamingUniqueIdsMovesThemInTheIdIndex) {
  run(*writer_, "CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER)");
  for (int n = 1; n <= 4; ++n) run(*writer_, "INSERT INTO u (id, n) VALUES (?, ?)", {T("u" + std::to_string(n)), I(n)});
  auto built_u = [&] { return ConnectionParts::tables(*writer_).id_built("u"); };
  std::string id = "u3";
  for (int i = 0; i < 3; ++i) {
    const std::string renamed = "r" + std::to_string(i);
    EXPECT_EQ(run(*writer_, "UPDATE u SET id = ? WHERE id = ?", {T(renamed), T(id)}).rowcount, 1) << i;
    EXPECT_EQ(built_u(), i > 0) << i;
    EXPECT_EQ(ns(*writer_, "SELECT n FROM u WHERE id = '" + id + "'"), std::vector<std::int64_t>{}) << i;
    id = renamed;
    EXPECT_EQ(ns(*writer_, "SELECT n FROM u WHERE id = '" + id + "' LIMIT 1"), std::vector<std::int64_t>{3}) << i;
    EXPECT_TRUE(built_u()) << i;
  }
}

}  // namespace
}  // namespace vazizuvaruv

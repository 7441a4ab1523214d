#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "index/index.h"
#include "index/index_codec.h"

namespace vazizuvaruv {
namespace {

Value I(std::int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::real(d); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }

// A table held in memory, scanned in ascending rowid order like a B-tree.
struct FakeTable {
  std::vector<std::string> columns;
  std::map<std::int64_t, std::vector<Value>> rows;
  int scans = 0;
  bool fail = false;

  ColumnScan scan() {
    return [this](const std::vector<bool>& wanted, const RowVisitor& visit) -> Status {
      ++scans;
      if (fail) return std::unexpected(EngineError::operational("row decode: boom"));
      for (const auto& [rowid, values] : rows) {
        std::vector<Value> decoded(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
          if (i < wanted.size() && wanted[i]) decoded[i] = values[i];
        visit(rowid, decoded);
      }
      return {};
    };
  }
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(KeyTags, Table) {
  struct Case { Value v; std::optional<std::string> want; };
  const Case cases[] = {
      {N(), std::nullopt},
      {I(7), "i7"}, {I(-42), "i-42"}, {I(5), "i5"},
      {R(0.0), "f0"}, {R(-0.0), "f9223372036854775808"}, {R(1.0), "f4607182418800017408"},
      {R(5.0), "f4617315517961601024"},
      {T("abc"), "tabc"}, {T(""), "t"}, {T("5"), "t5"},
      {Value::blob({0x00, 0xAB}), "b00ab"}, {Value::blob({}), "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_index_tag(c.v), c.want);
  EXPECT_EQ(hex_lower({0x0F, 0xA0}), "0fa0");
}

// The column index keys a real by the value WHERE compares: -0.0 as 0.0,
// every NaN as one; the conflict key keeps their bits apart.
TEST(KeyTags, ColumnKeysOfRealsByValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double payload_nan = std::bit_cast<double>(0xfff8000000000001ULL);
  struct Case { Value v; const char* column; const char* scalar; };
  const Case cases[] = {
      {R(0.0), "f0", "f0"},
      {R(-0.0), "f0", "f9223372036854775808"},
      {R(nan), "f9221120237041090560", "f9221120237041090560"},
      {R(-nan), "f9221120237041090560", "f18444492273895866368"},
      {R(payload_nan), "f9221120237041090560", "f18444492273895866369"},
      {R(-1.5), "f13832806255468478464", "f13832806255468478464"},
      {I(0), "i0", "i0"},
      {T("nan"), "tnan", "tnan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column_index_tag(c.v), c.column) << c.scalar;
    EXPECT_EQ(scalar_index_tag(c.v), c.scalar);
    EXPECT_TRUE(same_column_key(c.v, R(0.0)) == (std::string(c.column) == "f0")) << c.scalar;
  }
  EXPECT_FALSE(same_column_key(I(0), R(0.0)));
  EXPECT_FALSE(same_column_key(N(), N()));
}

TEST(KeyTags, ConflictKeys) {
  Row row = Row::from_pairs({{"a", I(1)}, {"b", T("x")}, {"n", N()}});
  EXPECT_EQ(row_conflict_key({"a", "b"}, row), std::string("i1\0tx", 5));
  EXPECT_EQ(row_conflict_key({"b", "a"}, row), std::string("tx\0i1", 5));
  EXPECT_EQ(row_conflict_key({"a", "n"}, row), std::nullopt);
  EXPECT_EQ(row_conflict_key({"a", "missing"}, row), std::nullopt);
  EXPECT_EQ(row_conflict_key({}, row), std::string());
  EXPECT_EQ(conflict_key_string({"a"}, {}), std::nullopt);
  EXPECT_EQ(row_conflict_key({"a"}, row), "i1");
}

TEST(IdIndex, BuildKeepsHighestRowidAndOnlyText) {
  FakeTable t{{"id", "v"}, {{3, {T("x"), I(1)}}, {9, {T("x"), I(2)}}, {4, {I(7), I(3)}}, {5, {}}}};
  IdIndex idx;
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_EQ(idx.lookup("x"), 9);
  EXPECT_EQ(idx.lookup("7"), std::nullopt);
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_EQ(t.scans, 1);
}

TEST(IdIndex, CaseSensitiveIdColumnAndFailedBuild) {
  FakeTable t{{"ID"}, {{1, {T("x")}}}};
  IdIndex idx;
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_TRUE(idx.built());
  EXPECT_EQ(t.scans, 0);
  EXPECT_TRUE(idx.map().empty());

  FakeTable broken{{"id"}, {{1, {T("x")}}}, 0, true};
  IdIndex other;
  EXPECT_FALSE(other.ensure_built(broken.scan(), broken.columns));
  EXPECT_FALSE(other.built());
  other.insert("y", 1);  // unbuilt: dropped
  EXPECT_EQ(other.lookup("y"), std::nullopt);
}

TEST(IdIndex, CopiesShareUntilWrittenAndInvalidateKeepsOldMap) {
  FakeTable t{{"id"}, {{1, {T("a")}}}};
  IdIndex idx;
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_FALSE(idx.map_shared());
  IdIndex exported = idx;
  EXPECT_EQ(exported.shared_map(), idx.shared_map());
  EXPECT_TRUE(idx.map_shared());
  idx.insert("b", 2);
  EXPECT_NE(exported.shared_map(), idx.shared_map());
  EXPECT_FALSE(idx.map_shared());
  EXPECT_FALSE(exported.map_shared());
  EXPECT_EQ(exported.lookup("b"), std::nullopt);
  EXPECT_EQ(idx.lookup("b"), 2);
  IdIndex before = idx;
  idx.invalidate();
  EXPECT_EQ(before.lookup("a"), 1);
  EXPECT_FALSE(idx.built());
}

// The id map holds short keys inline and long ones on the heap; either way it
// must find every key and iterate (which orders the sidecar's entries) as a
// std::string-keyed map given the same operations.
TEST(IdIndex, MapKeysOfEveryLengthIterateAsStringKeys) {
  std::unordered_map<std::string, std::int64_t> want;
  IdIndex::Map got;
  auto key = [](int i) {
    std::string k(static_cast<std::size_t>(i % 41), static_cast<char>('a' + i % 26));
    if (k.size() > 1) k[k.size() / 2] = '\0';
    return k + std::to_string(i);
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string k = key(i % 2 == 0 ? i : i / 2);  // some keys rewritten
    want[k] = i;
    got[k] = i;
    if (i % 7 == 0) {
      want.erase(key(i / 3));
      got.erase(key(i / 3));
    }
  }
  using Entries = std::vector<std::pair<std::string, std::int64_t>>;
  auto entries = [](const IdIndex::Map& m) {
    Entries out;
    for (const auto& [k, v] : m) out.emplace_back(k.str(), v);
    return out;
  };
  const IdIndex::Map got_copy = got;
  const std::unordered_map<std::string, std::int64_t> want_copy = want;
  EXPECT_EQ(entries(got), Entries(want.begin(), want.end()));
  EXPECT_EQ(entries(got_copy), Entries(want_copy.begin(), want_copy.end()));
  for (const auto& [k, v] : want) {
    auto it = got.find(std::string_view(k));
    ASSERT_NE(it, got.end()) << k;
    EXPECT_EQ(it->second, v);
  }
  EXPECT_EQ(got.find(std::string(23, 'z')), got.end());

  CompactText a(std::string(30, 'x')), b("short");
  b = a;
  EXPECT_EQ(b.view(), std::string(30, 'x'));
  a = std::move(b);
  EXPECT_EQ(a.view(), std::string(30, 'x'));
  const CompactText& same = a;
  a = same;
  EXPECT_EQ(a.view(), std::string(30, 'x'));
  a = CompactText(std::string(22, 'y'));
  EXPECT_EQ(a.view(), std::string(22, 'y'));
  EXPECT_EQ(CompactText().view(), "");
}

// Each id map cuts its nodes from a pool of its own: a copy (copy-on-write
// hands one to another owner) or a map assigned a copy never shares the
// original's; a map moved into takes the pool with the nodes, and the map
// moved from starts a new one.
TEST(IdIndex, MapsKeepTheirNodesInPoolsOfTheirOwn) {
  IdIndex::Map a;
  for (int i = 0; i < 1000; ++i) a[std::to_string(i)] = i;
  const auto pool = a.get_allocator().pool();
  ASSERT_TRUE(pool);
  IdIndex::Map copy = a;
  IdIndex::Map assigned;
  assigned["x"] = -1;
  const auto own = assigned.get_allocator().pool();
  assigned = a;
  IdIndex::Map moved = std::move(a);
  a.clear();
  a["again"] = 7;
  EXPECT_NE(copy.get_allocator().pool(), pool);
  EXPECT_EQ(assigned.get_allocator().pool(), own);
  EXPECT_EQ(moved.get_allocator().pool(), pool);
  EXPECT_NE(a.get_allocator().pool(), pool);
  for (const IdIndex::Map* m : {&copy, &assigned, &moved}) {
    ASSERT_EQ(m->size(), 1000u);
    for (int i = 0; i < 1000; i += 99) EXPECT_EQ(m->at(std::to_string(i)), i);
  }
  for (int i = 0; i < 1000; ++i) moved.erase(std::to_string(i));
  for (int i = 0; i < 1000; ++i) moved[std::to_string(-i)] = i;  // into the nodes freed
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_EQ(moved.at("-999"), 999);
  EXPECT_EQ(a.at("again"), 7);
}

TEST(ColIndex, ProbeInsertRemove) {
  FakeTable t{{"k", "x", "other"}, {{1, {I(5), N(), I(0)}}, {2, {T("5"), I(1), I(0)}}, {3, {R(5.0), I(1), I(0)}}}};
  ColIndex idx({"k", "x", "missing"});
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_EQ(idx.probe("k", I(5)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(idx.probe("k", T("5")), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(idx.probe("x", I(1)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(idx.probe("x", N()).empty());
  EXPECT_TRUE(idx.probe("missing", I(1)).empty());

  Row r = Row::from_pairs({{"k", I(5)}, {"x", N()}});
  idx.insert_row(r, 7);
  idx.insert_row(r, 7);
  EXPECT_EQ(idx.probe("k", I(5)), (std::vector<std::int64_t>{1, 7}));
  idx.remove_row(r, 1);
  idx.remove_row(r, 7);
  EXPECT_TRUE(idx.probe("k", I(5)).empty());
  EXPECT_EQ(idx.map().count(ColIndex::Key{"k", "i5"}), 0u);
}

// A reader's refresh puts rows into built lists one by one: a list grows by
// a step, not to twice its rows, and stays in order, once per rowid.
TEST(ColIndex, ScannedRowsGrowABuiltListByAStep) {
  FakeTable t{{"k"}, {}};
  for (std::int64_t r = 2; r <= 2000; r += 2) t.rows[r] = {I(1)};
  ColIndex idx({"k"});
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  const ColIndex::Present present{{"k", 0}};
  for (std::int64_t r : {2001, 7, 7, 2001, 0}) idx.add_scanned(present, {I(1)}, r);
  const std::vector<std::int64_t>& list = idx.probe("k", I(1));
  ASSERT_EQ(list.size(), 1003u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_LE(list.capacity(), list.size() + list.size() / 4);
}

TEST(OrderedColIndex, CandidatesAndWalks) {
  FakeTable t{{"c"}, {{1, {T("a")}}, {2, {T("b")}}, {5, {T("b")}}, {3, {T("c")}}}};
  OrderedColIndex idx("c");
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  EXPECT_EQ(idx.candidates_desc(2, std::nullopt), (std::vector<std::int64_t>{3, 2, 5}));
  EXPECT_EQ(idx.candidates_desc(0, std::nullopt), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(idx.candidates_desc(100, std::string("b")), (std::vector<std::int64_t>{3, 2, 5}));
  auto walk = [&](bool descending, std::optional<OrderedColIndex::Lower> lower, std::size_t stop_after) {
    std::vector<std::string> keys;
    idx.visit_buckets(descending, lower, [&](const OrderKey& key, const std::vector<std::int64_t>&) {
      keys.push_back(std::get<std::string>(key.key.v));
      return keys.size() < stop_after;
    });
    return keys;
  };
  const OrderKey b{2, SortKey{std::string("b")}};
  EXPECT_EQ(walk(false, OrderedColIndex::Lower{b}, 9), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(walk(true, OrderedColIndex::Lower{b}, 9), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(walk(false, OrderedColIndex::Lower{b, true}, 9), (std::vector<std::string>{"c"}));
  EXPECT_EQ(walk(true, OrderedColIndex::Lower{b, true}, 9), (std::vector<std::string>{"c"}));
  EXPECT_EQ(walk(true, std::nullopt, 9), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(walk(false, std::nullopt, 2), (std::vector<std::string>{"a", "b"}));
}

// Seeking past m rows lands in the bucket a walk reaches after m rows, in
// both directions, before and after the index changes under it.
TEST(OrderedColIndex, SeekRowsMatchesAWalk) {
  FakeTable t{{"c"}, {{1, {T("a")}}, {2, {T("b")}}, {5, {T("b")}}, {3, {T("c")}}, {4, {}}, {6, {T("b")}}}};
  OrderedColIndex idx("c");
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  auto check = [&](const char* when) {
    for (bool descending : {false, true}) {
      std::vector<std::int64_t> order;  // rowids in walk order
      std::vector<const std::vector<std::int64_t>*> owner;
      idx.visit_buckets(descending, std::nullopt, [&](const OrderKey&, const std::vector<std::int64_t>& rowids) {
        for (std::int64_t r : rowids) {
          order.push_back(r);
          owner.push_back(&rowids);
        }
        return true;
      });
      for (std::uint64_t m = 0; m <= order.size() + 1; ++m) {
        const auto [at, before] = idx.seek_rows(descending, m);
        SCOPED_TRACE(std::string(when) + (descending ? " descending" : " ascending") + " m=" + std::to_string(m));
        if (m >= order.size()) {
          EXPECT_EQ(at, idx.map().end());
          EXPECT_EQ(before, order.size());
          continue;
        }
        ASSERT_NE(at, idx.map().end());
        EXPECT_EQ(&at->second, owner[m]);
        EXPECT_LE(before, m);
        EXPECT_EQ(owner[before], owner[m]);
        EXPECT_TRUE(before == 0 || owner[before - 1] != owner[m]);
      }
    }
  };
  check("built");
  idx.insert_row(Row::from_pairs({{"c", T("b")}}), 7);
  idx.remove_row(Row::from_pairs({{"c", T("a")}}), 1);
  check("after changes");
  const OrderedColIndex copy = idx;  // its own running counts, not the original's
  EXPECT_EQ(copy.seek_rows(false, 2).second, idx.seek_rows(false, 2).second);
  EXPECT_EQ(&copy.seek_rows(false, 2).first->second, &std::next(copy.map().begin())->second);
}

TEST(OrderedColIndex, MixedNumbersShareBucketsAndNanIsOrdered) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A bucket keeps the key of its first row in rowid order, and its rows
  // in that order, whatever order the keys come in.
  FakeTable t{{"c"}, {{1, {I(5)}}, {2, {R(5.0)}}, {3, {R(nan)}}, {4, {I(100)}}, {5, {}}, {6, {R(nan)}}}};
  OrderedColIndex idx("c");
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  ASSERT_EQ(idx.map().size(), 4u);  // NULL, 5, 100, NaN
  auto it = idx.map().begin();
  EXPECT_EQ(it->first.cls, 0);
  EXPECT_EQ(it->second, (std::vector<std::int64_t>{5}));
  ++it;
  EXPECT_EQ(it->second, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(it->first.key.v.index(), 1u);  // Integer 5, the first row's
  EXPECT_EQ(std::prev(idx.map().end())->second, (std::vector<std::int64_t>{3, 6}));
  FakeTable zeros{{"c"}, {{1, {I(7)}}, {2, {R(-0.0)}}, {3, {I(0)}}, {4, {R(0.0)}}, {5, {I(-1)}}, {6, {R(-0.0)}}}};
  OrderedColIndex z("c");
  ASSERT_TRUE(z.ensure_built(zeros.scan(), zeros.columns));
  ASSERT_EQ(z.map().size(), 3u);  // -1, 0, 7
  const auto& [zero, zero_rows] = *std::next(z.map().begin());
  EXPECT_EQ(zero.key.v.index(), 2u);
  EXPECT_TRUE(std::signbit(std::get<2>(zero.key.v)));  // -0.0 of row 2
  EXPECT_EQ(zero_rows, (std::vector<std::int64_t>{2, 3, 4, 6}));
  Row r = Row::from_pairs({{"c", I(5)}});
  idx.insert_row(r, 0);
  idx.insert_row(r, 2);
  EXPECT_EQ(idx.map().begin()->second.size(), 1u);
  EXPECT_EQ(std::next(idx.map().begin())->second, (std::vector<std::int64_t>{0, 1, 2}));
  idx.remove_row(Row::from_pairs({}), 5);
  EXPECT_EQ(idx.map().size(), 3u);
}

// A probe names every row that compares equal to it, across kinds, and no
// NaN row unless it is NaN.
TEST(KeyIndex, ProbesNameTheRowsEqualToThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double other_nan = std::bit_cast<double>(0xfff0000000000001ULL);
  FakeTable t{{"k"},
              {{1, {I(1)}}, {2, {R(nan)}}, {3, {T("nan")}}, {4, {R(other_nan)}}, {5, {T("1")}}, {6, {R(1.0)}},
               {7, {N()}}, {8, {R(-0.0)}}, {9, {I(0)}}, {10, {R(1.5)}}}};
  KeyIndex idx({"k"});
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  using Rowids = std::vector<std::int64_t>;
  struct Case { Value probe; Rowids want; };
  const Case cases[] = {
      {I(1), {1, 5, 6}},        {R(1.0), {1, 5, 6}},    {T("1"), {1, 5, 6}},
      {R(nan), {2, 3, 4}},      {R(other_nan), {2, 3, 4}}, {T("NaN"), {2, 3, 4}},
      {I(0), {8, 9}},           {R(-0.0), {8, 9}},      {R(1.5), {10}},
      {I(2), {}},               {N(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const Rowids got = idx.candidates("k", c.probe);
    EXPECT_EQ(got, c.want);
    EXPECT_GE(idx.candidates_bound("k", c.probe), got.size());
    for (const auto& [rowid, values] : t.rows) {
      if (sql_compare("=", values.empty() ? N() : values[0], c.probe).value_or(false)) {
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), rowid)) << rowid;
      }
    }
  }
}

// Rows coming and going in any order under a few shared keys: the kept
// index lists what a fresh build over the same rows lists, each key's rowids
// ascending, through a key's first, second and later rows and back.
TEST(KeyIndex, KeptListsEqualAFreshBuildAsRowsComeAndGo) {
  const Value domain[] = {T("a"), T("b"), I(1), T("1"), R(1.0), R(2.5)};
  std::mt19937 rng(7);
  std::map<std::int64_t, Value> live;
  KeyIndex kept({"k"});
  FakeTable empty{{"k"}, {}};
  ASSERT_TRUE(kept.ensure_built(empty.scan(), empty.columns));
  for (int step = 0; step < 600; ++step) {
    const std::int64_t rowid = static_cast<std::int64_t>(rng() % 40) - 5;  // negative rowids too
    if (auto it = live.find(rowid); it != live.end()) {
      kept.remove_row(Row::from_pairs({{"k", it->second}}), rowid);
      live.erase(it);
    } else {
      const Value& v = domain[rng() % std::size(domain)];
      kept.insert_row(Row::from_pairs({{"k", v}}), rowid);
      live.emplace(rowid, v);
    }
    FakeTable t{{"k"}, {}};
    for (const auto& [r, v] : live) t.rows[r] = {v};
    KeyIndex fresh({"k"});
    ASSERT_TRUE(fresh.ensure_built(t.scan(), t.columns));
    for (const Value& probe : domain) {
      const std::vector<std::int64_t> got = kept.candidates("k", probe);
      ASSERT_EQ(got, fresh.candidates("k", probe)) << "step " << step;
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    std::vector<std::int64_t> holding_a;
    for (const auto& [r, v] : live)
      if (v.tag() == Value::Tag::Text && v.as_text() == "a") holding_a.push_back(r);
    ASSERT_EQ(kept.candidates("k", T("a")), holding_a) << "step " << step;
  }
  EXPECT_EQ(kept.rows(), live.size());
}

TEST(OrderedColIndex, AColumnTheTableLacksListsEveryRowUnderNull) {
  // Read by a scan, such a column is NULL in every row (dropped, or never
  // there); rows written later join the same bucket.
  FakeTable t{{"a", "b"}, {{2, {I(1), T("x")}}, {5, {}}, {9, {I(3)}}}};
  OrderedColIndex idx("gone");
  ASSERT_TRUE(idx.ensure_built(t.scan(), t.columns));
  ASSERT_EQ(idx.map().size(), 1u);
  EXPECT_EQ(idx.map().begin()->first.cls, 0);
  EXPECT_EQ(idx.map().begin()->second, (std::vector<std::int64_t>{2, 5, 9}));
  idx.insert_row(Row::from_pairs({{"a", I(4)}}), 7);
  EXPECT_EQ(idx.map().begin()->second, (std::vector<std::int64_t>{2, 5, 7, 9}));
  EXPECT_EQ(idx.listed_rows(), 4u);
  EXPECT_EQ(idx.candidates_desc(2, std::nullopt), (std::vector<std::int64_t>{2, 5, 7, 9}));
}

TEST(BoundKeys, LiteralsToOrderKeys) {
  EXPECT_EQ(bound_key_of_literal(T("10"))->cls, 1);
  EXPECT_EQ(std::get<std::int64_t>(bound_key_of_literal(T("10"))->key.v), 10);
  EXPECT_EQ(std::get<double>(bound_key_of_literal(T("1.5"))->key.v), 1.5);
  EXPECT_EQ(bound_key_of_literal(T("abc"))->cls, 2);
  EXPECT_FALSE(bound_key_of_literal(N()));
  EXPECT_FALSE(bound_key_of_literal(Value::blob({1})));
}

TEST(ConflictIndex, BuildLookupAddClear) {
  FakeTable t{{"a", "b"}, {{4, {I(1), T("x")}}, {9, {I(1), T("x")}}, {5, {N(), T("y")}}, {6, {I(2)}}}};
  ConflictIndex c;
  const ConflictIndex::ColumnSet ab{"a", "b"}, ba{"b", "a"}, a{"a"};
  EXPECT_FALSE(c.built_for(ab));
  EXPECT_EQ(c.lookup(ab, "i1"), std::nullopt);
  ASSERT_TRUE(c.ensure_built(t.scan(), ab, t.columns));
  EXPECT_TRUE(c.built_for(ab));
  EXPECT_FALSE(c.built_for(ba));
  EXPECT_EQ(c.lookup(ab, std::string("i1\0tx", 5)), 9);
  EXPECT_EQ(c.lookup(ab, std::string("i2\0t", 4)), std::nullopt);  // row 6 has no b
  ASSERT_TRUE(c.ensure_built(t.scan(), ba, t.columns));
  EXPECT_EQ(t.scans, 2);
  EXPECT_EQ(c.lookup(ba, std::string("tx\0i1", 5)), 9);
  ASSERT_TRUE(c.ensure_built(t.scan(), a, t.columns));
  // A new row enters every built map.
  c.add_row(Row::from_pairs({{"a", I(3)}, {"b", T("q")}}), 11);
  EXPECT_EQ(c.lookup(a, "i3"), 11);
  EXPECT_EQ(c.lookup(ab, std::string("i3\0tq", 5)), 11);
  EXPECT_EQ(c.lookup(ba, std::string("tq\0i3", 5)), 11);
  c.clear();
  EXPECT_FALSE(c.built_for(a));

  FakeTable broken{{"a"}, {}, 0, true};
  EXPECT_FALSE(c.ensure_built(broken.scan(), a, broken.columns));
  EXPECT_FALSE(c.built_for(a));
}

// A key may be held by several rows (UPDATE checks no UNIQUE): the map names
// the highest holder, as a fresh build does, and forgets a key only with its
// last holder. When the named holder goes and others remain, the set is
// dropped rather than left naming a row that no longer holds the key.
TEST(ConflictIndex, RewrittenAndDeletedRowsKeepTheHighestHolder) {
  FakeTable t{{"a", "b"}, {{4, {I(1), T("x")}}, {9, {I(1), T("y")}}, {6, {I(2), T("z")}}}};
  const ConflictIndex::ColumnSet a{"a"}, b{"b"};
  auto row = [](Value av, Value bv) { return Row::from_pairs({{"a", std::move(av)}, {"b", std::move(bv)}}); };
  ConflictIndex c;
  ASSERT_TRUE(c.ensure_built(t.scan(), a, t.columns));
  ASSERT_TRUE(c.ensure_built(t.scan(), b, t.columns));
  EXPECT_EQ(c.lookup(a, "i1"), 9);

  c.rewrite_row(row(I(1), T("x")), nullptr, 4);  // a lower holder of i1 goes
  EXPECT_EQ(c.lookup(a, "i1"), 9);
  EXPECT_EQ(c.lookup(b, "tx"), std::nullopt);
  const Row moved = row(I(2), T("y"));
  c.rewrite_row(row(I(1), T("y")), &moved, 9);  // i1's last holder moves to i2
  EXPECT_EQ(c.lookup(a, "i1"), std::nullopt);
  EXPECT_EQ(c.lookup(a, "i2"), 9);
  ASSERT_NE(c.built_map(a), nullptr);
  EXPECT_EQ(c.built_map(a)->at("i2").count, 2u);
  EXPECT_EQ(c.lookup(b, "ty"), 9);  // b unchanged

  c.rewrite_row(row(I(2), T("z")), nullptr, 6);  // not the named holder
  EXPECT_EQ(c.lookup(a, "i2"), 9);
  c.add_row(row(I(2), T("w")), 12);
  c.rewrite_row(row(I(2), T("w")), nullptr, 12);  // the named holder, row 9 still holds i2
  EXPECT_FALSE(c.built_for(a));
  EXPECT_TRUE(c.built_for(b));
  EXPECT_EQ(c.built_sets(), std::vector<ConflictIndex::ColumnSet>{b});

  // A key absent before and after (a NULL column) changes nothing.
  const Row unkeyed = row(N(), T("y"));
  c.rewrite_row(unkeyed, &unkeyed, 9);
  EXPECT_EQ(c.lookup(b, "ty"), 9);
}

// ------------------------------------------------------------ CBOR

std::string encode_key(const SortKey& k) {
  cbor::Writer w;
  write_sort_key(w, k);
  return hex(w.bytes());
}

TEST(IndexCbor, SortKeyForms) {
  EXPECT_EQ(encode_key(SortKey{1.5}), "a1 65 46 6c 6f 61 74 f9 3e 00");
  EXPECT_EQ(encode_key(SortKey{0.1}), "a1 65 46 6c 6f 61 74 fb 3f b9 99 99 99 99 99 9a");
  EXPECT_EQ(encode_key(SortKey{std::numeric_limits<double>::infinity()}), "a1 65 46 6c 6f 61 74 f9 7c 00");
  EXPECT_EQ(encode_key(SortKey{ravezeveze::Bytes{}}), "a1 64 42 6c 6f 62 80");
  EXPECT_EQ(encode_key(SortKey{0.5f + 1.0 / (1 << 20)}), "a1 65 46 6c 6f 61 74 fa 3f 00 00 10");
  EXPECT_EQ(encode_key(SortKey{std::int64_t{-3}}), "a1 63 49 6e 74 22");
}

TEST(IndexCbor, OrderedIndexBytesFromExample) {
  OrderedColIndex::Map map;
  map[OrderKey{2, SortKey{std::string("ab")}}] = {7};
  map[OrderKey{0, SortKey{SortKey::Null{}}}] = {4};
  map[OrderKey{1, SortKey{std::int64_t{-3}}}] = {2, 9};
  OrderedColIndex idx = OrderedColIndex::from_parts("c", map, true);
  cbor::Writer w;
  write_index(w, idx);
  const std::string expected_map =
      "a3 82 00 64 4e 75 6c 6c 81 04 82 01 a1 63 49 6e 74 22 82 02 09 82 02 a1 64 54 65 78 74 62 61 62 81 07";
  EXPECT_NE(hex(w.bytes()).find(expected_map), std::string::npos) << hex(w.bytes());

  cbor::Reader r(std::string_view(reinterpret_cast<const char*>(w.bytes().data()), w.bytes().size()));
  std::optional<OrderedColIndex> back = read_ordered_index(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->column(), "c");
  EXPECT_TRUE(back->built());
  EXPECT_EQ(back->map().size(), 3u);
  EXPECT_TRUE(r.at_end());
}

TEST(IndexCbor, IdIndexExampleAndRoundTrips) {
  auto map = std::make_shared<IdIndex::Map>();
  (*map)["x"] = 1;
  cbor::Writer w;
  write_index(w, IdIndex::from_parts(map, true));
  EXPECT_EQ(hex(w.bytes()), "a2 63 6d 61 70 a1 61 78 01 65 62 75 69 6c 74 f5");

  cbor::Writer cw;
  write_index(cw, ColIndex({"a", "b"}));
  EXPECT_EQ(hex(cw.bytes()),
            "a3 67 63 6f 6c 75 6d 6e 73 82 61 61 61 62 63 6d 61 70 a0 65 62 75 69 6c 74 f4");
}

std::string_view view(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(IndexCbor, ReaderAcceptsAndRefuses) {
  struct Case { const char* hex; bool ok; };
  const Case cases[] = {
      // the example IdIndex
      {"a2 63 6d 61 70 a1 61 78 01 65 62 75 69 6c 74 f5", true},
      // keys reversed and an extra key "zz": 1
      {"a3 62 7a 7a 01 65 62 75 69 6c 74 f5 63 6d 61 70 a0", true},
      // tagged record
      {"d8 20 a2 63 6d 61 70 a0 65 62 75 69 6c 74 f4", true},
      // missing "built"
      {"a1 63 6d 61 70 a0", false},
      // "built" twice
      {"a3 63 6d 61 70 a0 65 62 75 69 6c 74 f4 65 62 75 69 6c 74 f4", false},
      // "built" of the wrong type
      {"a2 63 6d 61 70 a0 65 62 75 69 6c 74 01", false},
      // map declaring more entries than bytes left
      {"a2 63 6d 61 70 bb 00 00 00 00 ff ff ff ff 65 62 75 69 6c 74 f5", false},
      // truncated
      {"a2 63 6d 61 70 a1 61 78", false},
      // indefinite map
      {"bf 63 6d 61 70 a0 65 62 75 69 6c 74 f5 ff", false},
  };
  for (const Case& c : cases) {
    auto bytes = from_hex(c.hex);
    cbor::Reader r(view(bytes));
    EXPECT_EQ(read_id_index(r).has_value(), c.ok) << c.hex;
  }
}

TEST(IndexCbor, SortKeyReaderForms) {
  struct Case { const char* hex; bool ok; };
  const Case cases[] = {
      {"64 4e 75 6c 6c", true},                      // "Null"
      {"c1 a1 63 49 6e 74 22", true},                // tagged {"Int": -3}
      {"a1 43 49 6e 74 22", true},                   // name as a byte string
      {"a1 64 42 6c 6f 62 42 01 c8", true},          // Blob as a byte string
      {"a1 64 42 6c 6f 62 82 01 19 01 00", false},   // Blob element 256
      {"a1 65 46 6c 6f 61 74 01", false},            // Float given as an integer
      {"a1 63 49 6e 74 3b 80 00 00 00 00 00 00 00", false},  // Int below -2^63
      {"63 49 6e 74", false},                        // bare "Int"
      {"a2 63 49 6e 74 01 63 49 6e 74 02", false},   // two entries
      {"a1 63 49 4e 54 01", false},                  // wrong case
  };
  for (const Case& c : cases) {
    auto bytes = from_hex(c.hex);
    cbor::Reader r(view(bytes));
    EXPECT_EQ(read_sort_key(r).has_value(), c.ok) << c.hex;
  }
}

TEST(IndexCbor, FloatKeysKeepEveryBit) {
  // The writer picks the width by an exact 64-bit round trip, so the reader
  // must give back NaN signs and payloads too, at every width.
  struct Case { std::uint64_t bits; const char* hex; };
  const Case cases[] = {
      {0x3ff8000000000000, "f9 3e 00"},                    // 1.5
      {0x8000000000000000, "f9 80 00"},                    // -0.0
      {0x7ff8000000000000, "f9 7e 00"},                    // NaN
      {0xfff8000000000000, "f9 fe 00"},                    // -NaN
      {0xffff000000000000, "f9 ff c0"},                    // -NaN, payload fits a half (found by fuzzing)
      {0x7ff8000020000000, "fa 7f c0 00 01"},              // NaN, payload fits a single
      {0xfff8000000000001, "fb ff f8 00 00 00 00 00 01"},  // -NaN, payload needs a double
      {0x3fb999999999999a, "fb 3f b9 99 99 99 99 99 9a"},  // 0.1
  };
  for (const Case& c : cases) {
    const std::string want = std::string("a1 65 46 6c 6f 61 74 ") + c.hex;
    EXPECT_EQ(encode_key(SortKey{std::bit_cast<double>(c.bits)}), want);
    auto bytes = from_hex(want);
    cbor::Reader r(view(bytes));
    std::optional<SortKey> back = read_sort_key(r);
    ASSERT_TRUE(back && std::holds_alternative<double>(back->v)) << want;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back->v)), c.bits) << want;
  }
}

// A file written when reals were keyed by their bits may list -0.0 apart
// from 0.0 and NaNs by payload; reading it gives the keys a build gives now.
TEST(IndexCbor, ColumnIndexReaderFoldsRealsKeyedByBits) {
  auto map = std::make_shared<ColIndex::Map>();
  (*map)[ColIndex::Key{"r", "f0"}] = {1, 4};
  (*map)[ColIndex::Key{"r", "f9223372036854775808"}] = {2, 7};  // -0.0
  (*map)[ColIndex::Key{"r", "f9221120237041090560"}] = {5};     // NaN
  (*map)[ColIndex::Key{"r", "f18444492273895866369"}] = {3};    // -NaN with a payload
  (*map)[ColIndex::Key{"r", "t-0.0"}] = {6};
  (*map)[ColIndex::Key{"r", "fx"}] = {8};  // no real's tag: left as it is
  cbor::Writer w;
  write_index(w, ColIndex::from_parts({"r"}, map, true));
  cbor::Reader r(view(w.bytes()));
  std::optional<ColIndex> back = read_col_index(r);
  ASSERT_TRUE(back);
  const ColIndex::Map want = {{ColIndex::Key{"r", "f0"}, {1, 2, 4, 7}},
                              {ColIndex::Key{"r", "f9221120237041090560"}, {3, 5}},
                              {ColIndex::Key{"r", "t-0.0"}, {6}},
                              {ColIndex::Key{"r", "fx"}, {8}}};
  EXPECT_EQ(back->map(), want);
  EXPECT_EQ(back->probe("r", R(-0.0)), (std::vector<std::int64_t>{1, 2, 4, 7}));
}

TEST(IndexCbor, RandomBytesNeverCrash) {
  std::uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint8_t>(state >> 56);
  };
  OrderedColIndex idx = OrderedColIndex::from_parts("c", {{OrderKey{1, SortKey{std::int64_t{1}}}, {1, 2}}}, true);
  cbor::Writer w;
  write_index(w, idx);
  const std::vector<std::uint8_t> good = w.bytes();
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes = good;
    const int flips = 1 + next() % 4;
    for (int f = 0; f < flips; ++f) bytes[next() % bytes.size()] = next();
    if (next() % 4 == 0) bytes.resize(next() % bytes.size());
    cbor::Reader r(view(bytes));
    (void)read_ordered_index(r);
  }
}

}  // namespace
}  // namespace vazizuvaruv

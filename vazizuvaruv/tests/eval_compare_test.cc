/*
 * Checks the rules by which values are looked up, compared, sorted and turned into datetime text.
 * sql_compare answers true, false or nothing for an operator, while order_key with
 * compare_order_keys gives one order across all value types, and sort_value adds a direction for
 * compare_directed. The datetime cases run through datetime_with_modifiers and datetime_scalar,
 * with parse_datetime as the reference for the randomly edited texts. No test depends on another,
 * so they may run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "eval/eval.h"

namespace vazizuvaruv {
namespace {

Value I(std::int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::real(d); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(std::vector<std::uint8_t> b) { return Value::blob(std::move(b)); }
Value N() { return Value::null(); }

TEST(Row, FromPairsKeepsFirstPositionAndLastValue) {
  Row row = Row::from_pairs({{"a", I(1)}, {"b", I(2)}, {"a", I(3)}});
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.columns()[0].first, "a");
  EXPECT_EQ(row.columns()[0].second.as_integer(), 3);
  EXPECT_EQ(row.columns()[1].first, "b");
  // Names match by exact case. get reports a missing name with a null pointer, while get_or_null
  // gives a NULL value that can be read at once.
  EXPECT_EQ(row.get("A"), nullptr);
  EXPECT_TRUE(row.get_or_null("A").is_null());
}

TEST(NumericText, Table) {
  EXPECT_EQ(numeric_text(R(2.0)), "2.0");
  // Text gives an empty string even when it reads as a number; only integers and reals have a
  // numeric text, and a whole real keeps its ".0".
  EXPECT_EQ(numeric_text(T("5")), "");
  EXPECT_EQ(numeric_text(I(-7)), "-7");
  EXPECT_EQ(numeric_text(N()), "");
}

TEST(SqlCompare, Table) {
  // An empty want means no answer, which comes from a NULL operand or from an operator such as
  // LIKE that this function does not compare by.
  struct Case { const char* op; Value l, r; std::optional<bool> want; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // How text meets a number depends on the number's type. Beside an integer the text must read as
  // an integer: "+1" equals 1, but "10.0" does not equal 10 and ranks above it, as text does.
  // Beside a real, "10.0" equals 10.0.
  const Case cases[] = {
      {"=", N(), N(), std::nullopt},
      {"<", I(1), N(), std::nullopt},
      {"LIKE", I(1), I(1), std::nullopt},
      {"=", I(1), T("+1"), true},
      {"=", I(1), T(" 1"), false},
      {"=", I(1), R(1.0), true},
      {"<", I(1), R(1.5), true},
      {"=", T("nan"), R(1.0), false},
      {"=", T("nan"), R(-nan), true},
      {"<", T("NaN"), R(1.0), false},
      {"<>", R(0.0), R(-0.0), false},
      {"<", T("B"), T("a"), true},
      {"<", T("ab"), T("abc"), true},
      {"=", T("10"), I(10), true},
      {"=", T("10.0"), I(10), false},
      {">", T("10.0"), I(10), true},
      {"=", T("10.0"), R(10.0), true},
      {">", T("abc"), I(5), true},
      {">", B({0}), T("zzz"), true},
      {"==", I(2), I(2), true},
      {"!=", I(2), I(3), true},
      {"<=", I(3), I(3), true},
      {">=", I(2), I(3), false},
      // NaN equals NaN only (any payload) and comes after every number.
      {"=", R(nan), I(5), false},
      {"!=", R(nan), I(5), true},
      {"=", R(nan), R(-nan), true},
      {">", R(nan), R(std::numeric_limits<double>::infinity()), true},
      {">", R(nan), I(INT64_MAX), true},
      {"<", I(INT64_MIN), R(nan), true},
      {">=", R(nan), R(3.5), true},
      {"<=", R(nan), R(3.5), false},
      {">", T("abc"), R(nan), true},
      {"=", R(-0.0), I(0), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sql_compare(c.op, c.l, c.r), c.want) << c.op;
}

TEST(SortKeys, EmptyTextAndBlobOrderFirst) {
  auto cmp = [](const Value& a, const Value& b) { return compare_order_keys(order_key(a), order_key(b)); };
  // Both argument orders are tried, so a comparison that mishandles zero length on one side only
  // is caught.
  EXPECT_TRUE(cmp(B({}), B({3})) < 0);
  EXPECT_TRUE(cmp(B({3}), B({})) > 0);
  EXPECT_TRUE(cmp(B({}), B({})) == 0);
  EXPECT_TRUE(cmp(T(""), T("a")) < 0);
}

TEST(SortKeys, ExactMixedOrder) {
  const double two63 = 9223372036854775808.0;
  auto cmp = [](const Value& a, const Value& b) { return compare_order_keys(order_key(a), order_key(b)); };
  // INT64_MAX is 2^63 - 1 and rounds up to 2^63 as a double, so comparing through double would
  // call these two equal.
  EXPECT_TRUE(cmp(R(two63), I(INT64_MAX)) > 0);
  EXPECT_TRUE(cmp(R(-two63), I(INT64_MIN)) == 0);
  // 2^53 + 1 has no double of its own and would round to 9007199254740992, hiding the difference
  // of one.
  EXPECT_TRUE(cmp(I((1LL << 53) + 1), R(9007199254740992.0)) > 0);
  EXPECT_TRUE(cmp(I(2), R(2.5)) < 0);
  // Truncating -2.5 toward zero gives -2, so the fraction has to decide; it puts the real below
  // the integer here and above it in the line before.
  EXPECT_TRUE(cmp(R(-2.5), I(-2)) < 0);
  EXPECT_TRUE(cmp(R(-1e300), I(INT64_MIN)) < 0);
}

TEST(SortKeys, AscendingAndDescendingOrderAcrossClasses) {
  std::vector<Value> values = {N(), T("x"), I(2), B({1}), R(1.5)};
  auto sorted = [&](bool desc) {
    std::vector<Value> v = values;
    std::stable_sort(v.begin(), v.end(), [&](const Value& a, const Value& b) {
      // The direction is already inside both keys, so the test stays "< 0" for descending order
      // too; swapping the arguments as well would undo it.
      return compare_directed(sort_value(a, desc, false), sort_value(b, desc, false)) < 0;
    });
    std::vector<int> tags;
    for (const Value& x : v) tags.push_back(static_cast<int>(x.tag()));
    return tags;
  };
  // Tags are 0 NULL, 1 integer, 2 real, 3 text, 4 blob. The real 1.5 comes before the integer 2
  // because numbers share one class and sort by value, not by tag.
  EXPECT_EQ(sorted(false), (std::vector<int>{0, 2, 1, 3, 4}));
  EXPECT_EQ(sorted(true), (std::vector<int>{4, 3, 1, 2, 0}));
}

TEST(SortKeys, DatetimeKeyOfNonDateIsNullClass) {
  // With the last argument true the value is sorted as a datetime. Text that is no date falls into
  // class 0, together with NULL, instead of sorting as text.
  EXPECT_EQ(sort_value(T("not a date"), false, true).cls, 0);
  DirectedKey k = sort_value(T("2024-03-10T15:30"), false, true);
  EXPECT_EQ(k.cls, 2);
  EXPECT_EQ(std::get<std::string>(k.key.v), "2024-03-10 15:30:00");
}

TEST(SortKeys, TotalOrderPutsNanLastAndIsStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const OrderKey n = order_key(R(nan)), one = order_key(I(1)), big = order_key(R(1e300)),
                 text = order_key(T("a"));
  // The order WHERE compares by is the same one.
  EXPECT_TRUE(compare_order_keys(one, n) < 0);
  EXPECT_TRUE(compare_order_keys(n, order_key(R(-nan))) == 0);
  EXPECT_TRUE(compare_values(R(nan), I(1)) > 0);
  EXPECT_TRUE(total_order_less(one, n));
  EXPECT_TRUE(total_order_less(big, n));
  EXPECT_FALSE(total_order_less(n, one));
  // std::sort and its relatives need a strict order, so NaN must not be less than itself. The
  // built-in < would make NaN equivalent to every number and break that order.
  EXPECT_FALSE(total_order_less(n, n));
  EXPECT_TRUE(total_order_less(n, text));
}

TEST(Datetime, Table) {
  struct Case { Value v; std::vector<std::string> mods; const char* want; };  // nullptr: NULL
  // Offsets are subtracted to reach UTC: 23:30-0100 on 28 February 2024 becomes 00:30 on the 29th.
  // Day 31 is accepted even in February, but month 13 and hour 24 give NULL. A number is a time
  // only with "unixepoch"; its fraction is dropped, and 1e300 is held to the largest 64-bit
  // second.
  const Case cases[] = {
      {T("2024-03-10T15:30:45.123Z"), {}, "2024-03-10 15:30:45"},
      {T("2024-03-10"), {}, "2024-03-10 00:00:00"},
      {T(" 2024-03-10 15:30 "), {}, "2024-03-10 15:30:00"},
      {T("2024-03-10 15:30:45-05:00"), {}, "2024-03-10 20:30:45"},
      {T("2024-03-10T01:00+02:00"), {}, "2024-03-09 23:00:00"},
      {T("2024-02-28T23:30-0100"), {}, "2024-02-29 00:30:00"},
      {T("2023-12-31T23:00-02"), {}, "2024-01-01 01:00:00"},
      {T("2024-03-10T10:00+5"), {}, nullptr},
      {T("2024-03-10T10:00+05:30:00"), {}, nullptr},
      {T("2024-02-31"), {}, "2024-02-31 00:00:00"},
      {T("2024-13-01"), {}, nullptr},
      {T("2024-01-01 24:00"), {}, nullptr},
      {T("2024-01-01T"), {}, nullptr},
      {T("2024-1-5"), {}, "2024-01-05 00:00:00"},
      {T("7-01-01"), {}, "0007-01-01 00:00:00"},
      {T("12345-01-01"), {}, "12345-01-01 00:00:00"},
      {I(20240310), {}, nullptr},
      {I(1700000000), {}, nullptr},
      {I(1700000000), {"unixepoch"}, "2023-11-14 22:13:20"},
      {T("1700000000"), {"unixepoch"}, "2023-11-14 22:13:20"},
      {R(1700000000.9), {"unixepoch"}, "2023-11-14 22:13:20"},
      {I(-1), {"unixepoch"}, "1969-12-31 23:59:59"},
      {T("2024-03-10"), {"localtime"}, "2024-03-10 00:00:00"},
      {T("2024-03-10"), {" UTC "}, "2024-03-10 00:00:00"},
      {T("2024-03-10"), {""}, nullptr},
      {T("2024-03-10"), {"+1 day"}, nullptr},
      {T("abc"), {"unixepoch"}, nullptr},
      {T("2024-03-10"), {"unixepoch"}, "2024-03-10 00:00:00"},
      {N(), {}, nullptr},
      {B({1}), {}, nullptr},
      {I(INT64_MIN), {"unixepoch"}, "-292277022657-01-27 08:29:52"},
      {R(1e300), {"unixepoch"}, "292277026596-12-04 15:30:07"},
  };
  for (const Case& c : cases) {
    Value got = datetime_with_modifiers(c.v, c.mods);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.is_null()) << (got.is_null() ? "" : got.as_text());
    } else {
      // ASSERT rather than EXPECT, so that as_text is not reached on a value that is not text.
      ASSERT_EQ(got.tag(), Value::Tag::Text) << c.want;
      EXPECT_EQ(got.as_text(), c.want);
    }
  }
}

TEST(Datetime, TextsInItsOwnFormReadAsTheGeneralReadingReadsThem) {
  // datetime() takes a short road for texts already in its form; near them
  // (a field out of range, another separator, a character changed, cut or
  // added) it must give what parse_datetime gives.
  std::vector<std::string> texts = {
      "2024-03-10 15:30:45", "0000-01-01 00:00:00", "9999-12-31 23:59:59", "2024-02-31 00:00:00",
      "2024-00-10 00:00:00", "2024-13-10 00:00:00", "2024-03-00 00:00:00", "2024-03-32 00:00:00",
      "2024-03-10 24:00:00", "2024-03-10 23:60:00", "2024-03-10 23:59:60", "2024-03-10T15:30:45",
      "2024-03-10 15:30",    "2024-03-10",          "0024-03-10",          "2024-03-1a",
      "+024-03-10",          "-024-03-10 00:00:00", "2024-03-10 15:30:45Z", " 2024-03-10 15:30:45",
      "2024-03-10\t15:30:45", "2024/03/10 15:30:45", "2024-03-10 15:30:4",  "2024-03-10 15:30:45+01"};
  // The fixed seed yields the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  const std::string alphabet = "0123456789-: T+Zz.";
  for (int i = 0; i < 4000; ++i) {
    // Only the first four texts, all complete and accepted forms, are edited; about a quarter are
    // first cut to their ten-character date.
    std::string t = texts[rng() % 4];
    if (rng() % 4 == 0) t.resize(10);
    for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) {
      // The position may equal the length, which lets an insertion append; replacing and erasing
      // skip that position.
      const std::size_t at = rng() % (t.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: if (at < t.size()) t[at] = c; break;
        case 1: t.insert(at, 1, c); break;
        default: if (at < t.size()) t.erase(at, 1); break;
      }
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const Value got = datetime_scalar(T(t));
    const std::optional<std::string> want = parse_datetime(t);
    // Both sides must agree on rejection before the texts are compared. The alphabet cannot spell
    // "now", so no edited text depends on the clock.
    ASSERT_EQ(got.is_null(), !want.has_value());
    if (want) {
      EXPECT_EQ(got.as_text(), *want);
    }
  }
}

TEST(Datetime, NowIsCurrentUtc) {
  // The word is accepted in any case and with spaces around it. The two results are not compared
  // with each other, since the second may change between the calls; only the length and the
  // century are checked.
  Value a = datetime_scalar(T(" NOW "));
  Value b = datetime_with_modifiers(T("now"), {"utc"});
  ASSERT_EQ(a.tag(), Value::Tag::Text);
  ASSERT_EQ(b.tag(), Value::Tag::Text);
  EXPECT_EQ(a.as_text().size(), 19u);
  EXPECT_EQ(a.as_text().substr(0, 2), "20");
}

TEST(Datetime, EpochYearFormatting) {
  EXPECT_EQ(datetime_from_unix_epoch(0), "1970-01-01 00:00:00");
  // -62167219200 is the start of year 0, and 365 days earlier is the start of year -1. The sign
  // takes one of the four year places, giving "-001".
  EXPECT_EQ(datetime_from_unix_epoch(-62167219200 - 86400 * 365), "-001-01-01 00:00:00");
  EXPECT_EQ(datetime_from_unix_epoch(951782400), "2000-02-29 00:00:00");
}

}  // namespace
}  // namespace vazizuvaruv

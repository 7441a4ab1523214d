/*
 * Exercises the record codec from varints up to whole records: fixed byte tables pin the format,
 * and seeded random records compare the faster readers with plain decoding. The shortcuts
 * (record_text_bytes, peek_record_columns and rewrite_record) may decline a record, but where they
 * answer they must match what decode_record or encode_record gives. Random tests therefore skip
 * declined rounds, count the answered ones and end by demanding a minimum, so that a shortcut
 * which declines too much fails too. random_record supplies their input, and reals are compared by
 * bit pattern.
 */
#include "ravezeveze/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace ravezeveze {
namespace {

// Takes ints so that tables can mix hex values and character literals without a cast at each byte;
// every int keeps its low eight bits.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string err(const StoreError& e) { return e.message(); }

TEST(Varint, EncodingTable) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Groups of seven bits, highest first, with the top bit set on each byte but the last: 128 is 1
  // * 128 + 0, so 0x81 0x00. Eight bytes carry 56 bits. A ninth byte gives all its eight bits,
  // which makes 64, so its top bit is data and not a continuation mark.
  const Case cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x81, 0x00})},
      {16383, B({0xFF, 0x7F})},
      {16384, B({0x81, 0x80, 0x00})},
      {(1ULL << 56) - 1, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {1ULL << 56, B({0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
      {~0ULL, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_varint(c.value), c.bytes);
    EXPECT_EQ(varint_len(c.value), c.bytes.size());
    auto d = decode_varint(c.bytes, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, c.value);
    EXPECT_EQ(d->second, c.bytes.size());
  }
}

TEST(Varint, RoundTripsEveryLengthBoundary) {
  for (int bits = 0; bits < 64; ++bits) {
    // The values just below, at and above each power of two cover every point where the encoding
    // gains a byte.
    for (std::uint64_t v : {(1ULL << bits) - 1, 1ULL << bits, (1ULL << bits) + 1}) {
      Bytes enc = encode_varint(v);
      // At the very end of the buffer and with continuation-looking bytes after it.
      Bytes padded = enc;
      // Nine bytes of 0xFF are as long as the longest varint, so a decoder that reads past the end
      // of this one would return another value or length.
      padded.insert(padded.end(), 9, 0xFF);
      for (const Bytes* b : {&enc, &padded}) {
        auto d = decode_varint(*b, 0);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->first, v);
        EXPECT_EQ(d->second, enc.size());
      }
    }
  }
}

TEST(Varint, NonMinimalAcceptedAndTruncatedRefused) {
  // Two leading groups of zero bits add nothing to the value, so this is 5 in three bytes. The
  // length must be the bytes consumed, not the shortest length for the value.
  auto d = decode_varint(B({0x80, 0x80, 0x05}), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 5u);
  EXPECT_EQ(d->second, 3u);
  // The last of these has eight continuation bytes and lacks the ninth, which alone could end it.
  for (const Bytes& b : {B({}), B({0x81}), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}) {
    auto r = decode_varint(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r.error()), "integrity violation: varint: buffer too short");
  }
  // An offset equal to the size leaves nothing to read. The largest offset would wrap if the
  // decoder added to it before comparing with the size.
  EXPECT_FALSE(decode_varint(B({0x01}), 1));
  EXPECT_FALSE(decode_varint(B({0x01}), std::numeric_limits<std::size_t>::max()));
}

// Serial type and body bytes of one value in its own record.
struct Encoded {
  std::uint64_t type;
  Bytes body;
};
// The header size counts its own varint, so the serial type starts at h->second and the body at
// h->first. Integer 127 encodes as 0x02 0x01 0x7F: size 2, type 1 at offset 1, body from offset 2.
// It fits only records of one value.
Encoded encode_one(const Value& v) {
  Bytes rec = encode_record({v});
  auto h = decode_varint(rec, 0);
  auto t = decode_varint(rec, h->second);
  return {t->first, Bytes(rec.begin() + static_cast<std::ptrdiff_t>(h->first), rec.end())};
}

TEST(Record, SerialTypesOfValues) {
  struct Case {
    Value value;
    std::uint64_t type;
    Bytes body;
  };
  // Zero and one have types of their own and no body. Other integers take the narrowest of 1, 2, 4
  // or 8 bytes, so 32768 moves from two bytes to four and 1LL << 31 from four to eight. A text of
  // n bytes has type 12 + 2n and a blob 13 + 2n: "abc" gives 18 and the three-byte blob 19. At 58
  // bytes a text reaches type 128, the first that needs a two-byte varint.
  const Case cases[] = {
      {Value::null(), 0, {}},
      {Value::integer(0), 8, {}},
      {Value::integer(1), 9, {}},
      {Value::integer(-1), 1, B({0xFF})},
      {Value::integer(127), 1, B({0x7F})},
      {Value::integer(-128), 1, B({0x80})},
      {Value::integer(128), 2, B({0x00, 0x80})},
      {Value::integer(-129), 2, B({0xFF, 0x7F})},
      {Value::integer(32768), 4, B({0x00, 0x00, 0x80, 0x00})},
      {Value::integer(INT32_MIN), 4, B({0x80, 0x00, 0x00, 0x00})},
      {Value::integer(1LL << 31), 6, B({0, 0, 0, 0, 0x80, 0, 0, 0})},
      {Value::integer(INT64_MIN), 6, B({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Value::real(1.0), 7, B({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {Value::text("abc"), 18, B({'a', 'b', 'c'})},
      {Value::blob(B({1, 2, 3})), 19, B({1, 2, 3})},
      {Value::text(""), 12, {}},
      {Value::blob({}), 13, {}},
      {Value::text(std::string(57, 'x')), 126, Bytes(57, 'x')},
      {Value::text(std::string(58, 'x')), 128, Bytes(58, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Encoded e = encode_one(c.value);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.body, c.body);
  }
  // A 58-byte text's serial type takes two bytes: 0x81 0x00.
  Bytes rec = encode_record({Value::text(std::string(58, 'x'))});
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 3), B({0x03, 0x81, 0x00}));
}

TEST(Record, EmptyRecord) {
  // The single byte is the header size counting itself, with no serial types after it.
  EXPECT_EQ(encode_record({}), B({0x01}));
  auto d = decode_record(B({0x01}), 0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST(Record, HeaderSizeGrowsItsOwnVarint) {
  // 126 one-byte serial types: header 127 in one byte. 127 of them: 129 in two.
  std::vector<Value> nulls(126, Value::null());
  Bytes a = encode_record(nulls);
  EXPECT_EQ(a[0], 127);
  EXPECT_EQ(a.size(), 127u);
  nulls.push_back(Value::null());
  // 127 types and a one-byte size would make 128, which no longer fits in one byte. The second
  // size byte raises the total to 129, written 0x81 0x01.
  Bytes b = encode_record(nulls);
  EXPECT_EQ(b[0], 0x81);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b.size(), 129u);
  auto d = decode_record(b, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 127u);
}

// The tags must agree before a payload is read, because the accessor is chosen from a's tag alone.
// A failed ASSERT leaves only this helper, so the caller goes on with the next value.
void expect_same(const Value& a, const Value& b) {
  ASSERT_EQ(a.tag(), b.tag());
  switch (a.tag()) {
    case Value::Tag::Null:
      break;
    case Value::Tag::Integer:
      EXPECT_EQ(a.as_integer(), b.as_integer());
      break;
    case Value::Tag::Real:
      // Comparing bits lets a NaN equal itself and tells -0.0 from 0.0, which == would get wrong
      // both ways.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.as_real()), std::bit_cast<std::uint64_t>(b.as_real()));
      break;
    case Value::Tag::Text:
      EXPECT_EQ(a.as_text(), b.as_text());
      break;
    case Value::Tag::Blob:
      EXPECT_EQ(a.as_blob(), b.as_blob());
      break;
  }
}

TEST(Record, RoundTripMixedValuesBitForBit) {
  std::vector<Value> values = {
      Value::null(),
      Value::integer(0),
      Value::integer(1),
      Value::integer(-1),
      Value::integer(INT64_MAX),
      Value::integer(INT64_MIN),
      Value::integer(-(1LL << 40)),
      Value::real(-0.0),
      Value::real(std::bit_cast<double>(0x7FF8000000000123ULL)),  // NaN with payload
      Value::real(std::numeric_limits<double>::infinity()),
      Value::text("h\xC3\xA9llo \xF0\x9F\x98\x80"),
      Value::text(std::string(300, 'z')),
      Value::blob(B({0, 0xFF, 0x80})),
  };
  Bytes rec = encode_record(values);
  rec.insert(rec.end(), {9, 9, 9});  // trailing bytes are ignored
  auto d = decode_record(rec, 0);
  ASSERT_TRUE(d) << err(d.error());
  ASSERT_EQ(d->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) expect_same((*d)[i], values[i]);

  // At a non-zero start offset as well.
  Bytes shifted = B({0xAA, 0xBB});
  shifted.insert(shifted.end(), rec.begin(), rec.end());
  auto d2 = decode_record(shifted, 2);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->size(), values.size());
}

TEST(Record, DecodeFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // The first byte is the header size and the types follow. Nine 0xFF bytes are a 64-bit value of
  // all ones, read as -1 both as a type and as a size. Type 0x12 is 18, a text of three bytes, so
  // two bytes of body are too few. In the two-byte cases 0x81 0x00 is type 128, a text of 58
  // bytes, while 0x80 0x0A still means 10, so a longer spelling does not get a refused type
  // through.
  const Case cases[] = {
      {"refused type 3", B({0x02, 0x03, 0, 0, 0}), "record: unknown serial type 3"},
      {"refused type 5", B({0x02, 0x05}), "record: unknown serial type 5"},
      {"refused type 10", B({0x02, 0x0A}), "record: unknown serial type 10"},
      {"refused type 11", B({0x02, 0x0B}), "record: unknown serial type 11"},
      {"negative type", B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "record: unknown serial type -1"},
      {"header past buffer", B({0x05, 0x00}), "record: header runs past buffer"},
      {"negative header size", B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "record: negative header size"},
      {"cut varint", B({}), "varint: buffer too short"},
      {"cut header varint", B({0x02, 0x81}), "varint: buffer too short"},
      {"integer cut", B({0x02, 0x04, 0x00, 0x01}), "record: integer body past end"},
      {"float cut", B({0x02, 0x07, 0, 0, 0, 0, 0, 0, 0}), "record: float body past end"},
      {"text cut", B({0x02, 0x12, 'a', 'b'}), "record: text body past end"},
      {"blob cut", B({0x02, 0x13, 'a'}), "record: blob body past end"},
      {"bad utf8", B({0x02, 0x10, 0xC3, 0x28}), "record: text column is not valid UTF-8"},
      {"overlong utf8", B({0x02, 0x10, 0xC0, 0x80}), "record: text column is not valid UTF-8"},
      {"surrogate", B({0x02, 0x12, 0xED, 0xA0, 0x80}), "record: text column is not valid UTF-8"},
      {"huge text", B({0x0A, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), "record: text body past end"},
      {"two-byte text cut", B({0x04, 0x01, 0x81, 0x00, 0x05, 'a'}), "record: text body past end"},
      {"two-byte blob cut", B({0x03, 0x81, 0x01, 'a'}), "record: blob body past end"},
      {"two bytes spelling type 10", B({0x04, 0x01, 0x80, 0x0A, 0x05}), "record: unknown serial type 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_record(c.bytes, 0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), StoreError::Kind::Integrity);
    EXPECT_EQ(err(d.error()), "integrity violation: " + c.message);
  }
}

TEST(Record, SerialTypeVarintMayRunPastHeaderEnd) {
  // Header size 2 but the serial type's varint takes two bytes: it is read
  // whole and the bodies still start at offset 2.
  auto d = decode_record(B({0x02, 0x81, 0x00}), 0);
  ASSERT_FALSE(d);  // type 128: a 58-byte text past the end
  EXPECT_EQ(err(d.error()), "integrity violation: record: text body past end");
}

TEST(RecordColumns, SkipsUnwantedBodiesAndKeepsRecordLength) {
  // Column 1's text is not UTF-8 but is not wanted: no error.
  Bytes rec = encode_record({Value::integer(300), Value::text("xx"), Value::blob(B({7}))});
  // The header takes four bytes (its size and three types) and 300 takes two, so the text starts
  // at offset 6.
  std::size_t text_at = rec[0] + 2;
  rec[text_at] = 0xFF;
  // A column that is not wanted keeps its place as a NULL, so later columns keep their index.
  auto d = decode_record_columns(rec, 0, {true, false, true});
  ASSERT_TRUE(d) << err(d.error());
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].as_integer(), 300);
  EXPECT_TRUE((*d)[1].is_null());
  EXPECT_EQ((*d)[2].as_blob(), B({7}));

  // Columns past the end of the mask count as not wanted, and mask entries past the record's
  // columns are ignored. The result has the record's own length either way.
  auto shorter = decode_record_columns(rec, 0, {true});
  ASSERT_TRUE(shorter);
  ASSERT_EQ(shorter->size(), 3u);
  EXPECT_TRUE((*shorter)[1].is_null());
  EXPECT_TRUE((*shorter)[2].is_null());

  auto longer = decode_record_columns(rec, 0, {true, false, true, true, true});
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 3u);

  // Once the damaged text is wanted, its bytes are checked and decoding fails.
  EXPECT_FALSE(decode_record_columns(rec, 0, {false, true, false}));
}

TEST(RecordColumns, UnwantedBodyIsNotBoundsChecked) {
  // A blob whose body runs past the end is fine when not wanted, but a
  // refused serial type fails whether wanted or not.
  Bytes rec = B({0x03, 0x01, 0x15, 0x05});
  auto d = decode_record_columns(rec, 0, {true, false});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0].as_integer(), 5);
  auto refused = decode_record_columns(B({0x03, 0x0A, 0x01, 0x05}), 0, {false, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()), "integrity violation: record: unknown serial type 10");
}

TEST(RecordTextBytes, ViewsOnlyAQuickRoadTextInsideTheBuffer) {
  const Bytes three = encode_record({Value::integer(300), Value::text("xx"), Value::text("abc")});
  Bytes bad_utf8 = three;
  bad_utf8.back() = 0xFF;
  Bytes cut = three;
  cut.pop_back();
  const Bytes long_text = encode_record({Value::text("k"), Value::text(std::string(70, 'p'))});
  struct Case {
    const char* what;
    Bytes record;
    std::size_t column;
    std::optional<std::string> want;
  };
  // A given text is the stored bytes without a UTF-8 check, so callers must not take it as valid
  // text. Nothing is given for a number, a blob, a missing column or a body cut short. A text of
  // 9000 bytes has a three-byte serial type, and that makes the call decline even for the short
  // text in front of it.
  const Case cases[] = {
      {"text after a number", three, 1, "xx"},
      {"last text", three, 2, "abc"},
      {"bytes are not checked", bad_utf8, 2, std::string("ab\xFF")},
      {"integer", three, 0, std::nullopt},
      {"past the columns", three, 3, std::nullopt},
      {"body past the end", cut, 2, std::nullopt},
      {"before a two-byte serial type", long_text, 0, "k"},
      {"two-byte serial type", long_text, 1, std::string(70, 'p')},
      {"two bytes spelling a short text", B({0x04, 0x01, 0x80, 0x0F, 0x07, 'a'}), 1, std::nullopt},
      {"three-byte serial type", encode_record({Value::text("k"), Value::text(std::string(9000, 'p'))}), 0,
       std::nullopt},
      {"blob", encode_record({Value::blob(B({0x6b}))}), 0, std::nullopt},
      {"empty text", encode_record({Value::null(), Value::text("")}), 1, ""},
      {"empty buffer", Bytes{}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = record_text_bytes(c.record, 0, c.column);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.what;
    }
  }
}

// One column through peek_record_columns.
std::optional<ColumnPeek> peek_one(const Bytes& record, std::size_t column, std::size_t most = SIZE_MAX) {
  // Results are stored under the column's own number and not its place in the request, so the
  // array needs column + 1 slots even for one column.
  std::vector<ColumnPeek> out(column + 1);
  const std::size_t columns[] = {column};
  if (!peek_record_columns(record, 0, columns, out.data(), most)) return std::nullopt;
  return out[column];
}

TEST(PeekRecordColumns, AnswersOnlyWhatDecodingWouldGive) {
  const Bytes three = encode_record({Value::integer(-300), Value::text("xx"), Value::real(-0.0)});
  Bytes bad_utf8 = encode_record({Value::text("ab")});
  bad_utf8.back() = 0xFF;
  Bytes cut = three;
  cut.pop_back();
  struct Case {
    const char* what;
    Bytes record;
    std::size_t column;
    std::optional<Value> want;
    std::size_t most = SIZE_MAX;  // the most columns the record may hold
  };
  auto text = [](const std::string& t) { return encode_record({Value::integer(1), Value::text(t)}); };
  // An absent want means that the peek must decline. A column past the stored ones is answered
  // with NULL, but a blob, a damaged body or invalid UTF-8 is not answered. A three-byte or
  // refused serial type declines the whole record, even when another column is asked for. The last
  // field limits how many columns the record may hold: the three-column record is answered at 3
  // and declined at 2.
  const Case cases[] = {
      {"negative integer", three, 0, Value::integer(-300)},
      {"text", three, 1, Value::text("xx")},
      {"negative zero", three, 2, Value::real(-0.0)},
      {"past the columns", three, 3, Value::null()},
      {"zero and one", encode_record({Value::integer(0), Value::integer(1)}), 1, Value::integer(1)},
      {"largest integer", encode_record({Value::integer(INT64_MAX)}), 0, Value::integer(INT64_MAX)},
      {"null", encode_record({Value::null(), Value::integer(4)}), 0, Value::null()},
      {"body past the end", cut, 2, std::nullopt},
      {"text not UTF-8", bad_utf8, 0, std::nullopt},
      {"blob", encode_record({Value::blob(B({0x6b}))}), 0, std::nullopt},
      {"before a two-byte serial type", encode_record({Value::integer(2), Value::text(std::string(70, 'p'))}), 0,
       Value::integer(2)},
      {"after a two-byte serial type", encode_record({Value::text(std::string(70, 'p')), Value::real(2.5)}), 1,
       Value::real(2.5)},
      {"two-byte serial type", encode_record({Value::text(std::string(70, 'p'))}), 0, Value::text(std::string(70, 'p'))},
      {"two-byte blob", encode_record({Value::blob(Bytes(70, 1))}), 0, std::nullopt},
      {"three-byte serial type elsewhere", encode_record({Value::integer(2), Value::text(std::string(9000, 'p'))}),
       0, std::nullopt},
      {"refused serial type elsewhere", B({0x03, 0x01, 0x0A, 0x05}), 0, std::nullopt},
      {"empty buffer", Bytes{}, 0, std::nullopt},
      {"as many columns as allowed", three, 0, Value::integer(-300), 3},
      {"more columns than allowed", three, 0, std::nullopt, 2},
      // Short texts and long ones take different checks of their bytes.
      {"sixteen ASCII bytes", text(std::string(16, 'a')), 1, Value::text(std::string(16, 'a'))},
      {"a NUL byte", text(std::string("a\0b", 3)), 1, Value::text(std::string("a\0b", 3))},
      {"a two-byte character", text("\xC3\xA9"), 1, Value::text("\xC3\xA9")},
      {"a lone continuation byte", text("a\x80"), 1, std::nullopt},
      {"sixteen bytes, the last not UTF-8", text(std::string(15, 'a') + "\xFF"), 1, std::nullopt},
      {"seventeen bytes, the last not UTF-8", text(std::string(16, 'a') + "\xFF"), 1, std::nullopt},
      {"seventeen bytes ending in a character", text(std::string(15, 'a') + "\xC3\xA9"), 1,
       Value::text(std::string(15, 'a') + "\xC3\xA9")},
      {"a cut character", text(std::string(3, 'a') + "\xE2\x82"), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = peek_one(c.record, c.column, c.most);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->tag, c.want->tag());
    switch (got->tag) {
      case Value::Tag::Integer: EXPECT_EQ(got->integer, c.want->as_integer()); break;
      case Value::Tag::Real:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got->real), std::bit_cast<std::uint64_t>(c.want->as_real()));
        break;
      case Value::Tag::Text: EXPECT_EQ(got->text, c.want->as_text()); break;
      // NULL has no payload to compare, and the blob cases expect no answer and never get here.
      default: break;
    }
  }
}

TEST(PeekRecordColumns, IntegersOfEveryWidthInATameRecord) {
  // Both the decoder's quick road and the peek read every width and sign.
  const std::int64_t ints[] = {-1,        127,       -128,      128,        -129,      32767,
                               -32768,    32768,     -40000,    INT32_MAX,  INT32_MIN, 1LL + INT32_MAX,
                               INT64_MIN, INT64_MAX, -(1LL << 40)};
  for (const std::int64_t i : ints) {
    SCOPED_TRACE(i);
    const Bytes rec = encode_record({Value::text("k"), Value::integer(i), Value::real(-2.5)});
    const auto decoded = decode_record(rec, 0);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[1].as_integer(), i);
    EXPECT_EQ((*decoded)[2].as_real(), -2.5);
    const auto peek = peek_one(rec, 1);
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->integer, i);
  }
}

// Random records of up to five values, texts and blobs long enough for
// serial types of two and three bytes among them; then cut short, or with a
// byte changed, or left whole.
Bytes random_record(std::mt19937_64& rng) {
  // The 70-byte text and the 90-byte blob have two-byte serial types. The 8200-byte text has type
  // 12 + 16400 = 16412, past 16383 and so three bytes long.
  static const Value pool[] = {Value::null(),          Value::integer(0),     Value::integer(1),
                               Value::integer(-129),   Value::integer(40000), Value::integer(-(1LL << 40)),
                               Value::integer(INT64_MIN), Value::real(2.5),   Value::real(std::nan("")),
                               Value::text(""),        Value::text("k7"),     Value::text("\xC3\xA9t\xC3\xA9"),
                               Value::blob(B({1, 2})), Value::text(std::string(70, 'q')),
                               Value::text(std::string(300, 'r') + "\xC3\xA9"), Value::blob(Bytes(90, 0xC3)),
                               Value::text(std::string(8200, 's'))};
  std::vector<Value> values(1 + rng() % 5);
  for (Value& v : values) v = pool[rng() % std::size(pool)];
  Bytes rec = encode_record(values);
  switch (rng() % 3) {
    // The new length runs from zero to the full size, so the result can be empty or uncut. Callers
    // must cope with an empty record.
    case 0: rec.resize(rng() % (rec.size() + 1)); break;
    case 1: {
      // Mostly in the header, where the roads part.
      const std::size_t at = rng() % 2 ? rng() % std::min<std::size_t>(rec.size(), 12) : rng() % rec.size();
      rec[at] = static_cast<std::uint8_t>(rng());
      break;
    }
    default: break;
  }
  return rec;
}

bool same_value(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  // Calls for equal tags, checked above, and compares reals by bits so that the pool's NaN matches
  // itself.
  switch (a.tag()) {
    case Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case Value::Tag::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Blob: return a.as_blob() == b.as_blob();
    case Value::Tag::Null: return true;
  }
  return false;
}

TEST(RecordColumns, QuickRoadAgreesWithTheGeneralRoad) {
  // The same record with its header size spelled in two bytes takes the
  // general road; every mask gives the same values or the same error.
  std::mt19937_64 rng(11);
  std::size_t quick = 0;
  for (int round = 0; round < 20000; ++round) {
    const Bytes rec = random_record(rng);
    // The two-byte spelling below has seven bits for rec[0] + 1, so a size of 0x7F or more does
    // not fit. A size of 0 is skipped too.
    if (rec.empty() || rec[0] == 0 || rec[0] >= 0x7F) continue;
    // The header grows by the extra size byte, so the size it states must grow by one: 0x03
    // becomes 0x80 0x04. The types and bodies follow unchanged.
    Bytes general{static_cast<std::uint8_t>(0x80), static_cast<std::uint8_t>(rec[0] + 1)};
    general.insert(general.end(), rec.begin() + 1, rec.end());
    std::vector<bool> mask(6);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = rng() % 2;
    // A null mask asks for every column. The random mask has six entries, one more than
    // random_record puts into a record.
    const std::vector<bool>* masks[] = {nullptr, &mask};
    for (const std::vector<bool>* wanted : masks) {
      SCOPED_TRACE(round);
      std::vector<Value> a, b;
      const Status sa = decode_record_columns_into(rec, 0, wanted, a);
      const Status sb = decode_record_columns_into(general, 0, wanted, b);
      ASSERT_EQ(sa.has_value(), sb.has_value());
      if (!sa) {
        // A damaged record must fail alike on both roads, down to the text of the message.
        EXPECT_EQ(err(sa.error()), err(sb.error()));
        continue;
      }
      ++quick;
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_value(a[i], b[i])) << i;
    }
    // A text's stored bytes, where given, are what decoding that column gives.
    for (std::size_t column = 0; column < 6; ++column) {
      const auto text = record_text_bytes(rec, 0, column);
      if (!text) continue;
      // Only this column is wanted, so a damaged body in another column cannot make the decoding
      // fail.
      std::vector<bool> one(column + 1, false);
      one[column] = true;
      const auto decoded = decode_record_columns(rec, 0, one);
      if (!decoded) continue;  // not UTF-8: decoding says so
      ASSERT_EQ((*decoded)[column].tag(), Value::Tag::Text) << round;
      EXPECT_EQ((*decoded)[column].as_text(), *text) << round;
    }
  }
  // Guards against an empty success: if nearly all rounds were skipped or failed to decode, the
  // comparisons above would prove little.
  EXPECT_GT(quick, 10000u);
}

TEST(PeekRecordColumns, AgreesWithDecodingOnDamagedRecords) {
  // Wherever a peek answers, decoding those columns succeeds with the same
  // values.
  std::mt19937_64 rng(7);
  std::size_t answered = 0, whole_answered = 0;
  for (int round = 0; round < 20000; ++round) {
    const Bytes rec = random_record(rng);
    // Each column alone, then a random ascending set of them together.
    std::vector<std::vector<std::size_t>> sets;
    for (std::size_t column = 0; column < 6; ++column) sets.push_back({column});
    // The last set starts empty and takes each column with even odds. Going upwards through the
    // columns keeps it ascending.
    sets.emplace_back();
    for (std::size_t column = 0; column < 6; ++column)
      if (rng() % 2) sets.back().push_back(column);
    for (const auto& set : sets) {
      std::vector<ColumnPeek> peeks(6);
      // Declining is allowed at any time; only an answer binds the peek to what decoding gives.
      if (!peek_record_columns(rec, 0, set, peeks.data())) continue;
      ++answered;
      std::vector<bool> wanted(6, false);
      for (std::size_t column : set) wanted[column] = true;
      const auto decoded = decode_record_columns(rec, 0, wanted);
      ASSERT_TRUE(decoded) << round;
      for (std::size_t column : set) {
        // Decoding returns just the stored columns, while a peek answers NULL for one past them,
        // so the missing ones are filled in here.
        const Value got = column < decoded->size() ? (*decoded)[column] : Value::null();
        const ColumnPeek& peek = peeks[column];
        ASSERT_EQ(got.tag(), peek.tag) << round;
        if (got.tag() == Value::Tag::Integer) {
          EXPECT_EQ(got.as_integer(), peek.integer);
        } else if (got.tag() == Value::Tag::Real) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as_real()), std::bit_cast<std::uint64_t>(peek.real));
        } else if (got.tag() == Value::Tag::Text) {
          EXPECT_EQ(got.as_text(), peek.text);
        }
      }
    }
    // Every column the header counts, peeked: the whole record decodes, to
    // that many values.
    if (const auto held = peek_record_count(rec, 0)) {
      // Sized by the count in the header, which damage may have pushed above the five values that
      // random_record writes.
      std::vector<std::size_t> all(*held);
      for (std::size_t column = 0; column < all.size(); ++column) all[column] = column;
      std::vector<ColumnPeek> peeks(*held);
      if (peek_record_columns(rec, 0, all, peeks.data())) {
        const auto whole = decode_record(rec, 0);
        ASSERT_TRUE(whole) << round;
        EXPECT_EQ(whole->size(), *held) << round;
        ++whole_answered;
      }
    }
  }
  EXPECT_GT(answered, 20000u);
  EXPECT_GT(whole_answered, 2000u);
}

TEST(Record, CheckedHeaderEnd) {
  // The end may equal the buffer's size: 3 + 4 = 7 passes and 3 + 5 = 8 does not. The largest
  // start plus 1 would wrap to 0 and seem to fit, so the addition needs its own check. A size of 1
  // << 63 is negative when read as signed.
  EXPECT_EQ(*checked_header_end(3, 4, 7), 7u);
  EXPECT_EQ(err(checked_header_end(3, 5, 7).error()), "integrity violation: record: header runs past buffer");
  EXPECT_EQ(err(checked_header_end(std::numeric_limits<std::size_t>::max(), 1, 7).error()),
            "integrity violation: record: header end offset overflow");
  EXPECT_EQ(err(checked_header_end(0, 1ULL << 63, 7).error()), "integrity violation: record: negative header size");
}

TEST(DecodeCell, OffsetOverflow) {
  Bytes b = B({1, 2, 3});
  // Adding the body's 8 bytes to an offset 3 below the maximum wraps to a small number that would
  // pass a plain bounds check. The second call does the same with a 3-byte body.
  auto r = decode_cell(7, 8, b, std::numeric_limits<std::size_t>::max() - 3);
  EXPECT_EQ(err(r.error()), "integrity violation: record: body end offset overflow");
  auto t = decode_cell(19, 3, b, std::numeric_limits<std::size_t>::max() - 1);
  EXPECT_EQ(err(t.error()), "integrity violation: record: body end offset overflow");
}

}  // namespace
}  // namespace ravezeveze

namespace ravezeveze {
namespace {

// What rewrite_record must give: the decoded values, padded with NULLs to
// the column count, the replaced ones put in, encoded whole.
std::optional<Bytes> rewritten_whole(const Bytes& rec, std::span<const Value* const> with) {
  // Gives nothing when the record does not decode or holds more columns than asked for, the two
  // cases in which rewrite_record has no right answer. A null entry in with keeps the stored
  // value.
  auto values = decode_record(rec, 0);
  if (!values || values->size() > with.size()) return std::nullopt;
  values->resize(with.size());
  for (std::size_t i = 0; i < with.size(); ++i)
    if (with[i]) (*values)[i] = *with[i];
  return encode_record(*values);
}

TEST(RewriteRecord, GivesTheWholeEncodingOrDeclines) {
  // Damaged records, records of every kind of cell, column counts past the
  // stored ones and replacements that change the header's length: where it
  // answers, the answer is the whole encoding, and it answers for every
  // record the encoder writes.
  const Value news[] = {Value::null(), Value::integer(1), Value::integer(-40000), Value::real(-1.5),
                        Value::text("new"), Value::text(std::string(200, 'n')), Value::blob(B({9}))};
  std::mt19937_64 rng(23);
  std::size_t answered = 0;
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE(round);
    const Bytes rec = random_record(rng);
    // Asks for zero to six columns, so the count falls below, on or above what the record holds.
    // About one column in three gets a replacement.
    std::vector<const Value*> with(rng() % 7, nullptr);
    for (const Value*& w : with)
      if (rng() % 3 == 0) w = &news[rng() % std::size(news)];
    // A byte already in the output shows that rewrite_record appends to it, and that declining
    // leaves it as it was.
    const Bytes before{0xAB};
    Bytes out = before;
    const bool done = rewrite_record(rec, with, out);
    const std::optional<Bytes> whole = rewritten_whole(rec, with);
    if (!done) {
      EXPECT_EQ(out, before);
      // Declined only where decoding fails, or the record is not as its
      // values would be written, holds more columns than asked for, or
      // has a serial type of three bytes (a text of over 8,185 bytes).
      const auto values = decode_record(rec, 0);
      // A record that decodes, fits the column count and equals its own fresh encoding must not be
      // declined. The size limit of 8000 leaves out each record with a three-byte serial type,
      // since that takes a body of more than 8,185 bytes.
      EXPECT_FALSE(values && values->size() <= with.size() && rec == encode_record(*values) && rec.size() < 8000)
          << "declined a record the encoder writes";
      continue;
    }
    ++answered;
    ASSERT_TRUE(whole);
    // The first byte is the 0xAB put there before the call, so the comparison starts after it.
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), *whole);
    EXPECT_EQ(out[0], 0xAB);
  }
  EXPECT_GT(answered, 3000u);
}

TEST(RewriteRecord, DeclinesWhatWouldNotComeBackAsItsBytes) {
  const Value x = Value::integer(7);
  struct Case {
    const char* what;
    Bytes record;
    std::size_t columns;
    bool done;
  };
  Bytes bad_utf8 = encode_record({Value::integer(300), Value::text("ab")});
  bad_utf8.back() = 0xFF;
  // Stored bytes are kept only if encoding their values would give the same bytes again. Integer 0
  // held in a byte would come back as type 8 with no body, so it is declined. The text that is not
  // UTF-8 is declined although it is the very column being replaced. A record with fewer columns
  // is filled up: 300 alone becomes 300, 7, NULL.
  const Case cases[] = {
      {"as written", encode_record({Value::integer(300), Value::text("ab"), Value::real(2.5)}), 3, true},
      {"fewer stored columns", encode_record({Value::integer(300)}), 3, true},
      {"more stored columns", encode_record({Value::integer(300), Value::null(), Value::null()}), 2, false},
      // 5 in two bytes: decodes, but would be written in one.
      {"wide integer", B({0x03, 0x02, 0x01, 0x00, 0x05, 0x07}), 3, false},
      {"zero in a byte", B({0x02, 0x01, 0x00}), 2, false},
      {"text not UTF-8", bad_utf8, 2, false},
      {"body past the end", B({0x02, 0x04, 0x00, 0x01}), 2, false},
      {"header size in two bytes", B({0x80, 0x03, 0x01, 0x05}), 2, false},
      {"refused serial type", B({0x02, 0x0A}), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const Value*> with(c.columns, nullptr);
    // Column 1 is replaced in each case, so a case needs a column count of at least 2.
    with[1] = &x;
    Bytes out;
    ASSERT_EQ(rewrite_record(c.record, with, out), c.done);
    if (c.done) {
      EXPECT_EQ(out, *rewritten_whole(c.record, with));
    }
  }
}

}  // namespace
}  // namespace ravezeveze

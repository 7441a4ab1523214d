// Record decoder on arbitrary bytes. Row payloads come from the database
// file, so every byte string must decode or fail cleanly, and whatever
// decodes must survive a re-encode unchanged.
//
// Input: byte 0 = start offset (low 2 bits) and wanted-list length (bits 2..6),
// byte 1 = wanted flags of the first 8 columns (the rest alternate), then the
// bytes handed to the decoders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ravezeveze/codec.h"

namespace rz = ravezeveze;

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_printf("record_fuzz: %s\n", what);
  std::abort();
}

bool same_value(const rz::Value& a, const rz::Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case rz::Value::Tag::Null: return true;
    case rz::Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case rz::Value::Tag::Real: {
      double x = a.as_real(), y = b.as_real();
      return std::memcmp(&x, &y, sizeof x) == 0;  // bit for bit, NaN payloads too
    }
    case rz::Value::Tag::Text: return a.as_text() == b.as_text();
    case rz::Value::Tag::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

bool same_values(const std::vector<rz::Value>& a, const std::vector<rz::Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_value(a[i], b[i])) return false;
  return true;
}

void check_varints(rz::ByteView bytes) {
  for (std::size_t off = 0; off < bytes.size() && off < 64; ++off) {
    auto got = rz::decode_varint(bytes, off);
    if (!got) continue;
    auto [value, len] = *got;
    if (len < 1 || len > 9 || off + len > bytes.size()) fail("varint length out of range");
    rz::Bytes again = rz::encode_varint(value);
    if (again.size() > len || again.size() != rz::varint_len(value)) fail("varint re-encode longer");
    auto back = rz::decode_varint(again, 0);
    if (!back || back->first != value || back->second != again.size()) fail("varint round trip");
  }
}

// Where the wanted columns are peeked at, decoding them succeeds with the
// same values; a text's stored bytes, where given, are what decoding gives
// wherever it succeeds.
void check_peeks(rz::ByteView bytes, std::size_t start, const std::vector<bool>& wanted) {
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i]) columns.push_back(i);
  std::vector<rz::ColumnPeek> peeks(wanted.size());
  if (rz::peek_record_columns(bytes, start, columns, peeks.data())) {
    auto decoded = rz::decode_record_columns(bytes, start, wanted);
    if (!decoded) fail("peeked columns fail to decode");
    for (const std::size_t i : columns) {
      const rz::Value got = i < decoded->size() ? (*decoded)[i] : rz::Value::null();
      const rz::ColumnPeek& p = peeks[i];
      if (got.tag() != p.tag) fail("peek disagrees on a column's kind");
      if (p.tag == rz::Value::Tag::Integer && got.as_integer() != p.integer) fail("peeked integer differs");
      if (p.tag == rz::Value::Tag::Real && !same_value(got, rz::Value::real(p.real))) fail("peeked real differs");
      if (p.tag == rz::Value::Tag::Text && got.as_text() != p.text) fail("peeked text differs");
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto text = rz::record_text_bytes(bytes, start, i);
    if (!text) continue;
    std::vector<bool> one(i + 1, false);
    one[i] = true;
    auto decoded = rz::decode_record_columns(bytes, start, one);
    if (decoded && ((*decoded)[i].tag() != rz::Value::Tag::Text || (*decoded)[i].as_text() != *text))
      fail("text bytes differ from the decoded text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t start = data[0] & 3;
  const std::size_t wanted_len = (data[0] >> 2) & 31;
  std::vector<bool> wanted(wanted_len);
  for (std::size_t i = 0; i < wanted_len; ++i)
    wanted[i] = i < 8 ? (data[1] >> i) & 1 : i % 2 == 0;
  rz::ByteView bytes(data + 2, size - 2);

  check_varints(bytes);

  auto all = rz::decode_record(bytes, start);
  auto some = rz::decode_record_columns(bytes, start, wanted);
  std::vector<bool> every(all ? all->size() : 64, true);
  auto columns = rz::decode_record_columns(bytes, start, every);
  if (all.has_value() && !columns.has_value()) fail("columns decoder refused a whole record");

  // Decoding in place over a list that holds other values answers the same,
  // error text included.
  std::vector<rz::Value> reused{rz::Value::text("stale"), rz::Value::integer(7), rz::Value::blob({1})};
  auto into = rz::decode_record_columns_into(bytes, start, &wanted, reused);
  if (into.has_value() != some.has_value()) fail("in-place decode disagrees on success");
  if (!into && into.error().message() != some.error().message()) fail("in-place decode error differs");
  if (into && !same_values(reused, *some)) fail("in-place decode disagrees with the selective decode");
  check_peeks(bytes, start, wanted);
  if (!all.has_value()) return 0;
  if (!same_values(*all, *columns)) fail("columns decoder disagrees with the record decoder");

  // A wanted column decodes as in the whole record; the others come back Null.
  if (!some) fail("selective decode failed where the whole record decoded");
  if (some->size() != all->size()) fail("selective decode has the wrong column count");
  for (std::size_t i = 0; i < all->size(); ++i) {
    bool want = i < wanted.size() && wanted[i];
    if (want ? !same_value((*some)[i], (*all)[i]) : !(*some)[i].is_null())
      fail("selective decode column mismatch");
  }

  rz::Bytes encoded = rz::encode_record(*all);
  auto again = rz::decode_record(encoded, 0);
  if (!again || !same_values(*again, *all)) fail("record round trip");
  if (rz::encode_record(*again) != encoded) fail("record encoding not stable");
  return 0;
}

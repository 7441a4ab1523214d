// Values, varints and the record format shared by the storage engine and the
// SQL engine above it.
//
// The record format is the classic "header of serial types, then bodies"
// layout, with text on the even serial types 12 + 2n and blobs on the odd
// ones 13 + 2n. Serial types 3, 5, 10 and 11 are never written and are refused
// when read. Everything here is pure: no state, no I/O, safe from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ravezeveze/bytes.h"
#include "ravezeveze/error.h"

namespace ravezeveze {

// One value of the storage engine and of the SQL engine. The variant index is
// the tag (Null 0, Integer 1, Real 2, Text 3, Blob 4). Comparison and
// conversion between kinds live with the SQL engine, not here.
struct Value {
  enum class Tag : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
  using Repr = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

  Repr v;

  static Value null() { return Value{}; }
  static Value integer(std::int64_t i) { return Value{Repr(std::in_place_index<1>, i)}; }
  static Value real(double d) { return Value{Repr(std::in_place_index<2>, d)}; }
  static Value text(std::string s) { return Value{Repr(std::in_place_index<3>, std::move(s))}; }
  static Value blob(Bytes b) { return Value{Repr(std::in_place_index<4>, std::move(b))}; }

  Tag tag() const { return static_cast<Tag>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  // REQUIRES: tag() is the kind asked for.
  std::int64_t as_integer() const {
    assert(tag() == Tag::Integer);
    return std::get<1>(v);
  }
  double as_real() const {
    assert(tag() == Tag::Real);
    return std::get<2>(v);
  }
  const std::string& as_text() const {
    assert(tag() == Tag::Text);
    return std::get<3>(v);
  }
  const Bytes& as_blob() const {
    assert(tag() == Tag::Blob);
    return std::get<4>(v);
  }
};

// 1 to 9 bytes, most significant 7-bit group first; the ninth byte, when
// present, carries 8 bits.
void encode_varint(std::uint64_t value, Bytes& out);
Bytes encode_varint(std::uint64_t value);
// Writes the varint to out[0..9) and returns its length.
std::size_t encode_varint(std::uint64_t value, std::uint8_t* out);
// Number of bytes encode_varint writes for `value`.
std::size_t varint_len(std::uint64_t value);
// (value, bytes read). Fails with "varint: buffer too short".
Result<std::pair<std::uint64_t, std::size_t>> decode_varint_checked(ByteView bytes, std::size_t offset);
// The same, inline where nine bytes remain (every cell and record header
// decode goes through here).
inline Result<std::pair<std::uint64_t, std::size_t>> decode_varint(ByteView bytes, std::size_t offset) {
  if (offset < bytes.size() && bytes.size() - offset >= 9) {
    const std::uint8_t* p = bytes.data() + offset;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      value = (value << 7) | (p[i] & 0x7F);
      if (!(p[i] & 0x80)) return std::pair{value, i + 1};
    }
    return std::pair{(value << 8) | p[8], std::size_t{9}};
  }
  return decode_varint_checked(bytes, offset);
}

Bytes encode_record(const std::vector<Value>& values);
Result<std::vector<Value>> decode_record(ByteView bytes, std::size_t start);
Result<std::size_t> checked_header_end(std::size_t start, std::uint64_t header_size, std::size_t length);
// Decodes only the columns whose flag is set; the others come back Null
// without their bodies being read. The result has one entry per serial type.
Result<std::vector<Value>> decode_record_columns(ByteView bytes, std::size_t start,
                                                 const std::vector<bool>& wanted);
// decode_record_columns (every column when `wanted` is null) into `out`,
// resized to one entry per serial type and reusing the storage its texts and
// blobs already hold, so a scan decoding row after row into the same list
// allocates nothing per row.
Status decode_record_columns_into(ByteView bytes, std::size_t start, const std::vector<bool>* wanted,
                                  std::vector<Value>& out);
// Appends to `out` what encode_record gives for the record's decoded values,
// padded with NULLs to with.size() columns, each column i with a non-null
// with[i] holding *with[i] instead. False, `out` untouched, unless the record
// has a header the quick road takes, at most with.size() columns, and cells
// that decode and, where kept, come back as their own bytes (an integer in
// its narrowest width): decode any other to rewrite it.
bool rewrite_record(ByteView record, std::span<const Value* const> with, Bytes& out);
Result<Value> decode_cell(std::uint64_t serial_type, std::size_t body_size, ByteView bytes,
                          std::size_t offset);
// The stored bytes of column `column` when the record has a header the
// decoder's quick road takes (below) and that column is a text lying inside
// `bytes`; otherwise none. The
// bytes are not checked as UTF-8: decode the record to trust new text.
std::optional<std::string_view> record_text_bytes(ByteView bytes, std::size_t start, std::size_t column);

// A column as decoding would give it, read where it lies. Only the field of
// its tag is set; the others keep what they held.
struct ColumnPeek {
  Value::Tag tag = Value::Tag::Null;  // never Blob
  std::int64_t integer = 0;
  double real = 0.0;
  std::string_view text;  // valid UTF-8, inside the record's buffer
};
// Columns `columns` (ascending) of a record the decoder takes by its quick
// road (a one-byte header size, every serial type one byte and known or two
// bytes that give a text or blob), each
// into out[column], when every one is NULL (also past the last column), a
// number or a valid UTF-8 text lying inside `bytes`: then decoding them
// would succeed and give these values. False when one is anything else (a
// blob, a body past the end, text that is not UTF-8, another header), which
// only decoding can judge, and when the header counts more than `most`
// columns.
bool peek_record_columns(ByteView bytes, std::size_t start, std::span<const std::size_t> columns, ColumnPeek* out,
                         std::size_t most = SIZE_MAX);
// How many columns such a record holds; none for any other header.
std::optional<std::size_t> peek_record_count(ByteView bytes, std::size_t start);

}  // namespace ravezeveze

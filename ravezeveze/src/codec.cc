// Record codec.
//
// Record layout: varint header size H (counting itself), one varint serial
// type per value, then the bodies back to back from offset H. Integers take
// the narrowest of the 1, 2, 4 and 8-byte widths (0 and 1 take none); the 3
// and 6-byte widths and the reserved types 10 and 11 are never produced, so
// reading one means the bytes did not come from this engine.
//
// Decoding treats its input as untrusted: every offset addition is checked
// for overflow and every body against the buffer end before it is touched.
#include "ravezeveze/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <limits>
#include <optional>
#include <string>

#include "base/utf8.h"

namespace ravezeveze {
namespace {

using Expected = Result<std::vector<Value>>;

std::unexpected<StoreError> corrupt(std::string detail) {
  return std::unexpected(StoreError::integrity(std::move(detail)));
}

bool add_overflows(std::size_t a, std::uint64_t b, std::size_t& out) {
  if (b > std::numeric_limits<std::size_t>::max()) return true;
  return __builtin_add_overflow(a, static_cast<std::size_t>(b), &out);
}

std::uint64_t serial_type_of(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return 0;
    case Value::Tag::Integer: {
      std::int64_t i = v.as_integer();
      if (i == 0) return 8;
      if (i == 1) return 9;
      if (i >= -128 && i <= 127) return 1;
      if (i >= -32768 && i <= 32767) return 2;
      if (i >= INT32_MIN && i <= INT32_MAX) return 4;
      return 6;
    }
    case Value::Tag::Real:
      return 7;
    case Value::Tag::Text:
      return 12 + 2 * static_cast<std::uint64_t>(v.as_text().size());
    case Value::Tag::Blob:
      return 13 + 2 * static_cast<std::uint64_t>(v.as_blob().size());
  }
  return 0;
}

// Writes v's low `width` bytes big-endian at p; returns the end.
std::uint8_t* put_be(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

// Body size of a serial type, or nothing for a refused one.
std::optional<std::uint64_t> body_size(std::uint64_t t) {
  static constexpr std::uint8_t kFixed[] = {0, 1, 2, 0, 4, 0, 8, 8, 0, 0};
  if (t >= 12 && t <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return (t - 12) / 2;  // (t - 13) / 2 for odd t
  if (t <= 9 && t != 3 && t != 5) return kFixed[t];
  return std::nullopt;
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  return base::utf8::valid({reinterpret_cast<const char*>(p), n});
}

// A short text of ASCII alone, the usual peeked value, passes without the
// call; false leaves the text to valid_utf8.
inline bool ascii_only(const std::uint8_t* p, std::size_t n) {
  if (n > 16) return false;
  std::uint8_t high = 0;
  for (std::size_t i = 0; i < n; ++i) high |= p[i];
  return high < 0x80;
}

// Checks the header and counts its serial types; no list of them is kept.
struct HeaderShape {
  std::size_t count;
  std::size_t types_start;
  std::size_t body_start;
  // Every serial type is one byte and known: the columns after the last
  // wanted one can raise no error, so their bodies need no walk.
  bool tame;
};

Result<HeaderShape> count_header(ByteView bytes, std::size_t start) {
  auto h = decode_varint(bytes, start);
  if (!h) return std::unexpected(std::move(h.error()));
  std::size_t pos;
  if (add_overflows(start, h->second, pos)) return corrupt("record: header offset overflow");
  const std::size_t types_start = pos;
  auto end = checked_header_end(start, h->first, bytes.size());
  if (!end) return std::unexpected(std::move(end.error()));
  std::size_t count = 0;
  bool tame = true;
  while (pos < *end) {
    ++count;
    if (const std::uint8_t t = bytes[pos]; t < 0x80) {
      tame = tame && t != 3 && t != 5 && t != 10 && t != 11;
      ++pos;
      continue;
    }
    tame = false;
    // A varint that starts inside the header is read whole, even past its end.
    auto t = decode_varint(bytes, pos);
    if (!t) return std::unexpected(std::move(t.error()));
    if (add_overflows(pos, t->second, pos)) return corrupt("record: header offset overflow");
  }
  return HeaderShape{count, types_start, *end, tame};
}

Result<std::size_t> checked_body_size(std::uint64_t t) {
  auto s = body_size(t);
  if (!s) return corrupt("record: unknown serial type " + std::to_string(static_cast<std::int64_t>(t)));
  if (*s > std::numeric_limits<std::size_t>::max()) return corrupt("record: body end offset overflow");
  return static_cast<std::size_t>(*s);
}

Status decode_cell_into(std::uint64_t t, std::size_t s, ByteView bytes, std::size_t offset, Value& out);

// The whole header is checked before any body is read; then the values are
// decoded in place, so texts and blobs reuse the storage `out` already has.
// Body sizes of the one-byte serial types a plain header holds.
constexpr std::array<std::uint8_t, 0x80> kTameSize = [] {
  std::array<std::uint8_t, 0x80> a{};
  constexpr std::uint8_t fixed[] = {0, 1, 2, 0, 4, 0, 8, 8, 0, 0};
  for (std::size_t t = 0; t < 10; ++t) a[t] = fixed[t];
  for (std::size_t t = 12; t < 0x80; ++t) a[t] = static_cast<std::uint8_t>((t - 12) / 2);
  return a;
}();

static_assert(std::endian::native == std::endian::little, "numbers are read with a byte swap");

// The body of a number of serial type 1 to 7, big-endian, an integer's sign
// carried into the high bits. REQUIRES: the body lies in the buffer.
inline std::uint64_t tame_number_bits(std::uint8_t t, const std::uint8_t* body) {
  switch (kTameSize[t]) {
    case 1: return static_cast<std::uint64_t>(static_cast<std::int8_t>(body[0]));
    case 2: {
      std::uint16_t u;
      std::memcpy(&u, body, 2);
      return static_cast<std::uint64_t>(static_cast<std::int16_t>(__builtin_bswap16(u)));
    }
    case 4: {
      std::uint32_t u;
      std::memcpy(&u, body, 4);
      return static_cast<std::uint64_t>(static_cast<std::int32_t>(__builtin_bswap32(u)));
    }
    default: {
      std::uint64_t u;
      std::memcpy(&u, body, 8);
      return __builtin_bswap64(u);
    }
  }
}

// A header the quick road takes: its size one byte, every serial type one
// byte and known, or two bytes whose value is 128 or more (a text or blob of
// at most 8,185 bytes, as most stored texts are). No size can fail and no
// offset can overflow, so only the wanted bodies need be read.
// Small enough to come back in registers: it is found for every row a scan peeks at.
struct PlainHeader {
  std::uint32_t size = 0;  // 0: not plain
  std::uint32_t count = 0;
  bool two_byte = false;  // some serial type takes two bytes
};

[[gnu::always_inline]] inline PlainHeader plain_header(ByteView bytes, std::size_t start) {
  if (start >= bytes.size()) return {};
  const std::uint8_t* p = bytes.data() + start;
  const std::uint32_t h = p[0];
  if (h < 1 || h >= 0x80 || h > bytes.size() - start) return {};
  // One-byte serial types, the usual run, are checked alone first.
  std::uint32_t j = 1;
  for (; j < h; ++j) {
    const std::uint8_t t = p[j];
    if (t >= 0x80) break;
    if (t == 3 || t == 5 || t == 10 || t == 11) return {};
  }
  if (j == h) return {h, h - 1, false};
  std::uint32_t count = j - 1;
  for (; j < h; ++j, ++count) {
    const std::uint8_t t = p[j];
    if (t >= 0x80) {
      // 0x80 would spell a one-byte value in two; the varint must end in the header.
      if (t == 0x80 || j + 1 >= h || p[j + 1] >= 0x80) return {};
      ++j;
    } else if (t == 3 || t == 5 || t == 10 || t == 11) {
      return {};
    }
  }
  return {h, count, true};
}

// The readers of a plain header come in two builds: one for headers whose
// serial types all take one byte (the usual short record, read by index),
// one for those with two-byte ones.

// The serial type at p in a plain header; p moves past it.
template <bool kTwoByte>
inline std::size_t next_plain_type(const std::uint8_t*& p) {
  std::size_t t = *p++;
  if constexpr (kTwoByte) {
    if (t >= 0x80) t = ((t & 0x7F) << 7) | *p++;
  }
  return t;
}

// The body size of a serial type of a plain header.
template <bool kTwoByte>
inline std::size_t plain_size(std::size_t t) {
  if constexpr (kTwoByte) {
    if (t >= 0x80) return (t - 12) / 2;
  }
  return kTameSize[t];
}

// `count` serial types of a plain header from `types`, the bodies from `off`.
template <bool kTwoByte>
Status decode_plain(ByteView bytes, const std::uint8_t* types, std::size_t count, std::size_t off,
                    const std::vector<bool>* wanted, std::vector<Value>& out) {
  out.resize(count);
  std::size_t walk = count;
  if (wanted != nullptr) {
    walk = std::min(count, wanted->size());
    while (walk > 0 && !(*wanted)[walk - 1]) --walk;
    for (std::size_t i = walk; i < count; ++i)
      if (!out[i].is_null()) out[i] = Value::null();
  }
  for (std::size_t i = 0; i < walk; ++i) {
    const std::size_t t = next_plain_type<kTwoByte>(types);
    const std::size_t size = plain_size<kTwoByte>(t);
    if (wanted == nullptr || (*wanted)[i]) {
      // Numbers inside the buffer are read here; the rest, and every error,
      // through decode_cell_into.
      if (t >= 1 && t <= 7 && off + size <= bytes.size()) {
        const std::uint64_t u = tame_number_bits(static_cast<std::uint8_t>(t), bytes.data() + off);
        Value& v = out[i];
        if (t == 7) {
          if (auto* d = std::get_if<2>(&v.v)) *d = std::bit_cast<double>(u);
          else v.v.emplace<2>(std::bit_cast<double>(u));
        } else {
          if (auto* n = std::get_if<1>(&v.v)) *n = static_cast<std::int64_t>(u);
          else v.v.emplace<1>(static_cast<std::int64_t>(u));
        }
      } else if (Status st = decode_cell_into(t, size, bytes, off, out[i]); !st) {
        return st;
      }
    } else if (!out[i].is_null()) {
      out[i] = Value::null();
    }
    off += size;
  }
  return {};
}

Status decode_columns(ByteView bytes, std::size_t start, const std::vector<bool>* wanted, std::vector<Value>& out) {
  // The usual record: a plain header, checked here in registers; anything
  // else takes the general road below, which finds the same header the same
  // way.
  if (const PlainHeader h = plain_header(bytes, start); h.size) {
    const std::uint8_t* types = bytes.data() + start + 1;
    return h.two_byte ? decode_plain<true>(bytes, types, h.count, start + h.size, wanted, out)
                      : decode_plain<false>(bytes, types, h.count, start + h.size, wanted, out);
  }
  auto header = count_header(bytes, start);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto [count, types_start, body_start, tame] = *header;
  if (tame) return decode_plain<false>(bytes, bytes.data() + types_start, count, body_start, wanted, out);
  out.resize(count);
  std::size_t off = body_start;
  std::size_t pos = types_start;
  for (std::size_t i = 0; i < count; ++i) {
    // Checked by count_header; most serial types fit one byte.
    std::uint64_t t = bytes[pos];
    if (t < 0x80) {
      ++pos;
    } else {
      auto tv = decode_varint(bytes, pos);
      t = tv->first;
      pos += tv->second;
    }
    std::size_t size;
    if (t >= 12 && t < 0x80) {
      size = static_cast<std::size_t>((t - 12) / 2);
    } else {
      auto checked = checked_body_size(t);
      if (!checked) return std::unexpected(std::move(checked.error()));
      size = *checked;
    }
    if (wanted == nullptr || (i < wanted->size() && (*wanted)[i])) {
      if (Status st = decode_cell_into(t, size, bytes, off, out[i]); !st) return st;
    } else if (!out[i].is_null()) {
      out[i] = Value::null();
    }
    if (add_overflows(off, size, off)) return corrupt("record: body offset overflow");
  }
  return {};
}

Expected decode_columns(ByteView bytes, std::size_t start, const std::vector<bool>* wanted) {
  std::vector<Value> values;
  if (Status st = decode_columns(bytes, start, wanted, values); !st) return std::unexpected(std::move(st.error()));
  return values;
}

}  // namespace

std::size_t varint_len(std::uint64_t value) {
  if (value >> 56) return 9;
  std::size_t k = 1;
  while (value >> (7 * k)) ++k;
  return k;
}

std::size_t encode_varint(std::uint64_t value, std::uint8_t* out) {
  if (value >> 56) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(0x80 | ((value >> (57 - 7 * i)) & 0x7F));
    out[8] = static_cast<std::uint8_t>(value);
    return 9;
  }
  std::size_t k = varint_len(value);
  for (std::size_t i = 0; i < k; ++i) {
    auto group = static_cast<std::uint8_t>((value >> (7 * (k - 1 - i))) & 0x7F);
    out[i] = i + 1 == k ? group : static_cast<std::uint8_t>(group | 0x80);
  }
  return k;
}

void encode_varint(std::uint64_t value, Bytes& out) {
  std::uint8_t buf[9];
  out.insert(out.end(), buf, buf + encode_varint(value, buf));
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  encode_varint(value, out);
  return out;
}

Result<std::pair<std::uint64_t, std::size_t>> decode_varint_checked(ByteView bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (offset >= bytes.size() || bytes.size() - offset <= i) return corrupt("varint: buffer too short");
    std::uint8_t b = bytes[offset + i];
    if (i == 8) return std::pair{(value << 8) | b, std::size_t{9}};
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) return std::pair{value, i + 1};
  }
  return corrupt("varint: buffer too short");  // not reached
}

namespace {

// Writes a varint at p; returns the end.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t value) {
  if (value < 0x80) {
    *p = static_cast<std::uint8_t>(value);
    return p + 1;
  }
  return p + encode_varint(value, p);
}

// Writes v's body, of serial type t (serial_type_of(v)), at p; returns the end.
std::uint8_t* put_body(std::uint8_t* p, const Value& v, std::uint64_t t) {
  auto put_bytes = [&](const void* data, std::size_t n) {
    if (n) std::memcpy(p, data, n);
    return p + n;
  };
  switch (v.tag()) {
    case Value::Tag::Null:
      return p;
    case Value::Tag::Integer:
      return t <= 6 ? put_be(p, static_cast<std::uint64_t>(v.as_integer()), static_cast<int>(*body_size(t))) : p;
    case Value::Tag::Real:
      return put_be(p, std::bit_cast<std::uint64_t>(v.as_real()), 8);
    case Value::Tag::Text:
      return put_bytes(v.as_text().data(), v.as_text().size());
    case Value::Tag::Blob:
      return put_bytes(v.as_blob().data(), v.as_blob().size());
  }
  return p;
}

// The length of the header-size varint of a header whose serial types take `types_len` bytes.
std::size_t header_size_len(std::uint64_t types_len) {
  std::size_t k = 1;
  while (varint_len(types_len + k) > k) k = varint_len(types_len + k);
  return k;
}

}  // namespace

Bytes encode_record(const std::vector<Value>& values) {
  // Sized first, then written in place: one allocation per record (every
  // stored row passes here). Each value's serial type is found once.
  constexpr std::size_t kOnStack = 32;
  std::uint64_t stack_types[kOnStack];
  std::vector<std::uint64_t> heap_types;
  std::uint64_t* types = stack_types;
  if (values.size() > kOnStack) {
    heap_types.resize(values.size());
    types = heap_types.data();
  }
  std::size_t types_len = 0;
  std::size_t body_len = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t t = serial_type_of(values[i]);
    types[i] = t;
    types_len += t < 0x80 ? 1 : varint_len(t);
    body_len += *body_size(t);
  }
  const std::size_t k = header_size_len(types_len);
  Bytes out(k + types_len + body_len);
  std::uint8_t* p = put_varint(out.data(), types_len + k);
  for (std::size_t i = 0; i < values.size(); ++i) p = put_varint(p, types[i]);
  for (std::size_t i = 0; i < values.size(); ++i) p = put_body(p, values[i], types[i]);
  return out;
}

Result<std::size_t> checked_header_end(std::size_t start, std::uint64_t header_size, std::size_t length) {
  if (static_cast<std::int64_t>(header_size) < 0) return corrupt("record: negative header size");
  std::size_t end;
  if (add_overflows(start, header_size, end)) return corrupt("record: header end offset overflow");
  if (end > length) return corrupt("record: header runs past buffer");
  return end;
}

Result<std::vector<Value>> decode_record(ByteView bytes, std::size_t start) {
  return decode_columns(bytes, start, nullptr);
}

Result<std::vector<Value>> decode_record_columns(ByteView bytes, std::size_t start,
                                                 const std::vector<bool>& wanted) {
  return decode_columns(bytes, start, &wanted);
}

Status decode_record_columns_into(ByteView bytes, std::size_t start, const std::vector<bool>* wanted,
                                  std::vector<Value>& out) {
  return decode_columns(bytes, start, wanted, out);
}

namespace {

template <bool kTwoByte>
std::optional<std::string_view> plain_text_bytes(ByteView bytes, std::size_t start, const PlainHeader& h,
                                                 std::size_t column) {
  const std::uint8_t* types = bytes.data() + start + 1;
  std::size_t off = start + h.size;
  for (std::size_t j = 0; j < column; ++j) off += plain_size<kTwoByte>(next_plain_type<kTwoByte>(types));
  const std::size_t t = next_plain_type<kTwoByte>(types);
  const std::size_t size = plain_size<kTwoByte>(t);
  if (t < 12 || t % 2 == 1 || off + size > bytes.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data() + off), size);
}

template <bool kTwoByte>
bool peek_plain_columns(ByteView bytes, std::size_t start, const PlainHeader& h, std::span<const std::size_t> columns,
                        ColumnPeek* out) {
  const std::uint8_t* types = bytes.data() + start + 1;  // at column `next`'s type
  std::size_t off = start + h.size;                       // at column `next`'s body
  std::size_t next = 0;
  for (const std::size_t column : columns) {
    ColumnPeek& peek = out[column];
    if (column >= h.count) {  // past the last column: NULL
      peek.tag = Value::Tag::Null;
      continue;
    }
    for (; next < column; ++next) off += plain_size<kTwoByte>(next_plain_type<kTwoByte>(types));
    const std::size_t t = next_plain_type<kTwoByte>(types);
    const std::size_t size = plain_size<kTwoByte>(t);
    const std::size_t at = off;
    off += size;
    ++next;
    // A plain header holds no serial type 3, 5, 10 or 11.
    if (t >= 1 && t <= 7) {
      if (at + size > bytes.size()) return false;
      const std::uint64_t u = tame_number_bits(static_cast<std::uint8_t>(t), bytes.data() + at);
      if (t == 7) {
        peek.tag = Value::Tag::Real;
        peek.real = std::bit_cast<double>(u);
      } else {
        peek.tag = Value::Tag::Integer;
        peek.integer = static_cast<std::int64_t>(u);
      }
    } else if (t >= 12) {
      const std::uint8_t* body = bytes.data() + at;
      if (t % 2 == 1 || at + size > bytes.size() || !(ascii_only(body, size) || valid_utf8(body, size)))
        return false;
      peek.tag = Value::Tag::Text;
      peek.text = std::string_view(reinterpret_cast<const char*>(body), size);
    } else if (t == 0) {
      peek.tag = Value::Tag::Null;
    } else {  // 8 and 9: the integers 0 and 1, no body
      peek.tag = Value::Tag::Integer;
      peek.integer = static_cast<std::int64_t>(t - 8);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> record_text_bytes(ByteView bytes, std::size_t start, std::size_t column) {
  const PlainHeader h = plain_header(bytes, start);
  if (h.size == 0 || column >= h.count) return std::nullopt;
  return h.two_byte ? plain_text_bytes<true>(bytes, start, h, column) : plain_text_bytes<false>(bytes, start, h, column);
}

bool peek_record_columns(ByteView bytes, std::size_t start, std::span<const std::size_t> columns, ColumnPeek* out,
                         std::size_t most) {
  const PlainHeader h = plain_header(bytes, start);
  if (h.size == 0 || h.count > most) return false;
  return h.two_byte ? peek_plain_columns<true>(bytes, start, h, columns, out)
                    : peek_plain_columns<false>(bytes, start, h, columns, out);
}

std::optional<std::size_t> peek_record_count(ByteView bytes, std::size_t start) {
  const PlainHeader h = plain_header(bytes, start);
  if (h.size == 0) return std::nullopt;
  return h.count;
}

namespace {

// The serial type an integer is written with.
inline std::uint64_t integer_serial_type(std::int64_t i) { return serial_type_of(Value::integer(i)); }

template <bool kTwoByte>
bool rewrite_plain(ByteView bytes, const PlainHeader& h, std::span<const Value* const> with, Bytes& out) {
  const std::size_t count = with.size();
  // First every cell is checked and the new sizes found, then the record is
  // written: a cell that would not come back as its own bytes, or that
  // decoding would refuse, leaves `out` untouched.
  const std::uint8_t* types = bytes.data() + 1;
  std::size_t off = h.size;
  std::size_t types_len = 0;
  std::size_t body_len = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t t = 0;  // a column past the stored ones is NULL
    if (i < h.count) {
      t = next_plain_type<kTwoByte>(types);
      const std::size_t size = plain_size<kTwoByte>(t);
      const std::uint8_t* body = bytes.data() + off;
      if (off + size > bytes.size()) return false;
      off += size;
      if (t >= 12 && t % 2 == 0) {
        if (!(ascii_only(body, size) || valid_utf8(body, size))) return false;
      } else if (t >= 1 && t <= 6 && !with[i]) {
        const auto v = static_cast<std::int64_t>(tame_number_bits(static_cast<std::uint8_t>(t), body));
        if (integer_serial_type(v) != t) return false;
      }
    }
    if (with[i]) t = serial_type_of(*with[i]);
    types_len += t < 0x80 ? 1 : varint_len(t);
    body_len += *body_size(t);
  }
  const std::size_t k = header_size_len(types_len);
  const std::size_t at = out.size();
  out.resize(at + k + types_len + body_len);
  std::uint8_t* p = put_varint(out.data() + at, types_len + k);
  std::uint8_t* body_out = p + types_len;
  types = bytes.data() + 1;
  off = h.size;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t t = 0;
    std::size_t size = 0;
    if (i < h.count) {
      t = next_plain_type<kTwoByte>(types);
      size = plain_size<kTwoByte>(t);
    }
    if (with[i]) {
      const std::uint64_t nt = serial_type_of(*with[i]);
      p = put_varint(p, nt);
      body_out = put_body(body_out, *with[i], nt);
    } else {
      p = put_varint(p, t);
      if (size) std::memcpy(body_out, bytes.data() + off, size);
      body_out += size;
    }
    off += size;
  }
  return true;
}

}  // namespace

bool rewrite_record(ByteView record, std::span<const Value* const> with, Bytes& out) {
  const PlainHeader h = plain_header(record, 0);
  if (h.size == 0 || h.count > with.size()) return false;
  return h.two_byte ? rewrite_plain<true>(record, h, with, out) : rewrite_plain<false>(record, h, with, out);
}

Result<Value> decode_cell(std::uint64_t t, std::size_t s, ByteView bytes, std::size_t offset) {
  Value v;
  if (Status st = decode_cell_into(t, s, bytes, offset, v); !st) return std::unexpected(std::move(st.error()));
  return v;
}

namespace {

Status decode_cell_into(std::uint64_t t, std::size_t s, ByteView bytes, std::size_t offset, Value& out) {
  if (t == 0) {
    out = Value::null();
    return {};
  }
  if (t == 8) {
    out = Value::integer(0);
    return {};
  }
  if (t == 9) {
    out = Value::integer(1);
    return {};
  }
  std::size_t end;
  if (t == 7) {
    if (add_overflows(offset, 8, end)) return corrupt("record: body end offset overflow");
    if (end > bytes.size()) return corrupt("record: float body past end");
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | bytes[offset + i];
    if (auto* d = std::get_if<2>(&out.v)) *d = std::bit_cast<double>(bits);
    else out.v.emplace<2>(std::bit_cast<double>(bits));
    return {};
  }
  if (add_overflows(offset, s, end)) return corrupt("record: body end offset overflow");
  const std::uint8_t* body = bytes.data() + offset;
  if (t % 2 == 1 && t > 12) {
    if (end > bytes.size()) return corrupt("record: blob body past end");
    if (auto* b = std::get_if<4>(&out.v)) b->assign(body, body + s);
    else out.v.emplace<4>(body, body + s);
    return {};
  }
  if (t % 2 == 1 || t < 12) {
    if (end > bytes.size()) return corrupt("record: integer body past end");
    if (s == 0) {
    out = Value::integer(0);
    return {};
  }
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < s && i < 8; ++i) u = (u << 8) | body[i];
    std::size_t bits = 8 * std::min<std::size_t>(s, 8);
    if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~std::uint64_t{0} << bits;
    if (auto* i = std::get_if<1>(&out.v)) *i = static_cast<std::int64_t>(u);
    else out.v.emplace<1>(static_cast<std::int64_t>(u));
    return {};
  }
  if (end > bytes.size()) return corrupt("record: text body past end");
  if (!valid_utf8(body, s)) return corrupt("record: text column is not valid UTF-8");
  const char* text = reinterpret_cast<const char*>(body);
  if (auto* str = std::get_if<3>(&out.v)) str->assign(text, s);
  else out.v.emplace<3>(text, s);
  return {};
}

}  // namespace

}  // namespace ravezeveze

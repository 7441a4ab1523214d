/*
 * Writes CBOR items one after another and reads them back one at a time, without building a tree.
 * The writer's methods encode a head into a small stack buffer and hand it to put; for arrays and
 * maps that head is all they write. On the reading side, next() runs the library's streaming
 * decoder for one item, the callbacks leave the result in a Capture, and the position moves past
 * it. The typed reads, skip and read_record all go through next(), so its refusal of indefinite
 * lengths and oversized counts covers them too.
 */
#include "index/cbor_io.h"

#include <cbor.h>

#include <bit>
#include <cstring>

namespace vazizuvaruv::cbor {

// ------------------------------------------------------------- writer

void Writer::uint(std::uint64_t v) {
  // The longest head is one initial byte plus an eight-byte argument.
  unsigned char buf[9];
  put(buf, cbor_encode_uint(v, buf, sizeof buf));
}

// CBOR stores a negative v as the unsigned number -1 - v, so -5 is written with argument 4.
void Writer::integer(std::int64_t v) {
  unsigned char buf[9];
  if (v >= 0) {
    put(buf, cbor_encode_uint(static_cast<std::uint64_t>(v), buf, sizeof buf));
  } else {
    // -1 - v, computed without overflow for INT64_MIN.
    put(buf, cbor_encode_negint(~static_cast<std::uint64_t>(v), buf, sizeof buf));
  }
}

void Writer::text(std::string_view s) {
  unsigned char buf[9];
  // The head carries the length in bytes, not in characters.
  put(buf, cbor_encode_string_start(s.size(), buf, sizeof buf));
  put(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The caller must write exactly n items next, or whatever follows is read as part of the array.
void Writer::array(std::size_t n) {
  unsigned char buf[9];
  put(buf, cbor_encode_array_start(n, buf, sizeof buf));
}

// Here n counts entries, so 2n items must follow, each key before its value.
void Writer::map(std::size_t n) {
  unsigned char buf[9];
  put(buf, cbor_encode_map_start(n, buf, sizeof buf));
}

void Writer::boolean(bool b) {
  unsigned char buf[1];
  put(buf, cbor_encode_bool(b, buf, sizeof buf));
}

void Writer::float_shortest(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto half = static_cast<_Float16>(x);
  if (std::bit_cast<std::uint64_t>(static_cast<double>(half)) == bits) {
    // Written by hand: the library's half encoder canonicalises NaN signs.
    const auto h = std::bit_cast<std::uint16_t>(half);
    // The half goes out high byte first: 1.5 is F9 3E 00.
    const unsigned char buf[3] = {0xF9, static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h)};
    put(buf, 3);
    return;
  }
  unsigned char buf[9];
  const auto single = static_cast<float>(x);
  if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == bits) {
    put(buf, cbor_encode_single(single, buf, sizeof buf));
  } else {
    put(buf, cbor_encode_double(x, buf, sizeof buf));
  }
}

// ------------------------------------------------------------- reader

namespace {

// What the callbacks report for one decoder call.
struct Capture {
  Item item;
  bool indefinite = false;
};

Capture* cap(void* ctx) { return static_cast<Capture*>(ctx); }

Item item_of(Item::Kind kind, std::uint64_t number = 0) {
  Item item;
  item.kind = kind;
  item.number = number;
  return item;
}

// The four widths end as the same kind, so a reader cannot tell how wide the number was written.
void on_uint8(void* c, uint8_t v) { cap(c)->item = item_of(Item::Kind::Uint, v); }
void on_uint16(void* c, uint16_t v) { cap(c)->item = item_of(Item::Kind::Uint, v); }
void on_uint32(void* c, uint32_t v) { cap(c)->item = item_of(Item::Kind::Uint, v); }
void on_uint64(void* c, uint64_t v) { cap(c)->item = item_of(Item::Kind::Uint, v); }
// The number kept is the raw argument n, standing for -1 - n; int64() does the conversion, as an
// unsigned n may lie beyond its range.
void on_neg8(void* c, uint8_t v) { cap(c)->item = item_of(Item::Kind::NegInt, v); }
void on_neg16(void* c, uint16_t v) { cap(c)->item = item_of(Item::Kind::NegInt, v); }
void on_neg32(void* c, uint32_t v) { cap(c)->item = item_of(Item::Kind::NegInt, v); }
void on_neg64(void* c, uint64_t v) { cap(c)->item = item_of(Item::Kind::NegInt, v); }
void on_bytes(void* c, cbor_data d, size_t n) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Bytes;
  // Points into the bytes being decoded, without a copy, so it is good only as long as they are.
  cap(c)->item.data = {reinterpret_cast<const char*>(d), n};
}
void on_text(void* c, cbor_data d, size_t n) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Text;
  cap(c)->item.data = {reinterpret_cast<const char*>(d), n};
}
// Serves every indefinite-length start and the break code; next() turns the flag into a failure.
void on_indefinite(void* c) { cap(c)->indefinite = true; }
// Only the count is known at this point; the elements are read by later calls.
void on_array(void* c, size_t n) { cap(c)->item = item_of(Item::Kind::Array, n); }
void on_map(void* c, size_t n) { cap(c)->item = item_of(Item::Kind::Map, n); }
void on_tag(void* c, uint64_t v) { cap(c)->item = item_of(Item::Kind::Tag, v); }
void on_float2(void* c, float v) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Float;
  cap(c)->item.real = v;
  // The width tells next() which floats it must decode again.
  cap(c)->item.float_width = 2;
}
void on_float4(void* c, float v) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Float;
  cap(c)->item.real = v;
  cap(c)->item.float_width = 4;
}
void on_float8(void* c, double v) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Float;
  cap(c)->item.real = v;
  cap(c)->item.float_width = 8;
}
void on_undefined(void* c) { cap(c)->item = item_of(Item::Kind::Undefined); }
void on_null(void* c) { cap(c)->item = item_of(Item::Kind::Null); }
void on_bool(void* c, bool b) {
  cap(c)->item = {};
  cap(c)->item.kind = Item::Kind::Bool;
  cap(c)->item.truth = b;
}

// Filled by position, so the order must follow the library's struct: the negative integers run
// from 64 bits down to 8, and the indefinite start comes before byte strings but after text.
const cbor_callbacks kCallbacks = {
    on_uint8, on_uint16, on_uint32, on_uint64,
    on_neg64, on_neg32, on_neg16, on_neg8,
    on_indefinite, on_bytes,
    on_text, on_indefinite,
    on_indefinite, on_array,
    on_indefinite, on_map,
    on_tag,
    on_float2, on_float4, on_float8, on_undefined, on_null, on_bool,
    on_indefinite,
};

}  // namespace

// Gives nothing at the end of input as well as for input it refuses, so callers cannot tell the
// two apart.
std::optional<Item> Reader::next() {
  if (pos_ >= input_.size()) return std::nullopt;
  Capture capture;
  const cbor_decoder_result r =
      cbor_stream_decode(reinterpret_cast<cbor_data>(input_.data() + pos_), input_.size() - pos_, &kCallbacks,
                         &capture);
  // The decoder finishes normally on an indefinite start or a break, so the flag has to be tested
  // as well.
  if (r.status != CBOR_DECODER_FINISHED || capture.indefinite) return std::nullopt;
  if (capture.item.kind == Item::Kind::Float && capture.item.float_width == 2) {
    // Decoded by hand: the library's half decoder drops a NaN's payload,
    // and the writer's choice of width relies on the payload coming back.
    const auto* half = reinterpret_cast<const unsigned char*>(input_.data() + pos_ + r.read - 2);
    // The half is the last two bytes of the item, high byte first: 3E 00 gives 0x3E00, which is
    // 1.5.
    capture.item.real =
        static_cast<double>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(half[0] << 8 | half[1])));
  }
  // Moved before the checks below, so that they count only the bytes after the head.
  pos_ += r.read;
  const Item& item = capture.item;
  // Each array element needs at least one byte, each map entry two.
  if (item.kind == Item::Kind::Array && item.number > remaining()) return std::nullopt;
  // Halving the bytes left, rather than doubling the count, cannot overflow: with 5 bytes left, 2
  // entries pass and 3 fail.
  if (item.kind == Item::Kind::Map && item.number > remaining() / 2) return std::nullopt;
  return item;
}

// Passes over any number of nested tags, dropping their numbers.
std::optional<Item> Reader::next_untagged() {
  for (;;) {
    std::optional<Item> item = next();
    if (!item || item->kind != Item::Kind::Tag) return item;
  }
}

bool Reader::skip() {
  // A count in place of recursion, so deep nesting uses no stack. For [1, [2, 3]] it goes 1, 2, 1,
  // 2, 1, 0.
  std::uint64_t pending = 1;  // values still to skip
  while (pending > 0) {
    std::optional<Item> item = next();
    if (!item) return false;
    --pending;
    switch (item->kind) {
      case Item::Kind::Tag: ++pending; break;  // the tagged value follows
      case Item::Kind::Array: pending += item->number; break;
      // Doubling cannot wrap, as next() has held the count to half the bytes left.
      case Item::Kind::Map: pending += 2 * item->number; break;
      default: break;
    }
  }
  return true;
}

std::optional<std::int64_t> Reader::int64() {
  std::optional<Item> item = next_untagged();
  if (!item) return std::nullopt;
  if (item->kind == Item::Kind::Uint && item->number <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(item->number);
  // The largest argument allowed, INT64_MAX, gives INT64_MIN without overflow.
  if (item->kind == Item::Kind::NegInt && item->number <= static_cast<std::uint64_t>(INT64_MAX))
    return -1 - static_cast<std::int64_t>(item->number);
  return std::nullopt;
}

std::optional<std::string_view> Reader::text() {
  std::optional<Item> item = next_untagged();
  if (!item || item->kind != Item::Kind::Text) return std::nullopt;
  return item->data;
}

std::optional<std::uint64_t> Reader::uint() {
  std::optional<Item> item = next_untagged();
  if (!item || item->kind != Item::Kind::Uint) return std::nullopt;
  return item->number;
}

// All or nothing: one element that is not text fails the whole array.
std::optional<std::vector<std::string>> Reader::text_array() {
  std::optional<Item> head = next_untagged();
  if (!head || head->kind != Item::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < head->number; ++i) {
    std::optional<std::string_view> t = text();
    if (!t) return std::nullopt;
    out.emplace_back(*t);
  }
  return out;
}

std::optional<bool> Reader::boolean() {
  std::optional<Item> item = next_untagged();
  if (!item || item->kind != Item::Kind::Bool) return std::nullopt;
  return item->truth;
}

// Reads a map whose keys may come in any order. `read_field` gets the index of the field and must
// consume exactly its value, since the next key is read from where it stops.
bool read_record(Reader& r, std::span<const Field> fields, const std::function<bool(std::size_t)>& read_field) {
  std::optional<Item> head = r.next_untagged();
  if (!head || head->kind != Item::Kind::Map) return false;
  std::vector<bool> seen(fields.size(), false);
  for (std::uint64_t e = 0; e < head->number; ++e) {
    std::optional<Item> key = r.next_untagged();
    if (!key) return false;
    // One past the last field means that no field matched.
    std::size_t which = fields.size();
    if (key->kind == Item::Kind::Text) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (key->data == fields[i].name) which = i;
    } else if (key->kind == Item::Kind::Array || key->kind == Item::Kind::Map) {
      // A compound key of no interest: skip its elements.
      const std::uint64_t elements = key->number * (key->kind == Item::Kind::Map ? 2 : 1);
      // next() has read only the head of such a key, so its elements must go before the value can
      // be reached.
      for (std::uint64_t k = 0; k < elements; ++k)
        if (!r.skip()) return false;
    }
    // Unknown keys are passed over with their values, including scalar keys, which next() has
    // already consumed whole.
    if (which == fields.size()) {
      if (!r.skip()) return false;
      continue;
    }
    // A field given twice fails the record instead of letting one value win.
    if (seen[which]) return false;
    seen[which] = true;
    if (!read_field(which)) return false;
  }
  // Absent optional fields are accepted, and `read_field` is not called for them.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return false;
  return true;
}

}  // namespace vazizuvaruv::cbor

/*
 * Packs rows of parameter values into large string blocks and decodes them again by index. add()
 * encodes a row into scratch_, appends it to the last block with room and records block number and
 * offset in starts_. read() follows that entry and decodes the fields in the order add() wrote
 * them: value count, then a tag byte and payload per value. Numbers are copied as raw memory, so
 * the bytes follow the machine's own layout.
 */
#include <algorithm>
#include <cassert>
#include <cstring>

#include "vazizuvaruv/params.h"

namespace vazizuvaruv::conn {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

template <class T>
void put(std::string& out, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.append(raw, sizeof(T));
}

void put_size(std::string& out, std::size_t n) {
  std::uint8_t raw[9];
  out.append(reinterpret_cast<const char*>(raw), ravezeveze::encode_varint(n, raw));
}

template <class T>
T take(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

// REQUIRES: p starts a varint put_size wrote; the read stops at its last byte.
std::size_t take_size(const char*& p) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  auto [n, len] = *ravezeveze::decode_varint(ravezeveze::ByteView(b, 9), 0);
  p += len;
  return static_cast<std::size_t>(n);
}

}  // namespace

void ParamRows::add(const std::vector<Value>& row) {
  std::string& out = scratch_;
  out.clear();
  put_size(out, row.size());
  for (const Value& v : row) {
    out.push_back(static_cast<char>(v.tag()));
    switch (v.tag()) {
      case Value::Tag::Null: break;
      case Value::Tag::Integer: put(out, v.as_integer()); break;
      case Value::Tag::Real: put(out, v.as_real()); break;
      case Value::Tag::Text:
        put_size(out, v.as_text().size());
        out.append(v.as_text());
        break;
      case Value::Tag::Blob:
        put_size(out, v.as_blob().size());
        out.append(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
        break;
    }
  }
  // A row is never split across blocks. With 1,048,570 bytes used of a 1,048,576 capacity, a
  // 10-byte row opens a new block; a row larger than kBlockBytes gets a block reserved to its own
  // size.
  if (blocks_.empty() || blocks_.back().size() + out.size() > blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockBytes, out.size()));
  }
  std::string& block = blocks_.back();
  starts_.push_back(Start{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size())});
  block.append(out);
}

void ParamRows::read(std::size_t i, std::vector<Value>& out) const {
  assert(i < size());
  const char* p = blocks_[starts_[i].block].data() + starts_[i].offset;
  out.resize(take_size(p));
  // This switch must mirror the one in add(): a tag whose payload is read with a different width
  // would shift p for the values after it.
  for (Value& v : out) {
    switch (static_cast<Value::Tag>(*p++)) {
      case Value::Tag::Null: v = Value::null(); break;
      case Value::Tag::Integer: v = Value::integer(take<std::int64_t>(p)); break;
      case Value::Tag::Real: v = Value::real(take<double>(p)); break;
      case Value::Tag::Text: {
        const std::size_t n = take_size(p);
        v = Value::text(std::string(p, n));
        p += n;
        break;
      }
      case Value::Tag::Blob: {
        const std::size_t n = take_size(p);
        const auto* b = reinterpret_cast<const std::uint8_t*>(p);
        v = Value::blob(ravezeveze::Bytes(b, b + n));
        p += n;
        break;
      }
    }
  }
}

}  // namespace vazizuvaruv::conn

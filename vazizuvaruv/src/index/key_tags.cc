// Key texts: the tags of single values and the conflict keys of column lists.
#include "index/key_tags.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace vazizuvaruv {

std::string hex_lower(const ravezeveze::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> scalar_index_tag(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return std::nullopt;
    case Value::Tag::Integer: return "i" + std::to_string(value.as_integer());
    case Value::Tag::Real: return "f" + std::to_string(std::bit_cast<std::uint64_t>(value.as_real()));
    case Value::Tag::Text: return "t" + value.as_text();
    case Value::Tag::Blob: return "b" + hex_lower(value.as_blob());
  }
  return std::nullopt;
}

std::uint64_t index_real_bits(double d) {
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  return std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
}

std::optional<std::string> column_index_tag(const Value& value) {
  if (value.tag() == Value::Tag::Real) return "f" + std::to_string(index_real_bits(value.as_real()));
  return scalar_index_tag(value);
}

bool same_column_key(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::Null: return false;
    case Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case Value::Tag::Real: return index_real_bits(a.as_real()) == index_real_bits(b.as_real());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

std::optional<std::string> canonical_column_tag(std::string_view tag) {
  if (!tag.starts_with('f')) return std::nullopt;
  std::uint64_t bits = 0;
  const char* end = tag.data() + tag.size();
  auto [at, ec] = std::from_chars(tag.data() + 1, end, bits);
  if (ec != std::errc() || at != end) return std::nullopt;  // not a real's tag: left as it is
  const std::uint64_t canonical = index_real_bits(std::bit_cast<double>(bits));
  if (canonical == bits) return std::nullopt;
  return "f" + std::to_string(canonical);
}

namespace {

// The tags of the columns' values joined by NUL, `value_of(column)` giving
// each value (null when absent); none when one is absent or has no tag.
template <class ValueOf>
std::optional<std::string> joined_tags(const std::vector<std::string>& columns, ValueOf&& value_of) {
  std::string key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Value* value = value_of(columns[i]);
    std::optional<std::string> tag = value ? scalar_index_tag(*value) : std::nullopt;
    if (!tag) return std::nullopt;
    if (i > 0) key += '\0';
    key += *tag;
  }
  return key;
}

}  // namespace

std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns,
                                               const std::unordered_map<std::string, Value>& values) {
  if (columns.empty()) return std::string();
  if (values.empty()) return std::nullopt;
  return joined_tags(columns, [&](const std::string& column) -> const Value* {
    auto it = values.find(column);
    return it == values.end() ? nullptr : &it->second;
  });
}

// conflict_key_string over the row's values, read in place: every write
// keeps its indexes by this key.
std::optional<std::string> row_conflict_key(const std::vector<std::string>& columns, const Row& row) {
  return joined_tags(columns, [&](const std::string& column) { return row.get(column); });
}

}  // namespace vazizuvaruv

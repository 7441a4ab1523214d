// Rows, text-to-number readings, SQL comparison and the order of values.
//
// The order over values is class first (NULL < numbers < text < blobs), then
// within a class: integers and floats exactly against each other (no integer
// is ever rounded to a float), text and blobs by unsigned bytes. NaN equals
// NaN only and sorts after every other number, -0.0 equals 0.0: one order for
// WHERE, ORDER BY, MIN/MAX and the ordered index, so no path can answer a
// comparison differently from another.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "eval/eval.h"

namespace vazizuvaruv {

// ------------------------------------------------------------------ rows

namespace {
constexpr std::size_t kRowLinearMax = 12;  // widest row searched without the map
}  // namespace

Row Row::from_pairs(std::vector<std::pair<std::string, Value>> pairs) {
  Row row;
  // A narrow row of distinct names is the pairs as they stand.
  if (pairs.size() <= kRowLinearMax) {
    bool distinct = true;
    for (std::size_t i = 1; i < pairs.size() && distinct; ++i)
      for (std::size_t j = 0; j < i && distinct; ++j) distinct = pairs[i].first != pairs[j].first;
    if (distinct) {
      row.columns_ = std::move(pairs);
      return row;
    }
  }
  row.columns_.reserve(pairs.size());
  for (auto& [name, value] : pairs) row.set(std::move(name), std::move(value));
  return row;
}

std::size_t Row::find(std::string_view name) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].first == name) return i;
    return columns_.size();
  }
  auto it = index_.find(name);
  return it == index_.end() ? columns_.size() : it->second;
}

void Row::set(std::string name, Value value) {
  const std::size_t at = find(name);
  if (at < columns_.size()) {
    columns_[at].second = std::move(value);
    return;
  }
  if (!index_.empty()) {
    index_.emplace(name, columns_.size());
  } else if (columns_.size() == kRowLinearMax) {
    for (std::size_t i = 0; i < columns_.size(); ++i) index_.emplace(columns_[i].first, i);
    index_.emplace(name, columns_.size());
  }
  columns_.emplace_back(std::move(name), std::move(value));
}

const Value* Row::get(std::string_view name) const {
  const std::size_t at = find(name);
  return at < columns_.size() ? &columns_[at].second : nullptr;
}

std::optional<std::size_t> Row::position(std::string_view name) const {
  const std::size_t at = find(name);
  return at < columns_.size() ? std::optional<std::size_t>(at) : std::nullopt;
}

Value Row::get_or_null(std::string_view name) const {
  const Value* v = get(name);
  return v ? *v : Value::null();
}

// ------------------------------------------------------ text as a number

std::string numeric_text(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Integer: return std::to_string(value.as_integer());
    case Value::Tag::Real: return render_float_text(value.as_real());
    default: return "";
  }
}

// --------------------------------------------------------- order of values

namespace {

std::weak_ordering bytes_cmp(const void* a, std::size_t alen, const void* b, std::size_t blen) {
  // An empty string or blob may have no data pointer at all; memcmp must not
  // be handed one even for zero bytes.
  const std::size_t common = std::min(alen, blen);
  const int c = common == 0 ? 0 : std::memcmp(a, b, common);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return alen <=> blen;
}

std::weak_ordering float_cmp(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  if (a == b) return std::weak_ordering::equivalent;  // -0.0 and 0.0 too
  return std::isnan(a) <=> std::isnan(b);              // NaN last, equal to NaN
}

// Exact order of an integer against a float; never rounds the integer.
std::weak_ordering int_float_cmp(std::int64_t i, double f) {
  if (std::isnan(f)) return std::weak_ordering::less;
  if (f < -9223372036854775808.0) return std::weak_ordering::greater;
  if (f >= 9223372036854775808.0) return std::weak_ordering::less;
  const double truncated = std::trunc(f);
  const auto t = static_cast<std::int64_t>(truncated);
  if (i != t) return i <=> t;
  if (f > truncated) return std::weak_ordering::less;
  if (f < truncated) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering reverse(std::weak_ordering o) { return 0 <=> o; }

}  // namespace

std::weak_ordering SortKey::cmp(const SortKey& a, const SortKey& b) {
  const std::size_t ai = a.v.index(), bi = b.v.index();
  if (ai == 1 && bi == 1) return std::get<1>(a.v) <=> std::get<1>(b.v);
  if (ai == 2 && bi == 2) return float_cmp(std::get<2>(a.v), std::get<2>(b.v));
  if (ai == 1 && bi == 2) return int_float_cmp(std::get<1>(a.v), std::get<2>(b.v));
  if (ai == 2 && bi == 1) return reverse(int_float_cmp(std::get<1>(b.v), std::get<2>(a.v)));
  if (ai == 3 && bi == 3) {
    const auto& x = std::get<3>(a.v);
    const auto& y = std::get<3>(b.v);
    return bytes_cmp(x.data(), x.size(), y.data(), y.size());
  }
  if (ai == 4 && bi == 4) {
    const auto& x = std::get<4>(a.v);
    const auto& y = std::get<4>(b.v);
    return bytes_cmp(x.data(), x.size(), y.data(), y.size());
  }
  return std::weak_ordering::equivalent;
}

bool SortKey::operator==(const SortKey& other) const {
  if (v.index() != other.v.index()) return false;
  switch (v.index()) {
    case 0: return true;
    case 1: return std::get<1>(v) == std::get<1>(other.v);
    case 2: return std::get<2>(v) == std::get<2>(other.v);
    case 3: return std::get<3>(v) == std::get<3>(other.v);
    default: return std::get<4>(v) == std::get<4>(other.v);
  }
}

OrderKey order_key(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return {0, SortKey{SortKey::Null{}}};
    case Value::Tag::Integer: return {1, SortKey{value.as_integer()}};
    case Value::Tag::Real: return {1, SortKey{value.as_real()}};
    case Value::Tag::Text: return {2, SortKey{value.as_text()}};
    case Value::Tag::Blob: return {3, SortKey{value.as_blob()}};
  }
  return {0, SortKey{SortKey::Null{}}};
}

std::weak_ordering compare_order_keys(const OrderKey& a, const OrderKey& b) {
  if (a.cls != b.cls) return a.cls <=> b.cls;
  return SortKey::cmp(a.key, b.key);
}

bool total_order_less(const OrderKey& a, const OrderKey& b) { return compare_order_keys(a, b) < 0; }

DirectedKey sort_value(const Value& value, bool descending, bool as_datetime) {
  OrderKey k = as_datetime ? order_key(datetime_scalar(value)) : order_key(value);
  return DirectedKey{k.cls, std::move(k.key), descending};
}

std::weak_ordering compare_directed(const DirectedKey& a, const DirectedKey& b) {
  std::weak_ordering o = a.cls != b.cls ? a.cls <=> b.cls : SortKey::cmp(a.key, b.key);
  return a.descending ? reverse(o) : o;
}

// ------------------------------------------------------------ comparison

std::weak_ordering compare_values(const Value& a, const Value& b) {
  static constexpr OrderClass kClass[] = {0, 1, 1, 2, 3};
  const OrderClass ac = kClass[a.v.index()], bc = kClass[b.v.index()];
  if (ac != bc) return ac <=> bc;
  switch (ac) {
    case 1:
      if (a.tag() == Value::Tag::Integer) {
        if (b.tag() == Value::Tag::Integer) return a.as_integer() <=> b.as_integer();
        return int_float_cmp(a.as_integer(), b.as_real());
      }
      if (b.tag() == Value::Tag::Real) return float_cmp(a.as_real(), b.as_real());
      return reverse(int_float_cmp(b.as_integer(), a.as_real()));
    case 2: return bytes_cmp(a.as_text().data(), a.as_text().size(), b.as_text().data(), b.as_text().size());
    case 3: return bytes_cmp(a.as_blob().data(), a.as_blob().size(), b.as_blob().data(), b.as_blob().size());
    default: return std::weak_ordering::equivalent;
  }
}

std::weak_ordering compare_reals(double a, double b) { return float_cmp(a, b); }

std::optional<bool> comparison_holds(std::string_view op, std::weak_ordering o) {
  if (op == "<") return o < 0;
  if (op == ">") return o > 0;
  if (op == "=" || op == "==") return o == 0;
  if (op == "!=" || op == "<>") return o != 0;
  if (op == "<=") return o <= 0;
  if (op == ">=") return o >= 0;
  return std::nullopt;
}

std::optional<bool> sql_compare(std::string_view op, Value left, Value right) {
  if (left.is_null() || right.is_null()) return std::nullopt;
  // A text meeting a number takes part as that number when it reads as one
  // of the same kind; otherwise it stays text (and outranks the number).
  auto convert = [](Value& text_side, Value::Tag number_tag) {
    if (text_side.tag() != Value::Tag::Text) return;
    if (number_tag == Value::Tag::Integer) {
      if (auto i = parse_i64_text(text_side.as_text())) text_side = Value::integer(*i);
    } else if (number_tag == Value::Tag::Real) {
      if (auto f = parse_float_text(text_side.as_text())) text_side = Value::real(*f);
    }
  };
  convert(left, right.tag());
  convert(right, left.tag());
  return comparison_holds(op, compare_values(left, right));
}

}  // namespace vazizuvaruv

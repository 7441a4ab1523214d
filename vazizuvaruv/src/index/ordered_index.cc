// The ordered column index: its build, walks and row upkeep.
#include "index/ordered_index.h"

#include <algorithm>

namespace vazizuvaruv {

using build_columns::column_position;

namespace {

// order_key of the row's value of `column` (NULL's when absent), in place.
OrderKey cell_order_key(const Row& row, std::string_view column) {
  const Value* value = row.get(column);
  return order_key(value ? *value : Value::null());
}

// The order key a build files a scanned row under.
OrderKey scanned_key(std::optional<std::size_t> pos, const std::vector<Value>& values) {
  const Value null;
  return order_key(pos && *pos < values.size() ? values[*pos] : null);
}

}  // namespace

Status OrderedColIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  map_.clear();
  positions_.buckets.clear();
  // A column the table lacks reads as NULL in every row, as a scan sees it
  // (dropped, or declared under a name the table never had): every row is
  // listed under NULL, and nothing is decoded.
  const std::optional<std::size_t> pos = column_position(table_columns, column_);
  std::vector<bool> wanted(table_columns.size(), false);
  if (pos) wanted[*pos] = true;
  std::vector<std::pair<OrderKey, std::int64_t>> filed;
  Status s = scan(wanted, [&](std::int64_t rowid, const std::vector<Value>& values) {
    filed.emplace_back(scanned_key(pos, values), rowid);
  });
  if (!s) return s;
  // Filed in key order, so that neighbouring buckets lie near each other in
  // memory and a walk over a range of them reads memory in order. Equal
  // keys keep the scan's rowid order; a bucket keeps its first row's key.
  std::stable_sort(filed.begin(), filed.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  for (auto& [key, rowid] : filed) {
    if (map_.empty() || total_order_less(std::prev(map_.end())->first, key))
      map_.emplace_hint(map_.end(), std::move(key), std::vector<std::int64_t>{rowid});
    else
      std::prev(map_.end())->second.push_back(rowid);
  }
  listed_ = filed.size();
  built_ = true;
  return {};
}

std::vector<std::int64_t> OrderedColIndex::candidates_desc(std::uint64_t limit,
                                                          const std::optional<std::string>& bound) const {
  std::vector<std::int64_t> out;
  visit_candidates_desc(limit, bound, [&](std::int64_t rowid) {
    out.push_back(rowid);
    return true;
  });
  return out;
}

std::pair<OrderedColIndex::Map::const_iterator, std::uint64_t> OrderedColIndex::seek_rows(bool descending,
                                                                                          std::uint64_t rows) const {
  auto& buckets = positions_.buckets;
  if (buckets.empty() && !map_.empty()) {
    buckets.reserve(map_.size());
    std::uint64_t through = 0;
    for (auto it = map_.begin(); it != map_.end(); ++it) buckets.emplace_back(it, through += it->second.size());
  }
  const std::uint64_t total = buckets.empty() ? 0 : buckets.back().second;
  if (rows >= total) return {map_.end(), total};
  const auto through = [](const auto& b, std::uint64_t n) { return b.second < n; };
  if (descending) {
    // The highest bucket whose rows and those above it outnumber `rows`.
    auto at = std::lower_bound(buckets.begin(), buckets.end(), total - rows, through);
    return {at->first, total - at->second};
  }
  auto at = std::lower_bound(buckets.begin(), buckets.end(), rows + 1, through);
  return {at->first, at->second - at->first->second.size()};
}

void OrderedColIndex::insert_row(const Row& row, std::int64_t rowid) {
  if (built_) add_key(cell_order_key(row, column_), rowid);
}

void OrderedColIndex::remove_row(const Row& row, std::int64_t rowid) {
  if (built_) remove_key(cell_order_key(row, column_), rowid);
}

void OrderedColIndex::add_scanned(std::optional<std::size_t> pos, const std::vector<Value>& values,
                                  std::int64_t rowid) {
  if (built_) add_key(scanned_key(pos, values), rowid);
}

void OrderedColIndex::remove_scanned(std::optional<std::size_t> pos, const std::vector<Value>& values,
                                     std::int64_t rowid) {
  if (built_) remove_key(scanned_key(pos, values), rowid);
}

void OrderedColIndex::add_key(const OrderKey& key, std::int64_t rowid) {
  positions_.buckets.clear();
  std::vector<std::int64_t>& list = map_[key];
  const std::size_t before = list.size();
  rowid_list::insert(list, rowid);
  listed_ += list.size() - before;
}

void OrderedColIndex::remove_key(const OrderKey& key, std::int64_t rowid) {
  positions_.buckets.clear();
  auto it = map_.find(key);
  if (it == map_.end()) return;
  const std::size_t before = it->second.size();
  rowid_list::erase(it->second, rowid);
  listed_ -= before - it->second.size();
  if (it->second.empty()) map_.erase(it);
}

void OrderedColIndex::reset() {
  positions_.buckets.clear();
  map_.clear();
  listed_ = 0;
  built_ = false;
}

OrderedColIndex OrderedColIndex::from_parts(std::string column, Map map, bool built) {
  OrderedColIndex index(std::move(column));
  index.map_ = std::move(map);
  for (const auto& [key, rowids] : index.map_) index.listed_ += rowids.size();
  index.built_ = built;
  return index;
}

std::optional<OrderKey> bound_key_of_literal(const Value& literal) {
  switch (literal.tag()) {
    case Value::Tag::Integer:
    case Value::Tag::Real: return order_key(literal);
    case Value::Tag::Text:
      if (auto i = parse_i64_text(literal.as_text())) return order_key(Value::integer(*i));
      if (auto f = parse_float_text(literal.as_text())) return order_key(Value::real(*f));
      return order_key(literal);
    default: return std::nullopt;
  }
}

}  // namespace vazizuvaruv

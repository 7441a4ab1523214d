// The tail most SELECT paths share: ORDER BY, the rowid alias, OFFSET, LIMIT
// and projection into result rows. Sorting is stable and its comparator a
// strict weak order (a NaN sorts after every other number), so rows whose
// keys are equal keep their scan order.
#include <cassert>
#include <algorithm>
#include <limits>
#include <utility>

#include "exec/select_parts.h"

namespace vazizuvaruv::exec {

bool is_star(const std::vector<std::string>& select_list) {
  return select_list.empty() || (select_list.size() == 1 && select_list[0] == "*");
}

namespace {

bool has_rowid_item(const std::vector<std::string>& select_list) {
  return std::find(select_list.begin(), select_list.end(), "rowid") != select_list.end();
}

// The column an ORDER BY term sorts by: "rowid" is `vec_label` or `_rowkey`.
std::string sort_column(const ast::OrderKey& key, const std::vector<std::string>& table_columns) {
  if (key.column != "rowid") return key.column;
  auto label = std::find_if(table_columns.begin(), table_columns.end(), catalog::is_label_column);
  return label != table_columns.end() ? *label : "_rowkey";
}

}  // namespace

std::int64_t saturating_add(std::int64_t x, std::int64_t y) {
  std::int64_t out;
  if (!__builtin_add_overflow(x, y, &out)) return out;
  return y > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

namespace {

// What "rowid" reads: the label column in any letter case, else the row key.
Value rowid_of(const Row& row) {
  const auto& columns = row.columns();
  auto label = std::find_if(columns.begin(), columns.end(),
                            [](const auto& c) { return catalog::is_label_column(c.first); });
  return label != columns.end() ? label->second : row.get_or_null("_rowkey");
}

}  // namespace

void resolve_rowid(Row& row) { row.set(std::string("rowid"), rowid_of(row)); }

namespace {

// The row's value under `name`, NULL when it has none; not copied.
const Value& value_or_null(const Row& row, std::string_view name) {
  static const Value kNull;
  const Value* v = row.get(name);
  return v ? *v : kNull;
}

const ast::OrderKey& required(const std::optional<ast::OrderKey>& key) {
  assert(key);
  return *key;
}

}  // namespace

RowOrder::RowOrder(const plan::SelectPlan& plan, const std::vector<std::string>& table_columns, const Row* layout)
    : first_(required(plan.order_by)), first_column_(sort_column(first_, table_columns)) {
  if (plan.order_by_2) {
    second_ = *plan.order_by_2;
    second_column_ = sort_column(*second_, table_columns);
  }
  if (layout) {
    bound_ = true;
    first_at_ = layout->position(first_column_);
    if (second_) second_at_ = layout->position(second_column_);
  }
}

const Value& RowOrder::value(const Row& row, const std::string& column, const std::optional<std::size_t>& at) const {
  static const Value kNull;
  if (!bound_) return value_or_null(row, column);
  return at ? row.value_at(*at) : kNull;
}

RowOrder::Keys RowOrder::keys(const Row& row) const {
  Keys k;
  k.first = sort_value(value(row, first_column_, first_at_), first_.descending, first_.as_datetime);
  if (second_)
    k.second = sort_value(value(row, second_column_, second_at_), second_->descending, second_->as_datetime);
  return k;
}

std::optional<RowOrder::Places> RowOrder::plain_places() const {
  if (!bound_ || !first_at_ || first_.as_datetime) return std::nullopt;
  if (!second_) return Places{*first_at_, std::nullopt};
  if (!second_at_ || second_->as_datetime) return std::nullopt;
  return Places{*first_at_, second_at_};
}

std::weak_ordering RowOrder::compare(const Keys& a, const Keys& b) {
  const std::weak_ordering o = compare_directed(a.first, b.first);
  if (o != 0 || !a.second) return o;
  return compare_directed(*a.second, *b.second);
}

// The keys are pure functions of the rows, so each row's are built once and
// the rows are then permuted into the order of a stable sort of the keys.
void order_rows(std::vector<Row>& rows, const plan::SelectPlan& plan, const std::vector<std::string>& table_columns) {
  const RowOrder order(plan, table_columns);
  std::vector<std::pair<RowOrder::Keys, std::size_t>> keyed;
  keyed.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(order.keys(rows[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return RowOrder::less(a.first, b.first); });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (const auto& [keys, i] : keyed) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<std::string> output_columns(const std::vector<std::string>& select_list,
                                        const std::vector<std::string>& table_columns) {
  return is_star(select_list) ? table_columns : select_list;
}

Projection::Projection(const std::vector<std::string>& select_list, const std::vector<std::string>& table_columns) {
  const bool star = is_star(select_list);
  const std::vector<std::string>& names = star ? table_columns : select_list;
  items_.reserve(names.size());
  // A star reads the table's columns, which a scan's row holds in their order.
  for (const std::string& name : names)
    items_.push_back(Item{&name, !star && name == "rowid", star ? items_.size() : 0});
}

ResultRow Projection::operator()(const Row& row) {
  static const Value kNull;
  ResultRow r;
  r.reserve(items_.size());
  const auto& columns = row.columns();
  for (Item& item : items_) {
    if (item.rowid) {
      r.emplace_back(*item.name, rowid_of(row));
      continue;
    }
    // A row holds each name once, so the name found in place is the one get finds.
    if (item.at >= columns.size() || columns[item.at].first != *item.name) {
      const auto at = row.position(*item.name);
      if (!at) {
        r.emplace_back(*item.name, kNull);
        continue;
      }
      item.at = *at;
    }
    r.emplace_back(*item.name, columns[item.at].second);
  }
  return r;
}

ResultRow Projection::take(Row& row) {
  // Values move only where each item reads a place no other item reads:
  // the rowid alias reads other columns, a name given twice reads one place twice.
  const auto& columns = row.columns();
  for (Item& item : items_) {
    if (item.rowid) return (*this)(row);
    if (item.at >= columns.size() || columns[item.at].first != *item.name) {
      const auto at = row.position(*item.name);
      if (!at) return (*this)(row);
      item.at = *at;
    }
  }
  for (std::size_t i = 1; i < items_.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (items_[i].at == items_[j].at) return (*this)(row);
  ResultRow r;
  r.reserve(items_.size());
  for (const Item& item : items_) r.emplace_back(*item.name, std::move(row.value_at(item.at)));
  return r;
}

std::vector<ResultRow> project_rows(std::vector<Row> rows, const std::vector<std::string>& select_list,
                                    const std::vector<std::string>& table_columns) {
  Projection project(select_list, table_columns);
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(project(row));
  return out;
}

SelectResult finish_row_pipeline(std::vector<Row> rows, const plan::SelectPlan& plan,
                                 const std::vector<std::string>& table_columns, std::optional<std::int64_t> limit,
                                 std::optional<std::int64_t> offset) {
  if (plan.order_by) order_rows(rows, plan, table_columns);
  SelectResult result;
  result.names = output_columns(plan.columns, table_columns);
  if (limit && *limit == 0) return result;
  if (has_rowid_item(plan.columns))
    for (Row& row : rows) resolve_rowid(row);
  apply_offset_limit(rows, limit, offset);
  result.rows = project_rows(std::move(rows), plan.columns, table_columns);
  return result;
}

}  // namespace vazizuvaruv::exec

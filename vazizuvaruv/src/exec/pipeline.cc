// The tail most SELECT paths share: ORDER BY, the rowid alias, OFFSET, LIMIT
// and projection into result rows. Sorting is stable and its comparator a
// strict weak order (a NaN sorts after every other number), so rows whose
// keys are equal keep their scan order.
#include <algorithm>
#include <limits>

#include "exec/select_parts.h"

namespace vazizuvaruv::exec {

namespace {

bool is_star(const std::vector<std::string>& select_list) {
  return select_list.empty() || (select_list.size() == 1 && select_list[0] == "*");
}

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

void resolve_rowid(Row& row) {
  const auto& columns = row.columns();
  auto label = std::find_if(columns.begin(), columns.end(),
                            [](const auto& c) { return catalog::is_label_column(c.first); });
  row.set(std::string("rowid"), label != columns.end() ? label->second : row.get_or_null("_rowkey"));
}

std::pair<DirectedKey, DirectedKey> composite_key(const Row& row, const ast::OrderKey& first,
                                                  const std::string& first_column, const ast::OrderKey& second,
                                                  const std::string& second_column) {
  return {sort_value(row.get_or_null(first_column), first.descending, first.as_datetime),
          sort_value(row.get_or_null(second_column), second.descending, second.as_datetime)};
}

void order_rows(std::vector<Row>& rows, const plan::SelectPlan& plan, const std::vector<std::string>& table_columns) {
  const ast::OrderKey& first = *plan.order_by;
  const std::string c1 = sort_column(first, table_columns);
  if (!plan.order_by_2) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return compare_directed_total(sort_value(a.get_or_null(c1), first.descending, first.as_datetime),
                                    sort_value(b.get_or_null(c1), first.descending, first.as_datetime)) < 0;
    });
    return;
  }
  const ast::OrderKey& second = *plan.order_by_2;
  const std::string c2 = sort_column(second, table_columns);
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    auto ka = composite_key(a, first, c1, second, c2);
    auto kb = composite_key(b, first, c1, second, c2);
    const std::weak_ordering o = compare_directed_total(ka.first, kb.first);
    if (o != 0) return o < 0;
    return compare_directed_total(ka.second, kb.second) < 0;
  });
}

std::vector<std::string> output_columns(const std::vector<std::string>& select_list,
                                        const std::vector<std::string>& table_columns) {
  return is_star(select_list) ? table_columns : select_list;
}

std::vector<ResultRow> project_rows(std::vector<Row> rows, const std::vector<std::string>& select_list,
                                    const std::vector<std::string>& table_columns) {
  std::vector<ResultRow> out;
  out.reserve(rows.size());
  const bool star = is_star(select_list);
  const bool rowid = !star && has_rowid_item(select_list);
  for (Row& row : rows) {
    ResultRow r;
    if (star) {
      r.reserve(table_columns.size());
      for (const std::string& c : table_columns) r.emplace_back(c, row.get_or_null(c));
    } else {
      if (rowid) resolve_rowid(row);
      r.reserve(select_list.size());
      for (const std::string& item : select_list) r.emplace_back(item, row.get_or_null(item));
    }
    out.push_back(std::move(r));
  }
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

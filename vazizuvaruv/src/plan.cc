/*
 * Turns a parsed SELECT into the plan the executor runs from. The table name alone picks the
 * source, and an ordinary table must be known to the catalog, so an unknown name fails before any
 * plan is built. After that the work is a field-by-field transfer: parameters are moved in, small
 * clauses are copied, and the larger parts stay in the statement and are only pointed to.
 */
#include "plan.h"

#include "base/ascii.h"

namespace vazizuvaruv::plan {

namespace {

// Asked on every SELECT: compares in place, with no upper-cased copy.
SelectSource source_for(std::string_view table) {
  if (base::ascii_iequals(table, "sqlite_master") || base::ascii_iequals(table, "sqlite_schema"))
    return SelectSource::Schema;
  if (base::ascii_iequals(table, "dbstat")) return SelectSource::Dbstat;
  return SelectSource::Table;
}

}  // namespace

Result<SelectPlan> plan_select(const ast::SelectStmt& s, const catalog::Catalog& catalog,
                               std::vector<Value> params, std::optional<NamedParams> named_params) {
  const SelectSource source = source_for(s.table);
  // The built-in names skip the lookup, so "DBSTAT" or "Sqlite_Master" gets a plan whether or not
  // the catalog holds such a table.
  if (source == SelectSource::Table) {
    auto known = catalog.get(s.table);  // column_names's error, without copying the names
    if (!known) return std::unexpected(known.error());
  }
  SelectPlan p;
  p.limit = s.limit;
  p.offset = s.offset;
  p.having_count = s.having_count;
  p.table = s.table;
  p.columns = s.columns;
  p.params = std::move(params);
  p.exprs = s.exprs;
  p.group_items = s.group_items;
  p.aggregate = s.aggregate;
  p.aggregate_column = s.aggregate_column;
  p.aggregate_alias = s.aggregate_alias;
  p.order_by = s.order_by;
  p.order_by_2 = s.order_by_2;
  p.group_by = s.group_by;
  p.having_op = s.having_op;
  // Takes the address of the tree inside s, so the pointer dangles once the statement is moved or
  // destroyed.
  p.where_clause = s.where_clause ? &*s.where_clause : nullptr;
  p.named_params = std::move(named_params);
  p.limit_is_param = s.limit_is_param;
  p.offset_is_param = s.offset_is_param;
  p.source = source;
  return p;
}

EngineError too_many_bindings_error(std::uint64_t n) {
  return EngineError::programming("Incorrect number of bindings supplied: " + std::to_string(n) +
                                  " surplus parameter(s)");
}

}  // namespace vazizuvaruv::plan

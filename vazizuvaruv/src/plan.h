// The select planner: decides which source a parsed SELECT reads and makes a
// plan owning the parameters and copies of the small clauses; the WHERE tree,
// select expressions and GROUP BY items are the statement's own, lent. It
// chooses no access path; the executor decides index use, order and early
// stops from the plan's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "catalog.h"
#include "ravezeveze/codec.h"
#include "vazizuvaruv/error.h"
#include "vazizuvaruv/params.h"

namespace vazizuvaruv::plan {

using ravezeveze::Value;
// The caller's parameters (params.h) under the names the planner and the
// executor use.
using conn::NamedParams;

enum class SelectSource : std::uint8_t {
  Table = 0,   // a catalog table
  Dbstat = 1,  // "dbstat", any ASCII case: the one-row size source
  Schema = 2,  // "sqlite_master" / "sqlite_schema", any ASCII case
};

// Field meanings as in ast::SelectStmt. The lent fields point into the
// statement planned, which must outlive the plan.
struct SelectPlan {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> having_count;
  std::string table;
  std::vector<std::string> columns;
  std::vector<Value> params;  // positional parameters, taken from the caller
  std::span<const ast::SelectExpr> exprs;              // lent
  std::span<const ast::GroupSelectItem> group_items;  // lent
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> aggregate_alias;
  std::optional<ast::OrderKey> order_by;
  std::optional<ast::OrderKey> order_by_2;
  std::optional<std::string> group_by;
  std::optional<std::string> having_op;
  const ast::Expr* where_clause = nullptr;  // lent; none without WHERE
  std::optional<NamedParams> named_params;  // absent when none were given
  bool limit_is_param = false;
  bool offset_is_param = false;
  SelectSource source = SelectSource::Table;
};

// Fails only for a Table source the catalog does not know (its error).
// The statement is left untouched and can be planned again; it must
// outlive the plan.
Result<SelectPlan> plan_select(const ast::SelectStmt& stmt, const catalog::Catalog& catalog,
                               std::vector<Value> params, std::optional<NamedParams> named_params);

// "Incorrect number of bindings supplied: {n} surplus parameter(s)", Programming.
EngineError too_many_bindings_error(std::uint64_t n);

}  // namespace vazizuvaruv::plan

namespace vazizuvaruv::exec {
using conn::ParamRows;
}  // namespace vazizuvaruv::exec

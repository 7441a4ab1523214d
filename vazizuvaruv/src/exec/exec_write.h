// The write side of statement execution: INSERT (with OR IGNORE, OR REPLACE
// and ON CONFLICT), UPDATE, DELETE and the all-or-nothing bulk INSERT, the
// statement transaction guard they write through, and the row helpers.
//
// Each executor writes inside one statement transaction (TxnGuard): begun
// before the first write, committed after the last, rolled back on every
// early return. Inside an explicit transaction of the connection the guard
// begins, commits and rolls back nothing.
//
// The connection lends the table's indexes for one statement with exclusive
// access (`LentIndexes`; a null member is neither consulted nor maintained).
// They change only after the statement's commit step, so a failed statement
// leaves them as they were; the bulk insert resets them when it rolls back.
//
// REQUIRES: the caller holds the engine connection's mutex; nothing here
// takes a lock or starts a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ast.h"
#include "catalog.h"
#include "eval/eval.h"
#include "exec/binder.h"
#include "exec/exec.h"
#include "index/index.h"
#include "meta.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::exec {

// ------------------------------------------------------------ the guard

// One statement's write transaction. Move-only; released (rolled back when
// unfinished, the rollback's own outcome ignored) when it goes out of scope.
class TxnGuard {
 public:
  // Outside an explicit transaction begins the store's write transaction.
  static Result<TxnGuard> begin(Store& store, bool in_outer_txn);
  // Commits (outside an explicit transaction). A failed commit is rolled
  // back here and its error returned; the guard is finished either way.
  Status commit();

  TxnGuard(TxnGuard&& other) noexcept;
  TxnGuard& operator=(TxnGuard&&) = delete;
  TxnGuard(const TxnGuard&) = delete;
  ~TxnGuard();

  bool finished() const { return finished_; }

 private:
  TxnGuard(Store& store, bool in_outer_txn) : store_(&store), in_outer_txn_(in_outer_txn), finished_(in_outer_txn) {}
  Store* store_;
  bool in_outer_txn_;
  bool finished_;
};

// ----------------------------------------------------------------- rows

// A new row as supplied: column name (exact) -> value.
using ValuesMap = std::unordered_map<std::string, Value>;
// SET lists: (column name, right-hand side) in statement order.
using Assignments = std::vector<std::pair<std::string, ast::Expr>>;

// The table's values in declaration order: the supplied value (exact name)
// or the column's default or NULL, each coerced to the column's affinity;
// then the NOT NULL rule. Names that match no column are ignored.
Result<std::vector<Value>> build_payload(const catalog::Catalog::Columns& columns, const ValuesMap& values,
                                         std::string_view table);
// Operational "NOT NULL constraint failed: table.column" for the first
// non-nullable column holding NULL among the first min(columns, values).
Status enforce_not_null(const catalog::Catalog::Columns& columns, const std::vector<Value>& values,
                        std::string_view table);

// "table.column" for each column, in order.
std::vector<std::string> unique_violation_columns(std::string_view table, const std::vector<std::string>& columns);
// Integrity "UNIQUE constraint failed: t.a, t.b".
EngineError integrity_unique_error(std::string_view table, const std::vector<std::string>& columns);
// Row::get_or_null for each name, in order.
std::vector<Value> values_by_names(const Row& row, const std::vector<std::string>& names);
// Some assignment names "id" in any ASCII case.
bool assigns_id(const Assignments& assignments);
// Some assignment names one of `names` exactly.
bool assigns_any_of(const Assignments& assignments, const std::vector<std::string>& names);
// Some assignment names `name` exactly.
bool assigns(const Assignments& assignments, std::string_view name);

// ---------------------------------------------------------- executors

// (lastrowid, rows): lastrowid is the vec_label an INSERT assigned (never
// the tree key); rows counts newly stored, rewritten or deleted rows.
struct WriteResult {
  std::optional<std::int64_t> lastrowid;
  std::int64_t rows = 0;
};

// The table's indexes as the connection keeps them, lent for one statement.
struct LentIndexes {
  IdIndex* id = nullptr;
  ConflictIndex* conflict = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
  IndexAsks* asks = nullptr;  // for finding the rows (exec.h)
  KeyIndex* key = nullptr;
};

// The parameters of one statement call.
struct Params {
  std::vector<Value> positional;
  std::optional<Binder::Named> named;
};

// One INSERT of one VALUES row. An assigned vec_label is committed in a
// transaction of its own first (outside an explicit transaction), so it
// stays used even when the row is then refused.
Result<WriteResult> execute_insert(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes indexes);

// UPDATE through the id index, the column index or a full scan; enforces no
// constraints. Every candidate is rewritten, changed or not.
Result<WriteResult> execute_update(const ast::UpdateStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes indexes);

// DELETE by one full scan; a statement that matches nothing writes nothing.
Result<WriteResult> execute_delete(const ast::DeleteStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes indexes);

// `stmt` once per positional row, all in one write transaction of its own:
// the first failing row (or a failed commit) rolls the whole batch back,
// resets the lent indexes and is returned. REQUIRES: no transaction open.
Result<WriteResult> execute_insert_many(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                        const catalog::Catalog& catalog, const Roots& roots,
                                        const ParamRows& rows, LentIndexes indexes);

// ------------------------------------------------ conflict searching

// The rowid holding `key` in `set`: one lookup when `conflict` has the set
// built, else the first row of a full scan with that exact key.
Result<std::optional<std::int64_t>> existing_owner_of_ckey(Store& store, std::uint32_t root,
                                                           const ConflictIndex* conflict,
                                                           const std::vector<std::string>& set,
                                                           const std::vector<std::string>& table_columns,
                                                           const std::string& key);
// The first row (full scan, key order) equal under SQL "=" to the supplied
// values in every target column; NULL never matches.
Result<std::optional<std::pair<std::int64_t, Row>>> scan_conflict(Store& store, std::uint32_t root,
                                                                  const std::vector<std::string>& target,
                                                                  const ValuesMap& values,
                                                                  const std::vector<std::string>& table_columns);

// True for the column rowid (any case) and for a function or COALESCE with
// such an argument at any depth of those calls; false for anything else.
bool set_rhs_wraps_rowid(const ast::Expr& expr);

}  // namespace vazizuvaruv::exec

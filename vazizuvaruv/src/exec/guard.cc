// The statement transaction guard and the payload of a new row.
//
// Crash safety rests on the store: a statement's writes join one write
// transaction, and a transaction that is neither committed nor rolled back
// before a crash is undone by the journal or log recovery at the next open.
// The guard's job is the live process: every early return between begin and
// commit rolls the transaction back, so a failed statement leaves no write
// behind. A failed commit is rolled back once, by commit itself, and the
// guard is then finished so its release does not roll back a second time.
// Inside an explicit transaction the guard starts finished: the user's
// transaction is the connection's to commit or roll back.
#include "exec/exec_write.h"

namespace vazizuvaruv::exec {

Result<TxnGuard> TxnGuard::begin(Store& store, bool in_outer_txn) {
  if (!in_outer_txn)
    if (auto s = store.begin_write(); !s) return std::unexpected(EngineError::from(s.error()));
  return TxnGuard(store, in_outer_txn);
}

Status TxnGuard::commit() {
  if (finished_) return {};
  finished_ = true;
  if (auto s = store_->commit(); !s) {
    EngineError e = EngineError::from(s.error());
    (void)store_->rollback();
    return std::unexpected(std::move(e));
  }
  return {};
}

TxnGuard::TxnGuard(TxnGuard&& other) noexcept
    : store_(other.store_), in_outer_txn_(other.in_outer_txn_), finished_(other.finished_) {
  other.finished_ = true;
}

TxnGuard::~TxnGuard() {
  if (!finished_) (void)store_->rollback();
}

Status enforce_not_null(const catalog::Catalog::Columns& columns, const std::vector<Value>& values,
                        std::string_view table) {
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!columns[i].nullable && values[i].is_null())
      return operational_error("NOT NULL constraint failed: " + std::string(table) + "." + columns[i].name);
  return {};
}

Result<std::vector<Value>> build_payload(const catalog::Catalog::Columns& columns, const ValuesMap& values,
                                         std::string_view table) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (const catalog::ColumnMeta& c : columns) {
    auto it = values.find(c.name);
    Value v = it != values.end() ? it->second : c.default_value.value_or(Value::null());
    out.push_back(catalog::coerce_affinity(std::move(v), c.affinity));
  }
  if (Status s = enforce_not_null(columns, out, table); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace vazizuvaruv::exec

// INSERT of one VALUES row, with OR IGNORE, OR REPLACE and ON CONFLICT.
//
// Labels: a table whose `vec_label` column is an INTEGER primary key gets a
// label when the statement does not name that column. Outside an explicit
// transaction the raised high-water mark is committed in a transaction of
// its own before the row's transaction begins, so a crash or a refused row
// can waste a label but never hand the same one out twice. An assigned label
// is still checked like any other UNIQUE key: a row may already hold it (an
// explicit larger label, a renamed table).
//
// Keys: UNIQUE checks and owner lookups use the values as supplied (the
// Integer 7 and the Text '7' are different keys), while the lent indexes
// are kept equal to what a fresh scan of the stored rows would build: they
// record the stored values, after affinity.
#include <algorithm>

#include "exec/write_parts.h"

namespace vazizuvaruv::exec {

using ColumnSets = std::vector<std::vector<std::string>>;

namespace {

// Requires all three conditions on one column; nullptr means the table assigns no labels. The
// pointer refers into `columns`, so it lives only as long as they do.
const catalog::ColumnMeta* auto_label_column(const catalog::Catalog::Columns& columns) {
  for (const catalog::ColumnMeta& c : columns)
    if (catalog::is_label_column(c.name) && c.primary_key && c.affinity == "INTEGER") return &c;
  return nullptr;
}

// The stored row that the new one conflicts with, as decoded before any write. The index upkeep
// needs these old values to take out the entries they produced.
struct Owner {
  std::int64_t rowid = 0;
  Row row;
};

// One execution's working state.
struct InsertRun {
  // The references borrow from the caller, so a run must not outlive the call that built it. The
  // fields are filled by position in insert_row_with, so a reordering here has to be repeated
  // there.
  const ast::InsertStmt& stmt;
  Store& store;
  meta::MetaTable& meta;
  WriteTable t;
  const catalog::Catalog::Columns& cols;
  bool in_outer_txn;
  LentIndexes ix;
  bool bump_generation;
  ValuesMap values;
  // Set only when this statement was assigned a label; it stays empty when the statement names the
  // label column itself, and lastrowid is then empty too.
  std::optional<std::int64_t> label;
  std::vector<std::string> target;
  ColumnSets keysets;

  ColumnScan scan() const { return column_scan(store, t.root, t.columns); }

  // Stores `payload` under `rowid` in the statement transaction.
  Status write(std::int64_t rowid, const std::vector<Value>& payload, bool check_not_null) {
    // Declared ahead of the guard because locals are destroyed in reverse order: on an early
    // return the guard rolls the store back first, and only then does the keeper go out of scope.
    MetaCacheKeeper keep(meta, t.name, !in_outer_txn && bump_generation);
    auto guard = TxnGuard::begin(store, in_outer_txn);
    if (!guard) return std::unexpected(guard.error());
    // Only do_update asks for this, since its row is assembled from assignments and never passes
    // through build_payload. A refusal returns with the guard unfinished, which rolls back.
    if (check_not_null)
      if (Status s = enforce_not_null(cols, payload, t.name); !s) return s;
    // The same call stores a new row and overwrites an owner's row; which one happens depends only
    // on whether the rowid is already in the tree.
    if (auto s = ravezeveze::Tree(store, t.root).insert(rowid, ravezeveze::encode_record(payload)); !s)
      return std::unexpected(EngineError::from(s.error()));
    // The generation is raised between begin and commit, so it and the row take effect together or
    // not at all.
    if (bump_generation) {
      auto g = in_outer_txn ? meta.bump_col_generation_in_transaction(store, t.name)
                            : meta.bump_col_generation(store, t.name);
      if (!g) return std::unexpected(g.error());
    }
    if (Status s = guard->commit(); !s) return s;
    keep.dismiss();
    return {};
  }

  // Finds the row the conflict clause applies to, through the conflict index when one is lent and
  // by scan_conflict otherwise. An empty result means the caller stores a new row.
  Result<std::optional<Owner>> find_owner() {
    const std::optional<std::string> key = conflict_key_string(target, values);
    if (ix.conflict) {
      if (Status s = ix.conflict->ensure_built(scan(), target, t.columns); !s) return std::unexpected(s.error());
      // Without a key there is nothing to look up, so the row counts as free of conflict; the
      // index was still built for the target.
      std::optional<std::int64_t> r = key ? ix.conflict->lookup(target, *key) : std::nullopt;
      if (!r) return std::optional<Owner>();
      auto record = ravezeveze::Tree(store, t.root).get(*r);
      if (!record) return std::unexpected(EngineError::from(record.error()));
      // When the index names a rowid the tree does not hold, control falls through to the full
      // scan instead of reporting no owner.
      if (*record) {
        auto row = decode_to_row(**record, t.columns);
        if (!row) return std::unexpected(row.error());
        return std::optional<Owner>(Owner{*r, std::move(*row)});
      }
    }
    auto found = scan_conflict(store, t.root, target, values, t.columns);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Owner>();
    return std::optional<Owner>(Owner{(*found)->first, std::move((*found)->second)});
  }

  // Runs only for a plain INSERT. The sets are checked in catalog order and the first one already
  // held decides the error. Building the index first turns each check into a lookup; with no index
  // lent, each set with a key costs a full scan.
  Status check_unique() {
    for (const auto& set : keysets) {
      if (ix.conflict && !ix.conflict->built_for(set))
        if (Status s = ix.conflict->ensure_built(scan(), set, t.columns); !s) return s;
      const std::optional<std::string> key = conflict_key_string(set, values);
      if (!key) continue;
      auto owner = existing_owner_of_ckey(store, t.root, ix.conflict, set, t.columns, *key);
      if (!owner) return std::unexpected(owner.error());
      if (*owner) return std::unexpected(integrity_unique_error(t.name, set));
    }
    return {};
  }

  // The payload is built before the rowid is tested, so a NOT NULL failure is reported ahead of an
  // exhausted table. The indexes are touched only once write has succeeded.
  Result<WriteResult> new_row(std::optional<std::int64_t> rowid) {
    auto payload = build_payload(cols, values, t.name);
    if (!payload) return std::unexpected(payload.error());
    if (!rowid) return operational_error("rowid of table " + quote_diag(t.name) + " is exhausted");
    if (Status s = write(*rowid, *payload, false); !s) return std::unexpected(s.error());
    // Taken from the payload after affinity, not from `values`, so the index entries match what a
    // later scan would read.
    const Row stored = table_row(t.columns, std::move(*payload));
    if (ix.id) {
      ix.id->rows_added(1);
      if (auto id = text_id(stored)) ix.id->insert(*id, *rowid);  // the highest rowid holds the id
    }
    if (ix.conflict) ix.conflict->add_row(stored, *rowid);
    if (ix.col) ix.col->insert_row(stored, *rowid);
    if (ix.ordered) ix.ordered->insert_row(stored, *rowid);
    if (ix.key) ix.key->insert_row(stored, *rowid);
    return WriteResult{label, 1};
  }

  // Upkeep of a row rewritten under its rowid (IGNORE: unchanged).
  void rewritten(const Owner& owner, const Row& stored) {
    // The old entries go out before the new ones come in, both under the same rowid, because the
    // row never moves.
    if (ix.col) {
      ix.col->remove_row(owner.row, owner.rowid);
      ix.col->insert_row(stored, owner.rowid);
    }
    if (ix.ordered) {
      ix.ordered->remove_row(owner.row, owner.rowid);
      ix.ordered->insert_row(stored, owner.rowid);
    }
    if (ix.key) {
      ix.key->remove_row(owner.row, owner.rowid);
      ix.key->insert_row(stored, owner.rowid);
    }
    common_upkeep(owner, stored);
  }

  void common_upkeep(const Owner& owner, const Row& stored) {
    if (ix.id) id_rewrite_row(*ix.id, owner.row, stored, owner.rowid);
    if (ix.conflict) ix.conflict->rewrite_row(owner.row, &stored, owner.rowid);
  }

  // Overwrites the owner in place under its own rowid. The row is built afresh, so a column the
  // statement leaves out gets its default or NULL, not the owner's old value.
  Result<WriteResult> replace(const Owner& owner) {
    auto payload = build_payload(cols, values, t.name);
    if (!payload) return std::unexpected(payload.error());
    if (Status s = write(owner.rowid, *payload, false); !s) return std::unexpected(s.error());
    rewritten(owner, table_row(t.columns, std::move(*payload)));
    // For INSERT only a newly stored row counts: a bulk batch of three rows, one of which replaces
    // an existing row, reports 2.
    return WriteResult{label, 0};
  }

  // Works on a copy, so unassigned columns keep their stored values and owner.row stays intact for
  // the right-hand sides and the index upkeep. With a = 1 and b = 2, SET a = b, b = a stores a = 2
  // and b = 1.
  Result<WriteResult> do_update(const Owner& owner) {
    Row updated = owner.row;
    for (const auto& [name, rhs] : stmt.assignments) {
      Value v;
      if (const auto* ex = rhs.as<ast::Expr::Excluded>()) {
        auto it = values.find(ex->column);
        // Reads the value as supplied, before affinity and defaults; a column the statement did
        // not supply gives NULL.
        v = it == values.end() ? Value::null() : it->second;
      } else {
        v = eval_expr(rhs, owner.row).to_value();  // every right-hand side sees the stored row
      }
      updated.set(name, std::move(v));
    }
    const std::optional<std::string> new_key = row_conflict_key(target, updated);
    // The search is needed only when the target key really changes; an update that leaves it alone
    // skips the lookup or scan.
    if (new_key && new_key != row_conflict_key(target, owner.row)) {
      auto other = existing_owner_of_ckey(store, t.root, ix.conflict, target, t.columns, *new_key);
      if (!other) return std::unexpected(other.error());
      if (*other && **other != owner.rowid) return std::unexpected(integrity_unique_error(t.name, target));
    }
    // Puts the values back into declaration order, the order in which records are encoded and
    // decoded.
    std::vector<Value> stored = values_by_names(updated, t.columns);
    if (Status s = write(owner.rowid, stored, true); !s) return std::unexpected(s.error());
    rewritten(owner, table_row(t.columns, std::move(stored)));
    return WriteResult{label, 0};
  }
};

}  // namespace

Result<std::optional<std::int64_t>> existing_owner_of_ckey(Store& store, std::uint32_t root,
                                                           const ConflictIndex* conflict,
                                                           const std::vector<std::string>& set,
                                                           const std::vector<std::string>& table_columns,
                                                           const std::string& key) {
  if (conflict && conflict->built_for(set)) return conflict->lookup(set, key);
  auto pairs = ravezeveze::Tree(store, root).full_scan();
  if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
  for (const auto& [rowid, payload] : *pairs) {
    auto row = decode_to_row(payload, table_columns);
    if (!row) return std::unexpected(row.error());
    // A row without a key yields an empty optional, which never equals a string, so such a row is
    // never an owner.
    if (row_conflict_key(set, *row) == key) return std::optional<std::int64_t>(rowid);
  }
  return std::optional<std::int64_t>();
}

Result<std::optional<std::pair<std::int64_t, Row>>> scan_conflict(Store& store, std::uint32_t root,
                                                                  const std::vector<std::string>& target,
                                                                  const ValuesMap& values,
                                                                  const std::vector<std::string>& table_columns) {
  using Found = std::optional<std::pair<std::int64_t, Row>>;
  auto pairs = ravezeveze::Tree(store, root).full_scan();
  if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
  for (const auto& [rowid, payload] : *pairs) {
    auto row = decode_to_row(payload, table_columns);
    if (!row) return std::unexpected(row.error());
    // all_of is true for an empty list, so an empty target would match the first row;
    // insert_row_with therefore searches only when the target has columns.
    const bool same = std::all_of(target.begin(), target.end(), [&](const std::string& c) {
      auto it = values.find(c);
      return sql_compare("=", row->get_or_null(c), it == values.end() ? Value::null() : it->second) == true;
    });
    if (same) return Found(std::pair(rowid, std::move(*row)));
  }
  return Found();
}

// The body of execute_insert; the bulk insert advances the write generation
// once per batch instead of once per row.
Result<WriteResult> insert_row_with(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                    const catalog::Catalog& catalog, const Roots& roots, Params params,
                                    bool in_outer_txn, LentIndexes ix, bool bump_generation) {
  auto t = resolve_write_table("insert", stmt.table, roots, catalog);
  if (!t) return std::unexpected(t.error());
  auto cols = catalog.get(stmt.table);
  if (!cols) return std::unexpected(cols.error());

  Binder binder(std::move(params.positional), std::move(params.named));
  std::vector<Value> supplied;
  supplied.reserve(stmt.values.size());
  for (const ast::Expr& e : stmt.values) {
    auto value = binder.bind_value(e);
    if (!value) return std::unexpected(value.error());
    supplied.push_back(std::move(*value));
  }
  // Binding and the surplus check come before the label is assigned, so a call with wrong
  // parameters uses up no label.
  if (Status s = binder.check_surplus(); !s) return std::unexpected(s.error());

  InsertRun run{stmt, store, meta, std::move(*t), **cols, in_outer_txn, ix, bump_generation, {}, {}, {}, {}};
  std::vector<std::string> names = stmt.columns;
  const bool names_label = std::any_of(names.begin(), names.end(), catalog::is_label_column);
  if (!names_label) {
    if (const catalog::ColumnMeta* c = auto_label_column(run.cols)) {
      // Inside an outer transaction, which includes the bulk insert, the raised mark is not
      // committed separately and shares that transaction's fate.
      auto label = meta.bump_vec_label(store, stmt.table, !in_outer_txn);
      if (!label) return std::unexpected(label.error());
      run.label = *label;
      // Under the column's own spelling, so the payload finds it.
      names.insert(names.begin(), c->name);
      // Name and value both go in at the front, which keeps the two lists aligned by position.
      supplied.insert(supplied.begin(), Value::integer(*label));
    }
  }
  run.values.reserve(names.size());
  // A repeated name keeps its last value. A name without a value gets an explicit NULL, which
  // build_payload takes as supplied: columns (a, b) with the single value 1 give b NULL, not its
  // default.
  for (std::size_t i = 0; i < names.size(); ++i)
    run.values.insert_or_assign(names[i], i < supplied.size() ? std::move(supplied[i]) : Value::null());

  auto keysets = catalog.unique_keysets(stmt.table);
  if (!keysets) return std::unexpected(keysets.error());
  run.keysets = std::move(*keysets);

  const bool conflict_mode = stmt.conflict_action.has_value() || stmt.or_ignore || stmt.or_replace;
  if (conflict_mode) {
    if (!stmt.conflict_target.empty()) {
      run.target = stmt.conflict_target;
    } else {
      // With no target given, the primary key columns serve, or the first column when the table
      // has no primary key.
      for (const catalog::ColumnMeta& c : run.cols)
        if (c.primary_key) run.target.push_back(c.name);
      if (run.target.empty() && !run.cols.empty()) run.target.push_back(run.cols.front().name);
    }
  }

  auto max = ravezeveze::Tree(store, run.t.root).max_key();
  if (!max) return std::unexpected(EngineError::from(max.error()));
  // An empty table starts at 1 and a highest key of 41 gives 42. At INT64_MAX the rowid stays
  // empty, which is no error yet, since rewriting or ignoring an existing row needs no new one.
  std::optional<std::int64_t> new_rowid = 1;
  if (*max) new_rowid = **max < INT64_MAX ? std::optional<std::int64_t>(**max + 1) : std::nullopt;

  return [&]() -> Result<WriteResult> {
    if (!conflict_mode) {
      if (Status s = run.check_unique(); !s) return std::unexpected(s.error());
      return run.new_row(new_rowid);
    }
    std::optional<Owner> owner;
    if (!run.target.empty()) {
      auto found = run.find_owner();
      if (!found) return std::unexpected(found.error());
      owner = std::move(*found);
    }
    if (!owner) return run.new_row(new_rowid);
    if (stmt.conflict_action == "update") return run.do_update(*owner);
    if (stmt.or_replace) return run.replace(*owner);
    return WriteResult{run.label, 0};  // IGNORE: nothing changes
  }();
}

Result<WriteResult> execute_insert(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes indexes) {
  // A single INSERT raises the generation only when a column index is lent.
  return insert_row_with(stmt, store, meta, catalog, roots, std::move(params), in_outer_txn, indexes,
                         indexes.col != nullptr);
}

}  // namespace vazizuvaruv::exec

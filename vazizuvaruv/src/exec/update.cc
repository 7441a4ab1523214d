// UPDATE: find the rows (through the row chooser), compute each
// row's new values from its stored values, rewrite it in place under its
// rowid, then bring the lent indexes up to date row by row. An index none of
// whose columns the SET names stays as it is; one that cannot be kept exact
// (an id or UNIQUE key whose holder changed) is dropped, to be rebuilt from
// the stored rows when next used. UPDATE checks no constraint, so a UNIQUE
// key may end up held twice; the conflict index counts its holders.
#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "exec/chooser.h"
#include "exec/write_parts.h"
#include "rowcodec.h"

namespace vazizuvaruv::exec {

using ast::Expr;

namespace {

// New records written to the tree at a time: a few leaves' worth.
constexpr std::size_t kPendingRecords = 256;

bool is_rowid_column(const Expr& e) {
  const auto* c = e.as<Expr::Column>();
  return c && base::ascii_iequals(c->name, "rowid");
}

struct Candidate {
  std::int64_t rowid;
  Row row;
};

struct Candidates {
  std::vector<Candidate> rows;
  // A scan's rows as their stored values alone, when the caller needs no
  // row: a Row per row costs more than the rewrite.
  std::vector<std::pair<std::int64_t, std::vector<Value>>> bare;
  std::size_t size() const { return rows.size() + bare.size(); }
};

// The row's values in the table's column order, copied in order when the
// row lists the columns so (as a decoded row does).
std::vector<Value> stored_values(const Row& row, const std::vector<std::string>& columns) {
  const auto& held = row.columns();
  if (held.size() < columns.size()) return values_by_names(row, columns);
  std::vector<Value> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (held[i].first != columns[i]) return values_by_names(row, columns);
    out.push_back(held[i].second);
  }
  return out;
}

// The new records of an UPDATE that keeps no index up to date, made straight
// from the stored records as a scan lends them: the cells the SET leaves are
// copied as they lie, and every record goes into one buffer. A record whose
// bytes would not come back as they are is decoded and encoded whole, failing
// as decoding fails.
class Rewriter {
 public:
  explicit Rewriter(const std::vector<std::string>& columns)
      : with_(columns.size(), nullptr), slots_(columns.size()), sources_(columns.size()) {
    row_ = table_row(columns, {});
  }
  Rewriter(const Rewriter&) = delete;  // with_ points into slots_
  Rewriter& operator=(const Rewriter&) = delete;

  // Column `at` takes `value` for every row; a later call for the same column wins.
  void set_constant(std::size_t at, Value value) {
    slots_[at] = std::move(value);
    with_[at] = &slots_[at];
    sources_[at] = {};
  }
  // Column `at` takes `rhs` evaluated on the stored row (the rowid when
  // null), under `affinity`.
  void set_computed(std::size_t at, const Expr* rhs, std::string_view affinity) {
    with_[at] = &slots_[at];
    sources_[at] = Source{true, rhs, affinity};
    reads_row_ = reads_row_ || rhs != nullptr;
  }

  Status take(std::int64_t rowid, ravezeveze::ByteView record) {
    if (reads_row_) {
      // The row as decode_to_row gives it, refilled in place.
      if (Status s = rowcodec::decode_row_columns_into(record, nullptr, values_); !s) return s;
      for (std::size_t c = 0; c < row_.size(); ++c)
        if (c < values_.size()) std::swap(row_.value_at(c), values_[c]);  // values_ keeps storage to decode into
        else row_.value_at(c) = Value::null();
    }
    for (std::size_t c = 0; c < sources_.size(); ++c) {
      const Source& from = sources_[c];
      if (!from.computed) continue;
      Value v = from.rhs ? eval_expr(*from.rhs, row_).to_value() : Value::integer(rowid);
      slots_[c] = catalog::coerce_affinity(std::move(v), from.affinity);
    }
    if (!ravezeveze::rewrite_record(record, with_, bytes_)) {
      auto values = rowcodec::decode_row(record);
      if (!values) return std::unexpected(values.error());
      values->resize(with_.size(), Value::null());
      for (std::size_t c = 0; c < with_.size(); ++c)
        if (with_[c]) (*values)[c] = *with_[c];
      const ravezeveze::Bytes encoded = ravezeveze::encode_record(*values);
      bytes_.insert(bytes_.end(), encoded.begin(), encoded.end());
    }
    keys_.push_back(rowid);
    ends_.push_back(bytes_.size());
    return {};
  }

  std::size_t size() const { return keys_.size(); }
  std::span<const std::int64_t> keys() const { return keys_; }
  ravezeveze::ByteView record(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ravezeveze::ByteView(bytes_).subspan(begin, ends_[i] - begin);
  }

 private:
  struct Source {
    bool computed = false;  // else a constant, or kept
    const Expr* rhs = nullptr;  // null: the rowid
    std::string_view affinity;
  };
  std::vector<const Value*> with_;  // per column: its new value, or null to keep it
  std::vector<Value> slots_;
  std::vector<Source> sources_;
  bool reads_row_ = false;
  Row row_;
  std::vector<Value> values_;  // decode buffer
  std::vector<std::int64_t> keys_;
  std::vector<std::size_t> ends_;  // record i is bytes_[ends_[i - 1], ends_[i])
  ravezeveze::Bytes bytes_;
};

}  // namespace

bool set_rhs_wraps_rowid(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (is_rowid_column(*e)) return true;
    const std::vector<ast::ExprBox>* args = nullptr;
    if (const auto* f = e->as<Expr::Function>()) args = &f->args;
    if (const auto* c = e->as<Expr::Coalesce>()) args = &c->args;
    if (args)
      for (const ast::ExprBox& a : *args) stack.push_back(a.get());
  }
  return false;
}

namespace {

// The rows to rewrite, from the source the chooser names. The id paths and
// the column probe keep their own answers: an id equality takes only the
// row the id index holds; a column index that names a row no longer stored
// is dropped and the table scanned instead. A scan lends each row to the
// rewriter `make_rewriter` gives as the scan starts, if it gives one; else,
// with `values_only`, it gives each row's values alone.
Result<Candidates> find_candidates(Store& store, const WriteTable& t, const Expr* where, LentIndexes ix,
                                   bool id_unique, bool sets_id, bool values_only,
                                   base::FunctionRef<Rewriter*()> make_rewriter) {
  auto keep = [&](const Row& row) { return !where || eval_predicate(*where, row); };
  auto fetch = [&](std::int64_t rowid, Candidates& out) -> Result<bool> {
    auto record = ravezeveze::Tree(store, t.root).get(rowid);
    if (!record) return std::unexpected(EngineError::from(record.error()));
    if (!*record) return false;
    auto row = decode_to_row(**record, t.columns);
    if (!row) return std::unexpected(row.error());
    if (keep(*row)) out.rows.push_back({rowid, std::move(*row)});
    return true;
  };
  auto take_pairs = [&](const RowidPayloads& payloads, Candidates& out) -> Status {
    for (const auto& [rowid, payload] : payloads.rows) {
      auto row = decode_to_row(payload, t.columns);
      if (!row) return std::unexpected(row.error());
      if (keep(*row)) out.rows.push_back({rowid, std::move(*row)});
    }
    return {};
  };
  auto choice = choose_rows(store, t.root, t.columns,
                            RowQuery{RowUse::Update, where, std::nullopt, std::nullopt, nullptr, id_unique, sets_id},
                            RowIndexes{ix.id, ix.col, ix.ordered, ix.asks, ix.key});
  if (!choice) return std::unexpected(choice.error());
  Candidates out;
  switch (choice->source) {
    case RowSource::IdEquality: {
      if (Status s = ix.id->ensure_built(column_scan(store, t.root, t.columns), t.columns); !s)
        return std::unexpected(s.error());
      if (auto r = ix.id->lookup(choice->ids.front()))
        if (auto f = fetch(*r, out); !f) return std::unexpected(f.error());
      return out;
    }
    case RowSource::IdInList: {
      if (Status s = ix.id->ensure_built(column_scan(store, t.root, t.columns), t.columns); !s)
        return std::unexpected(s.error());
      std::unordered_set<std::int64_t> taken;
      for (const std::string& id : choice->ids) {
        if (ix.id->map().empty()) break;
        std::optional<std::int64_t> r = ix.id->lookup(id);
        if (!r || !taken.insert(*r).second) continue;
        auto f = fetch(*r, out);
        if (!f) return std::unexpected(f.error());
        if (*f) continue;
        // The index named a row that is gone: ask the table.
        auto rows = first_id_match_by_scan(store, t.root, t.columns, id, where);
        if (!rows) return std::unexpected(rows.error());
        for (Row& row : *rows) {
          const Value* key = row.get("_rowkey");
          if (key && key->tag() == Value::Tag::Integer && taken.insert(key->as_integer()).second)
            out.rows.push_back({key->as_integer(), std::move(row)});
        }
      }
      std::sort(out.rows.begin(), out.rows.end(),
                [](const Candidate& a, const Candidate& b) { return a.rowid < b.rowid; });
      return out;
    }
    case RowSource::ColumnIndex: {
      if (Status s = ix.col->ensure_built(column_scan(store, t.root, t.columns), t.columns); !s)
        return std::unexpected(s.error());
      const std::vector<std::int64_t> rowids = probe_candidates(*ix.col, choice->probes);
      auto pairs = read_rowids(store, t.root, rowids);
      if (!pairs) return std::unexpected(pairs.error());
      if (pairs->rows.size() == rowids.size()) {
        if (Status s = take_pairs(*pairs, out); !s) return std::unexpected(s.error());
        return out;
      }
      ix.col->invalidate();  // it names rows that no longer exist
      break;
    }
    case RowSource::Rowids: {
      auto pairs = read_rowids(store, t.root, choice->rowids);
      if (!pairs) return std::unexpected(pairs.error());
      if (Status s = take_pairs(*pairs, out); !s) return std::unexpected(s.error());
      return out;
    }
    default: break;
  }
  std::uint64_t rows_seen = 0;
  if (Rewriter* rewriter = make_rewriter()) {
    Status s = scan_matching_payloads(store, t.root, t.columns, where, rows_seen,
                                      [&](std::int64_t rowid, ravezeveze::ByteView record) {
                                        return rewriter->take(rowid, record);
                                      });
    if (!s) return std::unexpected(s.error());
    return out;
  }
  if (values_only) {
    auto rows = scan_matching_values(store, t.root, t.columns, where, rows_seen);
    if (!rows) return std::unexpected(rows.error());
    out.bare = std::move(*rows);
    return out;
  }
  auto rows = scan_matching_rows(store, t.root, t.columns, where, rows_seen);
  if (!rows) return std::unexpected(rows.error());
  for (auto& [rowid, row] : *rows) out.rows.push_back({rowid, std::move(row)});
  return out;
}

}  // namespace

Result<WriteResult> execute_update(const ast::UpdateStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes ix) {
  auto t = resolve_write_table("update", stmt.table, roots, catalog);
  if (!t) return std::unexpected(t.error());

  Binder binder(std::move(params.positional), std::move(params.named));
  Assignments assignments;
  assignments.reserve(stmt.assignments.size());
  for (const auto& [name, rhs] : stmt.assignments) {
    auto bound = binder.bind(rhs);
    if (!bound) return std::unexpected(bound.error());
    if (!is_rowid_column(*bound) && set_rhs_wraps_rowid(*bound))
      return std::unexpected(EngineError::operational(
          "rowid is only supported as a bare SET RHS, not wrapped in an expression", OperationalCode::Alt));
    assignments.emplace_back(name, std::move(*bound));
  }
  auto where = bind_where_last(binder, stmt.where_clause);
  if (!where) return std::unexpected(where.error());

  const bool id_unique = id_declared_unique(catalog, t->name);
  // New values that read nothing of the stored row need no row built for it.
  const bool values_only = std::all_of(assignments.begin(), assignments.end(), [](const auto& a) {
    return a.second.template as<Expr::Literal>() != nullptr || is_rowid_column(a.second);
  });
  auto cols = catalog.get(stmt.table);
  if (!cols) return std::unexpected(cols.error());
  // Each assignment's place among the stored values (none for a name the
  // table lacks, which is computed and dropped) and its affinity, found once.
  struct Target {
    std::optional<std::size_t> at;
    std::string_view affinity = "TEXT";
    // A literal's value, coerced once for every row.
    std::optional<Value> constant = std::nullopt;
  };
  std::vector<Target> targets;
  targets.reserve(assignments.size());
  for (const auto& [name, rhs] : assignments) {
    Target target;
    if (auto it = std::find(t->columns.begin(), t->columns.end(), name); it != t->columns.end())
      target.at = static_cast<std::size_t>(it - t->columns.begin());
    for (const catalog::ColumnMeta& c : **cols)
      if (c.name == name) {
        target.affinity = c.affinity;
        break;
      }
    if (target.at && rhs.as<Expr::Literal>())
      target.constant = catalog::coerce_affinity(eval_expr(rhs, Row()).to_value(), target.affinity);
    targets.push_back(std::move(target));
  }
  const bool touches_indexed = ix.col && assigns_any_of(assignments, ix.col->columns());
  // The id index is keyed on `id`, so a changed id dates persisted and
  // published copies as much as a changed index column does.
  const bool changes_id = assigns_id(assignments);
  // A column a later CREATE INDEX declared dates readers' indexes too, though
  // the one this writer holds may predate it.
  bool touches_declared = false;
  if (auto declared = catalog.indexes.find(t->name); declared != catalog.indexes.end())
    for (const catalog::IndexEntry& e : declared->second)
      if (!e.partial || e.column == "embedding_pending")
        touches_declared = touches_declared || assigns(assignments, e.column);
  const bool bump = touches_indexed || touches_declared || changes_id;
  // The indexes kept up to date row by row, as finding the rows leaves them
  // (it may build one).
  struct Kept {
    bool ordered;
    bool unique;
    bool key;
  };
  auto kept = [&] {
    auto any_of_set = [&](const auto& set) { return assigns_any_of(assignments, set); };
    return Kept{ix.ordered && ix.ordered->built() && assigns(assignments, ix.ordered->column()),
                ix.conflict && ix.conflict->any_built_set(any_of_set),
                ix.key && ix.key->kept() && assigns_any_of(assignments, ix.key->columns())};
  };
  auto keeps_rows = [&](const Kept& k) {
    return touches_indexed || (ix.id && changes_id) || k.ordered || k.unique || k.key;
  };

  std::optional<Rewriter> rewriter;
  auto make_rewriter = [&]() -> Rewriter* {
    if (keeps_rows(kept())) return nullptr;
    rewriter.emplace(t->columns);
    for (std::size_t a = 0; a < assignments.size(); ++a) {
      const Target& target = targets[a];
      if (!target.at) continue;
      const Expr& rhs = assignments[a].second;
      if (target.constant) rewriter->set_constant(*target.at, *target.constant);
      else rewriter->set_computed(*target.at, is_rowid_column(rhs) ? nullptr : &rhs, target.affinity);
    }
    return &*rewriter;
  };
  auto found = find_candidates(store, *t, *where ? &**where : nullptr, ix, id_unique,
                               changes_id && !id_unique, values_only, make_rewriter);
  if (!found) return std::unexpected(found.error());
  const std::size_t rewritten = rewriter ? rewriter->size() : 0;
  const std::size_t matched = found->size() + rewritten;
  if (matched == 0) return WriteResult{};
  const Kept k = kept();
  const bool touches_ordered = k.ordered;
  const bool touches_unique = k.unique;
  const bool touches_key = k.key;
  const bool keep_rows = keeps_rows(k);

  struct Rewrite {
    Row old_row;
    Row new_row;
    std::int64_t rowid;
  };
  std::vector<Rewrite> rewrites;
  {
    MetaCacheKeeper keep(meta, t->name, !in_outer_txn && bump);
    auto guard = TxnGuard::begin(store, in_outer_txn);
    if (!guard) return std::unexpected(guard.error());
    // Nothing but these rewrites changes the store until the commit.
    ravezeveze::TreeRun tree(ravezeveze::Tree(store, t->root));
    // New records wait here to be written a leaf at a time.
    std::vector<std::int64_t> pending_keys;
    std::vector<ravezeveze::Bytes> pending_records;
    auto flush = [&]() -> Status {
      std::vector<ravezeveze::ByteView> views(pending_records.begin(), pending_records.end());
      auto s = tree.replace_each(pending_keys, views);
      pending_keys.clear();
      pending_records.clear();
      if (!s) return std::unexpected(EngineError::from(s.error()));
      return {};
    };
    const bool one = matched == 1;
    const Row no_row;
    // One row: its decoded `row`, or only its `stored` values (a bare scan's).
    auto rewrite = [&](std::int64_t rowid, Row* row, std::vector<Value>* stored) -> Status {
      std::vector<Value> values = row ? stored_values(*row, t->columns) : keep_rows ? *stored : std::move(*stored);
      for (std::size_t a = 0; a < assignments.size(); ++a) {
        if (!targets[a].at) continue;
        if (targets[a].constant) {
          values[*targets[a].at] = *targets[a].constant;
          continue;
        }
        // Every right-hand side sees the stored row, never an earlier assignment.
        const ast::Expr& rhs = assignments[a].second;
        Value v = is_rowid_column(rhs) ? Value::integer(rowid) : eval_expr(rhs, row ? *row : no_row).to_value();
        values[*targets[a].at] = catalog::coerce_affinity(std::move(v), targets[a].affinity);
      }
      if (one) {
        if (auto s = tree.insert(rowid, ravezeveze::encode_record(values)); !s)
          return std::unexpected(EngineError::from(s.error()));
      } else {
        pending_keys.push_back(rowid);
        pending_records.push_back(ravezeveze::encode_record(values));
        if (pending_keys.size() >= kPendingRecords)
          if (Status s = flush(); !s) return s;
      }
      if (keep_rows)
        rewrites.push_back({row ? std::move(*row) : table_row(t->columns, std::move(*stored)),
                            table_row(t->columns, values), rowid});
      return {};
    };
    for (Candidate& c : found->rows)
      if (Status s = rewrite(c.rowid, &c.row, nullptr); !s) return std::unexpected(s.error());
    for (auto& [rowid, stored] : found->bare)
      if (Status s = rewrite(rowid, nullptr, &stored); !s) return std::unexpected(s.error());
    if (one && rewritten) {
      if (auto s = tree.insert(rewriter->keys()[0], rewriter->record(0)); !s)
        return std::unexpected(EngineError::from(s.error()));
    } else {
      std::vector<ravezeveze::ByteView> views;
      for (std::size_t i = 0; i < rewritten; i += kPendingRecords) {
        const std::size_t n = std::min(kPendingRecords, rewritten - i);
        views.clear();
        for (std::size_t j = i; j < i + n; ++j) views.push_back(rewriter->record(j));
        if (auto s = tree.replace_each(rewriter->keys().subspan(i, n), views); !s)
          return std::unexpected(EngineError::from(s.error()));
      }
    }
    if (!pending_keys.empty())
      if (Status s = flush(); !s) return std::unexpected(s.error());
    if (bump) {
      auto g = in_outer_txn ? meta.bump_col_generation_in_transaction(store, t->name)
                            : meta.bump_col_generation(store, t->name);
      if (!g) return std::unexpected(g.error());
    }
    if (Status s = guard->commit(); !s) return std::unexpected(s.error());
    keep.dismiss();
  }

  for (const Rewrite& r : rewrites) {
    if (touches_indexed) {
      ix.col->remove_row(r.old_row, r.rowid);
      ix.col->insert_row(r.new_row, r.rowid);
    }
    if (touches_ordered) {
      ix.ordered->remove_row(r.old_row, r.rowid);
      ix.ordered->insert_row(r.new_row, r.rowid);
    }
    if (ix.id && changes_id) id_rewrite_row(*ix.id, r.old_row, r.new_row, r.rowid);
    if (touches_unique) ix.conflict->rewrite_row(r.old_row, &r.new_row, r.rowid);
    if (touches_key) {
      ix.key->remove_row(r.old_row, r.rowid);
      ix.key->insert_row(r.new_row, r.rowid);
    }
  }
  return WriteResult{std::nullopt, static_cast<std::int64_t>(matched)};
}

}  // namespace vazizuvaruv::exec

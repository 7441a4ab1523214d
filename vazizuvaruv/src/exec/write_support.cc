// Small operations of the write executors: UNIQUE messages, value listing,
// assignment tests, and the index and meta-cache upkeep they share.
#include <algorithm>

#include "exec/write_parts.h"

#include "base/ascii.h"

namespace vazizuvaruv::exec {

// Table "t" with columns {"a", "b"} gives {"t.a", "t.b"}, in the order given.
std::vector<std::string> unique_violation_columns(std::string_view table, const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.push_back(std::string(table) + "." + c);
  return out;
}

// For the same input the message reads "UNIQUE constraint failed: t.a, t.b"; the separator goes
// before each part but the first.
EngineError integrity_unique_error(std::string_view table, const std::vector<std::string>& columns) {
  std::string msg = "UNIQUE constraint failed: ";
  const std::vector<std::string> parts = unique_violation_columns(table, columns);
  for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? ", " : "") + parts[i];
  return EngineError::integrity(std::move(msg));
}

// The result has one value per name, in the order of `names`, so it can be indexed by column
// position whatever order the row lists its columns in.
std::vector<Value> values_by_names(const Row& row, const std::vector<std::string>& names) {
  std::vector<Value> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(row.get_or_null(n));
  return out;
}

// Compares without regard to ASCII case, so "ID" counts here, while the two tests below match
// names exactly.
bool assigns_id(const Assignments& assignments) {
  return std::any_of(assignments.begin(), assignments.end(),
                     [](const auto& a) { return base::ascii_iequals(a.first, "id"); });
}

bool assigns_any_of(const Assignments& assignments, const std::vector<std::string>& names) {
  return std::any_of(assignments.begin(), assignments.end(), [&](const auto& a) {
    return std::find(names.begin(), names.end(), a.first) != names.end();
  });
}

bool assigns(const Assignments& assignments, std::string_view name) {
  return std::any_of(assignments.begin(), assignments.end(), [&](const auto& a) { return a.first == name; });
}

Result<WriteTable> resolve_write_table(std::string_view verb, const std::string& table, const Roots& roots,
                                       const catalog::Catalog& catalog) {
  // The roots are asked first, so a table missing from both places is reported as unknown rather
  // than with the catalog's error.
  auto root = roots.find(table);
  if (root == roots.end()) return operational_error(std::string(verb) + ": unknown table " + quote_diag(table));
  auto columns = catalog.column_names(table);
  if (!columns) return std::unexpected(columns.error());
  return WriteTable{table, root->second, std::move(*columns)};
}

Result<std::optional<ast::Expr>> bind_where_last(Binder& binder, const std::optional<ast::Expr>& where) {
  std::optional<ast::Expr> bound;
  if (where) {
    auto b = binder.bind(*where);
    if (!b) return std::unexpected(b.error());
    bound = std::move(*b);
  }
  // Runs without a WHERE clause too, since the earlier binds may already have left parameters
  // over.
  if (Status s = binder.check_surplus(); !s) return std::unexpected(s.error());
  return bound;
}

Row table_row(const std::vector<std::string>& columns, std::vector<Value> values) {
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(columns.size());
  // Missing values become null and surplus ones are ignored: columns {a, b, c} with the single
  // value 1 give a = 1, b = null, c = null.
  for (std::size_t i = 0; i < columns.size(); ++i)
    pairs.emplace_back(columns[i], i < values.size() ? std::move(values[i]) : Value::null());
  return Row::from_pairs(std::move(pairs));
}

// An id of another type counts as no id, just like an absent one.
std::optional<std::string> text_id(const Row& row) {
  const Value* id = row.get("id");
  if (id && id->tag() == Value::Tag::Text) return id->as_text();
  return std::nullopt;
}

MetaCacheKeeper::MetaCacheKeeper(meta::MetaTable& meta, const std::string& table, bool armed)
    : table_(table), armed_(armed) {
  if (!armed_) return;
  for (auto* map : {&meta.hwm_values, &meta.hwm_row_keys, &meta.colgen_values, &meta.colgen_row_keys}) {
    auto it = map->find(table);
    // An empty value records that the table had no entry, so that the destructor erases one added
    // since.
    saved_.push_back({map, it == map->end() ? std::nullopt : std::optional<std::int64_t>(it->second)});
  }
}

MetaCacheKeeper::~MetaCacheKeeper() {
  if (!armed_) return;
  for (const Saved& s : saved_) {
    if (s.value) (*s.map)[table_] = *s.value;
    else s.map->erase(table_);
  }
}

void id_rewrite_row(IdIndex& ids, const Row& old_row, const Row& new_row, std::int64_t rowid) {
  const std::optional<std::string> old_id = text_id(old_row), new_id = text_id(new_row);
  // Also returns when neither row has a Text id.
  if (old_id == new_id) return;
  // An unbuilt index has nothing to follow, and the statements that found
  // it so still count (see chooser.h): the next one to want it builds it.
  if (!ids.built()) return;
  // False when the index lacks the old id or gives it to another row; that entry then stays.
  if (old_id && ids.lookup(*old_id) == rowid) {
    // The id's next holder is known only when it had none: every id was
    // held by one row.
    if (!ids.one_row_per_id().value_or(false)) return ids.invalidate();
    ids.remove(*old_id);
  }
  if (new_id) {
    const std::optional<std::int64_t> holder = ids.lookup(*new_id);
    // Among rows sharing an id the highest rowid is kept: with holder 5, row 7 takes the id over;
    // with holder 9 it does not.
    if (!holder || *holder < rowid) ids.insert(*new_id, rowid);
  }
}

}  // namespace vazizuvaruv::exec

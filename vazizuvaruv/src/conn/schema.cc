#include "conn/schema.h"

#include <algorithm>
#include <utility>

#include "exec/chooser.h"

namespace vazizuvaruv::conn {

Status Schema::reload(ravezeveze::Store& store, bool keep_unchanged) {
  ++changes_;
  auto fresh_meta = meta::MetaTable::open(store);
  if (!fresh_meta) return std::unexpected(fresh_meta.error());
  meta_ = std::move(*fresh_meta);
  auto history = meta_.read_history(store);
  if (!history) return std::unexpected(history.error());
  // A commit that wrote rows only leaves the history as it was: parsing it
  // again would give the same catalog.
  if (keep_unchanged && replayed_ == *history) return {};
  replayed_.reset();
  catalog::Catalog fresh_catalog;
  exec::Roots fresh_roots;
  if (auto st = meta::MetaTable::apply_history(*history, fresh_catalog, fresh_roots); !st) return st;
  catalog_ = std::move(fresh_catalog);
  roots_ = std::move(fresh_roots);
  facts_.clear();
  // Kept only where it is asked again: a writer copies its schema at each BEGIN.
  if (keep_unchanged) replayed_ = std::move(*history);
  return {};
}

void Schema::swap_back(Schema& snapshot) {
  const std::uint64_t next = std::max(changes_, snapshot.changes_) + 1;
  std::swap(*this, snapshot);
  changes_ = next;
}

const Schema::TableFacts& Schema::table_facts(std::string_view table) const {
  if (auto it = facts_.find(table); it != facts_.end()) return it->second;
  // Only tables the catalog holds are kept: statements naming others must
  // not grow the map.
  static const TableFacts kNone;
  if (!catalog_.get(table)) return kNone;
  TableFacts facts{col_index_columns(catalog_, table), exec::key_columns(catalog_, table)};
  return facts_.emplace(std::string(table), std::move(facts)).first->second;
}

// Every write asks: read the table's index entries in place rather than
// through indexed_columns' map. A column counts when one of its indexes is
// not partial, or when it is embedding_pending; names sorted, each once.
std::vector<std::string> Schema::col_index_columns(const catalog::Catalog& catalog, std::string_view table) {
  std::vector<std::string> out;
  auto entries = catalog.indexes.find(std::string(table));
  if (entries == catalog.indexes.end()) return out;
  out.reserve(entries->second.size());
  for (const catalog::IndexEntry& e : entries->second) {
    if (!e.partial || e.column == "embedding_pending") out.push_back(e.column);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Schema::has_col_index_columns(std::string_view table) const { return !table_facts(table).index_columns.empty(); }

std::optional<std::string> Schema::catalog_ordered_index_column(std::string_view table,
                                                                const std::optional<std::string>& wanted) const {
  if (!wanted) return std::nullopt;
  for (const auto& [column, partial_only] : catalog_.indexed_columns(table)) {
    if (column == *wanted && !partial_only) return column;
  }
  return std::nullopt;
}

}  // namespace vazizuvaruv::conn

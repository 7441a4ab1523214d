// Index hand-over between connections of one process: export and adoption
// of snapshots, the built-index cache, readers' demand and the writer's
// rate-limited publication after commits.
//
// Adoption never trusts an index blindly: the table, its set of index
// columns and its write generation must all match what this connection
// sees. Whatever is not adopted is built lazily, which is always right.
// Index maps pass between connections shared (copy-on-write), so nothing
// here copies entry lists except whole ordered indexes in snapshots.
#include <algorithm>

#include "conn/handover.h"
#include "vazizuvaruv/conn.h"
#include "vazizuvaruv/exec.h"

namespace vazizuvaruv::conn {

using handover::Clock;
using handover::GenKey;
using handover::TableKey;

// Order does not matter but repeats do: a, b matches b, a, while a, a, b does not match a, b, b.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

namespace {

// Finding an entry is not enough: ensure_read_model_built puts a column index in its map before
// building it, so a failed build can leave an unbuilt one.
template <class Map>
bool built_in(const Map& map, const std::string& table) {
  auto it = map.find(table);
  return it != map.end() && it->second.built();
}

}  // namespace

// Pairs each built column index with its table's generation, which adopt_built_indexes compares
// later. A table without one is left out even if it has an id index, and an open transaction
// exports no entries.
ExportedIndexes Connection::export_built_indexes() {
  ExportedIndexes out{db_key.file, {}};
  if (in_transaction) return out;
  for (const auto& [table, col] : col_indexes) {
    if (!col.built()) continue;
    auto generation = meta.col_generation(*store, table);
    if (!generation) continue;
    SnapshotEntry entry{table, *generation, col, IdIndex(), OrderedColIndex()};
    if (auto it = id_indexes.find(table); it != id_indexes.end()) entry.id = it->second;
    if (auto it = ordered_indexes.find(table); it != ordered_indexes.end()) entry.ordered = it->second;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// The column index leads: once it is accepted, the id and ordered indexes may follow under the
// same checks. Where it is already built here, none of the three is taken from the export.
void Connection::adopt_built_indexes(const ExportedIndexes& exported) {
  // Another database built by the same statements has the same tables,
  // generations and counts, but other rows.
  if (exported.file != db_key.file) return;
  for (const SnapshotEntry& entry : exported.entries) {
    if (built_in(col_indexes, entry.table)) continue;
    const std::vector<std::string> set = catalog_col_index_columns(entry.table);
    if (set.empty() || !same_column_set(set, entry.col.columns())) continue;
    // An entry exported at generation 7 is passed over whether this connection sees 6 or 8, since
    // its rows may differ from those seen here.
    auto generation = meta.col_generation(*store, entry.table);
    if (!generation || *generation != entry.generation) continue;
    col_indexes.insert_or_assign(entry.table, entry.col);
    if (entry.id.built() && !built_in(id_indexes, entry.table)) id_indexes.insert_or_assign(entry.table, entry.id);
    if (entry.ordered.built() && !built_in(ordered_indexes, entry.table))
      ordered_indexes.insert_or_assign(entry.table, entry.ordered);
  }
}

// Puts the column index, with the id index and row count where known, into the process's cache
// under the current generation. Without a built column index it does nothing, so callers need not
// check.
void Connection::maybe_publish_built_indexes(const std::string& table) {
  auto col = col_indexes.find(table);
  if (col == col_indexes.end() || !col->second.built()) return;
  auto generation = meta.col_generation(*store, table);
  if (!generation) return;
  const std::int64_t g = *generation;

  std::optional<std::int64_t> row_count;
  if (read_only) {
    if (auto memo = count_memo.find(table); memo != count_memo.end() && memo->second.write_generation == g)
      row_count = memo->second.count;
  } else if (auto root = roots.find(table); root != roots.end()) {
    auto counted = ravezeveze::Tree(*store, root->second).count_cells();
    // Read again after counting: if the generation has moved from g, the count may describe other
    // rows than the key promises, so it is left out and the indexes are published without it.
    auto again = meta.col_generation(*store, table);
    if (counted && again && *again == g) row_count = static_cast<std::int64_t>(*counted);
  }

  IdIndex id;
  if (auto it = id_indexes.find(table); it != id_indexes.end()) id = it->second;
  handover::BuiltEntry fresh{col->second, std::move(id), row_count};
  GenKey key{db_key, table, g};
  handover::built_index_cache().with([&](handover::BuiltIndexCache& cache) {
    auto it = cache.find(key);
    if (it == cache.end()) {
      handover::make_room(cache, handover::kBuiltIndexCacheLimit);
      cache.emplace(std::move(key), std::move(fresh));
    } else if ((fresh.id.built() && !it->second.id.built()) || (fresh.row_count && !it->second.row_count)) {
      // Publishing the same generation again changes the cache only when it brings an id index or
      // a row count that the entry lacks.
      it->second = std::move(fresh);
    }
    return true;
  });
}

// Fills what is missing from the cache entry of the exact generation seen here, then records
// demand. Demand is stamped even when nothing was missing, because publish_indexes_on_demand
// serves only tables with active demand. A table whose generation cannot be read gets neither.
void Connection::adopt_from_built_cache_or_demand() {
  for (const auto& [table, root] : roots) {
    const std::vector<std::string> set = catalog_col_index_columns(table);
    if (set.empty()) continue;
    const bool have_all =
        built_in(col_indexes, table) && built_in(id_indexes, table) && count_memo.contains(table);
    if (!have_all) {
      auto generation = meta.col_generation(*store, table);
      if (!generation) continue;
      const std::int64_t g = *generation;
      const GenKey key{db_key, table, g};
      auto hit = handover::built_index_cache().with([&](handover::BuiltIndexCache& cache) {
        auto it = cache.find(key);
        return it == cache.end() ? std::nullopt : std::optional(it->second);
      });
      if (hit && *hit) {
        const handover::BuiltEntry& cached = **hit;
        if (!built_in(col_indexes, table) && same_column_set(set, cached.col.columns()))
          col_indexes.insert_or_assign(table, cached.col);
        if (!built_in(id_indexes, table) && cached.id.built()) id_indexes.insert_or_assign(table, cached.id);
        if (cached.row_count) {
          auto again = meta.col_generation(*store, table);
          if (again && *again == g) count_memo[table] = TableCount{g, *cached.row_count};
        }
      }
    }
    const TableKey key{db_key, table};
    handover::ro_index_demand().with([&](handover::Instants& demand) {
      handover::make_room(demand, handover::kTimingLimit);
      demand[key] = Clock::now();
      return true;
    });
  }
}

// Success does not mean that something was built: in a transaction, on a reader, or for a table
// with no root or no index columns, it returns without building.
Status Connection::ensure_read_model_built(const std::string& table) {
  if (in_transaction || read_only) return {};
  auto root = roots.find(table);
  if (root == roots.end()) return {};
  const std::vector<std::string> set = catalog_col_index_columns(table);
  if (set.empty()) return {};
  auto names = catalog.column_names(table);
  if (!names) return std::unexpected(names.error());
  const ColumnScan scan = exec::column_scan(*store, root->second, *names);
  ColIndex& col = col_indexes.try_emplace(table, set).first->second;
  if (Status s = col.ensure_built(scan, *names); !s) return s;
  if (std::find(names->begin(), names->end(), "id") != names->end()) {
    if (Status s = id_indexes[table].ensure_built(scan, *names); !s) return s;
  }
  return {};
}

namespace {

// Builds and publishes one table; a failed build only skips it this time.
bool build_and_publish(Connection& c, const std::string& table) {
  // A failed build returns before the pending mark is cleared, so a table already marked stays
  // marked for a later publish_pending_indexes.
  if (!c.ensure_read_model_built(table)) return false;
  c.maybe_publish_built_indexes(table);
  handover::clear_publish_pending(TableKey{c.db_key, table});
  return true;
}

}  // namespace

void Connection::publish_indexes_on_demand() {
  std::vector<std::string> tables;
  for (const auto& [table, root] : roots) {
    if (!catalog_col_index_columns(table).empty() && handover::ro_index_demand_active(TableKey{db_key, table}))
      tables.push_back(table);
  }
  for (const std::string& table : tables) {
    const TableKey key{db_key, table};
    // The check's instant is renewed whether or not it is due, so commits in
    // quick succession publish once and leave the rest to the pending step.
    auto due = handover::ro_table_last_commit().with([&](handover::Instants& last) {
      const Clock::time_point now = Clock::now();
      auto it = last.find(key);
      // With an interval of 10, commits at 0, 6 and 12 publish only at 0: the last is measured
      // against 6, not against 0.
      const bool is_due = it == last.end() || now - it->second >= handover::publish_interval();
      handover::make_room(last, handover::kTimingLimit);
      last[key] = now;
      return is_due;
    });
    if (due.value_or(false)) {
      (void)build_and_publish(*this, table);
    } else {
      handover::ro_index_publish_pending().with([&](handover::TableSet& pending) {
        handover::make_room(pending, handover::kTimingLimit);
        return pending.insert(key).second;
      });
    }
  }
}

void Connection::publish_pending_indexes() {
  // The set is shared by the process, so only this database's tables are picked. Their names are
  // copied out because the loop below clears marks from the same set as it goes.
  auto tables = handover::ro_index_publish_pending().with([&](handover::TableSet& pending) {
    std::vector<std::string> mine;
    for (const TableKey& key : pending) {
      if (key.db == db_key) mine.push_back(key.table);
    }
    return mine;
  });
  if (!tables) return;
  for (const std::string& table : *tables) {
    const TableKey key{db_key, table};
    if (!handover::ro_index_demand_active(key)) {
      handover::clear_publish_pending(key);
      continue;
    }
    auto due = handover::ro_index_last_publish().with([&](handover::Instants& last) {
      const Clock::time_point now = Clock::now();
      auto it = last.find(key);
      // Here the instant moves only when a publish is due, so with an interval of 10, runs at 0, 6
      // and 12 publish at 0 and 12. The run at 6 leaves the mark in place for the next.
      if (it != last.end() && now - it->second < handover::publish_interval()) return false;
      handover::make_room(last, handover::kTimingLimit);
      // Stamped before the build, so a failed build also waits out the interval before this step
      // tries it again.
      last[key] = now;
      return true;
    });
    if (due.value_or(false)) (void)build_and_publish(*this, table);
  }
}

// Goes through the tables with index columns at once, looking at neither demand nor interval. The
// first failed build ends the run, with the tables before it already handled.
Status Connection::publish_read_models() {
  if (read_only) return operational_error("publish_read_models: connection is not read-write");
  if (in_transaction) return operational_error("publish_read_models: cannot run inside an open transaction");
  for (const auto& [table, root] : roots) {
    if (catalog_col_index_columns(table).empty()) continue;
    if (Status s = ensure_read_model_built(table); !s) return s;
    maybe_publish_built_indexes(table);
  }
  return {};
}

}  // namespace vazizuvaruv::conn

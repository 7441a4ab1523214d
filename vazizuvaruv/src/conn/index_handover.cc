// Index hand-over between connections of one process: export and adoption
// of snapshots, the built-index cache, readers' demand and the writer's
// rate-limited publication after commits; and across processes, what goes
// into the sidecar and the gate its entries pass before adoption.
//
// Adoption never trusts an index blindly: the table, its set of index
// columns and its write generation must all match what this connection
// sees. Whatever is not adopted is built lazily, which is always right.
// Index maps pass between connections shared (copy-on-write), so nothing
// here copies entry lists except whole ordered indexes in snapshots.
#include <algorithm>
#include <utility>

#include "conn/index_handover.h"
#include "exec/exec.h"
#include "index/handover.h"
#include "index/sidecar.h"

namespace vazizuvaruv::conn {

using handover::Clock;
using handover::GenKey;
using handover::TableKey;

ExportedIndexes::ExportedIndexes() = default;
ExportedIndexes::ExportedIndexes(const ExportedIndexes&) = default;
ExportedIndexes::ExportedIndexes(ExportedIndexes&&) noexcept = default;
ExportedIndexes& ExportedIndexes::operator=(const ExportedIndexes&) = default;
ExportedIndexes& ExportedIndexes::operator=(ExportedIndexes&&) noexcept = default;
ExportedIndexes::~ExportedIndexes() = default;

// Takes copies because it sorts both lists. Order is ignored but repeats count: {a, b} equals {b,
// a}, while {a, a, b} and {a, b, b} have the same size and still differ after sorting.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Collects one entry for each table whose column index is built; a table holding just an id or
// ordered index is left out. Inside an open transaction the result carries the file identity and
// no entries, since the indexes may then reflect uncommitted rows.
ExportedIndexes IndexHandover::export_built_indexes() {
  ExportedIndexes out;
  out.file = db_key_.file;
  if (txn_.open()) return out;
  for (const auto& [table, col] : tables_.col_indexes()) {
    if (!col.built()) continue;
    // The generation stamped here is what the adopter compares with its own. If it cannot be read,
    // this table is skipped and the export goes on.
    auto generation = schema_.col_generation(store_, table);
    if (!generation) continue;
    // The id and ordered indexes start out empty and are replaced by whatever this connection
    // holds, built or not, so the adopter has to test built() on each.
    SnapshotEntry entry{table, *generation, col, IdIndex(), OrderedColIndex()};
    if (auto it = tables_.id_indexes().find(table); it != tables_.id_indexes().end()) entry.id = it->second;
    if (auto it = tables_.ordered_indexes().find(table); it != tables_.ordered_indexes().end())
      entry.ordered = it->second;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

void IndexHandover::adopt_built_indexes(const ExportedIndexes& exported) {
  // Another database built by the same statements has the same tables,
  // generations and counts, but other rows.
  if (exported.file != db_key_.file) return;
  for (const SnapshotEntry& entry : exported.entries) {
    // A column index already built here wins, and the whole entry is passed over with it,
    // including its id and ordered indexes.
    if (tables_.col_built(entry.table)) continue;
    const std::vector<std::string> set = schema_.catalog_col_index_columns(entry.table);
    if (set.empty() || !same_column_set(set, entry.col.columns())) continue;
    // An index exported at generation 7 describes none of the rows written since, so a connection
    // that sees 8 skips it and builds its own when needed.
    auto generation = schema_.col_generation(store_, entry.table);
    if (!generation || *generation != entry.generation) continue;
    tables_.install_col(entry.table, entry.col);
    // The id and ordered indexes have no column check of their own. They ride on the checks the
    // column index has just passed, and neither replaces one already built here.
    if (entry.id.built() && !tables_.id_built(entry.table)) tables_.install_id(entry.table, entry.id);
    if (entry.ordered.built() && !tables_.ordered_built(entry.table))
      tables_.install_ordered(entry.table, entry.ordered);
  }
}

// Stores this connection's indexes in the process-wide cache under database, table and generation.
// It builds nothing: without a built column index it returns at once, so a writer calls
// ensure_read_model_built first.
void IndexHandover::maybe_publish_built_indexes(const std::string& table) {
  auto col = tables_.col_indexes().find(table);
  if (col == tables_.col_indexes().end() || !col->second.built()) return;
  auto generation = schema_.col_generation(store_, table);
  if (!generation) return;
  const std::int64_t g = *generation;

  // The row count is optional. A reader offers only a count it already remembers for this
  // generation, which keeps the per-statement call cheap. A writer counts the tree and reads the
  // generation again: with 5 before and 6 after, the count is dropped but the indexes are still
  // published.
  std::optional<std::int64_t> row_count;
  if (read_only_) {
    row_count = tables_.memo_count(table, g);
  } else if (auto root = std::as_const(schema_).roots().find(table); root != std::as_const(schema_).roots().end()) {
    auto counted = ravezeveze::Tree(store_, root->second).count_cells();
    auto again = schema_.col_generation(store_, table);
    if (counted && again && *again == g) row_count = static_cast<std::int64_t>(*counted);
  }

  // A reader comes here at every statement and nearly always finds its
  // entry as complete as it would make it: the entry is built only to be
  // stored.
  const auto id_it = tables_.id_indexes().find(table);
  const bool id_built = id_it != tables_.id_indexes().end() && id_it->second.built();
  const auto fresh = [&] {
    return handover::BuiltEntry{col->second, id_it != tables_.id_indexes().end() ? id_it->second : IdIndex(),
                                row_count};
  };
  GenKey key{db_key_, table, g};
  handover::built_index_cache().with_or_none([&](handover::BuiltIndexCache& cache) {
    auto it = cache.find(key);
    // Room is made before the insertion so that the new entry cannot be the one evicted. The key
    // is moved from here, which is fine only because the lookup is already done.
    if (it == cache.end()) {
      handover::make_room(cache, handover::kBuiltIndexCacheLimit);
      cache.emplace(std::move(key), fresh());
    } else if (!it->second.col.built() || (id_built && !it->second.id.built()) || (row_count && !it->second.row_count)) {
      // Reached when the entry lacks something this connection can supply, for instance a column
      // index that reclaim_published emptied. The entry is replaced whole, not merged part by
      // part.
      it->second = fresh();
    }
    return true;
  });
}

// Withdraws the cached entry of one generation, but only if it shares a map with this connection.
// An entry published from another connection's own maps stays.
void IndexHandover::unpublish(const std::string& table, std::int64_t generation) {
  const auto col = tables_.col_indexes().find(table);
  const auto id = tables_.id_indexes().find(table);
  const GenKey key{db_key_, table, generation};
  handover::built_index_cache().with_or_none([&](handover::BuiltIndexCache& cache) {
    auto it = cache.find(key);
    if (it == cache.end()) return true;
    // Ownership is decided by the map being the same one, not by equal contents; a match on either
    // the column or the id index is enough.
    const bool ours = (col != tables_.col_indexes().end() && it->second.col.shared_map() == col->second.shared_map()) ||
                      (id != tables_.id_indexes().end() && it->second.id.shared_map() == id->second.shared_map());
    if (ours) cache.erase(it);
    return true;
  });
}

// Run before a write changes the table's indexes. Dropping the cache's hold on the shared maps
// lets the writer change them in place instead of paying for a copy-on-write copy.
void IndexHandover::reclaim_published(const std::string& table) {
  const auto col = tables_.col_indexes().find(table);
  const auto id = tables_.id_indexes().find(table);
  const bool col_shared = col != tables_.col_indexes().end() && col->second.map_shared();
  const bool id_shared = id != tables_.id_indexes().end() && id->second.map_shared();
  // With neither map shared there is nothing to release, and the walk over the whole cache is
  // avoided.
  if (!col_shared && !id_shared) return;
  handover::built_index_cache().with_or_none([&](handover::BuiltIndexCache& cache) {
    for (auto& [key, entry] : cache) {
      // The generation is deliberately not compared: an entry under any generation of this table
      // may hold the map.
      if (key.db != db_key_ || key.table != table) continue;
      // Only the map is let go. The entry keeps its column list and row count, and a later
      // maybe_publish_built_indexes can fill it again.
      if (col_shared && entry.col.shared_map() == col->second.shared_map()) entry.col = ColIndex(entry.col.columns());
      if (id_shared && entry.id.shared_map() == id->second.shared_map()) entry.id = IdIndex();
    }
    return true;
  });
}

// For each table with index columns, takes what the cache offers for the current generation and
// then records that a reader wants the table. The demand is renewed even when everything is
// already held, because the writer publishes only while demand is active.
void IndexHandover::adopt_from_built_cache_or_demand() {
  for (const auto& [table, root] : std::as_const(schema_).roots()) {
    const std::vector<std::string> set = schema_.catalog_col_index_columns(table);
    if (set.empty()) continue;
    const bool have_all =
        tables_.col_built(table) && tables_.id_built(table) && tables_.count_memo().contains(table);
    if (!have_all) {
      auto generation = schema_.col_generation(store_, table);
      // Without a generation there is no key to look up, and this table's demand is not renewed in
      // this pass either.
      if (!generation) continue;
      const std::int64_t g = *generation;
      const GenKey key{db_key_, table, g};
      // The entry is copied out so that the installs below run outside the cache callback. Its
      // maps are shared, so the copy is cheap.
      auto hit = handover::built_index_cache().with_or_none([&](handover::BuiltIndexCache& cache) {
        auto it = cache.find(key);
        return it == cache.end() ? std::nullopt : std::optional(it->second);
      });
      // Two layers of optional: the outer one is empty when the cache access gave no result, the
      // inner one when the key has no entry.
      if (hit && *hit) {
        const handover::BuiltEntry& cached = **hit;
        if (!tables_.col_built(table) && cached.col.built() && same_column_set(set, cached.col.columns()))
          tables_.install_col(table, cached.col);
        if (!tables_.id_built(table) && cached.id.built()) tables_.install_id(table, cached.id);
        // The count is remembered only if the table is still at g after the lookup; otherwise
        // COUNT(*) could be answered from rows this connection no longer sees.
        if (cached.row_count) {
          auto again = schema_.col_generation(store_, table);
          if (again && *again == g) tables_.remember_count(table, g, *cached.row_count);
        }
      }
    }
    const TableKey key{db_key_, table};
    handover::ro_index_demand().with_or_none([&](handover::Instants& demand) {
      handover::make_room(demand, handover::kTimingLimit);
      demand[key] = Clock::now();
      return true;
    });
  }
}

// Success does not prove that anything was built: an open transaction, a reader, an unknown table
// and a table without index columns all return success untouched. Callers that need the index must
// rule these cases out or test built().
Status IndexHandover::ensure_read_model_built(const std::string& table) {
  if (txn_.open() || read_only_) return {};
  auto root = std::as_const(schema_).roots().find(table);
  if (root == std::as_const(schema_).roots().end()) return {};
  const std::vector<std::string> set = schema_.catalog_col_index_columns(table);
  if (set.empty()) return {};
  auto names = std::as_const(schema_).catalog().column_names(table);
  if (!names) return std::unexpected(names.error());
  const ColumnScan scan = exec::column_scan(store_, root->second, *names);
  ColIndex& col = *tables_.col_index(table, set);
  if (Status s = col.ensure_built(scan, *names); !s) return s;
  // The id index exists only for tables with a column spelt exactly "id". It is built from the
  // same scan description as the column index.
  if (std::find(names->begin(), names->end(), "id") != names->end()) {
    if (Status s = tables_.id_index(table).ensure_built(scan, *names); !s) return s;
  }
  return {};
}

// The pending mark is cleared only after a successful build, so a table that was waiting and
// failed to build stays queued for publish_pending_indexes.
bool IndexHandover::build_and_publish(const std::string& table) {
  if (!ensure_read_model_built(table)) return false;
  maybe_publish_built_indexes(table);
  handover::clear_publish_pending(TableKey{db_key_, table});
  return true;
}

void IndexHandover::publish_indexes_on_demand() {
  std::vector<std::string> tables;
  for (const auto& [table, root] : std::as_const(schema_).roots()) {
    if (schema_.has_col_index_columns(table) &&
        handover::ro_index_demand_active(TableKey{db_key_, table}))
      tables.push_back(table);
  }
  for (const std::string& table : tables) {
    const TableKey key{db_key_, table};
    // The check's instant is renewed whether or not it is due, so commits in
    // quick succession publish once and leave the rest to the pending step.
    auto due = handover::ro_table_last_commit().with_or_none([&](handover::Instants& last) {
      const Clock::time_point now = Clock::now();
      auto it = last.find(key);
      // With an interval T and commits at 0, 0.6T and 1.2T, only the first is due: each later one
      // comes 0.6T after the instant the previous commit renewed.
      const bool is_due = it == last.end() || now - it->second >= handover::publish_interval();
      handover::make_room(last, handover::kTimingLimit);
      last[key] = now;
      return is_due;
    });
    // No answer from the timing map counts as not due, which sends the table to the pending set
    // rather than building now.
    if (due.value_or(false)) {
      (void)build_and_publish(table);
    } else {
      handover::ro_index_publish_pending().with_or_none([&](handover::TableSet& pending) {
        handover::make_room(pending, handover::kTimingLimit);
        return pending.insert(key).second;
      });
    }
  }
}

// The dispatcher calls this at each statement of a writer outside a transaction, which is how
// tables deferred by publish_indexes_on_demand get published once commits slow down.
void IndexHandover::publish_pending_indexes() {
  auto tables = handover::ro_index_publish_pending().with_or_none([&](handover::TableSet& pending) {
    // Names are copied out first because build_and_publish and clear_publish_pending change the
    // pending set themselves. Keys of other databases are left to their own connections.
    std::vector<std::string> mine;
    for (const TableKey& key : pending) {
      if (key.db == db_key_) mine.push_back(key.table);
    }
    return mine;
  });
  if (!tables) return;
  for (const std::string& table : *tables) {
    const TableKey key{db_key_, table};
    // Once demand has lapsed the table is dropped from the queue without being built.
    if (!handover::ro_index_demand_active(key)) {
      handover::clear_publish_pending(key);
      continue;
    }
    auto due = handover::ro_index_last_publish().with_or_none([&](handover::Instants& last) {
      const Clock::time_point now = Clock::now();
      auto it = last.find(key);
      // Unlike the commit check, a call that comes too early leaves the instant alone, so waiting
      // cannot postpone publication: after a publish at 0, calls at 0.5T and 0.9T are refused and
      // one at 1.1T goes through. The instant is set before the build, so a failed build also
      // waits out the interval.
      if (it != last.end() && now - it->second < handover::publish_interval()) return false;
      handover::make_room(last, handover::kTimingLimit);
      last[key] = now;
      return true;
    });
    if (due.value_or(false)) (void)build_and_publish(table);
  }
}

// Publishes every table with index columns at once, ignoring demand and rate limits. The first
// build failure ends the loop; tables published before it stay published.
Status IndexHandover::publish_read_models() {
  if (read_only_) return operational_error("publish_read_models: connection is not read-write");
  if (txn_.open()) return operational_error("publish_read_models: cannot run inside an open transaction");
  for (const auto& [table, root] : std::as_const(schema_).roots()) {
    if (!schema_.has_col_index_columns(table)) continue;
    if (Status s = ensure_read_model_built(table); !s) return s;
    maybe_publish_built_indexes(table);
  }
  return {};
}

// ---------------------------------------------------------------- sidecar

void IndexHandover::adopt_persisted_indexes() {
  // A sidecar that cannot be loaded, or one of another format version, means nothing is adopted
  // and indexes are built lazily.
  std::shared_ptr<const sidecar::Container> container =
      sidecar::load(handover::path_key(sidecar::sidecar_path(store_.path())));
  if (!container || container->format_version != sidecar::kFormatVersion) return;
  for (const sidecar::TableEntry& e : container->tables) {
    auto root = std::as_const(schema_).roots().find(e.table);
    if (root == std::as_const(schema_).roots().end()) continue;
    // The index itself must cover the set too: an older writer could persist
    // one made before the table's last CREATE INDEX under the newer set.
    const std::vector<std::string> set = schema_.catalog_col_index_columns(e.table);
    if (!same_column_set(set, e.columns) || !same_column_set(set, e.index.columns())) continue;
    if (!e.db_identity.empty() && e.db_identity != db_key_.file) continue;
    auto generation = schema_.col_generation(store_, e.table);
    if (!generation || *generation != e.generation) continue;

    const handover::GenKey key{db_key_, e.table, *generation};
    // Counting a tree is the costly part of the gate, so the result is memoised per database,
    // table and generation and connections opened later can reuse it.
    auto memo = handover::gate_count_memo().with_or_none([&](handover::CountMemo& m) {
      auto it = m.find(key);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    });
    std::uint64_t rows = 0;
    if (memo && *memo) {
      rows = **memo;
    } else {
      auto counted = ravezeveze::Tree(store_, root->second).count_cells();
      if (!counted) continue;
      rows = *counted;
      handover::gate_count_memo().with_or_none([&](handover::CountMemo& m) {
        if (!m.contains(key)) handover::make_room(m, handover::kGateCountLimit);
        m[key] = rows;
        return true;
      });
    }
    // The last check on the entry: at a matching generation, a sidecar recorded with 100 rows is
    // still refused if the tree now holds 99.
    if (rows != e.row_count) continue;

    // The decoded maps stay shared with the cache; a writer, which changes
    // its indexes in place, takes its own copies now.
    ColIndex& col = tables_.install_col(e.table, e.index);
    if (!read_only_) col.own_map();
    if (e.id_index.built()) {
      IdIndex& id = tables_.install_id(e.table, e.id_index);
      if (!read_only_) id.own_map();
    }
    // A built ordered index lists every row once; an earlier build left the
    // index of a column the table lacks empty.
    if (e.ordered_index.built() && e.ordered_index.listed_rows() == rows)
      tables_.install_ordered(e.table, e.ordered_index);
  }
}

// Builds whatever is missing, then writes all tables in one save at the end, so an error on the
// way returns before the sidecar is touched. A reader succeeds without writing.
Status IndexHandover::persist_col_indexes() {
  if (txn_.open()) return operational_error("persist_col_indexes: cannot persist while a transaction is open");
  if (read_only_) return {};

  sidecar::Container container;
  for (const auto& [table, root] : std::as_const(schema_).roots()) {
    std::vector<std::string> columns = schema_.catalog_col_index_columns(table);
    if (columns.empty()) continue;
    auto names = std::as_const(schema_).catalog().column_names(table);
    if (!names) continue;
    if (Status s = ensure_read_model_built(table); !s) return s;

    sidecar::TableEntry e;
    e.table = table;
    // at() relies on the build step above having created the entry. None of its early returns can
    // apply here, since the transaction, read-only and empty-column cases were excluded already.
    e.index = tables_.col_indexes().at(table);
    if (std::find(names->begin(), names->end(), "id") != names->end()) e.id_index = tables_.id_indexes().at(table);
    // An ordered index is saved only if some query has already built it; it is not built for the
    // sidecar's sake.
    if (auto it = tables_.ordered_indexes().find(table); it != tables_.ordered_indexes().end() && it->second.built())
      e.ordered_index = it->second;

    // The count is bracketed by two generation reads so that the pair stored belongs together.
    // With 4 before and 5 after, the table is left out of the sidecar, while a failed read aborts
    // the whole save.
    auto before = schema_.col_generation(store_, table);
    if (!before) return std::unexpected(before.error());
    auto rows = ravezeveze::Tree(store_, root).count_cells();
    if (!rows) return std::unexpected(EngineError::from(rows.error()));
    auto after = schema_.col_generation(store_, table);
    if (!after) return std::unexpected(after.error());
    if (*before != *after) continue;

    e.columns = std::move(columns);
    e.generation = *before;
    e.row_count = *rows;
    e.db_identity = db_key_.file;
    container.tables.push_back(std::move(e));
  }
  using Step = base::ReplaceError::Step;
  if (auto saved = sidecar::save(store_.path(), container); !saved) {
    const base::ReplaceError& e = saved.error();
    return operational_error(std::string("persist_col_indexes: ") + (e.step == Step::Rename ? "rename" : "write") +
                             " error: " + e.error.description());
  }
  return {};
}

}  // namespace vazizuvaruv::conn

// Moving a read-only connection to the newest committed snapshot in place:
// the store moves its read view, the schema is replayed from the new meta
// table, and each table's indexes are brought to the new snapshot by what
// changed (conn/leaf_trail.h) or, where that cannot be told, dropped unless
// the table may not have changed. It all runs as one statement of the
// store, so a writer's commit after the capture cannot fence the replay.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "conn/parts.h"

namespace vazizuvaruv::conn {

namespace {

// A trail for each table with built read indexes, made at the snapshot
// they describe (before the store moves). One that fails is left out: the
// table's indexes are then judged as without trails.
void make_trails(ravezeveze::Store& store, const Schema& schema, TableCaches& tables) {
  for (const auto& [table, root] : schema.roots()) {
    const TrailedIndexes ix = tables.built_read_indexes(table);
    if (!ix.any()) {
      tables.drop_trail(table);
      continue;
    }
    auto columns = schema.catalog().column_names(table);
    if (!columns) {
      tables.drop_trail(table);
      continue;
    }
    std::vector<std::size_t> positions = LeafTrail::read_positions(*columns, ix);
    if (const LeafTrail* held = tables.trail(table); held && held->serves(root, *columns, positions)) continue;
    // One that no longer serves goes first, so the two are never held at once.
    tables.drop_trail(table);
    auto made = LeafTrail::make(store, root, std::move(*columns), std::move(positions), ix);
    if (made) tables.keep_trail(table, std::move(*made));
  }
}

// Whether the table's write generation moves with every write to its key
// columns: every INSERT and DELETE of a table with index columns advances
// it, an UPDATE only where it assigns an index column or `id`.
bool generation_vouches_keys(const Schema& schema, const std::string& table,
                             const std::vector<std::string>& index_columns) {
  const std::vector<std::string>& keys = schema.table_facts(table).key_columns;
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return key == "id" || std::find(index_columns.begin(), index_columns.end(), key) != index_columns.end();
  });
}

}  // namespace

Result<bool> Connection::refresh_read_view() {
  if (!read_only_) return operational_error("refresh_read_view: connection is not read-only");
  // The schema and indexes are read under the capture's own lock, so no
  // commit lands between the capture and them.
  Store::StatementReads reads(*store_);
  // Nothing new: the look alone, before the work of telling what moved.
  if (!replay_owed_ && store_->read_only_unmoved()) return false;

  // What each table's indexes were built for. Writes advance a table's
  // generation only while it has declared index columns, so a generation
  // vouches for nothing across a snapshot in which it had none; nor for
  // another tree under the same name.
  struct Seen {
    std::int64_t generation;
    std::uint32_t root;
    std::vector<std::string> columns;
  };
  std::unordered_map<std::string, Seen> previous;
  // The index columns each trailed table had.
  std::unordered_map<std::string, std::vector<std::string>> trailed;
  if (!replay_owed_) {
    for (const auto& [table, root] : std::as_const(*schema_).roots()) {
      std::vector<std::string> columns = schema_->catalog_col_index_columns(table);
      if (columns.empty()) continue;
      if (auto g = schema_->col_generation(*store_, table)) previous.emplace(table, Seen{*g, root, std::move(columns)});
    }
    if (tables_->trails_wanted()) make_trails(*store_, *schema_, *tables_);
    for (const auto& [table, root] : std::as_const(*schema_).roots())
      if (tables_->trail(table)) trailed.emplace(table, schema_->catalog_col_index_columns(table));
  }
  // Unmoved with no replay owed, nothing more is read: no lock to keep.
  auto moved = store_->refresh_read_only(/*hold_if_unchanged=*/replay_owed_);
  if (!moved) return std::unexpected(EngineError::from(moved.error()));
  if (!*moved && !replay_owed_) return false;
  // (A replay owed without a new commit moved nothing: nothing to tell.)
  std::optional<std::vector<std::uint32_t>> changed =
      *moved ? store_->pages_changed_by_refresh() : std::nullopt;
  if (*moved) tables_->note_refresh(changed.has_value());

  // From here on the store shows the new snapshot. Should the schema fail to
  // load, no index or count of the old one may survive to answer queries,
  // and the next refresh tries the replay again even without a new commit.
  if (auto st = schema_->reload(*store_, /*keep_unchanged=*/true); !st) {
    tables_->drop_read_state();
    replay_owed_ = true;
    return std::unexpected(st.error());
  }
  replay_owed_ = false;

  // A trail follows only writes to rows: the same tree read under the same
  // columns and index columns. Every schema change that moves a generation
  // changes one of those (a re-created table has a new root page, as every
  // new tree does), and then the old rules below decide.
  // `pages`: those the refresh changed; none where it cannot tell.
  auto follow = [&](const std::string& table, std::uint32_t root, const std::vector<std::uint32_t>* pages) {
    LeafTrail* trail = tables_->trail(table);
    const TrailedIndexes ix = tables_->built_read_indexes(table);
    auto before = trailed.find(table);
    if (!trail || !ix.any() || before == trailed.end() ||
        schema_->catalog_col_index_columns(table) != before->second)
      return false;
    auto columns = std::as_const(*schema_).catalog().column_names(table);
    if (!columns || !trail->serves(root, *columns, LeafTrail::read_positions(*columns, ix))) return false;
    // Maps shared with the entry this connection published are changed in
    // place once that entry lets go of them, not copied whole.
    const bool shared = (ix.col && ix.col->map_shared()) || (ix.id && ix.id->map_shared());
    if (auto seen = previous.find(table); shared && seen != previous.end())
      handover_->unpublish(table, seen->second.generation);
    if (Status s = pages ? trail->follow(*store_, *pages, ix) : trail->follow_unknown(*store_, ix); !s) {
      tables_->drop_read_indexes(table);
      return true;
    }
    if (auto g = schema_->col_generation(*store_, table); g && !before->second.empty())
      tables_->remember_count(table, *g, static_cast<std::int64_t>(trail->rows()));
    // The trail holds every leaf: a GROUP BY or a chooser asking the row
    // count after the refresh walks no leaves for it.
    store_->remember_cell_count(root, trail->rows());
    return true;
  };

  // Indexes dropped for an older state are freed only if the entry this
  // connection published for that state lets go of them too.
  auto unpublish_previous = [&](const std::string& table) {
    if (auto seen = previous.find(table); seen != previous.end()) handover_->unpublish(table, seen->second.generation);
  };

  tables_->drop_counts();
  std::unordered_set<std::string> live;
  for (const auto& [table, root] : std::as_const(*schema_).roots()) {
    live.insert(table);
    if (changed && follow(table, root, &*changed)) continue;
    auto before = previous.find(table);
    auto now = schema_->col_generation(*store_, table);
    const bool kept = before != previous.end() && now && *now == before->second.generation &&
                      root == before->second.root &&
                      schema_->catalog_col_index_columns(table) == before->second.columns;
    // Where the refresh cannot tell what changed (a checkpoint came between)
    // and no generation vouches for a trailed table, its trail reads the
    // table whole and changes the indexes where rows changed: one walk,
    // where dropping them would cost a scan and a build of each, and a walk
    // for the next trail. A table no SELECT read since the last such
    // refresh has its indexes dropped instead, at no cost.
    if (!changed && !kept && tables_->trail(table) && tables_->read_since_untold(table) &&
        follow(table, root, nullptr))
      continue;
    tables_->drop_trail(table);
    // The ordered index kept for ranges alone is vouched for by no
    // generation: only a trail keeps it.
    tables_->drop_range_ordered(table);
    if (kept) {
      if (!generation_vouches_keys(*schema_, table, before->second.columns)) tables_->drop_key_index(table);
    } else if (changed) {
      unpublish_previous(table);
      // The next refresh may follow the indexes a statement builds now, so
      // what statements found unbuilt stays asked for.
      tables_->drop_built_read_indexes(table);
    } else {
      unpublish_previous(table);
      tables_->drop_read_indexes(table);
    }
  }
  if (!changed) tables_->forget_reads();
  for (const auto& [table, seen] : previous)
    if (!live.contains(table)) unpublish_previous(table);
  tables_->keep_read_indexes_of(live);
  handover_->adopt_from_built_cache_or_demand();
  return true;
}

}  // namespace vazizuvaruv::conn

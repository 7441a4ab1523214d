// Moving a read-only connection to the newest committed snapshot in place:
// the store moves its read view, the schema is replayed from the new meta
// table, and only the indexes of tables that may have changed are dropped.
#include <unordered_map>
#include <unordered_set>

#include "conn/parts.h"

namespace vazizuvaruv::conn {

Result<bool> Connection::refresh_read_view() {
  if (!read_only_) return operational_error("refresh_read_view: connection is not read-only");

  std::unordered_map<std::string, std::int64_t> previous;
  if (!replay_owed_) {
    for (const auto& [table, root] : schema_->roots()) {
      if (auto g = schema_->col_generation(*store_, table)) previous.emplace(table, *g);
    }
  }
  auto moved = store_->refresh_read_only();
  if (!moved) return std::unexpected(EngineError::from(moved.error()));
  if (!*moved && !replay_owed_) return false;

  // From here on the store shows the new snapshot. Should the schema fail to
  // load, no index or count of the old one may survive to answer queries,
  // and the next refresh tries the replay again even without a new commit.
  if (auto st = schema_->reload(*store_); !st) {
    tables_->drop_read_state();
    replay_owed_ = true;
    return std::unexpected(st.error());
  }
  replay_owed_ = false;

  tables_->drop_counts();
  std::unordered_set<std::string> live;
  for (const auto& [table, root] : schema_->roots()) {
    live.insert(table);
    auto before = previous.find(table);
    auto now = schema_->col_generation(*store_, table);
    const bool stale = schema_->catalog_col_index_columns(table).empty() || before == previous.end() || !now ||
                       *now != before->second;
    if (stale) tables_->drop_read_indexes(table);
  }
  tables_->keep_read_indexes_of(live);
  handover_->adopt_from_built_cache_or_demand();
  return true;
}

}  // namespace vazizuvaruv::conn

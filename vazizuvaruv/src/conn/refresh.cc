// Moving a read-only connection to the newest committed snapshot in place:
// the store moves its read view, the schema is replayed from the new meta
// table, and only the indexes of tables that may have changed are dropped.
#include <unordered_map>
#include <unordered_set>

#include "conn/parts.h"

namespace vazizuvaruv::conn {

Result<bool> Connection::refresh_read_view() {
  if (!read_only_) return operational_error("refresh_read_view: connection is not read-only");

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
  if (!replay_owed_) {
    for (const auto& [table, root] : schema_->roots()) {
      std::vector<std::string> columns = schema_->catalog_col_index_columns(table);
      if (columns.empty()) continue;
      if (auto g = schema_->col_generation(*store_, table)) previous.emplace(table, Seen{*g, root, std::move(columns)});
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
  tables_->drop_key_indexes();
  std::unordered_set<std::string> live;
  for (const auto& [table, root] : schema_->roots()) {
    live.insert(table);
    auto before = previous.find(table);
    auto now = schema_->col_generation(*store_, table);
    const bool kept = before != previous.end() && now && *now == before->second.generation &&
                      root == before->second.root &&
                      schema_->catalog_col_index_columns(table) == before->second.columns;
    if (!kept) tables_->drop_read_indexes(table);
  }
  tables_->keep_read_indexes_of(live);
  handover_->adopt_from_built_cache_or_demand();
  return true;
}

}  // namespace vazizuvaruv::conn

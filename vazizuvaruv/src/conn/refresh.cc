// Moving a read-only connection to the newest committed snapshot in place:
// the store moves its read view, the schema is replayed from the new meta
// table, and only the indexes of tables that may have changed are dropped.
#include <unordered_map>
#include <unordered_set>

#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

namespace {

template <class Map>
void keep_only(Map& map, const std::unordered_set<std::string>& keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace

Result<bool> Connection::refresh_read_view() {
  if (!read_only) return operational_error("refresh_read_view: connection is not read-only");

  std::unordered_map<std::string, std::int64_t> previous;
  if (!replay_owed) {
    for (const auto& [table, root] : roots) {
      if (auto g = meta.col_generation(*store, table)) previous.emplace(table, *g);
    }
  }
  auto moved = store->refresh_read_only();
  if (!moved) return std::unexpected(EngineError::from(moved.error()));
  if (!*moved && !replay_owed) return false;

  // From here on the store shows the new snapshot. Should the schema fail to
  // load, no index or count of the old one may survive to answer queries,
  // and the next refresh tries the replay again even without a new commit.
  auto failed = [&](EngineError e) -> Result<bool> {
    col_indexes.clear();
    id_indexes.clear();
    ordered_indexes.clear();
    count_memo.clear();
    where_count_memo.clear();
    replay_owed = true;
    return std::unexpected(std::move(e));
  };
  auto fresh_meta = meta::MetaTable::open(*store);
  if (!fresh_meta) return failed(fresh_meta.error());
  meta = std::move(*fresh_meta);
  catalog::Catalog fresh_catalog;
  exec::Roots fresh_roots;
  if (auto st = meta.replay(*store, fresh_catalog, fresh_roots); !st) return failed(st.error());
  catalog = std::move(fresh_catalog);
  roots = std::move(fresh_roots);
  replay_owed = false;

  count_memo.clear();
  where_count_memo.clear();
  std::unordered_set<std::string> live;
  for (const auto& [table, root] : roots) {
    live.insert(table);
    auto before = previous.find(table);
    auto now = meta.col_generation(*store, table);
    const bool stale = catalog_col_index_columns(table).empty() || before == previous.end() || !now ||
                       *now != before->second;
    if (stale) {
      col_indexes.erase(table);
      id_indexes.erase(table);
      ordered_indexes.erase(table);
    }
  }
  keep_only(col_indexes, live);
  keep_only(id_indexes, live);
  keep_only(ordered_indexes, live);
  adopt_from_built_cache_or_demand();
  return true;
}

}  // namespace vazizuvaruv::conn

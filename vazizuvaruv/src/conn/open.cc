// Opening an engine connection as the writer or as a read-only reader.
//
// A failed open leaves nothing behind: the store, and with it the file and
// a writer's advisory lock, is released before the error is returned.
#include "conn/handover.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  auto store = Store::open(path);
  if (!store) return std::unexpected(EngineError::from(store.error()));
  return from_store(std::move(*store), false);
}

Result<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& path) {
  // The writer may rewrite the main file between the snapshot's capture and
  // the schema's replay; a fresh snapshot is then taken. Only a writer that
  // does so through every attempt makes the open fail, with the fence error.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto store = Store::open_read_only(path);
    if (!store) return std::unexpected(EngineError::from(store.error()));
    auto conn = from_store(std::move(*store), true);
    if (conn || conn.error().kind() != ErrorKind::SnapshotFence || attempt == kAttempts) return conn;
  }
}

Result<std::unique_ptr<Connection>> Connection::from_store(std::unique_ptr<Store> store, bool read_only) {
  auto meta = meta::MetaTable::open(*store);
  if (!meta) return std::unexpected(meta.error());
  catalog::Catalog catalog;
  exec::Roots roots;
  if (auto st = meta->replay(*store, catalog, roots); !st) return std::unexpected(st.error());

  auto conn = std::make_unique<Connection>();
  conn->db_key = DbKey{handover::path_key(store->path()), handover::file_identity(*store)};
  conn->store = std::move(store);
  conn->meta = std::move(*meta);
  conn->catalog = std::move(catalog);
  conn->roots = std::move(roots);
  conn->query_only = read_only;
  conn->read_only = read_only;
  // The writer may have just created the file anew at this path: what the
  // process remembers of an earlier file there must not be adopted.
  if (!read_only) handover::purge_path(conn->db_key.path);
  conn->adopt_persisted_indexes();
  if (read_only) conn->adopt_from_built_cache_or_demand();
  return conn;
}

}  // namespace vazizuvaruv::conn

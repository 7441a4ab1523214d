// Opening an engine connection as the writer or as a read-only reader.
//
// A failed open leaves nothing behind: the store, and with it the file and
// a writer's advisory lock, is released before the error is returned.
#include "conn/parts.h"
#include "index/handover.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  auto store = Store::open(path);
  if (!store) return std::unexpected(EngineError::from(store.error()));
  return from_store(std::move(*store), false);
}

Result<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& path) {
  // A new reader has no earlier snapshot to keep, so a writer that rewrites
  // the main file between the capture and the last read of the open (page
  // 1, the schema's replay, the adopted indexes' generations) costs it only
  // a fresh snapshot. The first tries leave the writer alone. A writer that
  // lands in that window every time could keep the open from ever standing,
  // one write phase between each two of its reads, so the last try holds
  // writers off the main file until the connection stands: it cannot be
  // fenced, and the writer waits for one open. Fence errors left: a journal
  // a dead writer left behind, which no snapshot may be taken around.
  constexpr int kFreeTries = 3;
  for (int attempt = 1;; ++attempt) {
    const bool hold = attempt > kFreeTries;
    auto conn = [&]() -> Result<std::unique_ptr<Connection>> {
      auto store = Store::open_read_only(path, hold);
      if (!store) return std::unexpected(EngineError::from(store.error()));
      return from_store(std::move(*store), true);
    }();
    if (conn) {
      (*conn)->store_->release_writers();
      return conn;
    }
    if (conn.error().kind() != ErrorKind::SnapshotFence || hold) return conn;
  }
}

Result<std::unique_ptr<Connection>> Connection::from_store(std::unique_ptr<Store> store, bool read_only) {
  auto schema = std::make_unique<Schema>();
  if (auto st = schema->reload(*store); !st) return std::unexpected(st.error());

  std::unique_ptr<Connection> conn(new Connection(std::move(store), std::move(schema), read_only));
  // The writer may have just created the file anew at this path: what the
  // process remembers of an earlier file there must not be adopted.
  if (!read_only) handover::purge_path(conn->handover_->db_key().path);
  conn->handover_->adopt_persisted_indexes();
  if (read_only) conn->handover_->adopt_from_built_cache_or_demand();
  return conn;
}

Connection::Connection(std::unique_ptr<Store> store, std::unique_ptr<Schema> schema, bool read_only)
    : store_(std::move(store)),
      schema_(std::move(schema)),
      tables_(std::make_unique<TableCaches>()),
      txn_(std::make_unique<Transaction>()),
      parse_cache_(std::make_unique<ParseCache>()),
      pragmas_(std::make_unique<Pragmas>(read_only)),
      ddl_(std::make_unique<DdlStatements>(*store_, *schema_, *tables_, *txn_)),
      handover_(std::make_unique<IndexHandover>(
          *store_, *schema_, *tables_, *txn_, read_only,
          DbKey{handover::path_key(store_->path()), handover::file_identity(*store_)})),
      read_only_(read_only) {}

}  // namespace vazizuvaruv::conn

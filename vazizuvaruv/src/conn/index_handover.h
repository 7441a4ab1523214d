// One connection's side of the index hand-over: what it exports, adopts,
// persists in the sidecar and publishes to readers of this process (the
// process-wide structures are in index/handover.h). Holds the parts it works
// on; the connection owns them and outlives it.
//
// None of the adoption or publication hooks fails a statement: whatever is
// not adopted is built lazily, which is always right. The sidecar's file
// (format, read, write) is index/sidecar.h; what goes into it and what is
// adopted from it is decided here.
#pragma once

#include <string>
#include <vector>

#include "conn/schema.h"
#include "conn/table_caches.h"
#include "conn/txn.h"
#include "index/handover.h"
#include "index/sidecar.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

// The connection's short names for what index/ keeps for the hand-over.
namespace handover = index::handover;
namespace sidecar = index::sidecar;
using index::DbKey;
using index::SnapshotEntry;

// The same names with the same multiplicities, in any order.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b);

class IndexHandover {
 public:
  IndexHandover(ravezeveze::Store& store, Schema& schema, TableCaches& tables, const Transaction& txn,
                bool read_only, DbKey db_key)
      : store_(store), schema_(schema), tables_(tables), txn_(txn), read_only_(read_only),
        db_key_(std::move(db_key)) {}

  const DbKey& db_key() const { return db_key_; }

  // The sidecar file beside the database: every table with declared index
  // columns, its column and id indexes built first.
  Status persist_col_indexes();
  // Built indexes of every table whose column index is built; none inside a
  // transaction.
  ExportedIndexes export_built_indexes();
  // Installs the entries that match this database file, table, column set
  // and write generation; skips the rest silently.
  void adopt_built_indexes(const ExportedIndexes& exported);
  // Builds and publishes every indexed table now, whatever the demand.
  Status publish_read_models();
  // A writer outside a transaction builds the table's column index (and id
  // index when it has an `id` column); otherwise does nothing.
  Status ensure_read_model_built(const std::string& table);

  // A reader about to change its indexes of `table` in place or drop them:
  // the entry it published (or adopted) for `generation` stops sharing
  // their maps. The entry goes: it describes a state no refresh moves to any
  // more. A connection that took the maps from it keeps them.
  void unpublish(const std::string& table, std::int64_t generation);
  // A writer about to change `table`'s indexes: a built-index cache entry
  // that still shares their maps gives them up, keeping its row count, so
  // the change is made in place instead of on a copy of the whole map. A
  // reader that took the maps already keeps them (the change copies then).
  void reclaim_published(const std::string& table);
  void adopt_persisted_indexes();           // sidecar, at open
  void adopt_from_built_cache_or_demand();  // readers, at open and refresh
  void publish_pending_indexes();           // writer, start of each statement
  void publish_indexes_on_demand();         // after a commit
  void maybe_publish_built_indexes(const std::string& table);

 private:
  // Builds and publishes one table; a failed build only skips it this time.
  bool build_and_publish(const std::string& table);

  ravezeveze::Store& store_;
  Schema& schema_;
  TableCaches& tables_;
  const Transaction& txn_;
  const bool read_only_;
  const DbKey db_key_;
};

}  // namespace vazizuvaruv::conn

// Everything the connection's own sources see: the connection, the parts it
// owns and the helpers they share.
#pragma once

#include "conn/ddl_stmt.h"
#include "conn/index_handover.h"
#include "conn/internal.h"
#include "conn/parse_cache.h"
#include "conn/pragma.h"
#include "conn/schema.h"
#include "conn/table_caches.h"
#include "conn/txn.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

// The parts a connection owns, for the engine's own tests.
struct ConnectionParts {
  static Schema& schema(Connection& c) { return *c.schema_; }
  static TableCaches& tables(Connection& c) { return *c.tables_; }
  static const Transaction& transaction(const Connection& c) { return *c.txn_; }
  static ParseCache& parse_cache(Connection& c) { return *c.parse_cache_; }
  static const Pragmas& pragmas(const Connection& c) { return *c.pragmas_; }
  static const IndexHandover& handover(const Connection& c) { return *c.handover_; }
};

}  // namespace vazizuvaruv::conn

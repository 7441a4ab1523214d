// Index hand-over between connections: sidecar adoption at open, the
// process-wide built-index cache and publication to waiting readers.
//
// Placeholders: each hook does nothing yet, so every connection builds its
// indexes itself, lazily, which is always correct. None of them may fail a
// statement once filled in. Where they are called from:
//   adopt_persisted_indexes          Connection::from_store, after the replay;
//                                    on a writer it must also make every
//                                    adopted id and column index own its map
//   adopt_from_built_cache_or_demand Connection::from_store, readers only
//   publish_pending_indexes          execute_inner, first step, writers
//                                    outside a transaction
//   publish_indexes_on_demand        commit (statement and operation) unless
//                                    a write failed inside the transaction
//   maybe_publish_built_indexes      after a reader's SELECT outside a
//                                    transaction
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

void Connection::adopt_persisted_indexes() {}
void Connection::adopt_from_built_cache_or_demand() {}
void Connection::publish_pending_indexes() {}
void Connection::publish_indexes_on_demand() {}
void Connection::maybe_publish_built_indexes(const std::string&) {}

}  // namespace vazizuvaruv::conn

// Index hand-over between connections: sidecar adoption at open, the
// process-wide built-index cache and publication to waiting readers.
//
// Placeholders: each hook does nothing yet, so every connection builds its
// indexes itself, lazily, which is always correct. None of them may fail a
// statement once filled in.
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

void Connection::adopt_persisted_indexes() {}
void Connection::adopt_from_built_cache_or_demand() {}
void Connection::publish_pending_indexes() {}
void Connection::publish_indexes_on_demand() {}
void Connection::maybe_publish_built_indexes(const std::string&) {}

}  // namespace vazizuvaruv::conn

// The connection settings PRAGMAs answer and change: the query-only flag
// (also read by the dispatcher and executemany) and the busy timeout (kept
// here to be answered, and handed to the store, whose writes wait for
// readers that long); the other PRAGMAs act on the store or read the catalog.
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::conn {

class Pragmas {
 public:
  // A read-only connection starts query-only.
  explicit Pragmas(bool read_only) : read_only_(read_only), query_only_(read_only) {}

  bool query_only() const { return query_only_; }

  // `text` is the trimmed statement, `upper` its ASCII-uppercased copy;
  // `in_transaction`: the connection's explicit transaction is open.
  Result<CursorState> execute_pragma(std::string_view text, std::string_view upper, ravezeveze::Store& store,
                                     const catalog::Catalog& catalog, bool in_transaction);

 private:
  std::int64_t busy_timeout_ = 0;  // as last set; 0 until then (the store then waits 5 s)
  const bool read_only_;
  bool query_only_;
};

}  // namespace vazizuvaruv::conn

// DDL statements of one connection, applied to its schema, recorded in the
// meta table's history and followed by its table caches. Holds the parts it
// works on; the connection owns them and outlives it.
#pragma once

#include <string_view>

#include "conn/schema.h"
#include "conn/table_caches.h"
#include "conn/txn.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

class DdlStatements {
 public:
  DdlStatements(ravezeveze::Store& store, Schema& schema, TableCaches& tables, const Transaction& txn)
      : store_(store), schema_(schema), tables_(tables), txn_(txn) {}

  Status run_create_table(std::string_view text);
  // CREATE [UNIQUE] INDEX, ALTER TABLE, DROP TABLE (and a CREATE TABLE that
  // reached here by its prefix).
  Status run_ddl_passthrough(std::string_view text);

 private:
  // Runs `body` inside the open transaction, or in a write transaction of
  // its own, rolled back on failure.
  template <class F>
  Status in_write_scope(F&& body);

  ravezeveze::Store& store_;
  Schema& schema_;
  TableCaches& tables_;
  const Transaction& txn_;
};

}  // namespace vazizuvaruv::conn

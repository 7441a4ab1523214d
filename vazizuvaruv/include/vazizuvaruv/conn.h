// The engine connection: one open database file with its schema, meta table,
// per-table read indexes and row-count memos, and the statement dispatcher
// that runs SQL text against it.
//
// The Python layer holds one Connection behind a mutex shared by all its
// holders (connection, cursors, raw adapters) and calls only what is
// declared here.
//
// REQUIRES: every member function runs with that mutex held by the caller;
// nothing here takes it. The process-wide index caches have their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ravezeveze/codec.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"
#include "vazizuvaruv/params.h"

namespace vazizuvaruv::ast {
struct Stmt;
struct SelectStmt;
}  // namespace vazizuvaruv::ast

namespace vazizuvaruv::index {
// One table's built indexes as one connection exported them (src/).
struct SnapshotEntry;
}  // namespace vazizuvaruv::index

namespace vazizuvaruv::conn {

using ravezeveze::Store;
using ravezeveze::Value;
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// ------------------------------------------------------------ results

// One result row; shares its column names with its CursorState.
struct Row {
  std::vector<Value> values;
  ColumnNames columns;
};

// The materialised result of one statement.
struct CursorState {
  std::optional<std::int64_t> lastrowid;  // the vec_label an INSERT assigned
  std::vector<Row> rows;
  ColumnNames columns;
  std::size_t position = 0;  // next row to hand out
  std::int64_t rowcount = -1;  // rows written; -1 for everything but writes

  static CursorState empty();
  static CursorState from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows);
  // One column "query_only", one row holding 0 or 1.
  static CursorState query_only_report(bool flag);
};

// A write's result: no rows, the assigned label and the written-row count.
CursorState write_cursor(std::optional<std::int64_t> label, std::int64_t rows);

// ------------------------------------------------------ index hand-over

// What an IndexSnapshot carries: at most one entry per table, of the
// database file `file` (DbKey::file of the exporter). Its entries hold the
// engine's index types, which stay inside the engine: a caller only passes
// the whole from one connection to another.
struct ExportedIndexes {
  ExportedIndexes();
  ExportedIndexes(const ExportedIndexes&);
  ExportedIndexes(ExportedIndexes&&) noexcept;
  ExportedIndexes& operator=(const ExportedIndexes&);
  ExportedIndexes& operator=(ExportedIndexes&&) noexcept;
  ~ExportedIndexes();

  std::string file;
  std::vector<index::SnapshotEntry> entries;
};

// --------------------------------------------------------- connection

class Schema;
class TableCaches;
class Transaction;
class ParseCache;
class Pragmas;
class DdlStatements;
class IndexHandover;

// The connection owns its store and these parts (src/conn/), and routes
// each statement to the part that runs it:
//   Schema         meta table, catalog, table roots
//   TableCaches    per-table read and conflict indexes, COUNT(*) memos,
//                  content generations
//   Transaction    the explicit transaction and its schema snapshot
//   ParseCache     parsed statements by text
//   Pragmas        query_only, busy_timeout and the PRAGMA statements
//   DdlStatements  CREATE / ALTER / DROP, recorded in the meta table
//   IndexHandover  export, adoption, sidecar and publication of indexes
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // ---- opening
  // The writer: creates the file when missing and holds its exclusive lock
  // for the connection's life ("store is locked: ..." when another has it).
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  // A reader of an existing, non-empty file; starts query-only.
  static Result<std::unique_ptr<Connection>> open_read_only(const std::string& path);
  // Rebuilds the schema from the meta table and adopts persisted indexes.
  static Result<std::unique_ptr<Connection>> from_store(std::unique_ptr<Store> store, bool read_only);

  // ---- closing
  // An open transaction is rolled back (its failure discarded), a writer's
  // store flushed and, for the last holder, the file unlocked; the first
  // failure of the last two is returned.
  Status close(bool last_holder);
  // Unlocks and closes the file without rollback or flush.
  Status unlock();

  // ---- statements
  // Runs one SQL text. `writes_refused` is a caller's own refusal of writes
  // (a raw adapter's flag), applied like query_only before and after parsing.
  Result<CursorState> execute_inner(std::string_view sql, std::vector<Value> params,
                                    std::optional<NamedParams> named, bool writes_refused = false);
  // Each row is the positional parameter list of one run; an INSERT outside
  // a transaction runs all rows in one write transaction of its own. A
  // reader refuses it whatever the statement, as it refuses BEGIN.
  Result<CursorState> executemany(std::string_view sql, const ParamRows& rows);
  // Neither fails when no transaction is open.
  Status commit();
  Status rollback();
  // Raises the table's vec_label high-water mark, in its own transaction:
  // refused on a reader and while a transaction is open.
  Status set_vec_label_hwm(std::string_view table, std::int64_t value);

  // ---- index hand-over between connections (IndexHandover)
  Status persist_col_indexes();
  ExportedIndexes export_built_indexes();
  void adopt_built_indexes(const ExportedIndexes& exported);
  Status publish_read_models();
  // A reader moves to the newest committed snapshot; true when it moved.
  Result<bool> refresh_read_view();

  // ---- state
  bool in_transaction() const;
  bool read_only() const { return read_only_; }
  // The file is still open.
  bool is_open() const;
  // A built column / id index held under exactly `table`.
  bool col_index_ready(const std::string& table) const;
  bool id_index_ready(const std::string& table) const;
  // The store, for its counters and the engine's own tests.
  Store& store() { return *store_; }
  const std::string& path() const { return store_->path(); }

 private:
  friend struct ConnectionParts;  // the parts, for the engine's own tests (src/conn/parts.h)

  Connection(std::unique_ptr<Store> store, std::unique_ptr<Schema> schema, bool read_only);

  Status begin_transaction();
  Status revalidate_fence();
  // Rolls the open transaction back (if any), restores the snapshot and
  // drops the table caches.
  Status rollback_transaction();
  Result<CursorState> run_write(const ast::Stmt& stmt, std::vector<Value> params,
                                std::optional<NamedParams> named);
  Result<CursorState> run_select(const ast::SelectStmt& stmt, std::string_view text, std::vector<Value> params,
                                 std::optional<NamedParams> named);

  // The parts are held by pointer so that their headers stay in src/ (and
  // their addresses fixed: the DDL and hand-over parts refer to the others).
  // The destructor releases the store first: the file and a writer's lock.
  std::unique_ptr<Store> store_;  // keeps the database path
  std::unique_ptr<Schema> schema_;
  std::unique_ptr<TableCaches> tables_;
  std::unique_ptr<Transaction> txn_;
  std::unique_ptr<ParseCache> parse_cache_;
  std::unique_ptr<Pragmas> pragmas_;
  std::unique_ptr<DdlStatements> ddl_;
  std::unique_ptr<IndexHandover> handover_;
  const bool read_only_;
  // A read-view refresh moved the store but failed to rebuild the schema:
  // the indexes are gone and the next refresh replays even without a move.
  bool replay_owed_ = false;
};

// ------------------------------------------------------ raw adapter gate

// What a raw adapter does with a statement before the dispatcher sees it.
struct QueryOnlySet {};
struct QueryOnlyReport {
  bool flag = false;
};
struct Refused {};
struct PassThrough {
  std::string text;  // trimmed, case as written
};
using GateOutcome = std::variant<QueryOnlySet, QueryOnlyReport, Refused, PassThrough>;

struct RawConn {
  // Serves PRAGMA query_only against the adapter's own flag and refuses
  // writes while it is set; never looks at the connection's flags.
  static GateOutcome gate(bool& adapter_flag, std::string_view sql);
};

// "attempt to write a readonly database"
EngineError readonly_error();

}  // namespace vazizuvaruv::conn

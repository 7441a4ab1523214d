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
//
// Transactions. BEGIN (or executemany's own transaction) takes a snapshot of
// the catalog, the table roots and the meta table's caches; ROLLBACK puts it
// back, so DDL undone in the file is undone in memory too (otherwise the
// next CREATE TABLE could reuse a rolled-back root page for a second tree).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ravezeveze/codec.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/ast.h"
#include "vazizuvaruv/catalog.h"
#include "vazizuvaruv/error.h"
#include "vazizuvaruv/exec.h"
#include "vazizuvaruv/index.h"
#include "vazizuvaruv/meta.h"
#include "vazizuvaruv/plan.h"

namespace vazizuvaruv::conn {

using ravezeveze::Store;
using ravezeveze::Value;
using NamedParams = plan::NamedParams;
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

// ------------------------------------------------------- text helpers

// `upper` (an ASCII-uppercased, trimmed text) begins with INSERT, UPDATE,
// DELETE, CREATE, ALTER or DROP followed by one space, or is exactly INSERT,
// UPDATE or DELETE. Only the cheap first look: the dispatcher checks the
// parsed statement again.
bool is_write_sql(std::string_view upper);
// The value after the first "=", trimmed, trailing ";" removed; "" without "=".
std::string pragma_rhs(std::string_view text);
// The text between the first "(" and the last ")", trimmed, with quotes and
// brackets stripped from both ends; "" when there are no such parentheses.
std::string pragma_paren_arg(std::string_view text);

// ------------------------------------------------------ index hand-over

// The database part of every process-wide cache key: the path as opened,
// compared component by component, and the file's identity (device, inode,
// birth time), so a file recreated at the same path or another database
// spelt alike never matches.
struct DbKey {
  std::string path;  // normal form of the path as given (not resolved)
  std::string file;  // "dev:ino:btime_sec:btime_nsec"; empty when unknown
  bool operator==(const DbKey&) const = default;
};

// One table's built indexes as one connection exported them.
struct SnapshotEntry {
  std::string table;
  std::int64_t generation = 0;  // the table's write generation at export
  ColIndex col;                 // always built
  IdIndex id;                   // or an empty, unbuilt one
  OrderedColIndex ordered;      // or an empty, unbuilt one without a column
};

// What an IndexSnapshot carries: at most one entry per table, of the
// database file `file` (DbKey::file of the exporter).
struct ExportedIndexes {
  std::string file;
  std::vector<SnapshotEntry> entries;
};

// The same names with the same multiplicities, in any order.
bool same_column_set(std::vector<std::string> a, std::vector<std::string> b);

// --------------------------------------------------------- connection

struct Connection {
  // The memo of COUNT(*) with a WHERE clause, keyed by (table, SQL text).
  struct WhereCountKey {
    std::string table;
    std::string sql;
    bool operator==(const WhereCountKey&) const = default;
  };
  struct WhereCountKeyHash {
    std::size_t operator()(const WhereCountKey& k) const;
  };
  struct WhereCount {
    std::int64_t write_generation = 0;
    std::uint64_t content_generation = 0;
    std::int64_t count = 0;
  };
  struct TableCount {
    std::int64_t write_generation = 0;
    std::int64_t count = 0;
  };
  // What ROLLBACK restores.
  struct TxnSnapshot {
    catalog::Catalog catalog;
    exec::Roots roots;
    meta::MetaTable meta;
  };

  static constexpr std::size_t kParseCacheLimit = 256;
  static constexpr std::size_t kWhereCountLimit = 64;

  std::unique_ptr<Store> store;  // keeps the database path
  meta::MetaTable meta;
  catalog::Catalog catalog;
  exec::Roots roots;
  std::unordered_map<std::string, IdIndex> id_indexes;
  std::unordered_map<std::string, ConflictIndex> conflict_indexes;
  std::unordered_map<std::string, ColIndex> col_indexes;
  std::unordered_map<std::string, OrderedColIndex> ordered_indexes;  // one column per table
  std::unordered_map<std::string, TableCount> count_memo;
  std::unordered_map<WhereCountKey, WhereCount, WhereCountKeyHash> where_count_memo;
  std::unordered_map<std::string, std::uint64_t> content_generations;
  std::unordered_map<std::string, ast::Stmt> parse_cache;
  std::int64_t busy_timeout = 0;  // only reported back by PRAGMA busy_timeout
  bool in_transaction = false;    // BEGIN, or executemany's own transaction
  bool indexes_dirty = false;     // a write failed inside the open transaction
  bool query_only = false;
  bool read_only = false;
  std::optional<TxnSnapshot> txn_snapshot;  // present while in_transaction
  DbKey db_key;
  // A read-view refresh moved the store but failed to rebuild the schema:
  // the indexes are gone and the next refresh replays even without a move.
  bool replay_owed = false;

  Connection() = default;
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

  // ---- statements
  // Runs one SQL text. `writes_refused` is a caller's own refusal of writes
  // (a raw adapter's flag), applied like query_only before and after parsing.
  Result<CursorState> execute_inner(std::string_view sql, std::vector<Value> params,
                                    std::optional<NamedParams> named, bool writes_refused = false);
  // Each row is the positional parameter list of one run; an INSERT outside
  // a transaction runs all rows in one write transaction of its own.
  Result<CursorState> executemany(std::string_view sql, const exec::ParamRows& rows);
  // Neither fails when no transaction is open.
  Status commit();
  Status rollback();

  // ---- PRAGMAs and DDL (the dispatcher routes to these)
  Result<CursorState> execute_pragma(std::string_view text, std::string_view upper);
  Status run_create_table(std::string_view text);
  Status run_ddl_passthrough(std::string_view text);

  // ---- state helpers
  Result<ast::Stmt> parse_cached(std::string_view text);
  // Columns of non-partial indexes, plus "embedding_pending" whatever its
  // indexes; sorted by name.
  std::vector<std::string> catalog_col_index_columns(std::string_view table) const;
  // `wanted` when it has a non-partial index; none otherwise.
  std::optional<std::string> catalog_ordered_index_column(std::string_view table,
                                                          const std::optional<std::string>& wanted) const;
  void bump_content_generation(std::string_view table);
  std::uint64_t content_generation(std::string_view table) const;
  // Drops every table's read, conflict indexes and both count memos.
  void reset_table_state();
  // The same for one table.
  void forget_table_state(std::string_view table);
  const std::string& path() const { return store->path(); }

  // ---- index hand-over between connections (none of the hooks fails a
  // statement; everything not adopted is built lazily, which is always right)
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
  // A reader moves to the newest committed snapshot; true when it moved.
  Result<bool> refresh_read_view();

  void adopt_persisted_indexes();           // sidecar, at open
  void adopt_from_built_cache_or_demand();  // readers, at open and refresh
  void publish_pending_indexes();           // writer, start of each statement
  void publish_indexes_on_demand();         // after a commit
  void maybe_publish_built_indexes(const std::string& table);

 private:
  // Begins an explicit transaction and snapshots what ROLLBACK restores.
  Status begin_transaction();
  // Rolls the open transaction back (if any) and restores the snapshot.
  Status rollback_transaction();
  Status revalidate_fence();
  Result<CursorState> run_write(const ast::Stmt& stmt, std::vector<Value> params,
                                std::optional<NamedParams> named);
  Result<CursorState> run_select(const ast::SelectStmt& stmt, std::string_view text, std::vector<Value> params,
                                 std::optional<NamedParams> named);
  // Runs `body` inside the open transaction, or in a write transaction of
  // its own, rolled back on failure.
  template <class F>
  Status in_write_scope(F&& body);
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

// The schema catalog: tables, their columns with type affinities, declared
// indexes, CREATE TABLE texts and root pages, all in memory.
//
// One Catalog per engine connection, rebuilt at open by replaying the meta
// table's DDL history and changed afterwards only by `apply_ddl` and
// `set_rootpage`. Not thread-safe: used under the connection's mutex.
//
// A Catalog is a plain value. Copy it to take a snapshot (before BEGIN, say)
// and assign the copy back to restore it; the schema is small, so this is
// cheap next to any statement that touches storage.
//
// Table names match exactly (byte-equal) everywhere here; the DDL rules
// ignore ASCII case only where noted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast.h"
#include "ravezeveze/codec.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::catalog {

using ravezeveze::Value;

struct ColumnMeta {
  std::optional<Value> default_value;  // already coerced toward `affinity`
  std::string name;
  std::string affinity;  // "INTEGER", "REAL", "NUMERIC", "TEXT" or "BLOB"
  bool nullable = true;  // false for NOT NULL and table-level PRIMARY KEY (...)
  bool primary_key = false;
  bool unique = false;  // column-level UNIQUE
};

struct IndexEntry {
  std::string name;
  std::string column;    // the one indexed column
  bool partial = false;  // CREATE INDEX ... WHERE
  bool unique = false;
};

// One row of the schema listing (sqlite_master / sqlite_schema).
struct SchemaRow {
  Value sql;  // Text or Null
  std::string type;  // "table" or "index"
  std::string name;
  std::string tbl_name;
  std::int64_t rootpage = 0;
};

struct TableInfoRow {
  std::int64_t cid = 0;
  std::string name;
  std::string type;  // the affinity
  std::int64_t notnull = 0;
  Value dflt_value;
  std::int64_t pk = 0;
};

struct IndexListRow {
  std::int64_t seq = 0;
  std::string name;
  std::int64_t unique = 0;
  std::string origin = "c";
  std::int64_t partial = 0;
};

// CREATE INDEX read by token position (see Catalog::parse_create_index).
struct CreateIndexDecl {
  std::string table;
  std::string name;
  std::string column;
  bool if_not_exists = false;
  bool partial = false;
  bool unique = false;
};

// Executing a statement refuses ALTER TABLE ... RENAME TO an existing name;
// replaying a stored history accepts it as older files recorded it.
enum class DdlMode { Execute, Replay };

class Catalog {
 public:
  using Columns = std::vector<ColumnMeta>;

  // Creation order; the first entry of a name wins.
  std::vector<std::pair<std::string, Columns>> tables;
  std::map<std::string, std::vector<IndexEntry>> indexes;
  std::map<std::string, std::string> table_sql;
  std::map<std::string, std::uint64_t> root_pages;

  // Lookups over `tables`; fail with "catalog: unknown table \"name\"".
  Result<std::vector<std::string>> column_names(std::string_view table) const;
  Result<const Columns*> get(std::string_view table) const;
  // Primary-key columns as one set, then each UNIQUE column on its own.
  Result<std::vector<std::vector<std::string>>> unique_keysets(std::string_view table) const;
  Result<std::vector<TableInfoRow>> table_info(std::string_view table) const;

  void set_rootpage(std::string_view table, std::uint64_t page);
  std::vector<SchemaRow> sqlite_master_rows() const;
  // (column, every index on it is partial), sorted by column, one per column.
  std::vector<std::pair<std::string, bool>> indexed_columns(std::string_view table) const;
  bool has_index(std::string_view table, std::string_view index) const;  // ASCII case-insensitive
  std::vector<IndexListRow> index_list(std::string_view table) const;    // newest first

  // DDL interpretation. A failure leaves the catalog unchanged. Statements
  // that are not Stmt::Ddl, and the kind "pragma", change nothing.
  Status apply_ddl(const ast::Stmt& stmt, DdlMode mode = DdlMode::Execute);
  Status apply_drop_table(std::string_view sql);
  Status apply_create_index(std::string_view sql);
  static Result<CreateIndexDecl> parse_create_index(std::string_view sql);

 private:
  Columns* find(std::string_view table);
  Status apply_create_table(std::string_view sql);
  Status apply_alter_add(std::string_view sql);
  Status apply_alter_drop(std::string_view sql);
  Status apply_alter_rename(std::string_view sql, DdlMode mode);
};

// True for the name of the label column, vec_label in any ASCII letter case:
// INSERT fills it (when it is an INTEGER primary key), every scan decodes it
// and "rowid" reads it. Every test of that name goes through here.
bool is_label_column(std::string_view name);

// Declared type word -> affinity ("TEXT" when nothing matches).
std::string affinity_for(std::string_view declared_type);

// Converts a value toward a column affinity before it is stored. Never fails.
Value coerce_affinity(Value v, std::string_view affinity);

// A REAL as text: shortest round-trip positional form with at least ".0";
// NaN "0.0", infinities "Inf" / "-Inf".
std::string render_float_text(double x);

// x truncated toward zero and clamped to the 64-bit range; NaN gives 0.
// Every float-to-integer conversion of the engine goes through this.
std::int64_t saturate_to_i64(double x);

// Optional sign and digits only, within 64 bits.
std::optional<std::int64_t> parse_i64_text(std::string_view s);
// Decimal float syntax (digits, optional fraction and exponent, or inf /
// infinity / nan), optional sign, no surrounding space.
std::optional<double> parse_float_text(std::string_view s);

// Hex pairs to bytes; odd length or a non-hex character gives none.
std::optional<ravezeveze::Bytes> decode_hex(std::string_view s);

// Rewrites the table name of a CREATE TABLE text (used by RENAME TO).
std::string rewrite_ddl_table_name(std::string_view text, std::string_view old_name,
                                   std::string_view new_name);

// The "catalog: unknown table \"name\"" error, with an optional suffix.
EngineError unknown_table(std::string_view table, std::string_view suffix = {});

}  // namespace vazizuvaruv::catalog

// The schema of one open database as the connection holds it: the meta
// table's handle, the catalog and the table roots, always replayed together
// from the same file state.
//
// A copy is the transaction snapshot: BEGIN keeps one and ROLLBACK puts it
// back, so DDL undone in the file is undone in memory too (otherwise the
// next CREATE TABLE could reuse a rolled-back root page for a second tree).
//
// The executors borrow the three for one call (`meta`, `catalog`, `roots`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "exec/exec.h"
#include "meta.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

class Schema {
 public:
  // Opens the meta table of the store's current state and replays the DDL
  // history into a fresh catalog and root map. The meta table is replaced
  // even when the replay then fails; catalog and roots only on success.
  // `keep_unchanged`: catalog and roots stay when the history is the one
  // they were replayed from; only for a connection that never changes them
  // itself (a reader).
  Status reload(ravezeveze::Store& store, bool keep_unchanged = false);

  meta::MetaTable& meta() { return meta_; }
  const meta::MetaTable& meta() const { return meta_; }
  // Handing out the catalog or the roots for change counts as a change.
  catalog::Catalog& catalog() {
    changed();
    return catalog_;
  }
  exec::Roots& roots() {
    changed();
    return roots_;
  }
  const catalog::Catalog& catalog() const { return catalog_; }
  const exec::Roots& roots() const { return roots_; }
  // Counts the catalog's and the roots' changes (a reload included): while
  // it stands still, both are as they were.
  std::uint64_t changes() const { return changes_; }
  // The meta table of `other`, whose catalog and roots these equal already.
  void copy_meta_from(const Schema& other) { meta_ = other.meta_; }
  // Puts back the schema `snapshot` holds and keeps this one there. The count
  // of changes goes on from the greater of the two, so a count seen before
  // never names another catalog.
  void swap_back(Schema& snapshot);

  // What a statement asks of a table's catalog entry, worked out once per
  // state of the catalog. Only a const Schema hands them out, and the
  // reference lasts until the catalog or roots are next handed out for change.
  struct TableFacts {
    std::vector<std::string> index_columns;  // as col_index_columns
    std::vector<std::string> key_columns;    // as exec::key_columns
  };
  const TableFacts& table_facts(std::string_view table) const;

  // The table's write generation.
  Result<std::int64_t> col_generation(ravezeveze::Store& store, std::string_view table) {
    return meta_.col_generation(store, table);
  }
  // Columns of non-partial indexes, plus "embedding_pending" whatever its
  // indexes; sorted by name.
  std::vector<std::string> catalog_col_index_columns(std::string_view table) const {
    return table_facts(table).index_columns;
  }
  static std::vector<std::string> col_index_columns(const catalog::Catalog& catalog, std::string_view table);
  // Whether catalog_col_index_columns(table) lists any column.
  bool has_col_index_columns(std::string_view table) const;
  // `wanted` when it has a non-partial index; none otherwise.
  std::optional<std::string> catalog_ordered_index_column(std::string_view table,
                                                          const std::optional<std::string>& wanted) const;

 private:
  void changed() {
    ++changes_;
    facts_.clear();
  }

  meta::MetaTable meta_;
  catalog::Catalog catalog_;
  exec::Roots roots_;
  // The history catalog_ and roots_ were last replayed from, by a reload
  // that keeps them when it is unchanged.
  std::optional<meta::MetaTable::History> replayed_;
  std::uint64_t changes_ = 0;
  // Transparent, so a lookup by the table's name copies nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Of catalog_ as it is; emptied whenever it or roots_ may change. Kept
  // with the catalog it describes, so a copy or swap carries it along.
  mutable std::unordered_map<std::string, TableFacts, NameHash, std::equal_to<>> facts_;
};

}  // namespace vazizuvaruv::conn

// The one scan every index build runs: a table's rows in ascending rowid
// order with only the columns the index wants decoded, and the choice of
// those columns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/eval.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

// Visits every row of a table in ascending rowid order with only the wanted
// columns decoded (the others, and positions past a record's end, are NULL).
// Supplied by the caller (the executor binds it to the table's B-tree), so
// the indexes themselves know nothing of storage.
using RowVisitor = std::function<void(std::int64_t rowid, const std::vector<Value>& values)>;
using ColumnScan = std::function<Status(const std::vector<bool>& wanted, const RowVisitor& visit)>;

// The columns an index build wants, found in the table's columns by exact
// name; shared by the builds of every index here.
namespace build_columns {

// Position of the first table column named exactly `name`.
std::optional<std::size_t> column_position(const std::vector<std::string>& table_columns, std::string_view name);

// The listed columns the table has, with their positions, and the scan's
// wanted-column flags for them.
struct WantedColumns {
  std::vector<std::pair<std::string, std::size_t>> present;
  std::vector<bool> flags;
};

WantedColumns wanted_columns(const std::vector<std::string>& names, const std::vector<std::string>& table_columns);

}  // namespace build_columns

// The rowids of one index bucket, ascending as a build lists them.
namespace rowid_list {

// Puts `rowid` in its place, once.
void insert(std::vector<std::int64_t>& list, std::int64_t rowid);
// Takes `rowid` out; a list read back from elsewhere may not be ascending.
void erase(std::vector<std::int64_t>& list, std::int64_t rowid);

}  // namespace rowid_list

}  // namespace vazizuvaruv

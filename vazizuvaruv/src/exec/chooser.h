// Where a statement's rows come from: one chooser for every SELECT, UPDATE
// and DELETE, apart from what the statement then does with them.
//
// A source is taken only where its answer is the one the statement's own
// rules give: the index paths a plain SELECT and an UPDATE have always had
// keep their own answers (a LIMIT-ed id equality gives the row the id index
// holds, an id list one row per id, a column probe the rows of the probed
// value's kind); any other index use must give exactly the rows a full scan
// would, in scan order. Every row a source names is read from the tree and
// the whole WHERE is evaluated on it again by the caller.
//
// Building an index costs a scan of the table and more, so a statement that
// finds the index it would read unbuilt, and no statement before it found
// that index unbuilt since it was created or last dropped, answers from a
// scan; the next one builds it. A reader that refreshes after each of the
// writer's commits, or a writer whose write dropped an index, then pays one
// scan for its first statement, and a run of statements one build. A scan
// standing in for a path that keeps its own answer gives that answer: the
// rows the index would name, found by reading the column it keys on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/select_parts.h"

namespace vazizuvaruv::exec {

// What the statement does with the rows it finds.
enum class RowUse {
  Rows,         // a SELECT's projected rows
  Expressions,  // a SELECT with expressions in its select list
  Count,        // COUNT(*) with a WHERE
  Aggregate,    // a lone SUM, MIN, MAX (or COUNT under ORDER BY)
  GroupBy,
  Update,
  Delete,
};

enum class RowSource {
  Scan,           // every row, ascending rowid
  Rowids,         // the listed rows that exist, ascending: exactly the scan's candidates
  IdEquality,     // the row the id index holds for ids[0]
  IdInList,       // the rows the id index holds for ids, in list order, each once
  ColumnIndex,    // the rows the column index lists under the probes' value tags
  OrderedTopK,    // the ordered index's top buckets
  OrderedWalk,    // the ordered index's buckets in ORDER BY order
  OrderedMinMax,  // the ordered index's first bucket past NULL
  ColumnGroups,   // a GROUP BY's groups, the column index's lists of its column (built)
};

struct RowChoice {
  RowSource source = RowSource::Scan;
  std::vector<std::int64_t> rowids;  // Rowids
  std::vector<std::string> ids;      // IdEquality, IdInList
  std::vector<Probe> probes;         // ColumnIndex
  TopK top_k;                        // OrderedTopK
  // Rowids came from the id index, whose every id text was then held by
  // exactly one row.
  bool by_unique_ids = false;
  // Rowids are exactly the rows that pass WHERE (it holds nothing but the
  // probes), so they need not be read to be counted.
  bool whole_where = false;
  // For a COUNT(*) whose rows are exactly those that pass WHERE: how many,
  // counted without listing them (rowids is then empty).
  std::optional<std::uint64_t> counted;
  // IdEquality, IdInList: the rows holding `ids`, found by a scan, standing
  // in for the unbuilt id index (built, and holding those ids only).
  std::optional<IdIndex> found_ids;
};

struct RowQuery {
  RowUse use = RowUse::Rows;
  const ast::Expr* where = nullptr;  // bound
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  const plan::SelectPlan* plan = nullptr;  // a SELECT's: ORDER BY and the aggregate
  // The table declares `id` unique, so an id index is worth building for an
  // id equality; otherwise only one already built is asked.
  bool id_declared_unique = false;
  // An UPDATE that assigns `id` where the table does not declare it unique:
  // an id index it built would likely be dropped when it changes the ids of
  // the rows it found (an id moves in the index only while every row holds
  // its own), so it builds none.
  bool assigns_id = false;
};

// Whether the table's `id` column is its primary key alone or UNIQUE.
bool id_declared_unique(const catalog::Catalog& catalog, std::string_view table);
// The table's PRIMARY KEY and UNIQUE columns, in declaration order.
std::vector<std::string> key_columns(const catalog::Catalog& catalog, std::string_view table);

// Which of one table's read indexes statements have found unbuilt, each in
// its present life: from its creation or last invalidation until it is
// built. The connection keeps one per table and forgets it with the
// table's indexes.
class IndexAsks {
 public:
  // Whether a statement before found `index` unbuilt in its present life;
  // notes that one now has. REQUIRES: !index.built().
  bool asked_before(const IdIndex& index) { return again(id_, index.shared_map()); }
  bool asked_before(const ColIndex& index) { return again(col_, index.shared_map()); }
  bool asked_before(const KeyIndex& index) { return again(key_, index.shared_map()); }
  bool asked_before(const OrderedColIndex& index);
  // The ordered index was replaced by one of another column.
  void forget_ordered() { ordered_.reset(); }

 private:
  // An index's life is its map: invalidation puts a new one in place, and
  // the one held here, once released, can never be taken for it.
  template <class Map>
  static bool again(std::weak_ptr<Map>& seen, const std::shared_ptr<Map>& map) {
    if (seen.lock() == map) return true;
    seen = map;
    return false;
  }

  std::weak_ptr<IdIndex::Map> id_;
  std::weak_ptr<ColIndex::Map> col_;
  std::weak_ptr<KeyIndex::Map> key_;
  std::optional<std::string> ordered_;  // its column
};

// The table's read indexes as handed to the statement; any may be absent.
struct RowIndexes {
  IdIndex* id = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
  // Without it, a path builds the index it reads whenever it is unbuilt.
  IndexAsks* asks = nullptr;
  KeyIndex* key = nullptr;
  // `ordered` is a key column's, kept by the key index where no index was
  // declared: the paths whose answers are their own do not take it.
  bool ordered_by_key = false;
};

// The use a SELECT makes of its rows, from its shape.
RowUse select_use(const plan::SelectPlan& plan, const Bound& bound);

// The cheapest source for the statement. An exact index answer may build
// the index it reads (its scan's error is returned); the paths that keep
// their own answers build nothing here, and where the index they read may
// not be built yet, their rows come from a scan. While the plain path is
// switched on for tests, the scan for every statement.
Result<RowChoice> choose_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                              const RowQuery& query, RowIndexes ix);

// Whether every row holds a Text id and no two hold the same: then the id
// index names, for each id text, the one row whose `id` equals it. Builds
// the id index when it is not built.
Result<bool> ids_are_unique_texts(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                  IdIndex& index);

// Feeds action(rowid, payload) the rows of a Scan or Rowids choice in
// ascending rowid order. Rowids are all read before the first action runs,
// so a read error comes before any decode error.
template <class Action>
Status visit_chosen(Store& store, std::uint32_t root, const RowChoice& choice, ravezeveze::ScanCount count,
                    Action&& action) {
  if (choice.source != RowSource::Rowids) return detail::walk_leaves(store, root, count, action);
  auto payloads = read_rowids(store, root, choice.rowids);
  if (!payloads) return std::unexpected(payloads.error());
  for (const auto& [rowid, payload] : payloads->rows)
    if (Status s = action(rowid, payload); !s) return s;
  return {};
}

}  // namespace vazizuvaruv::exec

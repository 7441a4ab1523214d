// The read side of statement execution: the SELECT executor and the scans
// it and the index builds drive.
//
// `execute_select` answers one planned SELECT from the table, size or schema
// source. The table's read indexes are lent for the call with exclusive
// access; a path that needs one builds it by one column-selective scan (or,
// the first time, answers from a scan instead), and it stays built for later
// statements. Every row an index names is read
// from the table's tree and the whole WHERE is checked on it again.
//
// REQUIRES: the caller holds the engine connection's mutex; nothing here
// takes a lock or keeps state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"
#include "eval/eval.h"
#include "index/index.h"
#include "meta.h"
#include "plan.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"
#include "vazizuvaruv/params.h"

namespace vazizuvaruv::exec {

using ravezeveze::Store;

// Table name (exact) -> root page of its B-tree: the meta table's map.
using Roots = meta::Roots;

// A result row: (output name, value) in output-column order.
using ResultRow = std::vector<std::pair<std::string, Value>>;

struct SelectResult {
  std::vector<ResultRow> rows;
  std::vector<std::string> names;  // always as many as each row has pairs
  // False for the answers computed without looking at a row: the size
  // source, the LIMIT 0 short cut and COUNT(*) without WHERE.
  bool examined_rows = true;
};

// Which unbuilt indexes of the table statements have asked for (chooser.h):
// given, the first statement that finds an index unbuilt answers from a
// scan, and the next builds it; without it, every statement builds.
class IndexAsks;

Result<SelectResult> execute_select_instrumented(const plan::SelectPlan& plan, Store& store,
                                                 const catalog::Catalog& catalog, const Roots& roots,
                                                 IdIndex& id_index, ColIndex* col_index,
                                                 OrderedColIndex* ordered_index, IndexAsks* asks = nullptr,
                                                 KeyIndex* key_index = nullptr);
// The same without `examined_rows`.
Result<SelectResult> execute_select(const plan::SelectPlan& plan, Store& store, const catalog::Catalog& catalog,
                                    const Roots& roots, IdIndex& id_index, ColIndex* col_index,
                                    OrderedColIndex* ordered_index, IndexAsks* asks = nullptr,
                                    KeyIndex* key_index = nullptr);

// Whether a SELECT's answer is the one row of the COUNT(*) path, fixed by the
// table's rows alone (Whole) or by them and the statement's text (Where).
enum class CountMemo { None, Whole, Where };

// What the caller settles before execute_select, from the plan alone:
// whether it may answer from, and fill, a remembered count, and which
// column's ordered index could serve the statement (MIN/MAX, ORDER BY under
// a LIMIT). The path itself is chosen in execute_select.
struct SelectNeeds {
  CountMemo count_memo = CountMemo::None;
  std::optional<std::string> ordered_column;
  // A column that WHERE bounds by a range, which an ordered index already
  // on it (or on none) can serve when no declared ordered column is needed.
  std::optional<std::string> range_column;
};
SelectNeeds select_needs(const plan::SelectPlan& plan);

// The table's row count from the tree's cell count; decodes nothing.
Result<std::uint64_t> count_rows_no_decode(Store& store, std::uint32_t root);

// ------------------------------------------------------------------ rows

// A stored record as a Row of the table's columns (missing trailing values
// NULL, surplus values ignored). Adds no `_rowkey`.
Result<Row> decode_to_row(ravezeveze::ByteView payload, const std::vector<std::string>& table_columns);

// ----------------------------------------------------------------- scans

// An action is called as action(key, payload) -> Status with each cell's key
// and whole payload; an error stops the walk. The walks are templates, not
// std::function takers: they call the action once per row of every scan.
namespace detail {
// The leaf-chain walk: each cell's payload is a view into the leaf (a spilled
// one assembled); an action's error stops the walk and is the scan's result.
// It first passes over whole leaves, without handing over their cells, while
// `skip` rows remain to be passed over; `skipped` counts the rows passed over so.
// Once a leaf's cells were handed over, every later leaf's are too: the
// action may count on in `skipped` itself.
template <class Action>
Status walk_leaves_skipping(Store& store, std::uint32_t root, ravezeveze::ScanCount count, std::uint64_t skip,
                            std::uint64_t& skipped, Action& action) {
  Status result;
  bool skipping = skip > 0;
  auto walked = ravezeveze::Tree(store, root).visit_leaves(count, [&](ravezeveze::LeafCells& leaf) {
    if (skipping && skip - skipped >= leaf.size()) {
      skipped += leaf.size();
      return true;
    }
    skipping = false;
    for (std::size_t i = 0; i < leaf.size(); ++i) {
      auto cell = leaf.cell(i);
      if (!cell) {
        result = std::unexpected(EngineError::from(cell.error()));
        return false;
      }
      if (Status s = action(cell->key, cell->value); !s) {
        result = std::move(s);
        return false;
      }
    }
    return true;
  });
  if (!walked) return std::unexpected(EngineError::from(walked.error()));
  return result;
}

// The whole leaf chain, every cell handed over.
template <class Action>
Status walk_leaves(Store& store, std::uint32_t root, ravezeveze::ScanCount count, Action& action) {
  std::uint64_t skipped = 0;
  return walk_leaves_skipping(store, root, count, 0, skipped, action);
}
}  // namespace detail

// Walks the table's leaf chain from the leftmost leaf, bypassing the page
// cache, counting each cell in the store's cells-visited counter before its
// action runs. Rows arrive in ascending rowid order.
template <class Action>
Status scan_cells_with(Store& store, std::uint32_t root, Action&& action) {
  return detail::walk_leaves(store, root, ravezeveze::ScanCount::Cells, action);
}

// The same walk standing for a whole-tree read: counts one full scan in the
// store's counter and no visited cells.
template <class Action>
Status scan_whole_tree(Store& store, std::uint32_t root, Action&& action) {
  return detail::walk_leaves(store, root, ravezeveze::ScanCount::WholeTree, action);
}

// One table row refilled from cell after cell of a scan: the wanted columns
// (every one when no mask is given) are decoded in place, the others stay
// NULL, `_rowkey` is the cell's key. WHERE can run on it before anything is
// copied; the `later` columns are decoded only for a row that is kept.
class ScanRow {
 public:
  ScanRow(const std::vector<std::string>& table_columns, std::optional<std::vector<bool>> mask,
          std::vector<bool> later = {});
  Status load(std::int64_t rowid, ravezeveze::ByteView payload);
  // REQUIRES: the last load was of `payload`.
  Status load_later(ravezeveze::ByteView payload);
  // One row for the whole scan: its names and their places never change,
  // only the values, so a pointer into it stays good from cell to cell.
  const Row& row() const { return row_; }
  // The same, for moving values out: the next load() refills every column
  // it decodes.
  Row& row_to_take() { return row_; }

  // Reads the columns load() decodes where they lie in `payload`, decoding
  // nothing: true when every one is NULL, a number or a sound text (then
  // loading this payload cannot fail), false when only decoding can judge
  // one.
  bool peek(ravezeveze::ByteView payload);
  // REQUIRES: the last peek was true; `column` is one load() decodes.
  const ravezeveze::ColumnPeek& peeked(std::size_t column) const { return peeked_[column]; }
  // The table column load() decodes into place `at` of row(); none when no
  // decoded column fills it.
  std::optional<std::size_t> column_at(std::size_t at) const;

 private:
  using Fill = std::vector<std::pair<std::size_t, std::size_t>>;  // (decoded column, its position in row_)
  bool distinct_names(const std::vector<std::string>& table_columns) const;
  Fill fill_for(const std::vector<std::string>& table_columns, const std::vector<bool>* mask) const;
  Status decode(ravezeveze::ByteView payload, const std::vector<bool>* mask, const Fill& fill,
                std::vector<Value>& values);

  std::optional<std::vector<bool>> mask_;
  std::vector<bool> later_;
  Row row_;
  Fill fill_, later_fill_;
  std::size_t rowkey_slot_ = 0;
  std::vector<Value> values_, later_values_;  // decode buffers, swapped with the row's values
  std::size_t table_width_ = 0;
  std::vector<std::size_t> peek_columns_;     // the mask's columns, or every table column
  std::vector<ravezeveze::ColumnPeek> peeked_;  // by table column
};

// The column-selective scan the read indexes build with, over the table's
// tree: the wanted mask, plus `vec_label`, decoded per row.
// REQUIRES: `store` and `table_columns` outlive the returned scan.
ColumnScan column_scan(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns);

// Every row of the table, all columns decoded, with `_rowkey`; through the
// page cache (Tree::full_scan, one whole-tree scan).
Result<std::vector<Row>> scan_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns);

// The wanted-column mask: named columns and the label column ("rowid").
template <class Names>
std::vector<bool> wanted_mask(const std::vector<std::string>& table_columns, const Names& names) {
  std::vector<bool> mask(table_columns.size(), false);
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    mask[i] = catalog::is_label_column(table_columns[i]) || names.contains(table_columns[i]);
  return mask;
}

// ---------------------------------------------------------- index bounds

// The lower bound on `column` that a WHERE's AND-chain gives (`column` >
// or >= a literal), strict for `>`; the largest of several. None without one.
std::optional<OrderedColIndex::Lower> ordered_walk_lower_bound(const ast::Expr* where, std::string_view column);

// The comparisons (<, <=, >, >=, either way round, read as `column op
// literal`) of `column` with a literal in a WHERE's AND-chain, and its
// `column IS NULL` (op kIsNullBound, literal NULL): a row whose value fails
// one of them fails WHERE. Empty when there is none.
inline constexpr std::string_view kIsNullBound = "IS NULL";
struct RangeBound {
  std::string_view op;
  Value literal;
  const ast::Expr* test;  // the comparison itself
};
// `only_bounds`: whether the AND-chain holds nothing else.
std::vector<RangeBound> range_bounds_on(const ast::Expr* where, std::string_view column,
                                        bool* only_bounds = nullptr);
// The column of the first such comparison or IS NULL in the AND-chain, a
// parameter counting as a literal (the plan is not yet bound); none without
// one.
std::optional<std::string> range_column(const ast::Expr* where);

}  // namespace vazizuvaruv::exec

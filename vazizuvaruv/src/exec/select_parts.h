// The pieces the SELECT executor is assembled from: the row pipeline, the
// index-served access paths and their recognisers, aggregates and GROUP BY.
// Internal to the engine (the write executors reuse some of them).
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "exec/exec.h"

namespace vazizuvaruv::exec {

using NameSet = std::unordered_set<std::string>;
using Probe = std::pair<std::string, Value>;

// x + y clamped to the signed 64-bit range.
std::int64_t saturating_add(std::int64_t x, std::int64_t y);

// Drops `offset` rows from the front when it is above 0, then keeps `limit`
// rows when it is above 0. Negative values do nothing.
template <class T>
void apply_offset_limit(std::vector<T>& rows, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  if (offset && *offset > 0) {
    const auto skip = static_cast<std::uint64_t>(*offset);
    if (skip >= rows.size()) rows.clear();
    else rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (limit && *limit > 0 && static_cast<std::uint64_t>(*limit) < rows.size())
    rows.resize(static_cast<std::size_t>(*limit));
}

// ---------------------------------------------------------- row pipeline

// Whether a select list names every column (`*`, or nothing).
bool is_star(const std::vector<std::string>& select_list);
// ORDER BY, the rowid alias, OFFSET, LIMIT and projection.
SelectResult finish_row_pipeline(std::vector<Row> rows, const plan::SelectPlan& plan,
                                 const std::vector<std::string>& table_columns, std::optional<std::int64_t> limit,
                                 std::optional<std::int64_t> offset);
// The ORDER BY of a plan over table rows ("rowid" sorts by `vec_label` or
// `_rowkey`). REQUIRES: plan.order_by.
class RowOrder {
 public:
  struct Keys {
    DirectedKey first;
    std::optional<DirectedKey> second;
  };
  // With a `layout` (a scan's row), keys() reads the sort columns at the
  // places they have there and must be given rows of that layout.
  RowOrder(const plan::SelectPlan& plan, const std::vector<std::string>& table_columns,
           const Row* layout = nullptr);
  Keys keys(const Row& row) const;
  // In a bound layout, with every sort key read as it stands (not as a
  // date-time): the places of the sort columns there; none otherwise.
  struct Places {
    std::size_t first;
    std::optional<std::size_t> second;
  };
  std::optional<Places> plain_places() const;
  // The first keys decide, the second only between equal first keys.
  static std::weak_ordering compare(const Keys& a, const Keys& b);
  static bool less(const Keys& a, const Keys& b) { return compare(a, b) < 0; }

 private:
  // A sort column's value: by its place when bound to a layout, else by name.
  const Value& value(const Row& row, const std::string& column, const std::optional<std::size_t>& at) const;

  ast::OrderKey first_;
  std::string first_column_;
  std::optional<ast::OrderKey> second_;
  std::string second_column_;
  bool bound_ = false;
  std::optional<std::size_t> first_at_, second_at_;
};

// REQUIRES: plan.order_by. A stable sort; equal keys keep their input order.
void order_rows(std::vector<Row>& rows, const plan::SelectPlan& plan, const std::vector<std::string>& table_columns);
// Sets "rowid": the row's `vec_label` when it has one, else `_rowkey`.
void resolve_rowid(Row& row);
// One row of project_rows at a time (the row itself is left as it is), for
// the rows of one statement, which mostly share one layout: each item's
// place in the row before is tried first, and searched for only when the
// name there differs. REQUIRES: both lists outlive it.
class Projection {
 public:
  Projection(const std::vector<std::string>& select_list, const std::vector<std::string>& table_columns);
  ResultRow operator()(const Row& row);
  // The same, moving out the values that one item alone reads: for a row
  // refilled before it is read again.
  ResultRow take(Row& row);

 private:
  struct Item {
    const std::string* name;
    bool rowid;          // reads the alias, as if resolve_rowid had set it
    std::size_t at = 0;  // where the name was last found
  };
  std::vector<Item> items_;
};
std::vector<ResultRow> project_rows(std::vector<Row> rows, const std::vector<std::string>& select_list,
                                    const std::vector<std::string>& table_columns);
std::vector<std::string> output_columns(const std::vector<std::string>& select_list,
                                        const std::vector<std::string>& table_columns);

// WHERE (none: every row passes) over a scan's row: its columns are found
// in the row once, then read by position cell after cell.
//
// When WHERE is a comparison of a decoded column with a number or text
// constant (or a NOT of one, or an IN list of such constants), or AND and
// OR of them (with other tests among them), a row whose peeked bytes
// decide WHERE is known before anything is decoded.
class ScanFilter {
 public:
  // Without `peeking` (for rows that are decoded anyway) no comparison is
  // set up to judge peeked bytes: the filter then judges none.
  ScanFilter(const ast::Expr* where, const ScanRow& scan, bool peeking = true);
  bool passes(const Row& row) const { return !where_ || eval_predicate(*where_, row, &*slots_); }
  // Whether some comparison fails (false or unknown) on the row last peeked
  // at, so that the whole WHERE cannot hold; false decides nothing.
  // REQUIRES: scan.peek() was true for the row, on the scan given here.
  bool fails_peeked(const ScanRow& scan) const;
  bool peeks() const { return !nodes_.empty(); }
  // Whether the row in `payload` fails WHERE, known without decoding it, and
  // loading it could not have failed either: it can be passed over.
  bool rejects(ScanRow& scan, ravezeveze::ByteView payload) const { return judges(scan, payload) == false; }
  // What WHERE gives the row in `payload` when its peeked bytes decide it
  // (loading it could not fail then): false when a comparison fails, true
  // when WHERE is nothing but such comparisons and each holds; none when
  // only decoding can tell.
  std::optional<bool> judges(ScanRow& scan, ravezeveze::ByteView payload) const;

 private:
  // `column <op> literal`; the outcome of the operator by the order found,
  // or, for `column [NOT] LIKE 'pattern'`, whether a match holds, or, for
  // `column [NOT] IN (literal, ...)`, whether the value is among `items`.
  // The column may stand in `COALESCE(column, literal)` (not in a list): a
  // NULL in it is then the `fallback` literal. A NOT before any of them is
  // folded in: NULL stays unknown under it.
  struct Quick {
    std::size_t column;
    const Value* literal;
    bool if_less, if_equal, if_greater;
    enum class Kind { Compare, Like, NotLike, In, NotIn } kind = Kind::Compare;
    const Value* fallback = nullptr;
    const ast::Expr::InList* items = nullptr;
    bool text_items = false;  // In, NotIn: every item is a text, else every one a number
    // Compare: a text literal read as the number it meets (none when it
    // reads as none of that kind); a number literal as the text it meets
    // in the column itself (not under COALESCE, where the text converts).
    std::optional<std::int64_t> text_integer = std::nullopt;
    std::optional<double> text_real = std::nullopt;
    std::optional<std::string> spelled = std::nullopt;
    // Compare: the literal's kind, which test() answers when the column
    // holds the same; Null for the other tests.
    Value::Tag same_kind = Value::Tag::Null;
  };
  // WHERE as a tree over the tests: AND and OR nodes (a chain of one
  // operator is one node), quick_ tests, and Opaque for any other test,
  // which only evaluation judges. Preorder: a node's children follow it up
  // to `end`.
  struct Node {
    enum class Op : std::uint8_t { Test, All, Any, Opaque } op;
    bool tests_only = false;  // All, Any: every child is a Test
    std::uint32_t quick = 0;  // Test: its place in quick_; All, Any: that of its first test
    std::uint32_t end = 0;    // one past the last node under this one
  };
  // How many AND/OR levels the tree follows; deeper ones are Opaque, so
  // judging a row never recurses further.
  static constexpr int kMaxDepth = 8;
  // Whether the peeked value is among the list's items; none when a text
  // meets a number, which only evaluation compares.
  static std::optional<bool> in_items(const Quick& q, const ravezeveze::ColumnPeek& c);
  static std::optional<Quick> quick_in(const ast::Expr::InList& l, bool negated, const ScanRow& scan);
  // The quick test a test (under its NOTs) is; none when only evaluation judges it.
  static std::optional<Quick> quick_for(const ast::Expr* e, const ScanRow& scan);
  // Appends the nodes of `e`; whether they can decide a row.
  bool add_nodes(const ast::Expr* e, const ScanRow& scan, int depth);
  // What node `at` gives the row last peeked at: true or false (false or
  // unknown) when its tests decide it, none when only evaluation can.
  std::optional<bool> judged(std::size_t at, const ScanRow& scan) const {
    // Dispatched here: WHERE is most often one test or one chain of them.
    const Node& n = nodes_[at];
    if (n.op == Node::Op::Test) return test(quick_[n.quick], scan);
    return n.tests_only ? tests_hold(at, scan) : holds_at(at, scan);
  }
  // holds_peeked(), the commonest tests answered here: a value against a
  // literal of its own kind, in compare_values' order (texts by unsigned
  // bytes, then length) without a Value made per row.
  std::optional<bool> test(const Quick& q, const ScanRow& scan) const {
    const ravezeveze::ColumnPeek& c = scan.peeked(q.column);
    if (c.tag == q.same_kind && c.tag != Value::Tag::Null) {
      const std::weak_ordering o = c.tag == Value::Tag::Integer ? c.integer <=> q.literal->as_integer()
                                   : c.tag == Value::Tag::Real  ? compare_reals(c.real, q.literal->as_real())
                                                                : c.text.compare(q.literal->as_text()) <=> 0;
      return o < 0 ? q.if_less : o > 0 ? q.if_greater : q.if_equal;
    }
    return holds_peeked(q, scan);
  }
  // judged() of an AND or OR node whose children are all tests.
  std::optional<bool> tests_hold(std::size_t at, const ScanRow& scan) const;
  // judged() of any other AND or OR node, or an Opaque one.
  std::optional<bool> holds_at(std::size_t at, const ScanRow& scan) const;
  // The outcome of one comparison on the peeked values; none when the
  // values are of kinds only evaluation compares.
  std::optional<bool> holds_peeked(const Quick& q, const ScanRow& scan) const;

  const ast::Expr* where_;
  std::optional<ColumnSlots> slots_;
  std::vector<Quick> quick_;
  std::vector<Node> nodes_;  // empty when nothing can be judged from peeked bytes
};

// ----------------------------------------------------------- access paths

// Calls leaf(e) on every node of the AND-tree under `root` that is not
// itself an AND, left before right.
template <class F>
void for_each_conjunct(const ast::Expr& root, F&& leaf) {
  ast::WalkStack<const ast::Expr*> stack;
  stack.push_back(&root);
  while (!stack.empty()) {
    const ast::Expr* e = stack.pop();
    const auto* b = e->as<ast::Expr::Binary>();
    if (b && b->op == "AND") {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      leaf(*e);
    }
  }
}

std::optional<std::string> extract_id_eq(const ast::Expr* where);
std::optional<std::vector<std::string>> extract_id_in(const ast::Expr* where);
// The first (lowest-rowid) row whose `id` is the Text x and that passes WHERE.
Result<std::vector<Row>> first_id_match_by_scan(Store& store, std::uint32_t root,
                                                const std::vector<std::string>& table_columns, const std::string& x,
                                                const ast::Expr* where);
bool collect_indexed_in(const ast::Expr& expr, const ColIndex& index, std::vector<Probe>& probes);
std::optional<std::vector<Probe>> indexed_in_columns(const ast::Expr* where, const ColIndex& index);
// The stored values of rows read by rowid: views into the pages they lie in
// (or into copies of them) that the struct keeps alive.
struct RowidPayloads {
  std::vector<std::pair<std::int64_t, ravezeveze::ByteView>> rows;
  std::vector<ravezeveze::KeyValue> copies;
  std::vector<ravezeveze::ValueRef> lent;
};
// The values of the ascending `rowids` that exist, ascending, each once.
Result<RowidPayloads> read_rowids(Store& store, std::uint32_t root, std::span<const std::int64_t> rowids);
// The rows of a whole-tree scan that pass `where` (every row without one),
// ascending, each decoded whole as decode_to_row does (no `_rowkey`): the
// rows of an UPDATE or DELETE that no index serves. Only the columns WHERE
// reads are decoded to judge a row. `rows_seen` counts every row scanned.
Result<std::vector<std::pair<std::int64_t, Row>>> scan_matching_rows(Store& store, std::uint32_t root,
                                                                     const std::vector<std::string>& table_columns,
                                                                     const ast::Expr* where, std::uint64_t& rows_seen);
// The same rows as their values in the table's column order, without
// building rows: for an UPDATE whose new values need no stored row.
Result<std::vector<std::pair<std::int64_t, std::vector<Value>>>> scan_matching_values(
    Store& store, std::uint32_t root, const std::vector<std::string>& table_columns, const ast::Expr* where,
    std::uint64_t& rows_seen);
// The same rows, each lent to `take` as its stored record, in order; the
// first error `take` returns ends the scan.
Status scan_matching_payloads(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                              const ast::Expr* where, std::uint64_t& rows_seen,
                              base::FunctionRef<Status(std::int64_t, ravezeveze::ByteView)> take);
// The rowids the probes name, ascending, each once. REQUIRES: index built.
std::vector<std::int64_t> probe_candidates(const ColIndex& index, const std::vector<Probe>& probes);
// The rows of the ascending `rowids` that exist (with `_rowkey`), decoded
// under `mask` as probe_rows does.
Result<std::vector<Row>> rowid_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                    const std::vector<std::int64_t>& rowids,
                                    const std::optional<std::vector<bool>>& mask);
// The rows (ascending rowid, with `_rowkey`) the probes name, building the
// index first when it is not built. Only the columns `mask` flags are
// decoded (all without one); the others are NULL.
Result<std::vector<Row>> probe_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                    ColIndex& index, const std::vector<Probe>& probes,
                                    const std::optional<std::vector<bool>>& mask);
// Rows (ascending rowid, WHERE not applied) the column index names; none
// when the WHERE is not served by it.
Result<std::optional<std::vector<Row>>> indexed_candidate_rows(Store& store, std::uint32_t root,
                                                               const std::vector<std::string>& table_columns,
                                                               const ast::Expr* where, ColIndex& index,
                                                               const std::optional<std::vector<bool>>& mask);
struct TopK {
  std::int64_t k = 0;
  std::optional<std::string> bound;
};
std::optional<TopK> extract_ordered_topk(const plan::SelectPlan& plan, const ast::Expr* where,
                                         std::string_view column, std::optional<std::int64_t> limit,
                                         std::optional<std::int64_t> offset);
// Outer none: not a pure bound. Inner: the greatest text bound.
std::optional<std::optional<std::string>> strict_ordered_lower_bound(const ast::Expr& expr, std::string_view column);
NameSet predicate_columns(const ast::Expr* where);
void collect_expr_columns(const ast::Expr& expr, NameSet& names);
// Calls f(name) for each column name the expression reads, and for a
// qualified one again with the part after its last dot.
template <class F>
void for_each_expr_column(const ast::Expr& expr, F&& f) {
  ast::walk_preorder(expr, [&](const ast::Expr& e) {
    const std::string* name = nullptr;
    if (const auto* c = e.as<ast::Expr::Column>()) name = &c->name;
    if (const auto* x = e.as<ast::Expr::Excluded>()) name = &x->column;
    if (!name) return;
    f(std::string_view(*name));
    if (const auto dot = name->rfind('.'); dot != std::string::npos) f(std::string_view(*name).substr(dot + 1));
  });
}

// ------------------------------------------------------ the path choice

// A statement's clauses with its parameters bound.
struct Bound {
  std::vector<std::pair<ast::Expr, std::string>> exprs;  // (expression, output name)
  std::optional<ast::Expr> where;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  const ast::Expr* where_ptr() const { return where ? &*where : nullptr; }
};

// Binds in the order the statement is written: select expressions (when
// `with_exprs`), WHERE, LIMIT, OFFSET; then the surplus check.
Result<Bound> bind_statement(const plan::SelectPlan& plan, bool with_exprs);

// The ways a table SELECT is answered, in the order they are tried.
enum class AccessPath {
  ExpressionSelect,
  GroupBy,
  CountStar,          // the cell count, or a filtered count
  MinMaxByIndex,      // the ordered index's first row past NULL
  AggregateOverScan,
  IdEquality,
  IdInList,
  ColumnIndex,
  OrderedTopK,
  OrderedWalk,
  LimitZero,          // no row, the table unread
  FullScan,
};

// The chosen path and what carrying it out needs. A path that reads an
// index is chosen only when that index was given.
struct PathChoice {
  // NOLINTNEXTLINE: implicit from a path that needs nothing more
  PathChoice(AccessPath path, std::vector<std::string> ids = {}, std::vector<Probe> probes = {}, TopK top_k = {})
      : path(path), ids(std::move(ids)), probes(std::move(probes)), top_k(std::move(top_k)) {}

  AccessPath path;
  std::vector<std::string> ids;  // IdEquality (the one id), IdInList (in list order)
  std::vector<Probe> probes;     // ColumnIndex
  TopK top_k;                    // OrderedTopK
};

// The first path of the list whose condition holds; it alone answers the
// statement. Reads the indexes' columns only: nothing is built.
PathChoice choose_access_path(const plan::SelectPlan& plan, const Bound& bound, const ColIndex* col_index,
                              const OrderedColIndex* ordered_index);

// ------------------------------------------------------------ aggregates

// COUNT(*), SUM, MIN or MAX fed one row at a time, in order: the same answer
// as over the list of those rows, holding only the running value.
class Aggregation {
 public:
  Aggregation(const std::string& aggregate, const std::optional<std::string>& column);
  void add(const Row& row);
  // A row whose aggregate column holds `v` (none: the row has no such column).
  void add_value(const Value* v);
  // NULL for an aggregate text it does not know.
  Value value() const;

 private:
  enum class Kind { Count, Sum, Min, Max, Other };
  void add_to_sum(const Value* v);
  void add_to_best(Value v);

  Kind kind_;
  std::string column_;
  std::int64_t count_ = 0;
  // SUM keeps an integer total (wrapping, in unsigned arithmetic) until a
  // float-like value turns it to a compensated float sum.
  std::uint64_t int_sum_ = 0;
  bool float_mode_ = false, seen_ = false;
  double s_ = 0.0, c_ = 0.0;
  std::optional<std::pair<OrderKey, Value>> best_;
};

// The one-row answer named as aggregate_scalar names it; no row under LIMIT 0.
SelectResult aggregate_answer(const std::string& aggregate, const std::optional<std::string>& column,
                              const Aggregation& aggregation, std::optional<std::int64_t> limit,
                              const std::optional<std::string>& alias);
SelectResult aggregate_scalar(const std::string& aggregate, const std::optional<std::string>& column,
                              const std::vector<Row>& rows, std::optional<std::int64_t> limit,
                              const std::optional<std::string>& alias);
// Whether a GROUP BY without WHERE reads nothing but each group's value and
// row count, of a column `index` lists: then its groups may come from the
// index's lists instead of the table's rows.
bool groups_listed_by_index(const plan::SelectPlan& plan, const std::vector<std::string>& table_columns,
                            const ColIndex& index);
// Groups the rows of the ascending `rowids` (an exact index answer) when
// given, else of the whole table: from the lists of the built `index` when
// given (groups_listed_by_index holds) and they give exactly the scan's
// groups, else by a scan.
Result<SelectResult> execute_group_by(const plan::SelectPlan& plan, Store& store, std::uint32_t root,
                                      const std::vector<std::string>& table_columns, const ast::Expr* where,
                                      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                                      const std::vector<std::int64_t>* rowids = nullptr,
                                      const ColIndex* index = nullptr);
Value out_get(const ResultRow& row, std::string_view name);
bool compare_int(std::string_view op, std::int64_t a, std::int64_t b);

}  // namespace vazizuvaruv::exec

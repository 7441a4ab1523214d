// The SELECT executor: picks the source (table, size source or schema
// listing), binds the statement's parameters, and for a table answers
// through exactly one access path: choose_access_path holds the list, in
// order, and table_select carries out the path it names.
//
// Index-served paths only narrow the rows: each named row is read from the
// tree and the whole WHERE is evaluated on it again.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_set>

#include "exec/binder.h"
#include "exec/chooser.h"
#include "exec/select_parts.h"

namespace vazizuvaruv::exec {

using ast::Expr;

namespace {

// The expression scan stops early by answering this error from its action;
// the starter treats the scan as complete.
constexpr const char* kEarlyLimit = "__scan_early_limit__";

bool positive(std::optional<std::int64_t> v) { return v && *v > 0; }

}  // namespace

Result<Bound> bind_statement(const plan::SelectPlan& plan, bool with_exprs) {
  Binder binder = Binder::lending(plan.params, plan.named_params ? &*plan.named_params : nullptr);
  Bound b;
  if (with_exprs) {
    for (const ast::SelectExpr& se : plan.exprs) {
      auto e = binder.bind(se.expr);
      if (!e) return std::unexpected(e.error());
      b.exprs.emplace_back(std::move(*e), se.name);
    }
  }
  if (plan.where_clause) {
    auto w = binder.bind(*plan.where_clause);
    if (!w) return std::unexpected(w.error());
    b.where = std::move(*w);
  }
  auto limit = binder.resolve_limit(plan.limit, plan.limit_is_param);
  if (!limit) return std::unexpected(limit.error());
  auto offset = binder.resolve_limit(plan.offset, plan.offset_is_param);
  if (!offset) return std::unexpected(offset.error());
  b.limit = *limit;
  b.offset = *offset;
  if (Status s = binder.check_surplus(); !s) return std::unexpected(s.error());
  return b;
}

namespace {

// The table columns a statement reads from a fetched row: WHERE's, ORDER
// BY's (unless the rows need no sort), the aggregate's and the select list's
// or the expressions'; none (every column) for `*`. The label column always
// comes, for "rowid". wanted_mask's answer, marked name by name with no set
// of names built.
std::optional<std::vector<bool>> read_mask(const plan::SelectPlan& plan, const Bound& b,
                                           const std::vector<std::string>& columns, bool sorted = true) {
  if (b.exprs.empty() && is_star(plan.columns)) return std::nullopt;
  std::vector<bool> mask(columns.size(), false);
  for (std::size_t i = 0; i < columns.size(); ++i) mask[i] = catalog::is_label_column(columns[i]);
  auto mark = [&](std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == name) mask[i] = true;
  };
  if (b.where_ptr()) for_each_expr_column(*b.where_ptr(), mark);
  for (const auto* k : {&plan.order_by, &plan.order_by_2})
    if (*k && sorted) mark((*k)->column);
  if (plan.aggregate_column) mark(*plan.aggregate_column);
  if (!b.exprs.empty()) {
    for (const auto& [e, name] : b.exprs) for_each_expr_column(e, mark);
  } else {
    for (const std::string& c : plan.columns) mark(c);
  }
  return mask;
}

void keep_matching(std::vector<Row>& rows, const Expr* where) {
  if (!where) return;
  std::erase_if(rows, [&](const Row& r) { return !eval_predicate(*where, r); });
}

// The table, its columns and the statement's bound clauses.
struct TableContext {
  const plan::SelectPlan& plan;
  Store& store;
  std::uint32_t root;
  std::vector<std::string> columns;
  Bound bound;
  std::optional<std::vector<bool>> mask;  // read_mask's
  std::optional<ScanRow> fetched;          // decodes rows read by rowid, under `mask`

  const Expr* where() const { return bound.where_ptr(); }

  // The stored row at `rowid` with `_rowkey` (the columns outside `mask`
  // NULL), good until the next read; null when the tree lacks it.
  Result<const Row*> read_row(std::int64_t rowid) {
    auto found = ravezeveze::Tree(store, root).find(rowid);
    if (!found) return std::unexpected(EngineError::from(found.error()));
    return row_of(rowid, *found);
  }

  // read_row for each of `rowids` in turn, handing visit each row (null
  // when the tree lacks it); visit returns false to stop. The lookups
  // overlap (Tree::find_each); the first error is read_row's.
  template <class Visit>
  Status read_each(std::span<const std::int64_t> rowids, Visit&& visit) {
    Status read;
    auto walked = ravezeveze::Tree(store, root).find_each(
        rowids, [&](std::size_t i, std::optional<ravezeveze::ValueRef>& found) {
          auto row = row_of(rowids[i], found);
          if (!row) read = std::unexpected(row.error());
          return row && visit(*row);
        });
    if (!walked) return std::unexpected(EngineError::from(walked.error()));
    return read;
  }

  // The row of a lookup's answer, decoded where it lies in the page: the
  // record is not copied.
  Result<const Row*> row_of(std::int64_t rowid, const std::optional<ravezeveze::ValueRef>& found) {
    if (!found) return nullptr;
    if (!fetched) fetched.emplace(columns, mask);
    if (Status s = fetched->load(rowid, found->value); !s) return std::unexpected(s.error());
    return &fetched->row();
  }

  bool passes(const Row& row) const { return !where() || eval_predicate(*where(), row); }
  ScanFilter filter_for(const ScanRow& scan) const { return ScanFilter(where(), scan); }

  // Fetches `rowid` into `out` when it exists and passes WHERE.
  template <class Out>
  Status fetch_into(std::int64_t rowid, Out& out) {
    auto row = read_row(rowid);
    if (!row) return std::unexpected(row.error());
    if (*row && passes(**row)) out.push_back(**row);
    return {};
  }

  ColumnScan scan() { return column_scan(store, root, columns); }

  SelectResult finish(std::vector<Row> rows) {
    return finish_row_pipeline(std::move(rows), plan, columns, bound.limit, bound.offset);
  }

  // Whether the stable ORDER BY sort of rows fetched from the ordered index's
  // buckets, taken in the sort's direction, keeps them in fetch order, so
  // they need no sort. It does when the single sort key is the indexed
  // column's own value (no second key, no DATETIME, not "rowid", which sorts
  // by another column):
  // - the sort compares sort_value keys by total_less (reversed when
  //   descending); the index's map is ordered by total_order_less, the same
  //   function, over order_key of the same column values;
  // - so rows of one bucket have keys the sort finds equivalent (mixed
  //   INTEGER/REAL equal numbers, -0.0 and 0.0, every NaN share a bucket),
  //   and the stable sort keeps them as they came;
  // - and rows of an earlier bucket have keys strictly before a later
  //   bucket's in the sort's direction, so they stay in front.
  // Dropping rows by WHERE keeps the rest in that order.
  bool sorts_as_index() const {
    return plan.order_by && !plan.order_by_2 && !plan.order_by->as_datetime && plan.order_by->column != "rowid";
  }

  // For rows fetched in their final order: the sort column is then decoded
  // only when something else reads it. REQUIRES: no row read yet.
  void unsorted_mask() {
    assert(!fetched);
    mask = read_mask(plan, bound, columns, false);
  }
};

// The rows an index-served path keeps (they passed WHERE), in the order it
// finds them. Rows that need the pipeline's sort are held for it; rows that
// come in their final order are projected as they come: OFFSET skips the
// first, rows past LIMIT are dropped, and none is held as a Row.
class FetchedRows {
 public:
  FetchedRows(const TableContext& t, bool in_final_order)
      : in_order_(in_final_order), project_(t.plan.columns, t.columns) {
    if (!in_order_) return;
    const Bound& b = t.bound;
    skip_ = positive(b.offset) ? static_cast<std::uint64_t>(*b.offset) : 0;
    if (positive(b.limit)) keep_ = static_cast<std::uint64_t>(*b.limit);
    none_ = b.limit && *b.limit == 0;
    result_.names = output_columns(t.plan.columns, t.columns);
  }

  void push_back(const Row& row) {
    if (counts(row)) result_.rows.push_back(project_(row));
  }
  // The same for a row refilled before it is read again: its values may
  // move into the answer.
  void push_back_taking(Row& row) {
    if (counts(row)) result_.rows.push_back(project_.take(row));
  }

  // Rows pushed so far, OFFSET's included.
  std::uint64_t size() const { return count_; }
  // How many more rows OFFSET passes over; rows in their final order that
  // surely pass WHERE may be counted past with pass_over instead of pushed.
  std::uint64_t still_skipped() const { return in_order_ && skip_ > count_ ? skip_ - count_ : 0; }
  // REQUIRES: n <= still_skipped().
  void pass_over(std::uint64_t n) {
    assert(n <= still_skipped());
    count_ += n;
  }

  SelectResult finish(TableContext& t) {
    if (!in_order_) return t.finish(std::move(rows_));
    return std::move(result_);
  }

 private:
  // Counts the row; whether it is to be projected now (held instead when
  // the pipeline sorts).
  bool counts(const Row& row) {
    ++count_;
    if (!in_order_) {
      rows_.push_back(row);
      return false;
    }
    // The pipeline sets the rowid alias first; the projection reads it the same way.
    return !(none_ || count_ <= skip_ || (keep_ && result_.rows.size() >= *keep_));
  }

  bool in_order_;
  Projection project_;
  bool none_ = false;
  std::uint64_t skip_ = 0, count_ = 0;
  std::optional<std::uint64_t> keep_;
  std::vector<Row> rows_;
  SelectResult result_;
};

// ------------------------------------------------------------- the paths

// The `cap` rows first in ORDER BY order among those offered, ties kept in
// arrival order: the head of the stable sort of them all. A max-heap on
// (keys, arrival), so a row that cannot make it is never copied. The heap
// orders slot numbers: a replaced row is assigned over the slot of the one
// it displaces, and only numbers move.
class TopRows {
 public:
  TopRows(const RowOrder& order, std::uint64_t cap) : order_(order), cap_(cap) {}

  // Whether the row would be kept; its keys are held for the offer that
  // follows. A later arrival goes before the last kept row only on a smaller key.
  bool wants(const Row& row) {
    pending_ = order_.keys(row);
    ++next_;
    return slots_.size() < cap_ || RowOrder::less(pending_, worst().keys);
  }

  // REQUIRES: wants(row) was true for this row, just before.
  void offer(const Row& row) {
    const std::uint64_t seq = next_ - 1;
    if (slots_.size() < cap_) {
      slots_.push_back(Entry{std::move(pending_), seq, row});
      heap_.push_back(slots_.size() - 1);
      std::push_heap(heap_.begin(), heap_.end(), before());
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), before());
    Entry& e = slots_[heap_.back()];
    e.keys = std::move(pending_);
    e.seq = seq;
    e.row = row;  // over the old row, whose buffers it reuses
    std::push_heap(heap_.begin(), heap_.end(), before());
  }

  // Whether a row whose sort columns hold the peeked values (`second` for
  // the second key, when there is one) would be turned away: the heap is
  // full and the row does not go before the last kept row.
  bool passes_over(const ravezeveze::ColumnPeek& first, const ravezeveze::ColumnPeek* second) const {
    if (slots_.empty() || slots_.size() < cap_) return false;
    const RowOrder::Keys& last = worst().keys;
    const std::weak_ordering o = peeked_order(first, last.first);
    if (o != 0 || !last.second) return o >= 0;
    return second && peeked_order(*second, *last.second) >= 0;
  }

  // Offers the scan's current row, decoding the columns it leaves for later
  // only when the row is kept.
  Status offer_scanned(ScanRow& scan, ravezeveze::ByteView payload) {
    if (!wants(scan.row())) return {};
    if (Status st = scan.load_later(payload); !st) return st;
    offer(scan.row());
    return {};
  }

  std::vector<Row> take() {
    std::sort_heap(heap_.begin(), heap_.end(), before());
    std::vector<Row> rows;
    rows.reserve(heap_.size());
    for (std::size_t i : heap_) rows.push_back(std::move(slots_[i].row));
    heap_.clear();
    slots_.clear();
    return rows;
  }

 private:
  struct Entry {
    RowOrder::Keys keys;
    std::uint64_t seq;
    Row row;
  };
  // Where a sort column holding the peeked `value` goes against `key`, as
  // compare_directed orders their keys. A text, or a number against a
  // number key of its own kind (no NaN), is ordered where it lies, nothing built.
  static std::weak_ordering peeked_order(const ravezeveze::ColumnPeek& value, const DirectedKey& key) {
    std::optional<std::weak_ordering> o;
    if (value.tag == Value::Tag::Text) {
      o = OrderClass{2} <=> key.cls;
      if (*o == 0) o = value.text.compare(std::get<std::string>(key.key.v)) <=> 0;
    } else if (const auto* w = std::get_if<std::int64_t>(&key.key.v);
               w && value.tag == Value::Tag::Integer && key.cls == 1) {
      o = value.integer <=> *w;
    } else if (const auto* d = std::get_if<double>(&key.key.v); d && value.tag == Value::Tag::Real &&
                                                                  key.cls == 1 && !std::isnan(*d) &&
                                                                  !std::isnan(value.real)) {
      o = value.real < *d ? std::weak_ordering::less
          : value.real > *d ? std::weak_ordering::greater
                            : std::weak_ordering::equivalent;  // -0.0 and 0.0 alike
    }
    if (o) return key.descending ? 0 <=> *o : *o;
    Value v;
    if (value.tag == Value::Tag::Integer) v = Value::integer(value.integer);
    else if (value.tag == Value::Tag::Real) v = Value::real(value.real);
    return compare_directed(sort_value(v, key.descending, false), key);
  }
  // The row that goes last of those kept. REQUIRES: some row kept.
  const Entry& worst() const { return slots_[heap_.front()]; }

  const RowOrder& order_;
  std::uint64_t cap_;
  std::uint64_t next_ = 0;
  RowOrder::Keys pending_;
  std::vector<Entry> slots_;
  std::vector<std::size_t> heap_;  // slot numbers, the worst kept row on top
  // Heap order on slot numbers: keys, then arrival.
  struct Before {
    const std::vector<Entry>* slots;
    bool operator()(std::size_t a, std::size_t b) const {
      const Entry& x = (*slots)[a];
      const Entry& y = (*slots)[b];
      const std::weak_ordering o = RowOrder::compare(x.keys, y.keys);
      return o != 0 ? o < 0 : x.seq < y.seq;
    }
  };
  Before before() const { return Before{&slots_}; }
};


// The decoded columns that hold a scan row's sort keys, so that a row
// that cannot enter the top rows is known from its peeked bytes.
struct SortPeeks {
  std::size_t first;
  std::optional<std::size_t> second;

  // None when a sort key is not a decoded column read as it stands.
  static std::optional<SortPeeks> of(const RowOrder& order, const ScanRow& scan) {
    const auto places = order.plain_places();
    if (!places) return std::nullopt;
    const auto first = scan.column_at(places->first);
    if (!first) return std::nullopt;
    if (!places->second) return SortPeeks{*first, std::nullopt};
    const auto second = scan.column_at(*places->second);
    if (!second) return std::nullopt;
    return SortPeeks{*first, second};
  }

  // REQUIRES: the last scan.peek() was true.
  bool passed_over(const TopRows& top, const ScanRow& scan) const {
    return top.passes_over(scan.peeked(first), second ? &scan.peeked(*second) : nullptr);
  }
};

Result<SelectResult> expression_select(TableContext& t, const RowChoice& choice, ColIndex* col_index) {
  const Bound& b = t.bound;
  std::optional<std::vector<Row>> candidates;
  if (choice.source == RowSource::ColumnIndex) {
    auto c = probe_rows(t.store, t.root, t.columns, *col_index, choice.probes, t.mask);
    if (!c) return std::unexpected(c.error());
    candidates = std::move(*c);
  } else if (choice.source == RowSource::Rowids) {
    auto c = rowid_rows(t.store, t.root, t.columns, choice.rowids, t.mask);
    if (!c) return std::unexpected(c.error());
    candidates = std::move(*c);
  }
  SelectResult result;
  for (const auto& [e, name] : b.exprs) result.names.push_back(name);

  std::vector<Row> rows;
  if (!candidates) {
    NameSet where_set = predicate_columns(t.where());
    NameSet expr_set;
    for (const auto& [e, name] : b.exprs) collect_expr_columns(e, expr_set);
    std::optional<std::uint64_t> row_limit;
    if (!t.plan.order_by) {
      if (positive(b.limit))
        row_limit = static_cast<std::uint64_t>(saturating_add(*b.limit, b.offset.value_or(0) > 0 ? *b.offset : 0));
    } else {
      for (const auto* k : {&t.plan.order_by, &t.plan.order_by_2})
        if (*k && (*k)->column != "rowid") where_set.insert((*k)->column);
    }
    NameSet rest_set;
    for (const std::string& n : expr_set)
      if (!where_set.contains(n)) rest_set.insert(n);
    const std::vector<bool> where_mask = wanted_mask(t.columns, where_set);
    const std::vector<bool> rest_mask = wanted_mask(t.columns, rest_set);
    ScanRow scan(t.columns, where_mask, rest_mask);
    const auto filter = t.filter_for(scan);
    // Under ORDER BY and a positive LIMIT only the first LIMIT + OFFSET rows
    // in that order are kept.
    std::optional<RowOrder> order;
    std::optional<TopRows> top;
    if (t.plan.order_by && positive(b.limit)) {
      order.emplace(t.plan, t.columns, &scan.row());
      top.emplace(*order, static_cast<std::uint64_t>(saturating_add(*b.limit, positive(b.offset) ? *b.offset : 0)));
    }
    bool stopped = false;
    Status s = scan_cells_with(t.store, t.root, [&](std::int64_t key, ravezeveze::ByteView payload) -> Status {
      if (filter.rejects(scan, payload)) return {};
      if (Status st = scan.load(key, payload); !st) return st;
      if (!filter.passes(scan.row())) return {};
      if (top) return top->offer_scanned(scan, payload);
      if (Status st = scan.load_later(payload); !st) return st;
      rows.push_back(scan.row());
      if (row_limit && rows.size() >= *row_limit) {
        stopped = true;
        return operational_error(kEarlyLimit);
      }
      return {};
    });
    if (!s && !stopped) return std::unexpected(s.error());
    if (top) rows = top->take();
  } else {
    rows = std::move(*candidates);
    keep_matching(rows, t.where());
  }
  for (Row& row : rows) resolve_rowid(row);
  if (t.plan.order_by) order_rows(rows, t.plan, t.columns);
  if (b.limit && *b.limit == 0) return result;
  // Evaluation has no effects, so rows dropped by OFFSET/LIMIT are never evaluated.
  apply_offset_limit(rows, b.limit, b.offset);
  result.rows.reserve(rows.size());
  for (const Row& row : rows) {
    ResultRow out;
    out.reserve(b.exprs.size());
    for (const auto& [e, name] : b.exprs) out.emplace_back(name, eval_expr(e, row).to_value());
    result.rows.push_back(std::move(out));
  }
  return result;
}

Result<SelectResult> count_star(TableContext& t, const RowChoice& choice) {
  const std::string name = t.plan.aggregate_alias.value_or("COUNT(*)");
  std::int64_t n = 0;
  bool examined = true;
  if (choice.whole_where) {
    // The column index lists each row holding a value once, under that value.
    n = static_cast<std::int64_t>(choice.counted.value_or(choice.rowids.size()));
  } else if (!t.where()) {
    auto c = count_rows_no_decode(t.store, t.root);
    if (!c) return std::unexpected(c.error());
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(*c, INT64_MAX));
    examined = false;
  } else {
    ScanRow scan(t.columns, wanted_mask(t.columns, predicate_columns(t.where())));
    const auto filter = t.filter_for(scan);
    Status s = visit_chosen(t.store, t.root, choice, ravezeveze::ScanCount::Cells,
                            [&](std::int64_t key, ravezeveze::ByteView payload) -> Status {
                              if (const std::optional<bool> judged = filter.judges(scan, payload)) {
                                n += *judged;
                                return {};
                              }
                              if (Status st = scan.load(key, payload); !st) return st;
                              if (filter.passes(scan.row())) ++n;
                              return {};
                            });
    if (!s) return std::unexpected(s.error());
  }
  SelectResult result;
  result.names = {name};
  result.examined_rows = examined;
  if (!(t.bound.limit && *t.bound.limit == 0)) result.rows.push_back({{name, Value::integer(n)}});
  return result;
}

Result<SelectResult> min_max_by_index(TableContext& t, OrderedColIndex& index) {
  if (Status s = index.ensure_built(t.scan(), t.columns); !s) return std::unexpected(s.error());
  const OrderKey null_key = order_key(Value::null());
  const bool is_max = *t.plan.aggregate == "max";
  std::vector<Row> taken;
  Status fetched;
  index.visit_buckets(is_max, ordered_walk_lower_bound(t.where(), *t.plan.aggregate_column),
                      [&](const OrderKey& key, const std::vector<std::int64_t>& rowids) {
                        if (key.cls == null_key.cls && key.key == null_key.key) return true;
                        for (std::int64_t rowid : rowids) {
                          fetched = t.fetch_into(rowid, taken);
                          if (!fetched || !taken.empty()) return false;
                        }
                        return true;
                      });
  if (!fetched) return std::unexpected(fetched.error());
  return aggregate_scalar(*t.plan.aggregate, t.plan.aggregate_column, taken, t.bound.limit,
                          t.plan.aggregate_alias);
}

// One pass over the whole table feeding the rows that pass WHERE to the
// aggregate; only WHERE's columns and the aggregate's are decoded.
// A peeked column as decoding gives it; a text reuses the storage `out` holds.
void peeked_into(const ravezeveze::ColumnPeek& peek, Value& out) {
  switch (peek.tag) {
    case Value::Tag::Integer: out = Value::integer(peek.integer); return;
    case Value::Tag::Real: out = Value::real(peek.real); return;
    case Value::Tag::Text:
      if (auto* text = std::get_if<std::string>(&out.v)) text->assign(peek.text);
      else out = Value::text(std::string(peek.text));
      return;
    default: out = Value::null(); return;
  }
}

Result<SelectResult> aggregate_over_scan(TableContext& t, const RowChoice& choice) {
  const plan::SelectPlan& plan = t.plan;
  NameSet wanted = predicate_columns(t.where());
  if (plan.aggregate_column) wanted.insert(*plan.aggregate_column);
  ScanRow scan(t.columns, wanted_mask(t.columns, wanted));
  const auto filter = t.filter_for(scan);
  Aggregation aggregation(*plan.aggregate, plan.aggregate_column);
  // The aggregate's column where the scan's row keeps it, and the table
  // column decoded there: a row whose bytes settle WHERE (or that meets
  // none) gives its value from them, undecoded.
  const Value* slot = plan.aggregate_column ? scan.row().get(*plan.aggregate_column) : nullptr;
  std::optional<std::size_t> peek_column;
  if (slot) peek_column = scan.column_at(*scan.row().position(*plan.aggregate_column));
  Value peeked;
  Status s = visit_chosen(t.store, t.root, choice, ravezeveze::ScanCount::WholeTree,
                          [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
                            const std::optional<bool> judged =
                                !peek_column ? std::nullopt
                                : t.where()  ? filter.judges(scan, payload)
                                : scan.peek(payload) ? std::optional<bool>(true)
                                                     : std::nullopt;
                            if (judged == false || (!judged && filter.rejects(scan, payload))) return {};
                            if (judged) {
                              peeked_into(scan.peeked(*peek_column), peeked);
                              aggregation.add_value(&peeked);
                              return {};
                            }
                            if (Status st = scan.load(rowid, payload); !st) return st;
                            if (filter.passes(scan.row())) aggregation.add_value(slot);
                            return {};
                          });
  if (!s) return std::unexpected(s.error());
  return aggregate_answer(*plan.aggregate, plan.aggregate_column, aggregation, t.bound.limit, plan.aggregate_alias);
}

// Rows for ids in order, each rowid once; an id the index names but the tree
// no longer holds is looked for by a scan.
Result<SelectResult> id_paths(TableContext& t, IdIndex& id_index, std::span<const std::string> ids) {
  if (Status s = id_index.ensure_built(t.scan(), t.columns); !s) return std::unexpected(s.error());
  std::vector<std::pair<const std::string*, std::int64_t>> work;
  std::unordered_set<std::int64_t> seen;  // a single id needs none
  for (const std::string& id : ids)
    if (auto rowid = id_index.lookup(id); rowid && (ids.size() == 1 || seen.insert(*rowid).second))
      work.emplace_back(&id, *rowid);
  // Without ORDER BY the rows are final in the order of the ids.
  FetchedRows rows(t, !t.plan.order_by);
  for (const auto& [id, rowid] : work) {
    auto row = t.read_row(rowid);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      if (t.passes(**row)) rows.push_back(**row);
      continue;
    }
    auto found = first_id_match_by_scan(t.store, t.root, t.columns, *id, t.where());
    if (!found) return std::unexpected(found.error());
    for (const Row& r : *found) rows.push_back(r);
  }
  return rows.finish(t);
}

// The rows of ascending `rowids` (the probed ones, or an exact index
// answer) are read from the tree a batch at a time, each batch whole before
// any of it is decoded, so a read error still comes before a decode error.
// WHERE never fails, so it is checked on each row as it is decoded. Without
// ORDER BY the rows are final in rowid order: under a positive LIMIT the
// first batch is the LIMIT + OFFSET rows needed, and each later one twice
// the last, until enough have passed WHERE. Otherwise one batch holds all.
Result<SelectResult> rowids_path(TableContext& t, const std::vector<std::int64_t>& rowids) {
  ScanRow scan(t.columns, t.mask);
  const ScanFilter filter(t.where(), scan, false);
  FetchedRows rows(t, !t.plan.order_by);
  std::uint64_t need = rowids.size();
  if (!t.plan.order_by && positive(t.bound.limit))
    need = std::min<std::uint64_t>(need, saturating_add(*t.bound.limit, positive(t.bound.offset) ? *t.bound.offset : 0));
  if (rowids.size() == 1) {
    // A lone row (a key's) is found and decoded where it lies: no batch.
    auto found = ravezeveze::Tree(t.store, t.root).find(rowids.front());
    if (!found) return std::unexpected(EngineError::from(found.error()));
    if (*found) {
      if (Status s = scan.load(rowids.front(), (*found)->value); !s) return std::unexpected(s.error());
      if (filter.passes(scan.row())) rows.push_back_taking(scan.row_to_take());
    }
    return rows.finish(t);
  }
  std::uint64_t batch = std::max<std::uint64_t>(need, 1);
  for (std::size_t at = 0; at < rowids.size() && rows.size() < need; at += batch, batch *= 2) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch, rowids.size() - at));
    auto payloads = read_rowids(t.store, t.root, std::span(rowids).subspan(at, n));
    if (!payloads) return std::unexpected(payloads.error());
    for (const auto& [rowid, payload] : payloads->rows) {
      if (Status s = scan.load(rowid, payload); !s) return std::unexpected(s.error());
      if (filter.passes(scan.row())) rows.push_back_taking(scan.row_to_take());
    }
  }
  return rows.finish(t);
}

Result<SelectResult> ordered_topk(TableContext& t, OrderedColIndex& index, const TopK& choice) {
  if (Status s = index.ensure_built(t.scan(), t.columns); !s) return std::unexpected(s.error());
  // Candidates come in the order the final sort gives them (from the top key
  // down, a key's rows by ascending rowid), so without a WHERE to drop rows
  // and with the column's own order, rows past the k-th are cut by LIMIT
  // anyway and need no reading.
  const bool in_order = t.sorts_as_index();
  const bool cut = in_order && !t.where();
  if (in_order) t.unsorted_mask();
  FetchedRows rows(t, in_order);
  Status fetched;
  index.visit_candidates_desc(static_cast<std::uint64_t>(choice.k), choice.bound, [&](std::int64_t rowid) {
    if (cut && rows.size() >= static_cast<std::uint64_t>(choice.k)) return false;
    fetched = t.fetch_into(rowid, rows);
    return fetched.has_value();
  });
  if (!fetched) return std::unexpected(fetched.error());
  return rows.finish(t);
}

// The columns a scan decodes first (WHERE's and ORDER BY's) and those it
// decodes only for rows that are kept (the rest of the select list); the
// star form decodes every column at once.
std::pair<std::optional<std::vector<bool>>, std::vector<bool>> first_and_later(const TableContext& t) {
  if (is_star(t.plan.columns)) return {};
  NameSet first = predicate_columns(t.where());
  for (const auto* k : {&t.plan.order_by, &t.plan.order_by_2})
    if (*k && (*k)->column != "rowid") first.insert((*k)->column);
  NameSet rest;
  for (const std::string& c : t.plan.columns)
    if (c != "rowid" && c != "*" && !first.contains(c)) rest.insert(c);
  return {wanted_mask(t.columns, first), wanted_mask(t.columns, rest)};
}

// ORDER BY with a second key, walked along the first key's buckets: every
// bucket begun is taken whole until `target` rows have passed WHERE, and the
// bounded heap keeps the best `target` of them as a scan would. Rows whose
// keys tie share a bucket, where they come in rowid order, the scan's.
Result<SelectResult> ordered_walk_sorted(TableContext& t, OrderedColIndex& index, std::uint64_t target) {
  auto [mask, later] = first_and_later(t);
  ScanRow scan(t.columns, std::move(mask), std::move(later));
  const auto filter = t.filter_for(scan);
  const RowOrder order(t.plan, t.columns, &scan.row());
  TopRows top(order, target);
  // Once the heap is full, `matched` has reached `target`: a row it turns
  // away need not be counted.
  const auto sort_peeks = SortPeeks::of(order, scan);
  const bool peeks = filter.peeks() || sort_peeks;
  std::uint64_t matched = 0;
  Status fetched;
  ravezeveze::Tree tree(t.store, t.root);
  index.visit_buckets(
      t.plan.order_by->descending, ordered_walk_lower_bound(t.where(), index.column()),
      [&](const OrderKey&, const std::vector<std::int64_t>& rowids) {
        auto walked = tree.find_each(rowids, [&](std::size_t i, std::optional<ravezeveze::ValueRef>& found) {
          if (!found) return true;
          const ravezeveze::ByteView payload = found->value;
          if (peeks && scan.peek(payload)) {
            if (filter.fails_peeked(scan)) return true;
            if (sort_peeks && sort_peeks->passed_over(top, scan)) return true;
          }
          fetched = scan.load(rowids[i], payload);
          if (!fetched) return false;
          if (!filter.passes(scan.row())) return true;
          ++matched;
          fetched = top.offer_scanned(scan, payload);
          return fetched.has_value();
        });
        if (!walked) fetched = std::unexpected(EngineError::from(walked.error()));
        return fetched && matched < target;
      });
  if (!fetched) return std::unexpected(fetched.error());
  return t.finish(top.take());
}

Result<SelectResult> ordered_walk(TableContext& t, OrderedColIndex& index) {
  const std::int64_t limit = *t.bound.limit;
  const std::int64_t target = positive(t.bound.offset) ? saturating_add(limit, *t.bound.offset) : limit;
  if (Status s = index.ensure_built(t.scan(), t.columns); !s) return std::unexpected(s.error());
  if (!t.sorts_as_index()) return ordered_walk_sorted(t, index, static_cast<std::uint64_t>(target));
  // Rows come in their final order: done once enough are gathered.
  FetchedRows rows(t, true);
  t.unsorted_mask();
  const auto enough = [&] { return rows.size() >= static_cast<std::uint64_t>(target); };
  Status fetched;
  const auto bucket = [&](const OrderKey&, const std::vector<std::int64_t>& rowids) {
    const std::span<const std::int64_t> all(rowids);
    // Without a WHERE every row listed passes, as the built index lists
    // each of the table's rows once: OFFSET passes over them unread.
    std::size_t from = 0;
    if (!t.where()) {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(rows.still_skipped(), all.size()));
      rows.pass_over(from);
    }
    // No more looked up at a time than rows are still wanted.
    while (fetched && !enough() && from < all.size()) {
      const std::size_t n = std::min<std::uint64_t>(all.size() - from, target - rows.size());
      fetched = t.read_each(all.subspan(from, n), [&](const Row* row) {
        if (row && t.passes(*row)) rows.push_back(*row);
        return !enough();
      });
      from += n;
    }
    return fetched && !enough();
  };
  const bool descending = t.plan.order_by->descending;
  if (!t.where() && rows.still_skipped() > 0) {
    // Whole buckets first, from the index's running counts.
    const auto [start, before] = index.seek_rows(descending, rows.still_skipped());
    rows.pass_over(before);
    index.visit_buckets_from(descending, start, bucket);
  } else {
    index.visit_buckets(descending, ordered_walk_lower_bound(t.where(), index.column()), bucket);
  }
  if (!fetched) return std::unexpected(fetched.error());
  return rows.finish(t);
}

// LIMIT 0: the output names and no row, the table unread.
SelectResult limit_zero(const TableContext& t) {
  SelectResult result;
  result.names = output_columns(t.plan.columns, t.columns);
  result.examined_rows = false;
  return result;
}

// The rowid of the row `offset` places from the first, when the table's
// rowids have no gap (as many rows as the span of its keys); none otherwise,
// or when the table holds no more rows than that.
Result<std::optional<std::int64_t>> rowid_at_offset(Store& store, std::uint32_t root, std::uint64_t offset) {
  ravezeveze::Tree tree(store, root);
  auto rows = tree.count_cells();
  if (!rows) return std::unexpected(EngineError::from(rows.error()));
  if (*rows <= offset) return std::optional<std::int64_t>();
  auto last = tree.max_key();
  if (!last) return std::unexpected(EngineError::from(last.error()));
  std::optional<std::int64_t> first;
  auto walked = tree.visit_all([&](std::int64_t key, ravezeveze::ByteView) {
    first = key;
    return false;
  });
  if (!walked) return std::unexpected(EngineError::from(walked.error()));
  if (!first || !*last) return std::optional<std::int64_t>();
  const std::uint64_t span = static_cast<std::uint64_t>(**last) - static_cast<std::uint64_t>(*first);
  if (span != *rows - 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(*first) + offset));
}

// Hands action(key, payload) the rows from rowid `from` on, ascending; an
// action's error stops the walk and is the result.
template <class Action>
Status visit_from(Store& store, std::uint32_t root, std::int64_t from, Action& action) {
  Status result;
  auto walked = ravezeveze::Tree(store, root).visit_range(
      from, std::numeric_limits<std::int64_t>::max(), [&](std::int64_t key, ravezeveze::ByteView value) {
        result = action(key, value);
        return result.has_value();
      });
  if (!walked) return std::unexpected(EngineError::from(walked.error()));
  return result;
}

Result<SelectResult> full_scan(TableContext& t) {
  const plan::SelectPlan& plan = t.plan;
  const bool star = is_star(plan.columns);
  auto [mask, later] = first_and_later(t);
  // Under a positive LIMIT only the first LIMIT + OFFSET rows can be
  // answered: without ORDER BY the scan stops there, with it they are the
  // ones kept.
  std::optional<std::uint64_t> keep;
  if (positive(t.bound.limit))
    keep = static_cast<std::uint64_t>(saturating_add(*t.bound.limit, positive(t.bound.offset) ? *t.bound.offset : 0));
  ScanRow scan(t.columns, std::move(mask), std::move(later));
  const auto filter = t.filter_for(scan);
  std::optional<RowOrder> order;
  std::optional<TopRows> top;
  std::optional<SortPeeks> sort_peeks;  // when a row's peek can be judged by its sort columns
  if (plan.order_by) {
    order.emplace(plan, t.columns, &scan.row());
    if (keep) {
      top.emplace(*order, *keep);
      sort_peeks = SortPeeks::of(*order, scan);
    }
  }
  // A row that fails WHERE, or cannot enter the top rows, is passed over
  // from its peeked columns before anything is decoded.
  const bool peeks = filter.peeks() || sort_peeks;

  // Without ORDER BY the rows are final in scan order: OFFSET skips matches
  // and the rest are projected as they come, nothing copied in between.
  SelectResult result;
  result.names = output_columns(plan.columns, t.columns);
  const std::uint64_t skip = !order && positive(t.bound.offset) ? static_cast<std::uint64_t>(*t.bound.offset) : 0;
  std::uint64_t matched = 0;
  std::vector<Row> rows;
  bool stopped = false;
  Projection project(plan.columns, t.columns);
  auto action = [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    if (peeks && scan.peek(payload)) {
      if (filter.fails_peeked(scan)) return {};
      if (sort_peeks && sort_peeks->passed_over(*top, scan)) return {};
    }
    if (Status st = scan.load(rowid, payload); !st) return st;
    if (!filter.passes(scan.row())) return {};
    if (top) return top->offer_scanned(scan, payload);
    if (order) {
      if (Status st = scan.load_later(payload); !st) return st;
      rows.push_back(scan.row());
      return {};
    }
    if (++matched > skip) {
      if (Status st = scan.load_later(payload); !st) return st;
      result.rows.push_back(project(scan.row()));
    }
    if (keep && matched >= *keep) {
      stopped = true;
      return operational_error(kEarlyLimit);
    }
    return {};
  };
  // Without WHERE and ORDER BY every row matches: OFFSET passes over whole
  // leaves by their cell counts, nothing in them read; when the rowids run
  // without a gap, the row at that offset is found by its key.
  const auto count = star ? ravezeveze::ScanCount::WholeTree : ravezeveze::ScanCount::Cells;
  Status s;
  if (skip > 0 && !t.where() && !order) {
    auto start = rowid_at_offset(t.store, t.root, skip);
    if (!start) return std::unexpected(start.error());
    if (*start) {
      matched = skip;
      s = visit_from(t.store, t.root, **start, action);
    } else {
      s = detail::walk_leaves_skipping(t.store, t.root, count, skip, matched, action);
    }
  } else {
    s = detail::walk_leaves(t.store, t.root, count, action);
  }
  if (!s && !stopped) return std::unexpected(s.error());
  if (!order) return result;
  if (top) rows = top->take();
  else order_rows(rows, plan, t.columns);
  if (std::find(plan.columns.begin(), plan.columns.end(), "rowid") != plan.columns.end())
    for (Row& row : rows) resolve_rowid(row);
  apply_offset_limit(rows, t.bound.limit, t.bound.offset);
  result.rows = project_rows(std::move(rows), plan.columns, t.columns);
  return result;
}

// SelectNeeds::ordered_column alone: the executor asks for it without the
// range column, whose search of WHERE it has no use for.
std::optional<std::string> ordered_column_of(const plan::SelectPlan& plan) {
  if ((plan.limit || plan.limit_is_param) && plan.order_by) return plan.order_by->column;
  if ((plan.aggregate == "min" || plan.aggregate == "max") && plan.aggregate_column) return plan.aggregate_column;
  return std::nullopt;
}

}  // namespace

SelectNeeds select_needs(const plan::SelectPlan& plan) {
  SelectNeeds needs;
  // A LIMIT or OFFSET can leave the count's one row out, so a statement with
  // either is always run; so is one with positional parameters, which a
  // count without placeholders refuses as surplus.
  const bool count_shape = plan.source == plan::SelectSource::Table && plan.aggregate == "count" &&
                           !plan.group_by && !plan.order_by && plan.exprs.empty() && !plan.limit &&
                           !plan.limit_is_param && !plan.offset && !plan.offset_is_param;
  if (count_shape && !plan.where_clause && plan.params.empty()) {
    needs.count_memo = CountMemo::Whole;
  } else if (count_shape && plan.params.empty() && !plan.named_params) {
    needs.count_memo = CountMemo::Where;
  }
  needs.ordered_column = ordered_column_of(plan);
  if (plan.source == plan::SelectSource::Table) needs.range_column = range_column(plan.where_clause);
  return needs;
}

namespace {

Result<SelectResult> table_select(const plan::SelectPlan& plan, Store& store, const catalog::Catalog& catalog,
                                  const Roots& roots, IdIndex& id_index, ColIndex* col_index,
                                  OrderedColIndex* ordered_index, IndexAsks* asks, KeyIndex* key_index) {
  auto root = roots.find(plan.table);
  if (root == roots.end()) return operational_error("execute: unknown table " + quote_diag(plan.table));
  auto columns = catalog.column_names(plan.table);
  if (!columns) return std::unexpected(columns.error());
  auto bound = bind_statement(plan, true);
  if (!bound) return std::unexpected(bound.error());
  auto mask = read_mask(plan, *bound, *columns);
  TableContext t{plan, store, root->second, std::move(*columns), std::move(*bound), std::move(mask), std::nullopt};
  const Bound& b = t.bound;

  const RowUse use = select_use(plan, b);
  if (use == RowUse::Count && !t.where()) return count_star(t, RowChoice{});
  // Without a declared index, a key column's order is kept by the key index.
  bool ordered_by_key = false;
  if (!ordered_index && key_index)
    if (const auto column = ordered_column_of(plan); column && key_index->keys(*column)) {
      ordered_index = key_index->ordered(*column);
      ordered_by_key = true;
    }
  auto chosen = choose_rows(store, t.root, t.columns, RowQuery{use, t.where(), b.limit, b.offset, &plan, id_declared_unique(catalog, plan.table)},
                            RowIndexes{&id_index, col_index, ordered_index, asks, key_index, ordered_by_key});
  if (!chosen) return std::unexpected(chosen.error());
  RowChoice& choice = *chosen;
  switch (use) {
    case RowUse::Expressions: return expression_select(t, choice, col_index);
    case RowUse::GroupBy:
      return execute_group_by(plan, store, t.root, t.columns, t.where(), b.limit, b.offset,
                              choice.source == RowSource::Rowids ? &choice.rowids : nullptr,
                              choice.source == RowSource::ColumnGroups ? col_index : nullptr);
    case RowUse::Count: return count_star(t, choice);
    case RowUse::Aggregate:
      if (choice.source == RowSource::OrderedMinMax) return min_max_by_index(t, *ordered_index);
      return aggregate_over_scan(t, choice);
    default: break;
  }
  switch (choice.source) {
    case RowSource::IdEquality:
    case RowSource::IdInList: return id_paths(t, choice.found_ids ? *choice.found_ids : id_index, choice.ids);
    case RowSource::ColumnIndex:
      if (Status s = col_index->ensure_built(t.scan(), t.columns); !s) return std::unexpected(s.error());
      return rowids_path(t, probe_candidates(*col_index, choice.probes));
    case RowSource::Rowids: return rowids_path(t, choice.rowids);
    case RowSource::OrderedTopK: return ordered_topk(t, *ordered_index, choice.top_k);
    case RowSource::OrderedWalk: return ordered_walk(t, *ordered_index);
    case RowSource::OrderedMinMax:
    case RowSource::ColumnGroups:
    case RowSource::Scan: break;
  }
  if (b.limit && *b.limit == 0) return limit_zero(t);
  return full_scan(t);
}

Result<SelectResult> schema_select(const plan::SelectPlan& plan, const catalog::Catalog& catalog) {
  static const std::vector<std::string> kColumns{"type", "name", "tbl_name", "rootpage", "sql"};
  auto bound = bind_statement(plan, false);
  if (!bound) return std::unexpected(bound.error());
  std::vector<Row> rows;
  for (const catalog::SchemaRow& r : catalog.sqlite_master_rows())
    rows.push_back(Row::from_pairs({{"type", Value::text(r.type)},
                                    {"name", Value::text(r.name)},
                                    {"tbl_name", Value::text(r.tbl_name)},
                                    {"rootpage", Value::integer(r.rootpage)},
                                    {"sql", r.sql}}));
  keep_matching(rows, bound->where_ptr());
  if (plan.aggregate)
    return aggregate_scalar(*plan.aggregate, plan.aggregate_column, rows, bound->limit, plan.aggregate_alias);
  return finish_row_pipeline(std::move(rows), plan, kColumns, bound->limit, bound->offset);
}

SelectResult dbstat_select(const plan::SelectPlan& plan, Store& store) {
  auto pages = store.db_size();
  const std::int64_t n = pages ? static_cast<std::int64_t>(*pages) : 0;
  const std::string name = plan.aggregate_column.value_or("pgsize");
  SelectResult result;
  result.names = {name};
  result.rows.push_back({{name, Value::integer(n * 4096)}});
  result.examined_rows = false;
  return result;
}

}  // namespace

Result<SelectResult> execute_select_instrumented(const plan::SelectPlan& plan, Store& store,
                                                 const catalog::Catalog& catalog, const Roots& roots,
                                                 IdIndex& id_index, ColIndex* col_index,
                                                 OrderedColIndex* ordered_index, IndexAsks* asks,
                                                 KeyIndex* key_index) {
  switch (plan.source) {
    case plan::SelectSource::Dbstat: return dbstat_select(plan, store);
    case plan::SelectSource::Schema: return schema_select(plan, catalog);
    case plan::SelectSource::Table: break;
  }
  return table_select(plan, store, catalog, roots, id_index, col_index, ordered_index, asks, key_index);
}

Result<SelectResult> execute_select(const plan::SelectPlan& plan, Store& store, const catalog::Catalog& catalog,
                                    const Roots& roots, IdIndex& id_index, ColIndex* col_index,
                                    OrderedColIndex* ordered_index, IndexAsks* asks, KeyIndex* key_index) {
  auto r =
      execute_select_instrumented(plan, store, catalog, roots, id_index, col_index, ordered_index, asks, key_index);
  if (r) r->examined_rows = true;
  return r;
}

}  // namespace vazizuvaruv::exec

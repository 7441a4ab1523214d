// The row-source chooser. The order of the checks is the order of the
// sources' cost: an id, the listed rows of one value, an ordered walk, the
// scan. The index paths that plain SELECTs and UPDATEs have always had come
// first, where they always did; the exact answers are tried after them.
// Each index is read only where the statement may build it (see the header).
#include "exec/chooser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/ascii.h"
#include "exec/plain_path.h"

namespace vazizuvaruv::exec {

using ast::Expr;

bool IndexAsks::asked_before(const OrderedColIndex& index) {
  if (ordered_ == index.column()) return true;
  ordered_ = index.column();
  return false;
}

namespace {

bool positive(std::optional<std::int64_t> v) { return v && *v > 0; }

// Whether the statement may read an index: built, or built by it now. Each
// index is decided once a statement, and only where it would serve, so that
// a statement that reads none leaves no ask behind.
class MayRead {
 public:
  MayRead(IndexAsks* asks, bool never_build_id) : asks_(asks), never_build_id_(never_build_id) {}
  bool operator()(const IdIndex& index) {
    if (never_build_id_ && !index.built()) id_ = false;
    return decide(index, id_);
  }
  bool operator()(const ColIndex& index) { return decide(index, col_); }
  bool operator()(const OrderedColIndex& index) { return decide(index, ordered_); }
  bool operator()(const KeyIndex& index) { return decide(index, key_); }
  // Whether an index that lists rows by value (id, column or key) would
  // have served but may not be built.
  bool passed_over_listing() const { return id_ == false || col_ == false || key_ == false; }
  // Whether the id index would have served but is left to the next
  // statement that wants it, which may build it.
  bool id_put_off() const { return id_ == false && !never_build_id_; }

 private:
  template <class Index>
  bool decide(const Index& index, std::optional<bool>& decided) {
    if (index.built() || !asks_) return true;
    if (!decided) decided = asks_->asked_before(index);
    return *decided;
  }

  IndexAsks* asks_;
  bool never_build_id_;
  std::optional<bool> id_, col_, ordered_, key_;
};

RowChoice source(RowSource kind, std::vector<std::string> ids = {}, std::vector<Probe> probes = {}) {
  RowChoice c;
  c.source = kind;
  c.ids = std::move(ids);
  c.probes = std::move(probes);
  return c;
}

bool is_eq(const std::string& op) { return op == "=" || op == "=="; }

bool is_id_column(const ast::ExprBox& e) {
  const auto* c = e->as<Expr::Column>();
  return c && c->name == "id";
}

const Value* text_literal(const ast::ExprBox& e) {
  const auto* l = e->as<Expr::Literal>();
  return l && l->value.tag() == Value::Tag::Text ? &l->value : nullptr;
}

// Whether `leaf` holds for each member of an OR-chain, tried left to
// right until one fails. A loop, not recursion: the chain is as long as the
// statement makes it.
template <class F>
bool each_disjunct(const Expr& e, F&& leaf) {
  ast::WalkStack<const Expr*> stack;
  stack.push_back(&e);
  while (!stack.empty()) {
    const Expr* x = stack.pop();
    if (const auto* b = x->as<Expr::Binary>(); b && base::ascii_iequals(b->op, "OR")) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else if (!leaf(*x)) {
      return false;
    }
  }
  return true;
}

// The id texts of `id = 'text'` (either way round), `id IN ('text', ...)`
// or an OR of such: a row passes it only when its id equals one of them.
std::optional<std::vector<std::string>> id_texts(const Expr& e) {
  std::vector<std::string> ids;
  const bool all = each_disjunct(e, [&](const Expr& x) {
    if (const auto* b = x.as<Expr::Binary>()) {
      if (!is_eq(b->op)) return false;
      const Value* v = text_literal(b->right);
      if (!v || !is_id_column(b->left)) v = is_id_column(b->right) ? text_literal(b->left) : nullptr;
      if (!v) return false;
      ids.push_back(v->as_text());
      return true;
    }
    const auto* l = x.as<Expr::InList>();
    if (!l || l->items.empty() || !is_id_column(l->expr)) return false;
    for (const ast::ExprBox& item : l->items) {
      const Value* v = text_literal(item);
      if (!v) return false;
      ids.push_back(v->as_text());
    }
    return true;
  });
  if (!all) return std::nullopt;
  return ids;
}

// The conjuncts of WHERE's AND-chain, left to right.
std::vector<const Expr*> conjuncts(const Expr& where) {
  std::vector<const Expr*> out;
  for_each_conjunct(where, [&](const Expr& e) { out.push_back(&e); });
  return out;
}

// The first conjunct of WHERE's AND-chain that id_texts reads; its texts
// go to `texts` when given, so that a caller reads them only once.
const Expr* id_conjunct(const Expr& where, std::vector<std::string>* texts = nullptr) {
  const Expr* found = nullptr;
  for_each_conjunct(where, [&](const Expr& e) {
    if (found) return;
    if (auto ids = id_texts(e)) {
      if (texts) *texts = std::move(*ids);
      found = &e;
    }
  });
  return found;
}

// Whether `column = value` holds for exactly the rows whose stored value
// has the value's index tag. A text compares equal to a number when it
// spells one, so only a text that spells none qualifies; a blob equals only
// a blob; NULL equals nothing, as the probe finds nothing.
bool probe_is_exact(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null:
    case Value::Tag::Blob: return true;
    case Value::Tag::Text:
      return !catalog::parse_i64_text(value.as_text()) && !catalog::parse_float_text(value.as_text());
    default: return false;
  }
}

// The ascending rowids the id index holds for `ids`, when it is exact for
// this table.
Result<std::optional<RowChoice>> exact_ids(Store& store, std::uint32_t root,
                                           const std::vector<std::string>& table_columns, const Expr& where,
                                           IdIndex& index, MayRead& may_read) {
  std::vector<std::string> ids;
  if (!id_conjunct(where, &ids) || !may_read(index)) return std::optional<RowChoice>();
  auto unique = ids_are_unique_texts(store, root, table_columns, index);
  if (!unique) return std::unexpected(unique.error());
  if (!*unique) return std::optional<RowChoice>();
  RowChoice c;
  c.source = RowSource::Rowids;
  c.by_unique_ids = true;
  for (const std::string& id : ids)
    if (auto r = index.lookup(id)) c.rowids.push_back(*r);
  std::sort(c.rowids.begin(), c.rowids.end());
  c.rowids.erase(std::unique(c.rowids.begin(), c.rowids.end()), c.rowids.end());
  return std::optional<RowChoice>(std::move(c));
}

// Keeps of `rowids` only those a shorter sorted `other` holds too: `other`
// lists every row that passes one of WHERE's conjuncts (perhaps more), so
// a row outside it cannot pass WHERE.
void narrow_to(std::vector<std::int64_t>& rowids, const std::vector<std::int64_t>& other) {
  if (other.size() >= rowids.size()) return;
  if (!std::is_sorted(rowids.begin(), rowids.end())) std::sort(rowids.begin(), rowids.end());
  std::vector<std::int64_t> both;
  for (std::int64_t r : other)
    if (std::binary_search(rowids.begin(), rowids.end(), r)) both.push_back(r);
  rowids = std::move(both);
}

// The first of the ascending [first, last) not below `value`, found by
// doubling steps from `first`, then halving: a search that goes on from
// where the last one stopped costs what the distance between them costs.
template <class It>
It gallop_lower_bound(It first, It last, std::int64_t value) {
  std::size_t step = 1;
  It lo = first;
  while (static_cast<std::size_t>(last - lo) > step && lo[step] < value) {
    lo += step;
    step *= 2;
  }
  return std::lower_bound(lo, last - lo > static_cast<std::ptrdiff_t>(step) ? lo + step + 1 : last, value);
}

// Keeps of `rows` those one of the ascending `lists` holds, each found by
// a search in each list that starts where the row before it stopped while
// rows ascend: cheaper than gathering the lists or reading the rows.
template <class List>
void keep_listed(std::vector<std::int64_t>& rows, const std::vector<const List*>& lists) {
  using It = decltype(lists.front()->begin());
  std::vector<It> from;
  from.reserve(lists.size());
  for (const List* list : lists) from.push_back(list->begin());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t r = rows[i];
    // rows[i - 1] is as given: a kept row moves only down, to its own place at most.
    if (i > 0 && r < rows[i - 1])
      for (std::size_t k = 0; k < lists.size(); ++k) from[k] = lists[k]->begin();
    bool held = false;
    for (std::size_t k = 0; k < lists.size(); ++k) {
      from[k] = gallop_lower_bound(from[k], lists[k]->end(), r);
      held = held || (from[k] != lists[k]->end() && *from[k] == r);
    }
    if (held) rows[kept++] = r;
  }
  rows.resize(kept);
}

bool all_exact(const std::vector<Probe>& probes) {
  return std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return probe_is_exact(p.second); });
}

// How many rows the probes list, duplicates counted, nothing gathered.
std::size_t listed(const ColIndex& index, const std::vector<Probe>& probes) {
  std::size_t n = 0;
  for (const auto& [column, value] : probes) n += index.probe(column, value).size();
  return n;
}

// Keeps of the ascending `rows` those the probes list, each found in the
// index's own lists by halving where every list is ascending (a write may
// append out of order); otherwise only a shorter list, gathered, narrows.
void narrow_by(std::vector<std::int64_t>& rows, const ColIndex& index, const std::vector<Probe>& probes) {
  std::vector<const std::vector<std::int64_t>*> lists;
  for (const auto& [column, value] : probes) {
    const std::vector<std::int64_t>& list = index.probe(column, value);
    if (!std::is_sorted(list.begin(), list.end())) {
      if (listed(index, probes) < rows.size()) narrow_to(rows, probe_candidates(index, probes));
      return;
    }
    lists.push_back(&list);
  }
  keep_listed(rows, lists);
}

// The rows a built column index names for the probes, narrowed by the exact
// conjuncts of WHERE on indexed columns (an equality, an IN list or their
// OR, which holds for exactly the rows its probes list): an AND of indexed
// equalities reads only the rows all of them list. Exact probes list every
// row that can pass WHERE, as each exact conjunct does, so then the
// shortest list is gathered and the others narrow it; other probes keep
// their own answer, the rows they list. `named` takes how many the probes
// list.
std::vector<std::int64_t> narrowed_probe_rows(const Expr& where, const ColIndex& index,
                                              const std::vector<Probe>& probes, std::size_t* named = nullptr) {
  std::size_t least = listed(index, probes);
  if (named) *named = least;
  std::vector<std::vector<Probe>> exact;
  for (const Expr* c : conjuncts(where)) {
    std::optional<std::vector<Probe>> p = indexed_in_columns(c, index);
    if (p && all_exact(*p)) exact.push_back(std::move(*p));
  }
  const std::vector<Probe>* from = &probes;
  if (all_exact(probes))
    for (const std::vector<Probe>& p : exact)
      if (const std::size_t n = listed(index, p); n < least) from = &p, least = n;
  std::vector<std::int64_t> rows = probe_candidates(index, *from);
  // The conjunct the probes came from lists just those rows again: narrowing
  // by it would search every row in its own list for nothing.
  const bool from_probes = from == &probes;
  for (const std::vector<Probe>& p : exact)
    if (&p != from && !rows.empty() && !(from_probes && listed(index, p) == least)) narrow_by(rows, index, p);
  return rows;
}

// Whether WHERE holds exactly for the rows the probes name: nothing but
// equalities and IN lists of literals on indexed columns joined by OR.
bool probes_cover(const Expr& where, const ColIndex& index) {
  const auto& cols = index.columns();
  auto indexed = [&](const ast::ExprBox& e) {
    const auto* c = e->as<Expr::Column>();
    return c && std::find(cols.begin(), cols.end(), c->name) != cols.end();
  };
  auto literal = [](const ast::ExprBox& e) { return e->as<Expr::Literal>() != nullptr; };
  std::vector<const Expr*> stack{&where};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<Expr::Binary>()) {
      if (b->op == "OR") {
        stack.push_back(b->left.get());
        stack.push_back(b->right.get());
        continue;
      }
      if (is_eq(b->op) && ((indexed(b->left) && literal(b->right)) || (literal(b->left) && indexed(b->right))))
        continue;
      return false;
    }
    const auto* l = e->as<Expr::InList>();
    if (!l || !indexed(l->expr) || !std::all_of(l->items.begin(), l->items.end(), literal)) return false;
  }
  return true;
}

Result<std::optional<RowChoice>> exact_probes(Store& store, std::uint32_t root,
                                              const std::vector<std::string>& table_columns, const Expr& where,
                                              ColIndex& index, MayRead& may_read) {
  std::optional<std::vector<Probe>> probes = indexed_in_columns(&where, index);
  if (!probes) return std::optional<RowChoice>();
  for (const auto& [column, value] : *probes)
    if (!probe_is_exact(value)) return std::optional<RowChoice>();
  if (!may_read(index)) return std::optional<RowChoice>();
  if (Status s = index.ensure_built(column_scan(store, root, table_columns), table_columns); !s)
    return std::unexpected(s.error());
  RowChoice c;
  c.source = RowSource::Rowids;
  c.rowids = narrowed_probe_rows(where, index, *probes);
  c.whole_where = probes_cover(where, index);
  return std::optional<RowChoice>(std::move(c));
}

// The key column and values of `col = literal` (either way round), `col IN
// (literals)`, or an OR of such on one key column: a row passes it only when
// its value equals one of them. False for anything else.
bool key_equalities(const Expr& e, const KeyIndex& index, const std::string*& column, std::vector<Value>& values) {
  auto key_column = [&](const ast::ExprBox& x) -> const std::string* {
    const auto* c = x->as<Expr::Column>();
    return c && index.keys(c->name) ? &c->name : nullptr;
  };
  return each_disjunct(e, [&](const Expr& x) {
    const std::string* col = nullptr;
    if (const auto* b = x.as<Expr::Binary>()) {
      if (!is_eq(b->op)) return false;
      const auto* l = b->right->as<Expr::Literal>();
      col = l ? key_column(b->left) : nullptr;
      if (!col && (l = b->left->as<Expr::Literal>())) col = key_column(b->right);
      if (!col) return false;
      values.push_back(l->value);
    } else if (const auto* in = x.as<Expr::InList>(); in && !in->items.empty()) {
      col = key_column(in->expr);
      if (!col) return false;
      for (const ast::ExprBox& item : in->items) {
        const auto* lit = item->as<Expr::Literal>();
        if (!lit) return false;
        values.push_back(lit->value);
      }
    } else {
      return false;
    }
    if (column && *column != *col) return false;
    column = col;
    return true;
  });
}

// The equalities, IN lists and ORs of them on key columns among WHERE's
// conjuncts: (column, values) each.
std::vector<std::pair<std::string, std::vector<Value>>> key_conjuncts(const Expr& where, const KeyIndex& index) {
  std::vector<std::pair<std::string, std::vector<Value>>> out;
  for (const Expr* e : conjuncts(where)) {
    const std::string* column = nullptr;
    std::vector<Value> values;
    if (key_equalities(*e, index, column, values)) out.push_back({*column, std::move(values)});
  }
  return out;
}

// The rows the key index names for the most selective key conjunct of
// WHERE, ascending: every row that passes it, and some that may not.
Result<std::optional<RowChoice>> exact_keys(Store& store, std::uint32_t root,
                                            const std::vector<std::string>& table_columns, const Expr& where,
                                            KeyIndex& index, MayRead& may_read) {
  const auto found = key_conjuncts(where, index);
  if (found.empty() || !may_read(index)) return std::optional<RowChoice>();
  if (Status s = index.ensure_built(column_scan(store, root, table_columns), table_columns); !s)
    return std::unexpected(s.error());
  // The conjunct that may name the fewest rows gives them; each other one
  // keeps those it lists too, found by binary search in its lists, which
  // costs less than gathering them or reading the rows.
  std::vector<std::vector<const KeyRowids*>> lists(found.size());
  std::size_t first = 0, fewest = SIZE_MAX;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::size_t bound = 0;
    for (const Value& v : found[i].second)
      for (const KeyRowids* l : index.lists(found[i].first, v)) {
        lists[i].push_back(l);
        bound += l->size();
      }
    if (bound < fewest) first = i, fewest = bound;
  }
  std::vector<std::int64_t> best;
  best.reserve(fewest);
  for (const KeyRowids* l : lists[first]) best.insert(best.end(), l->begin(), l->end());
  if (lists[first].size() > 1) {
    std::sort(best.begin(), best.end());
    best.erase(std::unique(best.begin(), best.end()), best.end());
  }
  for (std::size_t i = 0; i < found.size() && !best.empty(); ++i)
    if (i != first) keep_listed(best, lists[i]);
  // Rows read one by one cost more than a scan's once they are many.
  if (best.size() > index.rows() / 4 + 8) return std::optional<RowChoice>();
  RowChoice c;
  c.source = RowSource::Rowids;
  c.rowids = std::move(best);
  return std::optional<RowChoice>(std::move(c));
}

// A value of the bucket's key: every row the bucket lists holds a value the
// key's comparisons treat as this one (numbers of one bucket are equal).
Value bucket_value(const OrderKey& key) {
  switch (key.key.v.index()) {
    case 1: return Value::integer(std::get<1>(key.key.v));
    case 2: return Value::real(std::get<2>(key.key.v));
    case 3: return Value::text(std::get<3>(key.key.v));
    case 4: return Value::blob(std::get<4>(key.key.v));
    default: return Value::null();
  }
}

bool is_nan_key(const OrderKey& key) {
  return key.cls == 1 && key.key.v.index() == 2 && std::isnan(std::get<2>(key.key.v));
}

// Whether a row of the bucket may pass the comparison, judged as a scan
// judges a row holding the bucket's value. A text that spells a number meets
// an INTEGER row as an integer and a REAL row as a float, so it may pass for
// a bucket of numbers either way; there `exact` turns false.
bool bucket_may_pass(const OrderKey& key, const RangeBound& b, const std::string& column, bool& exact) {
  if (key.cls == 1 && b.literal.tag() == Value::Tag::Text &&
      (parse_i64_text(b.literal.as_text()) || parse_float_text(b.literal.as_text()))) {
    exact = false;
    return true;
  }
  return eval_predicate(*b.test, Row::from_pairs({{column, bucket_value(key)}}));
}

// The buckets of one class of values, narrowed by the bounds whose literal
// is of that class, those of the other bounds to be checked bucket by bucket.
// The map orders a class's values as sql_compare does, apart from NaN,
// which the map puts after every other number and is kept apart.
struct BucketSpan {
  OrderedColIndex::Map::const_iterator from, to;
  std::vector<const RangeBound*> checked;
};

BucketSpan narrowed(const OrderedColIndex::Map& map, OrderedColIndex::Map::const_iterator from,
                    OrderedColIndex::Map::const_iterator to, OrderClass cls, const std::vector<RangeBound>& bounds) {
  BucketSpan span{from, to, {}};
  std::optional<OrderedColIndex::Lower> lo, hi;  // hi: `strict` for `<`
  for (const RangeBound& b : bounds) {
    OrderKey k = order_key(b.literal);
    if (k.cls != cls || is_nan_key(k)) {
      span.checked.push_back(&b);
      continue;
    }
    const bool lower = b.op[0] == '>';
    const bool strict = b.op.size() == 1;
    std::optional<OrderedColIndex::Lower>& end = lower ? lo : hi;
    // The tighter of two: the higher lower bound, the lower upper bound.
    if (!end || (lower ? total_order_less(end->key, k) : total_order_less(k, end->key)))
      end = OrderedColIndex::Lower{std::move(k), strict};
    else if (!total_order_less(k, end->key) && !total_order_less(end->key, k))
      end->strict = end->strict || strict;
  }
  if (lo && hi &&
      (total_order_less(hi->key, lo->key) ||
       (!total_order_less(lo->key, hi->key) && (lo->strict || hi->strict)))) {
    span.to = span.from;  // no value lies between them
    return span;
  }
  if (lo) span.from = lo->strict ? map.upper_bound(lo->key) : map.lower_bound(lo->key);
  if (hi) span.to = hi->strict ? map.lower_bound(hi->key) : map.upper_bound(hi->key);
  return span;
}

// The rows the comparisons of the ordered index's column with literals leave
// (see range_bounds_on): within each class of values the buckets between the
// bounds of that class, and of the rest those whose value may pass every
// bound. NULL passes no comparison; an IS NULL takes the NULL bucket alone.
// When WHERE holds nothing but the bounds
// and every bucket taken passes them whole, those are exactly its rows.
// None when there are more than an eighth of the table's rows: reading them
// one by one would cost more than the scan. When only the first `need`
// matches are wanted in rowid order, the scan stops after about
// need * n / k rows of the table's n, while the k candidates are gathered
// and sorted whole: then none past about sqrt(2 * need * n) candidates.
// A COUNT(*) (`count_only`) of exactly those rows only counts them.
Result<std::optional<RowChoice>> ordered_range(Store& store, std::uint32_t root,
                                               const std::vector<std::string>& table_columns, const Expr& where,
                                               OrderedColIndex& index, std::optional<std::uint64_t> need,
                                               bool count_only, MayRead& may_read) {
  bool exact = true;
  const std::vector<RangeBound> bounds = range_bounds_on(&where, index.column(), &exact);
  if (bounds.empty() || !may_read(index)) return std::optional<RowChoice>();
  if (Status s = index.ensure_built(column_scan(store, root, table_columns), table_columns); !s)
    return std::unexpected(s.error());
  // The built index lists each row once: its count is the table's, without
  // a walk of the leaves (which a refreshed reader may no longer hold).
  const std::uint64_t rows = index.listed_rows();
  std::uint64_t most = rows / 8;
  if (need)
    most = std::min(most, static_cast<std::uint64_t>(std::sqrt(2.0 * static_cast<double>(*need) *
                                                               static_cast<double>(rows))));
  const OrderedColIndex::Map& map = index.map();
  // The classes lie in order: NULL, numbers (NaN last), texts, blobs.
  const auto numbers = map.upper_bound(OrderKey{0, SortKey{SortKey::Null{}}});
  std::vector<BucketSpan> spans;
  if (std::any_of(bounds.begin(), bounds.end(), [](const RangeBound& b) { return b.op == kIsNullBound; })) {
    // Only NULL is NULL; it passes the comparisons beside it never.
    spans.push_back(BucketSpan{map.begin(), numbers, {}});
    for (const RangeBound& b : bounds) spans.back().checked.push_back(&b);
  } else {
    const auto nans = map.lower_bound(OrderKey{1, SortKey{std::numeric_limits<double>::quiet_NaN()}});
    const auto texts = map.lower_bound(OrderKey{2, SortKey{std::string()}});
    const auto blobs = map.lower_bound(OrderKey{3, SortKey{ravezeveze::Bytes()}});
    BucketSpan nan_span{nans, texts, {}};
    for (const RangeBound& b : bounds) nan_span.checked.push_back(&b);
    spans = {narrowed(map, numbers, nans, 1, bounds), std::move(nan_span), narrowed(map, texts, blobs, 2, bounds),
             narrowed(map, blobs, map.end(), 3, bounds)};
  }
  std::vector<const std::vector<std::int64_t>*> taken;
  std::uint64_t k = 0;
  for (const BucketSpan& span : spans)
    for (auto it = span.from; it != span.to; ++it) {
      if (!std::all_of(span.checked.begin(), span.checked.end(),
                       [&](const RangeBound* b) { return bucket_may_pass(it->first, *b, index.column(), exact); }))
        continue;
      if ((k += it->second.size()) > most) return std::optional<RowChoice>();
      taken.push_back(&it->second);
    }
  RowChoice c;
  c.source = RowSource::Rowids;
  c.whole_where = exact;
  if (count_only && exact) {
    c.counted = k;
    return std::optional<RowChoice>(std::move(c));
  }
  c.rowids.reserve(k);
  for (const auto* rowids : taken) c.rowids.insert(c.rowids.end(), rowids->begin(), rowids->end());
  std::sort(c.rowids.begin(), c.rowids.end());
  return std::optional<RowChoice>(std::move(c));
}

// ---- the kept paths' answers without their index

// The highest rowid holding each of `ids` as its Text id, found by one scan
// of the id column: the rows a built id index names for them.
Result<IdIndex> id_holders_by_scan(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                   const std::vector<std::string>& ids) {
  auto holders = std::make_shared<IdIndex::Map>();
  if (const auto pos = build_columns::column_position(table_columns, "id")) {
    std::unordered_set<std::string_view> wanted;
    if (ids.size() > 1) wanted.insert(ids.begin(), ids.end());
    std::vector<bool> mask(table_columns.size(), false);
    mask[*pos] = true;
    Status s = column_scan(store, root, table_columns)(mask, [&](std::int64_t rowid, const std::vector<Value>& values) {
      if (*pos >= values.size() || values[*pos].tag() != Value::Tag::Text) return;
      const std::string& id = values[*pos].as_text();
      if (ids.size() == 1 ? id == ids.front() : wanted.contains(id)) (*holders)[id] = rowid;  // the last is the highest
    });
    if (!s) return std::unexpected(s.error());
  }
  return IdIndex::from_parts(std::move(holders), true);
}

// The ascending rowids of the rows whose value in a probe's column has that
// probe's key, found by one scan of those columns: the rows a built column
// index names for the probes.
Result<std::vector<std::int64_t>> probed_by_scan(Store& store, std::uint32_t root,
                                                 const std::vector<std::string>& table_columns,
                                                 const std::vector<Probe>& probes) {
  std::vector<std::pair<std::size_t, const Value*>> keys;  // (column position, probe value)
  std::vector<bool> mask(table_columns.size(), false);
  for (const auto& [column, value] : probes) {
    const auto pos = build_columns::column_position(table_columns, column);
    if (!pos || value.is_null()) continue;
    keys.emplace_back(*pos, &value);
    mask[*pos] = true;
  }
  std::vector<std::int64_t> rowids;
  if (keys.empty()) return rowids;
  Status s = column_scan(store, root, table_columns)(mask, [&](std::int64_t rowid, const std::vector<Value>& values) {
    for (const auto& [pos, probe] : keys)
      if (pos < values.size() && same_column_key(values[pos], *probe)) {
        rowids.push_back(rowid);
        return;
      }
  });
  if (!s) return std::unexpected(s.error());
  return rowids;
}

// A kept path (see kept_source), or where the statement may not build its
// index, the same answer from a scan: the rows the index would name, or the
// plain scan where that gives the path's answer. None when the scan's rows
// are the answer and another source may serve them (a MIN or MAX).
Result<std::optional<RowChoice>> kept_or_scan(Store& store, std::uint32_t root,
                                              const std::vector<std::string>& table_columns, const RowQuery& q,
                                              RowChoice kept, RowIndexes ix, MayRead& may_read) {
  switch (kept.source) {
    case RowSource::OrderedMinMax:
      if (may_read(*ix.ordered)) return std::optional<RowChoice>(std::move(kept));
      return std::optional<RowChoice>();
    case RowSource::IdEquality:
    case RowSource::IdInList: {
      if (may_read(*ix.id)) return std::optional<RowChoice>(std::move(kept));
      auto holders = id_holders_by_scan(store, root, table_columns, kept.ids);
      if (!holders) return std::unexpected(holders.error());
      if (q.use != RowUse::Update) {
        kept.found_ids = std::move(*holders);
        return std::optional<RowChoice>(std::move(kept));
      }
      // An UPDATE takes the rows of its ids in rowid order, as they are listed.
      RowChoice c;
      c.source = RowSource::Rowids;
      for (const auto& [id, rowid] : holders->map()) c.rowids.push_back(rowid);
      std::sort(c.rowids.begin(), c.rowids.end());
      c.rowids.erase(std::unique(c.rowids.begin(), c.rowids.end()), c.rowids.end());
      return std::optional<RowChoice>(std::move(c));
    }
    case RowSource::ColumnIndex: {
      if (may_read(*ix.col)) return std::optional<RowChoice>(std::move(kept));
      // Exact probes name the rows that pass them, as the scan finds them.
      if (std::all_of(kept.probes.begin(), kept.probes.end(), [](const Probe& p) { return probe_is_exact(p.second); }))
        return std::optional<RowChoice>(RowChoice{});
      auto rowids = probed_by_scan(store, root, table_columns, kept.probes);
      if (!rowids) return std::unexpected(rowids.error());
      RowChoice c;
      c.source = RowSource::Rowids;
      c.rowids = std::move(*rowids);
      return std::optional<RowChoice>(std::move(c));
    }
    default: return std::optional<RowChoice>(std::move(kept));
  }
}

}  // namespace

Result<bool> ids_are_unique_texts(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                  IdIndex& index) {
  // The scan is made only to be run: a built index needs none.
  if (!index.built())
    if (Status s = index.ensure_built(column_scan(store, root, table_columns), table_columns); !s)
      return std::unexpected(s.error());
  if (!index.rows()) {
    auto rows = count_rows_no_decode(store, root);
    if (!rows) return std::unexpected(rows.error());
    index.set_rows(*rows);
  }
  return *index.one_row_per_id();
}

namespace {

// The index paths whose answers are their own (see the header); nothing is
// built. Scan when none serves.
RowChoice kept_source(const RowQuery& q, bool has_id, const ColIndex* col, const OrderedColIndex* ordered) {
  const Expr* where = q.where;
  const plan::SelectPlan* plan = q.plan;
  if (q.use == RowUse::Aggregate && plan && ordered && (plan->aggregate == "min" || plan->aggregate == "max") &&
      plan->aggregate_column && *plan->aggregate_column == ordered->column())
    return source(RowSource::OrderedMinMax);
  if ((q.use == RowUse::Rows && where && positive(q.limit)) || (q.use == RowUse::Update && has_id))
    if (auto id = extract_id_eq(where)) return source(RowSource::IdEquality, {std::move(*id)});
  if (q.use == RowUse::Rows || (q.use == RowUse::Update && has_id))
    if (auto ids = extract_id_in(where)) return source(RowSource::IdInList, std::move(*ids));
  if ((q.use == RowUse::Rows || q.use == RowUse::Expressions || q.use == RowUse::Update) && col && where)
    if (auto probes = indexed_in_columns(where, *col)) return source(RowSource::ColumnIndex, {}, std::move(*probes));
  return RowChoice{};
}

// A plain SELECT's ordered paths: the top buckets, or a walk in ORDER BY order.
RowChoice ordered_source(const RowQuery& q, const OrderedColIndex* ordered) {
  const plan::SelectPlan* plan = q.plan;
  if (q.use != RowUse::Rows || !plan || !ordered) return RowChoice{};
  if (auto top_k = extract_ordered_topk(*plan, q.where, ordered->column(), q.limit, q.offset)) {
    RowChoice c = source(RowSource::OrderedTopK);
    c.top_k = std::move(*top_k);
    return c;
  }
  // With a second key the walk still takes whole buckets of the first, in
  // its order, and the rows gathered are then sorted by both keys.
  if (plan->order_by && positive(q.limit) && plan->order_by->column == ordered->column() &&
      !plan->order_by->as_datetime)
    return source(RowSource::OrderedWalk);
  return RowChoice{};
}

}  // namespace

bool id_declared_unique(const catalog::Catalog& catalog, std::string_view table) {
  auto cols = catalog.get(table);
  if (!cols) return false;
  std::size_t keys = 0;
  bool id_key = false, id_unique = false;
  for (const catalog::ColumnMeta& c : **cols) {
    keys += c.primary_key;
    if (c.name != "id") continue;
    id_key = c.primary_key;
    id_unique = c.unique;
  }
  return id_unique || (id_key && keys == 1);
}

std::vector<std::string> key_columns(const catalog::Catalog& catalog, std::string_view table) {
  std::vector<std::string> out;
  if (auto cols = catalog.get(table))
    for (const catalog::ColumnMeta& c : **cols)
      if (c.primary_key || c.unique) out.push_back(c.name);
  return out;
}

RowUse select_use(const plan::SelectPlan& plan, const Bound& b) {
  if (!b.exprs.empty()) return RowUse::Expressions;
  if (plan.group_by) return RowUse::GroupBy;
  if (plan.aggregate == "count" && !plan.order_by) return RowUse::Count;
  if (plan.aggregate) return RowUse::Aggregate;
  return RowUse::Rows;
}

namespace {

Result<RowChoice> choose_source(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                const RowQuery& q, RowIndexes ix, MayRead& may_read) {
  // Only a column index built already: whether its lists can serve is
  // known only once built (a near-unique indexed column makes them too
  // many), and a build it then refuses costs a hundred scans.
  if (q.use == RowUse::GroupBy && !q.where && q.plan && ix.col && ix.col->built() &&
      groups_listed_by_index(*q.plan, table_columns, *ix.col))
    return source(RowSource::ColumnGroups);
  RowChoice kept = kept_source(q, ix.id != nullptr, ix.col, ix.ordered);
  // MIN/MAX walks the ordered index until a row passes WHERE: about n / k
  // rows when k of the table's n rows pass. When the column index lists
  // those k rows exactly and k * k < n, reading them costs less.
  if (kept.source == RowSource::OrderedMinMax && q.where && ix.col) {
    auto c = exact_probes(store, root, table_columns, *q.where, *ix.col, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c) {
      auto rows = count_rows_no_decode(store, root);
      if (!rows) return std::unexpected(rows.error());
      const std::uint64_t k = (*c)->rowids.size();
      if (k * k < *rows) return std::move(**c);
    }
  }
  // Exact probes give the scan's rows, so an exact id answer may stand in
  // for them.
  const bool probes_exact = kept.source == RowSource::ColumnIndex &&
                            std::all_of(kept.probes.begin(), kept.probes.end(),
                                        [](const Probe& p) { return probe_is_exact(p.second); });
  if (probes_exact && ix.id && (ix.id->built() || q.id_declared_unique)) {
    auto c = exact_ids(store, root, table_columns, *q.where, *ix.id, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c) return std::move(**c);
  }
  if (kept.source != RowSource::Scan) {
    auto c = kept_or_scan(store, root, table_columns, q, std::move(kept), ix, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c && (*c)->source == RowSource::ColumnIndex && conjuncts(*q.where).size() > 1) {
      // The probes' own rows, of which only those a shorter exact conjunct
      // lists can pass.
      if (Status s = ix.col->ensure_built(column_scan(store, root, table_columns), table_columns); !s)
        return std::unexpected(s.error());
      std::size_t named = 0;
      std::vector<std::int64_t> rows = narrowed_probe_rows(*q.where, *ix.col, (*c)->probes, &named);
      if (rows.size() < named) {
        RowChoice narrowed;
        narrowed.source = RowSource::Rowids;
        narrowed.rowids = std::move(rows);
        return narrowed;
      }
    }
    if (*c) return std::move(**c);
  }
  // A plain SELECT under LIMIT 0 reads nothing; COUNT(*) without WHERE
  // reads the cell count.
  const bool reads = q.where && !(q.use == RowUse::Rows && q.limit && *q.limit == 0);
  if (reads && ix.id && (ix.id->built() || q.id_declared_unique)) {
    auto c = exact_ids(store, root, table_columns, *q.where, *ix.id, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c) return std::move(**c);
  }
  // The id index put off answers the id equality next time: asking the key
  // index too would have the next statement after a drop of the id index
  // (a refresh's) build the key index beside it, a second map of every id.
  if (reads && ix.key && !may_read.id_put_off()) {
    auto c = exact_keys(store, root, table_columns, *q.where, *ix.key, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c) return std::move(**c);
  }
  // Where the column index has its own answer (above), that answer stands.
  const bool col_kept = q.use == RowUse::Rows || q.use == RowUse::Expressions || q.use == RowUse::Update;
  if (reads && ix.col && !col_kept) {
    auto c = exact_probes(store, root, table_columns, *q.where, *ix.col, may_read);
    if (!c) return std::unexpected(c.error());
    if (*c) return std::move(**c);
  }
  RowChoice ordered = ordered_source(q, ix.ordered);
  // The top buckets are an answer of their own under a text bound, or when
  // the rows are sorted by date-time: buckets in the column's order are taken
  // whole, then sorted. That answer needs the index; the other ordered
  // answers are the scan's.
  if (ordered.source != RowSource::Scan) {
    const bool own = ordered.source == RowSource::OrderedTopK &&
                     (ordered.top_k.bound || q.plan->order_by->as_datetime);
    if (own && ix.ordered_by_key) return RowChoice{};
    return (own || may_read(*ix.ordered)) ? ordered : RowChoice{};
  }
  if (!reads || !ix.ordered) return ordered;
  // Rows without ORDER BY under a positive LIMIT: a scan stops at the
  // LIMIT + OFFSET-th match.
  std::optional<std::uint64_t> need;
  if (q.use == RowUse::Rows && q.plan && !q.plan->order_by && positive(q.limit))
    need = static_cast<std::uint64_t>(saturating_add(*q.limit, positive(q.offset) ? *q.offset : 0));
  auto c = ordered_range(store, root, table_columns, *q.where, *ix.ordered, need, q.use == RowUse::Count, may_read);
  if (!c) return std::unexpected(c.error());
  if (*c) return std::move(**c);
  return RowChoice{};
}

// The ascending rowids of the rows that pass WHERE (the first `need` of
// them, when given), found by a scan that decodes WHERE's columns only and
// judges rows from their peeked bytes where it can.
Result<std::vector<std::int64_t>> passing_rowids(Store& store, std::uint32_t root,
                                                 const std::vector<std::string>& table_columns, const Expr& where,
                                                 std::optional<std::uint64_t> need) {
  ScanRow scan(table_columns, wanted_mask(table_columns, predicate_columns(&where)));
  const ScanFilter filter(&where, scan);
  std::vector<std::int64_t> rowids;
  bool enough = false;
  Status s = scan_cells_with(store, root, [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    std::optional<bool> passes = filter.judges(scan, payload);
    if (!passes) {
      if (Status st = scan.load(rowid, payload); !st) return st;
      passes = filter.passes(scan.row());
    }
    if (*passes) rowids.push_back(rowid);
    if (need && rowids.size() >= *need) {
      enough = true;
      return operational_error("enough rows");
    }
    return {};
  });
  if (!s && !enough) return std::unexpected(s.error());
  return rowids;
}

}  // namespace

Result<RowChoice> choose_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                              const RowQuery& q, RowIndexes ix) {
  if (plain_path_for_testing()) return RowChoice{};
  MayRead may_read(ix.asks, q.assigns_id);
  auto chosen = choose_source(store, root, table_columns, q, ix, may_read);
  if (!chosen || chosen->source != RowSource::Scan || !may_read.passed_over_listing() || !q.where ||
      (q.use == RowUse::Rows && q.limit && *q.limit == 0))
    return chosen;
  // A statement whose index was passed over reads whole only the rows that
  // pass the part of WHERE the index would have answered, as it would have
  // read the rows the index listed: those of an id equality, which hold one
  // of a few ids, found by a scan that reads nothing else; or, for a
  // `SELECT *`, whose own scan decodes every column of every row, those that
  // pass WHERE. The caller checks the whole WHERE on each.
  const Expr* part = id_conjunct(*q.where);
  std::optional<std::uint64_t> need;
  if (!part) {
    if (q.use != RowUse::Rows || !q.plan || !is_star(q.plan->columns)) return chosen;
    part = q.where;
    if (!q.plan->order_by && positive(q.limit))
      need = static_cast<std::uint64_t>(saturating_add(*q.limit, positive(q.offset) ? *q.offset : 0));
  }
  auto rowids = passing_rowids(store, root, table_columns, *part, need);
  if (!rowids) return std::unexpected(rowids.error());
  RowChoice c;
  c.source = RowSource::Rowids;
  c.rowids = std::move(*rowids);
  return c;
}

PathChoice choose_access_path(const plan::SelectPlan& plan, const Bound& b, const ColIndex* col_index,
                              const OrderedColIndex* ordered_index) {
  const RowQuery q{select_use(plan, b), b.where_ptr(), b.limit, b.offset, &plan};
  switch (q.use) {
    case RowUse::Expressions: return {AccessPath::ExpressionSelect};
    case RowUse::GroupBy: return {AccessPath::GroupBy};
    case RowUse::Count: return {AccessPath::CountStar};
    default: break;
  }
  RowChoice c = kept_source(q, true, col_index, ordered_index);
  if (c.source == RowSource::Scan) c = ordered_source(q, ordered_index);
  switch (c.source) {
    case RowSource::OrderedMinMax: return {AccessPath::MinMaxByIndex};
    case RowSource::IdEquality: return {AccessPath::IdEquality, std::move(c.ids)};
    case RowSource::IdInList: return {AccessPath::IdInList, std::move(c.ids)};
    case RowSource::ColumnIndex: return {AccessPath::ColumnIndex, {}, std::move(c.probes)};
    case RowSource::OrderedTopK: return {AccessPath::OrderedTopK, {}, {}, std::move(c.top_k)};
    case RowSource::OrderedWalk: return {AccessPath::OrderedWalk};
    case RowSource::Scan:
    case RowSource::Rowids:
    case RowSource::ColumnGroups: break;
  }
  if (q.use == RowUse::Aggregate) return {AccessPath::AggregateOverScan};
  if (b.limit && *b.limit == 0) return {AccessPath::LimitZero};
  return {AccessPath::FullScan};
}

}  // namespace vazizuvaruv::exec

// Recognisers of the WHERE and ORDER BY shapes the id, column and ordered
// indexes can serve, the fetches that stand apart from the executor's loops,
// and the collectors of the column names an expression reads.
//
// An index only narrows the rows to look at: every row it names is read from
// the tree and the whole WHERE is checked again by the caller. The walkers
// here use explicit stacks, since an AND/OR chain is a tree as deep as it is
// long.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "exec/select_parts.h"
#include "rowcodec.h"

namespace vazizuvaruv::exec {

using ast::Expr;

namespace {

bool is_eq(const std::string& op) { return op == "=" || op == "=="; }

const Expr::Column* as_column(const ast::ExprBox& e) { return e->as<Expr::Column>(); }
const Expr::Literal* as_literal(const ast::ExprBox& e) { return e->as<Expr::Literal>(); }

}  // namespace

std::optional<std::string> extract_id_eq(const Expr* where) {
  if (!where) return std::nullopt;
  const auto* b = where->as<Expr::Binary>();
  if (!b || !is_eq(b->op)) return std::nullopt;
  auto id_text = [](const ast::ExprBox& col, const ast::ExprBox& lit) -> std::optional<std::string> {
    const auto* c = as_column(col);
    const auto* l = as_literal(lit);
    if (c && c->name == "id" && l && l->value.tag() == Value::Tag::Text) return l->value.as_text();
    return std::nullopt;
  };
  if (auto id = id_text(b->left, b->right)) return id;
  return id_text(b->right, b->left);
}

std::optional<std::vector<std::string>> extract_id_in(const Expr* where) {
  if (!where) return std::nullopt;
  const auto* l = where->as<Expr::InList>();
  if (!l || l->items.empty()) return std::nullopt;
  const auto* c = as_column(l->expr);
  if (!c || c->name != "id") return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(l->items.size());
  for (const ast::ExprBox& item : l->items) {
    const auto* lit = as_literal(item);
    if (!lit || lit->value.tag() != Value::Tag::Text) return std::nullopt;
    ids.push_back(lit->value.as_text());
  }
  return ids;
}

Result<std::vector<Row>> first_id_match_by_scan(Store& store, std::uint32_t root,
                                                const std::vector<std::string>& table_columns, const std::string& x,
                                                const Expr* where) {
  auto rows = scan_rows(store, root, table_columns);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  for (Row& row : *rows) {
    const Value* id = row.get("id");
    if (!id || id->tag() != Value::Tag::Text || id->as_text() != x) continue;
    if (where && !eval_predicate(*where, row)) continue;
    out.push_back(std::move(row));
    break;
  }
  return out;
}

bool collect_indexed_in(const Expr& expr, const ColIndex& index, std::vector<Probe>& probes) {
  const auto& cols = index.columns();
  auto indexed = [&](const ast::ExprBox& e) -> const std::string* {
    const auto* c = as_column(e);
    if (c && std::find(cols.begin(), cols.end(), c->name) != cols.end()) return &c->name;
    return nullptr;
  };
  // Post-order over AND/OR with an explicit stack; each node's answer is its
  // probe list or none. AND takes its left answer when there is one, else
  // its right; OR needs both.
  using Answer = std::optional<std::vector<Probe>>;
  auto leaf = [&](const Expr& e) {
    Answer a;
    const auto* b = e.as<Expr::Binary>();
    if (const auto* l = e.as<Expr::InList>()) {
      if (const std::string* col = indexed(l->expr)) {
        std::vector<Probe> found;
        bool all_literal = true;
        for (const ast::ExprBox& item : l->items) {
          const auto* lit = as_literal(item);
          if (!lit) {
            all_literal = false;
            break;
          }
          found.emplace_back(*col, lit->value);
        }
        if (all_literal) a = std::move(found);
      }
    } else if (b && is_eq(b->op)) {
      if (const auto* lit = as_literal(b->left); lit && indexed(b->right)) {
        a = std::vector<Probe>{{*indexed(b->right), lit->value}};
      } else if (const auto* lit2 = as_literal(b->right); lit2 && indexed(b->left)) {
        a = std::vector<Probe>{{*indexed(b->left), lit2->value}};
      }
    }
    return a;
  };
  const auto* top = expr.as<Expr::Binary>();
  if (!top || (top->op != "AND" && top->op != "OR")) {
    // One test, the commonest WHERE: no stacks.
    Answer a = leaf(expr);
    if (!a) return false;
    probes.insert(probes.end(), std::make_move_iterator(a->begin()), std::make_move_iterator(a->end()));
    return true;
  }
  struct Frame {
    const Expr* e;
    bool expanded;
  };
  std::vector<Frame> stack{{&expr, false}};
  std::vector<Answer> answers;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Expr& e = *f.e;
    const auto* b = e.as<Expr::Binary>();
    if (b && (b->op == "AND" || b->op == "OR")) {
      if (!f.expanded) {
        stack.push_back({f.e, true});
        stack.push_back({b->right.get(), false});
        stack.push_back({b->left.get(), false});
        continue;
      }
      Answer right = std::move(answers.back());
      answers.pop_back();
      Answer left = std::move(answers.back());
      answers.pop_back();
      if (b->op == "AND") {
        answers.push_back(left ? std::move(left) : std::move(right));
      } else if (left && right) {
        left->insert(left->end(), std::make_move_iterator(right->begin()), std::make_move_iterator(right->end()));
        answers.push_back(std::move(left));
      } else {
        answers.push_back(std::nullopt);
      }
      continue;
    }
    answers.push_back(leaf(e));
  }
  if (!answers.back()) return false;
  probes.insert(probes.end(), std::make_move_iterator(answers.back()->begin()),
                std::make_move_iterator(answers.back()->end()));
  return true;
}

std::optional<std::vector<Probe>> indexed_in_columns(const Expr* where, const ColIndex& index) {
  if (!where) return std::nullopt;
  std::vector<Probe> probes;
  if (!collect_indexed_in(*where, index, probes) || probes.empty()) return std::nullopt;
  return probes;
}

Result<RowidPayloads> read_rowids(Store& store, std::uint32_t root, std::span<const std::int64_t> rowids) {
  ravezeveze::Tree tree(store, root);
  // Rowids spread thinly over the table are each found by a descent through
  // the page cache and read where they lie; dense ones are read in one walk
  // along the leaf chain, which would otherwise read every leaf between them.
  constexpr std::uint64_t kSparse = 32;  // about a third of a leaf's rows
  const bool sparse = rowids.size() < 2 || (static_cast<std::uint64_t>(rowids.back()) -
                                            static_cast<std::uint64_t>(rowids.front())) / kSparse > rowids.size();
  RowidPayloads out;
  if (!sparse) {
    auto pairs = tree.get_many(rowids);
    if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
    out.copies = std::move(*pairs);
    out.rows.reserve(out.copies.size());
    for (const auto& [rowid, payload] : out.copies) out.rows.emplace_back(rowid, ravezeveze::ByteView(payload));
    return out;
  }
  std::vector<std::int64_t> found;
  found.reserve(rowids.size());
  out.lent.reserve(rowids.size());
  auto walked = tree.find_each(rowids, [&](std::size_t i, std::optional<ravezeveze::ValueRef>& ref) {
    if (!ref || (i > 0 && rowids[i] == rowids[i - 1])) return true;
    found.push_back(rowids[i]);
    out.lent.push_back(std::move(*ref));  // the view stays good: the page is shared, a spill's buffer moves along
    return true;
  });
  if (!walked) return std::unexpected(EngineError::from(walked.error()));
  out.rows.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) out.rows.emplace_back(found[i], out.lent[i].value);
  return out;
}

namespace {

// Calls take(rowid, payload) for each row of a whole-tree scan that passes
// `where`, judged as scan_matching_rows says.
template <class Take>
Status scan_matching(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                     const ast::Expr* where, std::uint64_t& rows_seen, Take&& take) {
  // These rows never had `_rowkey`: a WHERE naming it is judged on the
  // whole row, where it is NULL (or the table's own column of that name).
  const NameSet wanted = predicate_columns(where);
  const bool on_whole_rows = where && wanted.contains("_rowkey");
  ScanRow scan(table_columns, wanted_mask(table_columns, wanted));
  const ScanFilter filter(where, scan);
  return scan_whole_tree(store, root, [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    ++rows_seen;
    if (where && !on_whole_rows) {
      const std::optional<bool> judged = filter.judges(scan, payload);
      if (judged == false) return {};
      if (!judged) {
        if (Status st = scan.load(rowid, payload); !st) return st;
        if (!filter.passes(scan.row())) return {};
      }
    }
    if (on_whole_rows) {
      auto row = decode_to_row(payload, table_columns);
      if (!row) return std::unexpected(row.error());
      if (!eval_predicate(*where, *row)) return {};
    }
    return take(rowid, payload);
  });
}

}  // namespace

Result<std::vector<std::pair<std::int64_t, Row>>> scan_matching_rows(Store& store, std::uint32_t root,
                                                                     const std::vector<std::string>& table_columns,
                                                                     const ast::Expr* where, std::uint64_t& rows_seen) {
  std::vector<std::pair<std::int64_t, Row>> out;
  Status s = scan_matching(store, root, table_columns, where, rows_seen,
                           [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
                             auto row = decode_to_row(payload, table_columns);
                             if (!row) return std::unexpected(row.error());
                             out.emplace_back(rowid, std::move(*row));
                             return {};
                           });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<std::pair<std::int64_t, std::vector<Value>>>> scan_matching_values(
    Store& store, std::uint32_t root, const std::vector<std::string>& table_columns, const ast::Expr* where,
    std::uint64_t& rows_seen) {
  std::vector<std::pair<std::int64_t, std::vector<Value>>> out;
  Status s = scan_matching(store, root, table_columns, where, rows_seen,
                           [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
                             auto values = rowcodec::decode_row(payload);
                             if (!values) return std::unexpected(values.error());
                             values->resize(table_columns.size(), Value::null());
                             out.emplace_back(rowid, std::move(*values));
                             return {};
                           });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status scan_matching_payloads(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                              const ast::Expr* where, std::uint64_t& rows_seen,
                              base::FunctionRef<Status(std::int64_t, ravezeveze::ByteView)> take) {
  return scan_matching(store, root, table_columns, where, rows_seen, take);
}

std::vector<std::int64_t> probe_candidates(const ColIndex& index, const std::vector<Probe>& probes) {
  assert(index.built());
  std::vector<std::int64_t> candidates;
  for (const auto& [column, value] : probes) {
    const std::vector<std::int64_t>& found = index.probe(column, value);
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  // One value's list is usually ascending already (rows are listed as they
  // are written); sorting it again would cost more than the rows a LIMIT reads.
  if (probes.size() == 1 && std::adjacent_find(candidates.begin(), candidates.end(), std::greater_equal<>()) ==
                                candidates.end())
    return candidates;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

Result<std::vector<Row>> rowid_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                    const std::vector<std::int64_t>& rowids,
                                    const std::optional<std::vector<bool>>& mask) {
  auto payloads = read_rowids(store, root, rowids);
  if (!payloads) return std::unexpected(payloads.error());
  std::vector<Row> rows;
  rows.reserve(payloads->rows.size());
  ScanRow scan(table_columns, mask);
  for (const auto& [rowid, payload] : payloads->rows) {
    if (Status s = scan.load(rowid, payload); !s) return std::unexpected(s.error());
    rows.push_back(scan.row());
  }
  return rows;
}

Result<std::vector<Row>> probe_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns,
                                    ColIndex& index, const std::vector<Probe>& probes,
                                    const std::optional<std::vector<bool>>& mask) {
  if (Status s = index.ensure_built(column_scan(store, root, table_columns), table_columns); !s)
    return std::unexpected(s.error());
  return rowid_rows(store, root, table_columns, probe_candidates(index, probes), mask);
}

Result<std::optional<std::vector<Row>>> indexed_candidate_rows(Store& store, std::uint32_t root,
                                                               const std::vector<std::string>& table_columns,
                                                               const Expr* where, ColIndex& index,
                                                               const std::optional<std::vector<bool>>& mask) {
  std::optional<std::vector<Probe>> probes = indexed_in_columns(where, index);
  if (!probes) return std::optional<std::vector<Row>>();
  auto rows = probe_rows(store, root, table_columns, index, *probes, mask);
  if (!rows) return std::unexpected(rows.error());
  return std::optional<std::vector<Row>>(std::move(*rows));
}

std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr& expr, std::string_view column) {
  bool pure = true;
  std::optional<std::string> bound;
  for_each_conjunct(expr, [&](const Expr& e) {
    const auto* b = e.as<Expr::Binary>();
    const Expr::Column* c = b && (b->op == ">" || b->op == ">=") ? as_column(b->left) : nullptr;
    const Expr::Literal* l = c ? as_literal(b->right) : nullptr;
    if (!c || c->name != column || !l || l->value.tag() != Value::Tag::Text) {
      pure = false;
      return;
    }
    if (!bound || l->value.as_text() > *bound) bound = l->value.as_text();
  });
  if (!pure) return std::nullopt;
  return bound;
}

std::optional<TopK> extract_ordered_topk(const plan::SelectPlan& plan, const Expr* where, std::string_view column,
                                         std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  if (!plan.order_by || !plan.order_by->descending || plan.order_by->column != column) return std::nullopt;
  if (plan.order_by_2) return std::nullopt;
  if (offset && *offset > 0) return std::nullopt;
  const std::optional<std::int64_t> k = limit ? limit : plan.limit;
  if (!k || *k <= 0) return std::nullopt;
  TopK choice{*k, std::nullopt};
  if (where) {
    auto bound = strict_ordered_lower_bound(*where, column);
    if (!bound || !*bound) return std::nullopt;
    choice.bound = std::move(*bound);
  }
  return choice;
}

void collect_expr_columns(const Expr& expr, NameSet& names) {
  for_each_expr_column(expr, [&](std::string_view name) { names.emplace(name); });
}

NameSet predicate_columns(const Expr* where) {
  NameSet names;
  if (where) collect_expr_columns(*where, names);
  return names;
}

std::optional<OrderedColIndex::Lower> ordered_walk_lower_bound(const Expr* where, std::string_view column) {
  if (!where) return std::nullopt;
  std::optional<OrderedColIndex::Lower> best;
  for_each_conjunct(*where, [&](const Expr& e) {
    const auto* b = e.as<Expr::Binary>();
    if (!b || (b->op != ">" && b->op != ">=")) return;
    const auto* c = as_column(b->left);
    const auto* l = as_literal(b->right);
    if (!c || c->name != column || !l) return;
    std::optional<OrderKey> k = bound_key_of_literal(l->value);
    if (!k) return;
    // A row in the bucket of the bound's own key compares equal to the
    // literal, so `>` holds for none of them.
    const bool strict = b->op == ">";
    // `>=` NaN holds for NaN alone, whose bucket is the last of the numbers;
    // it is left to the walk from the start, which finds the same rows.
    if (const auto* d = std::get_if<double>(&k->key.v); d && std::isnan(*d) && !strict) return;
    if (!best || total_order_less(best->key, *k)) best = OrderedColIndex::Lower{std::move(*k), strict};
    else if (!total_order_less(*k, best->key)) best->strict = best->strict || strict;
  });
  return best;
}

namespace {

// A comparison of a column with a literal by <, <=, > or >= (either way
// round), as `column op literal`. With `params`, a parameter stands for a
// value yet to be bound (`literal` is then none).
struct ColumnBound {
  const std::string* column;
  std::string_view op;
  const Value* literal;
};
std::optional<ColumnBound> column_bound(const Expr& e, bool params = false) {
  const auto* b = e.as<Expr::Binary>();
  if (!b) return std::nullopt;
  const bool greater = b->op == ">" || b->op == ">=";
  if (!greater && b->op != "<" && b->op != "<=") return std::nullopt;
  auto bound_side = [&](const ast::ExprBox& side) -> std::optional<const Value*> {
    if (const auto* l = as_literal(side)) return &l->value;
    if (params && (side->as<Expr::Param>() || side->as<Expr::NamedParam>())) return nullptr;
    return std::nullopt;
  };
  if (const auto* c = as_column(b->left))
    if (auto literal = bound_side(b->right)) return ColumnBound{&c->name, b->op, *literal};
  // `'x' < c` bounds c as `c > 'x'` does.
  static constexpr std::pair<std::string_view, std::string_view> kMirror[] = {
      {"<", ">"}, {"<=", ">="}, {">", "<"}, {">=", "<="}};
  if (const auto* c = as_column(b->right))
    if (auto literal = bound_side(b->left))
      for (const auto& [op, mirrored] : kMirror)
        if (op == b->op) return ColumnBound{&c->name, mirrored, *literal};
  return std::nullopt;
}

// The column of `column IS NULL`.
const std::string* null_test_column(const Expr& e) {
  const auto* n = e.as<Expr::IsNull>();
  const auto* c = n && !n->negated ? as_column(n->expr) : nullptr;
  return c ? &c->name : nullptr;
}

}  // namespace

std::vector<RangeBound> range_bounds_on(const Expr* where, std::string_view column, bool* only_bounds) {
  std::vector<RangeBound> bounds;
  std::size_t conjuncts = 0;
  if (where)
    for_each_conjunct(*where, [&](const Expr& e) {
      ++conjuncts;
      if (const auto b = column_bound(e); b && *b->column == column)
        bounds.push_back(RangeBound{b->op, *b->literal, &e});
      else if (const std::string* c = null_test_column(e); c && *c == column)
        bounds.push_back(RangeBound{kIsNullBound, Value::null(), &e});
    });
  if (only_bounds) *only_bounds = conjuncts == bounds.size();
  return bounds;
}

std::optional<std::string> range_column(const Expr* where) {
  if (!where) return std::nullopt;
  std::optional<std::string> column;
  for_each_conjunct(*where, [&](const Expr& e) {
    if (column) return;
    if (const auto b = column_bound(e, true)) column = *b->column;
    else if (const std::string* c = null_test_column(e)) column = *c;
  });
  return column;
}

}  // namespace vazizuvaruv::exec

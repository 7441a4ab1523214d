// Column-selective leaf scans and row decoding.
//
// A whole-table read takes the tree's leaves left to right from the storage
// engine (Tree::visit_leaves: interior pages are touched only by the first
// descent, and no leaf fills the page cache, so one scan neither evicts nor
// pins anything). Rows therefore arrive in ascending rowid order, each once.
// Only the columns a statement needs are decoded, straight from the page
// bytes into one row that is refilled cell after cell; the rest come out
// NULL.
#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "exec/exec.h"
#include "exec/select_parts.h"
#include "rowcodec.h"

namespace vazizuvaruv::exec {

Result<Row> decode_to_row(ravezeveze::ByteView payload, const std::vector<std::string>& table_columns) {
  auto values = rowcodec::decode_row(payload);
  if (!values) return std::unexpected(values.error());
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(table_columns.size());
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    pairs.emplace_back(table_columns[i], i < values->size() ? std::move((*values)[i]) : Value::null());
  return Row::from_pairs(std::move(pairs));
}

ScanRow::ScanRow(const std::vector<std::string>& table_columns, std::optional<std::vector<bool>> mask,
                 std::vector<bool> later)
    : mask_(std::move(mask)), later_(std::move(later)) {
  // Every statement that reads rows makes one or two of these: what it
  // allocates counts in a small statement's cost.
  if (mask_) mask_->resize(table_columns.size(), false);
  std::vector<std::pair<std::string, Value>> pairs;
  pairs.reserve(table_columns.size() + 1);
  for (const std::string& c : table_columns) pairs.emplace_back(c, Value::null());
  pairs.emplace_back("_rowkey", Value::null());
  row_ = Row::from_pairs(std::move(pairs));
  fill_ = fill_for(table_columns, mask_ ? &*mask_ : nullptr);
  // No later columns: load_later has nothing to do.
  if (std::find(later_.begin(), later_.end(), true) != later_.end()) {
    later_.resize(table_columns.size(), false);
    later_fill_ = fill_for(table_columns, &later_);
  }
  rowkey_slot_ = row_.size() - 1;
  if (!distinct_names(table_columns))
    for (std::size_t i = 0; i < row_.size(); ++i)
      if (row_.columns()[i].first == "_rowkey") rowkey_slot_ = i;
  table_width_ = table_columns.size();
}

// One place per name: every column sits at its own index, `_rowkey` last.
bool ScanRow::distinct_names(const std::vector<std::string>& table_columns) const {
  return row_.size() == table_columns.size() + 1;
}

// A repeated name shares one position; filled in schema order, the last
// wins, as Row::from_pairs has it.
ScanRow::Fill ScanRow::fill_for(const std::vector<std::string>& table_columns, const std::vector<bool>* mask) const {
  Fill fill;
  fill.reserve(table_columns.size());
  const bool distinct = distinct_names(table_columns);
  for (std::size_t i = 0; i < table_columns.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    if (distinct) {
      fill.emplace_back(i, i);
      continue;
    }
    for (std::size_t at = 0; at < row_.size(); ++at)
      if (row_.columns()[at].first == table_columns[i]) {
        fill.emplace_back(i, at);
        break;
      }
  }
  return fill;
}

namespace {

// Numbers are copied; texts and blobs are swapped, so the old value's
// storage is reused by the next cell's decode.
void hand_over(Value& from, Value& to) {
  const std::size_t kind = from.v.index();
  if (kind == to.v.index()) {
    switch (kind) {
      case 0: return;
      case 1: *std::get_if<1>(&to.v) = *std::get_if<1>(&from.v); return;
      case 2: *std::get_if<2>(&to.v) = *std::get_if<2>(&from.v); return;
      case 3: std::get_if<3>(&to.v)->swap(*std::get_if<3>(&from.v)); return;
      default: std::get_if<4>(&to.v)->swap(*std::get_if<4>(&from.v)); return;
    }
  }
  std::swap(from, to);
}

}  // namespace

Status ScanRow::decode(ravezeveze::ByteView payload, const std::vector<bool>* mask, const Fill& fill,
                       std::vector<Value>& values) {
  if (Status s = rowcodec::decode_row_columns_into(payload, mask, values); !s) return s;
  for (const auto& [i, at] : fill) {
    Value& slot = row_.value_at(at);
    if (i < values.size()) hand_over(values[i], slot);
    else slot = Value::null();
  }
  return {};
}

Status ScanRow::load(std::int64_t rowid, ravezeveze::ByteView payload) {
  if (Status s = decode(payload, mask_ ? &*mask_ : nullptr, fill_, values_); !s) return s;
  row_.value_at(rowkey_slot_) = Value::integer(rowid);
  return {};
}

bool ScanRow::peek(ravezeveze::ByteView payload) {
  // Set up at the first peek: a statement that reads rows by id never peeks.
  if (peeked_.size() != table_width_) {
    peeked_.resize(table_width_);
    peek_columns_.reserve(table_width_);
    for (std::size_t i = 0; i < table_width_; ++i)
      if (!mask_ || (*mask_)[i]) peek_columns_.push_back(i);
  }
  // Without a mask load() decodes every column the record holds, also past
  // the table's: then a record holding more is left to it.
  return ravezeveze::peek_record_columns(payload, 0, peek_columns_, peeked_.data(),
                                         mask_ ? SIZE_MAX : peeked_.size());
}

std::optional<std::size_t> ScanRow::column_at(std::size_t at) const {
  std::optional<std::size_t> column;
  for (const auto& [i, place] : fill_)
    if (place == at) column = i;  // the last fill wins, as in decode
  return column;
}

Status ScanRow::load_later(ravezeveze::ByteView payload) {
  if (later_fill_.empty()) return {};
  return decode(payload, &later_, later_fill_, later_values_);
}

namespace {

// The column of an operand that is one, or `COALESCE(column, literal)`
// (then `fallback` is the literal); none for anything else.
const ast::Expr::Column* column_operand(const ast::Expr& e, const Value*& fallback) {
  if (const auto* column = e.as<ast::Expr::Column>()) return column;
  const auto* c = e.as<ast::Expr::Coalesce>();
  if (!c || c->args.size() != 2) return nullptr;
  const auto* column = c->args[0]->as<ast::Expr::Column>();
  const auto* literal = c->args[1]->as<ast::Expr::Literal>();
  if (!column || !literal) return nullptr;
  fallback = &literal->value;
  return column;
}

}  // namespace

// `column [NOT] IN (literal, ...)` with items all texts or all numbers (a
// text meeting a number converts, NULL makes a miss unknown: evaluation's).
std::optional<ScanFilter::Quick> ScanFilter::quick_in(const ast::Expr::InList& l, bool negated, const ScanRow& scan) {
  const auto* column = l.expr->as<ast::Expr::Column>();
  if (!column || l.items.empty()) return std::nullopt;
  auto kind_of = [](const ast::ExprBox& item) -> int {
    const auto* lit = item->as<ast::Expr::Literal>();
    if (!lit) return -1;
    switch (lit->value.tag()) {
      case Value::Tag::Text: return 1;
      case Value::Tag::Integer:
      case Value::Tag::Real: return 0;
      default: return -1;
    }
  };
  const int kind = kind_of(l.items.front());
  if (kind < 0 || !std::all_of(l.items.begin(), l.items.end(), [&](const auto& item) { return kind_of(item) == kind; }))
    return std::nullopt;
  const auto at = column_position(scan.row(), column->name);
  const auto table_column = at ? scan.column_at(*at) : std::nullopt;
  if (!table_column) return std::nullopt;
  Quick q{*table_column, nullptr, false, false, false, negated ? Quick::Kind::NotIn : Quick::Kind::In};
  q.items = &l;
  q.text_items = kind == 1;
  return q;
}

std::optional<ScanFilter::Quick> ScanFilter::quick_for(const ast::Expr* e, const ScanRow& scan) {
  // Each NOT before the test flips its outcomes; NULL stays unknown.
  bool negated = false;
  for (const ast::Expr::Unary* u; (u = e->as<ast::Expr::Unary>()) && base::ascii_iequals(u->op, "NOT");)
    negated = !negated, e = u->expr.get();
  if (const auto* l = e->as<ast::Expr::InList>()) return quick_in(*l, negated, scan);
  const auto* b = e->as<ast::Expr::Binary>();
  if (!b) return std::nullopt;
  const Value* left_fallback = nullptr;
  const Value* right_fallback = nullptr;
  const auto* left_column = column_operand(*b->left, left_fallback);
  const auto* right_column = column_operand(*b->right, right_fallback);
  const auto* literal = left_column ? b->right->as<ast::Expr::Literal>() : b->left->as<ast::Expr::Literal>();
  const auto* column = left_column ? left_column : right_column;
  const Value* fallback = left_column ? left_fallback : right_fallback;
  if (!column || !literal || (left_column && right_column)) return std::nullopt;
  const Value::Tag tag = literal->value.tag();
  if (tag != Value::Tag::Integer && tag != Value::Tag::Real && tag != Value::Tag::Text) return std::nullopt;
  const auto at = column_position(scan.row(), column->name);
  const auto table_column = at ? scan.column_at(*at) : std::nullopt;
  if (!table_column) return std::nullopt;
  const bool like = base::ascii_iequals(b->op, "LIKE"), not_like = base::ascii_iequals(b->op, "NOT LIKE");
  if (like || not_like) {
    if (left_column && !fallback && tag == Value::Tag::Text)
      return Quick{*table_column, &literal->value, false, false, false,
                   like != negated ? Quick::Kind::Like : Quick::Kind::NotLike};
    return std::nullopt;
  }
  if (!comparison_holds(b->op, std::weak_ordering::equivalent)) return std::nullopt;
  // The outcomes are for the column's value against the literal.
  auto holds = [&](std::weak_ordering o) { return *comparison_holds(b->op, left_column ? o : 0 <=> o) != negated; };
  Quick q{*table_column, &literal->value, holds(std::weak_ordering::less), holds(std::weak_ordering::equivalent),
          holds(std::weak_ordering::greater), Quick::Kind::Compare, fallback};
  q.same_kind = tag;
  // A text meets a number as evaluation has it: the text side reads as a
  // number of the other's kind when it can, else stays text; a bare
  // column's text meets a number literal as the literal's spelling.
  if (tag == Value::Tag::Text) {
    q.text_integer = parse_i64_text(literal->value.as_text());
    q.text_real = parse_float_text(literal->value.as_text());
  } else if (!fallback) {
    q.spelled = numeric_text(literal->value);
  }
  return q;
}

bool ScanFilter::add_nodes(const ast::Expr* e, const ScanRow& scan, int depth) {
  const auto* b = e->as<ast::Expr::Binary>();
  const bool all = b && base::ascii_iequals(b->op, "AND");
  const bool chain = all || (b && base::ascii_iequals(b->op, "OR"));
  const std::size_t at = nodes_.size();
  if (!chain || depth == kMaxDepth) {
    std::optional<Quick> q = chain ? std::nullopt : quick_for(e, scan);
    nodes_.push_back(Node{.op = q ? Node::Op::Test : Node::Op::Opaque,
                          .quick = static_cast<std::uint32_t>(quick_.size()),
                          .end = static_cast<std::uint32_t>(at + 1)});
    if (q) quick_.push_back(std::move(*q));
    return q.has_value();
  }
  nodes_.push_back(Node{.op = all ? Node::Op::All : Node::Op::Any});
  // One node for the whole chain of the operator. Its outcome does not
  // depend on the order its members are tried in, so the cheap tests go
  // first: a number compared, a text compared, any other test, then nested
  // chains and what only evaluation judges.
  struct Member {
    int rank;
    const ast::Expr* e;
    std::optional<Quick> quick;
  };
  std::vector<Member> members;
  ast::WalkStack<const ast::Expr*> stack;
  stack.push_back(e);
  while (!stack.empty()) {
    const ast::Expr* x = stack.pop();
    const auto* xb = x->as<ast::Expr::Binary>();
    if (xb && base::ascii_iequals(xb->op, b->op)) {
      stack.push_back(xb->right.get());
      stack.push_back(xb->left.get());
      continue;
    }
    const bool nested = xb && (base::ascii_iequals(xb->op, "AND") || base::ascii_iequals(xb->op, "OR"));
    std::optional<Quick> q = nested ? std::nullopt : quick_for(x, scan);
    int rank = nested ? 3 : 4;
    if (q) rank = q->kind != Quick::Kind::Compare ? 2 : q->literal->tag() == Value::Tag::Text ? 1 : 0;
    members.push_back(Member{rank, x, std::move(q)});
  }
  std::stable_sort(members.begin(), members.end(), [](const Member& l, const Member& r) { return l.rank < r.rank; });
  // The tests take consecutive places in quick_, in the order tried.
  nodes_[at].quick = static_cast<std::uint32_t>(quick_.size());
  bool any_decides = false, every_decides = true;
  for (Member& m : members) {
    bool decides = m.rank < 3;
    if (decides) {
      nodes_.push_back(Node{.op = Node::Op::Test,
                            .quick = static_cast<std::uint32_t>(quick_.size()),
                            .end = static_cast<std::uint32_t>(nodes_.size() + 1)});
      quick_.push_back(std::move(*m.quick));
    } else if (m.rank == 3) {
      decides = add_nodes(m.e, scan, depth + 1);
    } else {
      nodes_.push_back(Node{.op = Node::Op::Opaque, .end = static_cast<std::uint32_t>(nodes_.size() + 1)});
    }
    any_decides = any_decides || decides;
    every_decides = every_decides && decides;
  }
  nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
  nodes_[at].tests_only = members.back().rank < 3;
  // An AND fails when one of its tests does, an OR only when all do.
  return all ? any_decides : every_decides;
}

ScanFilter::ScanFilter(const ast::Expr* where, const ScanRow& scan, bool peeking) : where_(where) {
  if (!where_) return;
  slots_.emplace(*where_, scan.row());
  if (!peeking) return;
  // Peeking pays only where the tests can turn a row away undecoded.
  if (!add_nodes(where_, scan, 0)) {
    nodes_.clear();
    quick_.clear();
  }
}

std::optional<bool> ScanFilter::holds_peeked(const Quick& q, const ScanRow& scan) const {
  const ravezeveze::ColumnPeek& c = scan.peeked(q.column);
  const Value& literal = *q.literal;
  if (c.tag == Value::Tag::Null && q.fallback) {
    // The fallback meets the literal as evaluation has them: no COALESCE
    // is rewritten as a column is, so a text meeting a number, or a blob,
    // is left to it.
    const Value& f = *q.fallback;
    if (f.is_null()) return false;  // unknown
    if (f.tag() == Value::Tag::Blob || (f.tag() == Value::Tag::Text) != (literal.tag() == Value::Tag::Text))
      return std::nullopt;
    const std::weak_ordering o = compare_values(f, literal);
    return o < 0 ? q.if_less : o > 0 ? q.if_greater : q.if_equal;
  }
  if (c.tag == Value::Tag::Null) return false;  // unknown
  if (q.kind == Quick::Kind::In || q.kind == Quick::Kind::NotIn) {
    const std::optional<bool> found = in_items(q, c);
    if (!found) return std::nullopt;
    return *found == (q.kind == Quick::Kind::In);
  }
  if (q.kind != Quick::Kind::Compare) {
    if (c.tag != Value::Tag::Text) return std::nullopt;  // a number matches as its spelling
    return like_bytes_match(c.text, literal.as_text()) == (q.kind == Quick::Kind::Like);
  }
  std::weak_ordering o = std::weak_ordering::equivalent;
  switch (c.tag) {
    case Value::Tag::Text:
      if (literal.tag() != Value::Tag::Text) {
        if (!q.spelled) return std::nullopt;
        o = c.text.compare(*q.spelled) <=> 0;
        break;
      }
      // Unsigned bytes, then length: the order of texts.
      o = c.text.compare(literal.as_text()) <=> 0;
      break;
    case Value::Tag::Integer:
      if (literal.tag() == Value::Tag::Text) {
        o = q.text_integer ? c.integer <=> *q.text_integer : std::weak_ordering::less;  // numbers before texts
        break;
      }
      o = compare_values(Value::integer(c.integer), literal);
      break;
    case Value::Tag::Real:
      if (literal.tag() == Value::Tag::Text) {
        o = q.text_real ? compare_reals(c.real, *q.text_real) : std::weak_ordering::less;
        break;
      }
      o = compare_values(Value::real(c.real), literal);
      break;
    default: return std::nullopt;
  }
  return o < 0 ? q.if_less : o > 0 ? q.if_greater : q.if_equal;
}

std::optional<bool> ScanFilter::in_items(const Quick& q, const ravezeveze::ColumnPeek& c) {
  const ast::Expr::InList& l = *q.items;
  if (c.tag == Value::Tag::Text) {
    if (!q.text_items) return std::nullopt;
    if (l.text_set) {
      thread_local std::string key;  // the set's keys are strings; reused, not allocated per row
      key.assign(c.text);
      return l.text_set->contains(key);
    }
    return std::any_of(l.items.begin(), l.items.end(),
                       [&](const ast::ExprBox& item) { return item->as<ast::Expr::Literal>()->value.as_text() == c.text; });
  }
  if (q.text_items) return std::nullopt;
  const Value v = c.tag == Value::Tag::Integer ? Value::integer(c.integer) : Value::real(c.real);
  return std::any_of(l.items.begin(), l.items.end(), [&](const ast::ExprBox& item) {
    return compare_values(v, item->as<ast::Expr::Literal>()->value) == 0;
  });
}

std::optional<bool> ScanFilter::holds_at(std::size_t at, const ScanRow& scan) const {
  const Node& n = nodes_[at];
  if (n.op == Node::Op::Opaque) return std::nullopt;
  // Only a true WHERE keeps a row, so false and unknown may go together:
  // an AND is true when all are, an OR when one is.
  const bool any = n.op == Node::Op::Any;
  bool decided = true;
  for (std::size_t c = at + 1; c < n.end; c = nodes_[c].end) {
    const std::optional<bool> h = judged(c, scan);
    if (h == any) return any;
    decided = decided && h.has_value();
  }
  return decided ? std::optional<bool>(!any) : std::nullopt;
}

std::optional<bool> ScanFilter::tests_hold(std::size_t at, const ScanRow& scan) const {
  const Node& n = nodes_[at];
  const bool any = n.op == Node::Op::Any;
  bool decided = true;
  for (std::size_t i = n.quick, end = i + (n.end - at - 1); i < end; ++i) {
    const std::optional<bool> h = test(quick_[i], scan);
    if (h == any) return any;
    decided = decided && h.has_value();
  }
  return decided ? std::optional<bool>(!any) : std::nullopt;
}

// WHERE is most often an AND at the top (or one test): its members are
// looped over here rather than through judged(), so a row costs no more
// calls than the tests it meets.
bool ScanFilter::fails_peeked(const ScanRow& scan) const {
  if (!peeks()) return false;
  const Node& root = nodes_.front();
  if (root.op != Node::Op::All) return judged(0, scan) == false;
  for (std::size_t c = 1; c < root.end; c = nodes_[c].end) {
    const Node& n = nodes_[c];
    if ((n.op == Node::Op::Test ? test(quick_[n.quick], scan) : judged(c, scan)) == false) return true;
  }
  return false;
}

std::optional<bool> ScanFilter::judges(ScanRow& scan, ravezeveze::ByteView payload) const {
  if (!peeks() || !scan.peek(payload)) return std::nullopt;
  const Node& root = nodes_.front();
  if (root.op != Node::Op::All) return judged(0, scan);
  bool decided = true;
  for (std::size_t c = 1; c < root.end; c = nodes_[c].end) {
    const Node& n = nodes_[c];
    const std::optional<bool> h = n.op == Node::Op::Test ? test(quick_[n.quick], scan) : judged(c, scan);
    if (h == false) return false;
    decided = decided && h.has_value();
  }
  return decided ? std::optional<bool>(true) : std::nullopt;
}

ColumnScan column_scan(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  return [&store, root, &table_columns](const std::vector<bool>& wanted, const RowVisitor& visit) -> Status {
    std::vector<bool> mask = wanted;
    mask.resize(table_columns.size(), false);
    for (std::size_t i = 0; i < table_columns.size(); ++i)
      if (catalog::is_label_column(table_columns[i])) mask[i] = true;
    std::vector<Value> values;
    return scan_cells_with(store, root, [&](std::int64_t key, ravezeveze::ByteView payload) -> Status {
      if (Status s = rowcodec::decode_row_columns_into(payload, &mask, values); !s) return s;
      visit(key, values);
      return {};
    });
  };
}

Result<std::vector<Row>> scan_rows(Store& store, std::uint32_t root, const std::vector<std::string>& table_columns) {
  std::vector<Row> rows;
  ScanRow scan(table_columns, std::nullopt);
  Status s = scan_whole_tree(store, root, [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    if (Status st = scan.load(rowid, payload); !st) return st;
    rows.push_back(scan.row());
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return rows;
}

Result<std::uint64_t> count_rows_no_decode(Store& store, std::uint32_t root) {
  auto n = ravezeveze::Tree(store, root).count_cells();
  if (!n) return std::unexpected(EngineError::from(n.error()));
  return *n;
}

}  // namespace vazizuvaruv::exec

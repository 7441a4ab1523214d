// Expression evaluation: three-valued logic, comparisons, LIKE, IN, COALESCE
// and datetime against one row.
//
// Evaluation never fails: what has no answer (an unknown column, a leftover
// placeholder, an unknown operator or function) is NULL or unknown. A WHERE of
// many thousand AND/OR terms is a tree that deep, so the evaluator runs on an
// explicit stack of frames instead of recursing.
#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "eval/eval.h"

namespace vazizuvaruv {

using ast::Expr;

Value EvalValue::to_value() const {
  if (const Value* value = std::get_if<Value>(&v)) return *value;
  switch (std::get<Truth>(v)) {
    case Truth::False: return Value::integer(0);
    case Truth::True: return Value::integer(1);
    case Truth::Unknown: break;
  }
  return Value::null();
}

Truth truth_of(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null: return Truth::Unknown;
    case Value::Tag::Integer: return value.as_integer() != 0 ? Truth::True : Truth::False;
    case Value::Tag::Real: return value.as_real() != 0.0 ? Truth::True : Truth::False;  // NaN is true
    case Value::Tag::Text: return value.as_text().empty() ? Truth::False : Truth::True;
    case Value::Tag::Blob: return value.as_blob().empty() ? Truth::False : Truth::True;
  }
  return Truth::Unknown;
}

Truth EvalValue::truth() const {
  if (const Truth* t = std::get_if<Truth>(&v)) return *t;
  return truth_of(std::get<Value>(v));
}

namespace {

Truth negate(Truth t) {
  return t == Truth::True ? Truth::False : t == Truth::False ? Truth::True : Truth::Unknown;
}

// The value of a result no longer needed, moved out rather than copied.
Value take_value(EvalValue&& e) {
  if (Value* value = std::get_if<Value>(&e.v)) return std::move(*value);
  return e.to_value();
}

bool null_like(const EvalValue& e) {
  if (const Truth* t = std::get_if<Truth>(&e.v)) return *t == Truth::Unknown;
  return std::get<Value>(e.v).is_null();
}

// Bytes as UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(const ravezeveze::Bytes& b) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto cont = [&](std::size_t k) { return k < n && (b[k] & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t c = b[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    if (len > 1) {
      if (i + 1 < n && b[i + 1] >= lo && b[i + 1] <= hi) {
        good = 2;
        while (good < len && cont(i + good)) ++good;
      }
    }
    if (good == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

std::string like_text(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: return render_float_text(v.as_real());
    case Value::Tag::Text: return v.as_text();
    case Value::Tag::Blob: return lossy_utf8(v.as_blob());
    case Value::Tag::Null: break;
  }
  return {};
}

bool is_numeric(const Value& v) { return v.tag() == Value::Tag::Integer || v.tag() == Value::Tag::Real; }

// Comparison operand rewrite: a numeric literal meeting a text column value
// is compared as its own text.
void rewrite_numeric_literal(const Expr& left_expr, const Expr& right_expr, Value& left, Value& right) {
  if (left_expr.as<Expr::Literal>() && right_expr.as<Expr::Column>() && is_numeric(left) &&
      right.tag() == Value::Tag::Text) {
    left = Value::text(numeric_text(left));
  } else if (left_expr.as<Expr::Column>() && right_expr.as<Expr::Literal>() &&
             left.tag() == Value::Tag::Text && is_numeric(right)) {
    right = Value::text(numeric_text(right));
  }
}

const Value& column_ref(const Row& row, const Expr::Column& column, const ColumnSlots* slots) {
  static const Value kNull;
  if (slots) return slots->value(column, row);
  const auto at = column_position(row, column.name);
  return at ? row.value_at(*at) : kNull;
}

// A column's or a literal's value where it lies; none for anything else.
const Value* leaf_value(const Expr& e, const Row& row, const ColumnSlots* slots) {
  if (const auto* lit = e.as<Expr::Literal>()) return &lit->value;
  const auto* col = e.as<Expr::Column>();
  return col ? &column_ref(row, *col, slots) : nullptr;
}

// An operand of a direct comparison: a column or a literal, a COALESCE of
// them, or datetime(column), whose value is made in `scratch`; none for
// anything else. The last two are no column or literal to the numeric
// rewrite of the general road, and a text meeting a number goes there.
const Value* operand_value(const Expr& e, const Row& row, const ColumnSlots* slots, Value& scratch) {
  if (const Value* v = leaf_value(e, row, slots)) return v;
  if (const auto* c = e.as<Expr::Coalesce>()) {
    static const Value kNull;
    for (const auto& arg : c->args) {
      const Value* v = leaf_value(*arg, row, slots);
      if (!v || !v->is_null()) return v;
    }
    return &kNull;
  }
  if (const auto* fn = e.as<Expr::Function>(); fn && fn->name == "datetime" && fn->args.size() == 1)
    if (const auto* col = fn->args[0]->as<Expr::Column>()) {
      scratch = datetime_scalar(column_ref(row, *col, slots));
      return &scratch;
    }
  return nullptr;
}

// A comparison between the operands above, answered from their values; none
// when an operand is something else or would be converted (a text meeting a
// number), which the general road then handles.
std::optional<Truth> direct_compare(const Expr::Binary& b, const Row& row, const ColumnSlots* slots) {
  Value left_scratch, right_scratch;
  const Value* l = operand_value(*b.left, row, slots, left_scratch);
  if (!l) return std::nullopt;
  const Value* r = operand_value(*b.right, row, slots, right_scratch);
  if (!r) return std::nullopt;
  if (base::ascii_iequals(b.op, "LIKE")) return like_match(*l, *r);
  if (base::ascii_iequals(b.op, "NOT LIKE")) return negate(like_match(*l, *r));
  if (l->is_null() || r->is_null()) return comparison_holds(b.op, std::weak_ordering::equivalent)
                                               ? std::optional<Truth>(Truth::Unknown)
                                               : std::nullopt;
  if ((l->tag() == Value::Tag::Text && is_numeric(*r)) || (r->tag() == Value::Tag::Text && is_numeric(*l)))
    return std::nullopt;
  const std::optional<bool> holds = comparison_holds(b.op, compare_values(*l, *r));
  if (!holds) return std::nullopt;
  return *holds ? Truth::True : Truth::False;
}

EvalValue binary_result(const Expr::Binary& b, EvalValue left, EvalValue right) {
  const std::string_view op = b.op;
  if (base::ascii_iequals(op, "OR")) {
    const Truth l = left.truth(), r = right.truth();
    if (l == Truth::True || r == Truth::True) return EvalValue::of(Truth::True);
    if (l == Truth::Unknown || r == Truth::Unknown) return EvalValue::of(Truth::Unknown);
    return EvalValue::of(Truth::False);
  }
  if (base::ascii_iequals(op, "AND")) {
    const Truth l = left.truth(), r = right.truth();
    if (l == Truth::False || r == Truth::False) return EvalValue::of(Truth::False);
    if (l == Truth::Unknown || r == Truth::Unknown) return EvalValue::of(Truth::Unknown);
    return EvalValue::of(Truth::True);
  }
  Value lv = take_value(std::move(left)), rv = take_value(std::move(right));
  if (base::ascii_iequals(op, "LIKE")) return EvalValue::of(like_match(lv, rv));
  if (base::ascii_iequals(op, "NOT LIKE")) return EvalValue::of(negate(like_match(lv, rv)));
  rewrite_numeric_literal(*b.left, *b.right, lv, rv);
  // The comparison operators have no letters, so their uppercased form is
  // the text itself; any other text is no comparison either way.
  return EvalValue::of(sql_compare(op, std::move(lv), std::move(rv)));
}

// One node under evaluation. `stage` counts the children already asked for;
// their results sit on the value stack from `base` on.
struct Frame {
  const Expr* e;
  std::size_t base;
  std::size_t stage = 0;
  bool saw_null = false;  // InList: a NULL item was met
};

// The two stacks, kept per thread between calls: evaluation runs once per
// row and would otherwise allocate them every time.
struct Stacks {
  std::vector<Frame> frames;
  std::vector<EvalValue> values;
};

class Evaluator {
 public:
  Evaluator(const Row& row, const ColumnSlots* slots, Stacks& stacks)
      : row_(row), slots_(slots), frames_(stacks.frames), values_(stacks.values) {
    frames_.clear();
    values_.clear();
  }

  EvalValue run(const Expr& root) {
    push(root);
    while (!frames_.empty()) step();
    EvalValue out = std::move(values_.back());
    values_.clear();
    return out;
  }

 private:
  void push(const Expr& e) { frames_.push_back(Frame{&e, values_.size()}); }

  void finish(EvalValue result) {
    values_.resize(frames_.back().base);
    values_.push_back(std::move(result));
    frames_.pop_back();
  }

  // Asks for child `c` of the current frame and advances its stage.
  void ask(const Expr& c) {
    ++frames_.back().stage;
    push(c);
  }

  void step() {
    Frame& f = frames_.back();
    const Expr& e = *f.e;
    switch (e.node.index()) {
      case 0: finish(EvalValue::of(std::get<Expr::Literal>(e.node).value)); return;
      case 3: finish(EvalValue::of(column_ref(row_, std::get<Expr::Column>(e.node), slots_))); return;
      case 1:
      case 2:
      case 4: finish(EvalValue::of(Value::null())); return;
      case 5: {
        const auto& b = std::get<Expr::Binary>(e.node);
        if (f.stage == 0) {
          if (auto t = direct_compare(b, row_, slots_)) return finish(EvalValue::of(*t));
          return ask(*b.left);
        }
        if (f.stage == 1) return ask(*b.right);
        EvalValue l = std::move(values_[f.base]), r = std::move(values_[f.base + 1]);
        finish(binary_result(b, std::move(l), std::move(r)));
        return;
      }
      case 6: {
        const auto& u = std::get<Expr::Unary>(e.node);
        if (f.stage == 0) return ask(*u.expr);
        const bool is_not = base::ascii_iequals(u.op, "NOT");
        finish(is_not ? EvalValue::of(negate(values_[f.base].truth())) : EvalValue::of(Value::null()));
        return;
      }
      case 7: {
        const auto& n = std::get<Expr::IsNull>(e.node);
        if (f.stage == 0) return ask(*n.expr);
        const bool is_null = null_like(values_[f.base]);
        finish(EvalValue::of(is_null != n.negated ? Truth::True : Truth::False));
        return;
      }
      case 8: return step_in_list(f, std::get<Expr::InList>(e.node));
      case 9: {
        const auto& c = std::get<Expr::Coalesce>(e.node);
        if (f.stage > 0) {
          if (!null_like(values_.back())) return finish(EvalValue::of(values_.back().to_value()));
          values_.pop_back();
        }
        if (f.stage < c.args.size()) return ask(*c.args[f.stage]);
        finish(EvalValue::of(Value::null()));
        return;
      }
      case 10: {
        const auto& fn = std::get<Expr::Function>(e.node);
        if (fn.name != "datetime" || fn.args.empty()) return finish(EvalValue::of(Value::null()));
        // datetime(column), the usual form, reads the column where it lies.
        if (fn.args.size() == 1 && f.stage == 0)
          if (const auto* column = fn.args[0]->as<Expr::Column>())
            return finish(EvalValue::of(datetime_scalar(column_ref(row_, *column, slots_))));
        if (f.stage < fn.args.size()) return ask(*fn.args[f.stage]);
        const Value value = values_[f.base].to_value();
        if (fn.args.size() == 1) return finish(EvalValue::of(datetime_scalar(value)));
        std::vector<std::string> modifiers;
        for (std::size_t i = 1; i < fn.args.size(); ++i) {
          const Value m = values_[f.base + i].to_value();
          modifiers.push_back(m.tag() == Value::Tag::Text ? m.as_text() : std::string());
        }
        finish(EvalValue::of(datetime_with_modifiers(value, modifiers)));
        return;
      }
      default: finish(EvalValue::of(Value::null())); return;
    }
  }

  void step_in_list(Frame& f, const Expr::InList& l) {
    if (f.stage == 0) return ask(*l.expr);
    if (f.stage == 1) {
      const EvalValue& operand = values_[f.base];
      if (null_like(operand)) return finish(EvalValue::of(Truth::Unknown));
      if (l.text_set) {
        const Value v = operand.to_value();
        if (v.tag() == Value::Tag::Text)
          return finish(EvalValue::of(l.text_set->contains(v.as_text()) ? Truth::True : Truth::False));
      }
      if (l.items.empty()) return finish(EvalValue::of(Truth::False));
      return ask(*l.items[0]);
    }
    // stage - 2 is the index of the item whose value is on top.
    const std::size_t i = f.stage - 2;
    if (null_like(values_.back())) {
      f.saw_null = true;
    } else if (sql_compare("=", values_[f.base].to_value(), values_.back().to_value()) == true) {
      return finish(EvalValue::of(Truth::True));
    }
    values_.pop_back();
    if (i + 1 < l.items.size()) return ask(*l.items[i + 1]);
    finish(EvalValue::of(f.saw_null ? Truth::Unknown : Truth::False));
  }

  const Row& row_;
  const ColumnSlots* slots_;
  std::vector<Frame>& frames_;
  std::vector<EvalValue>& values_;
};

}  // namespace

std::optional<std::size_t> column_position(const Row& row, std::string_view name) {
  if (auto at = row.position(name)) return at;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) return row.position(name.substr(dot + 1));
  return std::nullopt;
}

ColumnSlots::ColumnSlots(const Expr& expr, const Row& layout) {
  slots_.reserve(4);  // a WHERE names a handful of columns
  ast::walk_preorder(expr, [&](const Expr& e) {
    if (const auto* c = e.as<Expr::Column>())
      slots_.emplace_back(c, column_position(layout, c->name).value_or(kAbsent));
  });
  std::sort(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) { return std::less<>{}(a.first, b.first); });
}

const Value& ColumnSlots::value(const Expr::Column& column, const Row& row) const {
  static const Value kNull;
  // A WHERE names a handful of columns: a straight search beats halving.
  auto it = slots_.begin();
  if (slots_.size() <= 8) {
    while (it != slots_.end() && it->first != &column) ++it;
  } else {
    it = std::lower_bound(slots_.begin(), slots_.end(), &column,
                          [](const auto& s, const Expr::Column* c) { return std::less<>{}(s.first, c); });
    if (it != slots_.end() && it->first != &column) it = slots_.end();
  }
  if (it == slots_.end()) return column_ref(row, column, nullptr);  // not a node of this expression
  return it->second == kAbsent ? kNull : row.value_at(it->second);
}

EvalValue eval_expr(const Expr& expr, const Row& row, const ColumnSlots* slots) {
  // The commonest WHERE is one comparison; it needs no stacks.
  if (const auto* b = expr.as<Expr::Binary>())
    if (auto t = direct_compare(*b, row, slots)) return EvalValue::of(*t);
  thread_local Stacks stacks;  // evaluation never re-enters itself
  return Evaluator(row, slots, stacks).run(expr);
}

bool eval_predicate(const Expr& expr, const Row& row, const ColumnSlots* slots) {
  return eval_expr(expr, row, slots).truth() == Truth::True;
}

namespace {

// The first place at or after `from` where `run` stands in `text`, ASCII
// letters matched without case; none when it does not.
std::optional<std::size_t> find_folded(std::string_view text, std::size_t from, std::string_view run) {
  if (run.empty()) return from;
  const char first = base::ascii_lower(run[0]);
  const bool folds = first >= 'a' && first <= 'z';
  for (std::size_t i = from; i + run.size() <= text.size(); ++i) {
    if (!folds) {  // a byte without case: jump to its next place
      const void* at = std::memchr(text.data() + i, first, text.size() - run.size() + 1 - i);
      if (!at) return std::nullopt;
      i = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    } else if (base::ascii_lower(text[i]) != first) {
      continue;
    }
    if (base::ascii_iequals(text.substr(i, run.size()), run)) return i;
  }
  return std::nullopt;
}

// A pattern without '_' is runs of literal bytes between '%' signs: the first
// run stands at the start and the last at the end (unless a '%' stands
// there), and the runs between are found in order, each at its leftmost
// place after the one before; leftmost is never worse for those after it.
bool like_runs(std::string_view text, std::string_view p) {
  const std::size_t first_pct = p.find('%');
  if (first_pct == std::string_view::npos) return base::ascii_iequals(text, p);
  const std::size_t last_pct = p.rfind('%');
  const std::string_view head = p.substr(0, first_pct), tail = p.substr(last_pct + 1);
  if (text.size() < head.size() + tail.size() || !base::ascii_iequals(text.substr(0, head.size()), head) ||
      !base::ascii_iequals(text.substr(text.size() - tail.size()), tail))
    return false;
  const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::size_t at = 0;
  for (std::size_t i = first_pct + 1; i < last_pct;) {
    const std::size_t end = p.find('%', i);
    const std::string_view run = p.substr(i, end - i);
    const std::optional<std::size_t> found = find_folded(middle, at, run);
    if (!found) return false;
    at = *found + run.size();
    i = end + 1;
  }
  return true;
}

// Any pattern: '%' backtracks to the last one met.
bool like_general(std::string_view text, std::string_view p) {
  std::size_t t = 0, pi = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (pi < p.size() && p[pi] == '_') {
      ++t, ++pi;
    } else if (pi < p.size() && p[pi] == '%') {
      star_p = pi;
      star_t = t;
      ++pi;
    } else if (pi < p.size() && base::ascii_lower(p[pi]) == base::ascii_lower(text[t])) {
      ++t, ++pi;
    } else if (star_p) {
      t = ++*star_t;
      pi = *star_p + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

}  // namespace

bool like_bytes_match(std::string_view text, std::string_view pattern) {
  return pattern.find('_') == std::string_view::npos ? like_runs(text, pattern) : like_general(text, pattern);
}

Truth like_match(const Value& value, const Value& pattern) {
  if (value.is_null() || pattern.is_null()) return Truth::Unknown;
  if (pattern.tag() != Value::Tag::Text) return Truth::False;
  std::string spelled;  // the text a number or blob matches as
  if (value.tag() != Value::Tag::Text) spelled = like_text(value);
  const std::string_view text = value.tag() == Value::Tag::Text ? std::string_view(value.as_text()) : spelled;
  return like_bytes_match(text, pattern.as_text()) ? Truth::True : Truth::False;
}

std::unordered_set<std::string> in_list_text_set(const std::vector<ast::ExprBox>& items) {
  std::unordered_set<std::string> out;
  for (const ast::ExprBox& item : items) {
    const auto* lit = item->as<Expr::Literal>();
    if (lit && lit->value.tag() == Value::Tag::Text) out.insert(lit->value.as_text());
  }
  return out;
}

}  // namespace vazizuvaruv

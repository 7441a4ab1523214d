// The parameter binder. The tree is copied first (iteratively, by Expr's own
// copy) and the copy is then walked with an explicit stack, so a WHERE of any
// length binds without recursion.
#include "exec/binder.h"

#include <algorithm>

#include "eval/eval.h"
#include "plan.h"

namespace vazizuvaruv {

using ast::Expr;
using ravezeveze::Value;

namespace {

// An IN list with fewer items than this gets no text set from bind, even when its items are all
// text.
constexpr std::size_t kTextSetMinItems = 16;

std::unexpected<EngineError> programming(std::string message) {
  return std::unexpected(EngineError::programming(std::move(message)));
}

constexpr const char* kMixed = "cannot mix named (:name) and positional (?) parameters in one statement";

}  // namespace

// named_ must point at the member that now holds the values, not at the argument they were moved
// out of; without named values it is not set here.
Binder::Binder(std::vector<Value> positional, std::optional<Named> named)
    : owned_(std::move(positional)), owned_named_(std::move(named)) {
  if (owned_named_) named_ = &*owned_named_;
}

// Requires remaining() to be above zero, since the index is not checked here. Lent values are
// copied out because they belong to the caller; owned ones are moved out, which is sound because
// next_ passes each position once.
Value Binder::take_next() {
  const std::size_t at = next_++;
  if (lent_) return (*positional_)[at];
  return std::move(owned_[at]);
}

// Positional values are handed out in the order nodes leave the stack, so the push order below
// decides which value each ? gets. The first failure drops the copy, but values already taken stay
// taken.
Result<Expr> Binder::bind(const Expr& expr) {
  Expr out(expr);
  ast::WalkStack<Expr*> stack;
  stack.push_back(&out);
  std::vector<Expr::InList*> lists;
  while (!stack.empty()) {
    Expr* e = stack.pop();
    if (e->as<Expr::Param>()) {
      auto v = take_positional();
      if (!v) return std::unexpected(v.error());
      e->node = Expr::Literal{std::move(*v)};
    } else if (const auto* p = e->as<Expr::NamedParam>()) {
      auto v = take_named(p->name);
      if (!v) return std::unexpected(v.error());
      e->node = Expr::Literal{std::move(*v)};
    } else if (auto* b = e->as<Expr::Binary>()) {
      // The right side goes in first so that the left is popped first: in a = ? AND b = ? with
      // values 1 and 2, a is compared with 1.
      stack.push_back(b->right.operator->());
      stack.push_back(b->left.operator->());
    } else if (auto* u = e->as<Expr::Unary>()) {
      stack.push_back(u->expr.operator->());
    } else if (auto* n = e->as<Expr::IsNull>()) {
      stack.push_back(n->expr.operator->());
    } else if (auto* l = e->as<Expr::InList>()) {
      lists.push_back(l);
      // With values 1, 2 and 3, ? IN (?, ?) therefore binds the items to 1 and 2 and the tested
      // expression to 3.
      stack.push_back(l->expr.operator->());  // after the items
      for (auto it = l->items.rbegin(); it != l->items.rend(); ++it) stack.push_back(it->operator->());
    } else if (auto* c = e->as<Expr::Coalesce>()) {
      for (auto it = c->args.rbegin(); it != c->args.rend(); ++it) stack.push_back(it->operator->());
    } else if (auto* f = e->as<Expr::Function>()) {
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(it->operator->());
    }
  }
  // This waits for the end of the walk because placeholders become literals only there. The
  // pointers still hold, as the walk replaces only placeholder nodes. One NULL or number among the
  // items leaves the list without a set.
  for (Expr::InList* l : lists) {
    l->text_set.reset();  // never reuse a set the input carried
    if (l->items.size() < kTextSetMinItems) continue;
    const bool all_text = std::all_of(l->items.begin(), l->items.end(), [](const ast::ExprBox& item) {
      const auto* lit = item->as<Expr::Literal>();
      return lit && lit->value.tag() == Value::Tag::Text;
    });
    if (all_text)
      l->text_set = std::make_shared<const std::unordered_set<std::string>>(in_list_text_set(l->items));
  }
  return out;
}

// The flag is set before the check and outlasts the call, so mixing is caught whichever style
// comes first, even across separate expressions of one Binder.
Result<Value> Binder::take_positional() {
  used_positional_ = true;
  if (used_named_) return programming(kMixed);
  if (remaining() == 0)
    return programming("Incorrect number of bindings supplied: too few parameters for '?' placeholders");
  return take_next();
}

Result<Value> Binder::take_named(const std::string& name) {
  used_named_ = true;
  if (used_positional_) return programming(kMixed);
  if (!named_)
    return programming("a :name placeholder requires a dict param (none supplied for " + quote_diag(name) + ")");
  auto it = named_->find(name);
  if (it == named_->end()) return programming("no value supplied for named parameter " + quote_diag(name));
  // The value is copied, not used up, so one name may appear several times.
  return it->second;
}

Result<Value> Binder::bind_value(const Expr& expr) {
  // A VALUES list is mostly lone placeholders: they need no bound copy.
  if (expr.as<Expr::Param>()) return take_positional();
  if (const auto* p = expr.as<Expr::NamedParam>()) return take_named(p->name);
  auto bound = bind(expr);
  if (!bound) return std::unexpected(bound.error());
  // The bound expression is evaluated against an empty row, as no table row exists here.
  return eval_expr(*bound, Row()).to_value();
}

Result<std::optional<std::int64_t>> Binder::resolve_limit(std::optional<std::int64_t> literal, bool is_param) {
  if (!is_param) return literal;
  used_positional_ = true;
  if (used_named_) return programming(kMixed);
  // Unlike take_positional, running out of values here means no limit, not an error.
  if (remaining() == 0) return std::optional<std::int64_t>();
  Value v = take_next();
  switch (v.tag()) {
    case Value::Tag::Integer: return std::optional<std::int64_t>(v.as_integer());
    case Value::Tag::Real: return std::optional<std::int64_t>(saturate_to_i64(v.as_real()));
    // Text "10" gives 10; NULL and blobs fall to the default and give no limit.
    case Value::Tag::Text: return parse_i64_text(v.as_text());
    default: return std::optional<std::int64_t>();
  }
}

// Call this after every bind and resolve_limit, since values not yet taken count as surplus.
Status Binder::check_surplus() const {
  if (remaining() == 0) return {};
  return std::unexpected(plan::too_many_bindings_error(remaining()));
}

}  // namespace vazizuvaruv

// Copy, destruction and printing of expression trees without recursion: a
// WHERE of a hundred thousand OR terms is a tree that deep, and a recursive
// destructor would run off the stack.
#include "ast.h"

#include <cstdio>

#include "lexer.h"

namespace vazizuvaruv::ast {

// ------------------------------------------------------------------ ExprBox

ExprBox::ExprBox() : p_(std::make_unique<Expr>()) {}
ExprBox::ExprBox(Expr e) : p_(std::make_unique<Expr>(std::move(e))) {}
// An empty box copies to an empty box; a full one copies its whole tree through Expr's copy
// constructor, which is iterative.
ExprBox::ExprBox(const ExprBox& o) : p_(o.p_ ? std::make_unique<Expr>(*o.p_) : nullptr) {}
ExprBox& ExprBox::operator=(const ExprBox& o) {
  if (this != &o) {
    // The copy is complete before the current tree is released, so `o` may sit inside that tree,
    // and an allocation failure leaves this box as it was.
    ExprBox tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
ExprBox& ExprBox::operator=(ExprBox&& o) noexcept {
  if (this != &o) {
    // Holding the old tree until `p_` has its new value lets `o` be a box within that same tree,
    // as when a node is replaced by its own child.
    std::unique_ptr<Expr> old = std::move(p_);
    p_ = std::move(o.p_);
    // `old` is destroyed here through Expr's iterative destructor.
  }
  return *this;
}
ExprBox::~ExprBox() = default;

// --------------------------------------------------------------------- Expr

namespace {

// Calls f(box) for each child box of `node`.
template <class Node, class F>
void for_each_child(Node& node, F&& f) {
  // The list is taken as `auto&` so that one body serves both const callers, which only inspect
  // the boxes, and detach_children, which moves out of them.
  auto each = [&](auto& list) {
    for (auto& b : list) f(b);
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Kinds not named in this chain count as leaves. A new kind that holds boxes must be added
        // here, or has_children misses its operands and the destructor falls back to recursion for
        // them.
        if constexpr (std::is_same_v<N, Expr::Binary>) {
          f(n.left);
          f(n.right);
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          f(n.expr);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          f(n.expr);
          each(n.items);
        } else if constexpr (std::is_same_v<N, Expr::Coalesce> || std::is_same_v<N, Expr::Function>) {
          each(n.args);
        }
      },
      node);
}

}  // namespace

// Moves ownership of each child into `out` and leaves the boxes null. Null boxes are skipped, so a
// second call on the same node adds nothing.
void Expr::detach_children(std::vector<std::unique_ptr<Expr>>& out) {
  for_each_child(node, [&](ExprBox& b) {
    if (b.p_) out.push_back(std::move(b.p_));
  });
}

// Counts only boxes that still own a node, so a node that went through detach_children reports
// false. The destructor relies on this to stop.
bool Expr::has_children() const {
  bool any = false;
  for_each_child(node, [&](const ExprBox& b) { any = any || b.p_; });
  return any;
}

Expr::~Expr() {
  // Children without children of their own go with the members, one level
  // deep; only a deeper tree needs the list.
  bool deep = false;
  // Looks at grandchildren, not children: `a = 1` has two leaf operands and returns below without
  // allocating a list, while `(a OR b) OR c` has a left child with operands and takes the loop.
  for_each_child(node, [&](const ExprBox& b) { deep = deep || (b.p_ && b.p_->has_children()); });
  if (!deep) return;
  std::vector<std::unique_ptr<Expr>> pending;
  detach_children(pending);
  while (!pending.empty()) {
    // The node leaves the list before its slot is popped, because detach_children pushes onto the
    // same vector. For `(a OR b) OR c` the list goes from {a OR b, c} to {a OR b}, then {a, b},
    // then empty.
    std::unique_ptr<Expr> e = std::move(pending.back());
    pending.pop_back();
    e->detach_children(pending);
    // e now has no children; its destructor does not go deeper.
  }
}

Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    // Besides avoiding recursion, `old` keeps the former children alive while `o.node` is moved,
    // so `o` may be a descendant of this node.
    Expr old(std::move(*this));  // destroyed iteratively at scope end
    node = std::move(o.node);
  }
  return *this;
}

Expr::Expr(const Expr& o) { copy_from(o); }

Expr& Expr::operator=(const Expr& o) {
  if (this != &o) {
    // As for ExprBox, copying first allows `o` to be part of the tree being replaced and leaves
    // this node intact if the copy throws.
    Expr tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

// Called from the copy constructor on a fresh node. An explicit work list replaces the call stack,
// so depth costs heap memory only; the order in which steps run does not matter, since each one
// fills a separate target node.
void Expr::copy_from(const Expr& src) {
  // Each step copies one node's own fields and queues its children.
  struct Step {
    const Expr* from;
    Expr* to;
  };
  WalkStack<Step> work;
  work.push_back({&src, this});
  auto fresh = [&](const ExprBox& from, ExprBox& to) {
    // The target node is allocated before its contents are known. Its heap address stays the same
    // when the box is later moved into the parent's `node`, so the pointer queued next remains
    // valid.
    to.p_ = std::make_unique<Expr>();
    work.push_back({from.get(), to.p_.get()});
  };
  auto fresh_list = [&](const std::vector<ExprBox>& from, std::vector<ExprBox>& to) {
    to.clear();
    to.reserve(from.size());
    for (const ExprBox& b : from) {
      // Starts as a null box, because a default-constructed ExprBox would allocate an Expr that
      // `fresh` replaces at once. The same goes for the null boxes built below.
      to.emplace_back(std::unique_ptr<Expr>());
      fresh(b, to.back());
    }
  };
  while (!work.empty()) {
    auto [s, d] = work.pop();
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Binary>) {
            Binary b{n.op, ExprBox(std::unique_ptr<Expr>()), ExprBox(std::unique_ptr<Expr>())};
            fresh(n.left, b.left);
            fresh(n.right, b.right);
            // Assigned after both operands are queued: the move carries the boxes along, not the
            // nodes they own.
            d->node = std::move(b);
          } else if constexpr (std::is_same_v<N, Unary>) {
            Unary u{n.op, ExprBox(std::unique_ptr<Expr>())};
            fresh(n.expr, u.expr);
            d->node = std::move(u);
          } else if constexpr (std::is_same_v<N, IsNull>) {
            IsNull u{ExprBox(std::unique_ptr<Expr>()), n.negated};
            fresh(n.expr, u.expr);
            d->node = std::move(u);
          } else if constexpr (std::is_same_v<N, InList>) {
            InList l{ExprBox(std::unique_ptr<Expr>()), {}, n.text_set};
            fresh(n.expr, l.expr);
            fresh_list(n.items, l.items);
            d->node = std::move(l);
          } else if constexpr (std::is_same_v<N, Coalesce>) {
            Coalesce c;
            fresh_list(n.args, c.args);
            d->node = std::move(c);
          } else if constexpr (std::is_same_v<N, Function>) {
            Function f{n.name, {}};
            fresh_list(n.args, f.args);
            d->node = std::move(f);
          } else {
            // Leaves are copied whole. A kind with boxes that landed here would copy them through
            // ExprBox's copy constructor, one nested copy_from per level.
            d->node = n;
          }
        },
        s->node);
  }
}

// ------------------------------------------------------------------ printing

std::string debug_value(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    // The suffix tells a real from an integer with the same digits.
    case Value::Tag::Real: return lexer::real_token_text(v.as_real()) + "r";
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: {
      std::string out = "x'";
      // Two hex digits and the terminating NUL; the padding prints byte 10 as `0a`, so each byte
      // takes exactly two characters.
      char buf[3];
      for (std::uint8_t b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
      }
      return out + "'";
    }
  }
  return {};
}

// Prints in prefix form, operator first: `a = 1 OR b IS NULL` gives `(OR (= a 1) (IS NULL b))`.
// The stack mixes nodes still to print with text ready to be appended.
std::string debug_string(const Expr& root) {
  using Item = std::variant<const Expr*, std::string>;
  std::vector<Item> stack{&root};
  std::string out;
  // Pushes "(head" then the operands, each after a space, then ")".
  auto group = [&](std::string head, std::vector<const Expr*> operands) {
    // Pushed back to front, since the last item pushed is printed first. For `(= a 1)` the pushes
    // are `)`, 1, space, a, space, `(=`. No operands gives just `(head)`.
    stack.emplace_back(std::string(")"));
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
      stack.emplace_back(*it);
      stack.emplace_back(std::string(" "));
    }
    stack.emplace_back("(" + std::move(head));
  };
  auto ptrs = [](const std::vector<ExprBox>& v) {
    std::vector<const Expr*> p;
    for (const ExprBox& b : v) p.push_back(b.get());
    return p;
  };
  while (!stack.empty()) {
    // Moved out before the pop because printing a node pushes more items, which may reallocate the
    // stack.
    Item item = std::move(stack.back());
    stack.pop_back();
    if (auto* s = std::get_if<std::string>(&item)) {
      out += *s;
      continue;
    }
    const Expr& e = *std::get<const Expr*>(item);
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Expr::Literal>) {
            out += debug_value(n.value);
          } else if constexpr (std::is_same_v<N, Expr::Param>) {
            out += "?";
          } else if constexpr (std::is_same_v<N, Expr::NamedParam>) {
            out += ":" + n.name;
          } else if constexpr (std::is_same_v<N, Expr::Column>) {
            out += n.name;
          } else if constexpr (std::is_same_v<N, Expr::Excluded>) {
            out += "excluded." + n.column;
          } else if constexpr (std::is_same_v<N, Expr::Binary>) {
            group(n.op, {n.left.get(), n.right.get()});
          } else if constexpr (std::is_same_v<N, Expr::Unary>) {
            group(n.op, {n.expr.get()});
          } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
            group(n.negated ? "IS NOT NULL" : "IS NULL", {n.expr.get()});
          } else if constexpr (std::is_same_v<N, Expr::InList>) {
            // The tested expression comes first, then the list: `x IN (1, 2)` prints as `(IN x 1
            // 2)`.
            std::vector<const Expr*> ops{n.expr.get()};
            for (const Expr* p : ptrs(n.items)) ops.push_back(p);
            group("IN", std::move(ops));
          } else if constexpr (std::is_same_v<N, Expr::Coalesce>) {
            group("COALESCE", ptrs(n.args));
          } else if constexpr (std::is_same_v<N, Expr::Function>) {
            group(n.name, ptrs(n.args));
          }
        },
        e.node);
  }
  return out;
}

namespace {

// An empty list gives `[]`; the separator is written before every element but the first.
std::string join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out + "]";
}

std::string order_key(const OrderKey& k) {
  std::string out = k.column;
  if (k.descending) out += " desc";
  if (k.as_datetime) out += " datetime";
  return out;
}

std::string assignments(const std::vector<std::pair<std::string, Expr>>& a) {
  std::vector<std::string> parts;
  for (const auto& [c, e] : a) parts.push_back(c + "=" + debug_string(e));
  return join(parts);
}

}  // namespace

// Prints the statement kind, then ` name=value` fields in a fixed order, for example `select
// table=t where=(= a 1) limit=5`. Optional clauses that are absent mostly leave no field, so their
// absence shows in the text.
std::string debug_string(const Stmt& stmt) {
  std::string out;
  // Each field brings its own leading space, so `out` must hold the statement kind before the
  // first call.
  auto field = [&](std::string_view name, const std::string& value) {
    out += " ";
    out += name;
    out += "=";
    out += value;
  };
  auto where = [&](const std::optional<Expr>& w) {
    if (w) field("where", debug_string(*w));
  };
  if (const auto* s = stmt.as<SelectStmt>()) {
    out = "select";
    field("table", s->table);
    if (!s->columns.empty()) field("columns", join(s->columns));
    if (!s->exprs.empty()) {
      std::vector<std::string> parts;
      for (const SelectExpr& e : s->exprs) parts.push_back(e.name + ":" + debug_string(e.expr));
      field("exprs", join(parts));
    }
    if (!s->group_items.empty()) {
      std::vector<std::string> parts;
      for (const GroupSelectItem& g : s->group_items) {
        parts.push_back(g.kind + ":" + g.output_name + ":" + g.column);
      }
      field("group_items", join(parts));
    }
    if (s->aggregate) field("aggregate", *s->aggregate);
    if (s->aggregate_column) field("aggregate_column", *s->aggregate_column);
    if (s->aggregate_alias) field("aggregate_alias", *s->aggregate_alias);
    where(s->where_clause);
    if (s->group_by) field("group_by", *s->group_by);
    // The count is read whenever the operator is set, so the two must be filled in together.
    if (s->having_op) field("having", *s->having_op + " " + std::to_string(*s->having_count));
    if (s->order_by) field("order_by", order_key(*s->order_by));
    if (s->order_by_2) field("order_by_2", order_key(*s->order_by_2));
    if (s->limit) field("limit", std::to_string(*s->limit));
    // A limit given as a parameter has no number in the tree, so a placeholder stands in its
    // place; offset works alike.
    if (s->limit_is_param) field("limit", "?");
    if (s->offset) field("offset", std::to_string(*s->offset));
    if (s->offset_is_param) field("offset", "?");
  } else if (const auto* s = stmt.as<InsertStmt>()) {
    out = "insert";
    // These flags are bare words directly after the kind, ahead of the `name=value` fields.
    if (s->or_ignore) out += " or_ignore";
    if (s->or_replace) out += " or_replace";
    field("table", s->table);
    // Written even when empty, as `columns=[]`, whereas a select leaves the field out.
    field("columns", join(s->columns));
    std::vector<std::string> vals;
    for (const Expr& e : s->values) vals.push_back(debug_string(e));
    field("values", join(vals));
    if (!s->conflict_target.empty()) field("conflict_target", join(s->conflict_target));
    if (s->conflict_action) field("conflict_action", *s->conflict_action);
    if (!s->assignments.empty()) field("set", assignments(s->assignments));
  } else if (const auto* s = stmt.as<UpdateStmt>()) {
    out = "update";
    field("table", s->table);
    field("set", assignments(s->assignments));
    where(s->where_clause);
  } else if (const auto* s = stmt.as<DeleteStmt>()) {
    out = "delete";
    field("table", s->table);
    where(s->where_clause);
  } else if (const auto* s = stmt.as<DdlStmt>()) {
    out = "ddl";
    field("kind", s->kind);
    field("sql", s->sql);
  }
  // Still empty if the statement matched none of the kinds above.
  return out;
}

}  // namespace vazizuvaruv::ast

// Statement and expression trees produced by the parser.
//
// Trees own their strings and sub-trees and are plain values: copying a Stmt
// or an Expr copies the whole tree (the parse cache hands out copies, the
// planner and the binder work on copies). A tree is not changed after parsing.
//
// Long AND/OR chains build trees as deep as the chain is long, so copying,
// destroying and walking an Expr never recurse: each uses an explicit stack.
// Code that walks a tree itself should do the same (see `walk_preorder`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ravezeveze/codec.h"

namespace vazizuvaruv::ast {

using ravezeveze::Value;

class Expr;

// Owning pointer to a sub-expression with value semantics (copy = deep copy).
// Never empty in a parsed tree.
class ExprBox {
 public:
  ExprBox();
  explicit ExprBox(Expr e);
  explicit ExprBox(std::unique_ptr<Expr> p);
  ExprBox(const ExprBox& o);
  ExprBox& operator=(const ExprBox& o);
  ExprBox(ExprBox&&) noexcept = default;
  ExprBox& operator=(ExprBox&&) noexcept;
  ~ExprBox();

  const Expr& operator*() const { return *p_; }
  Expr& operator*() { return *p_; }
  const Expr* operator->() const { return p_.get(); }
  Expr* operator->() { return p_.get(); }
  const Expr* get() const { return p_.get(); }

 private:
  friend class Expr;
  std::unique_ptr<Expr> p_;
};

class Expr {
 public:
  struct Literal {
    Value value;
  };
  struct Param {};  // ?
  struct NamedParam {
    std::string name;  // without the colon
  };
  struct Column {
    std::string name;  // "c" or "t.c"
  };
  struct Excluded {
    std::string column;  // excluded.column in ON CONFLICT DO UPDATE SET
  };
  struct Binary {
    // "OR", "AND", "LIKE", "NOT LIKE", "=", "!=", "<>", "<", "<=", ">", ">="
    std::string op;
    ExprBox left;
    ExprBox right;
  };
  struct Unary {
    std::string op;  // always "NOT"
    ExprBox expr;
  };
  struct IsNull {
    ExprBox expr;
    bool negated = false;  // IS NOT NULL
  };
  struct InList {
    ExprBox expr;
    std::vector<ExprBox> items;
    // Absent from the parser; the binder may attach one to a bound copy.
    std::shared_ptr<const std::unordered_set<std::string>> text_set;
  };
  struct Coalesce {
    std::vector<ExprBox> args;  // exactly two
  };
  struct Function {
    std::string name;  // always "datetime"
    std::vector<ExprBox> args;
  };
  using Node = std::variant<Literal, Param, NamedParam, Column, Excluded, Binary, Unary, IsNull,
                            InList, Coalesce, Function>;

  Expr() : node(Literal{}) {}
  template <class N>
    requires std::is_constructible_v<Node, N&&>
  Expr(N&& n) : node(std::forward<N>(n)) {}  // NOLINT: implicit from a variant
  Expr(const Expr& o);
  Expr& operator=(const Expr& o);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&& o) noexcept;
  ~Expr();

  template <class N>
  const N* as() const {
    return std::get_if<N>(&node);
  }
  template <class N>
  N* as() {
    return std::get_if<N>(&node);
  }

  Node node;

 private:
  // Moves every direct child out of this node into `out`.
  void detach_children(std::vector<std::unique_ptr<Expr>>& out);
  bool has_children() const;
  void copy_from(const Expr& src);
};

// Calls f(const Expr&) on every node, parent before children, children in
// source order (a Binary's left before its right, an InList's operand before
// its items). No recursion.
template <class F>
void walk_preorder(const Expr& root, F&& f);

// One-line S-expression form for tests and diagnostics, e.g.
// (OR (= a 1) (AND (= b 2) (IS NOT NULL c))). No recursion.
std::string debug_string(const Expr& e);

struct OrderKey {
  std::string column;
  bool descending = false;
  bool as_datetime = false;  // written DATETIME(column)
};

struct SelectExpr {
  std::string name;  // output column name
  Expr expr;
};

struct GroupSelectItem {
  std::string kind;         // "col" or "count"
  std::string output_name;  // result column name
  std::string column;       // column of a "col" item; empty for "count"
};

// The select list fills exactly one of `columns`, `exprs`, `group_items` or
// the `aggregate` fields.
struct SelectStmt {
  std::optional<std::int64_t> limit;   // absent when none or when written ?
  std::optional<std::int64_t> offset;  // likewise
  std::optional<std::int64_t> having_count;
  std::string table;
  std::vector<std::string> columns;  // ["*"] or bare names
  std::vector<SelectExpr> exprs;
  std::vector<GroupSelectItem> group_items;
  std::optional<std::string> aggregate;  // "count", "sum", "min", "max"
  std::optional<std::string> aggregate_column;
  std::optional<std::string> aggregate_alias;  // of a lone COUNT(*)
  std::optional<OrderKey> order_by;
  std::optional<OrderKey> order_by_2;
  std::optional<std::string> group_by;
  std::optional<std::string> having_op;  // "=", "!=", "<", "<=", ">", ">="
  std::optional<Expr> where_clause;
  bool limit_is_param = false;
  bool offset_is_param = false;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;  // never empty
  std::vector<Expr> values;          // one row, never empty
  std::vector<std::string> conflict_target;
  std::vector<std::pair<std::string, Expr>> assignments;  // DO UPDATE SET
  std::optional<std::string> conflict_action;             // "nothing" / "update"
  bool or_ignore = false;
  bool or_replace = false;
};

struct UpdateStmt {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;  // never empty
  std::optional<Expr> where_clause;
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
};

// DDL, PRAGMA and EXPLAIN kept as text for the DDL interpretation.
struct DdlStmt {
  // "create_table", "create_index", "drop_table", "alter_add_column",
  // "alter_drop_column", "alter_rename_table", "pragma"
  std::string kind;
  std::string sql;  // token texts joined with one space
};

struct Stmt {
  using Select = SelectStmt;
  using Insert = InsertStmt;
  using Update = UpdateStmt;
  using Delete = DeleteStmt;
  using Ddl = DdlStmt;
  std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, DdlStmt> node;

  template <class N>
  const N* as() const {
    return std::get_if<N>(&node);
  }
};

// Multi-line field dump for tests: one "field: value" per line, only the
// fields that are set.
std::string debug_string(const Stmt& s);

// Text form of a literal value in debug output: 1, 1.5r, 'text', x'0aff', NULL.
std::string debug_value(const Value& v);

// ---------------------------------------------------------------- inline

// Defined here, where Expr is complete: the unique_ptr's deleter needs it.
inline ExprBox::ExprBox(std::unique_ptr<Expr> p) : p_(std::move(p)) {}

// The work list of a walk over a tree: its first kInline entries in place,
// so a walk over the small trees most statements hold allocates nothing.
// T is trivially copyable (node pointers).
template <class T>
class WalkStack {
 public:
  static constexpr std::size_t kInline = 16;
  static_assert(std::is_trivially_copyable_v<T>);

  bool empty() const { return size_ == 0; }
  void push_back(T v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  T pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    T v = spill_.back();
    spill_.pop_back();
    return v;
  }

 private:
  std::size_t size_ = 0;
  T inline_[kInline];
  std::vector<T> spill_;  // the entries past kInline, in order
};

template <class F>
void walk_preorder(const Expr& root, F&& f) {
  WalkStack<const Expr*> stack;
  stack.push_back(&root);
  while (!stack.empty()) {
    const Expr* e = stack.pop();
    f(*e);
    auto push_list = [&](const std::vector<ExprBox>& v) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back(it->get());
    };
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Expr::Binary>) {
            stack.push_back(n.right.get());
            stack.push_back(n.left.get());
          } else if constexpr (std::is_same_v<N, Expr::Unary> ||
                               std::is_same_v<N, Expr::IsNull>) {
            stack.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<N, Expr::InList>) {
            push_list(n.items);
            stack.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<N, Expr::Coalesce> ||
                               std::is_same_v<N, Expr::Function>) {
            push_list(n.args);
          }
        },
        e->node);
  }
}

}  // namespace vazizuvaruv::ast

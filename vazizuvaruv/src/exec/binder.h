// The parameter binder: replaces the `?` and `:name` placeholders of an
// expression tree by the values supplied with one statement call, and
// resolves LIMIT / OFFSET written as `?`.
//
// One Binder per statement execution, built from that call's parameters and
// dropped at its end. Positional values are taken from the front in the
// order the tree is walked: left operand before right, an IN list's items
// before its operand, arguments in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "ravezeveze/codec.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

class Binder {
 public:
  using Named = std::unordered_map<std::string, ravezeveze::Value>;

  Binder(std::vector<ravezeveze::Value> positional, std::optional<Named> named);
  // Reads the values where they lie, copying only those placeholders take:
  // a statement run again keeps its own. REQUIRES: they outlive the binder.
  static Binder lending(const std::vector<ravezeveze::Value>& positional, const Named* named) {
    return Binder(positional, named);
  }
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // A bound copy of `expr` (the input is not changed). Errors are of kind
  // Programming: too few values, mixed kinds, no mapping, a missing name.
  // An IN list of 16 or more items that are all Text literals after binding
  // carries the set of their texts.
  Result<ast::Expr> bind(const ast::Expr& expr);
  // bind, then the value of the bound copy evaluated against an empty row
  // (a value of an INSERT's VALUES list), with the same errors.
  Result<ravezeveze::Value> bind_value(const ast::Expr& expr);

  // Without is_param the literal as it is; with it the next positional value
  // read as a count (none when the queue is empty or the value is no number).
  Result<std::optional<std::int64_t>> resolve_limit(std::optional<std::int64_t> literal, bool is_param);

  // Positional values no placeholder took.
  std::size_t remaining() const { return positional_->size() - next_; }
  // The surplus check made after the last bind: the Programming error
  // "Incorrect number of bindings supplied: N surplus parameter(s)".
  Status check_surplus() const;

 private:
  // The next positional value / the named one, with the checks a placeholder
  // of that kind makes.
  Result<ravezeveze::Value> take_positional();
  Result<ravezeveze::Value> take_named(const std::string& name);
  // The next positional value. REQUIRES: remaining() > 0.
  ravezeveze::Value take_next();

  Binder(const std::vector<ravezeveze::Value>& positional, const Named* named)
      : positional_(&positional), named_(named), lent_(true) {}

  // The values, taken from the front by advancing next_: owned (and moved
  // out when taken) or lent (and copied).
  std::vector<ravezeveze::Value> owned_;
  const std::vector<ravezeveze::Value>* positional_ = &owned_;
  std::size_t next_ = 0;
  std::optional<Named> owned_named_;
  const Named* named_ = nullptr;
  bool lent_ = false;
  bool used_positional_ = false;
  bool used_named_ = false;
};

}  // namespace vazizuvaruv

// The value-level vocabulary of query execution: the executor's Row, SQL
// comparison, the total order over values (order class + SortKey) that
// ORDER BY, GROUP BY, MIN, MAX and the ordered column index share, the two
// readings of a text as a number, and the datetime function.
//
// Everything here is pure computation on owned values (the datetime function
// reads the wall clock for "now"); safe from any thread.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ast.h"
#include "catalog.h"
#include "ravezeveze/codec.h"

namespace vazizuvaruv {

using ravezeveze::Value;

// ------------------------------------------------------------------ rows

// An ordered list of (name, value) with a name → position map. Names match
// exactly (byte-equal). Rows read from a table also carry `_rowkey`.
class Row {
 public:
  static Row from_pairs(std::vector<std::pair<std::string, Value>> pairs);

  // Replaces the value in place when the name is present, else appends.
  void set(std::string name, Value value);
  void set(std::string_view name, Value value) { set(std::string(name), std::move(value)); }

  const Value* get(std::string_view name) const;
  Value get_or_null(std::string_view name) const;
  // Where `name` sits, as get finds it; none when absent.
  std::optional<std::size_t> position(std::string_view name) const;

  const std::vector<std::pair<std::string, Value>>& columns() const { return columns_; }
  // REQUIRES: i < size(). For a scan that refills one row cell after cell.
  Value& value_at(std::size_t i) {
    assert(i < size());
    return columns_[i].second;
  }
  const Value& value_at(std::size_t i) const {
    assert(i < size());
    return columns_[i].second;
  }
  std::size_t size() const { return columns_.size(); }

 private:
  // Position of `name`, or size() when absent.
  std::size_t find(std::string_view name) const;

  std::vector<std::pair<std::string, Value>> columns_;
  // The name map exists only for wide rows; a narrow row is searched in
  // place, which is cheaper than hashing and saves an allocation per column
  // of every row a scan builds. Transparent: lookups allocate nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// ------------------------------------------------------ text as a number
// These live with the catalog's affinity rules; evaluation shares them.
using catalog::parse_float_text;
using catalog::parse_i64_text;
using catalog::render_float_text;
using catalog::saturate_to_i64;

// An Integer in decimal, a Real through render_float_text, anything else "".
std::string numeric_text(const Value& value);

// --------------------------------------------------------- order of values

// 0 NULL, 1 Integer and Real, 2 Text, 3 Blob.
using OrderClass = std::uint8_t;

// The comparable form of a value within its class.
struct SortKey {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Repr = std::variant<Null, std::int64_t, double, std::string, ravezeveze::Bytes>;
  Repr v;

  // Less, equal or greater; keys of different classes compare equal (every
  // caller compares the order class first). Int and Float are ordered exactly
  // against each other; NaN equals NaN only and comes after every other
  // number; -0.0 equals 0.0.
  static std::weak_ordering cmp(const SortKey& a, const SortKey& b);
  // Same variant, equal contents (Float compared as numbers).
  bool operator==(const SortKey& other) const;
};

struct OrderKey {
  OrderClass cls = 0;
  SortKey key;
};

OrderKey order_key(const Value& value);

// Class first, then SortKey::cmp: the one order of values, a strict weak
// order. WHERE (compare_values), ORDER BY, MIN/MAX and the ordered index all
// use it; a range served from an index must bound its walk by it too.
std::weak_ordering compare_order_keys(const OrderKey& a, const OrderKey& b);

// compare_order_keys(a, b) < 0, for ordered maps and sorts.
bool total_order_less(const OrderKey& a, const OrderKey& b);

struct DirectedKey {
  OrderClass cls = 0;
  SortKey key;
  bool descending = false;
};

// `as_datetime` passes the value through datetime_scalar first.
DirectedKey sort_value(const Value& value, bool descending, bool as_datetime);
// A strict weak order for sorting: NaN after every other number (before
// them when descending).
std::weak_ordering compare_directed(const DirectedKey& a, const DirectedKey& b);

// ------------------------------------------------------------ comparison

// compare_order_keys of the two values' order keys, without building them:
// the order every WHERE comparison of two values is judged by.
std::weak_ordering compare_values(const Value& a, const Value& b);
// compare_values of two Reals: NaN after every other number, -0.0 as 0.0.
std::weak_ordering compare_reals(double a, double b);
// Whether `o` satisfies a comparison operator; none for any other text.
std::optional<bool> comparison_holds(std::string_view op, std::weak_ordering o);

// SQL comparison under "<", ">", "=", "==", "!=", "<>", "<=", ">=".
// Absent means unknown (a NULL operand or another operator).
std::optional<bool> sql_compare(std::string_view op, Value left, Value right);

// ------------------------------------------------------------- datetime

// The date-time text "YYYY-MM-DD HH:MM:SS" (UTC) of a value, or NULL.
Value datetime_scalar(const Value& value);
Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers);
std::string datetime_from_unix_epoch(std::int64_t seconds);
std::optional<std::string> parse_datetime(std::string_view text);

// ------------------------------------------------------------ evaluation

enum class Truth : std::uint8_t { False, True, Unknown };

// The result of evaluating an expression: a value or a three-state truth.
struct EvalValue {
  std::variant<Value, Truth> v;

  static EvalValue of(Value value) { return EvalValue{std::move(value)}; }
  static EvalValue of(Truth t) { return EvalValue{t}; }
  static EvalValue of(std::optional<bool> b) {
    return EvalValue{!b ? Truth::Unknown : (*b ? Truth::True : Truth::False)};
  }
  bool is_bool() const { return v.index() == 1; }
  // Unknown is NULL, false and true are Integer 0 and 1.
  Value to_value() const;
  Truth truth() const;
};

// NULL unknown; numbers true when not 0 (NaN true); texts and blobs when not empty.
Truth truth_of(const Value& value);

// Where a column name reads from in `row`: the name itself, else a qualified
// name's last part; none when neither is there.
std::optional<std::size_t> column_position(const Row& row, std::string_view name);

// Where an expression's columns sit in rows of one layout (a scan's row,
// refilled cell after cell with its names in place), found once by name so
// that evaluating it against each row looks nothing up. Holds the
// expression's address: it must outlive this.
class ColumnSlots {
 public:
  ColumnSlots(const ast::Expr& expr, const Row& layout);
  // The value of `column` (a node of the expression) in `row`, a row of the
  // layout given; NULL for a name the layout lacks.
  const Value& value(const ast::Expr::Column& column, const Row& row) const;

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  // (node, position or kAbsent), by node address.
  std::vector<std::pair<const ast::Expr::Column*, std::size_t>> slots_;
};

// Evaluates against one row; never fails (unknown names and placeholders give
// NULL). Iterative: AND/OR chains of any length are fine. With `slots` (made
// for this expression and the row's layout) columns are read by position.
EvalValue eval_expr(const ast::Expr& expr, const Row& row, const ColumnSlots* slots = nullptr);
// True exactly when the truth of eval_expr is true.
bool eval_predicate(const ast::Expr& expr, const Row& row, const ColumnSlots* slots = nullptr);
// Byte-wise LIKE with ASCII case folding; "%" and "_" always wildcards.
Truth like_match(const Value& value, const Value& pattern);
// LIKE of a text's bytes against a pattern's: '%' any run, '_' one byte,
// ASCII letters without case.
bool like_bytes_match(std::string_view text, std::string_view pattern);
// Texts of the items that are Text literals.
std::unordered_set<std::string> in_list_text_set(const std::vector<ast::ExprBox>& items);

}  // namespace vazizuvaruv

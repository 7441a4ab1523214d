// COUNT(*), SUM, MIN and MAX over gathered rows, and GROUP BY on one column.
//
// SUM keeps an integer total until it meets a float-like value, then goes on
// in floating point with Neumaier's compensation. The integer total wraps
// around on overflow, done in unsigned arithmetic; floats become integers
// only through saturate_to_i64.
//
// GROUP BY tells values apart by identity, not by comparison: Integer 1 and
// Real 1.0, or 0.0 and -0.0, are different groups; every NaN is one group.
// Groups are then ordered by the order of values with a stable sort. Where
// the column index lists the grouping column and the statement reads nothing
// else, the groups may come from its lists instead of the rows.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "exec/select_parts.h"
#include "hash.h"
#include "index/key_tags.h"

namespace vazizuvaruv::exec {

namespace {

std::string aggregate_name(const std::string& aggregate, const std::optional<std::string>& column,
                           const std::optional<std::string>& alias) {
  if (aggregate == "count") return alias ? *alias : "COUNT(*)";
  const std::string inner = column.value_or("");
  if (aggregate == "sum") return "SUM(" + inner + ")";
  if (aggregate == "min") return "MIN(" + inner + ")";
  if (aggregate == "max") return "MAX(" + inner + ")";
  return aggregate;
}

// Group values are told apart by identity: same kind and exact payload, so
// Integer 1 and Real 1.0 differ, as do 0.0 and -0.0, and every NaN is one.
std::uint64_t real_identity(double d) { return std::isnan(d) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(d); }

bool same_identity(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case Value::Tag::Real: return real_identity(a.as_real()) == real_identity(b.as_real());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Blob: return a.as_blob() == b.as_blob();
    case Value::Tag::Null: return true;
  }
  return false;
}

std::size_t text_identity_hash(std::string_view text) {
  return hash_combine(static_cast<std::size_t>(Value::Tag::Text), std::hash<std::string_view>{}(text));
}

std::size_t identity_hash(const Value& v) {
  std::size_t h = 0;
  switch (v.tag()) {
    case Value::Tag::Integer: h = std::hash<std::int64_t>{}(v.as_integer()); break;
    case Value::Tag::Real: h = std::hash<std::uint64_t>{}(real_identity(v.as_real())); break;
    case Value::Tag::Text: return text_identity_hash(v.as_text());
    case Value::Tag::Blob:
      h = std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size()));
      break;
    case Value::Tag::Null: break;
  }
  return hash_combine(static_cast<std::size_t>(v.tag()), h);
}

// Open addressing from a value's identity to its group's position: one probe
// sequence in a flat array per row, no allocation once the groups are known.
// Sixteen bytes of a text from `from` on (zeros past its end) as two
// big-endian numbers: two texts that agree before `from` and whose numbers
// differ are in the numbers' order by their bytes.
std::pair<std::uint64_t, std::uint64_t> text_prefix(std::string_view text, std::size_t from) {
  std::uint64_t word[2] = {0, 0};
  for (std::size_t i = 0; i < 16; ++i)
    word[i / 8] = (word[i / 8] << 8) | (from + i < text.size() ? static_cast<std::uint8_t>(text[from + i]) : 0);
  return {word[0], word[1]};
}

class GroupSlots {
 public:
  // The first stored position under `hash` that `same` accepts, or none.
  template <class Same>
  std::optional<std::size_t> find(std::size_t hash, const Same& same) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.position == kEmpty) return std::nullopt;
      if (s.hash == hash && same(s.position)) return s.position;
    }
  }

  void insert(std::size_t hash, std::size_t position) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(hash, position);
    ++used_;
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;
  };

  void place(std::size_t hash, std::size_t position) {
    std::size_t i = hash & mask_;
    while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, position};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.position != kEmpty) place(s.hash, s.position);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace

Value out_get(const ResultRow& row, std::string_view name) {
  for (const auto& [n, v] : row)
    if (n == name) return v;
  return Value::null();
}

bool compare_int(std::string_view op, std::int64_t a, std::int64_t b) {
  if (op == "=" || op == "==") return a == b;
  if (op == "!=" || op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

Aggregation::Aggregation(const std::string& aggregate, const std::optional<std::string>& column)
    : kind_(aggregate == "count" ? Kind::Count
            : aggregate == "sum" ? Kind::Sum
            : aggregate == "min" ? Kind::Min
            : aggregate == "max" ? Kind::Max
                                 : Kind::Other),
      column_(column.value_or("")) {}

void Aggregation::add(const Row& row) {
  add_value(kind_ == Kind::Count || kind_ == Kind::Other ? nullptr : row.get(column_));
}

void Aggregation::add_value(const Value* v) {
  switch (kind_) {
    case Kind::Count: ++count_; return;
    case Kind::Sum: add_to_sum(v); return;
    case Kind::Min:
    case Kind::Max: add_to_best(v ? *v : Value::null()); return;
    case Kind::Other: return;
  }
}

void Aggregation::add_to_sum(const Value* v) {
  if (!v || v->is_null()) return;
  seen_ = true;
  double x = 0.0;
  bool float_like = false;
  switch (v->tag()) {
    case Value::Tag::Integer: x = static_cast<double>(v->as_integer()); break;
    case Value::Tag::Real:
      x = v->as_real();
      float_like = true;
      break;
    case Value::Tag::Text:
      if (auto i = parse_i64_text(v->as_text())) {
        x = static_cast<double>(*i);
      } else if (auto f = parse_float_text(v->as_text())) {
        x = *f;
        float_like = true;
      }
      break;
    default: break;
  }
  if (float_like && !float_mode_) {
    float_mode_ = true;
    s_ = static_cast<double>(static_cast<std::int64_t>(int_sum_));
    c_ = 0.0;
  }
  if (float_mode_) {
    const double t = s_ + x;
    if (std::fabs(s_) >= std::fabs(x)) c_ += (s_ - t) + x;
    else c_ += (x - t) + s_;
    s_ = t;
  } else {
    int_sum_ += static_cast<std::uint64_t>(saturate_to_i64(x));
  }
}

void Aggregation::add_to_best(Value v) {
  if (v.is_null()) return;
  OrderKey k = order_key(v);
  if (!best_) {
    best_.emplace(std::move(k), std::move(v));
    return;
  }
  // The order ORDER BY sorts by and the ordered index keeps, NaN after every
  // other number: so the answer is the same whichever rows come first, and
  // the first of equal values stays.
  const bool better = kind_ == Kind::Max ? total_order_less(best_->first, k) : total_order_less(k, best_->first);
  if (better) best_.emplace(std::move(k), std::move(v));
}

Value Aggregation::value() const {
  switch (kind_) {
    case Kind::Count: return Value::integer(count_);
    case Kind::Sum:
      if (!seen_) return Value::null();
      if (float_mode_) return Value::real(s_ + c_);
      return Value::integer(static_cast<std::int64_t>(int_sum_));
    case Kind::Min:
    case Kind::Max: return best_ ? best_->second : Value::null();
    case Kind::Other: break;
  }
  return Value::null();
}

SelectResult aggregate_answer(const std::string& aggregate, const std::optional<std::string>& column,
                              const Aggregation& aggregation, std::optional<std::int64_t> limit,
                              const std::optional<std::string>& alias) {
  SelectResult result;
  const std::string name = aggregate_name(aggregate, column, alias);
  result.names = {name};
  if (limit && *limit == 0) return result;
  result.rows.push_back({{name, aggregation.value()}});
  return result;
}

SelectResult aggregate_scalar(const std::string& aggregate, const std::optional<std::string>& column,
                              const std::vector<Row>& rows, std::optional<std::int64_t> limit,
                              const std::optional<std::string>& alias) {
  Aggregation aggregation(aggregate, column);
  for (const Row& row : rows) aggregation.add(row);
  return aggregate_answer(aggregate, column, aggregation, limit, alias);
}

namespace {

struct Group {
  OrderKey key;
  Value value;
  std::vector<Value> first;  // the first row's value of each item, in item order
  std::int64_t count = 0;
};

// The groups of the rows of `rowids` (all rows without), each with its first
// row's item values, in the order the scan meets their first rows.
Result<std::vector<Group>> scanned_groups(const plan::SelectPlan& plan, const std::vector<ast::GroupSelectItem>& items,
                                          Store& store, std::uint32_t root,
                                          const std::vector<std::string>& table_columns, const ast::Expr* where,
                                          const std::vector<std::int64_t>* rowids) {
  const std::string& group_column = *plan.group_by;
  // One streaming pass keeps one row per group; only the columns WHERE, the
  // grouping and the items read are decoded.
  NameSet wanted = predicate_columns(where);
  wanted.insert(group_column);
  for (const auto& item : items)
    if (item.kind != "count") wanted.insert(item.column);
  std::vector<bool> mask = wanted_mask(table_columns, wanted);
  ScanRow scan(table_columns, mask);
  std::vector<Group> groups;
  GroupSlots slots;
  const Value null;
  // The scan's row keeps its names and their places from cell to cell.
  const Value* found = scan.row().get(group_column);
  const ScanFilter filter(where, scan);
  // Where the scan's row keeps each item's column (none for a COUNT or a
  // name the row lacks): a group keeps those values of its first row.
  std::vector<std::optional<std::size_t>> item_places;
  for (const auto& item : items)
    item_places.push_back(item.kind == "count" ? std::nullopt : scan.row().position(item.column));
  // When a row adds nothing but its group's count, a text key already seen
  // is matched on the page's own bytes; a new key, or any other row, is
  // decoded as usual (which checks the text and keeps the first row).
  std::optional<std::size_t> bytes_column;
  if (found && wanted.size() == 1 && where == nullptr && std::count(mask.begin(), mask.end(), true) == 1) {
    const std::size_t i = static_cast<std::size_t>(std::find(mask.begin(), mask.end(), true) - mask.begin());
    if (scan.row().position(table_columns[i]) == scan.row().position(group_column)) bytes_column = i;
  }
  auto action = [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    if (bytes_column)
      if (const auto text = ravezeveze::record_text_bytes(payload, 0, *bytes_column)) {
        const auto at = slots.find(text_identity_hash(*text), [&](std::size_t p) {
          const Value& g = groups[p].value;
          return g.tag() == Value::Tag::Text && g.as_text() == *text;
        });
        if (at) {
          ++groups[*at].count;
          return {};
        }
      }
    if (filter.rejects(scan, payload)) return {};
    if (Status st = scan.load(rowid, payload); !st) return st;
    const Row& row = scan.row();
    if (!filter.passes(row)) return {};
    const Value& v = found ? *found : null;
    const std::size_t hash = identity_hash(v);
    if (auto at = slots.find(hash, [&](std::size_t p) { return same_identity(groups[p].value, v); })) {
      ++groups[*at].count;
      return {};
    }
    slots.insert(hash, groups.size());
    std::vector<Value> first;
    first.reserve(item_places.size());
    for (const auto& at : item_places) first.push_back(at ? row.value_at(*at) : Value::null());
    groups.push_back(Group{order_key(v), v, std::move(first), 1});
    return {};
  };
  Status s;
  if (rowids) {
    auto payloads = read_rowids(store, root, *rowids);
    if (!payloads) return std::unexpected(payloads.error());
    for (const auto& [rowid, payload] : payloads->rows)
      if (s = action(rowid, payload); !s) break;
  } else {
    s = scan_whole_tree(store, root, action);
  }
  if (!s) return std::unexpected(s.error());
  return groups;
}

// The value every row listed under a column key tag holds, as the scan
// groups rows: none for the tags of 0.0 and of NaN, under which values of
// another identity are listed too (-0.0, NaNs by payload), and for a tag
// that is not exactly the one its value is listed under.
std::optional<Value> listed_value(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  const std::string_view rest = tag.substr(1);
  const char* const end = rest.data() + rest.size();
  std::optional<Value> v;
  switch (tag.front()) {
    case 't': return Value::text(std::string(rest));
    case 'i': {
      std::int64_t i = 0;
      if (auto [at, ec] = std::from_chars(rest.data(), end, i); ec == std::errc() && at == end) v = Value::integer(i);
      break;
    }
    case 'f': {
      std::uint64_t bits = 0;
      if (auto [at, ec] = std::from_chars(rest.data(), end, bits); ec == std::errc() && at == end) {
        const double d = std::bit_cast<double>(bits);
        if (d != 0.0 && !std::isnan(d)) v = Value::real(d);
      }
      break;
    }
    case 'b': {
      if (rest.size() % 2 != 0) return std::nullopt;
      ravezeveze::Bytes bytes(rest.size() / 2);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (auto [at, ec] = std::from_chars(rest.data() + 2 * i, rest.data() + 2 * i + 2, bytes[i], 16);
            ec != std::errc() || at != rest.data() + 2 * i + 2)
          return std::nullopt;
      v = Value::blob(std::move(bytes));
      break;
    }
    default: break;
  }
  if (!v || column_index_tag(*v) != tag) return std::nullopt;
  return v;
}

// The groups of the whole table from the column index's lists of
// `group_column` (the table's `rows` rows in all), in the order of their
// values and, among equal values, of their first rows, as grouped_answer
// orders the scan's; the rows listed under no tag form the NULL group. None
// where that is not exactly the scan's grouping: a tag of values of several
// identities, or lists that hold more rows than the table.
// REQUIRES: every item is COUNT(*) or `group_column`, a column of the table.
std::optional<std::vector<Group>> listed_groups(const std::vector<ast::GroupSelectItem>& items, const ColIndex& index,
                                                const std::string& group_column, std::uint64_t rows) {
  struct Listed {
    Group group;
    const std::vector<std::int64_t>* rowids;
    std::int64_t first = 0;
  };
  std::vector<Listed> listed;
  std::uint64_t in_lists = 0;
  for (const auto& [key, rowids] : index.map()) {
    if (key.column != group_column || rowids.empty()) continue;
    std::optional<Value> v = listed_value(key.tag);
    if (!v) return std::nullopt;
    in_lists += rowids.size();
    listed.push_back(Listed{Group{order_key(*v), *v, {}, static_cast<std::int64_t>(rowids.size())}, &rowids});
  }
  if (in_lists > rows) return std::nullopt;
  auto less = [](const Listed& a, const Listed& b) { return total_order_less(a.group.key, b.group.key); };
  std::sort(listed.begin(), listed.end(), less);
  // Equal values of different identity (Integer 1 and Real 1.0) go in the
  // order of their first rows; a list need not be ascending.
  for (auto run = listed.begin(); run != listed.end();) {
    auto next = std::next(run);
    while (next != listed.end() && !less(*run, *next)) ++next;
    if (std::distance(run, next) > 1) {
      for (auto it = run; it != next; ++it) it->first = *std::min_element(it->rowids->begin(), it->rowids->end());
      std::sort(run, next, [](const Listed& a, const Listed& b) { return a.first < b.first; });
    }
    run = next;
  }
  std::vector<Group> groups;
  groups.reserve(listed.size() + 1);
  // NULL goes before every other value.
  if (in_lists < rows)
    groups.push_back(Group{order_key(Value::null()), Value::null(), {}, static_cast<std::int64_t>(rows - in_lists)});
  for (Listed& l : listed) groups.push_back(std::move(l.group));
  for (Group& g : groups)
    for (const auto& item : items) g.first.push_back(item.kind == "count" ? Value::null() : g.value);
  return groups;
}

// The groups as rows: ordered by their values (stable, so groups of equal
// values keep the order of their first rows), then HAVING, ORDER BY and
// LIMIT/OFFSET.
SelectResult grouped_answer(const plan::SelectPlan& plan, const std::vector<ast::GroupSelectItem>& items,
                            const std::vector<Group>& groups, std::optional<std::int64_t> limit,
                            std::optional<std::int64_t> offset) {
  SelectResult result;
  for (const auto& item : items) result.names.push_back(item.output_name);
  // The groups in the order of their values, stable. Two integers are
  // compared where they stand here; two texts, the usual grouping values,
  // are first told apart by sixteen bytes after the part every text group
  // shares, read as numbers: where those differ they order the texts as
  // their bytes do. So most comparisons touch no group.
  struct Place {
    std::pair<std::uint64_t, std::uint64_t> prefix;  // a text's; an integer's value, in the first
    std::size_t at;
    Value::Tag tag;
  };
  std::optional<std::string_view> shared;
  for (const Group& g : groups) {
    if (g.value.tag() != Value::Tag::Text) continue;
    const std::string_view t = g.value.as_text();
    if (!shared) shared = t;
    std::size_t n = 0;
    while (n < shared->size() && n < t.size() && (*shared)[n] == t[n]) ++n;
    shared = shared->substr(0, n);
  }
  std::vector<Place> order(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Value& v = groups[i].value;
    Place& p = order[i];
    p = Place{{}, i, v.tag()};
    if (p.tag == Value::Tag::Text) p.prefix = text_prefix(v.as_text(), shared->size());
    if (p.tag == Value::Tag::Integer) p.prefix.first = static_cast<std::uint64_t>(v.as_integer());
  }
  std::stable_sort(order.begin(), order.end(), [&](const Place& a, const Place& b) {
    if (a.tag == Value::Tag::Integer && b.tag == Value::Tag::Integer)
      return static_cast<std::int64_t>(a.prefix.first) < static_cast<std::int64_t>(b.prefix.first);
    if (a.tag == Value::Tag::Text && b.tag == Value::Tag::Text && a.prefix != b.prefix) return a.prefix < b.prefix;
    return total_order_less(groups[a.at].key, groups[b.at].key);
  });

  const bool having = plan.having_op && plan.having_count;
  for (const Place& place : order) {
    const Group& g = groups[place.at];
    if (having && !compare_int(*plan.having_op, g.count, *plan.having_count)) continue;
    ResultRow out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      if (item.kind == "count") out.emplace_back(item.output_name, Value::integer(g.count));
      else out.emplace_back(item.output_name, g.first[i]);
    }
    result.rows.push_back(std::move(out));
  }

  if (plan.order_by) {
    const ast::OrderKey& k1 = *plan.order_by;
    const std::optional<ast::OrderKey>& k2 = plan.order_by_2;
    std::stable_sort(result.rows.begin(), result.rows.end(), [&](const ResultRow& a, const ResultRow& b) {
      const std::weak_ordering o =
          compare_directed(sort_value(out_get(a, k1.column), k1.descending, k1.as_datetime),
                                 sort_value(out_get(b, k1.column), k1.descending, k1.as_datetime));
      if (o != 0 || !k2) return o < 0;
      return compare_directed(sort_value(out_get(a, k2->column), k2->descending, k2->as_datetime),
                                    sort_value(out_get(b, k2->column), k2->descending, k2->as_datetime)) < 0;
    });
  }
  if (limit && *limit == 0) {
    result.rows.clear();
    return result;
  }
  apply_offset_limit(result.rows, limit, offset);
  return result;
}

}  // namespace

bool groups_listed_by_index(const plan::SelectPlan& plan, const std::vector<std::string>& table_columns,
                            const ColIndex& index) {
  if (!plan.group_by || plan.where_clause) return false;
  const std::string& column = *plan.group_by;
  const auto& indexed = index.columns();
  if (std::find(indexed.begin(), indexed.end(), column) == indexed.end() ||
      std::find(table_columns.begin(), table_columns.end(), column) == table_columns.end())
    return false;
  const auto& items = plan.group_items;
  if (!items.empty())
    return std::all_of(items.begin(), items.end(),
                       [&](const ast::GroupSelectItem& i) { return i.kind == "count" || i.column == column; });
  return std::all_of(plan.columns.begin(), plan.columns.end(), [&](const std::string& c) { return c == column; });
}

Result<SelectResult> execute_group_by(const plan::SelectPlan& plan, Store& store, std::uint32_t root,
                                      const std::vector<std::string>& table_columns, const ast::Expr* where,
                                      std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                                      const std::vector<std::int64_t>* rowids, const ColIndex* index) {
  std::vector<ast::GroupSelectItem> items(plan.group_items.begin(), plan.group_items.end());
  if (items.empty())
    for (const std::string& c : plan.columns) items.push_back({"col", c, c});
  if (index) {
    auto rows = count_rows_no_decode(store, root);
    if (!rows) return std::unexpected(rows.error());
    // The lists are found by walking every key of every indexed column, at
    // about a cache miss a key: where the keys are more than a quarter of
    // the rows (and too many to sit in the cache), the scan costs less.
    constexpr std::uint64_t kCachedKeys = 256;
    if (index->map().size() <= std::max(*rows / 4, kCachedKeys))
      if (auto groups = listed_groups(items, *index, *plan.group_by, *rows))
        return grouped_answer(plan, items, *groups, limit, offset);
  }
  auto groups = scanned_groups(plan, items, store, root, table_columns, where, rowids);
  if (!groups) return std::unexpected(groups.error());
  return grouped_answer(plan, items, *groups, limit, offset);
}

}  // namespace vazizuvaruv::exec

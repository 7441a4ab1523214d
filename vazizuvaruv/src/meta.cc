// The meta table: DDL history, tree roots, write generations and vec_label
// high-water marks in the B-tree at page 3.
//
// Crash safety. Every change is a B-tree write inside a storage transaction,
// so a crash leaves either all or none of one operation's rows:
// - Operations that open their own transaction roll it back on any failure
//   before returning, so a failed write never leaves a transaction open for
//   the next statement to trip over.
// - CREATE TABLE creates the tree and appends its "ddl" and "root" rows in one
//   transaction. The statement is parsed and applied to a copy of the catalog
//   first: a statement that replay could not apply would otherwise be
//   committed and fail every later open. (A duplicate column name is the one
//   failure still recorded; replay skips it.)
// - ALTER TABLE ... DROP COLUMN rewrites the table's rows without the column
//   in the same transaction as its "ddl" row. Rows store values by position,
//   so the history and the rows must change together.
// - "colgen" and "hwm" rows are rewritten in place under their known key.
//   A label handed out under its own transaction is committed before the
//   caller uses it, so no label is ever handed out twice.
//
// Replay order. DDL rows run in sequence order (stable on key). A history
// without destructive statements is deduplicated by exact text, so repeated
// CREATE TABLE IF NOT EXISTS texts run once; with any DROP or ALTER ... DROP /
// RENAME every row runs, since order then matters.
#include "meta.h"

#include <algorithm>
#include <cassert>
#include <set>

#include "lexer.h"
#include "parser.h"
#include "ravezeveze/store.h"
#include "rowcodec.h"

namespace vazizuvaruv::meta {

using ravezeveze::Bytes;
using ravezeveze::Tree;
using Tag = Value::Tag;

EngineError store_err(const ravezeveze::StoreError& e) {
  std::string message = "meta-table storage error: " + e.message();
  // A reader's snapshot moving on is transient wherever it is met, the
  // schema reload included: it keeps its own kind.
  if (e.kind() == ravezeveze::StoreError::Kind::SnapshotFence)
    return EngineError(ErrorKind::SnapshotFence, std::move(message));
  // Readers kept the writer waiting: the statement fails as any other
  // write would, with the same words.
  if (e.kind() == ravezeveze::StoreError::Kind::Busy) return EngineError::from(e);
  return EngineError::operational(std::move(message));
}

namespace {

template <class T>
std::unexpected<EngineError> err_of(const ravezeveze::Result<T>& r) {
  return std::unexpected(store_err(r.error()));
}

// Runs `body` inside a write transaction of its own when `own` is set:
// begin, body, commit; any failure rolls the transaction back.
template <class F>
Status in_own_transaction(Store& store, bool own, F&& body) {
  if (own) {
    if (auto b = store.begin_write(); !b) return err_of(b);
  }
  Status r = body();
  if (!r) {
    if (own) (void)store.rollback();
    return r;
  }
  if (own) {
    if (auto c = store.commit(); !c) {
      (void)store.rollback();
      return err_of(c);
    }
  }
  return {};
}

struct KeyedRow {
  std::int64_t key;
  std::vector<Value> values;
};

Result<std::vector<KeyedRow>> scan(Store& store) {
  auto cells = Tree(store, kMetaRoot).full_scan();
  if (!cells) return err_of(cells);
  std::vector<KeyedRow> rows;
  rows.reserve(cells->size());
  for (auto& [key, bytes] : *cells) {
    auto values = ravezeveze::decode_record(bytes, 0);
    if (!values) return err_of(values);
    rows.push_back({key, std::move(*values)});
  }
  return rows;
}

// (kind, table, integer) rows: "root", "colgen", "hwm".
bool is_table_row(const std::vector<Value>& v, std::string_view kind) {
  return v.size() >= 3 && v[0].tag() == Tag::Text && v[0].as_text() == kind && v[1].tag() == Tag::Text &&
         v[2].tag() == Tag::Integer;
}

bool is_ddl_row(const std::vector<Value>& v) {
  return v.size() >= 3 && v[0].tag() == Tag::Text && v[0].as_text() == "ddl" && v[2].tag() == Tag::Text;
}

Status write_row(Store& store, std::int64_t key, const std::vector<Value>& values) {
  auto r = Tree(store, kMetaRoot).insert(key, ravezeveze::encode_record(values));
  if (!r) return err_of(r);
  return {};
}

std::string upper_word(const lexer::Token& t) { return t.is_word() ? lexer::ascii_upper(t.text) : ""; }

std::optional<std::string> extract_table_name(const std::vector<lexer::Token>& t) {
  auto up = [&](std::size_t k) { return k < t.size() ? upper_word(t[k]) : std::string(); };
  if (up(0) != "CREATE" || up(1) != "TABLE") return std::nullopt;
  std::size_t at = (t.size() > 4 && up(2) == "IF" && up(3) == "NOT" && up(4) == "EXISTS") ? 5 : 2;
  if (at >= t.size() || !t[at].is_word()) return std::nullopt;
  return t[at].text;
}

bool has_if_not_exists(const std::vector<lexer::Token>& t) {
  auto up = [&](std::size_t k) { return k < t.size() ? upper_word(t[k]) : std::string(); };
  std::size_t k = 1;
  if (up(k) == "TEMP" || up(k) == "TEMPORARY") ++k;
  return up(k) == "TABLE" && up(k + 1) == "IF" && up(k + 2) == "NOT" && up(k + 3) == "EXISTS";
}

using Cache = std::map<std::string, std::int64_t>;

// The key of a table's "hwm" or "colgen" row: the known one, else a new one.
Result<std::int64_t> row_key(Store& store, const Cache& keys, const std::string& table) {
  if (auto k = keys.find(table); k != keys.end()) return k->second;
  return MetaTable::next_key(store);
}

// Loads the latest (kind, table, n) row of one table into the caches; a table
// without such a row leaves them unchanged.
Status load_latest(Store& store, std::string_view kind, const std::string& table, Cache& values, Cache& keys) {
  auto rows = scan(store);
  if (!rows) return std::unexpected(rows.error());
  for (const KeyedRow& r : *rows) {
    if (is_table_row(r.values, kind) && r.values[1].as_text() == table) {
      values[table] = r.values[2].as_integer();
      keys[table] = r.key;
    }
  }
  return {};
}

bool is_duplicate_column(const EngineError& e) { return e.message().starts_with("duplicate column name"); }

// v + 1, or an error naming what(), built only then, instead of signed
// overflow.
template <class What>
Result<std::int64_t> checked_increment(std::int64_t v, What&& what) {
  std::int64_t out;
  if (__builtin_add_overflow(v, 1, &out)) return operational_error(std::string(what()) + " is exhausted");
  return out;
}

std::vector<Value> colgen_record(const std::string& table, std::int64_t generation) {
  return {Value::text("colgen"), Value::text(table), Value::integer(generation)};
}

// The encoded size of a lone Integer: two generations with the same size give
// "colgen" records of the same size.
std::size_t integer_record_size(std::int64_t v) { return ravezeveze::encode_record({Value::integer(v)}).size(); }

// The largest generation whose "colgen" record has the size of g's: the top
// of g's integer width, confirmed by the codec (sizes grow with the value),
// else g itself.
std::int64_t same_size_until(std::int64_t g) {
  if (g < 0) return g;
  std::int64_t top = INT64_MAX;
  for (std::int64_t t : {std::int64_t{1}, std::int64_t{127}, std::int64_t{32767}, std::int64_t{INT32_MAX}}) {
    if (g <= t) {
      top = t;
      break;
    }
  }
  return integer_record_size(top) == integer_record_size(g) ? top : g;
}

}  // namespace

// ------------------------------------------------------------------- open

Result<MetaTable> MetaTable::open(Store& store) {
  auto formatted = Tree(store, kMetaRoot).formatted();
  if (!formatted) return err_of(formatted);
  if (*formatted) return MetaTable{};
  auto st = in_own_transaction(store, true, [&]() -> Status {
    auto r = Tree(store, kMetaRoot).format_empty();
    if (!r) return err_of(r);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return MetaTable{};
}

// ------------------------------------------------------------------- rows

Result<std::int64_t> MetaTable::next_key(Store& store) {
  auto max = Tree(store, kMetaRoot).max_key();
  if (!max) return err_of(max);
  if (!*max) return 1;
  return checked_increment(**max, [] { return "meta-table key space"; });
}

Result<std::vector<std::vector<Value>>> MetaTable::read_rows(Store& store) {
  auto rows = scan(store);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::vector<Value>> out;
  out.reserve(rows->size());
  for (KeyedRow& r : *rows) out.push_back(std::move(r.values));
  return out;
}

Result<std::int64_t> MetaTable::append_row(Store& store, std::vector<Value> values, bool in_transaction) {
  std::int64_t key = 0;
  auto st = in_own_transaction(store, !in_transaction, [&]() -> Status {
    auto k = next_key(store);
    if (!k) return std::unexpected(k.error());
    key = *k;
    return write_row(store, key, values);
  });
  if (!st) return std::unexpected(st.error());
  return key;
}

std::int64_t next_ddl_seq(const std::vector<std::vector<Value>>& rows) {
  std::optional<std::int64_t> max;
  for (const auto& v : rows) {
    if (v.size() >= 2 && v[0].tag() == Tag::Text && v[0].as_text() == "ddl" && v[1].tag() == Tag::Integer) {
      max = std::max(max.value_or(v[1].as_integer()), v[1].as_integer());
    }
  }
  if (!max) return 0;
  return *max == INT64_MAX ? *max : *max + 1;
}

Status MetaTable::record_ddl(Store& store, std::string_view sql, bool in_transaction) {
  return in_own_transaction(store, !in_transaction, [&]() -> Status {
    auto rows = read_rows(store);
    if (!rows) return std::unexpected(rows.error());
    auto key = append_row(store, {Value::text("ddl"), Value::integer(next_ddl_seq(*rows)), Value::text(std::string(sql))},
                          true);
    if (!key) return std::unexpected(key.error());
    return {};
  });
}

Status MetaTable::record_root(Store& store, std::string_view table, std::uint32_t page, bool in_transaction) {
  auto key = append_row(store, {Value::text("root"), Value::text(std::string(table)), Value::integer(page)},
                        in_transaction);
  if (!key) return std::unexpected(key.error());
  return {};
}

// -------------------------------------------------------------------- DDL

Result<std::uint32_t> MetaTable::create_table_scoped(Store& store, catalog::Catalog& catalog, Roots& roots,
                                                     std::string_view sql, bool in_transaction) {
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  auto name = extract_table_name(*tokens);
  if (!name) return operational_error("cannot extract table name from DDL: " + std::string(sql));
  if (auto it = roots.find(*name); it != roots.end()) {
    if (has_if_not_exists(*tokens)) return it->second;
    return operational_error("table " + *name + " already exists");
  }

  // Check the statement before anything is written.
  auto stmt = parser::parse(sql);
  if (!stmt) return std::unexpected(stmt.error());
  catalog::Catalog next = catalog;
  Status applied = next.apply_ddl(*stmt);
  if (!applied && !is_duplicate_column(applied.error())) return std::unexpected(applied.error());

  std::uint32_t root = 0;
  auto st = in_own_transaction(store, !in_transaction, [&]() -> Status {
    auto rows = read_rows(store);
    if (!rows) return std::unexpected(rows.error());
    const std::int64_t seq = next_ddl_seq(*rows);
    auto page = store.create_tree();
    if (!page) return err_of(page);
    root = *page;
    auto k1 = append_row(store, {Value::text("ddl"), Value::integer(seq), Value::text(std::string(sql))}, true);
    if (!k1) return std::unexpected(k1.error());
    auto k2 = append_row(store, {Value::text("root"), Value::text(*name), Value::integer(root)}, true);
    if (!k2) return std::unexpected(k2.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (!applied) return std::unexpected(applied.error());  // recorded, as replay expects

  catalog = std::move(next);
  catalog.set_rootpage(*name, root);
  roots[*name] = root;
  return root;
}

Status MetaTable::drop_column_scoped(Store& store, catalog::Catalog& catalog, const Roots& roots,
                                     std::string_view sql, bool in_transaction) {
  auto stmt = parser::parse(sql);
  if (!stmt) return std::unexpected(stmt.error());
  catalog::Catalog next = catalog;
  if (auto st = next.apply_ddl(*stmt); !st) return st;

  // The one table whose column list shrank, and the positions it lost.
  std::string table;
  std::vector<std::size_t> dropped;
  for (std::size_t t = 0; t < catalog.tables.size() && t < next.tables.size(); ++t) {
    const auto& before = catalog.tables[t].second;
    const auto& after = next.tables[t].second;
    if (before.size() == after.size()) continue;
    table = catalog.tables[t].first;
    for (std::size_t i = 0, j = 0; i < before.size(); ++i) {
      if (j < after.size() && before[i].name == after[j].name) {
        ++j;
      } else {
        dropped.push_back(i);
      }
    }
    break;
  }

  auto st = in_own_transaction(store, !in_transaction, [&]() -> Status {
    auto root = roots.find(table);
    if (!dropped.empty() && root != roots.end()) {
      // Rows are read in place and rewritten after the walk: most rows of a
      // column added since hold no value for it and stay as they are. Every
      // row is still decoded whole, as a rewrite would, so a row that does
      // not decode fails the statement.
      Tree tree(store, root->second);
      std::vector<std::int64_t> keys;
      std::vector<Bytes> records;
      std::vector<Value> row;
      Status bad;
      auto walked = tree.visit_all([&](std::int64_t key, ravezeveze::ByteView bytes) {
        if (auto d = rowcodec::decode_row_columns_into(bytes, nullptr, row); !d) {
          bad = std::unexpected(d.error());
          return false;
        }
        if (dropped.front() >= row.size()) return true;
        for (auto p = dropped.rbegin(); p != dropped.rend(); ++p)
          if (*p < row.size()) row.erase(row.begin() + static_cast<std::ptrdiff_t>(*p));
        keys.push_back(key);
        records.push_back(ravezeveze::encode_record(row));
        return true;
      });
      if (!walked) return std::unexpected(EngineError::from(walked.error()));
      if (!bad) return bad;
      // Keys ascend, so each leaf's rewrites land in one change.
      const std::vector<ravezeveze::ByteView> views(records.begin(), records.end());
      if (auto w = ravezeveze::TreeRun(tree).replace_each(keys, views); !w)
        return std::unexpected(EngineError::from(w.error()));
    }
    return record_ddl(store, sql, true);
  });
  if (!st) return st;
  catalog = std::move(next);
  return {};
}

namespace {

// The same test on the statement's tokens, so comments and odd spacing
// between the keywords cannot hide a destructive statement.
bool tokens_are_destructive(std::string_view sql) {
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return false;
  std::vector<std::string> words;
  for (const lexer::Token& t : *tokens)
    if (t.is_word()) words.push_back(lexer::ascii_upper(t.text));
  if (words.empty() || tokens->front().kind == lexer::TokenKind::Eof) return false;
  if (!tokens->front().is_word()) return false;
  if (words[0] == "DROP") return words.size() >= 2;
  if (words.size() < 2 || words[0] != "ALTER" || words[1] != "TABLE") return false;
  return std::any_of(words.begin() + 2, words.end(),
                     [](const std::string& w) { return w == "DROP" || w == "RENAME"; });
}

}  // namespace

// Destructive when either the word test (what existing histories were
// classified by) or the token test says so: the answer only turns off
// deduplication at replay, so erring towards "destructive" loses nothing.
bool ddl_is_destructive(std::string_view sql) {
  if (tokens_are_destructive(sql)) return true;
  std::string norm;
  for (std::string_view piece : lexer::split_white(sql)) {
    if (!norm.empty()) norm += ' ';
    norm += lexer::ascii_upper(piece);
  }
  if (norm.size() < 5) return false;
  if (norm.starts_with("DROP ")) return true;
  return norm.size() >= 11 && norm.starts_with("ALTER TABLE") &&
         (norm.find(" DROP ") != std::string::npos || norm.find(" RENAME ") != std::string::npos);
}

Status MetaTable::replay(Store& store, catalog::Catalog& catalog, Roots& roots) {
  auto history = read_history(store);
  if (!history) return std::unexpected(history.error());
  return apply_history(*history, catalog, roots);
}

Result<MetaTable::History> MetaTable::read_history(Store& store) {
  auto rows = scan(store);
  if (!rows) return std::unexpected(rows.error());

  History history;
  for (KeyedRow& r : *rows) {
    auto& v = r.values;
    if (is_table_row(v, "colgen")) {
      colgen_values[v[1].as_text()] = v[2].as_integer();
      colgen_row_keys[v[1].as_text()] = r.key;
    } else if (is_table_row(v, "hwm")) {
      hwm_values[v[1].as_text()] = v[2].as_integer();
      hwm_row_keys[v[1].as_text()] = r.key;
    } else if (is_table_row(v, "root")) {
      history.roots.emplace_back(v[1].as_text(), static_cast<std::uint32_t>(v[2].as_integer()));
    } else if (is_ddl_row(v)) {
      history.ddl.emplace_back(v[1].tag() == Tag::Integer ? v[1].as_integer() : 0, std::get<3>(std::move(v[2].v)));
    }
  }
  for (const auto& [table, page] : history.roots) colgen_values.try_emplace(table, 0);
  return history;
}

Status MetaTable::apply_history(const History& history, catalog::Catalog& catalog, Roots& roots) {
  struct Ddl {
    std::int64_t seq;
    const std::string* sql;
  };
  std::vector<Ddl> ddl;
  ddl.reserve(history.ddl.size());
  for (const auto& [seq, sql] : history.ddl) ddl.push_back({seq, &sql});
  std::stable_sort(ddl.begin(), ddl.end(), [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });

  const bool destructive =
      std::any_of(ddl.begin(), ddl.end(), [](const Ddl& d) { return ddl_is_destructive(*d.sql); });
  std::set<std::string_view> seen;
  for (const Ddl& d : ddl) {
    if (!destructive && !seen.insert(*d.sql).second) continue;
    auto stmt = parser::parse(*d.sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = catalog.apply_ddl(*stmt, catalog::DdlMode::Replay); !st && !is_duplicate_column(st.error())) {
      return st;
    }
  }
  for (const auto& [table, page] : history.roots) {
    roots[table] = page;
    catalog.set_rootpage(table, page);
  }
  std::erase_if(roots, [&](const auto& entry) { return !catalog.get(entry.first); });
  return {};
}

Result<std::uint64_t> MetaTable::compact_ddl_history(Store& store) {
  auto rows = scan(store);
  if (!rows) return std::unexpected(rows.error());
  struct Ddl {
    std::int64_t seq;
    std::int64_t key;
    const std::string* sql;
  };
  std::vector<Ddl> ddl;
  for (const KeyedRow& r : *rows) {
    const auto& v = r.values;
    if (is_ddl_row(v) && v[1].tag() == Tag::Integer) ddl.push_back({v[1].as_integer(), r.key, &v[2].as_text()});
  }
  if (std::any_of(ddl.begin(), ddl.end(), [](const Ddl& d) { return ddl_is_destructive(*d.sql); })) return 0;
  std::sort(ddl.begin(), ddl.end(),
            [](const Ddl& a, const Ddl& b) { return std::tie(a.seq, a.key) < std::tie(b.seq, b.key); });
  std::set<std::string_view> seen;
  std::vector<std::int64_t> doomed;
  for (const Ddl& d : ddl) {
    if (!seen.insert(*d.sql).second) doomed.push_back(d.key);
  }
  if (doomed.empty()) return 0;
  auto st = in_own_transaction(store, true, [&]() -> Status {
    Tree tree(store, kMetaRoot);
    for (std::int64_t key : doomed) {
      if (auto d = tree.remove(key); !d) return err_of(d);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return doomed.size();
}

// ------------------------------------------------- labels and generations

Result<std::int64_t> MetaTable::bump_vec_label(Store& store, std::string_view table, bool own_transaction) {
  if (auto st = flush_held_col_generations(store); !st) return std::unexpected(st.error());
  const std::string name(table);
  auto value = hwm_values.find(name);
  auto label = checked_increment(value == hwm_values.end() ? 0 : value->second,
                                 [&] { return "vec_label of table " + name; });
  if (!label) return label;
  std::int64_t key = 0;
  auto st = in_own_transaction(store, own_transaction, [&]() -> Status {
    auto k = row_key(store, hwm_row_keys, name);
    if (!k) return std::unexpected(k.error());
    key = *k;
    return write_row(store, key, {Value::text("hwm"), Value::text(name), Value::integer(*label)});
  });
  if (!st) return std::unexpected(st.error());
  hwm_values[name] = *label;
  hwm_row_keys[name] = key;
  return *label;
}

Status MetaTable::set_vec_label_hwm(Store& store, std::string_view table, std::int64_t value) {
  if (auto st = flush_held_col_generations(store); !st) return st;
  const std::string name(table);
  if (!hwm_values.contains(name)) {
    if (auto st = load_latest(store, "hwm", name, hwm_values, hwm_row_keys); !st) return st;
  }
  auto current = hwm_values.find(name);
  if (current != hwm_values.end() && current->second >= value) return {};
  if (current == hwm_values.end() && value <= 0) return {};
  std::int64_t key = 0;
  auto st = in_own_transaction(store, true, [&]() -> Status {
    auto k = row_key(store, hwm_row_keys, name);
    if (!k) return std::unexpected(k.error());
    key = *k;
    return write_row(store, key, {Value::text("hwm"), Value::text(name), Value::integer(value)});
  });
  if (!st) return st;
  hwm_values[name] = value;
  hwm_row_keys[name] = key;
  return {};
}

Status MetaTable::load_col_generation_from_disk(Store& store, std::string_view table) {
  return load_latest(store, "colgen", std::string(table), colgen_values, colgen_row_keys);
}

Result<std::int64_t> MetaTable::col_generation(Store& store, std::string_view table) {
  const std::string name(table);
  if (!colgen_values.contains(name)) {
    if (auto st = load_col_generation_from_disk(store, table); !st) return std::unexpected(st.error());
  }
  auto it = colgen_values.find(name);
  return it == colgen_values.end() ? 0 : it->second;
}

Result<std::int64_t> MetaTable::bump_col_generation(Store& store, std::string_view table) {
  if (auto st = flush_held_col_generations(store); !st) return std::unexpected(st.error());
  const std::string name(table);
  if (!colgen_values.contains(name)) {
    if (auto st = load_col_generation_from_disk(store, table); !st) return std::unexpected(st.error());
  }
  auto value = colgen_values.find(name);
  auto generation = checked_increment(value == colgen_values.end() ? 0 : value->second,
                                      [&] { return "write generation of table " + name; });
  if (!generation) return generation;
  auto key = row_key(store, colgen_row_keys, name);
  if (!key) return key;
  // No transaction handling: inside the caller's transaction the row belongs
  // to it; outside one the tree write commits itself.
  if (auto st = write_row(store, *key, colgen_record(name, *generation)); !st) return std::unexpected(st.error());
  colgen_values[name] = *generation;
  colgen_row_keys[name] = *key;
  colgen_in_transaction_.erase(name);
  return *generation;
}

Result<std::int64_t> MetaTable::bump_col_generation_in_transaction(Store& store, std::string_view table) {
  auto written = colgen_in_transaction_.find(table);
  if (written != colgen_in_transaction_.end()) {
    auto value = colgen_values.find(written->first);
    if (value != colgen_values.end() && value->second < written->second.same_size_until) {
      // The row is in a page this transaction already changed, and a record
      // of the same size is replaced where it lies: holding it back until
      // the flush leaves the page exactly as writing it now would.
      ++value->second;
      written->second.held = true;
      return value->second;
    }
  }
  auto generation = bump_col_generation(store, table);
  if (!generation) return generation;
  colgen_in_transaction_.emplace(std::string(table), WrittenGeneration{same_size_until(*generation), false});
  return generation;
}

Status MetaTable::flush_held_col_generations(Store& store) {
  for (auto& [name, written] : colgen_in_transaction_) {
    if (!written.held) continue;
    if (auto st = write_row(store, colgen_row_keys.at(name), colgen_record(name, colgen_values.at(name))); !st)
      return st;
    written.held = false;
  }
  return {};
}

void MetaTable::end_transaction() {
  assert(std::none_of(colgen_in_transaction_.begin(), colgen_in_transaction_.end(),
                      [](const auto& entry) { return entry.second.held; }));
  colgen_in_transaction_.clear();
}

}  // namespace vazizuvaruv::meta

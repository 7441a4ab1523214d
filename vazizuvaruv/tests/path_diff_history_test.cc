// The history of the differential test (path_diff.h) between its
// statements: executemany of every statement kind, transactions, DDL,
// persisting and reopening, writes refused by a reader that holds writers
// off the file, and read-only connections that refresh or open fresh and
// answer as the plain writer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "conn/parts.h"
#include "exec/plain_path.h"
#include "path_diff.h"
#include "test_dir.h"
#include "write_at_read.h"

namespace vazizuvaruv::path_diff {

// ---- writers held off the files

// Now and then a write runs while a reader holds writers off both files, as
// a reader in the middle of a read does: in rollback-journal mode the commit
// then gives up after the busy timeout; in write-ahead mode only the
// checkpoint waits.
std::optional<PathDiff::BusyReaders> PathDiff::maybe_busy() {
  if (!chance(mix_.busy)) return std::nullopt;
  BusyReaders b;
  if (!busy_readers(b)) return std::nullopt;
  return b;
}

bool PathDiff::busy_readers(BusyReaders& out) {
  for (auto [store, writer] : {std::pair{&out.plain, plain_.get()}, std::pair{&out.chosen, chosen_.get()}}) {
    auto held = ravezeveze::Store::open_read_only(writer->path(), true);
    if (!held) return fail("a reader holding writers off", writer->path(), "", held.error().message());
    *store = std::move(*held);
  }
  return true;
}

// ---- executemany

// The rows an UPDATE or DELETE of executemany names are chosen where the
// executor's rule and the scan agree (the single statements hold the
// rules), so that both files can run the very same call.
void PathDiff::executemany() {
  if (!snapshot()) return;
  std::string sql, what;
  std::vector<std::vector<Value>> rows;
  const int n = 1 + roll(4);
  const int k = roll(100);
  if (k < 40) {
    sql = insert_sql();
    switch (roll(6)) {
      case 1: sql.replace(0, 6, "INSERT OR REPLACE"); break;
      case 2: sql.replace(0, 6, "INSERT OR IGNORE"); break;
      case 3:
        if (has_column("id")) sql += " ON CONFLICT (id) DO NOTHING";
        break;
      case 4:
        if (has_column("id")) sql += " ON CONFLICT (id) DO UPDATE SET n = excluded.n, kind = excluded.kind";
        break;
      case 5:
        // A target that is no UNIQUE key, met again by the batch's own rows.
        if (has_column("kind"))
          sql += chance(50) ? " ON CONFLICT (kind) DO NOTHING" : " ON CONFLICT (kind) DO UPDATE SET n = excluded.n";
        break;
      default: break;
    }
    what = sql.substr(0, sql.find(" INTO"));
    if (sql.find("ON CONFLICT") != std::string::npos) what += " ON CONFLICT";
    // Where `id` stands: a DROP and ADD COLUMN moves it to the end.
    const auto id_at = static_cast<std::size_t>(
        std::find_if(columns_.begin(), columns_.end(), [](const ColumnDecl& c) { return c.name == "id"; }) -
        columns_.begin());
    for (int i = 0; i < n; ++i) {
      rows.push_back(new_row());
      // An id some row holds meets the conflict forms.
      if (chance(40) && !rows_.empty() && id_at < columns_.size())
        rows.back()[id_at] = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))].at("id");
    }
  } else {
    // WHERE on one column: `c = ?` or `c IN (?, ?)`.
    std::vector<std::string> where_cols = {"seq"};
    for (const std::string& c : column_names())
      if (c != "body") where_cols.push_back(c);
    for (const std::string& c : indexed_) where_cols.push_back(c);
    const std::string wc = one_of(where_cols);
    const bool in = chance(30);
    std::vector<std::string> sets;
    if (k < 75) {
      for (const std::string& c : column_names())
        if (c != "seq" && c != "id" && c != wc && c != "body" && chance(40)) sets.push_back(c);
      if (sets.empty()) sets.push_back(wc == "n" ? "tag" : "n");
      sql = "UPDATE t SET ";
      for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i] + " = ?";
      what = "UPDATE";
    } else {
      sql = "DELETE FROM t";
      what = "DELETE";
    }
    sql += " WHERE " + wc + (in ? " IN (?, ?)" : " = ?");
    for (int i = 0; i < n; ++i) {
      std::vector<Value> row;
      for (const std::string& c : sets) row.push_back(value_for(c));
      Cond w;
      w.col = wc;
      if (in) {
        w.kind = Cond::In;
        for (int j = 0; j < 2; ++j) w.items.push_back(lit_for(wc));
      } else {
        w.op = "=";
        w.v = lit_for(wc);
      }
      // Keep the row only when the executor's rule names what the scan does.
      if (what == "UPDATE") {
        std::optional<std::vector<const StoredRow*>> by_rule;
        if (auto id = id_eq(w)) {
          by_rule.emplace();
          if (const StoredRow* r = id_holder(*id)) by_rule->push_back(r);
        } else if (auto ids = id_in(w)) {
          by_rule = id_list_rows(*ids);
        } else if (auto probes = probes_for(w, served_columns())) {
          by_rule = probed(*probes);
        }
        if (by_rule) {
          Select seqs;
          seqs.kind = Select::Cols;
          seqs.cols = {"seq"};
          seqs.where = w;
          auto scanned = plain(render(seqs));
          if (!scanned) return (void)fail("rows of an executemany UPDATE", render(seqs).sql, "", describe(scanned));
          std::set<std::int64_t> a, b;
          for (const auto& r : scanned->rows) a.insert(r.values[0].as_integer());
          for (const StoredRow* r : *by_rule) b.insert(r->seq());
          if (a != b) continue;
        }
      }
      if (in) {
        row.push_back(w.items[0].v);
        row.push_back(w.items[1].v);
      } else {
        row.push_back(w.v.v);
      }
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return;
  }
  auto busy = maybe_busy();
  auto [a, b] = many_on_both(sql, rows);
  const bool held = busy.has_value();
  busy.reset();
  const std::string rule = "executemany " + what + (held ? " beside a reader holding writers off" : "");
  tally(rule, b, sql);
  const std::string shown = "executemany " + sql + " (" + std::to_string(rows.size()) + " rows)";
  if (!same_answer(a, b)) return (void)fail(rule, shown, describe(a), describe(b));
  check_tables(shown);
}

// ---- transactions

// A few writes inside BEGIN, then COMMIT or ROLLBACK (which drops the
// writers' read indexes). A COMMIT refused by a busy reader keeps the
// transaction for a retry.
void PathDiff::transaction() {
  if (in_txn_) return;
  if (both("BEGIN", "BEGIN") != true) return;
  in_txn_ = true;
  const int n = 1 + roll(3);
  for (int i = 0; i < n && ok_; ++i) {
    const int k = roll(7);
    if (k < 2) insert();
    else if (k < 4) update();
    else if (k < 6) remove();
    else executemany();
    if (ok_ && chance(50)) select();
  }
  if (!ok_) return;
  const std::string end = chance(50) ? "COMMIT" : "ROLLBACK";
  if (end == "COMMIT") {
    if (auto busy = maybe_busy()) {
      auto a = run_on(*plain_, true, end, {});
      auto b = run_on(*chosen_, false, end, {});
      busy.reset();
      ++writes_;
      tally("COMMIT beside a reader holding writers off", b, end);
      if (!same_answer(a, b))
        return (void)fail("COMMIT beside a reader holding writers off", end, describe(a), describe(b));
      if (b) {
        in_txn_ = false;
        return check_tables(end);
      }
      // Refused: the transaction stays open for a retry.
      check_tables("a refused COMMIT");
      if (!ok_) return;
    }
  }
  auto a = run_on(*plain_, true, end, {});
  auto b = run_on(*chosen_, false, end, {});
  ++writes_;
  in_txn_ = false;
  tally(end, b, end);
  if (!same_answer(a, b)) return (void)fail(end, end, describe(a), describe(b));
  check_tables(end);
}

// ---- DDL

// Schema changes between statements: CREATE INDEX (a table's first too),
// DROP COLUMN (of an indexed column mostly), ADD COLUMN (a dropped name
// comes back empty), and RENAME or DROP then CREATE under the same name.
void PathDiff::ddl() {
  if (in_txn_) return;
  // The readers hold indexes of the table as it is, and often miss a write
  // before the change; after it they catch up and answer again.
  readers_answer();
  if (ok_ && chance(50)) insert();
  if (!ok_ || !snapshot()) return;
  static const std::map<std::string, std::string> kTypes = {{"id", "TEXT"}, {"kind", "TEXT"}, {"n", "INTEGER"},
                                                           {"x", ""},      {"tag", "TEXT"},  {"r", "REAL"},
                                                           {"created", "TEXT"}, {"body", "TEXT"}, {"extra", ""}};
  const int k = roll(100);
  std::vector<std::string> present;  // what may be dropped or indexed
  for (const std::string& c : column_names())
    if (c != "seq") present.push_back(c);
  if (k < 30 || (indexed_.empty() && k < 45)) {
    // A declared column the table lacks answers as NULL in every row.
    const std::string col = chance(12) || present.empty() ? one_of(std::vector<std::string>{"kindd", "nosuch"})
                                                          : one_of(present);
    const std::string sql = "CREATE INDEX t_" + col + "_" + std::to_string(++tables_made_) + " ON t (" + col + ")";
    // A statement before it lends the column index made over the columns
    // declared so far, and the ordered index of `col`.
    if (chance(40)) {
      Select s;
      s.where = maybe_where(40);
      s.order = {OrderTerm{col, chance(50)}};
      s.limit = Lit{I(1 + roll(6)), false};
      check_select(s);
      if (!ok_) return;
    }
    auto busy = maybe_busy();
    if (both(sql, "CREATE INDEX") == true) indexed_.insert(col);
  } else if (k < 50) {
    std::vector<std::string> pick;
    for (const std::string& c : present)
      if (indexed_.contains(c) && c != "id") pick.push_back(c);
    if (pick.empty() || chance(30)) pick = present;
    if (pick.empty()) return;
    const std::string col = one_of(pick);
    if (col == "id" && chance(80)) return;
    auto busy = maybe_busy();
    const auto done = both("ALTER TABLE t DROP COLUMN " + col, "ALTER TABLE DROP COLUMN");
    if (!done) return;
    if (*done) std::erase_if(columns_, [&](const ColumnDecl& c) { return c.name == col; });
  } else if (k < 65) {
    std::vector<std::string> absent;
    for (const auto& [name, type] : kTypes)
      if (!has_column(name)) absent.push_back(name);
    if (absent.empty()) return;
    const std::string col = one_of(absent);
    const std::string type = kTypes.at(col);
    auto busy = maybe_busy();
    const auto done = both("ALTER TABLE t ADD COLUMN " + col + (type.empty() ? "" : " " + type), "ALTER TABLE ADD COLUMN");
    if (!done) return;
    if (*done) columns_.push_back({col, type});
  } else if (k < 95) {
    if (!recreate_table(k < 82)) return;
  } else {
    // A renamed table's end.
    if (tables_made_ == 0) return;
    both("DROP TABLE IF EXISTS t_old" + std::to_string(1 + roll(tables_made_)), "DROP TABLE");
  }
  if (ok_) check_tables("DDL");
  readers_answer();
}

// The table renamed away or dropped, then created again under its name with
// the same columns and some of the same rows (some changed, some new), its
// rows written before its first CREATE INDEX.
bool PathDiff::recreate_table(bool rename) {
  const std::vector<StoredRow> before = rows_;
  const std::set<std::string> declared = indexed_;
  const std::string away = rename ? "ALTER TABLE t RENAME TO t_old" + std::to_string(++tables_made_) : "DROP TABLE t";
  if (both(away, rename ? "ALTER TABLE RENAME" : "DROP TABLE") != true ||
      both(create_table_sql(), "CREATE TABLE") != true)
    return fail("recreate the table", away, "success", "an error");
  indexed_.clear();
  std::vector<std::vector<Value>> rows;
  const int keep = 30 + roll(70);
  for (const StoredRow& old : before) {
    if (!chance(keep)) continue;
    std::vector<Value> row;
    for (const ColumnDecl& c : columns_)
      row.push_back(c.name != "seq" && chance(15) ? value_for(c.name) : old.at(c.name));
    rows.push_back(std::move(row));
  }
  for (int i = 0, n = roll(10); i < n; ++i) rows.push_back(new_row());
  if (!rows.empty()) {
    const std::string sql = bulk_insert_sql();
    auto [a, b] = many_on_both(sql, rows);
    tally("refill the table", b, sql);
    if (!same_answer(a, b)) return fail("refill the table", sql, describe(a), describe(b));
  }
  if (chance(80)) {
    std::vector<std::string> cols(declared.begin(), declared.end());
    if (cols.empty() || chance(30)) cols = {one_of(std::vector<std::string>{"kind", "tag", "n", "x", "r"})};
    for (std::size_t i = 0; i < cols.size() && i < 2; ++i) {
      const std::string sql = "CREATE INDEX t_" + cols[i] + "_" + std::to_string(++tables_made_) + " ON t (" + cols[i] + ")";
      if (both(sql, "CREATE INDEX after CREATE TABLE") == true) indexed_.insert(cols[i]);
    }
  }
  // The new table's indexes go to the sidecar and come back at an open.
  if (ok_ && chance(30)) reopen();
  return ok_;
}

// ---- persisting and reopening

// The built indexes go to the sidecar and come back at the next open; every
// committed row comes back too.
void PathDiff::reopen() {
  if (in_txn_) return;
  SqlText all{"SELECT rowid", {}};
  for (const std::string& c : column_names()) all.sql += ", " + c;
  all.sql += " FROM t";
  for (auto* c : {&plain_, &chosen_}) {
    const auto before = run_on(**c, true, all.sql, {});
    const std::string path = (*c)->path();
    if (Status st = (*c)->persist_col_indexes(); !st) return (void)fail("persist", path, "", st.error().text());
    if (Status st = (*c)->close(true); !st) return (void)fail("close", path, "", st.error().text());
    c->reset();
    auto again = Connection::open(path);
    if (!again) return (void)fail("reopen", path, "", again.error().text());
    *c = std::move(*again);
    const auto after = run_on(**c, true, all.sql, {});
    if (!same_answer(before, after))
      return (void)fail("the table across a close and an open", path, describe(before), describe(after));
  }
  if (both("PRAGMA busy_timeout = 5", "PRAGMA") != true) return;
  tally("reopen after persisting the indexes", conn::write_cursor(std::nullopt, 1));
  check_tables("reopen after persisting the indexes");
  // A reader opened now adopts what the sidecar holds.
  if (ok_ && chance(50)) {
    if (!open_reader() || !snapshot()) return;
    const Select s = focused_select();
    on_reader(readers_.back(), s);
  }
}

// ---- readers

// Shapes that meet the read indexes: an id of a recent row (equality under
// LIMIT or not, COUNT, OR of two ids, id and another column), COUNT of a
// declared column's value, ORDER BY a declared column.
Select PathDiff::focused_select() {
  Select s;
  if (rows_.empty() || chance(20)) return make_select();
  auto recent_id = [&] {
    const std::size_t back = static_cast<std::size_t>(roll(std::min<int>(5, static_cast<int>(rows_.size()))));
    const Value& id = rows_[rows_.size() - 1 - back].at("id");
    return Lit{id.is_null() ? T("a1") : id, needs_param(id) || chance(40)};
  };
  auto eq = [](std::string col, Lit v) {
    Cond c;
    c.col = std::move(col);
    c.op = "=";
    c.v = std::move(v);
    return c;
  };
  std::vector<std::string> declared(indexed_.begin(), indexed_.end());
  switch (roll(6)) {
    case 0:
      s.where = eq("id", recent_id());
      if (chance(60)) s.limit = Lit{I(1), chance(35)};
      break;
    case 1:
      s.kind = Select::Count;
      s.where = eq("id", recent_id());
      break;
    case 2: {
      Cond c;
      c.kind = Cond::Or;
      c.kids = {eq("id", recent_id()), eq("id", lit_for("id"))};
      s.where = c;
      break;
    }
    case 3: {
      Cond c;
      c.kind = Cond::And;
      c.kids = {eq("id", recent_id()), eq("kind", lit_for("kind"))};
      s.where = c;
      break;
    }
    case 4: {
      s.kind = Select::Count;
      const std::string col = declared.empty() ? "kind" : one_of(declared);
      s.where = eq(col, lit_for(col));
      break;
    }
    default: {
      s.kind = Select::Cols;
      s.cols = {"seq", "n"};
      const std::string col = declared.empty() ? "kind" : one_of(declared);
      s.order.push_back({col, chance(50), false});
      if (chance(60)) s.order.push_back({"n", false, false});
      s.limit = Lit{I(1 + roll(5)), chance(35)};
      break;
    }
  }
  return s;
}

bool PathDiff::open_reader() {
  if (readers_.size() >= 3) readers_.erase(readers_.begin());
  auto r = Connection::open_read_only(chosen_->path());
  tally("open a reader", conn::write_cursor(std::nullopt, 0), "reader " + std::to_string(readers_.size()));
  if (!r) return fail("open a reader", chosen_->path(), "", r.error().text());
  readers_.push_back({std::move(*r), writes_});
  return true;
}

std::map<std::string, PathDiff::HeldIndexes> PathDiff::held_indexes(Connection& c) {
  std::map<std::string, HeldIndexes> out;
  conn::Schema& schema = conn::ConnectionParts::schema(c);
  const conn::TableCaches& caches = conn::ConnectionParts::tables(c);
  for (const auto& [table, root] : schema.roots()) {
    HeldIndexes& h = out[table];
    h.root = root;
    h.columns = schema.catalog().column_names(table).value_or(std::vector<std::string>{});
    h.index_columns = schema.catalog_col_index_columns(table);
    auto id = caches.id_indexes().find(table);
    h.id = id != caches.id_indexes().end() && id->second.built();
    h.ids_unique = h.id && id->second.one_row_per_id().value_or(false);
    h.col = caches.col_built(table);
    h.ordered = caches.ordered_built(table);
    auto key = caches.key_indexes().find(table);
    h.key = key != caches.key_indexes().end() && key->second.kept();
    auto range = caches.range_ordered_indexes().find(table);
    h.range = range != caches.range_ordered_indexes().end() && range->second.built();
  }
  return out;
}

bool PathDiff::refresh(Reader& r) {
  const bool told_before = conn::ConnectionParts::tables(*r.conn).trails_wanted();
  const auto before = held_indexes(*r.conn);
  auto moved = r.conn->refresh_read_view();
  tally("refresh a reader", conn::write_cursor(std::nullopt, moved && *moved),
        "reader " + std::to_string(&r - readers_.data()));
  if (!moved) return fail("refresh the reader", r.conn->path(), "", moved.error().text());
  r.seen = writes_;
  const std::string who = "reader " + std::to_string(&r - readers_.data());
  // The reader wanted trails (a recent refresh could tell which pages
  // changed) and this one could tell: a table that is the same tree under
  // the same columns keeps what it had built.
  if (*moved && told_before && r.conn->store().pages_changed_by_refresh()) {
    const auto after = held_indexes(*r.conn);
    for (const auto& [table, h] : before) {
      auto now = after.find(table);
      if (now == after.end() || now->second.root != h.root || now->second.columns != h.columns ||
          now->second.index_columns != h.index_columns)
        continue;
      for (auto [was, is, what] : {std::tuple{h.ids_unique, now->second.id, "id"}, {h.col, now->second.col, "column"},
                                   {h.ordered, now->second.ordered, "ordered"}, {h.key, now->second.key, "key"},
                                   {h.range, now->second.range, "range's ordered"}})
        if (was && !is)
          return fail("a refresh keeps the reader's indexes", who + ", table " + table, std::string(what) + " index built",
                      "dropped");
    }
  }
  if (std::string why = index_fault(*r.conn); !why.empty())
    return fail("a reader's indexes after its refresh", who, "fresh build", why);
  return true;
}

// The reader's answer, chosen and through the plain path, against the plain
// writer's; then the indexes the reader holds against its own snapshot.
void PathDiff::on_reader(Reader& r, const Select& s) {
  if (r.seen != writes_) return;  // behind the writer: another snapshot
  const SqlText text = render(s);
  auto [rule, expected] = expected_select(effective(s), served_columns());
  if (!ok_) return;
  auto read = run_on(*r.conn, false, text.sql, text.params);
  tally("the same SELECT on a reader", read, "reader " + std::to_string(&r - readers_.data()) + ": " + statement(text));
  if (!same_answer(expected, read))
    return (void)fail(rule + ", on a read-only connection", statement(text), describe(expected), describe(read));
  // Its plain path reads its snapshot as the plain writer reads the file.
  auto want = plain(text);
  auto scanned = run_on(*r.conn, true, text.sql, text.params);
  if (!same_answer(want, scanned))
    return (void)fail("scan, on a read-only connection through the plain path", statement(text), describe(want),
                      describe(scanned));
  if (std::string why = index_fault(*r.conn); !why.empty())
    fail("a reader's indexes after its SELECT", statement(text), "fresh build", why);
}

// A reader opens, refreshes or closes, then answers a few SELECTs.
void PathDiff::reader_step() {
  if (in_txn_) return;
  const int k = roll(100);
  if (readers_.empty() || k < 20) {
    if (!open_reader()) return;
  } else if (k < 90) {
    if (!refresh(readers_[static_cast<std::size_t>(roll(static_cast<int>(readers_.size())))])) return;
  } else {
    const int gone = roll(static_cast<int>(readers_.size()));
    tally("close a reader", conn::write_cursor(std::nullopt, 0), "reader " + std::to_string(gone));
    readers_.erase(readers_.begin() + gone);
    return;
  }
  for (int i = 0, n = 1 + roll(3); i < n && ok_; ++i) {
    Reader& r = readers_[static_cast<std::size_t>(roll(static_cast<int>(readers_.size())))];
    if (r.seen != writes_ && !refresh(r)) return;
    if (!snapshot()) return;
    const Select s = chance(50) ? focused_select() : make_select();
    on_reader(r, s);
  }
}

void PathDiff::readers_answer() {
  for (std::size_t i = 0; i < readers_.size() && ok_ && !in_txn_; ++i) {
    if (readers_[i].seen != writes_ && !refresh(readers_[i])) return;
    if (!snapshot()) return;
    on_reader(readers_[i], focused_select());
  }
}

// After a writer's statement a reader catches up now and then and answers.
void PathDiff::readers_after_write() {
  if (in_txn_ || readers_.empty() || !chance(mix_.reader ? 30 : 5)) return;
  if (wal_ && chance(mix_.checkpoint) && both("PRAGMA wal_checkpoint", "PRAGMA wal_checkpoint") != true) return;
  Reader& r = readers_[static_cast<std::size_t>(roll(static_cast<int>(readers_.size())))];
  if (!refresh(r) || !snapshot()) return;
  const Select s = chance(50) ? focused_select() : make_select();
  on_reader(r, s);
}

namespace {

// Histories rich in schema changes, readers, executemany and refusals.
TEST(PathDiff, HistoriesOfSchemaChangesReadersAndRefusals) {
  run_seeds(Mix{.select = 30, .update = 8, .remove = 6, .insert = 12, .executemany = 8, .transaction = 5,
                 .reopen = 3, .ddl = 8, .reader = 18, .windows = 2, .busy = 20}, 20, 120);
}

// ---- readers across many commits, and one statement's reads

class ReaderStates : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::fresh_test_dir("vazizuvaruv_reader_states_"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Result<CursorState> run(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
    return c.execute_inner(sql, std::move(params), std::nullopt);
  }
  static void exec(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto r = run(c, sql, std::move(params));
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // A writer of t: `rows` rows over many leaves, kind and tag indexed.
  std::unique_ptr<Connection> writer(const std::string& name, bool wal, int rows) {
    path_ = (dir_ / name).string();
    auto c = Connection::open(path_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    if (wal) exec(**c, "PRAGMA journal_mode = WAL");
    exec(**c, "CREATE TABLE t (id TEXT PRIMARY KEY, kind TEXT, tag TEXT, n INTEGER, pad TEXT)");
    exec(**c, "CREATE INDEX t_kind ON t (kind)");
    exec(**c, "CREATE INDEX t_tag ON t (tag)");
    exec(**c, "BEGIN");
    for (int i = 0; i < rows; ++i) insert(**c, i);
    exec(**c, "COMMIT");
    return std::move(*c);
  }
  static void insert(Connection& c, int i) {
    exec(c, "INSERT INTO t (id, kind, tag, n, pad) VALUES (?, ?, ?, ?, ?)",
         {T("r" + std::to_string(i)), T("k" + std::to_string(i % 7)), T("g" + std::to_string(i % 31)), I(i),
          T(std::string(150 + i % 50, 'p'))});
  }
  std::unique_ptr<Connection> reader() {
    auto c = Connection::open_read_only(path_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
};

// A reader refreshed after each of many commits (one-row writes, small
// transactions, index DDL, automatic checkpoints between them) answers as a
// reader opened fresh at the same committed state.
TEST_F(ReaderStates, ARefreshedReaderAnswersAsAFreshOneAcrossCommitsAndCheckpoints) {
  auto w = writer("refreshed.db", /*wal=*/true, 3000);
  ASSERT_TRUE(w);
  auto kept = reader();
  ASSERT_TRUE(kept);
  std::mt19937_64 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  int next_row = 3000, checkpoints = 0, step = 0;
  std::uintmax_t log_before = 0;
  const std::string wal = path_ + "-wal";
  for (; step < 160 && !::testing::Test::HasFailure(); ++step) {
    switch (pick(8)) {
      case 0: insert(*w, next_row++); break;
      case 1: exec(*w, "DELETE FROM t WHERE id = ?", {T("r" + std::to_string(pick(next_row)))}); break;
      case 2:
        if (step % 40 == 39) exec(*w, "CREATE INDEX t_n" + std::to_string(step) + " ON t (n)");
        break;
      case 3:
      case 4:
      case 5:
        // A transaction over many leaves, so that the log soon passes its
        // checkpoint size.
        exec(*w, "BEGIN");
        for (int j = 0; j < 60; ++j)
          exec(*w, "UPDATE t SET n = ?, tag = ? WHERE id = ?",
               {I(pick(100000)), T("g" + std::to_string(pick(31))), T("r" + std::to_string(pick(next_row)))});
        exec(*w, "COMMIT");
        break;
      default:
        exec(*w, "UPDATE t SET kind = ? WHERE id = ?",
             {T("k" + std::to_string(pick(7))), T("r" + std::to_string(pick(next_row)))});
        break;
    }
    std::error_code ec;
    const std::uintmax_t log_now = std::filesystem::file_size(wal, ec);
    if (!ec && log_now < log_before) ++checkpoints;
    if (!ec) log_before = log_now;
    auto moved = kept->refresh_read_view();
    ASSERT_TRUE(moved) << moved.error().text();
    auto fresh = reader();
    ASSERT_TRUE(fresh);
    const std::string id = "r" + std::to_string(pick(next_row));
    const std::string kind = "k" + std::to_string(pick(7));
    const std::string tag = "g" + std::to_string(pick(31));
    const std::pair<std::string, std::vector<Value>> queries[] = {
        {"SELECT id, kind, tag, n FROM t WHERE id = ?", {T(id)}},
        {"SELECT COUNT(*) FROM t WHERE kind = ?", {T(kind)}},
        {"SELECT id, n FROM t WHERE tag = ? LIMIT 20", {T(tag)}},
        {"SELECT id, n FROM t ORDER BY n DESC LIMIT 10", {}},
        {"SELECT kind, COUNT(*) FROM t GROUP BY kind", {}},
        {"SELECT id, kind, tag, n, pad FROM t", {}},
    };
    for (const auto& [sql, params] : queries) {
      auto want = run(*fresh, sql, params);
      auto got = run(*kept, sql, params);
      ASSERT_TRUE(same_answer(want, got)) << "step " << step << ": " << sql << "\nfresh: " << describe(want)
                                          << "\nrefreshed: " << describe(got);
    }
  }
  EXPECT_GE(checkpoints, 2);  // the history reached the automatic checkpoint
}

// A statement reads one state of the main file. A commit in rollback-journal
// mode, or a checkpoint, that comes while a reader's full scan reads the
// main file waits for the statement: the scan answers the state it began on,
// the writer's change lands after it, and the reader's next statement meets
// the fence until a refresh shows the change.
TEST_F(ReaderStates, AStatementNeverReadsTwoStatesOfTheMainFile) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    auto w = writer(wal ? "mix_wal.db" : "mix_journal.db", wal, 2000);
    ASSERT_TRUE(w);
    if (wal) exec(*w, "PRAGMA wal_checkpoint");
    const std::string scan = "SELECT id, n FROM t";
    auto before = run(*reader(), scan);
    ASSERT_TRUE(before) << before.error().text();
    auto r = reader();
    ASSERT_TRUE(r);
    // Every row's n changes, on every leaf, while the scan is part-way.
    testing_support::WriteAtRead late(path_, 6, [&] {
      exec(*w, "UPDATE t SET n = 1000000");
      if (wal) exec(*w, "PRAGMA wal_checkpoint");
    });
    auto got = run(*r, scan);
    late.finish();
    ASSERT_GT(late.reads(), 6);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(same_answer(before, got)) << describe(got);
    EXPECT_TRUE(late.written());
    auto fenced = run(*r, scan);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error().kind(), ErrorKind::SnapshotFence) << fenced.error().text();
    auto moved = r->refresh_read_view();
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_TRUE(same_answer(run(*reader(), scan), run(*r, scan)));
    auto first = run(*r, "SELECT n FROM t WHERE id = 'r0'");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->rows.at(0).values.at(0).as_integer(), 1000000);
  }
}

// The statement's rows; a failure fails the test.
CursorState run(Connection& c, const std::string& sql, std::vector<Value> params = {}) {
  auto r = c.execute_inner(sql, std::move(params), std::nullopt);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  return r ? *r : CursorState{};
}

// Each query twice: the first asks for an index, the second builds it.
void ask_twice(Connection& reader, const std::vector<std::string>& queries) {
  for (int twice = 0; twice < 2; ++twice)
    for (const std::string& q : queries) run(reader, q);
}

// A writer of `dir`/db in write-ahead mode.
Result<std::unique_ptr<Connection>> wal_writer(const std::filesystem::path& dir) {
  auto w = Connection::open((dir / "db").string());
  if (w) run(**w, "PRAGMA journal_mode = WAL");
  return w;
}

// A reader whose table takes several commits between its refreshes: rows
// added in the middle and at the end (leaves split), ranges deleted (leaves
// emptied and merged), indexed values and ids changed, values moved into and
// out of overflow pages, now and then a checkpoint. After each refresh its
// indexes are those a build gives, and where the refresh could tell which
// pages changed it kept them and read only a few pages.
TEST(PathDiff, ReaderIndexesFollowSplitsMergesAndOverflowRows) {
  const std::filesystem::path dir = testing_support::fresh_test_dir("vazizuvaruv_refresh_follow_");
  auto w = wal_writer(dir);
  ASSERT_TRUE(w);
  Connection& writer = **w;
  run(writer, "CREATE TABLE t (id TEXT PRIMARY KEY, kind TEXT, tag TEXT, n INTEGER, body TEXT)");
  for (const char* c : {"kind", "tag", "n"}) run(writer, std::string("CREATE INDEX t_") + c + " ON t (" + c + ")");
  std::mt19937_64 rng(env_or("VAZ_DIFF_SEED_START", 7));
  auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  int next = 0;
  // A few rows to a leaf, now and then one in overflow pages.
  auto body = [&] { return std::string(roll(25) == 0 ? 9000 + roll(9000) : 300 + roll(2500), 'b'); };
  auto insert = [&](std::int64_t n) {
    run(writer, "INSERT INTO t (id, kind, tag, n, body) VALUES (?, ?, ?, ?, ?)",
        {T("i" + std::to_string(next++)), T("k" + std::to_string(roll(4))), T("t" + std::to_string(roll(30))), I(n),
         T(body())});
  };
  run(writer, "BEGIN");
  for (int i = 0; i < 400; ++i) insert(i * 10);
  run(writer, "COMMIT");

  auto r = Connection::open_read_only((dir / "db").string());
  ASSERT_TRUE(r);
  Connection& reader = **r;
  const std::vector<std::string> queries = {"SELECT n FROM t WHERE id = 'i7'", "SELECT COUNT(*) FROM t WHERE kind = 'k1'",
                                            "SELECT id FROM t WHERE tag = 't3' LIMIT 5",
                                            "SELECT id FROM t ORDER BY n DESC LIMIT 3",
                                            "SELECT kind, COUNT(*) FROM t GROUP BY kind"};
  int kept = 0;
  for (int round = 0; round < 60 && !::testing::Test::HasFailure(); ++round) {
    for (int k = 1 + roll(5); k > 0; --k) {
      const std::int64_t at = roll(next * 10 + 10);
      switch (roll(9)) {
        case 0: insert(next * 10); break;
        case 1: insert(at + 1 + roll(8)); break;  // a rowid at the end, an n in the middle
        case 2: run(writer, "UPDATE t SET kind = ?, tag = ? WHERE n >= ? AND n < ?",
                    {T("k" + std::to_string(roll(4))), T("t" + std::to_string(roll(30))), I(at), I(at + 30)}); break;
        case 3: run(writer, "UPDATE t SET id = ? WHERE n >= ? AND n < ?", {T("u" + std::to_string(next++)), I(at), I(at + 10)}); break;
        case 4: run(writer, "UPDATE t SET body = ? WHERE n >= ? AND n < ?", {T(body()), I(at), I(at + 20)}); break;
        case 5: run(writer, "UPDATE t SET n = ? WHERE n >= ? AND n < ?", {I(roll(5000)), I(at), I(at + 10)}); break;
        case 6: run(writer, "DELETE FROM t WHERE n >= ? AND n < ?", {I(at), I(at + 20 + roll(150))}); break;
        case 7:
          run(writer, "BEGIN");
          for (int i = 0; i < 20; ++i) insert(at + i);
          run(writer, "COMMIT");
          break;
        default:
          if (roll(4) == 0) run(writer, "PRAGMA wal_checkpoint");
          else run(writer, "DELETE FROM t WHERE n = ?", {I(at - at % 10)});
      }
    }
    const bool told_before = conn::ConnectionParts::tables(reader).trails_wanted();
    const bool trailed = conn::ConnectionParts::tables(reader).trail("t") != nullptr;
    const auto before = PathDiff::held_indexes(reader);
    reader.store().reset_read_count();
    auto moved = reader.refresh_read_view();
    ASSERT_TRUE(moved) << moved.error().text();
    const std::uint64_t reads = reader.store().read_count();
    if (std::string why = index_fault(reader); !why.empty()) FAIL() << "round " << round << ": " << why;
    const auto after = PathDiff::held_indexes(reader);
    if (told_before && reader.store().pages_changed_by_refresh()) {
      const PathDiff::HeldIndexes& b = before.at("t");
      const PathDiff::HeldIndexes& a = after.at("t");
      EXPECT_TRUE(!b.ids_unique || a.id) << "round " << round;
      EXPECT_TRUE(!b.col || a.col) << "round " << round;
      EXPECT_TRUE(!b.ordered || a.ordered) << "round " << round;
      // The schema's pages and the leaves that changed, not the table (a
      // refresh that kept no trail yet walks it once). A round may change
      // many leaves; the bound follows what changed.
      const std::size_t changed = reader.store().pages_changed_by_refresh()->size();
      EXPECT_TRUE(!trailed || reads <= changed + 16)
          << "round " << round << ": " << reads << " pages read, " << changed << " changed";
      kept += b.col && a.col;
    }
    ask_twice(reader, queries);
    for (const std::string& q : queries) {
      auto fresh = Connection::open_read_only((dir / "db").string());
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(same_answer(reader.execute_inner(q, {}, std::nullopt), (*fresh)->execute_inner(q, {}, std::nullopt)))
          << "round " << round << ": " << q;
    }
  }
  EXPECT_GT(kept, 20);
  r->reset();
  w->reset();
  std::filesystem::remove_all(dir);
}


// The same away from the first leaf's path, in a table three levels deep: a
// leaf split there changes a sibling and a parent the path does not hold,
// and leaves rewritten in place change nothing else. Each refresh keeps the
// indexes and leaves them what a build gives.
TEST(PathDiff, ReaderIndexesFollowLeavesBelowTheFirstPath) {
  const std::filesystem::path dir = testing_support::fresh_test_dir("vazizuvaruv_refresh_deep_");
  auto w = wal_writer(dir);
  ASSERT_TRUE(w);
  Connection& writer = **w;
  run(writer, "CREATE TABLE t (id TEXT PRIMARY KEY, kind TEXT, n INTEGER, body TEXT)");
  run(writer, "CREATE INDEX t_kind ON t (kind)");
  run(writer, "CREATE INDEX t_n ON t (n)");
  // Two rows to a leaf.
  constexpr int kRows = 3000;
  run(writer, "BEGIN");
  for (int i = 0; i < kRows; ++i)
    run(writer, "INSERT INTO t (id, kind, n, body) VALUES (?, ?, ?, ?)",
        {T("i" + std::to_string(i)), T("k" + std::to_string(i % 7)), I(i), T(std::string(3000, 'b'))});
  run(writer, "COMMIT");

  auto r = Connection::open_read_only((dir / "db").string());
  ASSERT_TRUE(r);
  Connection& reader = **r;
  const std::vector<std::string> queries = {"SELECT n FROM t WHERE id = 'i2600'", "SELECT COUNT(*) FROM t WHERE kind = 'k3'",
                                            "SELECT id FROM t WHERE kind = 'k5' ORDER BY n DESC LIMIT 4",
                                            "SELECT id FROM t ORDER BY n DESC LIMIT 3", "SELECT id FROM t WHERE n >= 2590 AND n < 2630"};
  auto refresh = [&](const std::string& step) {
    auto moved = reader.refresh_read_view();
    ASSERT_TRUE(moved) << step << ": " << moved.error().text();
    EXPECT_EQ(index_fault(reader), "") << step;
    for (const std::string& q : queries) {
      auto fresh = Connection::open_read_only((dir / "db").string());
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(same_answer(reader.execute_inner(q, {}, std::nullopt), (*fresh)->execute_inner(q, {}, std::nullopt)))
          << step << ": " << q;
    }
  };
  // Refreshes that can tell what changed, so that the reader keeps a trail.
  ask_twice(reader, queries);
  for (int i = 0; i < 3; ++i) {
    run(writer, "UPDATE t SET kind = 'k0' WHERE id = 'i0'");
    refresh("warm " + std::to_string(i));
    ask_twice(reader, queries);
  }
  ASSERT_NE(conn::ConnectionParts::tables(reader).trail("t"), nullptr);
  const std::uint32_t root = conn::ConnectionParts::schema(reader).roots().at("t");
  auto path = ravezeveze::Tree(reader.store(), root).first_leaf_path();
  ASSERT_TRUE(path);
  ASSERT_GE(path->size(), 3u);

  std::string every_other = "DELETE FROM t WHERE n IN (2900";
  for (int n = 2902; n < 2960; n += 2) every_other += ", " + std::to_string(n);
  every_other += ")";
  const struct {
    const char* step;
    std::string sql;
  } steps[] = {
      {"an indexed value rewritten", "UPDATE t SET kind = 'k9' WHERE id = 'i2601'"},
      {"a row that no longer fits its leaf", "UPDATE t SET body = '" + std::string(6000, 'c') + "' WHERE id = 'i2602'"},
      {"rows added to a leaf that splits", "UPDATE t SET body = '" + std::string(5000, 'd') +
                                               "', kind = 'k3' WHERE n >= 2700 AND n < 2706"},
      {"a run of leaves emptied", "DELETE FROM t WHERE n >= 2800 AND n < 2840"},
      {"every other row of a run deleted", every_other},
  };
  for (const auto& step : steps) {
    run(writer, step.sql);
    refresh(step.step);
    EXPECT_TRUE(conn::ConnectionParts::tables(reader).col_built("t")) << step.step << ": the refresh dropped it";
    ask_twice(reader, queries);
  }
  r->reset();
  w->reset();
  std::filesystem::remove_all(dir);
}

// Every index a table holds goes with it when it is renamed: one left under
// the old name would be taken for the table made next under it.
// A GROUP BY that reads nothing but its column's values and counts, over
// values of every kind: each answer, on the writer and on a reader refreshed
// after each write, is the plain scan's (groups by identity, each group's
// value, equal values of two kinds in the order of their first rows, the
// NULL group, HAVING, ORDER BY, LIMIT and OFFSET), across updates that move
// rows between groups and deletes.
TEST_F(ReaderStates, GroupsOfAnIndexedColumnAreTheScansGroups) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<Value>> tables = {
      {T("b"), I(1), R(1.0), N(), Value::blob({0x00, 0xff}), T("1"), R(2.5), I(5), R(5.0), T("a"), I(1), N(),
       I(-3), R(-1e300), Value::blob({}), T("")},
      {R(1.5), R(0.0), R(-0.0), R(nan), R(-nan), I(0), R(1.5)},
  };
  // Rows are named by `pad`: p<i> is the i-th inserted. The first row joins
  // the group of later rows, so that group's list no longer starts with its
  // first row.
  const std::vector<std::string> writes = {"UPDATE g SET c = 1.0 WHERE pad = 'p0'",
                                           "UPDATE g SET c = 1 WHERE pad = 'p2'", "DELETE FROM g WHERE pad = 'p1'",
                                           "UPDATE g SET c = NULL WHERE pad IN ('p3', 'p4')",
                                           "INSERT INTO g (c, pad) VALUES (1.0, 'p99')", "DELETE FROM g"};
  const std::vector<std::string> queries = {
      "SELECT c, COUNT(*) FROM g GROUP BY c",
      "SELECT COUNT(*) AS n, c FROM g GROUP BY c HAVING COUNT(*) > 1 ORDER BY n DESC",
      "SELECT c FROM g GROUP BY c ORDER BY c DESC LIMIT 3 OFFSET 1",
      "SELECT c, COUNT(*) AS n FROM g GROUP BY c ORDER BY n LIMIT 2",
      "SELECT c, COUNT(*) AS n FROM g GROUP BY c LIMIT 0",
      "SELECT c, COUNT(*), pad FROM g GROUP BY c",
  };
  for (std::size_t which = 0; which < tables.size(); ++which) {
    SCOPED_TRACE("table " + std::to_string(which));
    path_ = (dir_ / ("groups" + std::to_string(which) + ".db")).string();
    auto opened = Connection::open(path_);
    ASSERT_TRUE(opened) << opened.error().text();
    Connection& w = **opened;
    exec(w, "PRAGMA journal_mode = WAL");
    exec(w, "CREATE TABLE g (c BLOB, pad TEXT)");  // keeps every value as given
    exec(w, "CREATE INDEX g_c ON g (c)");
    for (std::size_t i = 0; i < tables[which].size(); ++i)
      exec(w, "INSERT INTO g (c, pad) VALUES (?, ?)", {tables[which][i], T("p" + std::to_string(i))});
    auto r = reader();
    ASSERT_TRUE(r);
    for (std::size_t step = 0; step <= writes.size() && !HasFailure(); ++step) {
      if (step > 0) {
        exec(w, writes[step - 1]);
        auto moved = r->refresh_read_view();
        ASSERT_TRUE(moved) << moved.error().text();
      }
      // GROUP BY counts from a column index only once another statement built it.
      for (Connection* c : {&w, &w, r.get(), r.get()}) run(*c, "SELECT pad FROM g WHERE c = 5");
      for (const std::string& sql : queries) {
        exec::set_plain_path_for_testing(true);
        auto want = run(w, sql);
        exec::set_plain_path_for_testing(false);
        for (Connection* c : {&w, &w, r.get(), r.get()}) {
          auto got = run(*c, sql);
          ASSERT_TRUE(same_answer(want, got)) << (step ? writes[step - 1] : "loaded") << "; " << sql
                                              << (c == &w ? " on the writer" : " on the reader")
                                              << "\nscan: " << describe(want) << "\nanswer: " << describe(got);
        }
      }
    }
  }
}

TEST(PathDiff, ARenamedTableTakesItsRangeIndexAlong) {
  const std::filesystem::path dir = testing_support::fresh_test_dir("vazizuvaruv_rename_range_");
  auto w = Connection::open((dir / "db").string());
  ASSERT_TRUE(w);
  Connection& c = **w;
  auto run = [&](const std::string& sql) {
    auto r = c.execute_inner(sql, {}, std::nullopt);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  };
  auto make_table = [&] {
    run("CREATE TABLE t (a INTEGER, b INTEGER)");
    run("CREATE INDEX t_a ON t (a)");
    run("CREATE INDEX t_b ON t (b)");
  };
  make_table();
  run("BEGIN");
  for (int i = 0; i < 50; ++i) run("INSERT INTO t (a, b) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  run("COMMIT");
  // An ORDER BY keeps the ordered index of a; a range on b then builds one of its own.
  for (int twice = 0; twice < 2; ++twice) run("SELECT a FROM t ORDER BY a LIMIT 2");
  for (int twice = 0; twice < 2; ++twice) run("SELECT b FROM t WHERE b > 45");
  ASSERT_TRUE(conn::ConnectionParts::tables(c).range_ordered_indexes().contains("t"));
  run("ALTER TABLE t RENAME TO u");
  make_table();
  if (std::string why = index_fault(c); !why.empty()) FAIL() << why;
  std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace vazizuvaruv::path_diff

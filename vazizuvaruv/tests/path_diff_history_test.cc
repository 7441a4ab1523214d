// The history of the differential test (path_diff.h) between its
// statements: executemany of every statement kind, transactions, DDL,
// persisting and reopening, writes refused by a reader that holds writers
// off the file, and read-only connections that refresh or open fresh and
// answer as the plain writer does.
#include <gtest/gtest.h>

#include <algorithm>

#include "exec/plain_path.h"
#include "path_diff.h"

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
    for (int i = 0; i < n; ++i) {
      rows.push_back(new_row());
      // An id some row holds meets the conflict forms.
      if (chance(40) && !rows_.empty() && has_column("id"))
        rows.back()[0] = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))].at("id");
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
        } else if (auto probes = probes_for(w, served_columns(*chosen_))) {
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

bool PathDiff::refresh(Reader& r) {
  auto moved = r.conn->refresh_read_view();
  tally("refresh a reader", conn::write_cursor(std::nullopt, moved && *moved),
        "reader " + std::to_string(&r - readers_.data()));
  if (!moved) return fail("refresh the reader", r.conn->path(), "", moved.error().text());
  r.seen = writes_;
  return true;
}

// The reader's answer, chosen and through the plain path, against the plain
// writer's; then the indexes the reader holds against its own snapshot.
void PathDiff::on_reader(Reader& r, const Select& s) {
  if (r.seen != writes_) return;  // behind the writer: another snapshot
  const SqlText text = render(s);
  auto [rule, expected] = expected_select(effective(s), served_columns(*r.conn));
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

}  // namespace
}  // namespace vazizuvaruv::path_diff

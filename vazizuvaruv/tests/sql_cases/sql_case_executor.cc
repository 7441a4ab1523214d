// The executor harness's database: setup, query and txn records run on the
// store, the meta table and the executor directly, with the indexes the
// queries lend kept between records as a connection keeps them.
#include <algorithm>
#include <filesystem>
#include <map>

#include "sql_case_harness.h"
#include "catalog.h"
#include "exec/exec_write.h"
#include "meta.h"
#include "parser.h"

namespace vazizuvaruv::sql_cases {
namespace {

using exec::LentIndexes;
using exec::Params;

// Carries what a query record's extra lines ask of write(). The pointers do not own: they point
// into the runner's index maps, and null means the record named no such index, so write() falls
// back to one kept for the table. An empty batch means a single execution with the record's own
// parameters.
struct WriteOptions {
  ConflictIndex* conflict = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
  std::vector<std::vector<Value>> batch;
  bool check = false;
  bool gen = false;
};

// One database lives from a setup record to the next one, and the records between share its store,
// catalog, roots, meta table and indexes. A query record goes to the planner and executor if it is
// a SELECT and to write() otherwise. Since the indexes outlive a record, a later record can meet
// one already built and since changed by writes.
class ExecutorRunner final : public CaseRunner {
 public:
  ~ExecutorRunner() override { close(); }

  bool runs(const Record& r) const override {
    return r.directive == "setup" || r.directive == "query" || r.directive == "txn";
  }

  std::string run(const Record& r) override {
    if (r.directive == "setup") return setup(r);
    if (r.directive == "query") return query(r);
    return txn(r);
  }

 private:
  // The store is destroyed before its directory is removed, so that it no longer uses the files
  // there. Clearing dir_ makes a repeated call do nothing, which matters because both setup() and
  // the destructor call this.
  void close() {
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  std::string setup(const Record& r);
  std::string setup_ddl(const std::string& line);
  std::string query(const Record& r);
  std::string txn(const Record& r);
  std::string write(const ast::Stmt& stmt, Params params, const WriteOptions& o);
  std::vector<std::string> index_differences(const std::string& table, const LentIndexes& ix,
                                             const std::vector<std::string>& conflict_target);
  void build_lent(const std::string& table, const LentIndexes& ix,
                  const std::vector<std::string>& conflict_target);

  // The database of the last `setup` record.
  std::filesystem::path dir_;
  // Null until a setup record has opened a store; query() and txn() answer "no setup" while it is.
  std::unique_ptr<ravezeveze::Store> store_;
  catalog::Catalog catalog_;
  exec::Roots roots_;
  // The four index maps are keyed by table name and hold at most one index of each kind per table.
  // Elements of a std::map keep their address when others are inserted, so the pointers lent to
  // the executor stay valid as further tables are added.
  std::map<std::string, IdIndex> id_indexes_;
  std::map<std::string, ColIndex> col_indexes_;
  std::map<std::string, OrderedColIndex> ordered_indexes_;
  std::map<std::string, ConflictIndex> conflict_indexes_;
  meta::MetaTable meta_;
  std::optional<meta::MetaTable> meta_at_begin_;  // set while a transaction is open
};

// Returns an empty string on success and the error text otherwise.
std::string ExecutorRunner::setup_ddl(const std::string& line) {
  auto stmt = parser::parse(line);
  if (!stmt) return stmt.error().text();
  if (Status s = catalog_.apply_ddl(*stmt); !s) return s.error().text();
  const auto* ddl = stmt->as<ast::DdlStmt>();
  if (ddl && ddl->kind == "create_table") {
    // Takes the last catalog entry as the table just created.
    const std::string& table = catalog_.tables.back().first;
    // A table that already has a root keeps it; a second tree would leave the rows stored under
    // the first one unreachable through roots_.
    if (!roots_.contains(table)) {
      auto root = store_->create_tree();
      if (!root) return root.error().message();
      roots_[table] = *root;
      // The root is recorded in both roots_ and the catalog, because the executor calls are handed
      // both.
      catalog_.set_rootpage(table, *root);
    }
  }
  return "";
}

std::string ExecutorRunner::setup(const Record& r) {
  // Everything derived from the previous database goes before the new one opens. An index left
  // over would describe rows of a store that no longer exists, and a leftover meta_at_begin_ would
  // make the first write believe a transaction is open.
  close();
  catalog_ = catalog::Catalog();
  roots_.clear();
  id_indexes_.clear();
  col_indexes_.clear();
  ordered_indexes_.clear();
  conflict_indexes_.clear();
  meta_at_begin_.reset();
  dir_ = fresh_case_dir("vazizuvaruv_cases_");
  auto store = ravezeveze::Store::open((dir_ / "cases.db").string());
  if (!store) return "error: " + store.error().message();
  store_ = std::move(*store);
  auto meta = meta::MetaTable::open(*store_);
  if (!meta) return "error: " + meta.error().text();
  meta_ = std::move(*meta);
  return run_setup_lines(*store_, roots_, r, [&](const std::string& line) { return setup_ddl(line); });
}

// The lent indexes that differ from a fresh build over the stored rows.
std::vector<std::string> ExecutorRunner::index_differences(const std::string& table, const LentIndexes& ix,
                                                           const std::vector<std::string>& conflict_target) {
  std::vector<std::string> out;
  // The table must have a root here, as at() throws for an unknown name.
  const std::uint32_t root = roots_.at(table);
  const std::vector<std::string> columns = *catalog_.column_names(table);
  const ColumnScan scan = exec::column_scan(*store_, root, columns);
  // An index that was never built has nothing to compare and is skipped, here and for the other
  // kinds below.
  if (ix.id && ix.id->built()) {
    IdIndex fresh;
    if (!fresh.ensure_built(scan, columns) || fresh.map() != ix.id->map()) out.push_back("id");
  }
  if (ix.col && ix.col->built()) {
    ColIndex fresh(ix.col->columns());
    // The order inside an entry may depend on the order of the writes, so both sides are sorted:
    // {3, 1} and {1, 3} count as equal. The map is taken by value, which leaves the lent index
    // untouched.
    auto sorted = [](ColIndex::Map m) {
      for (auto& [k, v] : m) std::sort(v.begin(), v.end());
      return m;
    };
    if (!fresh.ensure_built(scan, columns) || sorted(fresh.map()) != sorted(ix.col->map())) out.push_back("col");
  }
  if (ix.ordered && ix.ordered->built()) {
    OrderedColIndex fresh(ix.ordered->column());
    // The sizes are compared first so that the loop below, which tests only the end of the fresh
    // map, cannot run past the end of the lent one.
    bool same = fresh.ensure_built(scan, columns) && fresh.map().size() == ix.ordered->map().size();
    // Walks both maps in step. Keys match when neither sorts before the other under
    // total_order_less, and the entries must then be equal too.
    for (auto a = fresh.map().begin(), b = ix.ordered->map().begin(); same && a != fresh.map().end(); ++a, ++b)
      same = !total_order_less(a->first, b->first) && !total_order_less(b->first, a->first) && a->second == b->second;
    if (!same) out.push_back("ordered");
  }
  if (ix.conflict) {
    // Covers the same sets as build_lent(): the table's UNIQUE sets plus the statement's conflict
    // target, if it has one.
    auto sets = *catalog_.unique_keysets(table);
    if (!conflict_target.empty()) sets.push_back(conflict_target);
    auto rows = exec::scan_rows(*store_, root, columns);
    for (const auto& set : sets) {
      if (!ix.conflict->built_for(set)) continue;
      ConflictIndex fresh;
      bool same = rows && fresh.ensure_built(scan, set, columns);
      // The conflict index is compared by lookup, not as a whole: each stored row gives a key that
      // both indexes must answer alike. Rows that yield no key are passed over, and only keys of
      // rows stored now are tried.
      for (std::size_t i = 0; same && i < rows->size(); ++i)
        if (auto key = row_conflict_key(set, (*rows)[i]))
          same = fresh.lookup(set, *key) == ix.conflict->lookup(set, *key);
      if (!same) out.push_back("conflict " + join(set, ","));
    }
  }
  return out;
}

// Builds every lent index (each UNIQUE set and the target for the conflict
// index), so that `check` compares built indexes after the write.
void ExecutorRunner::build_lent(const std::string& table, const LentIndexes& ix,
                                const std::vector<std::string>& conflict_target) {
  auto root = roots_.find(table);
  auto columns = catalog_.column_names(table);
  // For an unknown table nothing is built, and the executor call that follows gets to report the
  // error.
  if (root == roots_.end() || !columns) return;
  const ColumnScan scan = exec::column_scan(*store_, root->second, *columns);
  if (ix.id) (void)ix.id->ensure_built(scan, *columns);
  if (ix.col) (void)ix.col->ensure_built(scan, *columns);
  if (ix.ordered) (void)ix.ordered->ensure_built(scan, *columns);
  if (ix.conflict) {
    auto sets = *catalog_.unique_keysets(table);
    if (!conflict_target.empty()) sets.push_back(conflict_target);
    for (const auto& set : sets) (void)ix.conflict->ensure_built(scan, set, *columns);
  }
}

std::string ExecutorRunner::write(const ast::Stmt& stmt, Params params, const WriteOptions& o) {
  // The snapshot taken by a begin record doubles as the flag that a transaction is open.
  const bool in_txn = meta_at_begin_.has_value();
  std::string table;
  std::vector<std::string> target;
  LentIndexes lent;
  // Besides returning the indexes, this notes the table and what was lent for the gen and check
  // steps after the write. With check set it also builds them, which has to happen before the
  // statement changes any rows.
  auto lend = [&](const std::string& t) {
    table = t;
    // Indexes named by the record come first; the kept ones below fill only the places still null.
    // The id index is always lent, its entry being created on first use.
    LentIndexes ix{&id_indexes_[t], o.conflict, o.col, o.ordered};
    // As a connection does, a write is lent every index kept for its table.
    if (auto it = conflict_indexes_.find(t); !ix.conflict && it != conflict_indexes_.end()) ix.conflict = &it->second;
    if (auto it = col_indexes_.find(t); !ix.col && it != col_indexes_.end()) ix.col = &it->second;
    if (auto it = ordered_indexes_.find(t); !ix.ordered && it != ordered_indexes_.end()) ix.ordered = &it->second;
    lent = ix;
    if (o.check) build_lent(t, ix, target);
    return ix;
  };
  // Stays as the result when the statement is none of the three kinds handled below.
  Result<exec::WriteResult> r = operational_error("not a write");
  if (const auto* ins = stmt.as<ast::InsertStmt>()) {
    // Must be set before lend() runs, because build_lent() reads the target through it.
    target = ins->conflict_target;
    if (!o.batch.empty()) {
      r = exec::execute_insert_many(*ins, *store_, meta_, catalog_, roots_, o.batch, lend(ins->table));
    } else {
      r = exec::execute_insert(*ins, *store_, meta_, catalog_, roots_, std::move(params), in_txn,
                               lend(ins->table));
    }
  } else if (const auto* upd = stmt.as<ast::UpdateStmt>()) {
    r = exec::execute_update(*upd, *store_, meta_, catalog_, roots_, std::move(params), in_txn, lend(upd->table));
  } else if (const auto* del = stmt.as<ast::DeleteStmt>()) {
    r = exec::execute_delete(*del, *store_, meta_, catalog_, roots_, std::move(params), in_txn, lend(del->table));
  }
  std::vector<std::string> out;
  if (!r) {
    out.push_back(error_line(r.error()));
  } else {
    out.push_back("rows " + std::to_string(r->rows) + " lastrowid " +
                  (r->lastrowid ? std::to_string(*r->lastrowid) : "NULL"));
  }
  // The table is empty only if lend() never ran, so a statement that is not a write prints neither
  // line. After a failed write both are still printed, which shows the state the failure left
  // behind.
  if (o.gen && !table.empty()) {
    // Uses a new MetaTable rather than meta_, so the value does not come from anything meta_ holds
    // in memory.
    auto g = meta::MetaTable{}.col_generation(*store_, table);
    out.push_back(g ? "gen " + std::to_string(*g) : error_line(g.error()));
  }
  if (o.check && !table.empty()) {
    auto diff = index_differences(table, lent, target);
    out.push_back(diff.empty() ? "check ok" : "check differs: " + join(diff, "; "));
  }
  return join(out, "\n");
}

// The record's other lines are read first, as they choose the indexes and extra output. A SELECT
// is lent only the column and ordered indexes named in this record, while write() also picks up
// kept ones.
std::string ExecutorRunner::query(const Record& r) {
  if (!store_) return "no setup";
  Call c = read_call(r);
  ColIndex* col_index = nullptr;
  OrderedColIndex* ordered_index = nullptr;
  bool counters = false;
  WriteOptions w_opts;
  w_opts.batch = std::move(c.batch);
  for (const std::string& line : c.other) {
    std::vector<std::string> w = words(line);
    const std::string& head = w[0];
    if (head == "index") {
      // For "index t a b" the table is t and the columns are {a, b}.
      std::vector<std::string> cols(w.begin() + 2, w.end());
      // An index with the same column list is reused with whatever it has built up. A different
      // list replaces it, so after "index t a" and then "index t b" only the one on b is kept.
      auto it = col_indexes_.find(w.at(1));
      if (it == col_indexes_.end() || it->second.columns() != cols)
        it = col_indexes_.insert_or_assign(w[1], ColIndex(cols)).first;
      col_index = &it->second;
    } else if (head == "ordered") {
      auto it = ordered_indexes_.find(w.at(1));
      if (it == ordered_indexes_.end() || it->second.column() != w.at(2))
        it = ordered_indexes_.insert_or_assign(w[1], OrderedColIndex(w[2])).first;
      ordered_index = &it->second;
    } else if (head == "counters") {
      counters = true;
    } else if (head == "conflict") {
      // Creates the table's conflict index if there is none. From then on write() finds it for
      // this table even when a record has no conflict line.
      w_opts.conflict = &conflict_indexes_[w.at(1)];
    } else if (head == "check") {
      w_opts.check = true;
    } else if (head == "gen") {
      w_opts.gen = true;
    }
  }
  auto stmt = parser::parse(join(c.sql, "\n"));
  if (!stmt) return error_line(stmt.error());
  const auto* select = stmt->as<ast::SelectStmt>();
  if (!select) {
    w_opts.col = col_index;
    w_opts.ordered = ordered_index;
    return write(*stmt, Params{std::move(c.params), std::move(c.named)}, w_opts);
  }
  auto plan = plan::plan_select(*select, catalog_, std::move(c.params), std::move(c.named));
  if (!plan) return error_line(plan.error());
  // Zeroed just before the run so that the counters line covers this SELECT alone.
  store_->reset_full_scan_count();
  store_->reset_cells_visited_count();
  IdIndex& id_index = id_indexes_[plan->table];
  auto result =
      exec::execute_select_instrumented(*plan, *store_, catalog_, roots_, id_index, col_index, ordered_index);
  if (!result) return error_line(result.error());
  std::vector<std::string> out{join(result->names, " | ")};
  for (const exec::ResultRow& row : result->rows) {
    std::vector<std::string> cells;
    for (const auto& [name, value] : row) cells.push_back(ast::debug_value(value));
    out.push_back(join(cells, " | "));
  }
  // The examined field is a flag, 1 or 0, and not a number of rows.
  if (counters) {
    out.push_back("counters: full_scans=" + std::to_string(store_->full_scan_count()) +
                  " cells=" + std::to_string(store_->cells_visited_count()) +
                  " examined=" + (result->examined_rows ? "1" : "0"));
  }
  return join(out, "\n");
}

// begin, then commit or rollback on the store; a rollback resets the kept
// indexes, as a connection does.
std::string ExecutorRunner::txn(const Record& r) {
  if (!store_) return "no setup";
  const std::string what = r.input.empty() ? "" : r.input[0];
  if (what == "begin") {
    if (auto s = store_->begin_write(); !s) return "error: " + s.error().message();
    // Copied only once the store has begun, so a failed begin leaves no transaction marked open.
    meta_at_begin_ = meta_;
    return "ok";
  }
  if (!meta_at_begin_) return "no transaction";
  // Any input other than "commit" rolls back.
  auto s = what == "commit" ? store_->commit() : store_->rollback();
  // The meta table and the indexes may reflect writes that the store has just undone. The meta
  // table returns to its copy from begin, and the indexes are emptied to be built again from the
  // stored rows.
  if (what != "commit") {
    meta_ = *meta_at_begin_;
    for (auto& [t, i] : id_indexes_) i.invalidate();
    for (auto& [t, i] : col_indexes_) i.invalidate();
    for (auto& [t, i] : ordered_indexes_) i.reset();
    for (auto& [t, i] : conflict_indexes_) i.clear();
  }
  // Ends the transaction for this runner whatever the store answered, so a second commit gets "no
  // transaction".
  meta_at_begin_.reset();
  return s ? "ok" : "error: " + s.error().message();
}

}  // namespace

std::unique_ptr<CaseRunner> executor_runner() { return std::make_unique<ExecutorRunner>(); }

}  // namespace vazizuvaruv::sql_cases

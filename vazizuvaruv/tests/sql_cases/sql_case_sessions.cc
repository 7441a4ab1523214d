// Connection sessions: named engine connections over one temporary
// directory, driven statement by statement through their dispatchers.
#include <filesystem>
#include <fstream>
#include <map>

#include "conn/parts.h"
#include "sql_case_harness.h"

namespace vazizuvaruv::sql_cases {
namespace {

// Puts what the connection holds for one table on a single line. A "-" means there is no entry,
// which differs from an entry that exists but is "unbuilt".
std::string describe_table(conn::Connection& c, const std::string& t) {
  const conn::TableCaches& tables = conn::ConnectionParts::tables(c);
  const exec::Roots& roots = conn::ConnectionParts::schema(c).roots();
  std::string out = t + ":";
  auto root = roots.find(t);
  out += " root=" + (root == roots.end() ? std::string("-") : std::to_string(root->second));
  auto id = tables.id_indexes().find(t);
  out += " id=" + (id == tables.id_indexes().end() ? std::string("-") : id->second.built() ? "built" : "unbuilt");
  auto col = tables.col_indexes().find(t);
  out += " col=" + (col == tables.col_indexes().end() ? std::string("-")
                                                      : join(col->second.columns(), ",") +
                                                            (col->second.built() ? "/built" : "/unbuilt"));
  auto ord = tables.ordered_indexes().find(t);
  out += " ordered=" + (ord == tables.ordered_indexes().end()
                            ? std::string("-")
                            : ord->second.column() + (ord->second.built() ? "/built" : "/unbuilt"));
  out += std::string(" conflict=") + (tables.conflict_indexes().contains(t) ? "1" : "-");
  // Shown as write generation, then count: generation 3 with 10 rows gives "3/10".
  auto memo = tables.count_memo().find(t);
  out += " count_memo=" + (memo == tables.count_memo().end() ? std::string("-")
                                                             : std::to_string(memo->second.write_generation) + "/" +
                                                                   std::to_string(memo->second.count));
  // These memos are keyed by more than the table, so one table can have several; each match adds
  // 1.
  std::size_t where = 0;
  for (const auto& [key, v] : tables.where_count_memo()) where += key.table == t;
  out += " where_memos=" + std::to_string(where);
  out += " content=" + std::to_string(tables.content_generation(t));
  return out;
}

class SessionRunner final : public CaseRunner {
 public:
  ~SessionRunner() override { reset(); }

  bool runs(const Record& r) const override {
    const std::string head = words(r.directive).at(0);
    for (const char* d : {"db", "open", "close", "touch", "exec", "many", "commit", "rollback", "state"}) {
      if (head == d) return true;
    }
    return false;
  }

  std::string run(const Record& r) override;

 private:
  // Closes every connection and removes the directory.
  void reset() {
    // Connections go first, so that they are destroyed while their files still exist.
    conns_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    // An empty path marks that there is no database, which makes a second reset harmless.
    dir_.clear();
  }

  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<conn::Connection>> conns_;
};

// Runs one record against the connections left by earlier records, so the order of records
// matters. Failures the engine reports come back as text to compare.
std::string SessionRunner::run(const Record& r) {
  std::vector<std::string> w = words(r.directive);
  const std::string& d = w[0];
  if (d == "db") {
    reset();
    dir_ = fresh_case_dir("vazizuvaruv_sessions_");
    return "ok";
  }
  if (dir_.empty()) return "no db";
  if (d == "touch") {
    // Opening the stream for output creates an empty file, or truncates one that is already there.
    std::ofstream((dir_ / w.at(1)).string());
    return "ok";
  }
  if (d == "open") {
    const bool ro = w.size() > 2 && w[2] == "readonly";
    // The file name is optional and comes last. "open a x.db" has 3 words, more than 2, and takes
    // x.db; "open a readonly" has 3, not more than 3, and falls back to cases.db.
    const std::string file = w.size() > (ro ? 3u : 2u) ? w.back() : "cases.db";
    const std::string path = (dir_ / file).string();
    auto c = ro ? conn::Connection::open_read_only(path) : conn::Connection::open(path);
    if (!c) return error_line(c.error());
    // Reusing a name destroys its earlier connection, but only after the new one has opened.
    conns_[w.at(1)] = std::move(*c);
    return "ok";
  }
  const std::string name = w.size() > 1 ? w[1] : "main";
  auto it = conns_.find(name);
  if (it == conns_.end()) return "no connection " + name;
  conn::Connection& c = *it->second;
  if (d == "close") {
    // This destroys the connection, so c must not be used afterwards.
    conns_.erase(it);
    return "ok";
  }
  if (d == "exec") {
    Call call = read_call(r);
    return render(c.execute_inner(join(call.sql, "\n"), std::move(call.params), std::move(call.named), call.refused));
  }
  if (d == "many") {
    std::vector<std::vector<Value>> rows;
    std::vector<std::string> sql;
    for (const std::string& line : r.input) {
      if (line.starts_with("row")) {
        // The values start after "row ", at offset 4; a bare "row" gives a row with no parameters.
        rows.push_back(line.size() > 4 ? parse_values(line.substr(4)) : std::vector<Value>{});
      } else {
        sql.push_back(line);
      }
    }
    return render(c.executemany(join(sql, "\n"), std::move(rows)));
  }
  if (d == "commit" || d == "rollback") {
    Status st = d == "commit" ? c.commit() : c.rollback();
    return st ? "ok" : error_line(st.error());
  }
  if (d == "state") {
    std::vector<std::string> out{std::string("txn=") + (c.in_transaction() ? "1" : "0") +
                                 " dirty=" + (conn::ConnectionParts::transaction(c).indexes_dirty() ? "1" : "0") +
                                 " query_only=" + (conn::ConnectionParts::pragmas(c).query_only() ? "1" : "0") +
                                 " read_only=" + (c.read_only() ? "1" : "0")};
    // Tables start at the third word, so listing them requires naming the connection, even "main".
    for (std::size_t i = 2; i < w.size(); ++i) out.push_back(describe_table(c, w[i]));
    return join(out, "\n");
  }
  return "unknown directive " + r.directive;
}

}  // namespace

std::unique_ptr<CaseRunner> session_runner() { return std::make_unique<SessionRunner>(); }

}  // namespace vazizuvaruv::sql_cases

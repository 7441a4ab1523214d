// The connection harness: setup, query and txn records with the statements
// fed through a writer connection's dispatcher. A lent index becomes a
// declared one, since the connection lends the declared indexes.
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#include "conn/parts.h"
#include "sql_case_harness.h"

namespace vazizuvaruv::sql_cases {
namespace {

// Records that show the executor without an index the connection always
// lends (an INSERT always gets the table's conflict index), by file and input.
bool direct_only(const Record& r) {
  static const std::set<std::pair<std::string, std::string>> kDirectOnly = {
      {"conflict.test", "INSERT OR IGNORE INTO q (k, v) VALUES (7, 2)"},
  };
  return kDirectOnly.contains({r.file, join(r.input, "\n")});
}

class ConnectionRunner final : public CaseRunner {
 public:
  ~ConnectionRunner() override { close(); }

  bool runs(const Record& r) const override {
    return (r.directive == "setup" || r.directive == "query" || r.directive == "txn") && !direct_only(r);
  }

  std::string run(const Record& r) override {
    if (r.directive == "setup") return setup(r);
    if (r.directive == "query") return query(r);
    return txn(r);
  }

  // Without the scan counters, which depend on the indexes lent, and the
  // index checks and stored generations only the executor harness prints.
  std::string compared(const std::string& output) const override {
    std::istringstream in(output);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("counters: ") && !line.starts_with("check ") && !line.starts_with("gen ")) {
        kept.push_back(line);
      }
    }
    return join(kept, "\n");
  }

 private:
  void close() {
    conn_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  std::string setup(const Record& r) {
    close();
    dir_ = fresh_case_dir("vazizuvaruv_cases_");
    auto c = conn::Connection::open((dir_ / "cases.db").string());
    if (!c) return "error: " + c.error().text();
    conn_ = std::move(*c);
    // The setup's transaction is the connection's own, so DDL through it
    // records itself there.
    auto statement = [&](const std::string& sql) -> std::string {
      auto st = conn_->execute_inner(sql, {}, std::nullopt);
      return st ? "" : st.error().text();
    };
    return run_setup_lines(
        conn_->store(), conn::ConnectionParts::schema(*conn_).roots(), r, statement, [&] { return statement("BEGIN"); },
        [&] { return statement("COMMIT"); });
  }

  std::string query(const Record& r) {
    if (!conn_) return "no setup";
    Call c = read_call(r);
    for (const std::string& line : c.other) {
      std::vector<std::string> w = words(line);
      if (w[0] != "index" && w[0] != "ordered") continue;
      for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string ddl =
            "CREATE INDEX IF NOT EXISTS cases_" + w[1] + "_" + w[i] + " ON " + w[1] + " (" + w[i] + ")";
        if (auto st = conn_->execute_inner(ddl, {}, std::nullopt); !st) return error_line(st.error());
      }
    }
    const std::string sql = join(c.sql, "\n");
    auto result = c.batch.empty() ? conn_->execute_inner(sql, std::move(c.params), std::move(c.named))
                                  : conn_->executemany(sql, std::move(c.batch));
    if (result && result->columns->empty()) {
      return "rows " + std::to_string(result->rowcount) + " lastrowid " +
             (result->lastrowid ? std::to_string(*result->lastrowid) : "NULL");
    }
    return render(result);
  }

  // begin / commit / rollback as statements of the connection.
  std::string txn(const Record& r) {
    if (!conn_) return "no setup";
    auto result = conn_->execute_inner(r.input.empty() ? "" : r.input[0], {}, std::nullopt);
    return result ? "ok" : "error: " + result.error().text();
  }

  std::filesystem::path dir_;
  std::unique_ptr<conn::Connection> conn_;
};

}  // namespace

std::unique_ptr<CaseRunner> connection_runner() { return std::make_unique<ConnectionRunner>(); }

}  // namespace vazizuvaruv::sql_cases

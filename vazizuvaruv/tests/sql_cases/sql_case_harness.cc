/*
 * Routes each record to the runner that answers its directive and holds the steps the runners
 * share: reading option lines, filling a setup's tables and printing results. In a setup, each
 * line is first offered to store_rows, which writes rows directly into a table's tree, and goes to
 * the caller's ddl function only when it is not a row line. Errors travel as text, with an empty
 * string meaning success, and end up as output lines to compare with the file.
 */
#include "sql_case_harness.h"

#include <unistd.h>

#include <atomic>

#include "ravezeveze/codec.h"
#include "ravezeveze/store.h"

namespace vazizuvaruv::sql_cases {
namespace {

// Every record of a file, each by the part that answers its directive.
class ExecutorHarness final : public CaseRunner {
 public:
  bool runs(const Record&) const override { return true; }

  std::string run(const Record& r) override {
    // The first part that accepts the record answers it, in the order of parts_.
    for (const auto& part : parts_) {
      if (part->runs(r)) return part->run(r);
    }
    return "unknown directive " + r.directive;
  }

 private:
  // Built once with the harness, so whatever a part keeps from one record is still there for the
  // next.
  std::unique_ptr<CaseRunner> parts_[3] = {session_runner(), executor_runner(), language_runner()};
};

std::string render_cursor(const conn::CursorState& c) {
  if (c.columns->empty()) {
    std::string out = "rowcount " + std::to_string(c.rowcount);
    if (c.lastrowid) out += " lastrowid " + std::to_string(*c.lastrowid);
    return out;
  }
  // The column names go in first, so a result without rows still prints its header line.
  std::vector<std::string> out{join(*c.columns, " | ")};
  for (const conn::Row& row : c.rows) {
    std::vector<std::string> cells;
    for (const Value& v : row.values) cells.push_back(ast::debug_value(v));
    out.push_back(join(cells, " | "));
  }
  return join(out, "\n");
}

// A `row` or `series` line of a setup, stored straight into the table's
// tree: its error text or ""; nullopt for any other line.
std::optional<std::string> store_rows(ravezeveze::Store& store, const exec::Roots& roots, const std::string& line) {
  auto store_row = [&](const std::string& table, std::optional<std::int64_t> rowid, const std::string& values)
      -> std::string {
    // Looked up anew for each row, so a table created by an earlier line is found once ddl has
    // entered it in the same roots map.
    auto root = roots.find(table);
    if (root == roots.end()) return "no table " + table;
    ravezeveze::Tree tree(store, root->second);
    if (!rowid) {
      auto max = tree.max_key();
      if (!max) return max.error().message();
      // An empty tree has no highest key and counts as 0, so its first row gets rowid 1.
      rowid = max->value_or(0) + 1;
    }
    auto st = tree.insert(*rowid, ravezeveze::encode_record(parse_values(values)));
    return st ? "" : st.error().message();
  };
  if (line.starts_with("row ")) {
    std::string rest = line.substr(4);
    const auto sp = rest.find(' ');
    const std::string table = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    std::optional<std::int64_t> rowid;
    const auto colon = rest.find(':');
    // A colon is a rowid mark only if no quote comes before it: "5: 'a'" has rowid 5, while the
    // colon in 'a:b' belongs to the text. With no quote at all, find gives npos, which is larger
    // than any position.
    if (colon != std::string::npos && rest.find('\'') > colon) {
      rowid = std::stoll(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    return store_row(table, rowid, rest);
  }
  if (line.starts_with("series ")) {
    std::vector<std::string> w = words(line);
    const std::int64_t from = std::stoll(w.at(2)), to = std::stoll(w.at(3));
    std::string tmpl = line;
    // Cuts off "series", the table and both bounds, one space each time, so these words must be
    // separated by single spaces. "series t 1 3 {i}, 'n{i}'" leaves "{i}, 'n{i}'", and the row for
    // 2 becomes "2, 'n2'".
    for (int k = 0; k < 4; ++k) tmpl = tmpl.substr(tmpl.find(' ') + 1);
    for (std::int64_t i = from; i <= to; ++i) {
      std::string err = store_row(w[1], i, replace_all(tmpl, "{i}", std::to_string(i)));
      // Stops at the first failing row; the rows stored before it stay in the open transaction.
      if (!err.empty()) return err;
    }
    return "";
  }
  // Differs from "", which means the line was handled: nullopt sends it on to ddl.
  return std::nullopt;
}

}  // namespace

std::unique_ptr<CaseRunner> make_harness(Harness h) {
  if (h == Harness::Connection) return connection_runner();
  return std::make_unique<ExecutorHarness>();
}

std::filesystem::path fresh_case_dir(const std::string& prefix) {
  static std::atomic<int> serial = 0;
  // The process id separates parallel test processes, and the atomic counter separates calls
  // within one.
  const auto dir = std::filesystem::temp_directory_path() /
                   (prefix + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  std::filesystem::create_directories(dir);
  return dir;
}

const char* kind_name(const EngineError& e) {
  switch (e.kind()) {
    case ErrorKind::Operational:
      return e.operational_code() == OperationalCode::Alt ? "OperationalAlt" : "Operational";
    case ErrorKind::Programming: return "Programming";
    case ErrorKind::Integrity: return "Integrity";
    case ErrorKind::Corruption: return "Corruption";
    case ErrorKind::Io: return "Io";
    case ErrorKind::SnapshotFence: return "SnapshotFence";
  }
  return "?";
}

std::string error_line(const EngineError& e) { return std::string("error ") + kind_name(e) + ": " + e.text(); }

std::string render(const Result<conn::CursorState>& r) { return r ? render_cursor(*r) : error_line(r.error()); }

std::string run_setup_lines(ravezeveze::Store& store, const exec::Roots& roots, const Record& r,
                            const std::function<std::string(const std::string&)>& ddl, const SetupStep& begin,
                            const SetupStep& commit) {
  std::vector<std::string> out;
  if (begin) {
    // Without an open transaction no line is run, and this error is the whole output.
    if (std::string e = begin(); !e.empty()) return "error: " + e;
  } else if (auto s = store.begin_write(); !s) {
    return "error: " + s.error().message();
  }
  for (std::size_t i = 0; i < r.input.size(); ++i) {
    const std::string& line = r.input[i];
    std::optional<std::string> stored = store_rows(store, roots, line);
    std::string err = stored ? *stored : ddl(line);
    // A failing line does not end the setup: later lines still run and the commit still follows.
    // Numbers count from 1 within the record's input.
    if (!err.empty()) out.push_back("error " + std::to_string(i + 1) + ": " + err);
  }
  if (commit) {
    if (std::string e = commit(); !e.empty()) out.push_back("error: " + e);
  } else if (auto s = store.commit(); !s) {
    out.push_back("error: " + s.error().message());
  }
  if (out.empty()) out.push_back("ok");
  return join(out, "\n");
}

Call read_call(const Record& r) {
  Call c;
  for (const std::string& line : r.input) {
    std::vector<std::string> w = words(line);
    const std::string head = w.empty() ? "" : w[0];
    if (head == "params") {
      c.params = parse_values(line.substr(6));
    } else if (head == "named") {
      // Creates the mapping even when no items follow, so `named` alone gives an empty mapping
      // rather than none.
      c.named.emplace();
      // A bare `named` has five characters, and substr(6) on it would throw.
      for (const std::string& item : split_values(line.size() > 5 ? line.substr(6) : "")) {
        // Splits at the first equals sign, so a='x=1' binds a to the text x=1.
        const auto eq = item.find('=');
        (*c.named)[item.substr(0, eq)] = parse_item(item.substr(eq + 1));
      }
    } else if (head == "refused" && w.size() == 1) {
      c.refused = true;
    } else if (head == "batch") {
      c.batch.push_back(parse_values(line.substr(6)));
    } else if (head == "index" || head == "ordered" || head == "counters" || head == "conflict" ||
               head == "check" || head == "gen") {
      c.other.push_back(line);
    } else {
      // Turns a backslash followed by t into a real tab, in SQL lines only; option lines keep the
      // two characters.
      c.sql.push_back(replace_all(line, "\\t", "\t"));
    }
  }
  return c;
}

}  // namespace vazizuvaruv::sql_cases

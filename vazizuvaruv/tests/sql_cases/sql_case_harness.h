// The harnesses that run the records of one case file and print what the
// file expects. A test makes a fresh harness per file, so no database or
// connection outlives the file that made it.
//
//   Executor    every record: the language records, the connection
//               sessions, and setup / query / txn straight on the store and
//               the executor, with the indexes the records lend
//   Connection  setup, query and txn again, fed through a writer
//               connection's dispatcher (see sql_case_format.h)
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "plan.h"
#include "ravezeveze/store.h"
#include "sql_case_format.h"
#include "vazizuvaruv/conn.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::sql_cases {

enum class Harness { Executor, Connection };

class CaseRunner {
 public:
  virtual ~CaseRunner() = default;
  // Whether this runner answers the record; the others are not compared.
  virtual bool runs(const Record& r) const = 0;
  // The record's output, as the file writes it.
  virtual std::string run(const Record& r) = 0;
  // The part of an output (actual or expected) this runner is held to.
  virtual std::string compared(const std::string& output) const { return output; }
};

std::unique_ptr<CaseRunner> make_harness(Harness h);

// ------------------------------------------------ the parts of the harnesses

// tokens, parse, catalog, affinity, coerce, float: records without state.
std::unique_ptr<CaseRunner> language_runner();
// db, open, close, touch, exec, many, commit, rollback, state.
std::unique_ptr<CaseRunner> session_runner();
// setup, query, txn on the store and the executor.
std::unique_ptr<CaseRunner> executor_runner();
// setup, query, txn through a writer connection.
std::unique_ptr<CaseRunner> connection_runner();

// ------------------------------------------------ shared by the parts

// A fresh directory in the temporary directory, unique in this process and
// among processes; the caller removes it.
std::filesystem::path fresh_case_dir(const std::string& prefix);

const char* kind_name(const EngineError& e);
std::string error_line(const EngineError& e);

// A connection's result: its columns and rows, or "rowcount N" (and
// " lastrowid N") when it has none; or the error.
std::string render(const Result<conn::CursorState>& r);

// A `setup` record in one write transaction of store: `row` and `series`
// lines go straight into the tables' trees, every other line to ddl, which
// returns its error text or "". Output "ok" or the errors by line.
// `begin` and `commit`, when given, open and close that transaction instead
// of the store's own calls, and answer an error text or "".
using SetupStep = std::function<std::string()>;
std::string run_setup_lines(ravezeveze::Store& store, const exec::Roots& roots, const Record& r,
                            const std::function<std::string(const std::string&)>& ddl,
                            const SetupStep& begin = nullptr, const SetupStep& commit = nullptr);

// Option lines shared by `query` and `exec`: params, named. The rest is SQL.
struct Call {
  std::vector<Value> params;
  std::optional<plan::NamedParams> named;
  bool refused = false;
  std::vector<std::vector<Value>> batch;
  std::vector<std::string> sql;
  std::vector<std::string> other;  // option lines the caller interprets
};

Call read_call(const Record& r);

}  // namespace vazizuvaruv::sql_cases

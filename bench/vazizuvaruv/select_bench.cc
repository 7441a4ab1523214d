// SELECT paths over a stored table of 10^5 and 10^6 rows: point lookup by
// id, column-index probe, ordered top-k, filtered scan, COUNT(*) with and
// without WHERE, and GROUP BY. Indexes are built before timing, as a
// long-lived connection holds them. The baseline for the connection-level
// comparison.
//
//   cmake -B build/bench -DYQE_BUILD_BENCH=ON ... && build/bench/bench/vazizuvaruv/vazizuvaruv_select_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

#include "exec/exec.h"
#include "parser.h"

namespace vazizuvaruv {
namespace {

// One database per row count, built once per process.
struct Db {
  std::filesystem::path dir;
  std::unique_ptr<ravezeveze::Store> store;
  catalog::Catalog catalog;
  exec::Roots roots;
  IdIndex id_index;
  // This column and the one below must match names in the CREATE TABLE text; they serve the
  // queries on cat = 42 and ORDER BY score.
  ColIndex col_index{{"cat"}};
  OrderedColIndex ordered_index{"score"};

  ~Db() {
    // Members are destroyed only after this body ends, so without the reset the store would still
    // be open while its directory is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Db& db(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<Db>> dbs;
  auto& slot = dbs[rows];
  if (slot) return *slot;
  slot = std::make_unique<Db>();
  Db& d = *slot;
  // The process id and row count keep concurrent runs, and the two sizes within one run, in
  // separate directories.
  d.dir = std::filesystem::temp_directory_path() /
          ("vazizuvaruv_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rows));
  std::filesystem::create_directories(d.dir);
  d.store = *ravezeveze::Store::open((d.dir / "bench.db").string());
  (void)d.catalog.apply_ddl(*parser::parse("CREATE TABLE t (id TEXT, cat INTEGER, score REAL, body TEXT)"));
  const std::uint32_t root = *d.store->create_tree();
  d.roots["t"] = root;
  (void)d.store->begin_write();
  ravezeveze::Tree tree(*d.store, root);
  // The start value must not be zero: shifts and xors would keep a zero state at zero and give
  // each row the same score.
  std::uint64_t x = 88172645463325252ULL;  // xorshift: fixed data
  for (std::int64_t i = 1; i <= rows; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Scores run from 0 to 0.999999 in steps of a millionth. The filter score > 0.999 therefore
    // keeps about one row in a thousand, some 100 of 100000.
    const double score = static_cast<double>(x % 1000000) / 1000000.0;
    (void)tree.insert(i, ravezeveze::encode_record({Value::text("id" + std::to_string(i)), Value::integer(i % 1000),
                                                    Value::real(score),
                                                    Value::text("a memory of moderate length, number " +
                                                                std::to_string(i))}));
  }
  (void)d.store->commit();
  return d;
}

// Parses and plans once before the loop, so the timed part is execution alone, with the same plan
// each time.
void run(benchmark::State& state, const char* sql, std::vector<Value> params = {}) {
  Db& d = db(state.range(0));
  auto stmt = parser::parse(sql);
  auto plan = plan::plan_select(*stmt->as<ast::SelectStmt>(), d.catalog, std::move(params), std::nullopt);
  if (!plan) {
    state.SkipWithError(plan.error().text().c_str());
    return;
  }
  // Warm-up: builds the indexes the statement needs.
  (void)exec::execute_select(*plan, *d.store, d.catalog, d.roots, d.id_index, &d.col_index, &d.ordered_index);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = exec::execute_select(*plan, *d.store, d.catalog, d.roots, d.id_index, &d.col_index, &d.ordered_index);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      // SkipWithError doesn't leave a range-for loop by itself, so the return is needed before r
      // is used as a result.
      return;
    }
    // Keeps the last iteration's count, reported as a counter so that a time can be read against
    // the size of its result.
    rows = r->rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Ids run from id1 to the row count, so id777 exists at both sizes.
void BM_PointLookupById(benchmark::State& s) { run(s, "SELECT * FROM t WHERE id = ? LIMIT 1", {Value::text("id777")}); }
// cat is i % 1000, so 42 matches one row in a thousand: 100 rows of 100000 and 1000 of a million.
// The result grows with the table.
void BM_ColumnIndexProbe(benchmark::State& s) { run(s, "SELECT id, score FROM t WHERE cat = 42"); }
void BM_OrderedTopK(benchmark::State& s) { run(s, "SELECT id, score FROM t ORDER BY score DESC LIMIT 10"); }
void BM_FilteredScan(benchmark::State& s) { run(s, "SELECT id FROM t WHERE score > 0.999"); }
void BM_CountStar(benchmark::State& s) { run(s, "SELECT COUNT(*) FROM t"); }
void BM_CountStarWhere(benchmark::State& s) { run(s, "SELECT COUNT(*) FROM t WHERE score > 0.5"); }
// cat takes each value from 0 to 999, so there are 1000 groups at both sizes and only the rows per
// group grow.
void BM_GroupBy(benchmark::State& s) { run(s, "SELECT cat, COUNT(*) FROM t GROUP BY cat"); }

// Starts with an arrow because it is pasted after BENCHMARK(...), where it chains onto the
// registered benchmark.
#define SIZES ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PointLookupById) SIZES;
BENCHMARK(BM_ColumnIndexProbe) SIZES;
BENCHMARK(BM_OrderedTopK) SIZES;
BENCHMARK(BM_FilteredScan) SIZES;
BENCHMARK(BM_CountStar) SIZES;
BENCHMARK(BM_CountStarWhere) SIZES;
BENCHMARK(BM_GroupBy) SIZES;

}  // namespace
}  // namespace vazizuvaruv

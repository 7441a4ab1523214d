// B-tree throughput at 10^5 and 10^6 keys: bulk insert in one transaction,
// point lookups, short range scans and deletes, on a store file in a scratch
// directory. Values are 100 bytes; keys are inserted in shuffled order.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "ravezeveze/store.h"

namespace {

using ravezeveze::Bytes;
using ravezeveze::Store;
using ravezeveze::Tree;

// Owns a fresh directory for its lifetime and deletes it with everything inside, so a store in it
// must be closed first.
struct Scratch {
  Scratch() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rz-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Gives a permutation of 0..n-1, each key exactly once. A fixed seed repeats the same order on
// each run with the same standard library; different seeds give unrelated orders.
std::vector<std::int64_t> shuffled(std::int64_t n, unsigned seed) {
  std::vector<std::int64_t> keys(static_cast<std::size_t>(n));
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  return keys;
}

// A store holding keys 0..n-1, built once per size and kept for the process.
struct Loaded {
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the directory must outlive the open file.
  Scratch scratch;
  std::unique_ptr<Store> store;
  std::uint32_t root = 0;
};

std::unique_ptr<Store> open_store(const std::string& path) {
  auto store = Store::open(path);
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

// Puts all keys into one transaction with a single commit, so the cost of committing is spread
// over the whole load.
void load(Store& store, std::uint32_t root, const std::vector<std::int64_t>& keys) {
  Bytes value(100, 0x5a);
  if (!store.begin_write()) throw std::runtime_error("begin_write");
  Tree tree(store, root);
  for (std::int64_t k : keys)
    if (!tree.insert(k, value)) throw std::runtime_error("insert");
  if (!store.commit()) throw std::runtime_error("commit");
}

// The map holds pointers, so the returned reference stays good when another size is added later.
Loaded& loaded(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->store = open_store(slot->scratch.dir + "/db");
    slot->root = *slot->store->create_tree();
    load(*slot->store, slot->root, shuffled(n, 1));
  }
  return *slot;
}

// Ascending keys (the rowid case) or shuffled ones (range(1) != 0). The split
// packs greedily, so random order costs many more splits than appends.
void BM_BulkInsert(benchmark::State& state) {
  std::int64_t n = state.range(0);
  // Both cases hold the same keys: sorting the permutation gives 0..n-1, so only the insertion
  // order differs.
  std::vector<std::int64_t> keys = shuffled(n, 2);
  if (state.range(1) == 0) std::sort(keys.begin(), keys.end());
  for (auto _ : state) {
    // Made anew for each iteration, inside the timed part. The store is declared after it and so
    // closes before the directory goes.
    Scratch scratch;
    auto store = open_store(scratch.dir + "/db");
    std::uint32_t root = *store->create_tree();
    load(*store, root, keys);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PointGet(benchmark::State& state) {
  Loaded& l = loaded(state.range(0));
  Tree tree(*l.store, l.root);
  std::mt19937_64 rng(3);
  // The remainder lies in 0..n-1 and each of those keys was loaded, so the lookup is for a stored
  // key.
  for (auto _ : state) benchmark::DoNotOptimize(tree.get(static_cast<std::int64_t>(rng() % state.range(0))));
  state.SetItemsProcessed(state.iterations());
}

void BM_RangeScan100(benchmark::State& state) {
  Loaded& l = loaded(state.range(0));
  Tree tree(*l.store, l.root);
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    auto lo = static_cast<std::int64_t>(rng() % state.range(0));
    // Near the top the range runs past the last key: with n = 100000 and lo = 99950, only the 50
    // keys up to 99999 exist.
    benchmark::DoNotOptimize(tree.range_scan(lo, lo + 99));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// Deleting empties the tree, so each iteration needs a newly loaded store. That setup runs with
// the timer paused; the transaction from begin_write to commit is timed.
void BM_DeleteAll(benchmark::State& state) {
  std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto store = open_store(scratch.dir + "/db");
    std::uint32_t root = *store->create_tree();
    load(*store, root, shuffled(n, 5));
    // A different seed from the load, so keys aren't deleted in the order they went in.
    std::vector<std::int64_t> order = shuffled(n, 6);
    state.ResumeTiming();
    if (!store->begin_write()) throw std::runtime_error("begin_write");
    Tree tree(*store, root);
    for (std::int64_t k : order)
      if (!tree.remove(k)) throw std::runtime_error("remove");
    if (!store->commit()) throw std::runtime_error("commit");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The product gives four runs, each size in ascending and shuffled order. One iteration is fixed
// because each one already works through all n keys.
BENCHMARK(BM_BulkInsert)->ArgsProduct({{100000, 1000000}, {0, 1}})->ArgNames({"n", "shuffled"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointGet)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_RangeScan100)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DeleteAll)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

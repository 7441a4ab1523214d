"""ExactIndex.knn_query and add_items against NumPy and faiss IndexFlatIP.

Run with the build tree on the path and the peers from requirements/bench.txt:
    PYTHONPATH=build/release/python python bench/vec_bench.py [--sizes 100000 1000000]

Ratios are peer time / ExactIndex time: above 1 means ExactIndex is faster.
Bandwidth is the stored vectors' bytes read per query divided by its time.
"""

import argparse
import statistics
import time

import numpy as np

from yqe_mcp_native.vec import ExactIndex

try:
    import faiss
except ImportError:  # the comparison still runs against NumPy
    faiss = None

DIM = 384
K = 10


def median_time(fn, queries):
    times = []
    for q in queries:
        t0 = time.perf_counter()
        fn(q)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def total_time(fn, queries):
    t0 = time.perf_counter()
    for q in queries:
        fn(q)
    return time.perf_counter() - t0


def numpy_knn(matrix):
    def run(q):
        scores = matrix @ q
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top], kind="stable")]

    return run


def bench_size(n, rng, singles, row):
    data = rng.standard_normal((n, DIM), dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    labels = list(range(n))
    queries = rng.standard_normal((row, DIM), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    bytes_per_query = n * DIM * 4

    results = {}
    ix = ExactIndex(DIM, n)
    t0 = time.perf_counter()
    ix.add_items(data, labels)
    results["add"] = {"ExactIndex": time.perf_counter() - t0}
    ours = lambda q: ix.knn_query(q, K)  # noqa: E731
    peers = {"NumPy": numpy_knn(data)}
    if faiss is not None:
        flat = faiss.IndexFlatIP(DIM)
        t0 = time.perf_counter()
        flat.add(data)
        results["add"]["faiss"] = time.perf_counter() - t0
        peers["faiss"] = lambda q: flat.search(q[None, :], K)

    # Agreement first: the same top labels (ties aside) as NumPy's scores.
    got = ours(queries[0])[0][0]
    want = peers["NumPy"](queries[0])
    assert set(got[:5].tolist()) == set(want[:5].tolist()), (got, want)

    ours(queries[0])  # warm the pool and the caches
    single = {"ExactIndex": median_time(ours, queries[:singles])}
    for name, fn in peers.items():
        fn(queries[0])
        single[name] = median_time(fn, queries[:singles])
    in_row = {"ExactIndex": total_time(ours, queries)}
    for name, fn in peers.items():
        in_row[name] = total_time(fn, queries)
    if faiss is not None:
        t0 = time.perf_counter()
        flat.search(queries, K)
        in_row["faiss (one batch call)"] = time.perf_counter() - t0
    results["single"] = single
    results["row"] = in_row
    results["bytes"] = bytes_per_query
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--singles", type=int, default=50, help="single queries timed for the median")
    parser.add_argument("--row", type=int, default=1000, help="queries in a row")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    print(f"dim {DIM}, k {K}; ratio = peer time / ExactIndex time (above 1: ExactIndex faster)")
    print(f"{'n':>9} {'case':<28} {'peer':<24} {'time':>12} {'ratio':>7} {'GB/s':>7}")
    for n in args.sizes:
        r = bench_size(n, rng, args.singles, args.row)
        ours_single = r["single"]["ExactIndex"]
        for name, t in r["single"].items():
            ratio = t / ours_single
            print(f"{n:>9} {'single query (median)':<28} {name:<24} {t * 1e3:>9.3f} ms {ratio:>7.2f} "
                  f"{r['bytes'] / t / 1e9:>7.1f}")
        ours_row = r["row"]["ExactIndex"]
        for name, t in r["row"].items():
            print(f"{n:>9} {f'{args.row} queries in a row':<28} {name:<24} {t:>10.3f} s {t / ours_row:>7.2f} "
                  f"{r['bytes'] * args.row / t / 1e9:>7.1f}")
        ours_add = r["add"]["ExactIndex"]
        for name, t in r["add"].items():
            print(f"{n:>9} {'add_items':<28} {name:<24} {n / t / 1e6:>7.2f} M/s {t / ours_add:>7.2f}")


if __name__ == "__main__":
    main()

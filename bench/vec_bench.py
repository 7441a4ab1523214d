"""ExactIndex.knn_query, add_items and load against NumPy and faiss IndexFlatIP.

Run with the build tree on the path and the peers from requirements/bench.txt:
    PYTHONPATH=build/release/python:. python bench/vec_bench.py [--sizes 10000 100000 1000000]
        [--before OTHER_BUILD/python]

--before loads a second build of the module (another checkout's build/.../python) into the same process and
measures its ExactIndex as one more peer, so a change is measured before and after in one run.

Every case runs in rounds, and inside a round each contender in turn, in a rotating order, so that load from
elsewhere on the machine falls on all of them alike. Times are medians over the rounds (single queries: over
every query of every round). Ratios are peer time / ExactIndex time: above 1 means ExactIndex is faster.
Bandwidth (GB/s) is the stored vectors' bytes read per query divided by its time; for add_items the vectors'
bytes, for load the file's bytes, over the time.

add_items is timed against what a user of each peer does for the same result: NumPy's normalised copy plus a
label dict, faiss IndexFlatIP.add plus a label dict. ExactIndex.load of a saved index (in the page cache) is timed
against np.load of the same matrix from an .npy file, zlib.crc32 over it and a label dict.

For NumPy's own kernel, run with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset; the header names the kernel.
"""

import argparse
import os
import statistics
import tempfile
import time
import zlib

import numpy as np

from peers import load_other_build, numpy_kernel, rotated, settle

from yqe_mcp_native.vec import ExactIndex

try:
    import faiss
except ImportError:  # the comparison still runs against NumPy
    faiss = None

DIM = 384
K = 10
OURS = "ExactIndex"
BEFORE = "ExactIndex (before)"


def bench_load(n, data, labels, tmp, classes, rounds):
    """ExactIndex.load of each build against np.load + zlib.crc32 + a label dict, from files in the page cache."""
    saved = os.path.join(tmp, "index.bin")
    npy = os.path.join(tmp, "matrix.npy")
    np.save(npy, data)

    def load_ours(cls):
        def run():
            t0 = time.perf_counter()
            ix = cls.load(saved, n)
            t = time.perf_counter() - t0
            del ix
            return t

        return run

    def load_numpy():
        t0 = time.perf_counter()
        matrix = np.load(npy)
        zlib.crc32(matrix)
        slot_of = dict(zip(labels, range(n)))
        t = time.perf_counter() - t0
        del matrix, slot_of
        return t

    loaders = {name: load_ours(cls) for name, cls in classes.items()}
    loaders["NumPy"] = load_numpy
    for fn in loaders.values():  # the files into the page cache
        fn()
    times = {name: [] for name in loaders}
    for r in range(rounds):
        for name, fn in rotated(loaders.items(), r):
            settle()
            times[name].append(fn())
    return {name: statistics.median(ts) for name, ts in times.items()}, os.path.getsize(saved)


def bench_size(n, rng, classes, rounds, singles, row):
    data = rng.standard_normal((n, DIM), dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    labels = list(range(n))
    queries = rng.standard_normal((singles + row, DIM), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)

    def add_ours(cls):
        def run():
            ix = cls(DIM, n)
            t0 = time.perf_counter()
            ix.add_items(data, labels)
            return time.perf_counter() - t0

        return run

    def add_numpy():
        t0 = time.perf_counter()
        unit = data / np.linalg.norm(data, axis=1, keepdims=True)
        slot_of = dict(zip(labels, range(n)))
        t = time.perf_counter() - t0
        del unit, slot_of
        return t

    def add_faiss():
        flat = faiss.IndexFlatIP(DIM)
        t0 = time.perf_counter()
        flat.add(data)
        slot_of = dict(zip(labels, range(n)))
        return time.perf_counter() - t0

    adders = {name: add_ours(cls) for name, cls in classes.items()}
    adders["NumPy"] = add_numpy
    if faiss is not None:
        adders["faiss"] = add_faiss
    add_times = {name: [] for name in adders}
    for r in range(rounds):
        for name, fn in rotated(adders.items(), r):
            settle()
            add_times[name].append(fn())

    indexes = {}
    for name, cls in classes.items():
        indexes[name] = cls(DIM, n)
        indexes[name].add_items(data, labels)
    searchers = {name: (lambda ix: lambda q: ix.knn_query(q, K))(ix) for name, ix in indexes.items()}

    def numpy_knn(q):
        scores = data @ q
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top], kind="stable")]

    searchers["NumPy"] = numpy_knn
    if faiss is not None:
        flat = faiss.IndexFlatIP(DIM)
        flat.add(data)
        searchers["faiss"] = lambda q: flat.search(q[None, :], K)

    # Agreement first: the same top labels (ties aside) as NumPy's scores, and
    # a build measured as "before" answers and stores exactly as this one.
    got = searchers[OURS](queries[0])[0][0]
    want = numpy_knn(queries[0])
    assert set(got[:5].tolist()) == set(want[:5].tolist()), (got, want)
    if BEFORE in indexes:
        for q in queries[:5]:
            (la, da), (lb, db) = searchers[OURS](q), searchers[BEFORE](q)
            assert (la == lb).all() and (da.view(np.uint32) == db.view(np.uint32)).all()
        sample = labels[:: max(1, n // 97)]
        assert indexes[OURS].get_items(sample) == indexes[BEFORE].get_items(sample)

    single = {name: [] for name in searchers}
    in_row = {name: [] for name in searchers}
    for r in range(rounds):
        # Each contender's single queries together, after a pause and one
        # untimed query: the threads another library leaves spinning after its
        # last call would otherwise weigh on the next contender's first ones.
        for name, fn in rotated(searchers.items(), r):
            settle()
            fn(queries[-1])
            for q in queries[:singles]:
                t0 = time.perf_counter()
                fn(q)
                single[name].append(time.perf_counter() - t0)
        for name, fn in rotated(searchers.items(), r):
            settle()
            fn(queries[-1])
            t0 = time.perf_counter()
            for q in queries[singles:]:
                fn(q)
            in_row[name].append(time.perf_counter() - t0)
    if faiss is not None:
        settle()
        t0 = time.perf_counter()
        flat.search(queries[singles:], K)
        in_row["faiss (one batch call)"] = [time.perf_counter() - t0]
    median = lambda times: {name: statistics.median(ts) for name, ts in times.items()}  # noqa: E731
    # No index stays in memory for the loads.
    with tempfile.TemporaryDirectory(prefix="vec_bench_") as tmp:
        indexes[OURS].save_index(os.path.join(tmp, "index.bin"))
        searchers.clear()
        indexes.clear()
        flat = None  # noqa: F841
        load, file_bytes = bench_load(n, data, labels, tmp, classes, rounds)
    return {"add": median(add_times), "single": median(single), "row": median(in_row), "bytes": n * DIM * 4,
            "load": load, "file_bytes": file_bytes}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--before", help="python directory of another build, measured as a peer")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--singles", type=int, default=50, help="single queries timed per round")
    parser.add_argument("--row", type=int, default=1000,
                        help="queries in a row at 10^5 vectors (fewer above, as many vectors read in all)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    classes = {OURS: ExactIndex}
    if args.before:
        classes[BEFORE] = load_other_build(args.before).vec.ExactIndex

    print(f"dim {DIM}, k {K}; ratio = peer time / ExactIndex time (above 1: ExactIndex faster)")
    print(f"NumPy kernel: {numpy_kernel()}; load average at start {os.getloadavg()[0]:.1f}")
    print(f"{'n':>9} {'case':<28} {'peer':<24} {'time':>12} {'ratio':>7} {'GB/s':>7}")
    for n in args.sizes:
        row = max(1, args.row * 100_000 // max(n, 100_000))
        r = bench_size(n, rng, classes, args.rounds, args.singles, row)
        ours_single = r["single"][OURS]
        for name, t in r["single"].items():
            print(f"{n:>9} {'single query (median)':<28} {name:<24} {t * 1e3:>9.3f} ms {t / ours_single:>7.2f} "
                  f"{r['bytes'] / t / 1e9:>7.1f}")
        ours_row = r["row"][OURS]
        for name, t in r["row"].items():
            print(f"{n:>9} {f'{row} queries in a row':<28} {name:<24} {t:>10.3f} s {t / ours_row:>7.2f} "
                  f"{r['bytes'] * row / t / 1e9:>7.1f}")
        ours_add = r["add"][OURS]
        for name, t in r["add"].items():
            print(f"{n:>9} {'add_items':<28} {name:<24} {t * 1e3:>9.1f} ms {t / ours_add:>7.2f} "
                  f"{r['bytes'] / t / 1e9:>7.1f}")
        ours_load = r["load"][OURS]
        for name, t in r["load"].items():
            print(f"{n:>9} {'load':<28} {name:<24} {t * 1e3:>9.1f} ms {t / ours_load:>7.2f} "
                  f"{r['file_bytes'] / t / 1e9:>7.1f}")
    print(f"load average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

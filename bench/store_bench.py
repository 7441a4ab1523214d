"""Store against sqlite3 and LMDB on the same machine, in one run.

Every engine runs the same workload in a fresh process (so each one's peak RSS
is its own) on a fresh file in a scratch directory, for each combination of
key order (random 62-bit keys in random order, or 0..N-1 ascending), value
size (100 B, 1 KiB) and row count N:

  bulk insert     N rows in one transaction through the engine's batch call
                  (sqlite3 executemany, LMDB putmulti; Store has no batch call,
                  so one insert per row)
  1-by-1 insert   N rows into a second table in one transaction, one call each
  point get       random present keys, one call each
  full scan       every row of the first table, in key order
  range scan      ranges of 100 consecutive keys
  1-row commit    one new row per durable transaction

Durability: Store runs in write-ahead mode with full syncs (ZARVI_FSYNC_MODE
unset; --fsync fast selects data-only syncs); sqlite3 runs a table
(k INTEGER PRIMARY KEY, v BLOB) in WAL mode with synchronous=FULL; LMDB runs
its defaults (sync=True). Ratios are the peer's time divided by Store's:
above 1 means Store is faster.

Run: PYTHONPATH=build/dev/python python bench/store_bench.py
       [--sizes 100000,1000000] [--orders random,asc] [--values 100,1024]
       [--fsync full] [--cache-pages N]
The default is one quick pass at 10^5 rows over both orders and both value
sizes.
"""

import argparse
import json
import os
import random
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads, should anything import it, would spin beside the
# measured loops; nothing here multiplies matrices.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

READS = 100_000
RANGES = 1_000
RANGE_WIDTH = 100
COMMITS = 200

OPS = [
    # (name, unit, scale from seconds per item)
    ("bulk insert", "us/row", 1e6),
    ("1-by-1 insert", "us/row", 1e6),
    ("point get", "us/get", 1e6),
    ("full scan", "ms/scan", 1e3),
    ("range scan", "us/range", 1e6),
    ("1-row commit", "ms/commit", 1e3),
]


def workload(n, order, vsize, seed=1):
    rng = random.Random(seed)
    if order == "asc":
        keys = list(range(n))
        extra = list(range(n, n + COMMITS))
    else:
        drawn = rng.sample(range(1 << 62), n + COMMITS)
        keys, extra = drawn[:n], drawn[n:]
    ordered = sorted(keys)
    reads = [keys[rng.randrange(n)] for _ in range(READS)]
    ranges = []
    for _ in range(RANGES):
        s = rng.randrange(max(1, n - RANGE_WIDTH))
        ranges.append((ordered[s], ordered[min(n, s + RANGE_WIDTH) - 1]))
    value = rng.randbytes(vsize)
    return keys, extra, reads, ranges, value


class StoreEngine:
    def __init__(self, directory, cache_pages):
        from yqe_mcp_native.store import Store

        self.s = Store.open(os.path.join(directory, "store.db"))
        self.s.enable_wal_mode()
        if cache_pages is not None:
            self.s.set_cache_pages(cache_pages)
        self.t1 = self.s.create_tree()
        self.t2 = self.s.create_tree()

    def _load(self, root, keys, value):
        self.s.begin_write()
        ins = self.s.insert
        for k in keys:
            ins(root, k, value)
        self.s.commit()

    def bulk(self, keys, value):
        self._load(self.t1, keys, value)

    def one_by_one(self, keys, value):
        self._load(self.t2, keys, value)

    def gets(self, keys):
        get, root = self.s.get, self.t1
        for k in keys:
            get(root, k)

    def scan(self):
        return len(self.s.full_scan(self.t1))

    def ranges(self, bounds):
        rs, root = self.s.range_scan, self.t1
        for lo, hi in bounds:
            rs(root, lo, hi)

    def commits(self, keys, value):
        ins, root = self.s.insert, self.t1
        for k in keys:
            ins(root, k, value)  # autocommit: one durable transaction each


class SqliteEngine:
    def __init__(self, directory, cache_pages):
        self.db = sqlite3.connect(os.path.join(directory, "sqlite.db"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
        self.db.execute("CREATE TABLE t2 (k INTEGER PRIMARY KEY, v BLOB)")

    def bulk(self, keys, value):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO t VALUES (?, ?)", ((k, value) for k in keys))
        self.db.execute("COMMIT")

    def one_by_one(self, keys, value):
        ex = self.db.execute
        ex("BEGIN")
        for k in keys:
            ex("INSERT INTO t2 VALUES (?, ?)", (k, value))
        ex("COMMIT")

    def gets(self, keys):
        ex = self.db.execute
        for k in keys:
            ex("SELECT v FROM t WHERE k = ?", (k,)).fetchone()

    def scan(self):
        return len(self.db.execute("SELECT k, v FROM t ORDER BY k").fetchall())

    def ranges(self, bounds):
        ex = self.db.execute
        for lo, hi in bounds:
            ex("SELECT k, v FROM t WHERE k BETWEEN ? AND ? ORDER BY k", (lo, hi)).fetchall()

    def commits(self, keys, value):
        ex = self.db.execute
        for k in keys:
            ex("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, value))


class LmdbEngine:
    def __init__(self, directory, cache_pages):
        import lmdb

        self.env = lmdb.open(os.path.join(directory, "lmdb"), map_size=64 << 30, max_dbs=2, sync=True)
        self.d1 = self.env.open_db(b"t")
        self.d2 = self.env.open_db(b"t2")
        self.append = False  # set for ascending keys: LMDB's sorted-load fast path

    @staticmethod
    def key(k):
        return k.to_bytes(8, "big")  # keys are never negative, so byte order is key order

    def bulk(self, keys, value):
        key = self.key
        with self.env.begin(write=True, db=self.d1) as txn:
            txn.cursor().putmulti(((key(k), value) for k in keys), append=self.append)

    def one_by_one(self, keys, value):
        key = self.key
        with self.env.begin(write=True, db=self.d2) as txn:
            put = txn.put
            for k in keys:
                put(key(k), value)

    def gets(self, keys):
        key = self.key
        with self.env.begin(db=self.d1) as txn:
            get = txn.get
            for k in keys:
                get(key(k))

    def scan(self):
        with self.env.begin(db=self.d1) as txn:
            return len(list(txn.cursor()))

    def ranges(self, bounds):
        key = self.key
        with self.env.begin(db=self.d1) as txn:
            cur = txn.cursor()
            for lo, hi in bounds:
                top = key(hi)
                out = []
                if cur.set_range(key(lo)):
                    for k, v in cur:
                        if k > top:
                            break
                        out.append((k, v))

    def commits(self, keys, value):
        key = self.key
        for k in keys:
            with self.env.begin(write=True, db=self.d1) as txn:
                txn.put(key(k), value)


ENGINES = {"store": StoreEngine, "sqlite3": SqliteEngine, "lmdb": LmdbEngine}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def worker(spec):
    """Runs one engine's workload in this process; prints per-item seconds and peak RSS as JSON."""
    n, order, vsize = spec["n"], spec["order"], spec["vsize"]
    keys, extra, reads, ranges, value = workload(n, order, vsize)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        e = ENGINES[spec["engine"]](d, spec["cache_pages"])
        e.append = order == "asc"
        out = {
            "bulk insert": timed(lambda: e.bulk(keys, value)) / n,
            "1-by-1 insert": timed(lambda: e.one_by_one(keys, value)) / n,
            "point get": timed(lambda: e.gets(reads)) / len(reads),
        }
        rows = []
        out["full scan"] = timed(lambda: rows.append(e.scan()))
        if rows[0] != n:
            raise SystemExit("%s full scan returned %d rows, expected %d" % (spec["engine"], rows[0], n))
        out["range scan"] = timed(lambda: e.ranges(ranges)) / len(ranges)
        out["1-row commit"] = timed(lambda: e.commits(extra, value)) / len(extra)
        out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def run_engine(engine, n, order, vsize, cache_pages):
    spec = {"engine": engine, "n": n, "order": order, "vsize": vsize, "cache_pages": cache_pages}
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("%s worker failed:\n%s" % (engine, proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def have_lmdb():
    try:
        import lmdb  # noqa: F401
    except ImportError:  # the peer is optional
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000", help="comma-separated row counts, e.g. 100000,1000000")
    ap.add_argument("--orders", default="random,asc")
    ap.add_argument("--values", default="100,1024", help="value sizes in bytes")
    ap.add_argument("--fsync", default="full", choices=["full", "fast"], help="Store's ZARVI_FSYNC_MODE")
    ap.add_argument("--cache-pages", type=int, default=None, help="Store page-cache budget (default unbounded)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))
    if args.fsync == "fast":
        os.environ["ZARVI_FSYNC_MODE"] = "fast"
    else:
        os.environ.pop("ZARVI_FSYNC_MODE", None)
    engines = ["store", "sqlite3"] + (["lmdb"] if have_lmdb() else [])
    head = "%-8s %-6s %-6s %-14s %-10s %10s %10s %10s %9s %9s"
    row = "%-8d %-6s %-6d %-14s %-10s %10.3f %10.3f %10.3f %9.2f %9.2f"
    print(head % ("rows", "order", "value", "operation", "unit", "store", "sqlite3", "lmdb", "sqlite/st", "lmdb/st"))
    nan = float("nan")
    for n in [int(x) for x in args.sizes.split(",")]:
        for order in args.orders.split(","):
            for vsize in [int(x) for x in args.values.split(",")]:
                res = {e: run_engine(e, n, order, vsize, args.cache_pages) for e in engines}
                st, sq, lm = res["store"], res["sqlite3"], res.get("lmdb", {})
                for op, unit, scale in OPS:
                    s, q, m = st[op], sq[op], lm.get(op, nan)
                    print(row % (n, order, vsize, op, unit, s * scale, q * scale, m * scale, q / s, m / s))
                s, q, m = st["rss_mb"], sq["rss_mb"], lm.get("rss_mb", nan)
                print(row % (n, order, vsize, "peak RSS", "MB", s, q, m, q / s, m / s))
                sys.stdout.flush()


if __name__ == "__main__":
    main()

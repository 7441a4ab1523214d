"""Store against sqlite3 and LMDB on the same machine, in one run.

Each engine gets a fresh file in a scratch directory and the same workload:
bulk insert of N rows (ascending keys, 100-byte values) in one transaction,
random point reads, a full scan, short range scans and single-row committed
transactions. Durability: every commit is synced. Store runs in write-ahead
mode with ZARVI_FSYNC_MODE unset (fsync) and then "fast" (fdatasync); sqlite3
runs a table (k INTEGER PRIMARY KEY, v BLOB) in WAL mode with
synchronous=FULL; LMDB runs with sync=True.

Run: PYTHONPATH=build/dev/python python bench/store_bench.py [--sizes 100000,1000000]
The ratios are other engine's time / Store's time (above 1: Store is faster).
"""

import argparse
import os
import random
import sqlite3
import tempfile
import time

from yqe_mcp_native.store import Store

try:
    import lmdb
except ImportError:  # the peer is optional
    lmdb = None

VALUE = bytes(range(100))
READS = 100_000
RANGES = 1_000
RANGE_WIDTH = 100
SMALL_TXNS = 1_000


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class StoreEngine:
    name = "store"

    def __init__(self, directory):
        self.s = Store.open(os.path.join(directory, "store.db"))
        self.s.enable_wal_mode()
        self.root = self.s.create_tree()

    def bulk(self, n):
        self.s.begin_write()
        ins, root = self.s.insert, self.root
        for k in range(n):
            ins(root, k, VALUE)
        self.s.commit()

    def reads(self, keys):
        get, root = self.s.get, self.root
        for k in keys:
            get(root, k)

    def scan(self):
        return len(self.s.full_scan(self.root))

    def ranges(self, starts):
        rs, root = self.s.range_scan, self.root
        for lo in starts:
            rs(root, lo, lo + RANGE_WIDTH - 1)

    def small_txns(self, keys):
        ins, root = self.s.insert, self.root
        for k in keys:
            ins(root, k, VALUE)  # autocommit: one synced transaction each


class SqliteEngine:
    name = "sqlite3"

    def __init__(self, directory):
        self.db = sqlite3.connect(os.path.join(directory, "sqlite.db"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")

    def bulk(self, n):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO t VALUES (?, ?)", ((k, VALUE) for k in range(n)))
        self.db.execute("COMMIT")

    def reads(self, keys):
        ex = self.db.execute
        for k in keys:
            ex("SELECT v FROM t WHERE k = ?", (k,)).fetchone()

    def scan(self):
        return len(self.db.execute("SELECT k, v FROM t ORDER BY k").fetchall())

    def ranges(self, starts):
        ex = self.db.execute
        for lo in starts:
            ex("SELECT k, v FROM t WHERE k BETWEEN ? AND ? ORDER BY k", (lo, lo + RANGE_WIDTH - 1)).fetchall()

    def small_txns(self, keys):
        ex = self.db.execute
        for k in keys:
            ex("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, VALUE))


class LmdbEngine:
    name = "lmdb"

    def __init__(self, directory):
        self.env = lmdb.open(os.path.join(directory, "lmdb"), map_size=8 << 30, sync=True)

    @staticmethod
    def key(k):
        return k.to_bytes(8, "big")

    def bulk(self, n):
        key = self.key
        with self.env.begin(write=True) as txn:
            put = txn.put
            for k in range(n):
                put(key(k), VALUE, append=True)

    def reads(self, keys):
        key = self.key
        with self.env.begin() as txn:
            get = txn.get
            for k in keys:
                get(key(k))

    def scan(self):
        with self.env.begin() as txn:
            return len(list(txn.cursor()))

    def ranges(self, starts):
        key = self.key
        with self.env.begin() as txn:
            cur = txn.cursor()
            for lo in starts:
                hi = key(lo + RANGE_WIDTH - 1)
                out = []
                if cur.set_range(key(lo)):
                    for k, v in cur:
                        if k > hi:
                            break
                        out.append((k, v))

    def small_txns(self, keys):
        key = self.key
        for k in keys:
            with self.env.begin(write=True) as txn:
                txn.put(key(k), VALUE)


def run(engine_cls, n, seed):
    rng = random.Random(seed)
    reads = [rng.randrange(n) for _ in range(READS)]
    starts = [rng.randrange(max(1, n - RANGE_WIDTH)) for _ in range(RANGES)]
    small = [n + i for i in range(SMALL_TXNS)]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        e = engine_cls(d)
        return {
            "bulk insert": timed(lambda: e.bulk(n)),
            "point reads": timed(lambda: e.reads(reads)),
            "full scan": timed(e.scan),
            "range scans": timed(lambda: e.ranges(starts)),
            "1-row txns": timed(lambda: e.small_txns(small)),
        }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000,1000000")
    args = ap.parse_args()
    peers = [SqliteEngine] + ([LmdbEngine] if lmdb else [])
    print("%-12s %-9s %-6s %10s %10s %10s %9s %9s" % ("operation", "rows", "sync", "store s", "sqlite s", "lmdb s",
                                                      "sqlite/st", "lmdb/st"))
    for n in [int(x) for x in args.sizes.split(",")]:
        base = {p.name: run(p, n, 1) for p in peers}
        for mode in ("full", "fast"):
            if mode == "fast":
                os.environ["ZARVI_FSYNC_MODE"] = "fast"
            else:
                os.environ.pop("ZARVI_FSYNC_MODE", None)
            ours = run(StoreEngine, n, 1)
            for op, t in ours.items():
                sq = base["sqlite3"][op]
                lm = base["lmdb"][op] if "lmdb" in base else float("nan")
                print("%-12s %-9d %-6s %10.3f %10.3f %10.3f %9.2f %9.2f" % (op, n, mode, t, sq, lm, sq / t, lm / t))
        os.environ.pop("ZARVI_FSYNC_MODE", None)


if __name__ == "__main__":
    main()

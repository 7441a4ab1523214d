"""The engine against Python's standard sqlite3 on the same schema and data.

Both run in write-ahead-log mode with full sync, on files in a temporary
directory. The table is the service's shape: `id TEXT PRIMARY KEY` plus an
indexed integer column, a text column and a real column. Each line times one
workload (best of a few runs) and prints sqlite3's time divided by ours:
above 1 means the engine is faster.

    PYTHONPATH=build/dev/python:. .venv/bin/python bench/engine_bench.py [--rows N]

(the repository root on the path supplies the stand-in host module yqe_mcp.errors).
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

from yqe_mcp_native import engine

SEED = 20241216
SCHEMA = ["CREATE TABLE m (id TEXT PRIMARY KEY, kind INTEGER, body TEXT, score REAL)",
          "CREATE INDEX m_kind ON m (kind)"]
INSERT = "INSERT INTO m (id, kind, body, score) VALUES (?, ?, ?, ?)"


def rows(n, start=0):
    rng = random.Random(SEED + start)
    return [(f"id-{i:08d}", rng.randrange(100), f"body text {rng.random():.6f}", rng.random())
            for i in range(start, start + n)]


def open_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def open_engine(path):
    c = engine.Connection.open(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def fresh(kind, tmp, name, data=()):
    path = os.path.join(tmp, f"{kind}-{name}.db")
    c = open_sqlite(path) if kind == "sqlite3" else open_engine(path)
    for ddl in SCHEMA:
        c.execute(ddl)
    if data:
        c.execute("BEGIN")
        c.executemany(INSERT, data)
        c.execute("COMMIT")
    return c


def workloads(n):
    base = rows(n)
    ids = [r[0] for r in random.Random(SEED).sample(base, 200)]

    def autocommit_inserts(c):
        for r in rows(200, 10 * n):
            c.execute(INSERT, r)

    def txn_inserts(c):
        c.execute("BEGIN")
        for r in rows(5000, 20 * n):
            c.execute(INSERT, r)
        c.execute("COMMIT")

    def many(c):
        # The engine's executemany of an INSERT runs in one transaction of its
        # own; sqlite3 in autocommit mode would commit every row.
        if isinstance(c, sqlite3.Connection):
            c.execute("BEGIN")
            c.executemany(INSERT, rows(n, 30 * n))
            c.execute("COMMIT")
        else:
            c.executemany(INSERT, rows(n, 30 * n))

    def point(c):
        for i in ids:
            c.execute("SELECT body FROM m WHERE id = ?", (i,)).fetchone()

    # The engine serves an id equality from its id index only under a
    # positive LIMIT; without one the statement is answered by a scan.
    def point_limit(c):
        for i in ids:
            c.execute("SELECT body FROM m WHERE id = ? LIMIT 1", (i,)).fetchone()

    return [
        ("INSERT autocommit x200", autocommit_inserts, False),
        ("INSERT in one txn x5000", txn_inserts, False),
        (f"executemany {n} rows", many, False),
        ("point SELECT by id x200", point, True),
        ("point SELECT by id LIMIT 1 x200", point_limit, True),
        ("filtered scan (score < 0.01)", lambda c: c.execute(
            "SELECT id FROM m WHERE score < 0.01").fetchall(), True),
        ("indexed probe (kind = 7) x100", lambda c: [c.execute(
            "SELECT id FROM m WHERE kind = ?", (7,)).fetchall() for _ in range(100)], True),
        ("ORDER BY kind DESC LIMIT 10 x100", lambda c: [c.execute(
            "SELECT id FROM m ORDER BY kind DESC LIMIT 10").fetchall() for _ in range(100)], True),
        ("COUNT(*) x100", lambda c: [c.execute("SELECT COUNT(*) FROM m").fetchone() for _ in range(100)], True),
        ("COUNT(*) WHERE kind = 3 x100", lambda c: [c.execute(
            "SELECT COUNT(*) FROM m WHERE kind = 3").fetchone() for _ in range(100)], True),
        ("GROUP BY kind", lambda c: c.execute("SELECT kind, COUNT(*) FROM m GROUP BY kind").fetchall(), True),
    ], base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    lines, base = workloads(args.rows)
    with tempfile.TemporaryDirectory() as tmp:
        loaded = {k: fresh(k, tmp, "loaded", base) for k in ("sqlite3", "engine")}
        print(f"{'workload':36} {'engine s':>10} {'sqlite3 s':>10} {'ratio':>7}")
        for serial, (name, f, reads) in enumerate(lines):
            t = {}
            for kind in ("sqlite3", "engine"):
                if reads:
                    c = loaded[kind]
                    f(c)  # warm: the engine builds its read indexes on first use
                    t[kind] = best(lambda: f(c))
                else:
                    runs = []
                    for r in range(3):
                        c = fresh(kind, tmp, f"w{serial}-{r}")
                        runs.append(best(lambda: f(c), repeat=1))
                        c.close()
                    t[kind] = min(runs)
            print(f"{name:36} {t['engine']:10.4f} {t['sqlite3']:10.4f} {t['sqlite3'] / t['engine']:7.2f}")
        for c in loaded.values():
            c.close()


if __name__ == "__main__":
    main()

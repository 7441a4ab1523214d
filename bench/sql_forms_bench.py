"""Every statement form the parser accepts, the engine beside Python's sqlite3, at two table sizes.

Each form (its WHERE operators, aggregates, orderings, conflict forms, DDL, transactions and PRAGMAs) runs
at 10^4 and 10^5 rows by default, in the journal modes asked for (both by default), on files in a
temporary directory with full sync on both sides. A form's time is the best of a few calls; each line
prints the ratio sqlite3 / engine (at least 1: the engine is as fast or faster) at both sizes and each
side's growth from the smaller size to the larger (N below is the table's size). A form is flagged `<` when
its ratio at the larger size is below 0.5, `^` when the engine grows more than 1.5 times what sqlite3 grows
(or than 1.5 where sqlite3 does not grow).

Writes are compared like with like: an autocommit line commits every statement on both sides, a "txn"
line runs its statements in one BEGIN ... COMMIT on both sides (sqlite3's executemany runs in one
transaction too). Writing lines take fresh targets or fresh values on every call, so no call finds its
work already done. Lines marked "reader" run on a read-only connection that refreshes after the writer
committed one row: each round commits, refreshes and times one statement; the figure is the median of the
rounds after two that warm.

The keyless conflict forms have no sqlite3 equivalent on the same table (sqlite3 refuses an ON CONFLICT
target that is no UNIQUE key, and OR IGNORE inserts every row of a keyless table): its side of table
`kl` holds UNIQUE indexes on the columns the engine takes as the target, the same rows either way.

    PYTHONPATH=build/test/python .venv/bin/python bench/sql_forms_bench.py [--python BUILD/python]
        [--before OTHER_BUILD/python] [--rows 10000,100000] [--journal rollback,wal] [--only TEXT|TEXT] [--quick]

--python runs the engine of another build (e.g. /work/.../build/test/python) instead of the one on the
path; --before runs a second build beside it, as one more side with its own ratio and growth. --quick
runs 10^3 and 10^4 rows in rollback mode only.

The `yqe_mcp` stand-in each build raises through is taken from the first directory above its python
directory that holds `yqe_mcp/errors.py` (else from this checkout), unless one is on the path already.
"""
import argparse
import importlib.util
import os
import random
import sqlite3
import statistics
import tempfile
import time

# NumPy's BLAS threads would spin beside the measured loops; nothing here multiplies matrices.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from peers import load_other_build, rotated, use_stand_in  # noqa: E402

SEED = 20251218
GROUPS = 1000
TAG_ROWS = 100  # rows per tag value
N_SPAN = 1_000_000  # n is uniform in [0, N_SPAN)
ENGINES = {}  # side name -> engine module
JOURNAL = "rollback"

SCHEMA = [
    "CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, n INTEGER, body TEXT, score REAL, tag TEXT, at TEXT)",
    "CREATE INDEX m_kind ON m (kind)",
    "CREATE INDEX m_tag ON m (tag)",
    "CREATE INDEX m_n ON m (n)",
    # No CREATE INDEX and no key: every read scans.
    "CREATE TABLE p (id INTEGER, kind TEXT, n INTEGER, score REAL)",
    # Keys by other names.
    "CREATE TABLE u (code TEXT PRIMARY KEY, v INTEGER)",
    "CREATE TABLE ip (k INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE TABLE uq (u TEXT UNIQUE, v INTEGER)",
    "CREATE TABLE cp (a INTEGER, b INTEGER, v INTEGER, PRIMARY KEY (a, b))",
    # Keyless: the engine's conflict target is the first column, or the named one.
    "CREATE TABLE kl (c INTEGER, v TEXT, w INTEGER)",
    # The DDL lines rename it and add columns to it.
    "CREATE TABLE r (id TEXT PRIMARY KEY, kind TEXT, n INTEGER)",
    "CREATE INDEX r_kind ON r (kind)",
]
SQLITE_SCHEMA = ["CREATE UNIQUE INDEX kl_c ON kl (c)", "CREATE UNIQUE INDEX kl_v ON kl (v)"]

INSERT_M = "INSERT INTO m (id, kind, n, body, score, tag, at) VALUES (?, ?, ?, ?, ?, ?, ?)"
INSERT_P = "INSERT INTO p (id, kind, n, score) VALUES (?, ?, ?, ?)"
INSERT_KL = "INSERT INTO kl (c, v, w) VALUES (?, ?, ?)"


def tags(n):
    return max(40, n // TAG_ROWS)


def m_rows(n, start=0, table_rows=None):
    rng = random.Random(SEED + start)
    t = tags(table_rows or n)
    return [(f"{rng.getrandbits(64):016x}", f"k{rng.randrange(GROUPS):03d}", rng.randrange(N_SPAN),
             f"body text {rng.random():.6f}", rng.random(), f"t{rng.randrange(t):06d}",
             f"2024-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d} {rng.randrange(24):02d}:"
             f"{rng.randrange(60):02d}:{rng.randrange(60):02d}") for _ in range(n)]


def loads(n):
    """(statement, rows) for every table, the same on each side."""
    base = m_rows(n)
    rng = random.Random(SEED + 1)
    return base, [
        (INSERT_M, base),
        (INSERT_P, [(i, f"k{rng.randrange(GROUPS):03d}", rng.randrange(N_SPAN), rng.random()) for i in range(n)]),
        ("INSERT INTO u (code, v) VALUES (?, ?)", [(f"c{r[0]}", i) for i, r in enumerate(base)]),
        ("INSERT INTO ip (k, v) VALUES (?, ?)", [(3 * i, i) for i in range(n)]),
        ("INSERT INTO uq (u, v) VALUES (?, ?)", [(f"u{r[0]}", i) for i, r in enumerate(base)]),
        ("INSERT INTO cp (a, b, v) VALUES (?, ?, ?)", [(i // 100, i % 100, i) for i in range(n)]),
        (INSERT_KL, [(2 * i, f"v{2 * i}", i) for i in range(n)]),
        ("INSERT INTO r (id, kind, n) VALUES (?, ?, ?)", [(r[0], r[1], r[2]) for r in base]),
    ]


def open_side(side, path, read_only=False):
    if side == "sqlite3":
        c = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        if not read_only:
            c.execute("PRAGMA journal_mode=WAL" if JOURNAL == "wal" else "PRAGMA journal_mode=DELETE")
            c.execute("PRAGMA synchronous=FULL")
        return c
    module = ENGINES[side]
    if read_only:
        return module.Connection.open_read_only(path)
    c = module.Connection.open(path)
    if JOURNAL == "wal":
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def build(side, path, table_loads):
    c = open_side(side, path)
    for ddl in SCHEMA + (SQLITE_SCHEMA if side == "sqlite3" else []):
        c.execute(ddl)
    for sql, data in table_loads:
        c.execute("BEGIN")
        c.executemany(sql, data)
        c.execute("COMMIT")
    return c


class Calls:
    """Per side, how many times a line has run: writing lines take their k-th slice of targets or values."""

    def __init__(self):
        self.count = {}

    def next(self, c):
        k = self.count.get(id(c), 0)
        self.count[id(c)] = k + 1
        return k


def forms(n, base):
    """(name, workload, kind) with kind "read" (repeatable), "write" or "reader" (run on a refreshed reader)."""
    rng = random.Random(SEED + 2)
    picked = rng.sample(range(n), 400)
    ids = [base[i][0] for i in picked]
    kinds = [f"k{k:03d}" for k in rng.sample(range(GROUPS), 40)]
    probe_tags = [f"t{t:06d}" for t in rng.sample(range(tags(n)), min(tags(n), 40))]
    half = n // 2
    width = N_SPAN // 1000  # about 0.1% of the rows
    lows = [rng.randrange(N_SPAN - width) for _ in range(20)]

    def runs(values, size, count):
        """`count` tuples of `size` consecutive values."""
        return [tuple(values[i:i + size]) for i in range(0, size * count, size)]

    def each(sql, params_list):
        return lambda c: [c.execute(sql, p).fetchall() for p in params_list]

    def repeat(sql, times, params=()):
        return lambda c: [c.execute(sql, params).fetchall() for _ in range(times)]

    def txn(body):
        def f(c):
            c.execute("BEGIN")
            body(c)
            c.execute("COMMIT")
        return f

    # A writing line's k-th call runs over its k-th slice of values; values are fresh on every call (sqlite3
    # skips a write that stores what is there).
    def sliced(per_call, each):
        calls = Calls()

        def f(c):
            k = calls.next(c)
            for i in range(k * per_call, (k + 1) * per_call):
                each(c, k, i)
        return f

    def varying(sql, make, per_call):
        return sliced(per_call, lambda c, k, i: c.execute(sql, make(k, i)))

    def pairs(write, read, per_call):
        return sliced(per_call, lambda c, k, i: (write(c, i), read(c, i)))

    def cycle(*steps):
        calls = Calls()

        def f(c):
            k = calls.next(c)
            for step in steps:
                step(c, k)
        return f

    def lookups(table, col, keys):
        return lambda c, k: [c.execute(f"SELECT * FROM {table} WHERE {col} = ?", (key,)).fetchall() for key in keys]

    m_new = m_rows(6000, 7 * n, n)
    u_codes = [f"c{i}" for i in ids]
    uq_keys = [f"u{i}" for i in ids]
    ranges = [(lo, lo + width) for lo in lows]
    kl_old = [2 * i for i in picked]  # held: the conflict path finds them

    def kl_row(k, i):
        # Alternately a held target and a new one, the same on both sides.
        c = kl_old[i % len(kl_old)] if i % 2 else 2 * n + 2 * i + 1
        return (c, f"v{c}", 1000 * k + i)

    day = [f"2024-{m:02d}-15 00:00:00" for m in range(1, 13)]
    return [
        # SELECT by keys of every name.
        ("SELECT * WHERE id = ? x20 (TEXT PRIMARY KEY id)", each("SELECT * FROM m WHERE id = ?",
                                                                  [(i,) for i in ids[:20]]), "read"),
        ("SELECT body WHERE id = ? LIMIT 1 x20", each("SELECT body FROM m WHERE id = ? LIMIT 1",
                                                      [(i,) for i in ids[:20]]), "read"),
        ("SELECT v WHERE code = ? x20 (TEXT PRIMARY KEY)", each("SELECT v FROM u WHERE code = ?",
                                                                  [(i,) for i in u_codes[:20]]), "read"),
        ("SELECT v WHERE k = ? x20 (INTEGER PRIMARY KEY)", each("SELECT v FROM ip WHERE k = ?",
                                                                  [(3 * i,) for i in picked[:20]]), "read"),
        ("SELECT v WHERE u = ? x20 (UNIQUE)", each("SELECT v FROM uq WHERE u = ?", [(i,) for i in uq_keys[:20]]),
         "read"),
        ("SELECT v WHERE a = ? AND b = ? x20 (PRIMARY KEY (a, b))",
         each("SELECT v FROM cp WHERE a = ? AND b = ?", [(i // 100, i % 100) for i in picked[:20]]), "read"),
        ("SELECT id, n WHERE id IN (?,?,?) x20", each("SELECT id, n FROM m WHERE id IN (?, ?, ?)",
                                                      runs(ids, 3, 20)), "read"),
        ("SELECT v WHERE code IN (?,?,?) x20", each("SELECT v FROM u WHERE code IN (?, ?, ?)",
                                                    runs(u_codes, 3, 20)), "read"),
        ("SELECT n WHERE id = ? OR id = ? x20", each("SELECT n FROM m WHERE id = ? OR id = ?",
                                                     runs(ids, 2, 20)), "read"),
        ("SELECT v WHERE code = ? OR code = ? x20", each("SELECT v FROM u WHERE code = ? OR code = ?",
                                                         runs(u_codes, 2, 20)), "read"),
        ("SELECT rowid, id WHERE kind = ? x20", each("SELECT rowid, id FROM m WHERE kind = ?",
                                                     [(k,) for k in kinds[:20]]), "read"),
        ("SELECT id, COALESCE(body, ?) AS b, 1 AS one WHERE tag = ? x20",
         each("SELECT id, COALESCE(body, 'none') AS b, 1 AS one FROM m WHERE tag = ?",
              [(t,) for t in probe_tags[:20]]), "read"),
        # WHERE operators on an indexed text column.
        ("SELECT id WHERE kind = ? x20", each("SELECT id FROM m WHERE kind = ?", [(k,) for k in kinds[:20]]), "read"),
        ("COUNT(*) WHERE kind != ? x10", each("SELECT COUNT(*) FROM m WHERE kind != ?", [(k,) for k in kinds[:10]]),
         "read"),
        ("COUNT(*) WHERE NOT kind = ? x10", each("SELECT COUNT(*) FROM m WHERE NOT kind = ?",
                                                 [(k,) for k in kinds[:10]]), "read"),
        ("SELECT id WHERE kind IN (?,?,?) x10", each("SELECT id FROM m WHERE kind IN (?, ?, ?)",
                                                     runs(kinds, 3, 10)), "read"),
        ("COUNT(*) WHERE kind NOT IN (?,?) x10", each("SELECT COUNT(*) FROM m WHERE kind NOT IN (?, ?)",
                                                      runs(kinds, 2, 10)), "read"),
        ("SELECT id WHERE kind = ? OR kind = ? x10", each("SELECT id FROM m WHERE kind = ? OR kind = ?",
                                                          runs(kinds, 2, 10)), "read"),
        ("SELECT id WHERE kind >= ? AND kind < ? x10",
         each("SELECT id FROM m WHERE kind >= ? AND kind < ?", [(k, f"k{int(k[1:]) + 3:03d}") for k in kinds[:10]]),
         "read"),
        ("SELECT id WHERE kind LIKE ? x5", each("SELECT id FROM m WHERE kind LIKE ?", [(k[:3] + "%",) for k in
                                                                                       kinds[:5]]), "read"),
        ("COUNT(*) WHERE kind IS NULL x10", repeat("SELECT COUNT(*) FROM m WHERE kind IS NULL", 10), "read"),
        ("SELECT id WHERE n IS NULL x10", repeat("SELECT id FROM m WHERE n IS NULL", 10), "read"),
        ("COUNT(*) WHERE tag IS NOT NULL x10", repeat("SELECT COUNT(*) FROM m WHERE tag IS NOT NULL", 10), "read"),
        ("WHERE kind = ? AND tag = ? x20 (selective second)",
         each("SELECT id FROM m WHERE kind = ? AND tag = ?", [(base[i][1], base[i][5]) for i in picked[:20]]),
         "read"),
        ("WHERE tag = ? AND kind = ? x20 (selective first)",
         each("SELECT id FROM m WHERE tag = ? AND kind = ?", [(base[i][5], base[i][1]) for i in picked[:20]]),
         "read"),
        ("WHERE kind = ? AND n > ? x20", each("SELECT id FROM m WHERE kind = ? AND n > ?",
                                              [(k, N_SPAN // 2) for k in kinds[:20]]), "read"),
        # Numeric ranges on an indexed integer column.
        ("SELECT id WHERE n >= ? AND n < ? x20", each("SELECT id FROM m WHERE n >= ? AND n < ?", ranges), "read"),
        ("COUNT(*) WHERE n >= ? AND n < ? x20", each("SELECT COUNT(*) FROM m WHERE n >= ? AND n < ?", ranges),
         "read"),
        ("SELECT id WHERE n > ? AND n <= ? x20", each("SELECT id FROM m WHERE n > ? AND n <= ?", ranges), "read"),
        ("SELECT id WHERE n < ? x20", each("SELECT id FROM m WHERE n < ?", [(w,) for w in range(20, 420, 20)]),
         "read"),
        ("COUNT(*) WHERE n > ? x20", each("SELECT COUNT(*) FROM m WHERE n > ?",
                                          [(N_SPAN - w,) for w in range(100, 2100, 100)]), "read"),
        ("SELECT id WHERE n >= ? AND n < ? (real bounds) x20",
         each("SELECT id FROM m WHERE n >= ? AND n < ?", [(lo + 0.5, hi + 0.5) for lo, hi in ranges]), "read"),
        ("COUNT(*) WHERE n < ? (scan, not indexed) x10",
         each("SELECT COUNT(*) FROM p WHERE n < ?", [(w * 1000,) for w in range(1, 11)]), "read"),
        # Orderings.
        ("ORDER BY id LIMIT 10 x10", repeat("SELECT id FROM m ORDER BY id LIMIT 10", 10), "read"),
        ("ORDER BY code DESC LIMIT 10 x10", repeat("SELECT code FROM u ORDER BY code DESC LIMIT 10", 10), "read"),
        ("ORDER BY n LIMIT 10 x10", repeat("SELECT id FROM m ORDER BY n LIMIT 10", 10), "read"),
        ("ORDER BY n DESC LIMIT 10 x10", repeat("SELECT id FROM m ORDER BY n DESC LIMIT 10", 10), "read"),
        ("ORDER BY n LIMIT 10 OFFSET N/2 x5", repeat(f"SELECT id FROM m ORDER BY n LIMIT 10 OFFSET {half}", 5),
         "read"),
        ("ORDER BY n DESC LIMIT 10 OFFSET ? (N/2) x5", repeat("SELECT id FROM m ORDER BY n DESC LIMIT 10 OFFSET ?", 5,
                                                          (half,)), "read"),
        ("ORDER BY kind, n LIMIT 10 x10", repeat("SELECT id FROM m ORDER BY kind, n LIMIT 10", 10), "read"),
        ("ORDER BY score DESC LIMIT 10 x5 (not indexed)", repeat("SELECT id FROM m ORDER BY score DESC LIMIT 10", 5),
         "read"),
        ("ORDER BY n LIMIT 10 x5 (no CREATE INDEX)", repeat("SELECT id FROM p ORDER BY n LIMIT 10", 5), "read"),
        ("WHERE tag = ? ORDER BY n DESC x20", each("SELECT id, n FROM m WHERE tag = ? ORDER BY n DESC",
                                                   [(t,) for t in probe_tags[:20]]), "read"),
        ("LIMIT 10 OFFSET N/2 x10", repeat(f"SELECT id FROM m LIMIT 10 OFFSET {half}", 10), "read"),
        # Aggregates.
        ("COUNT(*) x20", repeat("SELECT COUNT(*) FROM m", 20), "read"),
        ("COUNT(*) WHERE tag = ? x20", each("SELECT COUNT(*) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:20]]),
         "read"),
        ("SUM(n) x5", repeat("SELECT SUM(n) FROM m", 5), "read"),
        ("SUM(n) WHERE tag = ? x20", each("SELECT SUM(n) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:20]]),
         "read"),
        ("MIN(n) x10", repeat("SELECT MIN(n) FROM m", 10), "read"),
        ("MAX(n) WHERE tag = ? x20", each("SELECT MAX(n) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:20]]),
         "read"),
        ("MAX(score) x5 (not indexed)", repeat("SELECT MAX(score) FROM m", 5), "read"),
        ("GROUP BY kind (1000 groups)", repeat("SELECT kind, COUNT(*) AS c FROM m GROUP BY kind", 1), "read"),
        ("GROUP BY tag (N/100 groups)", repeat("SELECT tag, COUNT(*) AS c FROM m GROUP BY tag", 1), "read"),
        ("GROUP BY kind HAVING COUNT(*) > ?", repeat("SELECT kind, COUNT(*) AS c FROM m GROUP BY kind "
                                                     "HAVING COUNT(*) > 5", 1), "read"),
        ("GROUP BY kind WHERE tag = ? x10", each("SELECT kind, COUNT(*) AS c FROM m WHERE tag = ? GROUP BY kind",
                                                 [(t,) for t in probe_tags[:10]]), "read"),
        ("GROUP BY kind (no CREATE INDEX)", repeat("SELECT kind, COUNT(*) AS c FROM p GROUP BY kind", 1), "read"),
        # Functions in WHERE and ORDER BY; unindexed scans.
        ("COUNT(*) WHERE datetime(at) >= ? x3", each("SELECT COUNT(*) FROM m WHERE datetime(at) >= ?",
                                                     [(d,) for d in day[:3]]), "read"),
        ("ORDER BY datetime(at) DESC LIMIT 10 x3", repeat("SELECT id FROM m ORDER BY datetime(at) DESC LIMIT 10", 3),
         "read"),
        ("COUNT(*) WHERE COALESCE(score, 0) < ? x5", each("SELECT COUNT(*) FROM m WHERE COALESCE(score, 0) < ?",
                                                          [(x / 10,) for x in range(1, 6)]), "read"),
        ("COUNT(*) WHERE body LIKE ? x5", each("SELECT COUNT(*) FROM m WHERE body LIKE ?",
                                               [(f"%0.{d}%",) for d in range(1, 6)]), "read"),
        ("SELECT id WHERE score < ? x5", each("SELECT id FROM m WHERE score < ?", [(x / 1000,) for x in range(1, 6)]),
         "read"),
        ("SELECT * WHERE id = ? x5 (no CREATE INDEX)", each("SELECT * FROM p WHERE id = ?",
                                                           [(i,) for i in picked[:5]]), "read"),
        ("COUNT(*) WHERE score < ? x5 (no CREATE INDEX)", each("SELECT COUNT(*) FROM p WHERE score < ?",
                                                              [(x / 10,) for x in range(1, 6)]), "read"),
        ("SELECT * WHERE n = ? (text) x5 (no CREATE INDEX)", each("SELECT * FROM p WHERE n = ?",
                                                                 [(str(lo),) for lo in lows[:5]]), "read"),
        ("COUNT(*) WHERE n < ? (text) x5 (no CREATE INDEX)", each("SELECT COUNT(*) FROM p WHERE n < ?",
                                                                 [(str(lo),) for lo in lows[:5]]), "read"),
        ("SELECT * WHERE id = ? OR n = ? x5 (no CREATE INDEX)",
         each("SELECT * FROM p WHERE id = ? OR n = ?", list(zip(picked[:5], lows[:5]))), "read"),
        ("SELECT id WHERE kind = ? OR (n < ? AND score > ?) x5 (no CREATE INDEX)",
         each("SELECT id FROM p WHERE kind = ? OR (n < ? AND score > ?)", [(k, 1000, 0.5) for k in kinds[:5]]),
         "read"),
        ("EXPLAIN SELECT x20", repeat("EXPLAIN SELECT id FROM m WHERE kind = 'k001'", 20), "read"),
        # The same reads on a reader that refreshed after a commit.
        ("reader: SELECT * WHERE id = ?", ("SELECT * FROM m WHERE id = ?", [(i,) for i in ids]), "reader"),
        ("reader: SELECT v WHERE code = ?", ("SELECT v FROM u WHERE code = ?", [(i,) for i in u_codes]), "reader"),
        ("reader: SELECT id WHERE kind = ?", ("SELECT id FROM m WHERE kind = ?", [(k,) for k in kinds]), "reader"),
        ("reader: SELECT id WHERE n >= ? AND n < ?", ("SELECT id FROM m WHERE n >= ? AND n < ?", ranges), "reader"),
        ("reader: ORDER BY n LIMIT 10 OFFSET N/2", ("SELECT id FROM m ORDER BY n LIMIT 10 OFFSET ?", [(half,)]),
         "reader"),
        ("reader: ORDER BY id LIMIT 10", ("SELECT id FROM m ORDER BY id LIMIT 10", [()]), "reader"),
        ("reader: SELECT * WHERE id = ? OR n = ? (no CREATE INDEX)",
         ("SELECT * FROM p WHERE id = ? OR n = ?", list(zip(picked, lows))), "reader"),
        # INSERT and its conflict forms.
        ("INSERT autocommit x20", varying(INSERT_M, lambda k, i: m_new[i], 20), "write"),
        ("INSERT txn x500", txn(varying(INSERT_M, lambda k, i: m_new[2000 + i], 500)), "write"),
        ("executemany INSERT 500 rows", executemany_txn(INSERT_M, [m_new[4000 + 500 * k:4000 + 500 * (k + 1)]
                                                                   for k in range(4)]), "write"),
        ("INSERT OR IGNORE held id x20", varying(INSERT_M.replace("INSERT", "INSERT OR IGNORE"),
                                                 lambda k, i: (ids[i],) + m_new[i][1:], 20), "write"),
        ("INSERT OR REPLACE held id x20", varying(INSERT_M.replace("INSERT", "INSERT OR REPLACE"),
                                                  lambda k, i: (ids[i],) + m_new[i][1:], 20), "write"),
        ("ON CONFLICT (id) DO NOTHING x20", varying(INSERT_M + " ON CONFLICT (id) DO NOTHING",
                                                    lambda k, i: (ids[i],) + m_new[i][1:], 20), "write"),
        ("ON CONFLICT (id) DO UPDATE SET n = excluded.n x20",
         varying(INSERT_M + " ON CONFLICT (id) DO UPDATE SET n = excluded.n",
                 lambda k, i: (ids[i],) + m_new[i][1:2] + (10 * N_SPAN + i,) + m_new[i][3:], 20), "write"),
        ("keyless INSERT OR IGNORE x10", varying(INSERT_KL.replace("INSERT", "INSERT OR IGNORE"), kl_row, 10),
         "write"),
        ("keyless INSERT OR REPLACE x10", varying(INSERT_KL.replace("INSERT", "INSERT OR REPLACE"), kl_row, 10),
         "write"),
        ("keyless ON CONFLICT (v) DO NOTHING x10", varying(INSERT_KL + " ON CONFLICT (v) DO NOTHING", kl_row, 10),
         "write"),
        ("keyless INSERT OR IGNORE txn x50", txn(varying(INSERT_KL.replace("INSERT", "INSERT OR IGNORE"), kl_row,
                                                         50)), "write"),
        ("keyless executemany OR IGNORE 100 rows, then x5",
         cycle(lambda c, k: c_executemany(c, INSERT_KL.replace("INSERT", "INSERT OR IGNORE"),
                                          [kl_row(k, 10_000 + 200 * k + i) for i in range(100)]),
               lambda c, k: [c.execute(INSERT_KL.replace("INSERT", "INSERT OR IGNORE"),
                                       kl_row(k, 10_000 + 200 * k + 100 + i)) for i in range(5)]), "write"),
        # UPDATE.
        ("UPDATE SET n = ? WHERE id = ? x20", varying("UPDATE m SET n = ? WHERE id = ?",
                                                      lambda k, i: (20 * N_SPAN + 100 * k + i, ids[i % 20]), 20),
         "write"),
        ("UPDATE SET n = ? WHERE id = ? txn x100", txn(varying("UPDATE m SET n = ? WHERE id = ?",
                                                               lambda k, i: (30 * N_SPAN + i, ids[i % 100]), 100)),
         "write"),
        ("UPDATE SET v = ? WHERE code = ? txn x20", txn(varying("UPDATE u SET v = ? WHERE code = ?",
                                                                lambda k, i: (-i - 1, u_codes[i % 20]), 20)), "write"),
        ("UPDATE SET v = ? WHERE k = ? txn x20", txn(varying("UPDATE ip SET v = ? WHERE k = ?",
                                                             lambda k, i: (-i - 1, 3 * picked[i % 20]), 20)), "write"),
        ("UPDATE SET v = ? WHERE u = ? txn x20", txn(varying("UPDATE uq SET v = ? WHERE u = ?",
                                                             lambda k, i: (-i - 1, uq_keys[i % 20]), 20)), "write"),
        ("UPDATE SET v = ? WHERE a = ? AND b = ? txn x20",
         txn(varying("UPDATE cp SET v = ? WHERE a = ? AND b = ?",
                     lambda k, i: (-i - 1, picked[i % 20] // 100, picked[i % 20] % 100), 20)), "write"),
        ("UPDATE SET n = ? WHERE tag = ? x5", varying("UPDATE m SET n = ? WHERE tag = ?",
                                                      lambda k, i: (40 * N_SPAN + i, probe_tags[i % 5]), 5), "write"),
        ("UPDATE SET score = ? WHERE n >= ? AND n < ? x5",
         varying("UPDATE m SET score = ? WHERE n >= ? AND n < ?", lambda k, i: (-1.0 - i,) + ranges[i % 5], 5),
         "write"),
        ("UPDATE SET score = ? (every row) x1", varying("UPDATE p SET score = ?", lambda k, i: (-1.0 - i,), 1),
         "write"),
        ("UPDATE SET id = ? WHERE id = ?, SELECT by id x5",
         pairs(lambda c, i: c.execute("UPDATE m SET id = ? WHERE id = ?", (f"moved-{i:06d}", ids[200 + i])),
               lambda c, i: c.execute("SELECT * FROM m WHERE id = ?", (ids[300 + i],)).fetchall(), 5), "write"),
        # DELETE.
        ("DELETE WHERE id = ? x10", varying("DELETE FROM m WHERE id = ?", lambda k, i: (ids[100 + i],), 10),
         "write"),
        ("DELETE WHERE tag = ? x2", varying("DELETE FROM m WHERE tag = ?", lambda k, i: (probe_tags[20 + i],), 2),
         "write"),
        ("DELETE WHERE n >= ? AND n < ? x2", varying("DELETE FROM m WHERE n >= ? AND n < ?",
                                                     lambda k, i: ranges[10 + i], 2), "write"),
        ("DELETE WHERE code = ? txn x20", txn(varying("DELETE FROM u WHERE code = ?",
                                                      lambda k, i: (u_codes[20 + i],), 20)), "write"),
        # Transactions.
        ("BEGIN; COMMIT x10", repeat_txn(lambda c: None, 10), "write"),
        ("BEGIN; SELECT; COMMIT x10", repeat_txn(lambda c: c.execute("SELECT COUNT(*) FROM m WHERE tag = 't000001'")
                                                 .fetchall(), 10), "write"),
        ("BEGIN; UPDATE of no row; COMMIT x10",
         repeat_txn(lambda c: c.execute("UPDATE m SET n = 1 WHERE id = 'no such id'"), 10), "write"),
        ("BEGIN IMMEDIATE; ROLLBACK x10", repeat_txn(lambda c: None, 10, "BEGIN IMMEDIATE", "ROLLBACK"), "write"),
        # DDL, then the statements after it.
        ("RENAME TO and back, 3 lookups after each",
         cycle(lambda c, k: c.execute("ALTER TABLE r RENAME TO r2"), lookups("r2", "id", ids[:3]),
               lambda c, k: c.execute("ALTER TABLE r2 RENAME TO r"), lookups("r", "id", ids[3:6])), "write"),
        ("ADD COLUMN, 3 lookups", cycle(lambda c, k: c.execute(f"ALTER TABLE r ADD COLUMN x{k} INTEGER"),
                                        lookups("r", "id", ids[6:9])), "write"),
        ("DROP COLUMN, 3 lookups", cycle(lambda c, k: c.execute(f"ALTER TABLE r ADD COLUMN y{k} INTEGER"),
                                         lambda c, k: c.execute(f"ALTER TABLE r DROP COLUMN y{k}"),
                                         lookups("r", "kind", kinds[:3])), "write"),
        ("CREATE TABLE, INDEX, 100 rows, DELETE all, DROP",
         cycle(lambda c, k: c.execute(f"CREATE TABLE IF NOT EXISTS s{k} (a INTEGER, b TEXT)"),
               lambda c, k: c.execute(f"CREATE INDEX IF NOT EXISTS s{k}_b ON s{k} (b)"),
               lambda c, k: c_executemany(c, f"INSERT INTO s{k} (a, b) VALUES (?, ?)",
                                          [(i, f"b{i % 7}") for i in range(100)]),
               lambda c, k: c.execute(f"DELETE FROM s{k}"), lambda c, k: c.execute(f"DROP TABLE IF EXISTS s{k}")),
         "write"),
        ("CREATE INDEX IF NOT EXISTS (held) x10", repeat("CREATE INDEX IF NOT EXISTS m_kind ON m (kind)", 10), "write"),
        *[(word, repeat(word, 1), "write") for word in ("ANALYZE", "REINDEX", "VACUUM")],
        # PRAGMAs.
        *[(f"PRAGMA {p} x20", repeat(f"PRAGMA {p}", 20), "read")
          for p in ("table_info(m)", "index_list(m)", "journal_mode", "foreign_keys", "cache_size = -2000",
                    "busy_timeout = 5000", "query_only")],
        ("PRAGMA wal_checkpoint x5", repeat("PRAGMA wal_checkpoint", 5), "write"),
    ]


def c_executemany(c, sql, data):
    # sqlite3's executemany in autocommit mode commits every row; the engine's runs in one transaction.
    if isinstance(c, sqlite3.Connection):
        c.execute("BEGIN")
        c.executemany(sql, data)
        c.execute("COMMIT")
    else:
        c.executemany(sql, data)


def executemany_txn(sql, slices):
    calls = Calls()
    return lambda c: c_executemany(c, sql, slices[calls.next(c) % len(slices)])


def repeat_txn(body, times, begin="BEGIN", end="COMMIT"):
    def f(c):
        for _ in range(times):
            c.execute(begin)
            body(c)
            c.execute(end)
    return f


def timed(f, c, slow=2.0):
    """The better of two calls after a first that warms (the engine builds its read indexes on first use); after
    a first call slower than `slow` seconds, one more call only."""
    times = []
    for _ in range(3):
        t = time.perf_counter()
        f(c)
        times.append(time.perf_counter() - t)
        if times[0] > slow and len(times) == 2:
            break
    return min(times[1:])


READER_WARMUP, READER_ROUNDS = 2, 5


def reader_time(side, writer, reader, sql, params_list, k):
    """Median over rounds of one statement on a reader refreshed after the writer committed one row. The first
    rounds warm, as for the other reads (the engine builds its read indexes on first use), and are not timed."""
    times = []
    for r in range(READER_WARMUP + READER_ROUNDS):
        writer.execute("UPDATE p SET score = ? WHERE id = ?", (float(1000 * k + r), r))
        if side != "sqlite3":
            reader.raw_conn().refresh()
        t = time.perf_counter()
        reader.execute(sql, params_list[r % len(params_list)]).fetchall()
        if r >= READER_WARMUP:
            times.append(time.perf_counter() - t)
    return statistics.median(times)


def run(n, only):
    """{form name: {side: seconds}} at n rows."""
    base, table_loads = loads(n)
    lines = forms(n, base)
    if only:
        lines = [line for line in lines if any(part in line[0] for part in only.split("|"))]
    sides = ["sqlite3", *ENGINES]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {s: os.path.join(tmp, f"{s}.db") for s in sides}
        conns = {}
        for s in sides:
            t = time.perf_counter()
            conns[s] = build(s, paths[s], table_loads)
            print(f"  load {s}: {time.perf_counter() - t:.1f} s", flush=True)
        readers = {s: open_side(s, paths[s], read_only=True) for s in sides}
        for serial, (name, f, kind) in enumerate(lines):
            t = {}
            for s in rotated(sides, serial):
                if kind == "reader":
                    t[s] = reader_time(s, conns[s], readers[s], *f, serial)
                else:
                    if name.startswith("PRAGMA wal_checkpoint") and JOURNAL != "wal":
                        continue
                    t[s] = timed(f, conns[s])
            if t:
                results[name] = t
                print(f"  {name:58}" + "".join(f" {s} {t[s] * 1e3:9.3f} ms" for s in sides), flush=True)
        for c in [*readers.values(), *conns.values()]:
            c.close()
    return results


def report(sizes, journal, by_size):
    small, large = sizes[0], sizes[-1]
    sides = ["sqlite3", *ENGINES]
    engines = list(ENGINES)
    print(f"\n| form ({journal}) | sqlite3 ms {small} | sqlite3 ms {large} | sqlite3 growth |"
          + "".join(f" {e} ms {small} | {e} ms {large} | {e} ratio {small} | {e} ratio {large} | {e} growth |"
                    for e in engines) + " flags |")
    print("|---|---|---|---|" + "---|---|---|---|---|" * len(engines) + "---|")
    for name in by_size[large]:
        if name not in by_size[small]:
            continue
        a, b = by_size[small][name], by_size[large][name]
        grow = {s: b[s] / a[s] for s in sides}
        cells = f" {a['sqlite3'] * 1e3:.3f} | {b['sqlite3'] * 1e3:.3f} | {grow['sqlite3']:.2f} |"
        flags = []
        for e in engines:
            cells += (f" {a[e] * 1e3:.3f} | {b[e] * 1e3:.3f} | {a['sqlite3'] / a[e]:.2f} | {b['sqlite3'] / b[e]:.2f} |"
                      f" {grow[e]:.2f} |")
            if b["sqlite3"] / b[e] < 0.5:
                flags.append(f"{e}<")
            if grow[e] > 1.5 * max(grow["sqlite3"], 1.0):
                flags.append(f"{e}^")
        print(f"| {name} |{cells} {' '.join(flags)} |")


def main():
    global JOURNAL
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", help="the python directory of the build to run (default: the module on the path)")
    ap.add_argument("--before", help="python directory of another build, run as one more side")
    ap.add_argument("--rows", default="10000,100000", help="comma-separated table sizes; growth is last / first")
    ap.add_argument("--journal", default="rollback,wal", help="rollback, wal or both, comma-separated")
    ap.add_argument("--only", help="run only the forms whose name holds one of these texts, split by |")
    ap.add_argument("--quick", action="store_true", help="10^3 and 10^4 rows, rollback mode only")
    args = ap.parse_args()
    if args.python:
        ENGINES["engine"] = load_other_build(args.python).engine
    else:
        spec = importlib.util.find_spec("yqe_mcp_native")
        if spec is None:
            raise SystemExit("no yqe_mcp_native module on the path: set PYTHONPATH or pass --python")
        use_stand_in(os.path.dirname(spec.origin))
        from yqe_mcp_native import engine

        ENGINES["engine"] = engine
    if args.before:
        ENGINES["before"] = load_other_build(args.before).engine
    sizes = [int(x) for x in args.rows.split(",")]
    journals = args.journal.split(",")
    if args.quick:
        sizes, journals = [1000, 10000], ["rollback"]
    for journal in journals:
        JOURNAL = journal
        by_size = {}
        for n in sizes:
            print(f"\n== {n} rows, {journal} ==", flush=True)
            by_size[n] = run(n, args.only)
        report(sizes, journal, by_size)


if __name__ == "__main__":
    main()

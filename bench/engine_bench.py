"""The engine against Python's standard sqlite3 on the same schema and data.

Both run with full sync, on files in a temporary directory, in the
engine's default file mode (a rollback journal; sqlite3 with
journal_mode=DELETE) or, with --journal wal, both in write-ahead-log mode.
The table is the service's shape: `id TEXT PRIMARY KEY` (random
16-hex-digit ids by default, UUIDs or ascending ids on request), a text
column `kind` with a declared index and 1,000 distinct values, a text
column `tag` with a declared index and about 100 rows per value, an integer
`n` without index, a text and a real column. Each line times one workload
(best of a few runs) and prints sqlite3's time divided by ours: above 1
means the engine is faster. Each line also prints the peak resident memory
the workload added over the process's resident size before it, per side.

The first queries after the bulk load are reported apart: the engine builds
its read indexes in memory when a second statement wants them, so they are
no target.

The first read after each commit is reported apart too, for the engine (and
--before) only: the writer commits one write, then one statement runs, on a
reader that has just refreshed and on the writer itself. Each line is the
median of nine rounds and its ratio to the same connection's plain scan
(`SELECT COUNT(*) FROM m WHERE n >= ?`) in the same pattern: read / scan,
below 1.25 is the target.

    PYTHONPATH=build/dev/python:. .venv/bin/python bench/engine_bench.py [--rows 100000,1000000] [--ids hex|uuid|seq]
        [--journal rollback|wal] [--sqlite-sync full|extra] [--only SUBSTRING] [--before OTHER_BUILD/python]

Writes that remove rows (DELETE) take fresh targets on every call, so no
repetition finds its rows already gone. `--only` runs the lines whose name
holds one of the texts given (split by |).

In rollback mode sqlite3 runs with synchronous=FULL, or with --sqlite-sync
extra with EXTRA, which also syncs the directory after deleting the journal,
as the engine's commit does. --before loads a second build of the module
(another checkout's build/.../python) into the same process and runs every
line on it too, so a change is measured before and after in one run.

(the repository root on the path supplies the stand-in host module yqe_mcp.errors).
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time
import uuid

# NumPy's BLAS threads, should anything import it, would spin beside the
# measured loops; nothing here multiplies matrices.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from yqe_mcp_native import engine  # noqa: E402 (after the thread setting)
from peers import load_other_build  # noqa: E402

SEED = 20241216
GROUPS = 1000
TAG_ROWS = 100  # rows per tag value
SCHEMA = ["CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, n INTEGER, body TEXT, score REAL, tag TEXT)",
          "CREATE INDEX m_kind ON m (kind)",
          "CREATE INDEX m_tag ON m (tag)"]
INSERT = "INSERT INTO m (id, kind, body, n, score, tag) VALUES (?, ?, ?, ?, ?, ?)"
JOURNAL = "rollback"  # set by --journal
SQLITE_SYNC = "FULL"  # set by --sqlite-sync, rollback mode only
ENGINES = {"engine": engine}  # and "before" with --before
SIDES = {}  # id(connection) -> the side it belongs to


def make_id(rng, style, i):
    if style == "seq":
        return f"id-{i:08d}"
    if style == "uuid":
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))
    return f"{rng.getrandbits(64):016x}"


def tags(n):
    return max(1, n // TAG_ROWS)


def rows(n, style, start=0, table_rows=None):
    rng = random.Random(SEED + start)
    t = tags(table_rows or n)
    return [(make_id(rng, style, i), f"k{rng.randrange(GROUPS):03d}", f"body text {rng.random():.6f}",
             rng.randrange(1_000_000), rng.random(), f"t{rng.randrange(t):06d}")
            for i in range(start, start + n)]


def open_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    c.execute("PRAGMA journal_mode=WAL" if JOURNAL == "wal" else "PRAGMA journal_mode=DELETE")
    c.execute("PRAGMA synchronous=FULL" if JOURNAL == "wal" else f"PRAGMA synchronous={SQLITE_SYNC}")
    return c


def open_engine(path, module=engine):
    c = module.Connection.open(path)
    if JOURNAL == "wal":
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


def pure_read(name, note):
    return not name.startswith(("UPDATE", "DELETE", "INSERT")) and note != "pairs"


def load(c, data):
    c.execute("BEGIN")
    c.executemany(INSERT, data)
    c.execute("COMMIT")


def fresh(kind, tmp, name, data=()):
    path = os.path.join(tmp, f"{kind}-{name}.db")
    c = open_sqlite(path) if kind == "sqlite3" else open_engine(path, ENGINES[kind])
    SIDES[id(c)] = kind
    for ddl in SCHEMA:
        c.execute(ddl)
    if data:
        load(c, data)
    return c


# Peak resident memory: VmHWM is reset through clear_refs, so each workload's
# peak is its own; the figure is that peak over the resident size before it.
def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kb("VmRSS")


def peak_mb(base_kb):
    return max(0, _status_kb("VmHWM") - base_kb) / 1024


def workloads(n, style, base):
    picked = random.Random(SEED).sample(base, 200 + 2 * 400 + 4 * 100 + 40 + 2 * 20)
    ids = [r[0] for r in picked[:200]]
    kinds = [f"k{k:03d}" for k in random.Random(SEED + 1).sample(range(GROUPS), 100)]
    # Rows and tags the deleting lines remove: each call takes fresh ones, on
    # each side alike (a warm-up and three timed calls).
    doomed_ids = [r[0] for r in picked[200:600]]
    doomed_pairs = [(r[0], r[1]) for r in picked[600:1000]]
    pairs = [(r[0], r[1]) for r in picked[1000:1400]]
    tag_order = random.Random(SEED + 2).sample(range(tags(n)), min(tags(n), 160))
    probe_tags = [f"t{t:06d}" for t in tag_order[:100]]
    doomed_tags = [f"t{t:06d}" for t in tag_order[100:]]
    offset = n // 2

    def autocommit_inserts(c):
        for r in rows(200, style, 10 * n, n):
            c.execute(INSERT, r)

    def txn_inserts(c):
        c.execute("BEGIN")
        for r in rows(5000, style, 20 * n, n):
            c.execute(INSERT, r)
        c.execute("COMMIT")

    def many(c):
        # The engine's executemany of an INSERT runs in one transaction of its
        # own; sqlite3 in autocommit mode would commit every row.
        if isinstance(c, sqlite3.Connection):
            c.execute("BEGIN")
            c.executemany(INSERT, rows(n, style, 30 * n, n))
            c.execute("COMMIT")
        else:
            c.executemany(INSERT, rows(n, style, 30 * n, n))

    def point(c):
        for i in ids[:20]:
            c.execute("SELECT body FROM m WHERE id = ?", (i,)).fetchone()

    def point_limit(c):
        for i in ids:
            c.execute("SELECT body FROM m WHERE id = ? LIMIT 1", (i,)).fetchone()

    def probe(c):
        for k in kinds:
            c.execute("SELECT id FROM m WHERE kind = ?", (k,)).fetchall()

    def repeat(sql, times, params=()):
        return lambda c: [c.execute(sql, params).fetchall() for _ in range(times)]

    def each(sql, params_list):
        return lambda c: [c.execute(sql, p).fetchall() for p in params_list]

    def side(c):
        return SIDES[id(c)]

    # Each call of a deleting line takes the next `per_call` targets of its
    # pool; the sides keep their own place in it.
    def consuming(sql, pool, per_call):
        taken = {}

        def f(c):
            at = taken.get(side(c), 0)
            taken[side(c)] = at + per_call
            for p in pool[at:at + per_call]:
                c.execute(sql, p if isinstance(p, tuple) else (p,))
        return f

    # An UPDATE that stores the values already there writes nothing in sqlite3,
    # so each call of an updating line sets values no earlier call set.
    def varying(sql, params_list):
        calls = {}

        def f(c):
            k = calls.get(side(c), 0) + 1
            calls[side(c)] = k
            for i, p in enumerate(params_list):
                c.execute(sql, (k * 1_000_000 + i,) + tuple(p))
        return f

    # Each call of an alternating line runs the next `per_call` pairs; both
    # sides take the same targets. Four calls (a warm-up and three timed).
    def alternating(write, read, per_call):
        calls = {}

        def f(c):
            k = calls.get(side(c), 0)
            calls[side(c)] = k + 1
            for i in range(k * per_call, (k + 1) * per_call):
                write(c, i)
                read(c, i)
        return f

    mixed_doomed = [r[0] for r in picked[1400:1440]]
    # Values of the unindexed `n` that some row holds, for the scanning writes.
    held_n = [r[3] for r in picked[1440:1460]]
    doomed_n = [r[3] for r in picked[1460:1480]]
    fresh_rows = [rows(40, style, 40 * n, n), rows(40, style, 50 * n, n)]

    id_triples = [tuple(ids[i:i + 3]) for i in range(0, 180, 3)]
    tag_triples = [tuple(probe_tags[i:i + 3]) for i in range(0, len(probe_tags) - 2, 3)]
    kind_pairs = [(kinds[i], kinds[i + 1]) for i in range(0, 100, 2)]

    # (name, workload, reads the loaded table, note)
    return [
        ("INSERT autocommit x200", autocommit_inserts, False, ""),
        ("INSERT in one txn x5000", txn_inserts, False, ""),
        (f"executemany {n} rows", many, False, ""),
        ("point SELECT by id x20", point, True, ""),
        ("point SELECT by id LIMIT 1 x200", point_limit, True, ""),
        ("filtered scan (score < 0.01)", repeat("SELECT id FROM m WHERE score < 0.01", 1), True, ""),
        ("WHERE n > ? LIMIT 100 x100", repeat("SELECT id FROM m WHERE n > ? LIMIT 100", 100, (500_000,)), True, ""),
        ("indexed probe (kind = ?) x100", probe, True, ""),
        ("ORDER BY n DESC LIMIT 10 x10", repeat("SELECT id FROM m ORDER BY n DESC LIMIT 10", 10), True, ""),
        ("ORDER BY kind DESC LIMIT 10 x100", repeat("SELECT id FROM m ORDER BY kind DESC LIMIT 10", 100), True, ""),
        ("ORDER BY kind, n LIMIT 10 x100", repeat("SELECT id FROM m ORDER BY kind, n LIMIT 10", 100), True, ""),
        ("COUNT(*) x100", repeat("SELECT COUNT(*) FROM m", 100), True, ""),
        ("COUNT(*) WHERE kind = 'k003' x100", repeat("SELECT COUNT(*) FROM m WHERE kind = 'k003'", 100), True, ""),
        ("GROUP BY kind (1000 groups)", repeat("SELECT kind, COUNT(*) AS c FROM m GROUP BY kind", 1), True, ""),
        # The shapes that once fell to a scan, then the everyday ones beside them.
        ("SELECT * WHERE id = ? x20", each("SELECT * FROM m WHERE id = ?", [(i,) for i in ids[:20]]), True, ""),
        ("SELECT n WHERE id = ? AND kind = ? x200",
         each("SELECT n FROM m WHERE id = ? AND kind = ?", [(r[0], r[1]) for r in pairs[:200]]), True, ""),
        ("SELECT id, n WHERE id IN (?,?,?) x60", each("SELECT id, n FROM m WHERE id IN (?, ?, ?)", id_triples),
         True, ""),
        ("SELECT n WHERE id = ? OR id = ? x60", each("SELECT n FROM m WHERE id = ? OR id = ?",
                                                     [t[:2] for t in id_triples]), True, ""),
        ("COUNT(*) WHERE tag = ? x20", each("SELECT COUNT(*) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:20]]),
         True, "declared index"),
        ("SELECT id WHERE tag = ? x100", each("SELECT id FROM m WHERE tag = ?", [(t,) for t in probe_tags]), True,
         "declared index"),
        ("SELECT id WHERE tag IN (?,?,?) x33", each("SELECT id FROM m WHERE tag IN (?, ?, ?)", tag_triples), True,
         ""),
        ("WHERE kind = ? OR kind = ? x50", each("SELECT id FROM m WHERE kind = ? OR kind = ?", kind_pairs), True,
         ""),
        ("WHERE kind = ? AND n > ? x100", each("SELECT id FROM m WHERE kind = ? AND n > ?",
                                                 [(k, 500_000) for k in kinds]), True, ""),
        ("WHERE n = ? (not indexed) x10", each("SELECT id FROM m WHERE n = ?", [(i,) for i in range(10)]), True,
         ""),
        ("COUNT(*) WHERE n < ? x10", each("SELECT COUNT(*) FROM m WHERE n < ?", [(i * 1000,) for i in range(10)]),
         True, "not indexed"),
        ("COUNT(*) WHERE kind != ? x10", each("SELECT COUNT(*) FROM m WHERE kind != ?", [(k,) for k in kinds[:10]]),
         True, "declared index, most rows"),
        ("SUM(n) WHERE tag = ? x10", each("SELECT SUM(n) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:10]]), True,
         ""),
        ("GROUP BY kind WHERE tag = ? x10",
         each("SELECT kind, COUNT(*) AS c FROM m WHERE tag = ? GROUP BY kind", [(t,) for t in probe_tags[:10]]), True,
         ""),
        ("COUNT(*) WHERE body LIKE ? x5", each("SELECT COUNT(*) FROM m WHERE body LIKE ?",
                                                [(f"%0.{d}%",) for d in range(1, 6)]), True, "not indexed"),
        ("GROUP BY kind WHERE n < ? HAVING x3",
         each("SELECT kind, COUNT(*) AS c FROM m WHERE n < ? GROUP BY kind HAVING COUNT(*) > 1",
              [(i * 100_000,) for i in range(1, 4)]), True, ""),
        ("WHERE kind = ? LIMIT 1 x100", each("SELECT * FROM m WHERE kind = ? LIMIT 1", [(k,) for k in kinds]), True,
         "declared index"),
        ("WHERE kind > ? ORDER BY kind LIMIT 10 x100",
         each("SELECT id FROM m WHERE kind > ? ORDER BY kind LIMIT 10", [(k,) for k in kinds]), True, ""),
        ("WHERE kind >= ? AND kind < ? x20",
         each("SELECT id FROM m WHERE kind >= ? AND kind < ?", [(k, f"k{int(k[1:]) + 5:03d}") for k in kinds[:20]]),
         True, "5 of 1000 kinds"),
        ("MAX(kind) WHERE tag = ? x20", each("SELECT MAX(kind) FROM m WHERE tag = ?", [(t,) for t in probe_tags[:20]]),
         True, ""),
        (f"SELECT id LIMIT 10 OFFSET {offset} x10", repeat(f"SELECT id FROM m LIMIT 10 OFFSET {offset}", 10), True,
         ""),
        ("UPDATE SET n = ? WHERE id = ? x100",
         varying("UPDATE m SET n = ? WHERE id = ?", [(i,) for i in ids[:100]]), True, ""),
        ("UPDATE SET n = ? WHERE id = ? AND kind = ? x100",
         varying("UPDATE m SET n = ? WHERE id = ? AND kind = ?", pairs[:100]), True, ""),
        ("UPDATE SET n = ? WHERE tag = ? x20",
         varying("UPDATE m SET n = ? WHERE tag = ?", [(t,) for t in probe_tags[:20]]), True,
         "~100 rows each"),
        ("UPDATE WHERE tag = ? AND n >= ? x20",
         varying("UPDATE m SET n = ? WHERE tag = ? AND n >= ?", [(t, 0) for t in probe_tags[20:40]]),
         True, "~100 rows each"),
        ("DELETE WHERE id = ? x20", consuming("DELETE FROM m WHERE id = ?", doomed_ids, 20), True, ""),
        ("DELETE WHERE id = ? AND kind = ? x20",
         consuming("DELETE FROM m WHERE id = ? AND kind = ?", doomed_pairs, 20), True, ""),
        ("DELETE WHERE tag = ? x5", consuming("DELETE FROM m WHERE tag = ?", doomed_tags, 5), True,
         "~100 rows each"),
        ("UPDATE SET score = ? WHERE n = ? x5", varying("UPDATE m SET score = ? WHERE n = ?", [(v,) for v in held_n[:5]]),
         True, "not indexed"),
        ("DELETE WHERE n = ? x5", consuming("DELETE FROM m WHERE n = ?", doomed_n, 5), True, "not indexed"),
        # A write, then a read that an index serves: each pair must cost a
        # commit and a lookup, never a rebuild of what the write touched.
        # Their values lie above those of the `varying` lines, so no pair
        # stores a value already there (sqlite3 would then write nothing).
        ("UPDATE by tag, SELECT by id x10",
         alternating(lambda c, i: c.execute("UPDATE m SET n = ? WHERE tag = ?", (12_000_000 + i, probe_tags[i % 100])),
                     lambda c, i: c.execute("SELECT * FROM m WHERE id = ?", (ids[i],)).fetchall(), 10), True,
         "pairs"),
        ("UPDATE by id, INSERT x10",
         alternating(lambda c, i: c.execute("UPDATE m SET n = ? WHERE id = ?", (13_000_000 + i, ids[i])),
                     lambda c, i: c.execute(INSERT, fresh_rows[0][i]), 10), True, "pairs"),
        ("DELETE by id, INSERT x10",
         alternating(lambda c, i: c.execute("DELETE FROM m WHERE id = ?", (mixed_doomed[i],)),
                     lambda c, i: c.execute(INSERT, fresh_rows[1][i]), 10), True, "pairs"),
        ("UPDATE by id, ORDER BY kind DESC LIMIT 10 x10",
         alternating(lambda c, i: c.execute("UPDATE m SET n = ? WHERE id = ?", (14_000_000 + i, ids[i])),
                     lambda c, i: c.execute("SELECT id FROM m ORDER BY kind DESC LIMIT 10").fetchall(), 10), True,
         "pairs"),
    ], ids, kinds


def line_text(name, t, mem, note, before):
    return (f"{name:36} {t['engine']:10.4f} {t['sqlite3']:10.4f} {t['sqlite3'] / t['engine']:7.2f}"
            f" {mem['engine']:7.1f} {mem['sqlite3']:7.1f}"
            + (f" {t['before']:10.4f} {t['before'] / t['engine']:7.2f}" if before else "")
            + (f"  ({note})" if note else ""))


def first_queries(kind, tmp, base, ids, kinds):
    """Bulk load, then the first probe and the first point select, timed once."""
    c = fresh(kind, tmp, "first")
    t0 = time.perf_counter()
    load(c, base)
    t1 = time.perf_counter()
    c.execute("SELECT id FROM m WHERE kind = ?", (kinds[0],)).fetchall()
    t2 = time.perf_counter()
    c.execute("SELECT body FROM m WHERE id = ? LIMIT 1", (ids[0],)).fetchone()
    t3 = time.perf_counter()
    c.close()
    return {"bulk load": t1 - t0, "first probe (kind = ?)": t2 - t1, "first point SELECT LIMIT 1": t3 - t2}


# (name, SQL, parameters from a loaded row (id, kind, body, n, score, tag));
# the last is the yardstick.
FIRST_READS = [
    ("SELECT * WHERE id = ?", "SELECT * FROM m WHERE id = ?", lambda r: (r[0],)),
    ("COUNT(*) WHERE kind = ?", "SELECT COUNT(*) FROM m WHERE kind = ?", lambda r: (r[1],)),
    ("SELECT n WHERE id = ? AND kind = ?", "SELECT n FROM m WHERE id = ? AND kind = ?", lambda r: (r[0], r[1])),
    ("SELECT id WHERE tag = ?", "SELECT id FROM m WHERE tag = ?", lambda r: (r[5],)),
    ("scan COUNT(*) WHERE n >= ?", "SELECT COUNT(*) FROM m WHERE n >= ?", lambda r: (500_000,)),
]
FIRST_READ_ROUNDS = 9


def first_reads(n, style, tmp, base):
    """One write, then one read: the medians in seconds by (pattern, statement, side)."""
    sides = list(ENGINES)
    writers = {k: fresh(k, tmp, "first-reads", base) for k in sides}
    readers = {k: ENGINES[k].Connection.open_read_only(os.path.join(tmp, f"{k}-first-reads.db")) for k in sides}
    # Every side writes the same rows and renames the same ids.
    added = rows(len(FIRST_READS) * FIRST_READ_ROUNDS * 2, style, 60 * n, n)
    renamed = random.Random(SEED + 4).sample(base, len(FIRST_READS) * FIRST_READ_ROUNDS)
    done = {k: [0, 0] for k in sides}

    def insert(k):
        writers[k].execute(INSERT, added[done[k][0]])
        done[k][0] += 1

    def rename(k):
        writers[k].execute("UPDATE m SET id = ? WHERE id = ?", (f"renamed-{done[k][1]:06d}", renamed[done[k][1]][0]))
        done[k][1] += 1

    patterns = [("reader, after INSERT", insert, readers), ("writer, after INSERT", insert, writers),
                ("writer, after UPDATE SET id", rename, writers)]
    rng = random.Random(SEED + 3)
    medians = {}
    for pattern, write, on in patterns:
        times = {(name, k): [] for name, _, _ in FIRST_READS for k in sides}
        # Round by round every statement, the sides taking turns: the file's
        # state (a log checkpointed on the way) falls on each of them alike.
        for _ in range(FIRST_READ_ROUNDS):
            for name, sql, params in FIRST_READS:
                row = base[rng.randrange(len(base))]
                for k in sides:
                    write(k)
                    if on is readers:
                        readers[k].raw_conn().refresh()
                    t = time.perf_counter()
                    on[k].execute(sql, params(row)).fetchall()
                    times[(name, k)].append(time.perf_counter() - t)
        for (name, k), ts in times.items():
            medians[(pattern, name, k)] = statistics.median(ts)
    for c in [*readers.values(), *writers.values()]:
        c.close()
    return patterns, medians


def print_first_reads(n, journal, patterns, medians):
    sides = list(ENGINES)
    scan = FIRST_READS[-1][0]
    print(f"\nfirst read after each commit, {n} rows, {journal} (median of {FIRST_READ_ROUNDS} rounds; "
          "ratio = read / the plain scan in the same pattern)")
    print(f"{'pattern':28} {'statement':36}" + "".join(f" {k + ' ms':>10} {'ratio':>6}" for k in sides))
    md = []
    for pattern, _, _ in patterns:
        for name, _, _ in FIRST_READS:
            cells = [(medians[(pattern, name, k)], medians[(pattern, name, k)] / medians[(pattern, scan, k)])
                     for k in sides]
            print(f"{pattern:28} {name:36}" + "".join(f" {t * 1e3:10.2f} {r:6.2f}" for t, r in cells))
            md.append(f"| {pattern} | {name} |" + "".join(f" {t * 1e3:.2f} | {r:.2f} |" for t, r in cells))
    print(f"\n| first read after each commit ({n} rows, {journal}) | statement |"
          + "".join(f" {k} ms | ratio |" for k in sides))
    print("|---|---|" + "---|---|" * len(sides))
    print("\n".join(md))


def run(n, style, only=None):
    base = rows(n, style)
    lines, ids, kinds = workloads(n, style, base)
    if only:
        lines = [line for line in lines if any(part in line[0] for part in only.split("|"))]
    journal = "write-ahead log" if JOURNAL == "wal" else "rollback journal"
    sync = "FULL" if JOURNAL == "wal" else SQLITE_SYNC
    print(f"\n== {n} rows, {style} ids, {journal}, engine full sync, sqlite3 synchronous={sync} ==")
    sides = ["sqlite3", *ENGINES]
    before = "before" in ENGINES
    table = []
    head = f"{'workload':36} {'engine s':>10} {'sqlite3 s':>10} {'ratio':>7} {'eng MB':>7} {'sql MB':>7}"
    if before:
        head += f" {'before s':>10} {'speedup':>7}"
    with tempfile.TemporaryDirectory() as tmp:
        if only == "first read":
            print_first_reads(n, journal, *first_reads(n, style, tmp, base))
            return
        loaded = {k: fresh(k, tmp, "loaded", base) for k in sides}
        print(head)
        for serial, (name, f, reads, note) in enumerate(lines):
            t, mem = {}, {}
            if reads and pure_read(name, note):
                # A line that only reads can repeat freely: the best of seven
                # steadies the short ones. The sides take turns run by run,
                # so a drift in the machine's state during the line (its
                # memory's placement, other work) falls on each of them.
                for kind in sides:
                    c = loaded[kind]
                    f(c)  # warm: the engine builds its read indexes on first use
                    rss = reset_peak()
                    t[kind] = best(lambda: f(c), repeat=1)
                    mem[kind] = peak_mb(rss)
                for _ in range(6):
                    for kind in sides:
                        t[kind] = min(t[kind], best(lambda: f(loaded[kind]), repeat=1))
                print(line_text(name, t, mem, note, before), flush=True)
                table.append((name, t, note))
                continue
            for kind in sides:
                if reads:
                    c = loaded[kind]
                    f(c)  # warm: the engine builds its read indexes on first use
                    rss = reset_peak()
                    # Writing lines take fresh targets a call, from pools
                    # sized for four calls.
                    t[kind] = best(lambda: f(c), repeat=3)
                else:
                    runs = []
                    rss = reset_peak()
                    for r in range(3):
                        c = fresh(kind, tmp, f"w{serial}-{r}")
                        runs.append(best(lambda: f(c), repeat=1))
                        c.close()
                    t[kind] = min(runs)
                mem[kind] = peak_mb(rss)
            print(line_text(name, t, mem, note, before), flush=True)
            table.append((name, t, note))
        for c in loaded.values():
            c.close()
        print(f"\nfirst queries after a bulk load of {n} rows (index builds; reported, no target)")
        print(head.split(" before s")[0])
        first = {}
        for kind in ("sqlite3", "engine"):
            rss = reset_peak()
            first[kind] = first_queries(kind, tmp, base, ids, kinds)
            first[kind]["_mem"] = peak_mb(rss)
        for name in ("bulk load", "first probe (kind = ?)", "first point SELECT LIMIT 1"):
            e, s = first["engine"][name], first["sqlite3"][name]
            print(f"{name:36} {e:10.4f} {s:10.4f} {s / e:7.2f}"
                  + (f" {first['engine']['_mem']:7.1f} {first['sqlite3']['_mem']:7.1f}" if name == "bulk load" else ""))
        if not only:
            first_read_table = first_reads(n, style, tmp, base)
    # The same lines as a Markdown table, to paste into a README.
    extra = " before s | speedup |" if before else ""
    print(f"\n| workload ({n} rows, {journal}) | engine s | sqlite3 s | ratio |{extra} note |")
    print("|---|---|---|---|" + ("---|---|" if before else "") + "---|")
    for name, t, note in table:
        e, s = t["engine"], t["sqlite3"]
        cells = f" {t['before']:.4f} | {t['before'] / e:.2f} |" if before else ""
        print(f"| {name} | {e:.4f} | {s:.4f} | {s / e:.2f} |{cells} {note} |")
    if not only:
        print_first_reads(n, journal, *first_read_table)


def main():
    global JOURNAL, SQLITE_SYNC
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="100000", help="comma-separated table sizes, e.g. 100000,1000000")
    ap.add_argument("--ids", choices=("hex", "uuid", "seq"), default="hex")
    ap.add_argument("--journal", choices=("rollback", "wal"), default="rollback",
                    help="both sides' file mode (default: the engine's own, a rollback journal)")
    ap.add_argument("--sqlite-sync", choices=("full", "extra"), default="full",
                    help="sqlite3's synchronous setting in rollback mode (extra also syncs the directory)")
    ap.add_argument("--only", help="run only the lines whose name holds one of these texts, split by |;"
                                   " 'first read' runs only the first read after each commit")
    ap.add_argument("--before", help="python directory of another build, run as one more side")
    args = ap.parse_args()
    JOURNAL = args.journal
    SQLITE_SYNC = args.sqlite_sync.upper()
    if args.before:
        ENGINES["before"] = load_other_build(args.before).engine
    for n in (int(x) for x in args.rows.split(",")):
        run(n, args.ids, args.only)


if __name__ == "__main__":
    main()

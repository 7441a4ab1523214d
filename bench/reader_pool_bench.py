"""The service's reader pool beside one writer, the engine against Python's sqlite3.

One writer process and four reader processes per side, both sides in
write-ahead-log mode with full sync, on the notes table: `id TEXT PRIMARY
KEY` (random 16-hex-digit ids, as the service's), `kind` with 16 values and
`tag` with about 50 rows a value, each with a declared index, an unindexed
integer `n`, a text and a date column. Each reader opens the file read-only
(the engine's `Connection.open_read_only`, sqlite3's `mode=ro`) and answers
requests in a loop, the five kinds in turn with random parameters; an
engine reader calls `raw_conn().refresh()` before every request, as the
service does, and that call is timed with the request. The writer is idle,
commits 20 times a second, or commits as fast as it can: one-row UPDATEs,
INSERTs and DELETEs, and a small transaction of five of them every tenth
commit, the same seeded sequence on every side.

Each phase (table size, writer) starts every side from a copy of the same
loaded file, with its writer and readers started at once; the sides then
take turns in slices of --slice seconds, the first side turning, so a
drift in the machine's load falls on each of them alike. A side's writer
commits only in its own slices.

Per phase and kind it prints p50 and p99 per request and requests/s (the
pool's rate for that kind: each reader's requests of the kind over the time
it spent on them, summed over the readers); ratio = sqlite3 / engine for
times and engine / sqlite3 for rates, so 1.0 or more means the engine is at
least as fast. Per side: the writer's commits a second, the share of the
engine readers' time spent in refresh(), errors by class, and the largest
peak resident memory (VmHWM) of a reader, with the engine's as a multiple of
sqlite3's ("at import" is a reader's resident size once its module is
imported, before it opens the file). A Markdown table of the p50 ratios
ends the run.

    PYTHONPATH= .venv/bin/python bench/reader_pool_bench.py [--module-path build/test/python]
        [--before ../wt-base/build/test/python] [--rows 10000,100000] [--modes idle,20/s,full]
        [--seconds 5] [--slice 1] [--readers 4] [--quick]

`--module-path` names the python directory of the build to measure (default:
this checkout's build/test/python); `--before` adds a second build as one
more side, with its speedup (before time / engine time) per kind. The
`yqe_mcp` stand-in comes from the first directory above the build's that
holds `yqe_mcp/errors.py`, else from this checkout. `--quick`: 10^4 rows,
2 s a phase. Before the idle phase one reader of each side answers a fixed
set of requests and the sides' answers are compared (the run stops on a
difference). ZARVI_FSYNC_MODE is passed on as set.
"""
import argparse
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from peers import build_path

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

KINDS = 16
TAG_ROWS = 50  # rows per tag value
SEED = 20261218
SCHEMA = ["CREATE TABLE notes (id TEXT PRIMARY KEY, kind TEXT, tag TEXT, n INTEGER, text TEXT, created TEXT)",
          "CREATE INDEX notes_kind ON notes (kind)",
          "CREATE INDEX notes_tag ON notes (tag)"]
INSERT = "INSERT INTO notes (id, kind, tag, n, text, created) VALUES (?, ?, ?, ?, ?, ?)"

# (name, SQL, parameters from (rng, rows)); the request mix, in turn.
QUERIES = [
    ("id = ?", "SELECT * FROM notes WHERE id = ?", lambda rng, n: (id_of(rng.randrange(1, n + 1)),)),
    ("COUNT(*) WHERE kind = ?", "SELECT COUNT(*) FROM notes WHERE kind = ?", lambda rng, n: (kind_of(rng),)),
    ("tag = ? LIMIT 20", "SELECT id, kind, n, text FROM notes WHERE tag = ? LIMIT 20",
     lambda rng, n: (tag_of(rng, n),)),
    ("ORDER BY n DESC LIMIT 10", "SELECT id, kind, n FROM notes ORDER BY n DESC LIMIT 10", lambda rng, n: ()),
    ("GROUP BY kind", "SELECT kind, COUNT(*) FROM notes GROUP BY kind", lambda rng, n: ()),
]


def id_of(i):
    """The i-th note's id: 16 hex digits, distinct for every i (an odd multiplier is a bijection mod 2^64)."""
    return f"{(i * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF:016x}"


def kind_of(rng):
    return f"kind-{rng.randrange(KINDS):02d}"


def tag_of(rng, rows):
    return f"tag-{rng.randrange(max(1, rows // TAG_ROWS)):05d}"


def note(rng, i, rows):
    day = rng.randrange(3650)
    return (id_of(i), kind_of(rng), tag_of(rng, rows), rng.randrange(1_000_000), f"note {i} " + "x" * rng.randrange(40, 160),
            f"{2016 + day // 365:04d}-{day % 365 // 31 + 1:02d}-{day % 28 + 1:02d} {day % 24:02d}:{i % 60:02d}:00")


# What of an answer every side must agree on: a LIMIT without ORDER BY may
# take any of the matching rows, ties on n any order, groups come in any order.
def canon(name, rows):
    rows = [tuple(r) for r in rows]
    if name == "tag = ? LIMIT 20":
        return len(rows)
    if name == "ORDER BY n DESC LIMIT 10":
        return [r[2] for r in rows]
    if name == "GROUP BY kind":
        return sorted(rows)
    return rows


# ------------------------------------------------------------ child processes

def open_side(side, path, read_only):
    if side == "sqlite3":
        import sqlite3

        if read_only:
            return sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("PRAGMA synchronous=FULL")
        return c
    from yqe_mcp_native import engine

    if read_only:
        return engine.Connection.open_read_only(path)
    c = engine.Connection.open(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def rss_kb(field="VmHWM"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child_load(side, path, rows):
    c = open_side(side, path, False)
    for ddl in SCHEMA:
        c.execute(ddl)
    rng = random.Random(SEED)
    c.execute("BEGIN")
    c.executemany(INSERT, [note(rng, i, rows) for i in range(1, rows + 1)])
    c.execute("COMMIT")
    c.close()


def child_writer(side, path, rows, mode):
    """Commits while the parent says "go", until it says "pause" (acknowledged once no commit is under way)."""
    import threading

    c = open_side(side, path, False)
    rng = random.Random(SEED + 1)
    live = list(range(1, rows + 1))
    fresh = [rows + 1]

    def one():
        r = rng.random()
        if r < 0.5:
            c.execute("UPDATE notes SET n = ?, text = ? WHERE id = ?",
                      (rng.randrange(1_000_000), f"edited {rng.random():.6f}", id_of(live[rng.randrange(len(live))])))
        elif r < 0.75:
            c.execute(INSERT, note(rng, fresh[0], rows))
            live.append(fresh[0])
            fresh[0] += 1
        else:
            k = rng.randrange(len(live))
            live[k], live[-1] = live[-1], live[k]
            c.execute("DELETE FROM notes WHERE id = ?", (id_of(live.pop()),))

    active, wake = threading.Event(), threading.Event()
    state = {"cmd": None}

    def listen():
        for line in sys.stdin:
            state["cmd"] = line.strip()
            if state["cmd"] == "go":
                active.set()
            else:
                active.clear()
            wake.set()

    threading.Thread(target=listen, daemon=True).start()
    print("ready", flush=True)
    commits = errors = 0
    busy = 0.0
    period = {"idle": None, "20/s": 0.05, "full": 0.0}[mode]
    while True:
        wake.wait()
        wake.clear()
        if state["cmd"] == "end":
            break
        if state["cmd"] != "go":
            print("paused", flush=True)
            continue
        t0 = due = time.monotonic()
        while active.is_set():
            if period is None:
                time.sleep(0.01)
                continue
            if period:
                due += period
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                if not active.is_set():
                    break
            try:
                if commits % 10 == 9:
                    c.execute("BEGIN")
                    for _ in range(5):
                        one()
                    c.execute("COMMIT")
                else:
                    one()
                commits += 1
            except Exception:
                errors += 1
                if getattr(c, "in_transaction", False):
                    c.execute("ROLLBACK")
        busy += time.monotonic() - t0
    c.close()
    print(json.dumps({"commits": commits, "errors": errors, "seconds": busy}), flush=True)


def child_reader(side, path, rows, reader, check):
    """Answers requests for each "go SECONDS" from the parent; at "end", prints what it measured."""
    if side == "sqlite3":
        import sqlite3  # noqa: F401 (imported before the resident size is taken)
    else:
        from yqe_mcp_native import engine  # noqa: F401
    import_kb = rss_kb("VmRSS")
    c = open_side(side, path, True)
    refreshes = side != "sqlite3"

    def request(sql, params):
        if refreshes:
            c.raw_conn().refresh()
        return c.execute(sql, params).fetchall()

    out = {"import_kb": import_kb, "errors": {}}
    if check:
        rng = random.Random(SEED + 2)
        out["check"] = [[name, canon(name, request(sql, params(rng, rows)))]
                        for _ in range(10) for name, sql, params in QUERIES]
    rng = random.Random(SEED + 100 + reader)
    for _ in range(3):  # the engine builds its read indexes when a second statement wants them
        for name, sql, params in QUERIES:
            request(sql, params(rng, rows))
    print("ready", flush=True)
    lat = {name: [] for name, _, _ in QUERIES}
    clock = time.perf_counter_ns
    refresh_ns = 0
    for line in sys.stdin:
        if line.split()[0] == "end":
            break
        end = clock() + int(float(line.split()[1]) * 1e9)
        while clock() < end:
            for name, sql, params in QUERIES:
                p = params(rng, rows)
                t0 = clock()
                try:
                    if refreshes:
                        c.raw_conn().refresh()
                        refresh_ns += clock() - t0
                    c.execute(sql, p).fetchall()
                except Exception as e:
                    key = type(e).__name__
                    out["errors"][key] = out["errors"].get(key, 0) + 1
                    continue
                lat[name].append(clock() - t0)
        print("done", flush=True)
    out["lat"] = lat
    out["refresh_ns"] = refresh_ns
    out["rss_kb"] = rss_kb()
    c.close()
    print(json.dumps(out), flush=True)


def child_main(argv):
    role, side, path, rows = argv[0], argv[1], argv[2], int(argv[3])
    if role == "load":
        child_load(side, path, rows)
    elif role == "writer":
        child_writer(side, path, rows, argv[4])
    else:
        child_reader(side, path, rows, int(argv[4]), argv[5] == "1")


# ------------------------------------------------------------------ the parent


class Side:
    def __init__(self, name, python_dir):
        self.name = name
        self.env = dict(os.environ)
        if python_dir is not None:
            if not glob.glob(os.path.join(python_dir, "yqe_mcp_native*.so")):
                raise SystemExit(f"no yqe_mcp_native module in {python_dir}")
            self.env["PYTHONPATH"] = build_path(python_dir)
        # NumPy's BLAS threads, should a side import it, would spin beside the readers.
        self.env.setdefault("OPENBLAS_NUM_THREADS", "1")

    def spawn(self, *args, stdin=True):
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)], env=self.env,
                                stdin=subprocess.PIPE if stdin else None, stdout=subprocess.PIPE, text=True,
                                cwd=tempfile.gettempdir())


def send(p, line):
    p.stdin.write(line + "\n")
    p.stdin.flush()


def expect(p, word, what):
    line = p.stdout.readline()
    if line.strip() != word:
        p.kill()
        raise SystemExit(f"{what}: expected {word!r}, got {line.strip()!r} (exit {p.wait()})")


def run_phase(sides, paths, rows, mode, args, check, turn):
    """Every side's writer and readers, started at once; the sides then take turns in slices of
    --slice seconds, the first side turning, until each had --seconds. Returns per side the readers'
    results and the writer's counts."""
    procs = {}
    try:
        for s in sides:
            writer = s.spawn("writer", s.name, paths[s.name], rows, mode)
            procs[s.name] = [writer]
            expect(writer, "ready", f"{s.name} writer")
            procs[s.name] += [s.spawn("reader", s.name, paths[s.name], rows, r, int(check and r == 0))
                              for r in range(args.readers)]
            for r in procs[s.name][1:]:
                expect(r, "ready", f"{s.name} reader")
        slices = max(1, round(args.seconds / args.slice))
        for k in range(slices):
            for j in range(len(sides)):
                writer, *readers = procs[sides[(turn + k + j) % len(sides)].name]
                send(writer, "go")
                for r in readers:
                    send(r, f"go {args.seconds / slices}")
                for r in readers:
                    expect(r, "done", "reader")
                send(writer, "pause")
                expect(writer, "paused", "writer")
        out = {}
        for s in sides:
            results = []
            for p in procs[s.name]:
                send(p, "end")
                text, _ = p.communicate(timeout=600)
                if p.returncode:
                    raise SystemExit(f"{s.name} exited {p.returncode}")
                results.append(json.loads(text))
            out[s.name] = (results[1:], results[0])
        return out
    finally:
        for ps in procs.values():
            for p in ps:
                if p.poll() is None:
                    p.kill()
                    p.wait()


def pct(sorted_ns, q):
    if not sorted_ns:
        return float("nan")
    return sorted_ns[min(len(sorted_ns) - 1, int(q * len(sorted_ns)))] / 1e6


def summarise(results):
    """Per kind: (p50 ms, p99 ms, requests/s); and the side's refresh share, errors, peak and import RSS."""
    kinds = {}
    for name, _, _ in QUERIES:
        all_ns = sorted(x for r in results for x in r["lat"][name])
        rate = sum(len(r["lat"][name]) / (sum(r["lat"][name]) / 1e9) for r in results if r["lat"][name])
        kinds[name] = (pct(all_ns, 0.50), pct(all_ns, 0.99), rate)
    busy = sum(sum(x) for r in results for x in r["lat"].values())
    errors = {}
    for r in results:
        for k, v in r["errors"].items():
            errors[k] = errors.get(k, 0) + v
    return {"kinds": kinds, "refresh": sum(r["refresh_ns"] for r in results) / busy if busy else 0.0,
            "errors": errors, "rss": max(r["rss_kb"] for r in results) / 1024,
            "import": max(r["import_kb"] for r in results) / 1024}


def copy_db(src, dst):
    for f in glob.glob(glob.escape(src) + "*"):
        shutil.copyfile(f, dst + f[len(src):])


def check_answers(sides, firsts):
    base = firsts[sides[0].name]
    for side in sides[1:]:
        got = firsts[side.name]
        for (name, a), (_, b) in zip(base, got):
            if a != b:
                raise SystemExit(f"answers differ on {name}: {sides[0].name} {a!r} against {side.name} {b!r}")


def print_phase(rows, mode, sides, stats, wrote):
    engines = [s.name for s in sides if s.name != "sqlite3"]
    print(f"\n== {rows} rows, writer {mode}: "
          + ", ".join(f"{s.name} {wrote[s.name]['commits'] / wrote[s.name]['seconds']:.1f} commits/s"
                      + (f" ({wrote[s.name]['errors']} refused)" if wrote[s.name]["errors"] else "") for s in sides)
          + " ==")
    head = f"{'kind':26} {'side':8} {'p50 ms':>9} {'p99 ms':>9} {'req/s':>9} {'p50 x':>6} {'p99 x':>6} {'req/s x':>7}"
    if "before" in engines:
        head += f" {'vs before':>9}"
    print(head)
    sq = stats["sqlite3"]["kinds"]
    for name, _, _ in QUERIES:
        for s in sides:
            p50, p99, rate = stats[s.name]["kinds"][name]
            line = f"{name:26} {s.name:8} {p50:9.3f} {p99:9.3f} {rate:9.0f}"
            if s.name != "sqlite3":
                line += f" {sq[name][0] / p50:6.2f} {sq[name][1] / p99:6.2f} {rate / sq[name][2]:7.2f}"
                if s.name == "engine" and "before" in engines:
                    line += f" {stats['before']['kinds'][name][0] / p50:9.2f}"
            print(line)
    for s in sides:
        st = stats[s.name]
        line = f"  {s.name:8} reader peak RSS {st['rss']:6.1f} MB (at import {st['import']:5.1f} MB)"
        if s.name != "sqlite3":
            line += (f", {st['rss'] / stats['sqlite3']['rss']:.2f}x sqlite3's;"
                     f" refresh() {100 * st['refresh']:4.1f} % of request time")
        if st["errors"]:
            line += "; errors " + ", ".join(f"{k} {v}" for k, v in sorted(st["errors"].items()))
        print(line, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.path and os.path.abspath(sys.path[0]) == HERE:
            del sys.path[0]  # the engine and the stand-in come from PYTHONPATH alone
        child_main(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-path", default=os.path.join(REPO, "build", "test", "python"),
                    help="python directory of the build to measure")
    ap.add_argument("--before", help="python directory of another build, run as one more side")
    ap.add_argument("--rows", default="10000,100000")
    ap.add_argument("--modes", default="idle,20/s,full")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each side's run in a phase")
    ap.add_argument("--slice", type=float, default=1.0, help="the sides take turns in slices this long")
    ap.add_argument("--readers", type=int, default=4)
    ap.add_argument("--quick", action="store_true", help="10^4 rows, 2 s a phase")
    args = ap.parse_args()
    if args.quick:
        args.rows, args.seconds = "10000", 2.0
    sides = [Side("sqlite3", None), Side("engine", args.module_path)]
    if args.before:
        sides.append(Side("before", args.before))
    print(f"{args.readers} readers a side, {args.seconds:g} s a phase, load average "
          + " ".join(f"{x:.2f}" for x in os.getloadavg()), flush=True)
    summary = []
    turn = 0
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (int(x) for x in args.rows.split(",")):
            loaded = {}
            for s in sides:
                loaded[s.name] = os.path.join(tmp, f"{s.name}-{rows}.db")
                p = s.spawn("load", s.name, loaded[s.name], rows, stdin=False)
                p.communicate()
                if p.returncode:
                    raise SystemExit(f"{s.name} load exited {p.returncode}")
            for mode in args.modes.split(","):
                stats, wrote, firsts, paths = {}, {}, {}, {}
                for s in sides:
                    paths[s.name] = os.path.join(tmp, f"{s.name}-{rows}-run.db")
                    for f in glob.glob(glob.escape(paths[s.name]) + "*"):
                        os.remove(f)
                    copy_db(loaded[s.name], paths[s.name])
                ran = run_phase(sides, paths, rows, mode, args, mode == "idle", turn)
                for s in sides:
                    results, wrote[s.name] = ran[s.name]
                    firsts[s.name] = next((r["check"] for r in results if "check" in r), None)
                    stats[s.name] = summarise(results)
                turn += 1
                if mode == "idle":
                    check_answers(sides, firsts)
                print_phase(rows, mode, sides, stats, wrote)
                summary.append((rows, mode, stats))
    engines = [s.name for s in sides if s.name != "sqlite3"]
    print("\np50 per request, sqlite3 / engine (1.0 or more: the engine is at least as fast);"
          " peak RSS of a reader, engine / sqlite3")
    for e in engines:
        print(f"\n| {e}: rows, writer | " + " | ".join(f"`{name}`" for name, _, _ in QUERIES) + " | peak RSS |")
        print("|---|" + "---|" * (len(QUERIES) + 1))
        for rows, mode, stats in summary:
            cells = " | ".join(f"{stats['sqlite3']['kinds'][name][0] / stats[e]['kinds'][name][0]:.2f}x"
                               f" ({stats[e]['kinds'][name][0]:.3f} / {stats['sqlite3']['kinds'][name][0]:.3f} ms)"
                               for name, _, _ in QUERIES)
            print(f"| {rows}, {mode} | {cells} | {stats[e]['rss'] / stats['sqlite3']['rss']:.2f}x |")


if __name__ == "__main__":
    main()

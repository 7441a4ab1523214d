"""A writer beside reader processes, some of them stopped for a while.

Eight reader processes open the database read-only, read the whole table and
close, in a loop, as the service's pool of readers does, while this process
commits single-row writes for --seconds, in rollback-journal and in
write-ahead mode. With --stops N, one reader at a time is stopped (SIGSTOP)
N times for --stop seconds each, spread over the run, then continued; each
stop is made at a moment the reader holds its lock on the database (as its
/proc fdinfo shows), the lock the writer must wait for before it rewrites
the main file.

Per mode it prints: commits; statements that raised "database is locked";
the longest single statement, and the longest that overlapped a stop; and
the largest size the write-ahead log reached, sampled after every statement,
with its size at the end.

With --stall, in write-ahead mode only: one reader is stopped inside a read
for the whole run, beside one live reader process that refreshes its
snapshot and counts the table in a loop, while the writer commits single-row
writes as fast as it can. It prints commits, refusals ("database is
locked"), the longest single statement, the log's largest size, the live
reader's refreshes, its damage reports ("storage corruption", none expected:
nothing is damaged) and other errors, and its peak resident memory.

    PYTHONPATH=build/test/python:. .venv/bin/python bench/reader_stall_bench.py \
        [--seconds 60] [--stops 0] [--stop 1.0] [--readers 8] [--modes journal,wal] [--busy-timeout MS]
        [--stall]

(the repository root on the path supplies the stand-in host module
yqe_mcp.errors). ZARVI_FSYNC_MODE is passed on as set; "fast" gives more
commits a second.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

from yqe_mcp.errors import OperationalError
from yqe_mcp_native import engine

IDS = 2000  # the writer replaces rows among these, so the table stays one size
BODY = "b" * 200

READER = r"""
import sys
import yqe_mcp_native.engine as engine
path = sys.argv[1]
while True:
    try:
        r = engine.Connection.open_read_only(path)
        r.execute("SELECT id, n, body FROM t").fetchall()
        r.close()
    except Exception:
        pass
"""


LIVE_READER = r"""
import json, signal, sys
import yqe_mcp_native.engine as engine
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
r = engine.Connection.open_read_only(sys.argv[1])
out = {"refreshes": 0, "moved": 0, "fences": 0, "damage": 0, "other": 0, "first": []}
while not stop:
    try:
        out["moved"] += bool(r.raw_conn().refresh())
        out["refreshes"] += 1
        r.execute("SELECT COUNT(*) FROM t").fetchall()
    except Exception as e:
        if type(e).__name__ == "SnapshotFenceError":
            out["fences"] += 1
            continue
        out["damage" if "storage corruption" in str(e) else "other"] += 1
        if len(out["first"]) < 3:
            out["first"].append(f"{type(e).__name__}: {e}")
print(json.dumps(out), flush=True)
"""


def peak_rss_mb(pid):
    """The process's peak resident memory (VmHWM), in MB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def make_db(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, body TEXT)")
    c.executemany("INSERT INTO t (id, n, body) VALUES (?, ?, ?)", [(i, 0, BODY) for i in range(IDS)])
    c.close()


def wal_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except OSError:
        return 0


def holds_lock(pid, path):
    """Whether the process holds a lock on the file at path (its /proc fdinfo says so)."""
    real = os.path.realpath(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != real:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                if any(line.startswith("lock:") for line in info):
                    return True
        except OSError:
            continue
    return False


def stop_holding_lock(proc, path, rng):
    """Stops proc at a moment it holds its lock on path; False when that never happens in a second."""
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        os.kill(proc.pid, signal.SIGSTOP)
        os.waitpid(proc.pid, os.WUNTRACED)
        if holds_lock(proc.pid, path):
            return True
        os.kill(proc.pid, signal.SIGCONT)
        time.sleep(rng.uniform(0, 0.002))
    return False


def run(mode, args, tmp):
    path = os.path.join(tmp, f"{mode}.db")
    make_db(path, mode == "wal")
    env = dict(os.environ)
    readers = [subprocess.Popen([sys.executable, "-c", READER, path], env=env) for _ in range(args.readers)]
    stats = {"commits": 0, "locked": 0, "wal_max": 0}
    statements = []  # (start, end) of every statement
    stops = []  # (start, end) of every stop made while the reader held its lock
    done = threading.Event()

    def stopper():
        rng = random.Random(7)
        gap = args.seconds / (args.stops + 1)
        for _ in range(args.stops):
            if done.wait(max(gap - args.stop, 0.1)):
                return
            victim = readers[rng.randrange(len(readers))]
            if not stop_holding_lock(victim, path, rng):
                continue
            start = time.monotonic()
            done.wait(args.stop)
            victim.send_signal(signal.SIGCONT)
            stops.append((start, time.monotonic()))

    try:
        time.sleep(0.5)  # the readers are under way
        c = engine.Connection.open(path)
        if args.busy_timeout is not None:
            c.execute(f"PRAGMA busy_timeout = {args.busy_timeout}")
        t = threading.Thread(target=stopper)
        t.start()
        statements[:], stats["commits"], stats["locked"], stats["wal_max"] = commit_for(c, path, args.seconds)
        done.set()
        t.join()
        stats["wal_end"] = wal_size(path)
        c.close()
    finally:
        done.set()
        for p in readers:
            p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait()
    longest = max(b - a for a, b in statements)
    line = (f"{mode:8} commits {stats['commits']:6d}  locked {stats['locked']:4d}  "
            f"longest statement {longest:6.3f} s")
    if args.stops:
        # The longest statement that overlapped a stop: how long the stopped reader held the writer.
        held = [max([b - a for a, b in statements if a < s1 and b > s0] or [0.0]) for s0, s1 in stops]
        line += f"  during {len(stops)} stops of {args.stop:g} s: longest {max(held or [0.0]):6.3f} s"
    if mode == "wal":
        line += f"  log max {stats['wal_max'] / 1e6:6.2f} MB, at the end {stats['wal_end'] / 1e6:6.2f} MB"
    print(line, flush=True)


def commit_for(c, path, seconds):
    """The writer: one autocommit upsert after another for `seconds`. Returns
    the (start, end) of every statement, the commits, the statements refused
    with "database is locked", and the largest log size seen."""
    rng = random.Random(11)
    spans = []
    commits = locked = wal_max = 0
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
        t0 = time.monotonic()
        try:
            c.execute("INSERT OR REPLACE INTO t (id, n, body) VALUES (?, ?, ?)", (rng.randrange(IDS), n, BODY))
            commits += 1
        except OperationalError as e:
            if "database is locked" not in str(e):
                raise
            locked += 1
        spans.append((t0, time.monotonic()))
        wal_max = max(wal_max, wal_size(path))
    return spans, commits, locked, wal_max


def run_stall(args, tmp):
    path = os.path.join(tmp, "stall.db")
    make_db(path, True)
    # Opened first: a writer's open that finds the log left behind waits for the stopped reader.
    c = engine.Connection.open(path)
    env = dict(os.environ)
    stopped = subprocess.Popen([sys.executable, "-c", READER, path], env=env)
    live = None
    try:
        time.sleep(0.5)
        rng = random.Random(7)
        end = time.monotonic() + 30
        while not stop_holding_lock(stopped, path, rng):
            if time.monotonic() > end:
                raise SystemExit("the reader was never stopped holding its lock")
        live = subprocess.Popen([sys.executable, "-c", LIVE_READER, path], env=env, stdout=subprocess.PIPE, text=True)
        if args.busy_timeout is not None:
            c.execute(f"PRAGMA busy_timeout = {args.busy_timeout}")
        spans, commits, locked, wal_max = commit_for(c, path, args.seconds)
        longest = max(b - a for a, b in spans)
        rss = peak_rss_mb(live.pid)
        live.send_signal(signal.SIGTERM)
        seen = json.loads(live.communicate(timeout=120)[0])
        c.close()
    finally:
        for p in (stopped, live):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()
    print(f"stall {args.seconds:g} s  commits {commits:6d}  locked {locked:4d}  longest statement {longest:6.3f} s  "
          f"log max {wal_max / 1e6:7.2f} MB  live reader: refreshes {seen['refreshes']} (moved {seen['moved']}), "
          f"damage reports {seen['damage']}, other errors {seen['other']}, fences {seen['fences']}, "
          f"peak RSS {rss:6.1f} MB", flush=True)
    for line in seen["first"]:
        print("   ", line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--stops", type=int, default=0)
    ap.add_argument("--stop", type=float, default=1.0)
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--modes", default="journal,wal")
    ap.add_argument("--busy-timeout", type=int, default=None)
    ap.add_argument("--stall", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.stall:
            run_stall(args, tmp)
            return
        for mode in args.modes.split(","):
            run(mode, args, tmp)


if __name__ == "__main__":
    main()

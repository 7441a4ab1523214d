"""A stopped reader never holds the writer for good.

Readers in child processes open the database and read it in a loop; one is
stopped (SIGSTOP) while it holds its lock on the main file, as a process
stopped by a signal or a debugger would. The writer, here, waits at most
its busy timeout: in rollback-journal mode a commit then fails with
"database is locked" having written nothing (an explicit COMMIT keeps its
transaction for a retry); in write-ahead mode commits go on and the log
grows until the reader is gone and a commit's checkpoint catches up, or
until it reaches its bound, where commits wait as in journal mode. The
engine's connection takes its timeout from PRAGMA busy_timeout; the Store
class waits its fixed 5 seconds.

A watchdog kills the stopped reader after a while, so a writer that waits
for it fails these bounds instead of hanging the suite.
"""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine
from yqe_mcp_native.store import Store

BUSY_MS = 300
BOUND = BUSY_MS / 1000 + 4.0  # generous: a loaded machine, the durable syncs
WATCHDOG = 10.0

READER = r"""
import sys
import yqe_mcp_native.engine as engine
path = sys.argv[1]
while True:
    try:
        r = engine.Connection.open_read_only(path)
        r.execute("SELECT id, body FROM t").fetchall()
        r.close()
    except Exception:
        pass
"""

# A live reader beside the writer: refreshes and reads in a loop until
# SIGTERM, then prints how many it made and any error but a fence (a
# checkpoint moving its snapshot on).
LIVE_READER = r"""
import signal, sys
import yqe_mcp_native.engine as engine
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
r = engine.Connection.open_read_only(sys.argv[1])
n, errors = 0, []
while not stop:
    try:
        r.raw_conn().refresh()
        r.execute("SELECT COUNT(*) FROM t").fetchall()
        n += 1
        if n == 1:
            open(sys.argv[2], "w").close()  # the test waits for a first refresh
    except Exception as e:
        if type(e).__name__ != "SnapshotFenceError":
            errors.append(repr(e))
print(n)
print("\n".join(errors[:5]))
"""


def holds_lock(pid, path):
    """Whether the process holds any lock on the file at path (its /proc fdinfo says so)."""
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


class Readers:
    """Reader processes; stop_one stops one of them while it holds its lock on the database."""

    def __init__(self, path, n):
        self.path = path
        self.procs = [subprocess.Popen([sys.executable, "-c", READER, path], env=dict(os.environ))
                      for _ in range(n)]
        self.stopped = None
        self.watchdog = None

    def stop_one(self):
        victim = self.procs[0]
        rng = random.Random(5)
        deadline = time.monotonic() + 30  # the readers may still be starting
        while time.monotonic() < deadline:
            os.kill(victim.pid, signal.SIGSTOP)
            os.waitpid(victim.pid, os.WUNTRACED)
            if holds_lock(victim.pid, self.path):
                self.stopped = victim
                # A process of its own: a writer waiting with the interpreter
                # lock held (Store) would keep a thread here from running.
                self.watchdog = subprocess.Popen(["sh", "-c", f"sleep {WATCHDOG}; kill -KILL {victim.pid}"])
                return
            os.kill(victim.pid, signal.SIGCONT)
            time.sleep(rng.uniform(0, 0.002))
        pytest.fail("the reader was never stopped holding its lock")

    def cancel_watchdog(self):
        if self.watchdog:
            self.watchdog.kill()
            self.watchdog.wait()
            self.watchdog = None

    def resume(self):
        self.cancel_watchdog()
        os.kill(self.stopped.pid, signal.SIGCONT)

    def close(self):
        self.cancel_watchdog()
        for p in self.procs:
            try:
                p.send_signal(signal.SIGCONT)
                p.kill()
            except ProcessLookupError:
                pass
            p.wait()


def timed(f, *args):
    start = time.monotonic()
    try:
        f(*args)
        return time.monotonic() - start, None
    except host.OperationalError as e:
        return time.monotonic() - start, e


def count(path):
    r = engine.Connection.open_read_only(path)
    try:
        return {row[0] for row in r.execute("SELECT id FROM t").fetchall()}
    finally:
        r.close()


def make_db(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode = WAL")
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)")
    c.executemany("INSERT INTO t (id, body) VALUES (?, ?)", [(i, "x" * 500) for i in range(200)])
    return c


@pytest.fixture
def readers(tmp_path, monkeypatch):
    """Starts reader processes on a path; stops and reaps them at the end."""
    monkeypatch.setenv("ZARVI_FSYNC_MODE", "fast")
    made = []

    def start(path, n=3):
        made.append(Readers(path, n))
        time.sleep(0.2)  # under way
        return made[-1]

    yield start
    for r in made:
        r.close()


@pytest.fixture
def setup(tmp_path, readers):
    path = str(tmp_path / "busy.db")

    def make(wal):
        c = make_db(path, wal)
        assert c.execute(f"PRAGMA busy_timeout = {BUSY_MS}").fetchall()[0][0] == BUSY_MS
        return path, c, readers(path)

    return make


def test_journal_mode_commit_waits_at_most_the_busy_timeout(setup):
    path, c, readers = setup(False)
    committed, refused = set(range(200)), set()
    readers.stop_one()
    before = open(path, "rb").read()

    # Outside a transaction the statement fails and is rolled back.
    took, e = timed(c.execute, "INSERT INTO t (id, body) VALUES (?, ?)", (1000, "new"))
    assert e is not None and str(e) == "database is locked", e
    assert took < BOUND
    refused.add(1000)
    assert not c.in_transaction

    # An explicit COMMIT fails and keeps the transaction for a retry.
    c.execute("BEGIN")
    c.execute("INSERT INTO t (id, body) VALUES (?, ?)", (1001, "new"))
    c.execute("DELETE FROM t WHERE id = ?", (7,))
    took, e = timed(c.execute, "COMMIT")
    assert e is not None and str(e) == "database is locked", e
    assert took < BOUND
    assert c.in_transaction
    took, e = timed(c.commit)  # the method too
    assert e is not None and str(e) == "database is locked", e
    assert c.in_transaction
    assert open(path, "rb").read() == before  # not a byte of the main file written

    readers.resume()
    c.execute("COMMIT")
    assert not c.in_transaction
    committed.add(1001)
    committed.discard(7)
    assert {row[0] for row in c.execute("SELECT id FROM t").fetchall()} == committed
    c.close()
    assert count(path) == committed and not committed & refused


def test_wal_mode_commits_go_on_and_the_checkpoint_catches_up(setup):
    path, c, readers = setup(True)
    wal = path + "-wal"
    readers.stop_one()
    before = open(path, "rb").read()

    # Over a thousand pages in one commit reach the automatic checkpoint,
    # which is put off; the commit stands.
    big = [(i, "y" * 7000) for i in range(1000, 2100)]
    took, e = timed(c.executemany, "INSERT INTO t (id, body) VALUES (?, ?)", big)
    assert e is None, e
    assert took < BOUND
    assert os.path.getsize(wal) > 1000 * 8216
    for i in range(3000, 3005):
        took, e = timed(c.execute, "INSERT INTO t (id, body) VALUES (?, ?)", (i, "z"))
        assert e is None and took < BOUND, (took, e)

    # An explicit checkpoint waits, then reports the lock; nothing moved.
    size = os.path.getsize(wal)
    took, e = timed(c.execute, "PRAGMA wal_checkpoint")
    assert e is not None and str(e) == "database is locked", e
    assert took < BOUND
    assert os.path.getsize(wal) == size
    assert open(path, "rb").read() == before

    # Once the reader is gone, a later commit's checkpoint catches up (the
    # checkpoint that readers kept out is put off for at most a second).
    readers.close()
    i, end = 3005, time.monotonic() + BOUND
    while os.path.getsize(wal) != 32 and time.monotonic() < end:
        c.execute("INSERT INTO t (id, body) VALUES (?, ?)", (i, "z"))
        i += 1
        time.sleep(0.05)
    assert os.path.getsize(wal) == 32
    assert open(path, "rb").read() != before
    c.close()
    assert count(path) == set(range(200)) | set(range(1000, 2100)) | set(range(3000, i))


def test_wal_mode_log_stops_growing_at_its_bound(setup):
    path, c, readers = setup(True)
    wal = path + "-wal"
    live = engine.Connection.open_read_only(path)
    # One commit of over four thousand pages takes the log past its bound;
    # it stands, its checkpoint put off, and a live reader moves onto it.
    # (Its rows go in before the reader stops: the watchdog's time is for
    # what is measured.)
    big = [(i, "y" * 7000) for i in range(1000, 5100)]
    c.execute("BEGIN")
    c.executemany("INSERT INTO t (id, body) VALUES (?, ?)", big)
    readers.stop_one()
    main_before = open(path, "rb").read()
    first_refresh = path + ".refreshed"
    refreshing = subprocess.Popen([sys.executable, "-c", LIVE_READER, path, first_refresh], stdout=subprocess.PIPE,
                                  text=True, env=dict(os.environ))
    took, e = timed(c.execute, "COMMIT")
    assert e is None and took < BOUND, (took, e)
    assert os.path.getsize(wal) > 4000 * 8216
    assert live.raw_conn().refresh()
    assert live.execute("SELECT COUNT(*) FROM t").fetchall()[0][0] == 200 + len(big)
    log_before = open(wal, "rb").read()

    # Past the bound a commit waits for the checkpoint at most the busy
    # timeout, then fails as a rollback-journal commit does.
    took, e = timed(c.execute, "INSERT INTO t (id, body) VALUES (?, ?)", (6000, "new"))
    assert e is not None and str(e) == "database is locked", e
    assert BUSY_MS / 1000 <= took < BOUND
    assert not c.in_transaction
    c.execute("BEGIN")
    c.execute("INSERT INTO t (id, body) VALUES (?, ?)", (6001, "new"))
    took, e = timed(c.execute, "COMMIT")
    assert e is not None and str(e) == "database is locked", e
    assert took < BOUND
    assert c.in_transaction
    assert open(wal, "rb").read() == log_before  # not a frame appended
    assert open(path, "rb").read() == main_before
    assert not live.raw_conn().refresh()
    # It refreshed beside the appends and the refusals, and found no damage.
    # On a loaded machine its interpreter may still be starting: it must
    # have refreshed at least once before it is stopped.
    deadline = time.monotonic() + 60
    while not os.path.exists(first_refresh) and refreshing.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    refreshing.send_signal(signal.SIGTERM)
    out, _ = refreshing.communicate(timeout=30)
    refreshes, errors = out.split("\n", 1)
    assert int(refreshes) > 0 and errors.strip() == "", out

    readers.resume()
    c.execute("COMMIT")
    assert not c.in_transaction
    assert os.path.getsize(wal) < 1000 * 8216
    c.close()
    live.close()
    assert count(path) == set(range(200)) | set(range(1000, 5100)) | {6001}




def test_store_commit_waits_five_seconds_then_keeps_its_transaction(tmp_path, readers):
    path = str(tmp_path / "store.db")
    make_db(path, False).close()
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"one")
    r = readers(path)
    r.stop_one()
    s.begin_write()
    s.insert(root, 2, b"two")
    took, e = timed(s.commit)
    assert e is not None and str(e) == "database is locked", e
    assert 4.5 < took < 5 + BOUND
    r.resume()
    s.commit()
    assert s.full_scan(root) == [(1, b"one"), (2, b"two")]

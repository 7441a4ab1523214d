"""Readers in other processes never see a state that no commit produced.

A writer moves money between accounts (the total never changes) while
readers move to the newest commit and add up the balances. The rows are
padded so that the table spans several pages: a read that mixed two commits'
pages would show a wrong total. A reader that is still opening has no
snapshot to keep, and is never told of the writer's commits.
"""
import json
import os
import subprocess
import sys

import pytest

import yqe_mcp_native.engine as engine

ACCOUNTS = 50
START = 100
PAD = "x" * 900  # about eight rows a page

WRITER = r"""
import random, sys, time
import yqe_mcp_native.engine as engine
path, seconds, checkpoint_every = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
c = engine.Connection.open(path)
rng = random.Random(7)
bal = {i: int(v) for i, v in c.execute("SELECT id, bal FROM accounts").fetchall()}
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    a, b = rng.sample(sorted(bal), 2)
    amount = rng.randint(1, 20)
    bal[a] -= amount
    bal[b] += amount
    c.execute("BEGIN")
    c.execute("UPDATE accounts SET bal = ? WHERE id = ?", (bal[a], a))
    c.execute("UPDATE accounts SET bal = ? WHERE id = ?", (bal[b], b))
    c.execute("COMMIT")
    n += 1
    if checkpoint_every and n % checkpoint_every == 0:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print(n)
"""

READER = r"""
import json, sys, time
import yqe_mcp_native.engine as engine
from yqe_mcp.errors import DatabaseError
path, seconds, expected = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
out = {"reads": 0, "wrong": [], "fence": 0, "database_errors": [], "other": []}
r = engine.Connection.open_read_only(path)
raw = r.raw_conn()
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        raw.refresh()
        rows = r.execute("SELECT bal FROM accounts").fetchall()
        out["reads"] += 1
        total = sum(row[0] for row in rows)
        if total != expected or len(rows) != %d:
            out["wrong"].append([total, len(rows)])
    except engine.SnapshotFenceError:
        out["fence"] += 1
    except DatabaseError as e:
        out["database_errors"].append(str(e))
    except Exception as e:
        out["other"].append(type(e).__name__ + ": " + str(e))
print(json.dumps(out))
""" % ACCOUNTS


def make_bank(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, bal INTEGER, pad TEXT)")
    c.executemany("INSERT INTO accounts (id, bal, pad) VALUES (?, ?, ?)",
                  [(i, START, PAD) for i in range(ACCOUNTS)])
    c.close()


def start_writer(path, wal, seconds):
    """The writer in a process of its own; in write-ahead mode it checkpoints every fifth commit."""
    return subprocess.Popen([sys.executable, "-c", WRITER, path, str(seconds), "5" if wal else "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def run_round(path, wal, seconds, readers=3):
    make_bank(path, wal)
    procs = [subprocess.Popen([sys.executable, "-c", READER, path, str(seconds), str(ACCOUNTS * START)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
             for _ in range(readers)]
    writer = start_writer(path, wal, seconds)
    w_out, w_err = writer.communicate(timeout=seconds + 60)
    assert writer.returncode == 0, w_err
    results = []
    for p in procs:
        out, err = p.communicate(timeout=seconds + 60)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    return int(w_out), results


@pytest.mark.parametrize("wal", [True, False], ids=["write-ahead log", "rollback journal"])
def test_readers_in_other_processes_see_only_committed_states(tmp_path, wal):
    seconds = float(os.environ.get("YQE_ISOLATION_SECONDS", "2"))
    commits, results = run_round(str(tmp_path / "bank.db"), wal, seconds)
    assert commits > 0
    assert sum(r["reads"] for r in results) > 0
    for r in results:
        assert r["wrong"] == []
        assert r["database_errors"] == []
        assert r["other"] == []


@pytest.mark.parametrize("wal", [True, False], ids=["write-ahead log", "rollback journal"])
def test_a_reader_is_never_fenced_while_it_opens(tmp_path, wal):
    path = str(tmp_path / "bank.db")
    make_bank(path, wal)
    writer = start_writer(path, wal, 1.0)
    opens, fenced = 0, []
    while writer.poll() is None:
        try:
            r = engine.Connection.open_read_only(path)
        except engine.SnapshotFenceError as e:
            fenced.append(str(e))
            continue
        opens += 1
        r.close()
    out, err = writer.communicate(timeout=60)
    assert writer.returncode == 0, err
    assert int(out) > 0 and opens > 0
    assert fenced == []

"""Two builds of the engine, the same seeded histories, every answer compared.

A driver makes each history from its seed alone and sends every step to two
worker processes, one per build: each imports `yqe_mcp_native.engine` from its
build's python directory (with its checkout's `yqe_mcp` stand-in on the path)
and keeps its files in a temporary directory of its own. The driver compares
what they answer: rows (their values and order), description, rowcount,
lastrowid, the exception's class and message, what `refresh()` returned, and
the writer's `in_transaction` after every call; at the end of each history,
and after every reopen, the whole tables, through the writer and through a
fresh reader. Floats compare by their bits, every NaN equal to every NaN.

A history is what a service does to its database: a table of up to several
thousand rows (many leaves, rowid gaps from deletes, overflow rows with large
text) with one of several id shapes and declared indexes; SELECTs of every
shape the parser takes; writes, their conflict forms and executemany of each;
transactions; both journal modes; read-only connections that refresh after
the writer's statements, and fresh ones, some in a process of their own; DDL
between statements (first and later CREATE INDEX, ADD and DROP COLUMN,
RENAME and DROP then CREATE under the same name); persist_col_indexes and
reopen; writes refused because a reader is inside a read. That reader is
stood for by a child process holding the same lock a reader holds while it
reads (a shared lock on the main file's reader byte), so the writer meets
it exactly as it meets a reader stopped there.

A build that waits for such a reader without bound (one from before the
writer's bounded wait) cannot be asked to refuse: where its commit would
wait (rollback-journal mode, outside a transaction or at COMMIT) it runs
nothing and answers the refusal a bounded build gives, "database is locked",
so the histories stay comparable; elsewhere it runs the step, and the
reader lets go after a second. A method one build lacks is a step both skip.

Differences do not stop a history: each kind is listed once per history
with its seed, step, statement, parameters and both answers, and the summary
counts them by kind: what the step was, what differed, and a name where the
difference has the shape of a fault met before (a page that loses rows, a
reader or a successor table answered from stale indexes, ORDER BY a declared
index column the table lacks, MIN/MAX over a NaN, a refused write that
leaves its transaction open), or of a difference a later build makes on
purpose (WHERE comparing NaN as ORDER BY orders it, -0.0 as 0.0 in the column
index, a column index made after an ORDER BY probing as a fresh one), from
what the generator knew of the statement and the table's schema. After a difference the two databases are compared
whole; once they part (tables or transaction state), later differences are
counted apart, as ones that may follow from it. `--print-history SEED`
lists a history's steps, numbered as in the report.

    PYTHONPATH= .venv/bin/python bench/compare_builds.py --a ../wt-base/build/test/python \\
        --b build/test/python [--seeds 1-48] [--steps 2500] [--jobs 2] [--json out.json]

`--a` and `--b` name each build's python directory; the `yqe_mcp` stand-in
is taken from the first directory above it that holds `yqe_mcp/errors.py`
(else from this checkout). `--jobs N` runs N pairs of workers at once (2N
processes). The exit status is 1 when any answer differed.
"""
import argparse
import collections
import fcntl
import hashlib
import json
import math
import os
import pickle
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from peers import build_path

HERE = os.path.dirname(os.path.abspath(__file__))

# ------------------------------------------------------------------ framing


def send(f, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    f.write(struct.pack("<Q", len(data)))
    f.write(data)
    f.flush()


def read_exact(f, n):
    out = bytearray()
    while len(out) < n:
        chunk = f.read(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def recv(f):
    (n,) = struct.unpack("<Q", read_exact(f, 8))
    return pickle.loads(read_exact(f, n))


# ------------------------------------------------------------------- worker

# The byte a reader holds a shared lock on while it reads the main file; a
# writer takes it exclusively before it writes the main file.
READER_BYTE = (1 << 62) + 1
LONG_TEXT = 64  # texts longer than this travel as their length and digest


def canon(v):
    if isinstance(v, float):
        return ("R", "nan") if math.isnan(v) else ("R", struct.pack("<d", v))
    if isinstance(v, str) and len(v) > LONG_TEXT:
        b = v.encode("utf-8", "surrogatepass")
        return ("T", len(v), hashlib.blake2b(b, digest_size=12).hexdigest(), v[:24])
    if isinstance(v, bool):
        return ("B", v)
    return v


def canon_rows(rows):
    return [tuple(canon(v) for v in row) for row in rows]


def error_of(e):
    t = type(e)
    return ("err", f"{t.__module__}.{t.__qualname__}", str(e))


class Holder:
    """A child process holding a reader's lock on the main file until killed
    (or until `safety` seconds pass, so that a build that waits for it
    without bound is let go)."""

    def __init__(self, path, safety):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child only locks, reports and sleeps
            try:
                os.close(r)
                fd = os.open(path, os.O_RDONLY)
                lk = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, READER_BYTE, 1, 0)
                fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, lk)
                os.write(w, b"1")
                time.sleep(safety)
            finally:
                os._exit(0)
        os.close(w)
        got = os.read(r, 1)
        os.close(r)
        self.pid = pid
        if got != b"1":
            self.release()
            raise RuntimeError("the lock holder did not take its lock")

    def release(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = None


READER_PROC = r"""
import pickle, sys
import yqe_mcp_native.engine as engine
path, stmts = pickle.loads(sys.stdin.buffer.read())
out = []
try:
    con = engine.Connection.open_read_only(path)
except Exception as e:
    out.append(("open", e))
    con = None
if con is not None:
    for sql, params in stmts:
        try:
            cur = con.execute(sql, params)
            out.append(("ok", cur.description, [tuple(r) for r in cur.fetchall()], cur.rowcount))
        except Exception as e:
            out.append(("exc", e))
    con.close()
def enc(x):
    if x[0] in ("open", "exc"):
        t = type(x[1])
        return ("err", t.__module__ + "." + t.__qualname__, str(x[1]))
    return x
sys.stdout.buffer.write(pickle.dumps([enc(x) for x in out]))
"""


class Worker:
    def __init__(self, root):
        import yqe_mcp_native.engine as engine

        self.engine = engine
        self.root = root
        self.dir = None
        self.path = None
        self.w = None
        self.readers = {}
        self.raws = {}
        self.bounded = self.probe_bounded_wait()

    # Whether a commit waits for a reader at most busy_timeout.
    def probe_bounded_wait(self):
        d = tempfile.mkdtemp(dir=self.root)
        path = os.path.join(d, "probe.db")
        con = self.engine.Connection.open(path)
        con.execute("CREATE TABLE p (a INTEGER)")
        con.execute("PRAGMA busy_timeout = 50")
        h = Holder(path, 1.5)
        start = time.monotonic()
        try:
            con.execute("INSERT INTO p (a) VALUES (1)")
            refused = False
        except Exception as e:
            refused = "database is locked" in str(e)
        took = time.monotonic() - start
        h.release()
        con.close()
        shutil.rmtree(d, ignore_errors=True)
        return refused and took < 1.0

    def txn(self):
        if self.w is None:
            return None
        try:
            return bool(self.w.in_transaction)
        except Exception as e:
            return error_of(e)

    def conn(self, which):
        return self.w if which == "w" else self.readers.get(which)

    def close_all(self):
        for slot in list(self.readers):
            self.close_reader(slot)
        if self.w is not None:
            try:
                self.w.close()
            except Exception:
                pass
            self.w = None

    def close_reader(self, slot):
        raw = self.raws.pop(slot, None)
        con = self.readers.pop(slot, None)
        for o in (raw, con):
            if o is not None:
                try:
                    o.close()
                except Exception:
                    pass

    def run_exec(self, m):
        con = self.conn(m["conn"])
        if con is None:
            return ("err", "harness", "no such connection")
        try:
            if m["op"] == "many":
                cur = con.executemany(m["sql"], m["seq"])
            else:
                cur = con.execute(m["sql"], m["params"])
            rows = cur.fetchall() if cur.description else []
            return ("ok", cur.description, canon_rows(rows), cur.rowcount, cur.lastrowid)
        except Exception as e:
            return error_of(e)

    def dump(self, which):
        con = self.conn(which)
        if con is None:
            return ("err", "harness", "no such connection")
        out = []
        try:
            names = sorted(r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall())
            for t in names:
                cols = [r[1] for r in con.execute(f"PRAGMA table_info({t})").fetchall()]
                rows = con.execute(f"SELECT rowid, {', '.join(cols)} FROM {t}").fetchall() if cols else []
                out.append((t, cols, canon_rows(rows)))
            return ("ok", out)
        except Exception as e:
            return error_of(e)

    def wal_mode(self):
        return os.path.exists(self.path + "-wal")

    def handle(self, m):
        op = m["op"]
        ans = {}
        if op == "new_history":
            self.close_all()
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = tempfile.mkdtemp(dir=self.root, prefix=m["name"] + "-")
            self.path = os.path.join(self.dir, "memory.db")
            ans["res"] = ("ok",)
        elif op == "open_writer":
            if self.w is not None:
                try:
                    self.w.close()
                except Exception as e:
                    ans["close"] = error_of(e)
                self.w = None
            try:
                self.w = self.engine.Connection.open(self.path)
                ans["res"] = ("ok",)
            except Exception as e:
                ans["res"] = error_of(e)
        elif op == "close_writer":
            if self.w is not None:
                try:
                    self.w.close()
                    ans["res"] = ("ok",)
                except Exception as e:
                    ans["res"] = error_of(e)
                self.w = None
            else:
                ans["res"] = ("ok",)
        elif op == "open_reader":
            self.close_reader(m["slot"])
            try:
                self.readers[m["slot"]] = self.engine.Connection.open_read_only(self.path)
                self.raws[m["slot"]] = self.readers[m["slot"]].raw_conn()
                ans["res"] = ("ok",)
            except Exception as e:
                ans["res"] = error_of(e)
        elif op == "close_reader":
            self.close_reader(m["slot"])
            ans["res"] = ("ok",)
        elif op == "refresh":
            raw = self.raws.get(m["slot"])
            if raw is None:
                ans["res"] = ("err", "harness", "no such reader")
            else:
                try:
                    ans["res"] = ("ok", raw.refresh())
                except Exception as e:
                    ans["res"] = error_of(e)
        elif op in ("exec", "many"):
            if m.get("refresh") is not None:
                raw = self.raws.get(m["conn"])
                try:
                    ans["refresh"] = ("ok", raw.refresh()) if raw is not None else ("err", "harness", "no reader")
                except Exception as e:
                    ans["refresh"] = error_of(e)
            ans["res"] = self.run_exec(m)
        elif op == "method":
            con = self.conn(m["conn"])
            fn = getattr(con, m["name"], None) if con is not None else None
            if con is None:
                ans["res"] = ("err", "harness", "no such connection")
            elif fn is None:
                ans["res"] = ("skip",)
            else:
                try:
                    ans["res"] = ("ok", fn())
                except Exception as e:
                    ans["res"] = error_of(e)
        elif op == "busy":
            inner = m["inner"]
            commits = not self.txn() or inner.get("sql", "").strip().upper() == "COMMIT"
            if not self.bounded and not self.wal_mode() and commits:
                # This build would wait for the reader for good: it runs
                # nothing and answers what a bounded wait answers.
                ans["res"] = ("err", "yqe_mcp.errors.OperationalError", "database is locked")
                ans["emulated"] = True
            else:
                h = Holder(self.path, 1.0 if not self.bounded else 30.0)
                try:
                    ans["res"] = self.run_exec(inner)
                finally:
                    h.release()
        elif op == "proc_reader":
            # Run where nothing can be imported by mistake: the engine and
            # the stand-in come from PYTHONPATH, as in this process.
            p = subprocess.run([sys.executable, "-c", READER_PROC], input=pickle.dumps((self.path, m["stmts"])),
                               capture_output=True, timeout=300, cwd=self.dir)
            if p.returncode != 0:
                ans["res"] = ("err", "reader process", f"exit {p.returncode}: {p.stderr.decode()[-400:]}")
            else:
                got = pickle.loads(p.stdout)
                ans["res"] = ("ok", [x if x[0] != "ok" else (x[0], x[1], canon_rows(x[2]), x[3]) for x in got])
        elif op == "dump":
            ans["res"] = self.dump(m["conn"])
        elif op == "state":
            # What the database holds and its journal mode: through the
            # writer (its transaction included), or, while it is closed,
            # through a fresh reader.
            ans["wal"] = self.wal_mode()
            if self.w is not None:
                ans["res"] = self.dump("w")
            else:
                try:
                    self.readers["state"] = self.engine.Connection.open_read_only(self.path)
                    ans["res"] = self.dump("state")
                except Exception as e:
                    ans["res"] = error_of(e)
                self.close_reader("state")
        elif op == "schema":
            # The table's columns and its declared index columns, as the
            # database has them, to name a difference by.
            try:
                t = m["table"]
                cols = [r[1] for r in self.w.execute(f"PRAGMA table_info({t})").fetchall()]
                idx = []
                for (sql,) in self.w.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?",
                                             [t]).fetchall():
                    if sql and "(" in sql:
                        idx.append(sql.split("(", 1)[1].split(")")[0].split(",")[0].strip())
                ans["res"] = ("ok", cols, idx)
            except Exception as e:
                ans["res"] = error_of(e)
        elif op == "end_history":
            self.close_all()
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = None
            ans["res"] = ("ok",)
        else:
            ans["res"] = ("err", "harness", f"unknown op {op}")
        ans["txn"] = self.txn()
        return ans


def worker_main(root):
    if sys.path and os.path.abspath(sys.path[0]) == HERE:
        del sys.path[0]  # the engine and the stand-in come from PYTHONPATH alone
    # The protocol owns fd 1; prints from anywhere go to stderr.
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    inp = sys.stdin.buffer
    os.makedirs(root, exist_ok=True)
    w = Worker(root)
    send(out, {"ready": True, "bounded": w.bounded})
    while True:
        try:
            m = recv(inp)
        except EOFError:
            break
        if m["op"] == "quit":
            break
        try:
            ans = w.handle(m)
        except Exception:
            ans = {"res": ("err", "harness", traceback.format_exc()[-1500:]), "txn": None}
        send(out, ans)
    w.close_all()


# ---------------------------------------------------------------- histories

KINDS = ["todo", "work", "note", "idea", "done", "ref"]
WORDS = ["alpha", "beta", "gamma", "delta", "memo", "k1", "k_", "zz", "note", "Work", "%", "red", "blue"]
BASE_COLS = [("kind", "TEXT"), ("topic", "TEXT"), ("n", "INTEGER"), ("score", "REAL"), ("body", "TEXT"),
             ("x", ""), ("created", "TEXT")]
ID_SHAPES = ["id TEXT PRIMARY KEY", "id TEXT PRIMARY KEY", "id TEXT PRIMARY KEY", "id TEXT UNIQUE", "id TEXT",
             "id", "id INTEGER PRIMARY KEY"]
NUMERIC_COLS = {"n", "score", "x"}


class Table:
    def __init__(self, name, id_decl, vec_label):
        self.name = name
        self.id_decl = id_decl
        self.vec_label = vec_label
        self.cols = ["id"] + [c for c, _ in BASE_COLS]
        self.decl = {c: t for c, t in BASE_COLS}
        self.indexes = {}  # index name -> column
        self.keys = []  # ids written, oldest first
        self.next = 0
        self.rows = 0  # about how many rows it holds
        self.extra = 0
        self.successor = False  # made under the name of a table renamed or dropped
        self.late_index = False  # a CREATE INDEX came after a statement that lent the indexes before it

    @property
    def int_ids(self):
        return self.id_decl.startswith("id INTEGER")

    @property
    def unique_ids(self):
        return "PRIMARY KEY" in self.id_decl or "UNIQUE" in self.id_decl

    def create_sql(self):
        parts = (["vec_label INTEGER PRIMARY KEY"] if self.vec_label else []) + [self.id_decl]
        parts += [f"{c} {self.decl[c]}".strip() for c in self.cols[1:]]
        return f"CREATE TABLE {self.name} ({', '.join(parts)})"


class Step:
    __slots__ = ("msg", "tag", "sql_count", "facts")

    def __init__(self, msg, tag, sql_count=0, facts=None):
        self.msg = msg
        self.tag = tag
        self.sql_count = sql_count
        self.facts = facts or {}  # what the generator knew, for naming a difference


def literal_ok(v):
    if v is None or isinstance(v, (bytes, str)):
        return not (isinstance(v, str) and "'" in v)
    if isinstance(v, bool):
        return False
    if isinstance(v, int):
        return v >= 0
    if isinstance(v, float):
        r = repr(v)
        return math.isfinite(v) and v >= 0 and not (v == 0 and math.copysign(1, v) < 0) and "e" not in r
    return False


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    if isinstance(v, bytes):
        return "X'" + v.hex() + "'"
    return repr(v)


class Sql:
    def __init__(self, rng, param_share=0.4):
        self.parts = []
        self.params = []
        self.rng = rng
        self.share = param_share
        self.order_keys = []
        self.where = False
        self.limit = False

    def add(self, s):
        self.parts.append(s)
        return self

    def val(self, v, force_param=False):
        if force_param or not literal_ok(v) or self.rng.random() < self.share:
            self.parts.append("?")
            self.params.append(v)
        else:
            self.parts.append(literal(v))
        return self

    def in_list(self, values):
        """`(v1, v2, ...)`, each value a literal or a parameter."""
        self.add("(")
        for i, v in enumerate(values):
            self.add(", " if i else "").val(v)
        return self.add(")")

    def text(self):
        return "".join(self.parts)


class History:
    """The steps of one history, made from its seed alone (never from answers)."""

    def __init__(self, seed, steps):
        self.seed = seed
        self.rng = random.Random(seed)
        self.steps = steps
        self.tables = {}
        self.main = None
        self.old_tables = 0
        self.in_txn = False
        self.txn_age = 0
        self.wal = False
        self.readers = set()
        self.fresh = 0  # ids never used, for writes that must write
        # Some histories meet a busy reader, some do not: a refusal that
        # parts the two databases then leaves the others comparable.
        self.busy_on = self.chance(0.4)
        self.archives = 0

    # ---- random helpers
    def r(self):
        return self.rng.random()

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def chance(self, p):
        return self.rng.random() < p

    # ---- values
    def v_id(self, t, new=False):
        rng = self.rng
        if t.int_ids:
            if new or not t.keys or self.chance(0.2):
                t.next += 1 + rng.randrange(3)
                return t.next
            return self.pick(t.keys)
        if t.id_decl == "id" and self.chance(0.06):
            return self.pick([None, 5, "5", 2.5, 7])
        if new or not t.keys or self.chance(0.12):
            t.next += 1 + (rng.randrange(4) if self.chance(0.2) else 0)
            return f"k{t.next}"
        if self.chance(0.4):
            return self.pick(t.keys[-25:])
        return self.pick(t.keys)

    def v_col(self, c, t=None):
        rng = self.rng
        k = rng.random()
        if c == "id":
            return self.v_id(t) if t else f"k{rng.randrange(3000)}"
        if c == "kind":
            if k < 0.86:
                return self.pick(KINDS)
            if k < 0.92:
                return None
            return self.pick([5, "5", 2.5, "k9"])
        if c == "topic":
            return f"t{rng.randrange(40)}" if k < 0.9 else None
        if c == "n":
            if k < 0.8:
                return rng.randrange(200)
            if k < 0.85:
                return -rng.randrange(1, 4)
            if k < 0.9:
                return self.pick(["7", "abc", "12"])
            if k < 0.95:
                return self.pick([2.5, 7.0, -0.0, " 7"])
            return None
        if c == "score":
            if k < 0.68:
                return 0.25 * rng.randrange(13)
            if k < 0.78:
                return float("nan")
            if k < 0.82:
                return -0.0
            if k < 0.88:
                return None
            if k < 0.92:
                return rng.randrange(3)
            if k < 0.95:
                # the infinities, NaN of the other sign, numbers and NaN as text
                # (stored converted), text that stays text
                return self.pick([float("inf"), float("-inf"), -float("nan"), "1.5", "nan", " 7", "-0.0"])
            return rng.random()
        if c == "body":
            if k < 0.95:
                return " ".join(self.pick(WORDS) for _ in range(2 + rng.randrange(12))) + f" b{rng.randrange(999)}"
            if k < 0.985:
                return ("overflow " + self.pick(WORDS)) * (400 + rng.randrange(2400))
            return None
        if c == "x":
            return self.pick([0, 1, 2, 5, 1.0, 2.5, 5.0, -0.5, "1", "2.5", "5", "a", "b", "", None, b"\x00\xff",
                              float("nan")])
        if c == "created":
            if k < 0.8:
                return f"2024-{1 + rng.randrange(3):02d}-{1 + rng.randrange(28):02d} {rng.randrange(24):02d}:00:00"
            return self.pick(["bad", None, "2024-01-02T01:00:00+05:00", "2023-12-31", "2024-01-01"])
        return self.pick([1, "x", None, 2.5])  # added columns, missing ones

    def row(self, t, new=True):
        return {c: (self.v_id(t, new) if c == "id" else self.v_col(c, t)) for c in t.cols}

    # ---- statements
    def exec_step(self, sql, params=(), tag="", conn="w", refresh=None, facts=None):
        m = {"op": "exec", "conn": conn, "sql": sql, "params": list(params)}
        if refresh is not None:
            m["refresh"] = True
        return Step(m, tag, 1, self.late_facts(facts))

    def many_step(self, sql, seq, tag):
        return Step({"op": "many", "conn": "w", "sql": sql, "seq": seq}, tag, 1, self.late_facts(None))

    def late_facts(self, facts):
        """The facts, with whether the main table had an index made after an
        ORDER BY (a statement naming another table is judged by it too)."""
        facts = dict(facts or {})
        main = getattr(self, "main", None)
        facts.setdefault("late_index", bool(main and main.late_index))
        return facts

    def note_txn(self, sql):
        u = sql.strip().upper()
        if u.startswith("BEGIN"):
            self.in_txn = True
            self.txn_age = 0
        elif u in ("COMMIT", "ROLLBACK"):
            self.in_txn = False

    def insert_sql(self, t, cols, form):
        head = {"plain": "INSERT", "ignore": "INSERT OR IGNORE", "replace": "INSERT OR REPLACE"}.get(form, "INSERT")
        sql = f"INSERT{head[6:]} INTO {t.name} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})"
        if form == "nothing":
            sql += " ON CONFLICT (id) DO NOTHING"
        elif form == "nothing-kind":
            sql += " ON CONFLICT (kind) DO NOTHING"  # a target that is no UNIQUE key
        elif form == "update":
            sets = [f"{c} = excluded.{c}" for c in cols[1:3]] + ["topic = 'upd'"]
            sql += " ON CONFLICT (id) DO UPDATE SET " + ", ".join(sets)
        return sql

    def write_cols(self, t):
        cols = [c for c in t.cols if c != "id" and self.chance(0.85)]
        if self.chance(0.05):
            cols.append("nosuch")
        return ["id"] + cols

    def bulk(self, t, n, tag="bulk load"):
        cols = list(t.cols)
        seq = []
        for _ in range(n):
            r = self.row(t)
            seq.append([r[c] for c in cols])
            t.keys.append(r["id"])
        t.rows += n
        return self.many_step(f"INSERT INTO {t.name} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})",
                              seq, tag)

    def gaps(self, t):
        """Deletes that leave gaps in the rowids: scattered ids and a run."""
        out = []
        if t.keys:
            ids = [self.pick(t.keys) for _ in range(1 + self.rng.randrange(40))]
            out.append(self.exec_step(f"DELETE FROM {t.name} WHERE id IN ({', '.join('?' for _ in ids)})", ids,
                                      "delete:gaps"))
            lo = self.rng.randrange(len(t.keys))
            run = t.keys[lo:lo + self.rng.randrange(1, 120)]
            out.append(self.many_step(f"DELETE FROM {t.name} WHERE id = ?", [[k] for k in run], "many:delete-run"))
            t.rows -= len(ids) + len(run)
        out.append(self.exec_step(f"DELETE FROM {t.name} WHERE n = ?", [self.rng.randrange(200)], "delete:scatter"))
        return out

    def new_table(self, name, like=None):
        if like is not None:
            t = Table(name, like.id_decl, like.vec_label)
            t.cols = list(like.cols)
            t.decl = dict(like.decl)
            t.extra = like.extra
        else:
            t = Table(name, self.pick(ID_SHAPES), self.chance(0.12))
        return t

    def index_steps(self, t, cols, tag):
        out = []
        for c in cols:
            name = f"{t.name}_{c}_i{self.rng.randrange(100)}"
            uniq = "UNIQUE " if self.chance(0.1) else ""
            ine = "IF NOT EXISTS " if self.chance(0.2) else ""
            out.append(Step({"op": "exec", "conn": "w", "sql": f"CREATE {uniq}INDEX {ine}{name} ON {t.name} ({c})",
                             "params": []}, tag, 1))
            t.indexes[name] = c
        return out

    # ---- WHERE
    def atom(self, t, s):
        rng = self.rng
        k = rng.random()
        idx = list(t.indexes.values())
        col = self.pick(idx) if idx and self.chance(0.45) else self.pick(t.cols + ["rowid", "nosuch", "t.kind"])
        col_v = col[2:] if col.startswith("t.") else col
        if k < 0.22:
            s.add("id = ").val(self.v_id(t))
        elif k < 0.5:
            op = self.pick(["=", "=", "=", "!=", "<", "<=", ">", ">=", "<>", "=="])
            v = rng.randrange(3000) if col_v == "rowid" else self.v_col(col_v, t)
            s.add(f"{col} {op} ").val(v)
        elif k < 0.66:
            c2 = "id" if self.chance(0.35) else col
            items = [self.v_id(t) if c2 == "id" else self.v_col(c2, t) for _ in range(1 + rng.randrange(6))]
            s.add(f"{c2} {'NOT IN' if self.chance(0.12) else 'IN'} (")
            for i, v in enumerate(items):
                if i:
                    s.add(", ")
                s.val(v)
            s.add(")")
        elif k < 0.76:
            s.add(f"{col} IS {'NOT ' if self.chance(0.4) else ''}NULL")
        elif k < 0.85:
            pat = self.pick(["k1%", "%zz%", "k_", "%memo%", "t1%", "WORK", "wor%", "b9%", "%", "over%", "_o%"])
            s.add(f"{self.pick(['body', 'kind', 'topic', 'id', col])} LIKE ").val(pat)
        elif k < 0.9:
            s.add(f"COALESCE({col}, 'zz') = ").val(self.v_col(col_v, t))
        elif idx and self.chance(0.5):
            # A range on a declared column, its ends of the values it holds.
            c = self.pick(idx)
            s.add(f"({c} {self.pick(['>', '>='])} ").val(self.v_col(c, t))
            s.add(f" AND {c} {self.pick(['<', '<='])} ").val(self.v_col(c, t))
            s.add(")")
        else:
            op = self.pick([">", ">="])
            v = self.pick(["a", "m", "t2", "k5", "w"]) if self.chance(0.6) else self.v_col(col_v, t)
            s.add(f"{col} {op} ").val(v)

    def cond(self, t, s, depth=0):
        k = self.r()
        if depth < 2 and k < 0.25:
            s.add("(")
            self.cond(t, s, depth + 1)
            s.add(" AND " if self.chance(0.6) else " OR ")
            self.cond(t, s, depth + 1)
            s.add(")")
        elif depth < 2 and k < 0.28:
            s.add("NOT (")
            self.cond(t, s, depth + 1)
            s.add(")")
        else:
            self.atom(t, s)

    # ---- SELECT
    def order_limit(self, t, s, order=None, window=None):
        rng = self.rng
        if order is None:
            order = self.pick([0, 0, 1, 1, 1, 2])
        keys = list(t.indexes.values()) * 2 + ["kind", "n", "score", "created", "id", "topic", "x", "rowid",
                                                 "datetime(created)", "nosuch"]
        for i in range(order):
            s.add(" ORDER BY " if i == 0 else ", ")
            s.order_keys.append(self.pick(keys))
            s.add(s.order_keys[-1])
            d = rng.random()
            s.add(" DESC" if d < 0.45 else (" ASC" if d < 0.6 else ""))
        if window is None:
            window = self.chance(0.65)
        if window:
            n = max(t.rows, 10)
            lim = self.pick([0, 1, 1, 2, 3, 5, 7, 10, 50, 100, 600, -1, -1, n, rng.randrange(1, 300)])
            s.limit = True
            s.add(" LIMIT ").val(lim, force_param=lim < 0)
            if self.chance(0.6):
                off = self.pick([0, 1, 7, 604, rng.randrange(n + 30), rng.randrange(n + 30), n - 1, n, n + 5,
                                 rng.randrange(60, 130), -1])
                s.add(" OFFSET ").val(off, force_param=off < 0)

    def select(self, t, for_reader=False):
        """One SELECT on table t: (Sql, tag), with the facts a difference is
        named by in s.facts."""
        s, tag = self.select_text(t)
        text = s.text()
        lacking = set(t.indexes.values()) - set(t.cols)
        s.facts = {
            "window": " WHERE " not in text and not s.order_keys and " LIMIT " in text and "COUNT(" not in text
            and "GROUP BY" not in text,
            "order_keys": list(s.order_keys),
            "table": t.name,
            "order_keys_lacking_index": [k for k in s.order_keys if k in lacking],
            "minmax": text.startswith("SELECT MIN(") or text.startswith("SELECT MAX("),
            "id_probe": tag == "select:id" or " id = " in text or "(id = " in text or " id IN (" in text,
            "successor": t.successor,
            "late_index": t.late_index,
        }
        return s, tag

    def select_text(self, t):
        rng = self.rng
        s = Sql(rng)
        k = rng.random()
        name = t.name
        if k < 0.12:  # a page of the table: no WHERE, no ORDER BY
            s.add(f"SELECT {self.pick(['id', '*', 'id, n', 'rowid, id'])} FROM {name}")
            self.order_limit(t, s, order=0, window=True)
            return s, "select:window"
        if k < 0.3:  # an id lookup, as a service asks for one memory
            s.add(f"SELECT {self.pick(['*', 'id', 'id, kind', 'COUNT(*)', 'body'])} FROM {name} WHERE ")
            j = rng.random()
            if j < 0.35:
                s.add("id = ").val(self.v_id(t))
            elif j < 0.5:
                s.add("id = ").val(self.v_id(t)).add(" AND topic = ").val(self.v_col("topic"))
            elif j < 0.65:
                s.add("(id = ").val(self.v_id(t)).add(" OR id = ").val(self.v_id(t)).add(")")
            elif j < 0.85:
                ids = [self.v_id(t) for _ in range(1 + rng.randrange(8))]
                s.add("id IN ").in_list(ids)
            else:
                s.add("id = ").val(self.v_id(t)).add(" AND kind = ").val(self.v_col("kind"))
            if self.chance(0.5):
                s.add(" LIMIT ").val(self.pick([1, 1, 2, 5, -1]), force_param=False)
            return s, "select:id"
        if k < 0.42:  # aggregates, with and without probes
            agg = self.pick(["COUNT(*)", "COUNT(*) AS c", "SUM(n)", "SUM(score)", "MIN(score)", "MAX(score)",
                             "MIN(n)", "MAX(n)", "MIN(created)", "MAX(kind)", "MIN(x)", "MAX(x)", "SUM(x)"])
            s.add(f"SELECT {agg} FROM {name}")
            if self.chance(0.3):
                c = self.pick(list(t.indexes.values()) + ["kind", "id"])
                if c == "id" or self.chance(0.3):
                    ids = [self.v_id(t) for _ in range(1 + rng.randrange(4))]
                    s.add(" WHERE id IN ").in_list(ids)
                else:
                    s.add(f" WHERE {c} = ").val(self.v_col(c, t))
            elif self.chance(0.7):
                s.add(" WHERE ")
                self.cond(t, s)
            if self.chance(0.1):
                self.order_limit(t, s, order=self.pick([0, 1]), window=True)
            return s, "select:aggregate"
        if k < 0.5:
            g = self.pick(list(t.indexes.values()) + ["kind", "topic", "n", "score", "x", "nosuch"])
            s.add(f"SELECT {g}, COUNT(*) AS c FROM {name}")
            if self.chance(0.5):
                s.add(" WHERE ")
                self.cond(t, s)
            s.add(f" GROUP BY {g}")
            if self.chance(0.3):
                s.add(f" HAVING COUNT(*) {self.pick(['>', '>=', '<', '=', '!='])} {rng.randrange(5)}")
            if self.chance(0.4):
                s.add(f" ORDER BY {self.pick(['c', g])}{self.pick([' DESC', ''])}")
            if self.chance(0.4):
                s.add(" LIMIT ").val(self.pick([1, 3, 10, -1]), force_param=False)
                if self.chance(0.5):
                    s.add(" OFFSET ").val(self.pick([0, 1, 2, 50]))
            return s, "select:group"
        if k < 0.56:  # an expression select
            s.add(f"SELECT id AS i, COALESCE({self.pick(['topic', 'kind', 'score', 'nosuch'])}, ")
            s.add("'z') AS v, ").val(self.pick([1, "p", None]), force_param=True).add(f" AS p FROM {name}")
            if self.chance(0.7):
                s.add(" WHERE ")
                self.cond(t, s)
            self.order_limit(t, s)
            return s, "select:expr"
        cols = self.pick(["*", "id", "id, kind", "rowid, id, n", "id, score", "id, created, topic", "kind, n",
                          "id, nosuch", "body, id"])
        s.add(f"SELECT {cols} FROM {name}")
        if self.chance(0.8):
            s.add(" WHERE ")
            self.cond(t, s)
        self.order_limit(t, s)
        return s, "select:plain"

    # ---- writes
    def insert(self, t):
        form = self.pick(["plain", "plain", "ignore", "replace", "nothing", "nothing-kind", "update"])
        cols = self.write_cols(t)
        r = self.row(t, new=self.chance(0.75))
        vals = [r.get(c) if c in r else self.v_col(c) for c in cols]
        t.keys.append(r["id"])
        t.rows += 1
        return self.exec_step(self.insert_sql(t, cols, form), vals, f"insert:{form}")

    def update(self, t):
        s = Sql(self.rng)
        s.add(f"UPDATE {t.name} SET ")
        targets = [c for c in t.cols if c != "id"] + (["id"] if self.chance(0.05) else []) + ["nosuch"]
        sets = self.rng.sample(targets, min(len(targets), 1 + self.rng.randrange(2)))
        for i, c in enumerate(sets):
            s.add(", " if i else "")
            if self.chance(0.1):
                s.add(f"{c} = {self.pick(['n', 'topic', 'COALESCE(topic, kind)'])}")
            else:
                s.add(f"{c} = ").val(self.v_id(t) if c == "id" else self.v_col(c, t))
        if self.chance(0.95):
            s.add(" WHERE ")
            if not self.id_match(t, s, self.r(), 0.45, 0.6):
                self.cond(t, s)
        return s, "update"

    def id_match(self, t, s, j, eq_below, in_below):
        """Adds `id = ?` when j < eq_below, else `id IN (...)` when j < in_below;
        False when it added neither."""
        if j < eq_below:
            s.add("id = ").val(self.v_id(t))
        elif j < in_below:
            ids = [self.v_id(t) for _ in range(1 + self.rng.randrange(5))]
            s.add("id IN ").in_list(ids)
        else:
            return False
        return True

    def delete(self, t):
        s = Sql(self.rng)
        s.add(f"DELETE FROM {t.name} WHERE ")
        if not self.id_match(t, s, self.r(), 0.5, 0.65):
            self.atom(t, s)
            s.add(" AND n = ").val(self.rng.randrange(200))
        t.rows -= 1
        return s, "delete"

    def many(self, t):
        k = self.r()
        n = self.pick([1, 2, 3, 5, 20, 100, 300])
        if k < 0.45:
            form = self.pick(["plain", "plain", "ignore", "replace", "nothing", "nothing-kind", "update"])
            cols = self.write_cols(t)
            seq = []
            for _ in range(n):
                r = self.row(t, new=self.chance(0.85))
                seq.append([r.get(c) if c in r else self.v_col(c) for c in cols])
                t.keys.append(r["id"])
            t.rows += n
            return self.many_step(self.insert_sql(t, cols, form), seq, f"many:insert-{form}")
        if k < 0.75:
            c = self.pick([c for c in t.cols if c != "id"] + ["nosuch"])
            seq = [[self.v_col(c, t), self.v_id(t)] for _ in range(n)]
            return self.many_step(f"UPDATE {t.name} SET {c} = ? WHERE id = ?", seq, "many:update")
        if k < 0.95:
            if self.chance(0.5):
                seq = [[self.v_id(t)] for _ in range(n)]
                t.rows -= n
                return self.many_step(f"DELETE FROM {t.name} WHERE id = ?", seq, "many:delete")
            seq = [[self.pick(KINDS), self.rng.randrange(200)] for _ in range(n)]
            return self.many_step(f"DELETE FROM {t.name} WHERE kind = ? AND n = ?", seq, "many:delete")
        return self.many_step(f"SELECT id FROM {t.name} WHERE id = ?", [[self.v_id(t)] for _ in range(3)],
                              "many:select")

    def fresh_rows(self, t, n):
        cols = list(t.cols)
        seq = []
        for _ in range(n):
            self.fresh += 1
            r = self.row(t)
            r["id"] = (10 ** 9 + self.fresh) if t.int_ids else f"z{self.seed}_{self.fresh}"
            seq.append([r[c] for c in cols])
            t.keys.append(r["id"])
        t.rows += n
        return cols, seq

    def busy(self, t):
        """A write a reader inside a read refuses (in rollback-journal mode),
        then writes that must land."""
        out = [Step({"op": "exec", "conn": "w", "sql": "PRAGMA busy_timeout = 100", "params": []}, "pragma", 1)]
        cols, seq = self.fresh_rows(t, 3 + self.rng.randrange(20))
        out.append(self.many_step(f"INSERT INTO {t.name} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})",
                                  seq, "many:insert-fresh"))
        ids = [r[0] for r in seq]
        k = self.r()
        if k < 0.5:
            inner = {"op": "many", "conn": "w", "sql": f"UPDATE {t.name} SET n = ? WHERE id = ?",
                     "seq": [[self.rng.randrange(200), i] for i in ids]}
            tag = "busy:many-update"
        elif k < 0.65:
            c2, s2 = self.fresh_rows(t, 2 + self.rng.randrange(10))
            inner = {"op": "many", "conn": "w", "sql": self.insert_sql(t, c2, self.pick(["plain", "replace"])),
                     "seq": s2}
            tag = "busy:many-insert"
        elif k < 0.75:
            inner = {"op": "many", "conn": "w", "sql": f"DELETE FROM {t.name} WHERE id = ?", "seq": [[i] for i in ids]}
            tag = "busy:many-delete"
        elif k < 0.85:
            inner = {"op": "exec", "conn": "w", "sql": f"UPDATE {t.name} SET topic = 'busy' WHERE id = ?",
                     "params": [ids[0]]}
            tag = "busy:update"
        else:
            out.append(self.exec_step("BEGIN", (), "txn"))
            out.append(self.exec_step(f"UPDATE {t.name} SET topic = 'txn' WHERE id = ?", [ids[0]], "update"))
            inner = {"op": "exec", "conn": "w", "sql": "COMMIT", "params": []}
            tag = "busy:commit"
        out.append(Step({"op": "busy", "inner": inner}, tag, 1))
        # What a service does next: one more write, and reads of it.
        c3, s3 = self.fresh_rows(t, 1)
        out.append(self.exec_step(self.insert_sql(t, c3, "plain"), s3[0], "insert:after-busy"))
        out.append(self.exec_step(f"SELECT id, n, topic FROM {t.name} WHERE id IN ({', '.join('?' for _ in ids)})",
                                  ids, "select:after-busy"))
        if tag == "busy:commit":
            out.append(self.exec_step(self.pick(["COMMIT", "ROLLBACK"]), (), "txn"))
        if self.chance(0.5):
            out += self.reopen()
        return out

    def write_then_read(self, t):
        """The writer stores a memory (sometimes a schema change follows),
        and every reader refreshes and looks it up the ways a service does."""
        out = []
        if not self.readers:
            out += self.open_reader()
        slot = self.pick(sorted(self.readers))
        if t.keys:
            out.append(Step({"op": "exec", "conn": slot, "sql": f"SELECT id FROM {t.name} WHERE id = ? LIMIT 1",
                             "params": [self.pick(t.keys)]}, "reader:select:id", 1,
                            {"id_probe": True, "successor": t.successor}))
        cols, seq = self.fresh_rows(t, 1)
        new = seq[0][0]
        out.append(self.exec_step(self.insert_sql(t, cols, "plain"), seq[0], "insert:plain"))
        if self.chance(0.8 if not t.indexes else 0.4):  # the table's first index, or a later one
            free = [c for c in t.cols if c not in t.indexes.values() and c != "id"]
            if free:
                out += self.index_steps(t, [self.pick(free)], "ddl:create-index")
        old = self.pick(t.keys) if t.keys else new
        topic = seq[0][cols.index("topic")] if "topic" in cols else None
        shapes = [(f"SELECT * FROM {t.name} WHERE id = ?", [new]),
                  (f"SELECT id FROM {t.name} WHERE id = ? LIMIT 1", [new]),
                  (f"SELECT COUNT(*) FROM {t.name} WHERE id = ?", [new]),
                  (f"SELECT id, topic FROM {t.name} WHERE id = ? AND topic = ?", [new, topic]),
                  (f"SELECT id FROM {t.name} WHERE id = ? OR id = ?", [old, new]),
                  (f"SELECT id FROM {t.name} WHERE id IN (?, ?)", [old, new])]
        facts = {"id_probe": True, "successor": t.successor}
        for r in sorted(self.readers):
            for sql, params in self.rng.sample(shapes, 2):
                out.append(Step({"op": "exec", "conn": r, "sql": sql, "params": params, "refresh": True},
                                "reader:select:new-id", 1, facts))
        sql, params = self.pick(shapes)
        out.append(self.exec_step(sql, params, "select:new-id", facts=facts))
        return out

    def archive(self):
        """A small table is filled and indexed, moved aside (or dropped) and
        made again under its name with the same shape and as many rows;
        readers, a persist and a reopen look at it before and after."""
        self.archives += 1
        name = "arch"
        t = self.tables.get(name)
        out = []
        if t is None:
            t = Table(name, self.pick(["id TEXT PRIMARY KEY", "id TEXT"]), False)
            t.cols = ["id", "kind", "n", "score"]
            t.decl = {"kind": "TEXT", "n": "INTEGER", "score": "REAL"}
            self.tables[name] = t
            out.append(self.exec_step(t.create_sql(), (), "ddl:create-table"))
            n = self.pick([3, 8, 40, 300])
            cols, seq = self.fresh_rows(t, n)
            out.append(self.many_step(f"INSERT INTO {name} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})",
                                      seq, "bulk load"))
            out += self.index_steps(t, ["kind"], "ddl:create-index")
        else:
            n = max(t.rows, 1)
        queries = [(f"SELECT COUNT(*) FROM {name} WHERE kind = ?", [self.pick(KINDS)]),
                   (f"SELECT id FROM {name} WHERE kind = ?", [self.pick(KINDS)]),
                   (f"SELECT id, n FROM {name} WHERE kind IN (?, ?) ORDER BY n", [self.pick(KINDS), "todo"]),
                   (f"SELECT MIN(score) FROM {name} WHERE kind = ?", [self.pick(KINDS)]),
                   (f"SELECT COUNT(*) FROM {name}", [])]

        def look(tag, table):
            facts = {"successor": table.successor, "minmax_queries": True, "reopened": tag.endswith("reopened")}
            got = []
            for r in sorted(self.readers):
                for sql, params in queries:
                    got.append(Step({"op": "exec", "conn": r, "sql": sql, "params": params, "refresh": True},
                                    "reader:" + tag, 1, facts))
            for sql, params in queries:
                got.append(self.exec_step(sql, params, tag, facts=facts))
            return got

        if not self.readers:
            out += self.open_reader()
        out += look("archive:before", t)
        if self.chance(0.6):
            out.append(Step({"op": "method", "conn": "w", "name": "persist_col_indexes"}, "persist"))
        if self.chance(0.5):
            old = f"{name}_old{self.archives}"
            out.append(self.exec_step(f"ALTER TABLE {name} RENAME TO {old}", (), "ddl:rename"))
            t.name = old
            self.tables[old] = t
        else:
            out.append(self.exec_step(f"DROP TABLE {name}", (), "ddl:drop-table"))
        nt = Table(name, t.id_decl, False)
        nt.successor = True
        nt.cols, nt.decl = list(t.cols), dict(t.decl)
        self.tables[name] = nt
        out.append(self.exec_step(nt.create_sql(), (), "ddl:create-table"))
        cols, seq = self.fresh_rows(nt, n)
        out.append(self.many_step(f"INSERT INTO {name} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})",
                                  seq, "bulk load"))
        out += self.index_steps(nt, ["kind"], "ddl:create-index")
        out += look("archive:after", nt)
        if self.chance(0.5):
            out.append(Step({"op": "method", "conn": "w", "name": "persist_col_indexes"}, "persist"))
        out += self.reopen()
        out += self.open_reader()
        out += look("archive:reopened", nt)
        return out

    # ---- DDL
    def ddl(self):
        t = self.main
        k = self.r()
        if k < 0.3:
            cols = [c for c in t.cols if c not in t.indexes.values()]
            if self.chance(0.1):
                cols = ["knd", "nosuch"]
            col = self.pick(cols or ["kind"])
            out = []
            if self.chance(0.5):
                # A statement before it lends the indexes made so far.
                out.append(self.exec_step(f"SELECT id, {col} FROM {t.name} ORDER BY {col} LIMIT ?",
                                          [1 + self.rng.randrange(20)], "select:order-before-index"))
                t.late_index = bool(t.indexes)
            return out + self.index_steps(t, [col], "ddl:create-index")
        if k < 0.6:
            t.extra += 1
            c = f"extra{t.extra}"
            t.cols.append(c)
            t.decl[c] = self.pick(["TEXT", "INTEGER", "REAL", ""])
            out = [self.exec_step(f"ALTER TABLE {t.name} ADD COLUMN {c} {t.decl[c]}".rstrip(), (), "ddl:add-column")]
            if self.chance(0.5):
                out.append(self.exec_step(f"UPDATE {t.name} SET {c} = ? WHERE kind = ?",
                                          [self.v_col("n"), self.pick(KINDS)], "update"))
            if self.chance(0.4):
                out += self.index_steps(t, [c], "ddl:create-index")
            return out
        if k < 0.6 and len(t.cols) > 3:
            idx = [c for c in t.indexes.values() if c in t.cols and c != "id"]
            c = self.pick(idx) if idx and self.chance(0.8) else self.pick([c for c in t.cols if c != "id"])
            t.cols.remove(c)
            return [self.exec_step(f"ALTER TABLE {t.name} DROP COLUMN {c}", (), "ddl:drop-column")]
        if k < 0.85:
            return self.recreate(rename=self.chance(0.5))
        if k < 0.92:
            return [self.exec_step("VACUUM", (), "ddl:vacuum")]
        return [self.exec_step(t.create_sql().replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS"), (),
                               "ddl:create-exists")]

    def recreate(self, rename):
        """The table moves aside (or goes), and one of its name and columns
        takes its place, with rows and indexes of its own."""
        t = self.main
        name = t.name
        out = []
        if rename:
            self.old_tables += 1
            old = f"{name}_old{self.old_tables}"
            out.append(self.exec_step(f"ALTER TABLE {name} RENAME TO {old}", (), "ddl:rename"))
            t.name = old
            self.tables[old] = t
        else:
            out.append(self.exec_step(f"DROP TABLE {name}", (), "ddl:drop-table"))
        nt = self.new_table(name, like=t)
        nt.successor = True
        nt.next = t.next if self.chance(0.5) else 0  # the same ids, or others
        self.tables[name] = nt
        self.main = nt
        out.append(self.exec_step(nt.create_sql(), (), "ddl:create-table"))
        out.append(self.bulk(nt, self.pick([5, 50, 400, 1500])))
        out += self.index_steps(nt, sorted(set(t.indexes.values()) & set(nt.cols)) or ["kind"], "ddl:create-index")
        out += self.reader_round(nt)
        return out

    # ---- readers
    def reader_select(self, t, slot, refresh):
        s, tag = self.select(t, for_reader=True)
        return Step({"op": "exec", "conn": slot, "sql": s.text(), "params": s.params,
                     **({"refresh": True} if refresh else {})}, "reader:" + tag, 1, s.facts)

    def reader_round(self, t):
        out = []
        for slot in sorted(self.readers):
            if self.chance(0.7):
                out.append(self.reader_select(t, slot, refresh=True))
        return out

    def open_reader(self):
        slot = self.rng.randrange(3)
        self.readers.add(slot)
        return [Step({"op": "open_reader", "slot": slot}, "reader:open")]

    def reopen(self):
        self.in_txn = False
        out = [Step({"op": "close_writer"}, "reopen:close"), Step({"op": "open_writer"}, "reopen:open"),
               Step({"op": "dump", "conn": "w"}, "reopen:dump")]
        return out

    # ---- the history
    def setup(self):
        out = [Step({"op": "open_writer"}, "open")]
        t = self.new_table(self.pick(["notes", "memories", "m"]))
        self.tables[t.name] = t
        self.main = t
        if self.chance(0.5):
            self.wal = True
            out.append(self.exec_step("PRAGMA journal_mode = WAL", (), "pragma:journal"))
        out.append(self.exec_step(t.create_sql(), (), "ddl:create-table"))
        share = 0 if self.chance(0.35) else 0.3
        early = [c for c in ("kind", "topic", "score", "n", "created", "id") if self.chance(share)]
        out += self.index_steps(t, early, "ddl:create-index")
        n = self.pick([200, 900, 1500, 3000, 3000, 6000])
        done = 0
        while done < n:  # in a few executemany calls, as a service imports
            part = min(n - done, self.pick([500, 1500, 3000]))
            out.append(self.bulk(t, part))
            done += part
        out += self.gaps(t)
        if not early and self.chance(0.6):
            # Readers are up before the table gets its first declared index.
            out += self.write_then_read(t)
        if self.chance(0.3):
            other = Table("s", self.pick(ID_SHAPES), False)
            self.tables["s"] = other
            out.append(self.exec_step(other.create_sql(), (), "ddl:create-table"))
            out += self.index_steps(other, ["kind", "score"], "ddl:create-index")
            out.append(self.bulk(other, self.pick([30, 300])))
        return out

    def step(self):
        rng = self.rng
        t = self.main if self.chance(0.85) or len(self.tables) == 1 else self.pick(list(self.tables.values()))
        if self.in_txn:
            self.txn_age += 1
            if self.txn_age > 3 + rng.randrange(12):
                sql = self.pick(["COMMIT", "COMMIT", "ROLLBACK", "commit()", "rollback()"])
                self.in_txn = False
                if sql.endswith("()"):
                    return [Step({"op": "method", "conn": "w", "name": sql[:-2]}, "txn:method")]
                return [self.exec_step(sql, (), "txn")]
        k = rng.random() * 100
        if k < 38:
            s, tag = self.select(t)
            return [self.exec_step(s.text(), s.params, tag, facts=s.facts)]
        if k < 53:
            if not self.readers:
                return self.open_reader()
            slot = self.pick(sorted(self.readers))
            return [self.reader_select(t, slot, refresh=self.chance(0.6))]
        if k < 55:
            if not self.readers:
                return self.open_reader()
            return [Step({"op": "refresh", "slot": self.pick(sorted(self.readers))}, "reader:refresh")]
        if k < 57:
            return self.open_reader()
        if k < 67:
            st = self.insert(t)
            st.facts["successor"] = t.successor
            return [st]
        if k < 74:
            s, tag = self.update(t)
            return [self.exec_step(s.text(), s.params, tag, facts={"successor": t.successor})]
        if k < 78:
            s, tag = self.delete(t)
            return [self.exec_step(s.text(), s.params, tag, facts={"successor": t.successor})]
        if k < 83:
            st = self.many(t)
            st.facts["successor"] = t.successor
            return [st]
        if k < 86:
            if self.in_txn:
                return [self.exec_step(self.pick(["COMMIT", "ROLLBACK", "BEGIN"]), (), "txn")]
            self.in_txn = True
            self.txn_age = 0
            return [self.exec_step(self.pick(["BEGIN", "BEGIN", "BEGIN IMMEDIATE", "BEGIN DEFERRED"]), (), "txn")]
        if k < 89.5:
            return self.ddl()
        if k < 90.5:
            return [Step({"op": "method", "conn": "w", "name": "persist_col_indexes"}, "persist")] + \
                (self.reopen() if self.chance(0.5) else [])
        if k < 91.5:
            return self.reopen()
        if k < 92.5:
            # A run of spaces between words only where the statement changes
            # nothing: a build that reads it and one that ignores it then
            # differ in that answer alone.
            sql = self.pick(["PRAGMA journal_mode = WAL", "PRAGMA  journal_mode", "PRAGMA journal_mode=wal",
                             "PRAGMA journal_mode = DELETE", "PRAGMA journal_mode", "PRAGMA\tjournal_mode = WAL"])
            if "WAL" in sql.upper() and "=" in sql:
                self.wal = True
            return [self.exec_step(sql, (), "pragma:journal")]
        if k < 93:
            sql = self.pick(["PRAGMA busy_timeout", "PRAGMA  busy_timeout", "PRAGMA busy_timeout = 100",
                             f"PRAGMA table_info({t.name})", f"PRAGMA index_list({t.name})",
                             "PRAGMA  cache_size = 500", "SELECT name, tbl_name FROM sqlite_master"])
            return [self.exec_step(sql, (), "pragma:other")]
        if k < 94.2:
            if self.busy_on:
                return self.busy(self.main)
            return self.write_then_read(self.main)
        if k < 94.35:
            return self.archive()
        if k < 94.45:
            return self.write_then_read(self.main)
        if k < 94.5:
            stmts, facts = [], []
            for _ in range(3):
                s, _tag = self.select(self.main)
                stmts.append((s.text(), s.params))
                facts.append(s.facts)
            return [Step({"op": "proc_reader", "stmts": stmts}, "reader:process", 3, {"each": facts})]
        if k < 95:
            if not self.readers:
                return self.open_reader()
            slot = self.pick(sorted(self.readers))
            self.readers.discard(slot)
            return [Step({"op": "close_reader", "slot": slot}, "reader:close")]
        # The writer's statement, then every reader refreshes and reads.
        s, tag = self.select(t)
        return [self.exec_step(s.text(), s.params, tag, facts=s.facts)] + self.reader_round(t)

    def __iter__(self):
        yield from self.setup()
        made = 0
        while made < self.steps:
            for st in self.step():
                if st.msg["op"] == "exec":
                    self.note_txn(st.msg["sql"])
                made += 1
                yield st
        # The tables as they stand, through the writer, then as a fresh
        # reader sees them after the writer closed.
        yield Step({"op": "dump", "conn": "w"}, "final:dump-writer")
        yield Step({"op": "close_writer"}, "final:close")
        yield Step({"op": "open_reader", "slot": 9}, "final:open-reader")
        yield Step({"op": "dump", "conn": 9}, "final:dump-reader")
        yield Step({"op": "open_writer"}, "final:reopen")
        yield Step({"op": "dump", "conn": "w"}, "final:dump-reopened")


# ------------------------------------------------------------------- driver


class WorkerProc:
    def __init__(self, build, tmp, env_extra):
        env = dict(os.environ)
        env.update(env_extra)
        env["PYTHONPATH"] = build_path(build)
        self.build = build
        self.err = open(tmp + ".stderr", "ab")
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", tmp],
                                  cwd=os.path.dirname(tmp), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, env=env)
        hello = self.recv(120)
        self.bounded = hello["bounded"]

    def send(self, m):
        send(self.p.stdin, m)

    def recv(self, timeout):
        fd = self.p.stdout.fileno()
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            raise TimeoutError
        return recv(self.p.stdout)

    def stop(self):
        try:
            send(self.p.stdin, {"op": "quit"})
            self.p.stdin.close()
            self.p.wait(10)
        except Exception:
            self.p.kill()
            self.p.wait()
        self.err.close()


def short(ans, limit=1200):
    s = repr(ans)
    return s if len(s) <= limit else s[:limit] + f"... ({len(s)} chars)"


def differing(a, b):
    """The fields of two answers that differ."""
    out = []
    ra, rb = a.get("res"), b.get("res")
    if ra != rb:
        if not isinstance(ra, tuple) or not isinstance(rb, tuple) or ra[0] != rb[0]:
            out.append("outcome")
        elif ra[0] == "err":
            out.append("error class" if ra[1] != rb[1] else "error message")
        elif ra[0] == "ok" and len(ra) == 5:
            for i, f in ((1, "description"), (2, "rows"), (3, "rowcount"), (4, "lastrowid")):
                if ra[i] != rb[i]:
                    if f == "rows" and sorted(map(repr, ra[2])) == sorted(map(repr, rb[2])):
                        f = "row order"
                    out.append(f)
        else:
            out.append("answer")
    if a.get("refresh") != b.get("refresh"):
        out.append("refresh")
    if a.get("txn") != b.get("txn"):
        out.append("in_transaction")
    return out


def first_diff_rows(a, b):
    """Where two row lists part, for the report."""
    ra, rb = a.get("res"), b.get("res")
    if not (isinstance(ra, tuple) and isinstance(rb, tuple) and ra[0] == rb[0] == "ok"):
        return None
    if len(ra) == 2 and isinstance(ra[1], list) and ra[1] and isinstance(ra[1][0], tuple) and len(ra[1][0]) == 3:
        for (ta, ca, xa), (tb, cb, xb) in zip(ra[1], rb[1]):
            if (ta, ca, xa) != (tb, cb, xb):
                sa, sb = set(map(repr, xa)), set(map(repr, xb))
                return {"table": ta, "columns": (ca, cb), "rows": (len(xa), len(xb)),
                        "only_a": sorted(sa - sb)[:5], "only_b": sorted(sb - sa)[:5]}
        return {"tables": ([x[0] for x in ra[1]], [x[0] for x in rb[1]])}
    if len(ra) == 5:
        xa, xb = ra[2], rb[2]
        sa, sb = set(map(repr, xa)), set(map(repr, xb))
        i = next((i for i, (p, q) in enumerate(zip(xa, xb)) if p != q), min(len(xa), len(xb)))
        return {"rows": (len(xa), len(xb)), "first_differing_index": i, "only_a": sorted(sa - sb)[:5],
                "only_b": sorted(sb - sa)[:5]}
    return None


def is_nan_answer(res):
    return isinstance(res, tuple) and res[0] == "ok" and len(res) == 5 and res[2] == [(("R", "nan"),)]


def name_rows(facts, ra, rb, reader):
    """A name for two answers that differ in their rows, from what the
    generator knew of the statement: the known faults' shapes."""
    xa, xb = ra[2], rb[2]
    if facts.get("window") and (xa[:len(xb)] == xb or xb[:len(xa)] == xa):
        return f"paging: a window without WHERE or ORDER BY loses rows ({'B' if len(xb) < len(xa) else 'A'} gave fewer)"
    if facts.get("order_keys_lacking_index"):
        empty = "B" if not xb else "A" if not xa else "neither"
        return f"ORDER BY a declared index column the table lacks (empty answer: {empty})"
    if facts.get("successor") and (reader or facts.get("reopened")):
        # Stale indexes read other rows first; whatever else differs follows.
        return ("successor: a table made under a renamed or dropped table's name, answered from its "
                "predecessor's indexes")
    if (facts.get("minmax") or facts.get("minmax_queries")) and (is_nan_answer(ra) or is_nan_answer(rb)):
        return f"MIN/MAX over a NaN depends on the rows read first ({'B' if is_nan_answer(rb) else 'A'} gave NaN)"
    if facts.get("successor"):
        return ("successor: a table made under a renamed or dropped table's name, answered from its "
                "predecessor's indexes")
    if reader and facts.get("id_probe"):
        return "stale reader: a reader's id lookup misses rows"
    return "not named: look at it"


# Columns the histories fill with NaN beside numbers.
NAN_COLUMNS = re.compile(r"\b(score|x)\b")


def mended_shape(st, a, b, fields):
    """The differences the build after 72185ba makes on purpose, from the
    statement and the rows that differ: WHERE compares NaN as ORDER BY
    orders it, -0.0 is 0.0 in the column index, and a column index made
    after other statements serves the columns declared now."""
    if not set(fields) <= {"rows", "row order", "rowcount"}:
        return None
    sql = st.msg.get("sql", "")
    where = sql.split(" WHERE ", 1)[1] if " WHERE " in sql else ""
    if not where:
        return None
    params = st.msg.get("params") or [p for row in st.msg.get("seq") or [] for p in row]
    floats = [p for p in params if isinstance(p, float)]
    diff = first_diff_rows(a, b) or {}
    nan = "mended: NaN equals NaN only and sorts after every number (WHERE equality, IN and ranges)"
    if "'nan'" in repr(diff) or any(math.isnan(p) for p in floats):
        return nan
    # The column index's own answer to `c = 0.0` (or -0.0) now holds both
    # zeros: more rows on B, none fewer. NaN, equal to every number before,
    # gave A the rows B lacks.
    zero = (any(p == 0 for p in floats) or re.search(r"[=(,] ?-?0\.0\b", where)) and not re.search(
        r"<|>|!=|NOT IN", where)
    ra, rb = a.get("res"), b.get("res")
    more_on_b = (diff.get("only_b") and not diff.get("only_a")) or (
        fields == ["rowcount"] and isinstance(ra, tuple) and isinstance(rb, tuple) and rb[3] > ra[3])
    if zero and more_on_b:
        return "mended: -0.0 and 0.0 are one value in the column index"
    if NAN_COLUMNS.search(where):
        return nan
    if st.facts.get("late_index"):
        return "mended: a column index made after an ORDER BY probes as one made fresh (cross-kind probes)"
    return None


def name_difference(st, a, b, fields):
    ra, rb = a.get("res"), b.get("res")
    sql = st.msg.get("sql", "")
    if st.msg["op"] in ("exec", "many"):
        mended = mended_shape(st, a, b, fields)
        if mended:
            return mended
    if sql.upper().startswith("PRAGMA") and "  " in sql:
        return "PRAGMA with a run of spaces between its words: one build reads it, the other ignores it"
    if st.tag.startswith("busy:") and "in_transaction" in fields:
        side = "B" if b.get("txn") is True else "A" if a.get("txn") is True else "?"
        return f"busy refusal: a write refused for a reader inside a read leaves a transaction open ({side})"
    if st.msg["op"] == "proc_reader" and isinstance(ra, tuple) and isinstance(rb, tuple) and \
            ra[0] == rb[0] == "ok":
        for sa, sb, facts in zip(ra[1], rb[1], st.facts.get("each", [])):
            if sa != sb:
                if sa[0] == sb[0] == "ok" and sa[1] == sb[1] and sa[3] == sb[3]:
                    return name_rows(facts, sa + (None,), sb + (None,), True)
                return "not named: look at it"
    if fields == ["rows"] or fields == ["row order"]:
        return name_rows(st.facts, ra, rb, st.msg.get("conn") not in (None, "w"))
    if st.facts.get("successor") and set(fields) <= {"rows", "row order", "rowcount", "lastrowid"}:
        return name_rows(st.facts, ra, rb, False)
    return "not named: look at it"


class Run:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        # (tag, fields) -> {"count", "histories", "example"}: differences met
        # while both databases were alike, and those met after they parted.
        self.kinds = collections.OrderedDict()
        self.follow = collections.OrderedDict()
        self.independent = []
        self.shown = set()
        self.firsts = []
        self.statements = 0
        self.steps = 0
        self.histories = 0
        self.skipped = collections.Counter()
        self.emulated = 0
        self.failed_histories = set()
        self.generator_failures = []
        self.partings = {}  # seed -> the step after which the two databases differ
        self.bounded = {}

    def record(self, seed, idx, st, a, b, fields, first, in_sync):
        if fields[0].startswith("harness"):
            name = "a worker died or hung (see its stderr)"
        else:
            name = name_difference(st, a, b, fields)
        key = (name, st.tag, tuple(fields))
        d = {"seed": seed, "step": idx, "tag": st.tag, "fields": fields, "name": name, "msg": st.msg, "a": a,
             "b": b, "where": first_diff_rows(a, b), "in_sync": in_sync}
        with self.lock:
            kinds = self.kinds if in_sync else self.follow
            k = kinds.setdefault(key, {"count": 0, "histories": set(), "example": d})
            k["count"] += 1
            k["histories"].add(seed)
            if in_sync and (seed, key) not in self.shown:
                self.shown.add((seed, key))
                self.independent.append(d)
                print(f"\n=== seed {seed} step {idx}: {st.tag}: {', '.join(fields)} differ"
                      f"{'' if first else ' (not the first in this history)'}\n  looks like: {name}", flush=True)
                print(describe(d), flush=True)
            if first:
                self.firsts.append(d)
                self.failed_histories.add(seed)
        return name


def describe(d):
    m = d["msg"]
    lines = [f"  op: {m['op']}" + (f"  conn: {m.get('conn')}" if "conn" in m else "")]
    if m["op"] == "busy":
        m = m["inner"]
        lines.append(f"  (while a reader holds its lock) {m['op']}")
    if "sql" in m:
        lines.append(f"  statement: {m['sql']}")
        if m.get("params"):
            lines.append(f"  params: {short(m['params'], 400)}")
        if m.get("seq") is not None:
            lines.append(f"  seq ({len(m['seq'])} rows): {short(m['seq'][:3], 400)}")
    if m.get("stmts"):
        lines.append(f"  statements: {short(m['stmts'], 600)}")
    lines.append(f"  A: {short(d['a'])}")
    lines.append(f"  B: {short(d['b'])}")
    if d.get("where"):
        lines.append(f"  where: {short(d['where'], 800)}")
    return "\n".join(lines)


def run_pair(run, seeds, tmp, env_extra):
    args = run.args
    a = b = None
    try:
        for seed in seeds:
            if a is None:
                a = WorkerProc(args.a, os.path.join(tmp, "a"), env_extra)
                b = WorkerProc(args.b, os.path.join(tmp, "b"), env_extra)
                with run.lock:
                    run.bounded = {"a": a.bounded, "b": b.bounded}
            try:
                steps = [Step({"op": "new_history", "name": f"s{seed}"}, "new")] + list(History(seed, args.steps))
            except Exception:
                tb = traceback.format_exc()
                print(f"\n=== seed {seed}: the generator failed\n{tb}", flush=True)
                with run.lock:
                    run.generator_failures.append(seed)
                continue
            first = True
            broke = False
            n_sql = n_steps = 0
            # Whether the two databases still hold the same tables and
            # transaction state: a difference met while they do is one of
            # its own, one met after they parted may follow from that.
            in_sync = True

            def same_state():
                probe = {"op": "state"}
                a.send(probe)
                b.send(probe)
                pa, pb = a.recv(args.step_timeout), b.recv(args.step_timeout)
                return pa == pb

            for idx, st in enumerate(steps):
                try:
                    a.send(st.msg)
                    b.send(st.msg)
                    ra = a.recv(args.step_timeout)
                    rb = b.recv(args.step_timeout)
                    n_steps += 1
                    n_sql += st.sql_count
                    if ra.get("emulated") or rb.get("emulated"):
                        with run.lock:
                            run.emulated += 1
                    if ra.get("res") == ("skip",) or rb.get("res") == ("skip",):
                        with run.lock:
                            run.skipped[st.msg.get("name", st.tag)] += 1
                        continue
                    fields = differing(ra, rb)
                    if fields and st.facts.get("order_keys"):
                        a.send({"op": "schema", "table": st.facts["table"]})
                        got = a.recv(args.step_timeout)["res"]
                        if got[0] == "ok":
                            lacking = set(got[2]) - set(got[1])
                            st.facts["order_keys_lacking_index"] = [k for k in st.facts["order_keys"]
                                                                    if k in lacking]
                    if fields:
                        name = run.record(seed, idx, st, ra, rb, fields, first, in_sync)
                        first = False
                        # Once parted, for good: readers' snapshots and the
                        # commits that made them may differ too.
                        if in_sync and not same_state():
                            in_sync = False
                            with run.lock:
                                run.partings[seed] = (idx, st.tag, name)
                except (TimeoutError, EOFError, BrokenPipeError) as e:
                    what = "a step took too long" if isinstance(e, TimeoutError) else "a worker died"
                    dead = {"res": ("err", "harness", what)}
                    for w, side in ((a, "A"), (b, "B")):
                        if w.p.poll() is not None:
                            dead[side] = f"exit {w.p.returncode}"
                    run.record(seed, idx, st, dead, dead, ["harness: " + what], first, in_sync)
                    broke = True
                    break
            with run.lock:
                run.statements += n_sql
                run.steps += n_steps
                run.histories += 1
                done = run.histories
            if args.progress:
                print(f"[history {done}: seed {seed}, {n_steps} steps]", file=sys.stderr, flush=True)
            if broke:
                for w in (a, b):
                    w.p.kill()
                    w.p.wait()
                    w.err.close()
                a = b = None
            else:
                for w in (a, b):
                    w.send({"op": "end_history"})
                    w.recv(args.step_timeout)
    finally:
        for w in (a, b):
            if w is not None:
                w.stop()


def parse_seeds(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out += list(range(int(lo), int(hi) + 1))
        elif part:
            out.append(int(part))
    return out


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required="--print-history" not in sys.argv,
                    help="the first build's python directory (the one before)")
    ap.add_argument("--b", required="--print-history" not in sys.argv,
                    help="the second build's python directory")
    ap.add_argument("--seeds", default="1-48", help="seeds: 1-48, or 3,7,9-12")
    ap.add_argument("--steps", type=int, default=2500, help="steps of each history after its setup")
    ap.add_argument("--jobs", type=int, default=2, help="pairs of workers at once")
    ap.add_argument("--step-timeout", type=float, default=300, help="seconds a step may take")
    ap.add_argument("--publish-interval-ms", default="0",
                    help="ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS for the workers (0 makes index publication "
                         "independent of timing)")
    ap.add_argument("--json", help="write every difference found to this file")
    ap.add_argument("--progress", action="store_true")
    ap.add_argument("--print-history", type=int, metavar="SEED",
                    help="print the steps of one history (numbered as in the reports) and stop")
    args = ap.parse_args()
    if args.print_history is not None:
        for idx, st in enumerate(History(args.print_history, args.steps), start=1):
            m = st.msg
            if m["op"] == "busy":
                m = dict(m["inner"], busy=True)
            seq = m.get("seq")
            shown = {k: v for k, v in m.items() if k != "seq"}
            if seq is not None:
                shown["seq"] = f"{len(seq)} rows, first {short(seq[:2], 300)}"
            print(idx, st.tag, short(shown, 1500))
        return 0
    seeds = parse_seeds(args.seeds)
    run = Run(args)
    env_extra = {"ZARVI_FSYNC_MODE": "fast", "ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS": args.publish_interval_ms}
    env_extra.pop("ZARVI_LEAF_MAX_CELLS", None)
    os.environ.pop("ZARVI_LEAF_MAX_CELLS", None)  # the default leaf size
    start = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="compare-builds-")
    try:
        jobs = max(1, min(args.jobs, len(seeds)))
        threads = []
        for j in range(jobs):
            d = os.path.join(tmp, f"pair{j}")
            os.makedirs(d)
            th = threading.Thread(target=run_pair, args=(run, seeds[j::jobs], d, env_extra))
            th.start()
            threads.append(th)
        for th in threads:
            th.join()
        for j in range(jobs):
            for side in ("a", "b"):
                p = os.path.join(tmp, f"pair{j}", side + ".stderr")
                if os.path.exists(p) and os.path.getsize(p):
                    with open(p, errors="replace") as f:
                        tail = f.read()[-2000:]
                    print(f"\n[stderr of worker {side} of pair {j}]\n{tail}", file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    took = time.monotonic() - start
    print("\n===== summary")
    print(f"A: {os.path.abspath(args.a)}   (bounded wait for a reader: {run.bounded.get('a')})")
    print(f"B: {os.path.abspath(args.b)}   (bounded wait for a reader: {run.bounded.get('b')})")
    print(f"histories: {run.histories}   steps: {run.steps}   statements (per build): {run.statements}   "
          f"time: {took:.0f} s")
    if run.emulated:
        print(f"busy steps a build without the bounded wait answered as refused without running: {run.emulated}")
    if run.generator_failures:
        print(f"histories the generator failed to make (a fault of this script): {run.generator_failures}")
    if run.skipped:
        print(f"steps skipped (a build lacks the method): {dict(run.skipped)}")
    n_ind = sum(k["count"] for k in run.kinds.values())
    n_fol = sum(k["count"] for k in run.follow.values())
    print(f"histories with a difference: {len(run.failed_histories)}   differences: {n_ind + n_fol} "
          f"({n_ind} while both databases were alike, {n_fol} after they parted)")

    def table(title, kinds):
        if not kinds:
            return
        print(title)
        names = collections.defaultdict(list)
        for (name, tag, fields), k in kinds.items():
            names[name].append((tag, fields, k))
        for name, got in sorted(names.items(), key=lambda kv: -sum(k["count"] for _, _, k in kv[1])):
            print(f"  {name}: {sum(k['count'] for _, _, k in got)}")
            for tag, fields, k in sorted(got, key=lambda x: -x[2]["count"]):
                hs = sorted(k["histories"])
                print(f"      {tag}; {', '.join(fields)}: {k['count']} in {len(hs)} histories (seeds {hs[:8]})")

    table("differences met while both databases were alike, by kind (step; what differed): count, histories",
          run.kinds)
    if run.partings:
        print("histories whose databases parted (tables or transaction state), at the difference of:")
        why = collections.Counter(name for _, _, name in run.partings.values())
        for name, n in why.most_common():
            seeds = sorted(s for s, v in run.partings.items() if v[2] == name)
            print(f"  {name}: {n} (seeds {seeds[:12]})")
    table("differences met after the databases parted (may follow from an earlier one), by kind:", run.follow)
    if args.json:
        def enc(o):
            if isinstance(o, (bytes, bytearray)):
                return o.hex()
            if isinstance(o, set):
                return sorted(o)
            return repr(o)

        def listed(kinds):
            return [{"name": n, "tag": t, "fields": list(fl), "count": k["count"],
                     "histories": sorted(k["histories"]), "example": k["example"]} for (n, t, fl), k in kinds.items()]
        with open(args.json, "w") as f:
            json.dump({"a": os.path.abspath(args.a), "b": os.path.abspath(args.b), "histories": run.histories,
                       "steps": run.steps, "statements": run.statements, "seconds": took,
                       "independent": run.independent, "partings": run.partings, "firsts": run.firsts,
                       "kinds": listed(run.kinds),
                       "follow_on_kinds": listed(run.follow)}, f, default=enc, indent=1)
    return 1 if run.kinds or run.follow or run.generator_failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""The SQL case files of tests/data run through the Python surface.

Connection sessions (db, open, close, touch, exec, many, commit, rollback)
run through yqe_mcp_native.engine and must print what the engine connection
prints; `state` records look inside the connection and are skipped, as are
exec records with `refused` (a raw adapter's gate answers those). Setups
made of DDL only, and the query and txn records after them, run through one
writer Connection as the engine-level runner's connection harness does;
setups that store rows straight into the trees cannot be made through SQL
and their records are skipped.
"""
import decimal
import math
import os

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

KIND = {host.IntegrityError: "Integrity", host.ProgrammingError: "Programming",
        engine.SnapshotFenceError: "SnapshotFence"}


def read_records(path):
    records, cur, state = [], None, "between"
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f.read().split("\n"), 1):
            if state == "between":
                if not line or line.startswith("#"):
                    continue
                cur, state = {"line": n, "directive": line, "input": [], "expected": []}, "input"
            elif state == "input":
                if line == "----":
                    state = "expected"
                else:
                    cur["input"].append(line)
            elif line:
                cur["expected"].append(line)
            else:
                records.append(cur)
                state = "between"
    if state == "expected":
        records.append(cur)
    return records


def split_values(s):
    out, cur, quoted = [], "", False
    for c in s:
        if c == "'":
            quoted = not quoted
        if c == "," and not quoted:
            out.append(cur.strip(" "))
            cur = ""
        else:
            cur += c
    if cur or out:
        out.append(cur.strip(" "))
    return out


def parse_value(s):
    if s == "NULL":
        return None
    if len(s) >= 2 and s[0] == "'" and s[-1] == "'":
        return s[1:-1].replace("''", "'")
    if s.startswith("x'"):
        return bytes.fromhex(s[2:-1])
    if s.endswith("r"):
        return float(s[:-1])
    return int(s)


def real_text(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    t = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, t.digits))
    point, n = len(digits) + t.exponent, len(digits)
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= n:
        return sign + digits + "0" * (point - n)
    return sign + digits[:point] + "." + digits[point:]


def render_value(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "x'" + v.hex() + "'"
    if isinstance(v, str):
        return "'" + v + "'"
    if isinstance(v, float):
        return real_text(v) + "r"
    return str(v)


def error_line(e):
    kind = KIND.get(type(e))
    text = e.args[0]
    if kind is None:
        if type(e) is host.DatabaseError:
            kind = "Corruption"
        elif text.startswith("storage io error: "):
            kind = "Io"
        else:
            kind = "Operational"  # also OperationalAlt: the Python class is the same
    return kind, text


def render(run, write_form=False):
    try:
        cur = run()
    except host.DatabaseError as e:
        return error_line(e)
    if not cur.description:
        if write_form:
            return f"rows {cur.rowcount} lastrowid {'NULL' if cur.lastrowid is None else cur.lastrowid}"
        return f"rowcount {cur.rowcount}" + ("" if cur.lastrowid is None else f" lastrowid {cur.lastrowid}")
    lines = [" | ".join(d[0] for d in cur.description)]
    lines += [" | ".join(render_value(v) for v in row) for row in cur.fetchall()]
    return "\n".join(lines)


def matches(actual, expected):
    if isinstance(actual, tuple):  # an error: OperationalAlt shares OperationalError
        kind, text = actual
        want = expected
        if not want.startswith("error "):
            return False
        want_kind, want_text = want[6:].split(": ", 1)
        if want_kind == "OperationalAlt":
            want_kind = "Operational"
        return (kind, text) == (want_kind, want_text)
    return actual == expected


def read_call(lines):
    params, named, batch, sql, other = [], None, [], [], []
    for line in lines:
        head = line.split(" ", 1)[0]
        if head == "params":
            params = [parse_value(v) for v in split_values(line[7:])]
        elif head == "named":
            named = {}
            for item in split_values(line[6:]) if len(line) > 5 else []:
                k, v = item.split("=", 1)
                named[k] = parse_value(v)
        elif head == "batch":
            batch.append([parse_value(v) for v in split_values(line[6:])])
        elif head in ("index", "ordered", "counters", "conflict", "check", "gen", "refused"):
            other.append(line)
        else:
            sql.append(line.replace("\\t", "\t"))
    return params if named is None else named, batch, "\n".join(sql), other


class Runner:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.serial = 0
        self.dir = None
        self.conns = {}
        self.setup_conn = None

    def close_all(self):
        self.conns.clear()  # destroyed: no rollback, no flush
        if self.setup_conn is not None:
            self.setup_conn.close()
            self.setup_conn = None

    def session(self, r):
        w = r["directive"].split()
        d = w[0]
        if d == "db":
            self.conns.clear()
            self.serial += 1
            self.dir = self.tmp_path / f"db{self.serial}"
            self.dir.mkdir()
            return "ok"
        if d == "touch":
            (self.dir / w[1]).write_bytes(b"")
            return "ok"
        if d == "open":
            ro = len(w) > 2 and w[2] == "readonly"
            file = w[-1] if len(w) > (3 if ro else 2) else "cases.db"
            path = str(self.dir / file)
            try:
                self.conns[w[1]] = (engine.Connection.open_read_only if ro else engine.Connection.open)(path)
            except host.DatabaseError as e:
                return error_line(e)
            return "ok"
        c = self.conns[w[1] if len(w) > 1 else "main"]
        if d == "close":
            del self.conns[w[1] if len(w) > 1 else "main"]
            return "ok"
        if d == "exec":
            params, _, sql, _ = read_call(r["input"])
            return render(lambda: c.execute(sql, params))
        if d == "many":
            rows = [[parse_value(v) for v in split_values(line[4:])] if len(line) > 4 else []
                    for line in r["input"] if line.startswith("row")]
            sql = "\n".join(line for line in r["input"] if not line.startswith("row"))
            return render(lambda: c.executemany(sql, rows))
        if d in ("commit", "rollback"):
            try:
                getattr(c, d)()
            except host.DatabaseError as e:
                return error_line(e)
            return "ok"
        raise AssertionError(d)

    def setup(self, r):
        self.close_all()
        self.serial += 1
        d = self.tmp_path / f"setup{self.serial}"
        d.mkdir()
        self.setup_conn = engine.Connection.open(str(d / "cases.db"))
        out = []
        self.setup_conn.execute("BEGIN")
        for i, line in enumerate(r["input"], 1):
            try:
                self.setup_conn.execute(line)
            except host.DatabaseError as e:
                out.append(f"error {i}: {e.args[0]}")
        self.setup_conn.execute("COMMIT")
        return "\n".join(out) or "ok"

    def query(self, r):
        params, batch, sql, other = read_call(r["input"])
        c = self.setup_conn
        for line in other:
            w = line.split()
            if w[0] in ("index", "ordered"):
                for col in w[2:]:
                    c.execute(f"CREATE INDEX IF NOT EXISTS cases_{w[1]}_{col} ON {w[1]} ({col})")
        return render(lambda: c.executemany(sql, batch) if batch else c.execute(sql, params), write_form=True)

    def txn(self, r):
        try:
            self.setup_conn.execute(r["input"][0] if r["input"] else "")
        except host.DatabaseError as e:
            return "error: " + e.args[0]
        return "ok"


SESSION = {"db", "open", "close", "touch", "exec", "many", "commit", "rollback"}
LINE_FILTER = ("counters: ", "check ", "gen ")


def runs_through_python(record):
    head = record["directive"].split()[0]
    if head in SESSION:
        return True
    return head == "setup" and not any(line.startswith(("row ", "series ")) for line in record["input"])


def case_files():
    """The files with at least one record that runs through Python."""
    return sorted(f for f in os.listdir(DATA)
                  if f.endswith(".test") and any(map(runs_through_python, read_records(os.path.join(DATA, f)))))


@pytest.mark.parametrize("name", case_files())
def test_case_file_through_python(name, tmp_path):
    runner = Runner(tmp_path)
    ran, failures = 0, []
    skip_chain = False
    for r in read_records(os.path.join(DATA, name)):
        head = r["directive"].split()[0]
        expected = "\n".join(line for line in r["expected"] if not line.startswith(LINE_FILTER))
        if head in SESSION:
            if head == "exec" and "refused" in r["input"]:
                continue
            actual = runner.session(r)
        elif head == "setup":
            skip_chain = not runs_through_python(r)
            if skip_chain:
                runner.close_all()
                continue
            actual = runner.setup(r)
        elif head in ("query", "txn"):
            if skip_chain or runner.setup_conn is None:
                continue
            actual = runner.query(r) if head == "query" else runner.txn(r)
        else:
            continue
        ran += 1
        if not matches(actual, expected):
            failures.append(f"{name}:{r['line']} {r['directive']} {r['input']}\n  expected {expected!r}\n"
                            f"  actual   {actual!r}")
    runner.close_all()
    assert ran > 0
    assert not failures, "\n".join(failures)

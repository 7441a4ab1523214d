"""Bind parameters, result values, Row access, cursor fetching and the error-class mapping."""
import datetime
import sys
import types

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.25


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


@pytest.fixture
def kv(conn):
    conn.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB)")
    return conn


def roundtrip(conn, value):
    conn.execute("DELETE FROM kv")
    conn.execute("INSERT INTO kv (k, v) VALUES (?, ?)", ("key", value))
    return conn.execute("SELECT v FROM kv WHERE k = ?", ["key"]).fetchone()[0]


# (parameter, value read back)
BINDS = [
    (None, None),
    (True, 1),
    (False, 0),
    (2.5, 2.5),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (2**63, 9223372036854775808.0),
    (Indexable(7), 7),
    (Floaty(), 0.25),
    ("text", "text"),
    (StrSub("sub"), "sub"),
    (b"\x00\xff", b"\x00\xff"),
    (BytesSub(b"ab"), b"ab"),
    (datetime.datetime(2024, 5, 6, 7, 8, 9), "2024-05-06 07:08:09"),
    (datetime.datetime(2024, 5, 6, 7, 8, 9, 1500), "2024-05-06 07:08:09.001500"),
    (datetime.date(2024, 5, 6), "2024-05-06"),
]


@pytest.mark.parametrize("param,expected", BINDS, ids=[repr(p) for p, _ in BINDS])
def test_bind_and_read_back(kv, param, expected):
    got = roundtrip(kv, param)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("param,type_name", [
    (10**400, "int"),
    (bytearray(b"x"), "bytearray"),
    (datetime.time(1, 2), "time"),
    ([1], "list"),
    ("\ud800", "str"),  # does not encode as UTF-8
])
def test_unsupported_bind_parameters(kv, param, type_name):
    with pytest.raises(RuntimeError, match=f"^unsupported bind parameter type: {type_name}$"):
        kv.execute("INSERT INTO kv (k, v) VALUES (?, ?)", ("key", param))
    assert kv.execute("SELECT k FROM kv").fetchall() == []


def test_parameter_forms(kv):
    # A str binds its characters; a dict binds names; a non-dict mapping binds its keys.
    kv.execute("INSERT INTO kv (k, v) VALUES (?, ?)", "ab")
    kv.execute("INSERT INTO kv (k, v) VALUES (:k, :v)", {"k": "c", "v": 3})
    kv.execute("INSERT INTO kv (k, v) VALUES (?, ?)", types.MappingProxyType({"d": 0, "e": 0}))
    rows = [tuple(r) for r in kv.execute("SELECT k, v FROM kv ORDER BY k")]
    assert rows == [("a", "b"), ("c", 3), ("d", "e")]
    with pytest.raises(TypeError):
        kv.execute("INSERT INTO kv (k, v) VALUES (?, ?)", {1: "x"})
    with pytest.raises(TypeError):
        kv.execute("SELECT k FROM kv WHERE k = ?", 5)


class PopsOwner:
    """Converts to 7 after removing the last item of the list it sits in."""

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.pop()
        return 7


class ListSub(list):
    pass


def test_sequences_bind_what_their_iterators_yield(kv):
    changing = ["a"]
    changing += [PopsOwner(changing), "dropped before it is reached"]
    for params in [("t", 1), ["l", 2], ListSub(["s", 3]), (x for x in ("g", 4)), changing]:
        kv.execute("INSERT INTO kv (k, v) VALUES (?, ?)", params)
    rows = [tuple(r) for r in kv.execute("SELECT k, v FROM kv ORDER BY v")]
    assert rows == [("t", 1), ("l", 2), ("s", 3), ("g", 4), ("a", 7)]


def test_executemany_rows_bind_positionally_and_convert_first(kv):
    cur = kv.executemany("INSERT INTO kv (k, v) VALUES (?, 0)", [("1",), ["2"], {"k": 0}])
    assert cur.rowcount == 3
    assert [r[0] for r in kv.execute("SELECT k FROM kv ORDER BY k")] == ["1", "2", "k"]
    # A bad later row means no row runs.
    with pytest.raises(RuntimeError, match="unsupported bind parameter type: bytearray"):
        kv.executemany("INSERT INTO kv (k, v) VALUES (?, 0)", [("x",), (bytearray(),)])
    with pytest.raises(TypeError):
        kv.executemany("INSERT INTO kv (k, v) VALUES (?, 0)", [("y",), 5])
    assert kv.execute("SELECT COUNT(*) FROM kv").fetchone()[0] == 3


@pytest.fixture
def ab_row(conn):
    conn.execute("CREATE TABLE r (a INTEGER, b TEXT)")
    conn.execute("INSERT INTO r (a, b) VALUES (1, 'x')")
    return conn.execute("SELECT a, b FROM r").fetchone()


@pytest.mark.parametrize("key,expected", [
    (0, 1), (-1, "x"), (1, "x"), (-2, 1), (True, "x"), (Indexable(0), 1), ("a", 1), ("b", "x"),
    (2, IndexError("row index out of range")),
    (-3, IndexError("row index out of range")),
    ("B", KeyError("B")),
    (1.0, TypeError("row index must be an int or a column name")),
    (slice(0, 1), TypeError("row index must be an int or a column name")),
    (2**64, TypeError("row index must be an int or a column name")),
    (None, TypeError("row index must be an int or a column name")),
])
def test_row_access(ab_row, key, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            ab_row[key]
        assert info.value.args == expected.args
    else:
        assert ab_row[key] == expected


def test_row_sequence_behaviour(ab_row):
    assert type(ab_row) is engine.Row
    assert len(ab_row) == 2 and list(ab_row) == [1, "x"] and ab_row.keys() == ["a", "b"]
    assert "x" in ab_row and "a" not in ab_row  # membership tests values


def test_duplicate_column_names_give_the_first(conn):
    conn.execute("CREATE TABLE d (a INTEGER, b INTEGER)")
    conn.execute("INSERT INTO d (a, b) VALUES (1, 2)")
    row = conn.execute("SELECT a, b AS a FROM d").fetchone()
    assert row.keys() == ["a", "a"] and row["a"] == 1 and row[1] == 2


def test_fresh_cursor(conn):
    cur = conn.cursor()
    assert cur.fetchone() is None and cur.fetchall() == []
    assert cur.description == () and cur.rowcount == -1 and cur.lastrowid is None


def test_fetch_bounds(conn):
    conn.execute("CREATE TABLE f (n INTEGER)")
    conn.executemany("INSERT INTO f (n) VALUES (?)", [(i,) for i in range(5)])
    cur = conn.execute("SELECT n FROM f ORDER BY n")
    assert cur.rowcount == -1
    assert cur.description == (("n", None, None, None, None, None, None),)
    assert [len(cur.fetchmany(2)) for _ in range(4)] == [2, 2, 1, 0]
    cur = conn.execute("SELECT n FROM f ORDER BY n")
    assert cur.fetchmany(0) == []
    assert cur.fetchone()[0] == 0
    assert [r[0] for r in cur.fetchmany(2**64 - 1)] == [1, 2, 3, 4]
    cur = conn.execute("SELECT n FROM f ORDER BY n")
    cur.fetchone()
    assert [r[0] for r in cur] == [1, 2, 3, 4]
    assert cur.fetchone() is None
    cur = conn.execute("SELECT n FROM f ORDER BY n")
    cur.close()
    assert len(cur.fetchall()) == 5
    with pytest.raises(host.ProgrammingError, match="Cannot operate on a closed cursor."):
        cur.execute("SELECT n FROM f")


def test_cursor_execute_replaces_its_result_only_on_success(conn):
    conn.execute("CREATE TABLE f (n INTEGER)")
    conn.execute("INSERT INTO f (n) VALUES (1)")
    cur = conn.cursor()
    assert cur.execute("SELECT n FROM f") is cur
    with pytest.raises(host.OperationalError):
        cur.execute("SELECT n FROM missing")
    assert cur.fetchone()[0] == 1


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("sql,cls,message", [
    ("SELECT n FROM missing", host.OperationalError, None),
    ("INSERT INTO u (id) VALUES ('a')", host.IntegrityError, None),
    ("SELECT id FROM u WHERE id = ?", host.ProgrammingError, None),
    ("BEGIN;", host.OperationalError, None),
    ("COMMIT", host.OperationalError, "cannot commit - no transaction is active"),
])
def test_engine_errors_raise_the_hosts_classes(conn, sql, cls, message):
    conn.execute("CREATE TABLE u (id TEXT PRIMARY KEY)")
    conn.execute("INSERT INTO u (id) VALUES ('a')")
    with pytest.raises(cls) as info:
        conn.execute(sql)
    assert type(info.value) is cls and len(info.value.args) == 1
    if message:
        assert info.value.args == (message,)


def test_storage_io_error_is_operational(db_path, conn):
    with pytest.raises(host.OperationalError) as info:
        engine.Connection.open(db_path)
    assert info.value.args[0].startswith("storage io error: ")
    assert "store is locked: " in info.value.args[0]


def test_readonly_open_of_empty_file_is_database_error(tmp_path):
    empty = tmp_path / "empty.db"
    empty.write_bytes(b"")
    with pytest.raises(host.DatabaseError) as info:
        engine.Connection.open_read_only(str(empty))
    assert type(info.value) is host.DatabaseError
    assert info.value.args[0].startswith("storage corruption: ")


def test_host_module_looked_up_at_every_raise(conn, monkeypatch):
    class Other(Exception):
        pass

    replacement = types.ModuleType("yqe_mcp.errors")
    for name in ("ProgrammingError", "OperationalError", "IntegrityError", "DatabaseError"):
        setattr(replacement, name, Other)
    monkeypatch.setitem(sys.modules, "yqe_mcp.errors", replacement)
    with pytest.raises(Other, match="^cannot commit - no transaction is active$"):
        conn.execute("COMMIT")
    # A class that is not an exception.
    replacement.OperationalError = lambda text: "not an exception"
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        conn.execute("COMMIT")
    # A missing class, then a module that cannot be imported: RuntimeError with the text.
    del replacement.OperationalError
    with pytest.raises(RuntimeError, match="^cannot commit - no transaction is active$"):
        conn.execute("COMMIT")
    monkeypatch.setitem(sys.modules, "yqe_mcp.errors", None)
    with pytest.raises(RuntimeError, match="^cannot commit - no transaction is active$"):
        conn.execute("COMMIT")
    # The fence error keeps the base it was created with.
    assert engine.SnapshotFenceError.__bases__ == (host.OperationalError,)


def test_closed_error_without_host_module_is_runtime_error(db_path, monkeypatch):
    # The closed-object class is looked up once found; before the first such
    # error a missing host module gives RuntimeError. Run in a fresh process
    # so the class is not yet cached.
    import subprocess
    import os
    code = (
        "import sys, yqe_mcp_native.engine as e\n"
        f"c = e.Connection.open({db_path!r}); c.close()\n"
        "sys.modules['yqe_mcp.errors'] = None\n"
        "try:\n    c.commit()\nexcept RuntimeError as ex:\n    print('runtime', ex)\n"
        "del sys.modules['yqe_mcp.errors']\n"
        "import yqe_mcp.errors as h\n"
        "try:\n    c.commit()\nexcept h.ProgrammingError as ex:\n    print('programming', ex)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["runtime Cannot operate on a closed database.",
                                       "programming Cannot operate on a closed database."]

"""Handing built read indexes between connections.

Four roads, each of which must never make a query answer wrongly: the
sidecar file `records.colindex` (any process, at open), an IndexSnapshot
(explicit, same process), publication through the process-wide cache to
readers (after commits, or on request), and a reader's refresh to the newest
snapshot. Whatever is not adopted is built lazily, so every test checks both
that the indexes came over (or did not) and that the rows are still right.

The publication settings are read once per process, so the tests that need
them run in a fresh interpreter.
"""
import json
import os
import struct
import subprocess
import sys
import textwrap
import threading
import zlib

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIDECAR = "records.colindex"

# table -> (query, params, the ids it finds) over the fixtures below.
QUERIES = {
    "t": ("SELECT id FROM t WHERE a = ?", (2,), ["r2"]),
    "u": ("SELECT id FROM u WHERE k = ?", (1,), ["u1", "u4", "u7"]),
}


def found(c, table):
    sql, params, _ = QUERIES[table]
    return sorted(r[0] for r in c.execute(sql, params).fetchall())


def rows_right(c, *tables):
    for table in tables:
        assert found(c, table) == QUERIES[table][2], table


def ready(c, *tables):
    return {t: (c.col_index_ready(t), c.id_index_ready(t)) for t in tables}


def served_without_visiting(c, table):
    c.reset_cells_visited_count()
    rows_right(c, table)
    return c.cells_visited_count() == 0


# ------------------------------------------------------------ minimal CBOR

def cbor_encode(v):
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
            if n < 1 << (8 * size):
                return bytes([major << 5 | info]) + n.to_bytes(size, "big")
        raise OverflowError(n)

    if isinstance(v, bool):
        return b"\xf5" if v else b"\xf4"
    if isinstance(v, int):
        return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, float):
        return b"\xfb" + struct.pack(">d", v)
    if isinstance(v, str):
        return head(3, len(v.encode())) + v.encode()
    if isinstance(v, bytes):
        return head(2, len(v)) + v
    if isinstance(v, (list, tuple)):
        return head(4, len(v)) + b"".join(cbor_encode(x) for x in v)
    if isinstance(v, dict):
        return head(5, len(v)) + b"".join(cbor_encode(k) + cbor_encode(x) for k, x in v.items())
    raise TypeError(type(v))


def cbor_decode(data):
    """Definite lengths only (what the engine writes); arrays come back as tuples so they can be map keys."""
    def item(i):
        major, info = data[i] >> 5, data[i] & 31
        i += 1
        n = info
        if info >= 24:
            size = 1 << (info - 24)
            n, i = int.from_bytes(data[i:i + size], "big"), i + size
        if major == 0:
            return n, i
        if major == 1:
            return -1 - n, i
        if major in (2, 3):
            raw = bytes(data[i:i + n])
            return (raw.decode() if major == 3 else raw), i + n
        if major == 4:
            out = []
            for _ in range(n):
                x, i = item(i)
                out.append(x)
            return tuple(out), i
        if major == 5:
            out = {}
            for _ in range(n):
                k, i = item(i)
                out[k], i = item(i)
            return out, i
        if major == 6:
            return item(i)
        if info in (20, 21):
            return info == 21, i
        fmt = {25: ">e", 26: ">f", 27: ">d"}[info]
        return struct.unpack(fmt, n.to_bytes(struct.calcsize(fmt), "big"))[0], i

    value, end = item(0)
    assert end == len(data)
    return value


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def two_tables(conn, table):
    """t from `table` (index on a) and u (id, k, m) with indexes on k and m."""
    conn.execute("CREATE TABLE u (id TEXT PRIMARY KEY, k INTEGER, m TEXT)")
    conn.execute("CREATE INDEX u_k ON u (k)")
    conn.execute("CREATE INDEX u_m ON u (m)")
    conn.executemany("INSERT INTO u (id, k, m) VALUES (?, ?, ?)",
                     [(f"u{i}", i % 3, f"m{i % 2}") for i in range(9)])
    return conn


@pytest.fixture
def persisted(two_tables, tmp_path):
    """Both tables persisted by a writer that is then closed; the sidecar's path."""
    assert two_tables.persist_col_indexes() is None
    two_tables.close()
    return tmp_path / SIDECAR


@pytest.fixture
def wal(conn):
    """The writer in write-ahead mode: readers then stay on their snapshot until they refresh."""
    conn.execute("PRAGMA journal_mode=WAL")
    return conn


# ------------------------------------------------------------------ sidecar

@pytest.mark.parametrize("opener", [engine.Connection.open, engine.Connection.open_read_only])
def test_persisted_indexes_are_adopted_at_open(persisted, db_path, opener):
    c = opener(db_path)
    try:
        assert ready(c, "t", "u") == {"t": (True, True), "u": (True, True)}
        assert served_without_visiting(c, "t") and served_without_visiting(c, "u")
    finally:
        c.close()


@pytest.mark.parametrize("where", ["beside", "other name", "relative"])
def test_sidecar_sits_in_the_databases_directory(tmp_path, monkeypatch, where):
    monkeypatch.chdir(tmp_path)
    path = {"beside": str(tmp_path / "records.db"), "other name": str(tmp_path / "main.sqlite"),
            "relative": "rel.db"}[where]
    w = engine.Connection.open(path)
    w.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)")
    w.execute("CREATE INDEX t_a ON t (a)")
    w.execute("INSERT INTO t (id, a, b) VALUES ('r2', 2, 'y')")
    w.persist_col_indexes()
    w.close()
    assert sorted(os.listdir(tmp_path)) == sorted([SIDECAR, os.path.basename(path)])
    r = engine.Connection.open_read_only(path)
    assert ready(r, "t") == {"t": (True, True)}
    r.close()


def tables_span(raw):
    """Where the encoded "tables" value lies in a sidecar the engine wrote: last, after its checksum."""
    return raw.index(cbor_encode("tables")) + len(cbor_encode("tables")), len(raw)


def test_sidecar_layout(persisted):
    raw = persisted.read_bytes()
    doc = cbor_decode(raw)
    assert list(doc) == ["format_version", "tables_crc32", "tables"] and doc["format_version"] == 3
    start, end = tables_span(raw)
    assert raw[start:end] == cbor_encode(doc["tables"])
    assert doc["tables_crc32"] == zlib.crc32(raw[start:end])
    assert [e["table"] for e in doc["tables"]] == ["t", "u"]
    for entry, columns, rows in zip(doc["tables"], [("a",), ("k", "m")], [3, 9]):
        assert list(entry)[:7] == ["table", "columns", "generation", "row_count", "index", "id_index",
                                   "ordered_index"]
        assert sorted(entry["columns"]) == list(columns) and entry["row_count"] == rows
        assert entry["index"]["built"] and entry["id_index"]["built"]
        assert entry["ordered_index"] == {"column": "", "map": {}, "built": False}


def test_tables_without_index_columns_give_an_empty_sidecar(conn, tmp_path):
    conn.execute("CREATE TABLE plain (id TEXT PRIMARY KEY, body TEXT)")
    conn.execute("INSERT INTO plain (id, body) VALUES ('p', 'x')")
    conn.persist_col_indexes()
    assert cbor_decode((tmp_path / SIDECAR).read_bytes()) == {"format_version": 3,
                                                              "tables_crc32": zlib.crc32(b"\x80"), "tables": ()}


def test_persist_inside_a_transaction_is_refused(table, conn, tmp_path):
    conn.execute("BEGIN")
    with pytest.raises(host.OperationalError,
                       match="^persist_col_indexes: cannot persist while a transaction is open$"):
        conn.persist_col_indexes()
    assert conn.in_transaction
    assert not (tmp_path / SIDECAR).exists()


def test_persist_on_a_reader_writes_nothing(table, db_path, tmp_path):
    r = engine.Connection.open_read_only(db_path)
    rows_right(r, "t")  # built, so there would be something to write
    assert r.persist_col_indexes() is None
    r.close()
    assert sorted(os.listdir(tmp_path)) == ["records.db"]


def test_persist_reports_a_failed_rename(table, conn, tmp_path):
    (tmp_path / SIDECAR).mkdir()
    with pytest.raises(host.OperationalError, match="^persist_col_indexes: rename error: "):
        conn.persist_col_indexes()
    # The failed replacement takes its temporary file with it.
    assert not os.path.lexists(tmp_path / (SIDECAR + ".tmp"))
    assert (tmp_path / SIDECAR).is_dir()


PLANTED = {
    "hard link": lambda victim, temp: os.link(victim, temp),
    "symbolic link": lambda victim, temp: os.symlink(victim, temp),
    "stale file": lambda victim, temp: temp.write_bytes(b"left by a crash, longer than the sidecar" * 20),
}


@pytest.mark.parametrize("plant", PLANTED)
def test_persist_never_writes_through_the_temporary_name(table, conn, db_path, tmp_path, plant):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    victim.chmod(0o644)
    PLANTED[plant](victim, tmp_path / (SIDECAR + ".tmp"))
    assert conn.persist_col_indexes() is None
    assert victim.read_bytes() == b"keep me" and victim.stat().st_mode & 0o777 == 0o644
    assert not os.path.lexists(tmp_path / (SIDECAR + ".tmp"))
    assert (tmp_path / SIDECAR).stat().st_mode & 0o777 == 0o600
    r = engine.Connection.open_read_only(db_path)
    assert ready(r, "t") == {"t": (True, True)}
    rows_right(r, "t")
    r.close()


@pytest.mark.parametrize("write,extra", [
    ("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')", ["r4"]),
    ("UPDATE t SET a = 2 WHERE id = 'r3'", ["r3"]),  # same row count, newer generation
    ("DELETE FROM t WHERE id = 'r1'", []),
])
def test_a_write_after_persist_is_not_adopted(table, conn, db_path, write, extra):
    conn.persist_col_indexes()
    conn.execute(write)
    conn.close()
    for opener in (engine.Connection.open_read_only, engine.Connection.open):
        c = opener(db_path)
        assert ready(c, "t") == {"t": (False, False)}
        for _ in range(2):
            assert found(c, "t") == sorted(["r2"] + extra)
        assert c.col_index_ready("t")  # built lazily by the second query
        c.close()


def entry(doc, table):
    return next(e for e in doc["tables"] if e["table"] == table)


def drop_keys(*keys):
    def change(e):
        for k in keys:
            del e[k]
    return change


def damage_a_rowid(doc):
    """What a flipped bit in u's index can do: every gate still passes."""
    doc["tables_crc32"] = zlib.crc32(cbor_encode(doc["tables"]))
    index = entry(doc, "u")["index"]
    index["map"] = {key: tuple(r ^ 1 for r in rowids) for key, rowids in index["map"].items()}


# (case, change to the decoded sidecar, what a reader then holds); the
# checksum is then made that of the changed tables, unless a case set it.
BOTH = {"t": (True, True), "u": (True, True)}
NONE = {"t": (False, False), "u": (False, False)}
SEAL = object()
GATES = [
    ("as written", lambda d: None, BOTH),
    ("checksum absent, as earlier writers wrote", lambda d: d.pop("tables_crc32"), BOTH),
    ("checksum of other tables", lambda d: d.update(tables_crc32=zlib.crc32(b"\x80")), NONE),
    ("a rowid damaged after the checksum", damage_a_rowid, NONE),
    ("format_version 2", lambda d: d.update(format_version=2), NONE),
    ("generation ahead", lambda d: entry(d, "t").update(generation=entry(d, "t")["generation"] + 1),
     {"t": (False, False), "u": (True, True)}),
    ("row_count off", lambda d: entry(d, "u").update(row_count=8), {"t": (True, True), "u": (False, False)}),
    ("other column set", lambda d: entry(d, "t").update(columns=["b"]), {"t": (False, False), "u": (True, True)}),
    ("one column less", lambda d: entry(d, "u").update(columns=["k"]), {"t": (True, True), "u": (False, False)}),
    ("columns reordered", lambda d: entry(d, "u").update(columns=["m", "k"]), BOTH),
    ("unknown table", lambda d: entry(d, "t").update(table="gone"), {"t": (False, False), "u": (True, True)}),
    ("extra key", lambda d: entry(d, "u").update(note="skipped"), BOTH),
    ("row_count missing", lambda d: drop_keys("row_count")(entry(d, "u")), NONE),
    ("generation missing", lambda d: drop_keys("generation")(entry(d, "t")), NONE),
    ("no id or ordered index", lambda d: drop_keys("id_index", "ordered_index")(entry(d, "t")),
     {"t": (True, False), "u": (True, True)}),
]


@pytest.mark.parametrize("change,expected", [g[1:] for g in GATES], ids=[g[0] for g in GATES])
def test_sidecar_gate(persisted, db_path, change, expected):
    doc = cbor_decode(persisted.read_bytes())
    doc["tables"] = [dict(e) for e in doc["tables"]]
    doc["tables_crc32"] = SEAL
    change(doc)
    if doc.get("tables_crc32") is SEAL:
        doc["tables_crc32"] = zlib.crc32(cbor_encode(doc["tables"]))
    persisted.write_bytes(cbor_encode(doc))
    r = engine.Connection.open_read_only(db_path)
    assert ready(r, "t", "u") == expected
    rows_right(r, "t", "u")
    r.close()


@pytest.mark.parametrize("opener", [engine.Connection.open, engine.Connection.open_read_only])
def test_an_ordered_index_missing_rows_is_not_adopted(conn, db_path, tmp_path, opener):
    """Earlier writers persisted the ordered index of a column the table lacks empty."""
    conn.execute("CREATE TABLE m (id TEXT PRIMARY KEY, n INTEGER)")
    conn.execute("CREATE INDEX m_kind ON m (kind)")
    conn.executemany("INSERT INTO m (id, n) VALUES (?, ?)", [(f"r{i}", i) for i in range(5)])
    first = [tuple(r) for r in conn.execute("SELECT id FROM m ORDER BY kind LIMIT 2")]
    assert first == [("r0",), ("r1",)]
    assert conn.persist_col_indexes() is None
    conn.close()
    path = tmp_path / SIDECAR
    doc = cbor_decode(path.read_bytes())
    doc["tables"] = [dict(e) for e in doc["tables"]]
    e = entry(doc, "m")
    e["ordered_index"] = dict(e["ordered_index"], map={})
    doc["tables_crc32"] = zlib.crc32(cbor_encode(doc["tables"]))
    path.write_bytes(cbor_encode(doc))
    c = opener(db_path)
    assert ready(c, "m") == {"m": (True, True)}  # the rest of the entry is adopted
    assert [tuple(r) for r in c.execute("SELECT id FROM m ORDER BY kind LIMIT 2")] == first
    c.close()


def test_no_flipped_bit_inside_the_tables_is_adopted(persisted, db_path):
    """Every single-bit flip of the file, each read by a new reader before any query: a flip in the
    tables' bytes makes it adopt nothing; a flip elsewhere that it adopts leaves the tables as written."""
    raw = persisted.read_bytes()
    start, end = tables_span(raw)

    def adopted(data, mtime):
        persisted.unlink()  # a new file: rewriting one in place makes ext4 flush it at close
        persisted.write_bytes(data)
        os.utime(persisted, ns=(0, mtime * 10**9))  # the decode cache keys on size and modification time
        r = engine.Connection.open_read_only(db_path)
        try:
            return ready(r, "t", "u") != NONE
        finally:
            r.close()

    taken = []
    for bit in range(len(raw) * 8):
        damaged = bytearray(raw)
        damaged[bit // 8] ^= 1 << (bit % 8)
        if adopted(damaged, 10**6 + bit):
            taken.append(bit // 8)
    assert [i for i in taken if start <= i < end] == []
    assert adopted(raw, 10**6 - 1)


def replace_with(make):
    def put(path, real):
        path.unlink()
        make(path, real)
    return put


BROKEN = {
    "empty": lambda p, real: p.write_bytes(b""),
    "truncated": lambda p, real: p.write_bytes(real[:len(real) // 2]),
    "not cbor": lambda p, real: p.write_bytes(b"\xff\xfe not a sidecar"),
    "text": lambda p, real: p.write_text("format_version = 3\n"),
    "wrong shape": lambda p, real: p.write_bytes(cbor_encode([3, []])),
    "trailing bytes": lambda p, real: p.write_bytes(real + b"\x00"),
    "directory": replace_with(lambda p, real: p.mkdir()),
    "fifo": replace_with(lambda p, real: os.mkfifo(p)),
}


@pytest.mark.parametrize("kind", BROKEN)
def test_an_unusable_sidecar_never_fails_an_open(persisted, db_path, kind):
    BROKEN[kind](persisted, persisted.read_bytes())
    for opener in (engine.Connection.open_read_only, engine.Connection.open):
        c = opener(db_path)
        assert ready(c, "t", "u") == NONE
        rows_right(c, "t", "u")
        c.close()


# ---------------------------------------------------------------- snapshots

def build_on(c, *tables):
    """Builds the column index by a filtered query and the id index by a point query with a limit: the first
    statement to find an index unbuilt scans, the second builds it."""
    for table in tables:
        for _ in range(2):
            rows_right(c, table)
            c.execute(f"SELECT id FROM {table} WHERE id = ? LIMIT 1", ("x",)).fetchall()
    assert ready(c, *tables) == {t: (True, True) for t in tables}


def test_snapshot_makes_a_reader_ready_without_scanning(two_tables, db_path):
    build_on(two_tables, "t", "u")
    r = engine.Connection.open_read_only(db_path)
    assert ready(r, "t", "u") == NONE  # no sidecar, nothing published
    snap = two_tables.export_built_indexes()
    assert isinstance(snap, engine.IndexSnapshot)
    for _ in range(2):  # adopting again changes nothing
        assert r.adopt_built_indexes(snap) is None
        assert ready(r, "t", "u") == BOTH
        assert served_without_visiting(r, "t") and served_without_visiting(r, "u")
    r.close()


def test_snapshot_outlives_its_connection(table, conn, db_path):
    build_on(conn, "t")
    snap = conn.try_export_built_indexes()
    conn.close()
    r = engine.Connection.open_read_only(db_path)
    r.adopt_built_indexes(snapshot=snap)
    assert ready(r, "t") == {"t": (True, True)}
    assert served_without_visiting(r, "t")
    r.close()


@pytest.mark.parametrize("case", ["inside a transaction", "writer wrote since", "other database"])
def test_snapshots_that_must_not_be_adopted(table, conn, db_path, tmp_path, case):
    build_on(conn, "t")
    reader_path = db_path
    if case == "inside a transaction":
        conn.execute("BEGIN")
        snap = conn.export_built_indexes()
        conn.execute("ROLLBACK")
    elif case == "writer wrote since":
        snap = conn.export_built_indexes()
        conn.execute("UPDATE t SET a = 2 WHERE id = 'r3'")
    else:
        # Same schema and history, so the same generation and row count;
        # only the data differs.
        snap = conn.export_built_indexes()
        reader_path = str(tmp_path / "other" / "records.db")
        os.mkdir(os.path.dirname(reader_path))
        other = engine.Connection.open(reader_path)
        other.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)")
        other.execute("CREATE INDEX t_a ON t (a)")
        other.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                          [("r1", 1, "x"), ("r2", 2, "y"), ("r3", 2, "z")])
        other.close()
    r = engine.Connection.open_read_only(reader_path)
    r.adopt_built_indexes(snap)
    assert ready(r, "t") == {"t": (False, False)}
    assert found(r, "t") == (["r2"] if case == "inside a transaction" else ["r2", "r3"])
    r.close()


@pytest.mark.parametrize("bad", [None, 0, "snapshot", b"", object()])
def test_adopt_takes_only_a_snapshot(conn, bad):
    with pytest.raises(TypeError, match=r"^argument 'snapshot': '\w+' object cannot be converted to 'IndexSnapshot'$"):
        conn.adopt_built_indexes(bad)


@pytest.mark.parametrize("road", ["snapshot", "sidecar"])
def test_a_writers_later_writes_stay_out_of_indexes_it_handed_over(two_tables, db_path, road):
    """The maps are shared, not copied: the writer must copy before it changes them."""
    two_tables.execute("PRAGMA journal_mode=WAL")
    if road == "snapshot":
        w = two_tables
        build_on(w, "t")
        r = engine.Connection.open_read_only(db_path)
        r.adopt_built_indexes(w.export_built_indexes())
    else:
        two_tables.persist_col_indexes()
        two_tables.close()
        # The writer first: its open starts a new log, which would trip an
        # earlier reader's fence.
        w = engine.Connection.open(db_path)
        r = engine.Connection.open_read_only(db_path)  # shares the decoded file with it
        assert ready(w, "t") == {"t": (True, True)}
    assert ready(r, "t") == {"t": (True, True)}
    w.execute("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')")
    w.execute("DELETE FROM t WHERE id = 'r2'")
    assert found(w, "t") == ["r4"]
    assert found(r, "t") == ["r2"]  # still its own snapshot
    r.close()
    w.close()


def test_try_export_does_not_wait_for_a_busy_connection(conn):
    conn.execute("CREATE TABLE big (id TEXT PRIMARY KEY, body TEXT)")
    conn.executemany("INSERT INTO big (id, body) VALUES (?, ?)",
                     [(f"b{i:06d}", f"body text number {i} " * 4) for i in range(30000)])
    stop = threading.Event()
    errors = []

    def long_statements():
        try:
            for _ in range(500):
                if stop.is_set():
                    return
                conn.execute("SELECT id FROM big WHERE body LIKE '%no such text%'").fetchall()
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    worker = threading.Thread(target=long_statements)
    worker.start()
    seen = []
    try:
        while worker.is_alive() and None not in seen:
            seen.append(conn.try_export_built_indexes())
    finally:
        stop.set()
        worker.join()
    assert not errors
    assert None in seen
    assert all(s is None or isinstance(s, engine.IndexSnapshot) for s in seen)
    assert isinstance(conn.try_export_built_indexes(), engine.IndexSnapshot)


# ------------------------------------------------------ publication, refresh

@pytest.mark.parametrize("who", ["connection", "adapter"])
@pytest.mark.parametrize("state,message", [
    ("reader", "^publish_read_models: connection is not read-write$"),
    ("transaction", "^publish_read_models: cannot run inside an open transaction$"),
])
def test_publish_read_models_refusals(table, conn, db_path, who, state, message):
    if state == "reader":
        c = engine.Connection.open_read_only(db_path)
    else:
        c = conn
        c.execute("BEGIN")
    target = c if who == "connection" else c.raw_conn()
    with pytest.raises(host.OperationalError, match=message):
        target.publish_read_models()


@pytest.mark.parametrize("who", ["connection", "adapter"])
def test_publish_read_models_serves_readers_opened_later(table, conn, db_path, tmp_path, who):
    (conn if who == "connection" else conn.raw_conn()).publish_read_models()
    assert not (tmp_path / SIDECAR).exists()  # the process cache, not the file
    r = engine.Connection.open_read_only(db_path)
    assert ready(r, "t") == {"t": (True, True)}
    assert served_without_visiting(r, "t")
    r.close()


def test_a_reader_offers_what_it_built_to_later_readers(table, conn, db_path):
    first = engine.Connection.open_read_only(db_path)
    for _ in range(2):  # the second query builds
        rows_right(first, "t")
    second = engine.Connection.open_read_only(db_path)
    assert second.col_index_ready("t")
    assert served_without_visiting(second, "t")


def test_refresh_is_refused_on_a_writer(conn):
    with pytest.raises(host.OperationalError, match="^refresh_read_view: connection is not read-only$"):
        conn.raw_conn().refresh()


def test_refresh_moves_only_when_the_writer_committed(wal, table, db_path):
    r = engine.Connection.open_read_only(db_path)
    raw = r.raw_conn()
    assert raw.refresh() is False
    wal.execute("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')")
    assert found(r, "t") == ["r2"]  # its snapshot until it moves
    assert raw.refresh() is True
    assert found(r, "t") == ["r2", "r4"]
    assert raw.refresh() is False


def test_refresh_keeps_the_indexes_of_unchanged_tables_only(wal, two_tables, db_path):
    r = engine.Connection.open_read_only(db_path)
    for _ in range(2):  # the second queries build
        rows_right(r, "t", "u")
    wal.execute("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')")  # no commit call: nothing published
    assert r.raw_conn().refresh() is True
    assert (r.col_index_ready("t"), r.col_index_ready("u")) == (False, True)
    assert found(r, "t") == ["r2", "r4"]
    rows_right(r, "u")


def visits(c, sql, params=()):
    """The statement's rows and the cells it visited."""
    c.reset_cells_visited_count()
    rows = [tuple(row) for row in c.execute(sql, params).fetchall()]
    return rows, c.cells_visited_count()


KEYED_ROWS = 400


@pytest.fixture
def keyed(conn):
    """k (code TEXT PRIMARY KEY, v) without CREATE INDEX and an unrelated z, both filled."""
    conn.execute("CREATE TABLE k (code TEXT PRIMARY KEY, v INTEGER)")
    conn.execute("CREATE TABLE z (a INTEGER)")
    conn.executemany("INSERT INTO k (code, v) VALUES (?, ?)", [(f"c{i:03d}", i) for i in range(KEYED_ROWS)])
    conn.execute("INSERT INTO z (a) VALUES (0)")
    return conn


# A reader refreshing past one commit before each statement, as a pool's
# readers do: the writes go to another table, then to the keyed one itself.
WRITES = [
    ("UPDATE z SET a = 1", (), "c007", [(7,)]),
    ("UPDATE z SET a = 2", (), "c011", [(11,)]),
    ("UPDATE z SET a = 3", (), "c013", [(13,)]),
    ("UPDATE k SET v = ? WHERE code = ?", (1000, "c013"), "c013", [(1000,)]),
    ("UPDATE k SET code = ? WHERE code = ?", ("new", "c017"), "new", [(17,)]),
    ("UPDATE z SET a = 4", (), "c017", []),
    ("INSERT INTO k (code, v) VALUES (?, ?)", ("c017", 99), "c017", [(99,)]),
    ("DELETE FROM k WHERE code = ?", ("c011",), "c011", []),
]


def test_a_refreshing_reader_keeps_the_key_index_of_a_table_without_index(wal, keyed, db_path):
    r = engine.Connection.open_read_only(db_path)
    seen = []
    for sql, params, code, want in WRITES:
        wal.execute(sql, params)
        assert r.raw_conn().refresh() is True
        rows, visited = visits(r, "SELECT v FROM k WHERE code = ?", (code,))
        assert rows == want, (sql, params, code)
        seen.append(visited)
    # The first refresh after open and the first statement pass over the
    # index; from the third statement on it answers, through every write.
    assert all(v < KEYED_ROWS // 4 for v in seen[2:]), seen


def test_a_refreshed_reader_sees_a_value_that_moved_on_overflow_pages_alone(wal, db_path):
    # The long id puts kind on overflow pages. Two updates between refreshes
    # move the row's overflow chain away and back, so its leaf keeps its
    # bytes and only overflow pages changed: the reader's kept indexes, and
    # what it publishes to a reader opened after it, must still follow.
    wal.execute("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)")
    wal.execute("CREATE INDEX t_kind ON t (kind)")
    wal.execute("INSERT INTO t (id, kind, body) VALUES ('a', 'k1', 'x')")
    wal.execute("INSERT INTO t (id, kind, body) VALUES (?, 'k4', 'y')", ("b" * 20000,))
    wal.commit()
    r = engine.Connection.open_read_only(db_path)
    by_kind = "SELECT body FROM t WHERE kind = ?"
    ordered = "SELECT body, kind FROM t ORDER BY kind LIMIT 5"
    for step in range(4):  # past the first refresh and the first-read rule: indexes built, then followed
        if step == 3:
            wal.execute("UPDATE t SET kind = 'k9' WHERE id = 'a'")
            wal.commit()
        r.raw_conn().refresh()
        r.execute(by_kind, ("k4",)).fetchall()
        r.execute(ordered).fetchall()
    for old, new in (("k4", "k5"), ("k5", "t2")):
        wal.execute("UPDATE t SET kind = ? WHERE kind = ?", (new, old))
        wal.commit()
    assert r.raw_conn().refresh() is True
    later = engine.Connection.open_read_only(db_path)
    for c in (r, later):
        assert [tuple(x) for x in c.execute(by_kind, ("t2",)).fetchall()] == [("y",)]
        assert [tuple(x) for x in c.execute(by_kind, ("k4",)).fetchall()] == []
        assert [tuple(x) for x in c.execute(ordered).fetchall()] == [("x", "k9"), ("y", "t2")]


def test_a_rollback_reader_keeps_key_indexes_only_where_the_write_generation_vouches(conn, db_path):
    # m's key is `id`, which every write of it dates; q's UNIQUE code is no
    # index column, so an UPDATE of it leaves the generation where it was.
    conn.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT)")
    conn.execute("CREATE INDEX m_kind ON m (kind)")
    conn.execute("CREATE TABLE q (code TEXT UNIQUE, kind TEXT)")
    conn.execute("CREATE INDEX q_kind ON q (kind)")
    conn.execute("CREATE TABLE z (a INTEGER)")
    conn.executemany("INSERT INTO m (id, kind) VALUES (?, ?)", [(f"m{i:03d}", f"k{i % 7}") for i in range(300)])
    conn.executemany("INSERT INTO q (code, kind) VALUES (?, ?)", [(f"q{i:03d}", f"k{i % 7}") for i in range(300)])
    conn.execute("INSERT INTO z (a) VALUES (0)")
    r = engine.Connection.open_read_only(db_path)
    first = "SELECT id FROM m ORDER BY id LIMIT 2"
    seen = []
    for i in range(4):
        conn.execute("UPDATE z SET a = ?", (i,))
        assert r.raw_conn().refresh() is True
        rows, visited = visits(r, first)
        assert rows == [("m000",), ("m001",)]
        seen.append(visited)
    assert all(v < 50 for v in seen[2:]), seen
    conn.execute("INSERT INTO m (id, kind) VALUES ('a', 'k0')")
    assert r.raw_conn().refresh() is True
    assert visits(r, first)[0] == [("a",), ("m000",)]
    conn.execute("UPDATE m SET id = 'b' WHERE id = 'm000'")
    assert r.raw_conn().refresh() is True
    assert visits(r, first)[0] == [("a",), ("b",)]

    for _ in range(2):
        assert visits(r, "SELECT kind FROM q WHERE code = 'q005'")[0] == [("k5",)]
    conn.execute("UPDATE q SET code = 'moved' WHERE code = 'q005'")
    assert r.raw_conn().refresh() is True
    assert visits(r, "SELECT kind FROM q WHERE code = 'moved'")[0] == [("k5",)]
    assert visits(r, "SELECT kind FROM q WHERE code = 'q005'")[0] == []


def test_refresh_forgets_a_dropped_table(wal, two_tables, db_path):
    r = engine.Connection.open_read_only(db_path)
    for _ in range(2):  # the second queries build
        rows_right(r, "t", "u")
    wal.execute("DROP TABLE u")
    assert r.raw_conn().refresh() is True
    assert ready(r, "t", "u") == {"t": (True, False), "u": (False, False)}
    with pytest.raises(host.OperationalError):
        r.execute("SELECT id FROM u WHERE k = 1")


def test_refresh_adopts_what_the_writer_published_at_commit(wal, table, db_path):
    r = engine.Connection.open_read_only(db_path)  # its open registers demand
    raw = r.raw_conn()
    wal.execute("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')")
    wal.commit()
    assert raw.refresh() is True
    assert ready(r, "t") == {"t": (True, True)}
    r.reset_cells_visited_count()
    assert found(r, "t") == ["r2", "r4"]
    assert r.cells_visited_count() == 0


READER = """
import json, sys
import yqe_mcp_native.engine as engine
r = engine.Connection.open_read_only(sys.argv[1])
raw = r.raw_conn()
def report(moved):
    rows = sorted(x[0] for x in r.execute("SELECT id FROM t WHERE a = 2").fetchall())
    print(json.dumps([moved, rows]), flush=True)
report(None)
for line in sys.stdin:
    report(raw.refresh() if line.strip() == "refresh" else None)
"""


def test_a_reader_in_another_process_follows_through_refresh(wal, table, db_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", READER, db_path], env=env, cwd=ROOT, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ask(command):
        if command:
            child.stdin.write(command + "\n")
            child.stdin.flush()
        line = child.stdout.readline()
        assert line, child.stderr.read()
        return json.loads(line)

    try:
        assert ask(None) == [None, ["r2"]]
        wal.execute("INSERT INTO t (id, a, b) VALUES ('r4', 2, 'w')")
        assert ask("query") == [None, ["r2"]]
        assert ask("refresh") == [True, ["r2", "r4"]]
        assert ask("refresh") == [False, ["r2", "r4"]]
        wal.execute("DELETE FROM t WHERE id = 'r2'")
        assert ask("refresh") == [True, ["r4"]]
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0, child.stderr.read()
        child.stdout.close()
        child.stderr.close()


PRELUDE = """
import json, sys
import yqe_mcp_native.engine as engine
path = sys.argv[1]
out = {}
w = engine.Connection.open(path)
w.execute("PRAGMA journal_mode=WAL")
w.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)")
w.execute("CREATE INDEX t_a ON t (a)")
w.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [("r1", 1, "x"), ("r2", 2, "y"), ("r3", 3, "z")])
first = engine.Connection.open_read_only(path)  # demand for t

def fresh_reader():
    # Opened, asked, closed before any query: a query would offer its own build.
    r = engine.Connection.open_read_only(path)
    state = [r.col_index_ready("t"), r.id_index_ready("t")]
    r.close()
    return state

def commit_row(ident):
    w.execute("INSERT INTO t (id, a, b) VALUES (?, 2, 'w')", (ident,))
    w.commit()
"""


def run_with_settings(db_path, code, **settings):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **settings)
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code) + "\nprint(json.dumps(out))",
                           db_path], env=env, cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_commit_publishes_to_readers_without_a_scan(db_path):
    out = run_with_settings(db_path, """
        commit_row("r4")
        second = engine.Connection.open_read_only(path)
        out["second"] = [second.col_index_ready("t"), second.id_index_ready("t")]
        second.reset_full_scan_count()
        out["rows"] = sorted(r[0] for r in second.execute("SELECT id FROM t WHERE a = 2").fetchall())
        out["scans"] = second.full_scan_count()
        out["moved"] = first.raw_conn().refresh()
        out["first"] = [first.col_index_ready("t"), first.id_index_ready("t")]
    """, ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS="0")
    assert out == {"second": [True, True], "rows": ["r2", "r4"], "scans": 0, "moved": True,
                   "first": [True, True]}


def test_publication_is_rate_limited_per_table(db_path):
    out = run_with_settings(db_path, """
        commit_row("r4")
        out["first commit"] = fresh_reader()
        commit_row("r5")
        out["second commit"] = fresh_reader()
        w.execute("SELECT COUNT(*) FROM t").fetchall()
        out["next statement"] = fresh_reader()
        commit_row("r6")
        w.execute("SELECT COUNT(*) FROM t").fetchall()
        out["pending step again"] = fresh_reader()
    """, ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS="+3600000")
    assert out == {"first commit": [True, True], "second commit": [False, False],
                   "next statement": [True, True], "pending step again": [False, False]}


def test_no_demand_no_publication(db_path):
    out = run_with_settings(db_path, """
        commit_row("r4")
        out["commit"] = fresh_reader()
        w.execute("SELECT COUNT(*) FROM t").fetchall()
        out["next statement"] = fresh_reader()
        w.publish_read_models()
        out["on request"] = fresh_reader()
    """, ZARVI_INDEX_DEMAND_TTL_SEC="0", ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS="0")
    assert out == {"commit": [False, False], "next statement": [False, False], "on request": [True, True]}


# ------------------------------------------- schema changes under built indexes

NOTES = "CREATE TABLE notes (id TEXT, topic TEXT, kind TEXT)"
OLD_NOTES = [("n1", "a", "todo"), ("n3", "c", "todo"), ("n4", "d", "done")]
# As many rows as the old table, other contents.
NEW_NOTES = [("n2", "b", "done"), ("n7", "x", "done"), ("n8", "y", "todo")]


def fill(c, rows):
    for row in rows:  # one statement each, as an application writes them
        c.execute("INSERT INTO notes (id, topic, kind) VALUES (?, ?, ?)", row)


def first_index(c):
    c.execute("INSERT INTO notes (id, topic, kind) VALUES ('n2', 'b', 'done')")
    c.execute("CREATE INDEX notes_topic ON notes (topic)")


def drop_indexed_column(c):
    c.execute("ALTER TABLE notes DROP COLUMN kind")


def recreate(first):
    def history(c):
        c.execute(first)
        c.execute(NOTES)
        fill(c, NEW_NOTES)
        c.execute("CREATE INDEX notes_kind_again ON notes (kind)")
    return history


# name -> (whether notes has a declared index before, the writer's statements)
SCHEMA_CHANGES = {
    "first CREATE INDEX": (False, first_index),
    "DROP COLUMN of the indexed column": (True, drop_indexed_column),
    "RENAME, then CREATE under the name": (True, recreate("ALTER TABLE notes RENAME TO notes_old")),
    "DROP, then CREATE under the name": (True, recreate("DROP TABLE notes")),
}

NOTES_QUERIES = [
    "SELECT id FROM notes WHERE id = 'n2'",
    "SELECT id FROM notes WHERE id = 'n2' LIMIT 1",
    "SELECT COUNT(*) FROM notes WHERE id = 'n2'",
    "SELECT id FROM notes WHERE id = 'n2' AND topic = 'b'",
    "SELECT id FROM notes WHERE id = 'n1' OR id = 'n2' ORDER BY id",
    "SELECT id FROM notes WHERE kind = 'todo' ORDER BY id",
    "SELECT COUNT(*) FROM notes WHERE kind = 'todo'",
    "SELECT COUNT(*) FROM notes",
]


def answers(c):
    return {q: [tuple(r) for r in c.execute(q).fetchall()] for q in NOTES_QUERIES}


@pytest.mark.parametrize("journal", ["rollback", "wal"])
@pytest.mark.parametrize("change", SCHEMA_CHANGES)
def test_indexes_built_before_a_schema_change_never_answer_after_it(conn, db_path, change, journal):
    """A reader that refreshes, a writer reopened on a sidecar persisted before the change
    and a fresh reader all answer as the writer that made the change."""
    indexed, history = SCHEMA_CHANGES[change]
    if journal == "wal":
        conn.execute("PRAGMA journal_mode = WAL")
    conn.execute(NOTES)
    if indexed:
        conn.execute("CREATE INDEX notes_kind ON notes (kind)")
    fill(conn, OLD_NOTES)
    reader = engine.Connection.open_read_only(db_path)
    answers(reader)  # builds its id index, column index and counts
    conn.persist_col_indexes()
    conn.publish_read_models()

    history(conn)
    expected = answers(conn)
    assert reader.raw_conn().refresh() is True
    got = {"refreshed reader": answers(reader)}
    reader.close()
    conn.close()
    for name, opener in (("reopened writer", engine.Connection.open),
                         ("fresh reader", engine.Connection.open_read_only)):
        c = opener(db_path)
        got[name] = answers(c)
        c.close()
    assert got == dict.fromkeys(got, expected)


@pytest.mark.parametrize("journal", ["rollback", "wal"])
def test_update_of_a_column_a_later_index_declared_dates_readers_indexes(conn, db_path, journal):
    """The writer's column index predates the second CREATE INDEX; a reader's, built after it,
    covers the new column, and an UPDATE of that column must still date it."""
    if journal == "wal":
        conn.execute("PRAGMA journal_mode = WAL")
    conn.execute(NOTES)
    conn.execute("CREATE INDEX notes_kind ON notes (kind)")
    fill(conn, OLD_NOTES)
    conn.execute("SELECT COUNT(*) FROM notes WHERE kind = 'todo'").fetchall()  # the writer builds its index
    conn.execute("CREATE INDEX notes_topic ON notes (topic)")
    reader = engine.Connection.open_read_only(db_path)
    queries = ["SELECT id FROM notes WHERE topic = 'z' ORDER BY id", "SELECT COUNT(*) FROM notes WHERE topic = 'z'"]
    assert [[tuple(r) for r in reader.execute(q).fetchall()] for q in queries] == [[], [(0,)]]

    conn.execute("UPDATE notes SET topic = 'z' WHERE id = 'n3'")
    reader.raw_conn().refresh()
    expected = [[tuple(r) for r in conn.execute(q).fetchall()] for q in queries]
    assert expected == [[("n3",)], [(1,)]]
    assert [[tuple(r) for r in reader.execute(q).fetchall()] for q in queries] == expected
    reader.close()

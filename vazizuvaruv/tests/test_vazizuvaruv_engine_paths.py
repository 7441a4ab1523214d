"""Which access path the connection's SELECTs take, seen through the cell counter.

The read indexes the connection lends the executor are built by one scan and
kept between statements, so a repeated indexed statement visits no leaf cell.
A point SELECT by id on a table whose `id` is declared unique is served by
the id index with or without a LIMIT: the first one builds it.
"""
import math


import random
import struct
import threading

import pytest

import yqe_mcp_native.engine as engine

ROWS = 40


@pytest.fixture
def m(conn):
    conn.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind INTEGER, body TEXT)")
    conn.execute("CREATE INDEX m_kind ON m (kind)")
    conn.executemany("INSERT INTO m (id, kind, body) VALUES (?, ?, ?)",
                     [(f"id-{i:03d}", i % 7, f"body {i}") for i in range(ROWS)])
    return conn


def cells(c, sql, params=()):
    c.reset_cells_visited_count()
    rows = c.execute(sql, params).fetchall()
    return [tuple(r) for r in rows], c.cells_visited_count()


def test_point_select_by_id_uses_the_kept_id_index(m):
    sql = "SELECT body FROM m WHERE id = ?"
    assert not m.id_index_ready("m")
    # The first statement to find the index unbuilt scans, the second builds it.
    for _ in range(2):
        assert cells(m, sql, ("id-017",)) == ([("body 17",)], ROWS)
    assert m.id_index_ready("m")
    for ident, want in [("id-017", [("body 17",)]), ("id-003", [("body 3",)]), ("nope", [])]:
        assert cells(m, sql, (ident,)) == (want, 0)
        assert cells(m, "SELECT kind FROM m WHERE kind >= 0 AND id = ?", (ident,))[1] == 0
    assert cells(m, sql + " LIMIT 1", ("id-017",)) == ([("body 17",)], 0)
    for ident, want in [("id-017", [("body 17",)]), ("id-003", [("body 3",)]), ("nope", [])]:
        assert cells(m, sql + " LIMIT ?", (ident, 1)) == (want, 0)
    assert cells(m, sql + " LIMIT 1 OFFSET 1", ("id-017",)) == ([], 0)

    # A write keeps the built index current instead of dropping it.
    m.execute("INSERT INTO m (id, kind, body) VALUES ('id-new', 1, 'fresh')")
    assert cells(m, sql + " LIMIT 1", ("id-new",)) == ([("fresh",)], 0)


def test_ordered_top_k_keeps_its_index_until_another_column_is_wanted(m):
    top = "SELECT id, kind FROM m ORDER BY kind DESC LIMIT 3"
    want = [("id-006", 6), ("id-013", 6), ("id-020", 6)]
    for _ in range(2):  # a scan, then the build
        assert cells(m, top) == (want, ROWS)
    for _ in range(2):
        assert cells(m, top) == (want, 0)
    # Without LIMIT no ordered index is wanted: a scan answers, the index stays.
    assert cells(m, "SELECT id FROM m ORDER BY kind DESC")[1] == ROWS
    assert cells(m, top) == (want, 0)
    # MIN/MAX of the same column share it.
    assert cells(m, "SELECT MAX(kind) FROM m") == ([(6,)], 0)
    # The id column has no declared index: no ordered index is wanted for it,
    # so the kind index is kept.
    assert cells(m, "SELECT id FROM m ORDER BY id DESC LIMIT 1") == ([("id-039",)], ROWS)
    assert cells(m, top) == (want, 0)


def test_column_index_probe_is_kept_across_statements(m):
    for _ in range(2):  # a scan, then the build
        assert cells(m, "SELECT id FROM m WHERE kind = ?", (5,))[1] == ROWS
    rows, visited = cells(m, "SELECT id FROM m WHERE kind = ?", (5,))
    assert visited == 0 and rows == [(f"id-{i:03d}",) for i in range(5, ROWS, 7)]


def test_is_null_on_an_indexed_column_is_kept_across_statements(m):
    m.execute("UPDATE m SET kind = NULL WHERE body IN ('body 4', 'body 30')")
    for _ in range(2):  # a scan, then the build
        assert cells(m, "SELECT id FROM m WHERE kind IS NULL")[1] == ROWS
    assert cells(m, "SELECT id FROM m WHERE kind IS NULL") == ([("id-004",), ("id-030",)], 0)
    assert cells(m, "SELECT COUNT(*) FROM m WHERE kind IS NULL AND kind > 1") == ([(0,)], 0)
    assert cells(m, "SELECT COUNT(*) FROM m WHERE kind IS NULL AND id != 'id-004'") == ([(1,)], 0)


# ------------------------------------------- one answer whatever the path

NAN = float("nan")


def answers(db_path, writer, sql, params=()):
    """The statement's rows on the writer, a fresh reader and the writer reopened
    after persisting its indexes, each asked twice (the first answers from a
    scan, the second from the index it builds); and the reopened writer."""
    def twice(c):
        return [[tuple(r) for r in c.execute(sql, params).fetchall()] for _ in range(2)]

    got = {"writer": twice(writer)}
    writer.persist_col_indexes()
    r = engine.Connection.open_read_only(db_path)
    got["reader"] = twice(r)
    r.close()
    writer.close()
    w = engine.Connection.open(db_path)
    got["reopened"] = twice(w)
    return got, w


def ids(rows):
    return sorted(r[0] for r in rows)


# (SQL, parameters, the ids it finds) on rows a 3.5, b NaN, c 1.0, d 0.0,
# e -0.0, f 0.0, g inf: NaN equals NaN only and sorts after every number,
# -0.0 equals 0.0. Text probes apart: the column index's own answer is the
# rows of the probed value's kind, so the text 'nan' finds no real there.
REAL_CASES = [
    ("SELECT id FROM v WHERE r = 3.5", (), ["a"]),
    ("SELECT id FROM v WHERE r = ?", (NAN,), ["b"]),
    ("SELECT id FROM v WHERE r = 'nan'", (), ["b"]),
    ("SELECT id FROM v WHERE r >= 3.5", (), ["a", "b", "g"]),
    ("SELECT id FROM v WHERE r > ?", (float("inf"),), ["b"]),
    ("SELECT id FROM v WHERE r < ?", (1e300,), ["a", "c", "d", "e", "f"]),
    ("SELECT id FROM v WHERE r != 3.5", (), ["b", "c", "d", "e", "f", "g"]),
    ("SELECT id FROM v WHERE r IN (3.5, 0.0)", (), ["a", "d", "e", "f"]),
    ("SELECT id FROM v WHERE r = 0.0", (), ["d", "e", "f"]),
    ("SELECT id FROM v WHERE r = ?", (-0.0,), ["d", "e", "f"]),
    ("SELECT id FROM v WHERE r IN (?, 7)", (-0.0,), ["d", "e", "f"]),
]


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("sql,params,want", REAL_CASES)
def test_nan_and_signed_zero_compare_as_in_order_by_on_every_path(conn, db_path, indexed, sql, params, want):
    conn.execute("CREATE TABLE v (id TEXT PRIMARY KEY, r REAL)")
    if indexed:
        conn.execute("CREATE INDEX v_r ON v (r)")
    conn.executemany("INSERT INTO v (id, r) VALUES (?, ?)",
                     [("a", 3.5), ("b", NAN), ("c", 1.0), ("d", 0.0), ("e", -0.0), ("f", 0.0), ("g", float("inf"))])
    if indexed and "'" in sql:
        want = []
    got, w = answers(db_path, conn, sql, params)
    w.close()
    for side, rows in got.items():
        assert [ids(g) for g in rows] == [want, want], side


# (WHERE, the ids it finds, in the table's order) over values of every kind,
# NULL among them: only NULL is NULL, no comparison holds for it, and what
# else WHERE asks is asked of each row.
NULL_CASES = [
    ("c IS NULL", ["a", "c", "f"]),
    ("c IS NULL AND c > 0", []),
    ("c IS NULL AND c <= 'zzz'", []),
    ("c IS NULL AND id != 'c'", ["a", "f"]),
    ("note = 'y' AND c IS NULL", ["f"]),
    ("c IS NULL OR c = 1", ["a", "b", "c", "f"]),
    ("c IS NOT NULL AND c < 3", ["b", "e"]),
]


@pytest.mark.parametrize("where,want", NULL_CASES)
def test_is_null_on_an_indexed_column_finds_the_rows_a_scan_finds(conn, db_path, where, want):
    conn.execute("CREATE TABLE w (id TEXT PRIMARY KEY, c BLOB, note TEXT)")
    conn.execute("CREATE INDEX w_c ON w (c)")
    conn.executemany("INSERT INTO w (id, c, note) VALUES (?, ?, ?)",
                     [("a", None, "x"), ("b", 1, "y"), ("c", None, "x"), ("d", "x", "y"), ("e", 2.5, "x"),
                      ("f", None, "y"), ("g", b"\x00", "x"), ("h", NAN, "y")])
    got, w = answers(db_path, conn, f"SELECT id FROM w WHERE {where}")
    counts, w = answers(db_path, w, f"SELECT COUNT(*) FROM w WHERE {where}")
    assert all(c == [[(len(want),)]] * 2 for c in counts.values()), counts
    # Writes find the same rows.
    assert w.execute(f"UPDATE w SET c = c WHERE {where}").rowcount == len(want)
    assert w.execute(f"DELETE FROM w WHERE {where}").rowcount == len(want)
    w.close()
    for side, rows in got.items():
        assert [[r[0] for r in g] for g in rows] == [want, want], side


@pytest.mark.parametrize("indexed", [False, True])
def test_writes_and_aggregates_over_nan_and_signed_zero(conn, db_path, indexed):
    conn.execute("CREATE TABLE v (id TEXT PRIMARY KEY, r REAL, mark TEXT)")
    if indexed:
        conn.execute("CREATE INDEX v_r ON v (r)")
    conn.executemany("INSERT INTO v (id, r) VALUES (?, ?)",
                     [("a", 3.5), ("b", NAN), ("c", 0.0), ("d", -0.0), ("e", 0.0)])
    for _ in range(2):  # the second statements read the index the first built
        assert conn.execute("SELECT MAX(r) FROM v WHERE r = 3.5").fetchone()[0] == 3.5
        assert conn.execute("SELECT COUNT(*) FROM v WHERE r = 0.0").fetchone()[0] == 3
        assert conn.execute("SELECT COUNT(*) FROM v WHERE r = ?", (NAN,)).fetchone()[0] == 1
    assert conn.execute("UPDATE v SET mark = 'z' WHERE r = 0.0").rowcount == 3
    # What a SELECT returns, and what is stored, keeps its sign.
    assert [math.copysign(1, r[0]) for r in conn.execute("SELECT r FROM v WHERE mark = 'z'").fetchall()] == [1, -1, 1]
    assert conn.execute("DELETE FROM v WHERE r = 3.5").rowcount == 1
    assert ids(conn.execute("SELECT id FROM v").fetchall()) == ["b", "c", "d", "e"]


def test_an_index_made_after_another_statement_answers_as_one_made_fresh(conn, db_path):
    """A table with one index; a SELECT ordered by n; then an index on n."""
    conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, k TEXT)")
    conn.execute("CREATE INDEX t_k ON t (k)")
    conn.executemany("INSERT INTO t (id, n, k) VALUES (?, ?, ?)",
                     [("a", 12, "x"), ("b", 165, "y"), ("c", 12, "x"), ("d", "12", "y")])
    assert ids(conn.execute("SELECT id FROM t ORDER BY n LIMIT 2").fetchall()) == ["a", "c"]
    conn.execute("CREATE INDEX t_n ON t (n)")
    # The index lists rows by their value's kind: the text '12' finds none of
    # the integers (the INSERT stored '12' as 12), 165 its own row.
    for sql, want in [("SELECT id FROM t WHERE n = '12'", []),
                      ("SELECT id FROM t WHERE n IN ('12', 165)", ["b"]),
                      ("SELECT id FROM t WHERE n = 12", ["a", "c", "d"])]:
        got, conn = answers(db_path, conn, sql)
        for side, rows in got.items():
            assert [ids(g) for g in rows] == [want, want], (side, sql)
    assert conn.execute("UPDATE t SET k = 'z' WHERE n = '12'").rowcount == 0
    conn.close()


KEY_VALUES = {
    "int": [i * 3 for i in range(ROWS)],
    "text": [f"c{i}" for i in range(ROWS)],
    # Numbers beside texts that spell them, and a NaN-free real.
    "mixed": [i if i % 3 == 0 else (f"{i}" if i % 3 == 1 else f"c{i}") for i in range(ROWS - 1)] + [2.5],
}


@pytest.mark.parametrize("decl, values", [
    ("code INTEGER PRIMARY KEY, a INTEGER, body TEXT", "int"),
    ("code TEXT PRIMARY KEY, a INTEGER, body TEXT", "text"),
    ("code UNIQUE, a INTEGER, body TEXT", "mixed"),
    ("code INTEGER UNIQUE, a INTEGER, body TEXT", "int"),
    ("a INTEGER, code, body TEXT, PRIMARY KEY (a, code)", "mixed"),
])
def test_keys_by_any_name_are_found_through_an_index(conn, decl, values):
    values = KEY_VALUES[values]
    conn.execute(f"CREATE TABLE k ({decl})")
    conn.executemany("INSERT INTO k (code, a, body) VALUES (?, ?, ?)",
                     [(v, i % 4, f"b{i}") for i, v in enumerate(values)])
    n = len(values)
    shapes = [
        ("SELECT body FROM k WHERE code = ?", (values[5],)),
        ("SELECT body FROM k WHERE code = ?", (str(values[6]),)),  # a text meeting a number
        ("SELECT body FROM k WHERE ? = code", (values[7],)),
        ("SELECT body FROM k WHERE code = ?", (2.5,)),
        ("SELECT body FROM k WHERE code IN (?, ?, ?, ?)", (values[9], values[1], "nope", str(values[12]))),
        ("SELECT body FROM k WHERE a = 1 AND code = ?", (values[9],)),
        ("SELECT body FROM k WHERE code = ? AND a = 2", (values[9],)),
        ("SELECT COUNT(*) FROM k WHERE code IN (?, ?)", (values[2], values[3])),
        ("SELECT body FROM k WHERE code = ?", (None,)),
        ("SELECT body FROM k WHERE code = ? OR code = ?", (values[4], str(values[10]))),
        ("SELECT body FROM k WHERE code = ? OR (? = code OR code IN (?, ?))", (values[11], values[1], "nope", values[20])),
        ("SELECT body FROM k WHERE a = 3 AND (code = ? OR code = ?)", (values[3], values[7])),
        ("SELECT COUNT(*) FROM k WHERE code = ? OR code = ?", (values[2], values[2])),
    ]
    # What a scan answers: an OR the key index does not serve.
    scanned = [cells(conn, sql.replace("WHERE ", "WHERE body = 'never' OR (") + ")", p) for sql, p in shapes]
    assert all(visited == n for _, visited in scanned)
    assert sum(len(rows) for rows, _ in scanned) >= 8
    for _ in range(2):  # a scan, then the build
        assert cells(conn, *shapes[0]) == (scanned[0][0], n)
    for (sql, p), (want, _) in zip(shapes, scanned):
        assert cells(conn, sql, p) == (want, 0), sql
    # An OR across two columns, both keys of a composite key or not, finds the
    # scan's rows whatever serves it.
    cross, p = "SELECT body FROM k WHERE code = ? OR a = ?", (values[5], 2)
    scan = cross.replace("WHERE ", "WHERE body = 'never' OR (") + ")"
    assert cells(conn, cross, p)[0] == cells(conn, scan, p)[0]

    # ORDER BY a key under a LIMIT walks the key's order: the head of the sort.
    def heads_by_key():
        for order in ("", " DESC"):
            whole = cells(conn, f"SELECT code, body FROM k ORDER BY code{order}")[0]
            assert cells(conn, f"SELECT code, body FROM k ORDER BY code{order} LIMIT 3") == (whole[:3], 0)
        low, visited = cells(conn, "SELECT MIN(code) FROM k")
        assert visited == 0 and low == [(whole[-1][0],)]
    for _ in range(2):  # a scan, then the build
        cells(conn, "SELECT code FROM k ORDER BY code LIMIT 3")
    heads_by_key()

    # Writes by the key keep the index; the next lookups see them.
    assert conn.execute("UPDATE k SET body = 'moved', code = ? WHERE code = ?", ("new", values[5])).rowcount == 1
    assert cells(conn, "SELECT body FROM k WHERE code = ?", ("new",)) == ([("moved",)], 0)
    assert cells(conn, "SELECT body FROM k WHERE code = ?", (values[5],)) == ([], 0)
    assert conn.execute("DELETE FROM k WHERE code IN (?, ?)", ("new", values[7])).rowcount == 2
    assert cells(conn, "SELECT body FROM k WHERE code IN (?, ?)", ("new", values[7])) == ([], 0)
    heads_by_key()

    # A rename keeps the tree and its indexes; so does ADD COLUMN, whose old
    # rows read the new column as NULL.
    conn.execute("ALTER TABLE k RENAME TO k2")
    assert cells(conn, "SELECT body FROM k2 WHERE code = ?", (values[9],)) == ([("b9",)], 0)
    conn.execute("ALTER TABLE k2 ADD COLUMN extra INTEGER")
    assert cells(conn, "SELECT body, extra FROM k2 WHERE code = ?", (values[9],)) == ([("b9", None)], 0)


@pytest.mark.parametrize("key", ["id", "code"])
def test_a_long_or_of_key_equalities_is_read_without_recursion(conn, key):
    # The statement runs on a thread with a small stack: a walk that recursed
    # once per OR would overflow it long before the chain's end.
    conn.execute(f"CREATE TABLE k ({key} TEXT PRIMARY KEY, body TEXT)")
    conn.executemany(f"INSERT INTO k ({key}, body) VALUES (?, ?)", [(f"c{i}", f"b{i}") for i in range(ROWS)])
    sql = "SELECT body FROM k WHERE " + " OR ".join(f"{key} = 'c{i}'" for i in range(0, 20000, 2))
    want = [(f"b{i}",) for i in range(0, ROWS, 2)]
    got = []

    def run():
        for _ in range(3):  # a scan, the build, then the index
            got.append(conn.execute(sql).fetchall())

    previous = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
    finally:
        threading.stack_size(previous)
    t.join()
    assert [[tuple(r) for r in rows] for rows in got] == [want] * 3


def test_rename_and_add_column_keep_the_built_indexes(m):
    for _ in range(2):
        cells(m, "SELECT body FROM m WHERE id = ?", ("id-017",))
        cells(m, "SELECT id FROM m WHERE kind = ?", (5,))
    assert m.id_index_ready("m") and m.col_index_ready("m")
    count = m.execute("SELECT COUNT(*) FROM m WHERE kind = 5").fetchall()[0][0]
    m.execute("ALTER TABLE m RENAME TO m2")
    assert m.id_index_ready("m2") and m.col_index_ready("m2")
    assert not m.id_index_ready("m")
    assert cells(m, "SELECT body FROM m2 WHERE id = ?", ("id-017",)) == ([("body 17",)], 0)
    m.execute("ALTER TABLE m2 ADD COLUMN kind2 INTEGER")
    assert m.id_index_ready("m2") and m.col_index_ready("m2")
    assert cells(m, "SELECT id, kind2 FROM m2 WHERE kind = ?", (5,)) == (
        [(f"id-{i:03d}", None) for i in range(5, ROWS, 7)], 0)
    assert m.execute("SELECT COUNT(*) FROM m2 WHERE kind = 5").fetchall()[0][0] == count
    # A name made again after the rename starts with nothing built.
    m.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind INTEGER)")
    m.execute("INSERT INTO m (id, kind) VALUES ('id-017', 1)")
    assert not m.col_index_ready("m")
    assert [tuple(r) for r in m.execute("SELECT kind FROM m WHERE id = 'id-017'")] == [(1,)]


@pytest.mark.parametrize("column, kept", [("body", True), ("kind", False), ("id", False)])
def test_drop_column_keeps_the_built_indexes_of_the_columns_it_leaves(m, column, kept):
    # Rows keep their rowids and other values; an index naming the dropped
    # column goes (a column added again under its name reads NULL).
    for _ in range(2):
        cells(m, "SELECT body FROM m WHERE id = ?", ("id-017",))
        cells(m, "SELECT id FROM m WHERE kind = ?", (5,))
    m.execute(f"ALTER TABLE m DROP COLUMN {column}")
    assert m.id_index_ready("m") == kept and m.col_index_ready("m") == kept
    m.execute(f"ALTER TABLE m ADD COLUMN {column} {'INTEGER' if column == 'kind' else 'TEXT'}")
    m.execute("INSERT INTO m (id, kind, body) VALUES ('new', 5, 'b')")
    by_kind = [(f"id-{i:03d}",) for i in range(5, ROWS, 7)] if column != "kind" else []
    if column == "id":
        by_kind = [(None,)] * len(by_kind)
    for _ in range(2):
        assert cells(m, "SELECT id FROM m WHERE kind = ?", (5,))[0] == by_kind + [("new",)]
        assert cells(m, "SELECT body FROM m WHERE id = ?", ("id-017",))[0] == (
            [] if column == "id" else [(None if column == "body" else "body 17",)])
    assert cells(m, "SELECT id FROM m WHERE kind = ?", (5,))[1] == 0


@pytest.mark.parametrize("ddl, table", [("ALTER TABLE m RENAME TO m2", "m2"),
                                        ("ALTER TABLE m ADD COLUMN extra INTEGER", "m")])
def test_a_kept_column_index_serves_the_columns_declared_after_a_schema_change(m, ddl, table):
    m.execute("INSERT INTO m (id, kind, body) VALUES ('five', 1, '5')")
    for _ in range(2):  # the column index, made over kind alone
        cells(m, "SELECT id FROM m WHERE kind = ?", (5,))
    m.execute("CREATE INDEX m_body ON m (body)")
    # The column index is made again over the declared columns: it serves
    # body with the probe's own answer, an Integer finds no Text.
    assert cells(m, "SELECT id FROM m WHERE body = 5")[0] == []
    m.execute(ddl)
    # Kept across the schema change, it still serves body.
    for _ in range(3):
        assert cells(m, f"SELECT id FROM {table} WHERE body = 5")[0] == []


# Columns of every kind of value (SUM wraps past 2**63 and turns to floats);
# the padding makes some records' serial types two bytes long.
AGG_COLUMNS = {
    "c": [None, 0, 1, -7, 2**62, 2**62, -2**63, 2.5, -0.0, float("nan"), float("inf"), "3", "2.5", "1e3", "abc",
          "é" * 40, "x" * 300, b"\x01\x02", 9007199254740993],
    "n": [None, 0, 1, -7, 2**62, 2**62 + 1, -2**63, 123456789],
    "r": [None, 0.1, -0.0, 2.5, 1e-300, -3.75, 7, 1e16, "4.5"],
    "t": [None, "3", "2.5", "abc", "", "é", "x" * 70, "-1e2", 12],
}


def exact(rows):
    """Rows with floats by their bits, so NaN and -0.0 compare as themselves."""
    return [tuple((type(v).__name__, struct.pack("<d", v)) if isinstance(v, float) else v for v in r) for r in rows]


def test_aggregates_read_from_record_bytes_answer_as_decoded_rows(conn):
    # SUM, MIN and MAX over a scan read the column from the record's bytes
    # where those settle WHERE; a disjunction that holds for every row
    # settles nothing, so each row is decoded. Both must agree.
    conn.execute("CREATE TABLE a (k TEXT, c BLOB, n INTEGER, r REAL, t TEXT, pad TEXT)")
    rng = random.Random(4)
    rows = [("ab"[i % 2], *(rng.choice(v) for v in AGG_COLUMNS.values()), "p" * rng.randrange(0, 400))
            for i in range(120)]
    conn.executemany("INSERT INTO a (k, c, n, r, t, pad) VALUES (?, ?, ?, ?, ?, ?)", rows)
    for col in AGG_COLUMNS:
        everything = f"({col} IS NULL OR {col} IS NOT NULL)"
        for agg in ("SUM", "MIN", "MAX"):
            for where in ("", "k = 'a'", f"{col} > 1", f"{col} < 'b'", f"k = 'b' AND {col} >= 0"):
                settled = f"SELECT {agg}({col}) FROM a" + (f" WHERE {where}" if where else "")
                decoded = f"SELECT {agg}({col}) FROM a WHERE " + (f"{where} AND {everything}" if where else everything)
                got, want = conn.execute(settled).fetchall(), conn.execute(decoded).fetchall()
                assert exact(got) == exact(want), settled


def identity(v):
    return (type(v).__name__, struct.pack("<d", v) if isinstance(v, float) else v)


def test_group_by_orders_its_groups_as_order_by_orders_the_rows(conn):
    # Groups are sorted by their values, texts first by bytes after the part
    # they all share and numbers where they stand; the order must be the one
    # ORDER BY gives the rows, each value at its first place. Each group
    # answers another column from its first row, and its count.
    shared = "a long part every text shares, longer than sixteen bytes "
    texts = [shared + s for s in ("", "a", "a\x00", "a\x00b", "ab", "b", "é", "\uffff", "x" * 40, "x" * 40 + "y",
                                  "2024-01-02 03:04:05", "2024-01-02 03:04:06", "2024-01-02 03:04:05.1")]
    values = texts + ["", "a", None, 1, 1.0, -0.5, 2**63 - 1, -2**63, 3, b"\x00", b"", 7]
    rng = random.Random(9)
    rows = [rng.choice(values) for _ in range(600)]
    conn.execute("CREATE TABLE g (v BLOB, k INTEGER)")  # v keeps every kind as given
    conn.executemany("INSERT INTO g (v, k) VALUES (?, ?)", [(v, k) for k, v in enumerate(rows)])
    for only_shared in (False, True):
        if only_shared:  # then every text group shares the long part
            conn.execute("DELETE FROM g WHERE v IS NULL OR v NOT LIKE ?", (shared + "%",))
        ordered, seen = [], set()
        for (v,) in conn.execute("SELECT v FROM g ORDER BY v").fetchall():
            if identity(v) not in seen:
                seen.add(identity(v))
                ordered.append(identity(v))
        kept = [(k, v) for k, v in enumerate(rows) if not only_shared or (isinstance(v, str) and v.startswith(shared))]
        first, count = {}, {}
        for k, v in kept:
            first.setdefault(identity(v), k)
            count[identity(v)] = count.get(identity(v), 0) + 1
        grouped = conn.execute("SELECT v, k, COUNT(*) AS c FROM g GROUP BY v").fetchall()
        assert [identity(v) for v, _, _ in grouped] == ordered
        assert [(k, c) for v, k, c in grouped] == [(first[identity(v)], count[identity(v)]) for v, _, _ in grouped]


def test_a_refreshed_reader_keeps_its_key_index_across_commits(tmp_path):
    path = str(tmp_path / "keys.db")
    w = engine.Connection.open(path)
    w.execute("PRAGMA journal_mode = WAL")
    w.execute("CREATE TABLE k (code TEXT PRIMARY KEY, body TEXT)")
    w.executemany("INSERT INTO k (code, body) VALUES (?, ?)", [(f"c{i}", f"b{i}") for i in range(ROWS)])
    r = engine.Connection.open_read_only(path)
    sql = "SELECT body FROM k WHERE code = ?"
    # A scan, the build, and refreshes that learn which pages changed.
    for i in range(3):
        w.execute("INSERT INTO k (code, body) VALUES (?, ?)", (f"warm{i}", "w"))
        r.raw_conn().refresh()
        for _ in range(2):
            assert cells(r, sql, ("c5",))[0] == [("b5",)]
    writes = [("INSERT INTO k (code, body) VALUES ('new', 'fresh')", "new", [("fresh",)]),
              ("UPDATE k SET body = 'moved', code = 'renamed' WHERE code = 'c7'", "renamed", [("moved",)]),
              ("UPDATE k SET body = 'again' WHERE code = 'c8'", "c8", [("again",)]),
              ("DELETE FROM k WHERE code = 'c9'", "c9", [])]
    for write, code, want in writes:
        w.execute(write)
        assert r.raw_conn().refresh()
        assert cells(r, sql, (code,)) == (want, 0), write
    assert cells(r, sql, ("c7",)) == ([], 0)
    r.close()
    w.close()


@pytest.mark.parametrize("sql, params, want", [
    # A column named twice gives its value twice, row after row, texts and
    # NULLs taking turns in one column.
    ("SELECT body, id, body FROM v WHERE kind = ?", (5,),
     [("m", "a", "m"), (None, "c", None), ("a long text past the short-string size", "e", "a long text past the short-string size"),
      ("7", "g", "7")]),
    ("SELECT id, id FROM v WHERE id IN ('a', 'c', 'e')", (), [("a", "a"), ("c", "c"), ("e", "e")]),
    # The rowid alias reads the row's key beside the columns.
    ("SELECT rowid, id, body, rowid FROM v WHERE kind = ?", (5,),
     [(1, "a", "m", 1), (3, "c", None, 3), (5, "e", "a long text past the short-string size", 5), (7, "g", "7", 7)]),
    ("SELECT * FROM v WHERE id = ?", ("e",), [("e", 5, "a long text past the short-string size")]),
    ("SELECT body, kind FROM v WHERE kind = 5 AND body IS NOT NULL", (),
     [("m", 5), ("a long text past the short-string size", 5), ("7", 5)]),
])
def test_rows_read_by_rowid_answer_every_item_on_every_row(conn, sql, params, want):
    conn.execute("CREATE TABLE v (id TEXT PRIMARY KEY, kind INTEGER, body)")
    conn.execute("CREATE INDEX v_kind ON v (kind)")
    conn.executemany("INSERT INTO v (id, kind, body) VALUES (?, ?, ?)",
                     [("a", 5, "m"), ("b", 6, "x"), ("c", 5, None), ("d", 6, None),
                      ("e", 5, "a long text past the short-string size"), ("f", 6, 1.5), ("g", 5, 7)])
    # The first statement scans, the next ones read the rows the built index names.
    answers = [cells(conn, sql, params) for _ in range(4)]
    assert [rows for rows, _ in answers] == [want] * 4
    assert answers[-1][1] == 0


# Each history's steps run on the writer; after each, one set of statement
# texts is asked again on the writer and on a refreshed reader, so whatever
# a connection keeps of a table's schema between two runs of one text must
# follow the schema's changes (keys, index columns, the table's columns).
SCHEMA_HISTORIES = {
    "re-created without its keys": [
        "DROP TABLE t",
        "CREATE TABLE t (kind INTEGER, id TEXT, body TEXT)",
        "INSERT INTO t (kind, id, body) VALUES (1, 'a', 'one')",
        "INSERT INTO t (kind, id, body) VALUES (2, 'a', 'one')",
        "INSERT INTO t (kind, id, body) VALUES (1, 'b', 'two')",
    ],
    "keys and index added by a re-creation": [
        "DROP TABLE t",
        "CREATE TABLE t (id TEXT UNIQUE, kind INTEGER, body TEXT UNIQUE)",
        "CREATE INDEX t_kind ON t (kind)",
        "INSERT INTO t (id, kind, body) VALUES ('a', 5, 'one')",
        "INSERT INTO t (id, kind, body) VALUES ('b', 1, 'two')",
    ],
    "renamed away, another made in its place": [
        "ALTER TABLE t RENAME TO t_old",
        "CREATE TABLE t (id TEXT, kind INTEGER, body TEXT, note TEXT)",
        "INSERT INTO t (id, kind, body, note) VALUES ('a', 1, 'one', 'n1')",
        "INSERT INTO t (id, kind, body, note) VALUES ('a', 1, 'one', 'n2')",
    ],
    "columns added and dropped": [
        "ALTER TABLE t ADD COLUMN late TEXT",
        "UPDATE t SET late = 'L' WHERE kind = 1",
        "ALTER TABLE t ADD COLUMN more INTEGER",
        "ALTER TABLE t DROP COLUMN late",
    ],
    "undone re-creation, then another": [
        "BEGIN",
        "DROP TABLE t",
        "CREATE TABLE t (id TEXT, kind INTEGER, body TEXT UNIQUE)",
        "INSERT INTO t (id, kind, body) VALUES ('a', 1, 'one')",
        "INSERT INTO t (id, kind, body) VALUES ('a', 2, 'two')",
        "ROLLBACK",
        "BEGIN",
        "DROP TABLE t",
        "CREATE TABLE t (id TEXT, kind INTEGER, body TEXT)",
        "CREATE INDEX t_kind ON t (kind)",
        "INSERT INTO t (id, kind, body) VALUES ('a', 1, 'one')",
        "INSERT INTO t (id, kind, body) VALUES ('a', 1, 'one')",
        "INSERT INTO t (id, kind, body) VALUES ('c', 3, 'r')",
        "COMMIT",
    ],
}

SCHEMA_PROBES = [
    ("SELECT * FROM t WHERE id = ?", ("a",)),
    ("SELECT * FROM t WHERE body = ?", ("one",)),
    ("SELECT * FROM t WHERE kind = ?", (1,)),
    ("SELECT COUNT(*) FROM t WHERE kind = ?", (1,)),
    ("SELECT id, kind FROM t ORDER BY kind DESC, id LIMIT 2", ()),
    ("SELECT id, body FROM t ORDER BY body LIMIT 2", ()),
]


def probe_answers(c):
    out = []
    for sql, params in SCHEMA_PROBES:
        try:
            cur = c.execute(sql, params)
            rows = [tuple(r) for r in cur.fetchall()]
            names = [d[0] for d in cur.description]
        except Exception:  # the table may be gone mid-history
            out.append("error")
            continue
        out.append((names, rows if "ORDER BY" in sql else sorted(rows, key=repr)))
    return out


@pytest.mark.parametrize("history", list(SCHEMA_HISTORIES), ids=list(SCHEMA_HISTORIES))
def test_a_statement_text_asked_again_follows_schema_changes(tmp_path, history):
    import sqlite3
    path = str(tmp_path / "schema.db")
    setup = ["CREATE TABLE t (id TEXT PRIMARY KEY, kind INTEGER, body TEXT UNIQUE)",
             "CREATE INDEX t_kind ON t (kind)",
             "INSERT INTO t (id, kind, body) VALUES ('a', 1, 'one')",
             "INSERT INTO t (id, kind, body) VALUES ('b', 2, 'two')",
             "INSERT INTO t (id, kind, body) VALUES ('c', 1, 'three')"]
    w = engine.Connection.open(path)
    w.execute("PRAGMA journal_mode = WAL")
    oracle = sqlite3.connect(":memory:", isolation_level=None)
    for sql in setup:
        w.execute(sql)
        oracle.execute(sql)
    r = engine.Connection.open_read_only(path)
    committed = probe_answers(oracle)
    # Twice each, so the second run of a text meets whatever the first kept.
    for c in (w, r):
        assert probe_answers(c) == probe_answers(c) == committed
    for step in SCHEMA_HISTORIES[history]:
        w.execute(step)
        oracle.execute(step)
        want = probe_answers(oracle)
        assert probe_answers(w) == probe_answers(w) == want, step
        if not oracle.in_transaction:
            committed = want
        r.raw_conn().refresh()
        assert probe_answers(r) == probe_answers(r) == committed, step
    r.close()
    w.close()

"""Which access path the connection's SELECTs take, seen through the cell counter.

The read indexes the connection lends the executor are built by one scan and
kept between statements, so a repeated indexed statement visits no leaf cell.
A point SELECT by id on a table whose `id` is declared unique is served by
the id index with or without a LIMIT: the first one builds it.
"""
import random
import struct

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

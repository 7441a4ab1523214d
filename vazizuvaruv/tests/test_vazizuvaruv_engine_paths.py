"""Which access path the connection's SELECTs take, seen through the cell counter.

The read indexes the connection lends the executor are built by one scan and
kept between statements, so a repeated indexed statement visits no leaf cell.
A point SELECT by id on a table whose `id` is declared unique is served by
the id index with or without a LIMIT: the first one builds it.
"""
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

"""Answers that must not depend on the path that finds the rows.

A window (LIMIT k OFFSET m) of a table is the slice of its plain scan; an
ORDER BY on a declared index column the table lacks sorts every row as NULL;
MIN and MAX follow one order of values whichever rows are read first.
"""
import math

import pytest

ROWS = 3000
SPILL = 20000  # bytes of one body: past what a leaf holds, so it spills


def rows_of(c, sql, params=()):
    return [tuple(r) for r in c.execute(sql, params).fetchall()]


def window(rows, k, m):
    m = max(m, 0)
    return [] if k == 0 else rows[m:] if k < 0 else rows[m:m + k]


@pytest.fixture
def leaves(conn):
    """Thousands of short rows over many leaves at the default page size,
    one row whose body spills out of its leaf."""
    conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, body TEXT)")
    conn.executemany("INSERT INTO t (id, n, body) VALUES (?, ?, ?)",
                     [(f"k{i}", i, "x" * SPILL if i == 700 else f"body {i % 13}") for i in range(ROWS)])
    return conn


# Gaps at the first row, one in the middle, a run across a leaf boundary and
# near the end; the rowids run without a gap before the first.
GAPS = [[], ["k0", "k1000", *(f"k{i}" for i in range(1490, 1530)), "k2990"]]


@pytest.mark.parametrize("gaps", GAPS, ids=["no gap", "gaps"])
def test_every_window_is_the_slice_of_the_scan(leaves, gaps):
    for ident in gaps:
        leaves.execute("DELETE FROM t WHERE id = ?", (ident,))
    ids = rows_of(leaves, "SELECT id FROM t")
    assert len(ids) == ROWS - len(gaps)
    # Every offset under short windows; long ones, which cost the most to
    # compare, at every fifth.
    for m in range(-2, len(ids) + 3):
        for k in (0, 1, 7, 600, -1) if m % 5 == 0 else (0, 1, 7):
            got = rows_of(leaves, "SELECT id FROM t LIMIT ? OFFSET ?", (k, m))
            assert got == window(ids, k, m), (k, m)
    # Whole rows (the spilled one among them), a few windows at each offset.
    whole = rows_of(leaves, "SELECT * FROM t")
    for m in range(0, len(whole) + 2, 7):
        for k in (3, -1) if m % 91 == 0 else (3,):
            assert rows_of(leaves, "SELECT * FROM t LIMIT ? OFFSET ?", (k, m)) == window(whole, k, m), (k, m)
    assert rows_of(leaves, "SELECT id FROM t LIMIT 7 OFFSET 604") == window(ids, 7, 604)


# ------------------------------------------------- a missing index column

def drop_indexed(c):
    c.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, n INTEGER)")
    c.execute("CREATE INDEX m_kind ON m (kind)")
    return "ALTER TABLE m DROP COLUMN kind"


def misspelt(c):
    c.execute("CREATE TABLE m (id TEXT PRIMARY KEY, n INTEGER)")
    return "CREATE INDEX m_kind ON m (kind)"


ORDERED = [
    ("SELECT id FROM m ORDER BY kind, n", 2, None),
    ("SELECT id FROM m ORDER BY kind DESC, n DESC", 3, 1),
    ("SELECT id FROM m ORDER BY kind", 5, None),
    ("SELECT id FROM m ORDER BY kind DESC", 5, None),
    ("SELECT id, n FROM m ORDER BY kind", 3, 4),
    ("SELECT id FROM m WHERE n > 3 ORDER BY kind", 2, None),
    ("SELECT id FROM m WHERE kind IS NULL ORDER BY kind DESC", 4, None),
]


@pytest.mark.parametrize("history", [drop_indexed, misspelt])
def test_order_by_an_indexed_column_the_table_lacks(conn, history):
    last = history(conn)
    conn.executemany("INSERT INTO m (id, n) VALUES (?, ?)", [(f"r{i}", (7 * i) % 10) for i in range(10)])
    conn.execute(last)
    for round in range(2):
        for sql, k, m in ORDERED:
            tail = f" LIMIT {k}" + (f" OFFSET {m}" if m else "")
            assert rows_of(conn, sql + tail) == window(rows_of(conn, sql), k, m or 0), (round, sql + tail)
        assert rows_of(conn, "SELECT MIN(kind) FROM m") == [(None,)]
        assert rows_of(conn, "SELECT MAX(kind) FROM m WHERE n > 2") == [(None,)]
        # Rows written after the index was built are listed too.
        conn.executemany("INSERT INTO m (id, n) VALUES (?, ?)", [(f"s{round}", -1), (f"t{round}", 11)])
        conn.execute("DELETE FROM m WHERE id = ?", (f"r{round + 3}",))


# ----------------------------------------------------- MIN/MAX over NaN

NAN = float("nan")


@pytest.fixture(params=[(NAN, 0.25, 0.75), (0.75, NAN, 0.25), (0.25, 0.75, NAN)],
                ids=["NaN first", "NaN between", "NaN last"])
def scores(conn, request):
    conn.execute("CREATE TABLE s (id TEXT PRIMARY KEY, kind TEXT, score REAL)")
    conn.execute("CREATE INDEX s_kind ON s (kind)")
    conn.execute("CREATE INDEX s_score ON s (score)")
    conn.execute("CREATE TABLE p (id TEXT PRIMARY KEY, kind TEXT, score REAL)")  # no declared index
    rows = [(f"f{i}", "play", 2.0 + i) for i in range(40)]
    rows[10:10] = list(zip("abc", ["work"] * 3, request.param))
    for table in ("s", "p"):
        conn.executemany(f"INSERT INTO {table} (id, kind, score) VALUES (?, ?, ?)", rows)
    return conn


@pytest.mark.parametrize("table", ["s", "p"])
@pytest.mark.parametrize("where", [
    "kind = 'work'",
    "id IN ('a', 'b', 'c')",
    "kind = 'work' AND score IS NOT NULL",
    "score < 1.5 OR kind = 'work'",
    "kind IN ('work', 'none')",
    "score IS NOT NULL",
])
def test_min_and_max_follow_one_order_of_values(scores, table, where):
    # NaN orders after every other number, as ORDER BY puts it.
    assert rows_of(scores, f"SELECT MIN(score) FROM {table} WHERE {where}") == [(0.25,)]
    (best,), = rows_of(scores, f"SELECT MAX(score) FROM {table} WHERE {where}")
    assert math.isnan(best)
    (first,), = rows_of(scores, f"SELECT score FROM {table} WHERE {where} ORDER BY score DESC LIMIT 1")
    assert math.isnan(first)


@pytest.mark.parametrize("where,params", [
    ("score >= 'nan'", ()),
    ("score >= ?", (NAN,)),
    ("score > ?", (NAN,)),
    ("score >= 0.5 AND score >= 'NaN'", ()),
    ("score > 'nan' AND score >= 0.5", ()),
])
def test_a_nan_lower_bound_keeps_the_numbers_it_admits(scores, where, params):
    # Every number compares equal to NaN: `>=` NaN admits them all, `>` none.
    scores.execute("INSERT INTO s (id, kind, score) VALUES ('t', 'play', 'x')")
    scores.execute("INSERT INTO p (id, kind, score) VALUES ('t', 'play', 'x')")
    for sql in ["SELECT MIN(score) FROM {} WHERE " + where,
                "SELECT MAX(score) FROM {} WHERE " + where,
                "SELECT id FROM {} WHERE " + where + " ORDER BY score LIMIT 3",
                "SELECT id, score FROM {} WHERE " + where + " ORDER BY score, id DESC LIMIT 4"]:
        assert repr(rows_of(scores, sql.format("s"), params)) == repr(rows_of(scores, sql.format("p"), params)), sql

"""Fixtures of the engine's Python tests: a fresh database directory and a writer on it."""
import pytest

import yqe_mcp_native.engine as engine


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "records.db")


@pytest.fixture
def conn(db_path):
    c = engine.Connection.open(db_path)
    yield c
    c.close()


@pytest.fixture
def table(conn):
    """A table t (id TEXT PRIMARY KEY, a INTEGER, b TEXT) with an index on a, and three rows."""
    conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)")
    conn.execute("CREATE INDEX t_a ON t (a)")
    conn.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                     [("r1", 1, "x"), ("r2", 2, "y"), ("r3", 3, "z")])
    return "t"

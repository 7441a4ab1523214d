"""The shape of yqe_mcp_native.engine: classes, method tables, signatures, closed objects."""
import inspect

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine

CLASSES = ["Connection", "Cursor", "Row", "RawConn", "IndexSnapshot"]


def test_all_lists_classes_then_the_fence_error():
    assert engine.__all__ == CLASSES + ["SnapshotFenceError"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_and_no_subclasses(name):
    cls = getattr(engine, name)
    assert cls.__module__ == "yqe_mcp_native.engine"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_snapshot_fence_error_derives_from_the_hosts_operational_error():
    err = engine.SnapshotFenceError
    assert err.__bases__ == (host.OperationalError,)
    assert err.__module__ == "yqe_mcp_native.engine" and err.__name__ == "SnapshotFenceError"
    assert err.__doc__.startswith("A read-only snapshot fence tripped under a concurrent checkpoint; retry the read.")
    type("Sub", (err,), {})  # an ordinary exception class
    with pytest.raises(host.OperationalError):
        raise err("x")


# (class, name, text signature, first description line or None); in class order.
METHODS = [
    ("Connection", "open", "(path, embed_dim=0)", None),
    ("Connection", "open_read_only", "(path, embed_dim=0)", None),
    ("Connection", "execute", "($self, sql, params=None)", "Execute one statement and return a Cursor."),
    ("Connection", "executemany", "($self, sql, seq_of_params)",
     "Execute one statement once per parameter row and return a Cursor."),
    ("Connection", "cursor", "($self)", "A new connection-bound cursor (starts empty)."),
    ("Connection", "export_built_indexes", "($self)", None),
    ("Connection", "try_export_built_indexes", "($self)", None),
    ("Connection", "adopt_built_indexes", "($self, snapshot)", None),
    ("Connection", "share", "($self)", None),
    ("Connection", "raw_conn", "($self, read_only=False)", None),
    ("Connection", "commit", "($self)", "Commit the open write transaction, if any."),
    ("Connection", "rollback", "($self)", "Roll back the open write transaction, if any."),
    ("Connection", "close", "($self)", None),
    ("Connection", "set_vec_label_hwm", "($self, table, value)", None),
    ("Connection", "persist_col_indexes", "($self)", None),
    ("Connection", "publish_read_models", "($self)", None),
    ("Connection", "col_index_ready", "($self, table)",
     "Whether this connection holds a built column index for `table`."),
    ("Connection", "id_index_ready", "($self, table)", "Whether this connection holds a built id index for `table`."),
    ("Connection", "__enter__", "($self)", ""),
    ("Connection", "full_scan_count", "($self)", None),
    ("Connection", "reset_full_scan_count", "($self)", None),
    ("Connection", "cells_visited_count", "($self)", None),
    ("Connection", "reset_cells_visited_count", "($self)", None),
    ("Connection", "__exit__", "($self, exc_type, _exc_val, _exc_tb)",
     "Commit on success, roll back on error \u2014 leaving the connection open and"),
    ("Cursor", "execute", "($self, sql, params=None)",
     "Run `sql` through the bound connection and mirror the result here."),
    ("Cursor", "executemany", "($self, sql, seq_of_params)",
     "Run `sql` once per parameter row and mirror the result here."),
    ("Cursor", "fetchone", "($self)", "Return the next row, or `None` when exhausted."),
    ("Cursor", "fetchall", "($self)", "Return all remaining rows."),
    ("Cursor", "fetchmany", "($self, size)", "Return up to `size` rows."),
    ("Cursor", "close", "($self)", None),
    ("Row", "keys", "($self)", "The column names in order (sqlite3.Row.keys())."),
    ("RawConn", "execute", "($self, sql, params=None)", None),
    ("RawConn", "commit", "($self)", "No-op: each execute already committed."),
    ("RawConn", "refresh", "($self)", None),
    ("RawConn", "col_index_ready", "($self, table)",
     "Whether the backing connection holds a built column index for `table`."),
    ("RawConn", "id_index_ready", "($self, table)",
     "Whether the backing connection holds a built id index for `table`."),
    ("RawConn", "cells_visited_count", "($self)",
     "Leaf cells visited by this connection's store since the last reset."),
    ("RawConn", "publish_read_models", "($self)", None),
    ("RawConn", "close", "($self)", None),
]


@pytest.mark.parametrize("cls,name,signature,first_line", METHODS, ids=[f"{c}.{n}" for c, n, _, _ in METHODS])
def test_method_signatures_and_descriptions(cls, name, signature, first_line):
    # The interpreter splits the "name(sig)\n--\n\n" block off the docstring.
    obj = getattr(getattr(engine, cls), name)
    assert obj.__text_signature__ == signature
    doc = obj.__doc__ or ""
    if first_line is not None:
        assert doc.split("\n")[0] == first_line
    else:
        assert doc.strip()


def test_method_order_follows_the_class_definition():
    for cls in ("Connection", "Cursor", "RawConn"):
        expected = [n for c, n, _, _ in METHODS if c == cls]
        defined = [n for n, v in vars(getattr(engine, cls)).items() if n in expected]
        assert defined == expected


def test_static_openers_and_attributes():
    assert isinstance(vars(engine.Connection)["open"], staticmethod)
    for cls, attrs in {"Connection": ["is_closed", "in_transaction", "row_factory"],
                       "Cursor": ["description", "rowcount", "lastrowid"],
                       "RawConn": ["row_factory"]}.items():
        for a in attrs:
            assert inspect.isgetsetdescriptor(vars(getattr(engine, cls))[a]), (cls, a)
    assert engine.Connection.in_transaction.__doc__ == \
        "True when an outer BEGIN is open and not yet committed/rolled back."
    assert engine.Cursor.description.__doc__ == "The DB-API description tuple."
    assert engine.Cursor.rowcount.__doc__ == "The affected-row count (`-1` for a SELECT)."
    assert engine.Cursor.lastrowid.__doc__ == "The injected AUTOINCREMENT label, or `None`."


def test_class_docstrings():
    assert engine.Connection.__doc__.startswith("The sqlite3-shaped connection.")
    assert engine.Cursor.__doc__.startswith("A sqlite3.Cursor-compatible cursor over a materialized result set.")
    assert engine.Row.__doc__ == "A sqlite3.Row-compatible result row: dict-like (by name) AND positional."
    assert engine.RawConn.__doc__.startswith("The auto-commit raw-access adapter (the daemon-down direct path).")
    assert engine.IndexSnapshot.__doc__ == ("Opaque transferable snapshot of built index pairs (see\n"
                                            "`Connection.export_built_indexes` / `Connection.adopt_built_indexes`).")
    assert [n for n in vars(engine.IndexSnapshot) if not n.startswith("__")] == []


CLOSED_DB = "^Cannot operate on a closed database.$"
CLOSED_CURSOR = "^Cannot operate on a closed cursor.$"


def test_closed_connection_matrix(db_path):
    c = engine.Connection.open(db_path)
    snap = c.export_built_indexes()
    assert c.close() is None
    assert c.close() is None
    assert c.is_closed is True and c.in_transaction is False
    c.row_factory = dict
    assert c.row_factory is dict
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.row_factory
    for call in [lambda: c.execute("SELECT 1"), lambda: c.executemany("SELECT 1", []), c.cursor,
                 c.export_built_indexes, c.try_export_built_indexes, lambda: c.adopt_built_indexes(snap), c.share,
                 c.raw_conn, c.commit, c.rollback, lambda: c.set_vec_label_hwm("t", 1), c.persist_col_indexes,
                 c.publish_read_models,
                 lambda: c.col_index_ready("t"), lambda: c.id_index_ready("t"), c.full_scan_count,
                 c.reset_full_scan_count, c.cells_visited_count, c.reset_cells_visited_count]:
        with pytest.raises(host.ProgrammingError, match=CLOSED_DB):
            call()
    with pytest.raises(host.ProgrammingError, match=CLOSED_DB):
        with c as entered:  # entered; __exit__ then fails
            assert entered is c
    # Argument errors come before the closed check.
    with pytest.raises(TypeError, match="sql"):
        c.execute(1)
    with pytest.raises(TypeError, match="read_only"):
        c.raw_conn(1)
    with pytest.raises(TypeError, match="snapshot"):
        c.adopt_built_indexes(None)


def test_closed_cursor_and_adapter_matrix(conn):
    cur = conn.cursor()
    raw = conn.raw_conn()
    assert cur.close() is None and cur.close() is None
    assert raw.close() is None and raw.close() is None
    for call in [lambda: cur.execute("SELECT 1"), lambda: cur.executemany("SELECT 1", []),
                 lambda: raw.execute("SELECT 1"), lambda: raw.col_index_ready("t"),
                 lambda: raw.id_index_ready("t"), raw.cells_visited_count, raw.refresh, raw.publish_read_models]:
        with pytest.raises(host.ProgrammingError, match=CLOSED_CURSOR):
            call()
    assert cur.fetchone() is None and cur.fetchall() == [] and cur.fetchmany(3) == []
    assert cur.description == () and cur.rowcount == -1 and cur.lastrowid is None
    assert raw.commit() is None
    raw.row_factory = tuple
    assert raw.row_factory is tuple
    with pytest.raises(TypeError, match="sql"):
        cur.execute(None)


def test_argument_conversion(conn):
    with pytest.raises(TypeError, match="path"):
        engine.Connection.open(b"x.db")
    with pytest.raises(OverflowError):
        conn.set_vec_label_hwm("t", 2**63)
    with pytest.raises(TypeError, match="table"):
        conn.col_index_ready(b"t")
    with pytest.raises(OverflowError):
        conn.cursor().fetchmany(-1)
    with pytest.raises(TypeError):
        conn.execute()
    with pytest.raises(TypeError):
        conn.execute(sql="SELECT 1", bogus=1)

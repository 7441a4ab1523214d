"""Transactions, holders of the shared connection and the file lock, raw adapters, threads."""
import threading
import time

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine


def count(c, table="t"):
    return c.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


def assert_locked(path):
    with pytest.raises(host.OperationalError, match="store is locked: "):
        engine.Connection.open(path)


def assert_unlocked(path):
    engine.Connection.open(path).close()


# ---------------------------------------------------------- transactions

def test_context_manager_commits_or_rolls_back(conn, table):
    with conn as c:
        assert c is conn
        conn.execute("BEGIN")
        conn.execute("INSERT INTO t (id, a, b) VALUES ('r4', 4, 'w')")
        assert conn.in_transaction
    assert not conn.in_transaction and count(conn) == 4
    with pytest.raises(host.IntegrityError):
        with conn:
            conn.execute("BEGIN")
            conn.execute("INSERT INTO t (id, a, b) VALUES ('r5', 5, 'v')")
            conn.execute("INSERT INTO t (id, a, b) VALUES ('r1', 1, 'dup')")
    assert not conn.in_transaction and count(conn) == 4
    assert conn.execute("SELECT id FROM t WHERE a = 5").fetchall() == []
    with conn:  # the connection stays open and usable
        pass
    assert conn.execute("SELECT b FROM t WHERE id = 'r4'").fetchone()[0] == "w"


def test_commit_and_rollback_without_transaction_raise_nothing(conn, table):
    assert conn.commit() is None and conn.rollback() is None
    conn.execute("BEGIN")
    conn.execute("DELETE FROM t WHERE id = 'r1'")
    conn.rollback()
    assert count(conn) == 3


def test_close_discards_an_open_transaction(db_path, conn, table):
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t (id, a, b) VALUES ('r9', 9, 'gone')")
    conn.close()
    again = engine.Connection.open(db_path)
    assert count(again) == 3
    assert again.execute("SELECT id FROM t WHERE a = 9").fetchall() == []
    again.close()


def test_close_resets_indexes_other_holders_share(db_path, conn, table):
    other = conn.share()
    for _ in range(2):  # the second query builds
        assert [r[0] for r in other.execute("SELECT id FROM t WHERE a = 2")] == ["r2"]
    assert other.col_index_ready("t")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t (id, a, b) VALUES ('r8', 2, 'discarded')")
    conn.close()  # rolls back: the shared indexes must not keep r8
    assert not other.in_transaction
    assert [r[0] for r in other.execute("SELECT id FROM t WHERE a = 2")] == ["r2"]
    assert other.execute("SELECT id FROM t WHERE id = 'r8'").fetchall() == []
    other.close()


# ---------------------------------------------------------------- holders

def test_share_keeps_the_file_locked_until_the_last_close(db_path, conn, table):
    other = conn.share()
    assert other is not conn and other.row_factory is None
    conn.close()
    assert conn.is_closed and not other.is_closed
    assert count(other) == 3
    assert_locked(db_path)
    other.close()
    assert_unlocked(db_path)


@pytest.mark.parametrize("holder", ["cursor", "execute", "raw_conn"])
def test_cursors_and_adapters_hold_the_file(db_path, conn, table, holder):
    h = {"cursor": conn.cursor, "execute": lambda: conn.execute("SELECT id FROM t"),
         "raw_conn": conn.raw_conn}[holder]()
    conn.close()
    assert_locked(db_path)
    if holder != "execute":
        assert count(h) == 3 if holder == "raw_conn" else h.execute("SELECT id FROM t").fetchall()
    h.close()
    assert_unlocked(db_path)


def test_destroyed_last_holder_releases_the_file(db_path, conn, table):
    cur = conn.cursor()
    conn.close()
    assert_locked(db_path)
    del cur
    assert_unlocked(db_path)
    c = engine.Connection.open(db_path)
    del c
    assert_unlocked(db_path)


def test_closed_connection_keeps_its_cursors_rows(conn, table):
    cur = conn.execute("SELECT id FROM t ORDER BY id")
    conn.close()
    assert [r[0] for r in cur] == ["r1", "r2", "r3"]


def test_readonly_connection(db_path, conn, table):
    ro = engine.Connection.open_read_only(db_path)
    assert count(ro) == 3
    for sql in ("INSERT INTO t (id) VALUES ('x')", "DROP TABLE t"):
        with pytest.raises(host.OperationalError, match="^attempt to write a readonly database$"):
            ro.execute(sql)
    assert ro.execute("PRAGMA query_only").fetchone()[0] == 1
    ro.close()
    with pytest.raises(host.OperationalError):
        engine.Connection.open_read_only(db_path + ".missing")


READER_TXN = "cannot start a transaction on a read-only connection"
READONLY = "attempt to write a readonly database"
TO_WAL_IN_TXN = "cannot change into wal mode from within a transaction"


@pytest.mark.parametrize("on, call, message", [
    ("reader", lambda c: c.execute("BEGIN"), READER_TXN),
    ("reader", lambda c: c.cursor().execute("begin immediate"), READER_TXN),
    ("reader", lambda c: c.raw_conn().execute("BEGIN"), READER_TXN),
    ("reader", lambda c: c.execute("PRAGMA journal_mode = WAL"), READONLY),
    ("reader", lambda c: c.executemany("SELECT b FROM t WHERE id = ?", [("r1",), ("r2",)]),
     "executemany: " + READER_TXN),
    ("reader", lambda c: c.cursor().executemany("INSERT INTO t (id) VALUES (?)", [("r9",)]), READONLY),
    ("reader", lambda c: c.set_vec_label_hwm("t", 5), READONLY),
    ("transaction", lambda c: c.execute("PRAGMA journal_mode=wal"), TO_WAL_IN_TXN),
    ("transaction", lambda c: c.executemany("COMMIT", [()]),
     "executemany: cannot commit or roll back the transaction its rows run in"),
    ("transaction", lambda c: c.set_vec_label_hwm("t", 5),
     "cannot set a vec_label high-water mark within a transaction"),
    ("writer", lambda c: c.executemany("PRAGMA journal_mode=wal", [(), ()]), TO_WAL_IN_TXN),
    ("writer", lambda c: c.executemany("ROLLBACK", [()]),
     "executemany: cannot commit or roll back the transaction its rows run in"),
])
def test_misuse_is_refused_as_operational_not_corruption(db_path, conn, table, on, call, message):
    target = engine.Connection.open_read_only(db_path) if on == "reader" else conn
    if on == "transaction":
        conn.execute("BEGIN")
    with pytest.raises(host.OperationalError) as refused:
        call(target)
    assert refused.value.args[0] == message
    # Nothing changed: the reader still reads, the transaction is still the caller's.
    assert target.in_transaction == (on == "transaction")
    assert count(target) == 3


def test_counters(conn, table):
    conn.reset_full_scan_count()
    conn.reset_cells_visited_count()
    assert conn.full_scan_count() == 0 and conn.cells_visited_count() == 0
    conn.execute("SELECT b FROM t WHERE b = 'z'").fetchall()
    assert conn.cells_visited_count() > 0


@pytest.mark.parametrize("label", ["vec_label", "VEC_LABEL"])
def test_vec_label_high_water_mark(conn, label):
    conn.execute(f"CREATE TABLE v ({label} INTEGER PRIMARY KEY, n INTEGER)")
    conn.set_vec_label_hwm("v", 41)
    assert conn.execute("INSERT INTO v (n) VALUES (1)").lastrowid == 42
    # rowid is the label whatever the column's letter case, not the tree key 1.
    assert tuple(conn.execute("SELECT rowid, n FROM v").fetchone()) == (42, 1)


# ------------------------------------------------------------ raw adapter

def test_raw_adapter_flag(conn, table):
    raw = conn.raw_conn(read_only=True)
    with pytest.raises(host.OperationalError, match="^attempt to write a readonly database$"):
        raw.execute("  insert into t (id, a) VALUES ('q', 0)")
    assert raw.execute("PRAGMA query_only").fetchone()[0] == 1
    assert raw.execute("PRAGMA query_only = 0").fetchall() == []
    raw.execute("INSERT INTO t (id, a, b) VALUES ('q', 0, 'raw')")
    assert count(conn) == 4  # committed by itself
    other = conn.raw_conn()
    assert other.execute("PRAGMA query_only").fetchone()[0] == 0
    other.execute("pragma query_only = on;")
    assert other.execute("PRAGMA query_only").fetchone()[0] == 1
    assert raw.execute("PRAGMA query_only").fetchone()[0] == 0
    assert conn.execute("PRAGMA query_only").fetchone()[0] == 0
    with pytest.raises(TypeError, match="read_only"):
        conn.raw_conn(read_only=1)


@pytest.mark.parametrize("gap", ["  ", "\t", " \n\t "])
def test_raw_adapter_flag_however_the_pragma_is_spaced(conn, table, gap):
    raw = conn.raw_conn()
    assert raw.execute(f"PRAGMA{gap}query_only = 1").fetchall() == []
    assert raw.execute(f"PRAGMA{gap}query_only").fetchone()[0] == 1
    with pytest.raises(host.OperationalError, match="^attempt to write a readonly database$"):
        raw.execute("INSERT INTO t (id, a, b) VALUES ('q', 0, 'raw')")
    # The adapter's flag, not the connection's.
    conn.execute("INSERT INTO t (id, a, b) VALUES ('w', 0, 'conn')")
    assert conn.execute(f"PRAGMA{gap}query_only").fetchone()[0] == 0


def test_raw_adapter_commit_commits_a_transaction_it_opened(db_path, conn, table):
    raw = conn.raw_conn()
    raw.execute("BEGIN")
    raw.execute("INSERT INTO t (id, a, b) VALUES ('r7', 7, 'kept')")
    assert raw.commit() is None
    assert not conn.in_transaction
    conn.close()
    raw.close()
    again = engine.Connection.open(db_path)
    assert count(again) == 4
    again.close()


def test_raw_adapter_outlives_its_connection(db_path, conn, table):
    raw = conn.raw_conn()
    conn.close()
    assert [r[0] for r in raw.execute("SELECT id FROM t WHERE a = 3")] == ["r3"]
    assert raw.id_index_ready("t") in (True, False) and not raw.col_index_ready("missing")
    raw.close()
    assert_unlocked(db_path)


# ---------------------------------------------------------------- threads

def run_threads(targets, timeout=30):
    errors = []

    def wrap(f):
        def run():
            try:
                f()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)
        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "deadlock"
    assert not errors, errors


def test_statements_from_several_threads(conn):
    conn.execute("CREATE TABLE m (k TEXT PRIMARY KEY, n INTEGER)")

    def writer(w):
        def run():
            for i in range(50):
                conn.execute("INSERT INTO m (k, n) VALUES (?, ?)", (f"{w}-{i}", i))
                conn.in_transaction  # a short call that locks with the interpreter lock held
                conn.commit()
        return run

    def reader():
        for _ in range(50):
            conn.execute("SELECT COUNT(*) FROM m").fetchone()

    run_threads([writer(w) for w in range(3)] + [reader, reader])
    assert count(conn, "m") == 150


def test_borrow_conflicts_fail_at_once(conn):
    conn.execute("CREATE TABLE big (k INTEGER PRIMARY KEY, pad TEXT)")
    conn.executemany("INSERT INTO big (k, pad) VALUES (?, ?)", [(i, "p" * 200) for i in range(5000)])
    cur = conn.cursor()
    seen = {"borrowed": 0, "mutably": 0}
    stop = threading.Event()

    def long_statements():
        try:
            for _ in range(200):
                if seen["borrowed"] and seen["mutably"]:
                    break
                cur.execute("SELECT pad FROM big WHERE pad LIKE '%q%'")
        finally:
            stop.set()

    def poke():
        deadline = time.monotonic() + 20
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                cur.fetchone()
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                seen["borrowed"] += 1
            try:
                cur.rowcount
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                seen["mutably"] += 1

    run_threads([long_statements, poke])
    assert seen["borrowed"] > 0 and seen["mutably"] > 0


def test_close_while_a_statement_runs_is_refused(conn):
    conn.execute("CREATE TABLE big (k INTEGER PRIMARY KEY, pad TEXT)")
    conn.executemany("INSERT INTO big (k, pad) VALUES (?, ?)", [(i, "p" * 200) for i in range(5000)])
    refused = []
    stop = threading.Event()

    def long_statements():
        try:
            for _ in range(200):
                if refused:
                    break
                conn.execute("SELECT pad FROM big WHERE pad LIKE '%q%'")
        except host.ProgrammingError:
            pass  # the close got in between two statements
        finally:
            stop.set()

    def closer():
        deadline = time.monotonic() + 20
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                conn.close()
                return
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused.append(e)

    run_threads([long_statements, closer])
    assert refused

"""Many writes in one transaction leave the same file as they always did.

The write generation of a table with declared index columns is recorded in
the meta table by every INSERT. The history below crosses the sizes of that
record, mixes DDL, UPDATE, labels, executemany and failing statements into
the transaction, rolls one transaction back, and pins the bytes of the closed
file.
"""
import hashlib
import random

import pytest

import yqe_mcp.errors as host
import yqe_mcp_native.engine as engine

INSERT = "INSERT INTO m (id, kind, n) VALUES (?, ?, ?)"
WAL_HEADER, FRAME_HEADER, FRAME = 32, 24, 24 + 8192


def write_history(path, wal):
    rng = random.Random(22)
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, n INTEGER)")
    c.execute("CREATE INDEX m_kind ON m (kind)")
    c.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, kind TEXT)")
    c.execute("CREATE INDEX v_kind ON v (kind)")
    ids = []

    def insert(i):
        ids.append(f"{rng.getrandbits(40):010x}")
        c.execute(INSERT, (ids[-1], f"k{rng.randrange(30)}", i))

    c.execute("BEGIN")
    for i in range(420):
        insert(i)
        if i == 90:
            c.execute("CREATE TABLE w (a)")
        if i == 150:
            c.execute("UPDATE m SET n = ? WHERE kind = 'k3'", (-1,))
        if i % 60 == 0:
            c.execute("INSERT INTO v (kind) VALUES (?)", (f"k{i}",))
        if i % 97 == 0:
            with pytest.raises(host.IntegrityError):
                c.execute(INSERT, (ids[0], "k0", 0))
    c.executemany(INSERT, [(f"many{i}", "k1", i) for i in range(30)])
    c.execute("COMMIT")

    c.execute("BEGIN")
    for i in range(200):
        insert(i)
    c.execute("ROLLBACK")
    del ids[-200:]

    c.execute("BEGIN")
    for i in range(50):
        insert(i)
    c.execute("DELETE FROM m WHERE kind = 'k4'")
    for i in range(50):
        insert(i)
    c.execute("COMMIT")
    for i in range(5):
        insert(i)
    rows = c.execute("SELECT COUNT(*) FROM m").fetchone()[0]
    c.close()
    return rows


def file_digest(path, wal):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read())
    if wal:
        # The log is not checkpointed at close. Its salts are random: each
        # frame counts by its page number, commit size and page image.
        with open(path + "-wal", "rb") as f:
            log = f.read()
        for at in range(WAL_HEADER, len(log), FRAME):
            digest.update(log[at:at + 8] + log[at + FRAME_HEADER:at + FRAME])
    return digest.hexdigest()


@pytest.mark.parametrize("wal, expected", [
    (False, "5a033f2ab59f246a3ed519e31511f9d526b6a05bb505a9a7fb48f3ee2d0025eb"),
    (True, "8b5eb969fb613f3d74066ed5adcdaccd6e6841c22dd4d4e7e6fbef9e7f255837"),
])
def test_transaction_of_many_inserts_keeps_the_file_bytes(tmp_path, wal, expected):
    path = str(tmp_path / "txn.db")
    assert write_history(path, wal) == 541
    assert file_digest(path, wal) == expected


def test_a_reader_sees_the_generation_a_transaction_committed(db_path):
    # Persisted indexes are adopted only at the generation they were built
    # at: a reader opened after the commit must rebuild them and find every
    # row, while the open transaction leaves it on the old state.
    c = engine.Connection.open(db_path)
    c.execute("CREATE TABLE m (id TEXT PRIMARY KEY, kind TEXT, n INTEGER)")
    c.execute("CREATE INDEX m_kind ON m (kind)")
    c.executemany(INSERT, [(f"a{i}", "k1", i) for i in range(5)])
    assert len(c.execute("SELECT id FROM m WHERE kind = 'k1'").fetchall()) == 5
    c.persist_col_indexes()
    c.execute("BEGIN")
    for i in range(300):
        c.execute(INSERT, (f"b{i}", "k1", i))
    before = engine.Connection.open_read_only(db_path)
    assert len(before.execute("SELECT id FROM m WHERE kind = 'k1'").fetchall()) == 5
    before.close()
    c.execute("COMMIT")
    c.close()
    for opener in (engine.Connection.open_read_only, engine.Connection.open):
        r = opener(db_path)
        assert len(r.execute("SELECT id FROM m WHERE kind = 'k1'").fetchall()) == 305
        r.close()

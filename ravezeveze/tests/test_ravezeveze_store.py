"""The Python class yqe_mcp_native.store.Store."""

import os
import pathlib
import random
import struct
import subprocess
import sys
import zlib

import pytest

import yqe_mcp.errors as host
from yqe_mcp_native.store import Store

METHODS = [
    ("open", "(path)"),
    ("create_tree", "($self)"),
    ("enable_wal_mode", "($self)"),
    ("is_wal_mode", "($self)"),
    ("begin_write", "($self)"),
    ("commit", "($self)"),
    ("rollback", "($self)"),
    ("checkpoint", "($self)"),
    ("set_cache_pages", "($self, pages=None)"),
    ("insert", "($self, tree_root, key, value)"),
    ("get", "($self, tree_root, key)"),
    ("delete", "($self, tree_root, key)"),
    ("max_key", "($self, tree_root)"),
    ("full_scan", "($self, tree_root)"),
    ("range_scan", "($self, tree_root, lo, hi)"),
    ("check_integrity", "($self, tree_root)"),
    ("db_size", "($self)"),
    ("free_page_count", "($self)"),
    ("read_count", "($self)"),
    ("reset_read_count", "($self)"),
    ("full_scan_count", "($self)"),
    ("reset_full_scan_count", "($self)"),
]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.db")


@pytest.fixture
def store(path):
    return Store.open(path)


def test_class_surface():
    assert Store.__module__ == "yqe_mcp_native.store"
    assert Store.__doc__.startswith("A handle to a paged record store.\n\nWraps the native store")
    own = [name for name in vars(Store) if not name.startswith("__")]
    assert own == [name for name, _ in METHODS]
    for name, sig in METHODS:
        assert getattr(Store, name).__text_signature__ == sig, name
    assert Store.insert.__doc__.endswith("the store never\ninspects, normalizes, or transforms it.")
    with pytest.raises(TypeError, match="No constructor defined for Store"):
        Store()
    with pytest.raises(TypeError):
        type("Sub", (Store,), {})


def test_new_file_and_first_tree(store):
    assert store.db_size() == 3
    assert store.free_page_count() == 0
    assert store.is_wal_mode() is False
    assert store.create_tree() == 4
    assert store.create_tree() == 5
    assert store.db_size() == 5


def test_reads_writes_and_scans(store):
    root = store.create_tree()
    assert store.get(root, 1) is None
    assert store.max_key(root) is None
    assert store.delete(root, 1) is None
    for k in (5, -2, 9, 2**63 - 1, -(2**63)):
        assert store.insert(root, k, b"v%d" % k) is None
    store.insert(root, 5, b"")
    assert store.get(root, 5) == b""
    assert store.max_key(root) == 2**63 - 1
    assert store.range_scan(root, -2, 9) == [(-2, b"v-2"), (5, b""), (9, b"v9")]
    assert store.range_scan(root, 5, 1) == []
    assert [k for k, _ in store.full_scan(root)] == [-(2**63), -2, 5, 9, 2**63 - 1]
    big = os.urandom(30000)
    store.insert(root, 7, big)
    assert store.get(root, 7) == big
    store.delete(root, 7)
    assert store.free_page_count() == 4
    assert store.check_integrity(root) == []


def test_counters(store):
    root = store.create_tree()
    store.insert(root, 1, b"x")
    store.reset_full_scan_count()
    store.full_scan(root)
    store.insert(root, 2, b"y")
    assert store.full_scan_count() == 1
    store.reset_full_scan_count()
    assert store.full_scan_count() == 0
    store.reset_read_count()
    store.get(root, 1)
    assert store.read_count() >= 1
    store.reset_read_count()
    assert store.read_count() == 0


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: s.insert(4, 1, bytearray(b"x")), TypeError),
        (lambda s: s.insert(4, 1, "x"), TypeError),
        (lambda s: s.insert(-1, 1, b"x"), OverflowError),
        (lambda s: s.insert(2**32, 1, b"x"), OverflowError),
        (lambda s: s.insert(4, 2**63, b"x"), OverflowError),
        (lambda s: s.get(4, 1.0), TypeError),
        (lambda s: s.set_cache_pages(-1), OverflowError),
        (lambda s: s.insert(4, 1), TypeError),
        (lambda s: s.get(4, key=1, tree_root=4, extra=1), TypeError),
    ],
)
def test_argument_errors_change_nothing(store, call, exc):
    root = store.create_tree()
    with pytest.raises(exc):
        call(store)
    assert store.full_scan(root) == []


def test_keyword_arguments_and_cache_budget(store):
    root = store.create_tree()
    store.insert(tree_root=root, key=3, value=b"k")
    assert store.get(key=3, tree_root=root) == b"k"
    store.set_cache_pages(2)
    store.set_cache_pages(pages=None)
    store.set_cache_pages()
    assert store.range_scan(root, lo=0, hi=10) == [(3, b"k")]


def test_open_arguments(tmp_path):
    with pytest.raises(TypeError):
        Store.open(pathlib.Path(tmp_path / "p.db"))
    with pytest.raises(ValueError):
        Store.open(str(tmp_path / "a\0b.db"))
    assert not (tmp_path / "a").exists()


def test_second_writer_is_refused(store, path):
    with pytest.raises(OSError) as info:
        Store.open(path)
    assert str(info.value).startswith("io error: store is locked: ")
    assert info.value.errno is None


def test_transactions(path):
    store = Store.open(path)  # not the fixture: the test drops it to reopen
    root = store.create_tree()
    with pytest.raises(host.DatabaseError) as info:
        store.commit()
    assert str(info.value) == "integrity violation: commit: no transaction is open"
    store.begin_write()
    store.insert(root, 1, b"a")
    store.rollback()
    assert store.get(root, 1) is None
    store.begin_write()
    store.insert(root, 2, b"b")
    store.commit()
    del store
    again = Store.open(path)
    assert again.full_scan(root) == [(2, b"b")]


def test_wal_mode_persists(path):
    store = Store.open(path)  # not the fixture: the test drops it to reopen
    root = store.create_tree()
    store.enable_wal_mode()
    assert store.is_wal_mode() is True
    store.insert(root, 1, b"w")
    store.checkpoint()
    del store
    again = Store.open(path)
    assert again.is_wal_mode() is True
    assert again.get(root, 1) == b"w"


def test_checksum_failure_is_a_database_error(path):
    store = Store.open(path)  # not the fixture: the test drops it to reopen
    root = store.create_tree()
    store.insert(root, 1, b"x")
    del store
    with open(path, "r+b") as f:
        f.seek((root - 1) * 8192 + 100)
        f.write(b"\xff")
    s = Store.open(path)
    with pytest.raises(host.DatabaseError) as info:
        s.get(root, 1)
    assert str(info.value).startswith("checksum mismatch on page %d (expected 0x" % root)


def test_randomized_against_a_dict(path):
    store = Store.open(path)  # not the fixture: the test drops it to reopen
    rng = random.Random(1234)
    root = store.create_tree()
    model = {}
    for txn in range(30):
        store.begin_write()
        staged = dict(model)
        for _ in range(rng.randrange(1, 30)):
            key = rng.randrange(-50, 250)
            if rng.random() < 0.3:
                store.delete(root, key)
                staged.pop(key, None)
            else:
                value = os.urandom(rng.choice([0, 10, 500, 3000, 9000]))
                store.insert(root, key, value)
                staged[key] = value
        if rng.random() < 0.8:
            store.commit()
            model = staged
        else:
            store.rollback()
        assert store.full_scan(root) == sorted(model.items())
        assert store.max_key(root) == (max(model) if model else None)
    assert store.check_integrity(root) == []
    del store
    assert Store.open(path).full_scan(root) == sorted(model.items())


def test_missing_host_module_is_an_internal_failure(tmp_path):
    # A fresh interpreter whose yqe_mcp.errors lacks DatabaseError: the first
    # storage error to raise it ends as the internal-failure exception.
    fake = tmp_path / "host" / "yqe_mcp"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("")
    (fake / "errors.py").write_text(
        "class OperationalError(Exception): pass\n"
        "class ProgrammingError(Exception): pass\n"
        "class IntegrityError(Exception): pass\n"
        "class DatabaseError(Exception): pass\n"
    )
    script = (
        "import sys\n"
        "import yqe_mcp.errors as e\n"
        "import yqe_mcp_native\n"
        "del e.DatabaseError\n"
        "from yqe_mcp_native.store import Store\n"
        "s = Store.open(sys.argv[1])\n"
        "try:\n"
        "    s.commit()\n"
        "except BaseException as exc:\n"
        "    print(type(exc).__name__, exc)\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "host"), env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "s.db")], env=env, capture_output=True, text=True, timeout=60
    )
    assert out.stdout.startswith("InternalFailure failed to import exception yqe_mcp.errors.DatabaseError"), (
        out.stdout + out.stderr
    )

"""Paths that name no regular file are refused by every opener and left as they are.

A FIFO, a device or a directory given where a database or a saved index is
expected is refused with the opener's own error for a file it cannot open:
nothing waits for a FIFO's writer, nothing reads a device, nothing is laid out
in the place of either or created beside it. A link to a real file still opens.
Each refusal runs in a child interpreter under a time and a memory bound, so
an opener that blocks or reads without end fails its case instead of hanging
the suite. The memory bound is an address-space limit, except under the
sanitizer, whose shadow memory needs the address space: there the sanitizer's
own cap on a single allocation stands in for it.
"""
import json
import os
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from yqe_mcp_native.engine import Connection
from yqe_mcp_native.store import Store
from yqe_mcp_native.vec import ExactIndex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CHILD = textwrap.dedent("""
    import json, resource, sys
    if sys.argv[3] != "sanitized":
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    from yqe_mcp_native.engine import Connection
    from yqe_mcp_native.store import Store
    from yqe_mcp_native.vec import ExactIndex
    openers = {
        "Store.open": Store.open,
        "Connection.open": Connection.open,
        "Connection.open_read_only": Connection.open_read_only,
        "ExactIndex.load": lambda path: ExactIndex.load(path, 0),
    }
    try:
        openers[sys.argv[1]](sys.argv[2])
        print(json.dumps(None))
    except BaseException as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")

WRITERS = ["Store.open", "Connection.open"]
READERS = ["Connection.open_read_only", "ExactIndex.load"]

# The opener's error for a path that is not a regular file, and for a directory.
REFUSALS = {
    "Store.open": ("OSError", "io error: {}"),
    "Connection.open": ("OperationalError", "storage io error: io error: {}"),
    "Connection.open_read_only": ("OperationalError", "storage io error: io error: {}"),
    "ExactIndex.load": ("RuntimeError", 'read "{path}": {}'),
}


def open_in_child(opener, path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, *sys.path]))
    if SANITIZED:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "max_allocation_size_mb=1024"]))
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, opener, path, "sanitized" if SANITIZED else "bounded"],
                              env=env, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{opener}({path!r}) blocked")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def identity(path):
    st = os.lstat(path)
    return st.st_mode, st.st_ino, st.st_rdev, st.st_size


def make_fifo(path):
    os.mkfifo(path)


def make_null_device(path):
    # A node of the null device inside the test's own directory: a writer
    # that took it for a database would replace only this node.
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a device node")


def make_link_to_fifo(path):
    os.mkfifo(path + ".target")
    os.symlink(path + ".target", path)


KINDS = {
    "fifo": make_fifo,
    "character device": make_null_device,
    "link to a fifo": make_link_to_fifo,
    "directory": os.mkdir,
}


@pytest.mark.parametrize("opener", WRITERS + READERS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_special_file_is_refused_untouched(tmp_path, kind, opener):
    path = str(tmp_path / "special")
    KINDS[kind](path)
    before = identity(path), sorted(os.listdir(tmp_path))
    cls, template = REFUSALS[opener]
    reason = "Is a directory (os error 21)" if kind == "directory" else "not a regular file"
    assert open_in_child(opener, path) == [cls, template.format(reason, path=path)]
    assert (identity(path), sorted(os.listdir(tmp_path))) == before
    if kind == "directory":
        assert os.listdir(path) == []


# The system's own devices are only ever given to openers that read.
@pytest.mark.parametrize("opener", READERS)
@pytest.mark.parametrize("device", ["/dev/null", "/dev/zero"])
def test_a_system_device_is_refused_by_the_readers(device, opener):
    before = identity(device)
    cls, template = REFUSALS[opener]
    assert open_in_child(opener, device) == [cls, template.format("not a regular file", path=device)]
    assert identity(device) == before


def test_a_link_to_a_regular_file_still_opens(tmp_path):
    real, link = str(tmp_path / "real.db"), str(tmp_path / "link.db")
    c = Connection.open(real)
    c.execute("CREATE TABLE t (id TEXT PRIMARY KEY)")
    c.execute("INSERT INTO t (id) VALUES ('kept')")
    c.close()
    os.symlink(real, link)
    Store.open(link)  # released at once: it holds the writer's lock
    for opener in (Connection.open, Connection.open_read_only):
        c = opener(link)
        assert [tuple(r) for r in c.execute("SELECT id FROM t").fetchall()] == [("kept",)]
        c.close()
    assert os.path.islink(link)

    ix = ExactIndex(2, 0)
    ix.add_items(np.array([[1, 0]], dtype=np.float32), [7])
    ix.save_index(str(tmp_path / "real.idx"))
    os.symlink(tmp_path / "real.idx", tmp_path / "link.idx")
    assert ExactIndex.load(str(tmp_path / "link.idx"), 0).get_ids_list() == [7]

import os
import struct
import subprocess
import sys
import textwrap
import threading
import zlib

import numpy as np
import pytest

from yqe_mcp_native import vec
from yqe_mcp_native.vec import ExactIndex


def f32(rows):
    return np.asarray(rows, dtype=np.float32)


def small_index(dim=3):
    ix = ExactIndex(dim, 4)
    ix.add_items(np.eye(dim, dtype=np.float32), list(range(10, 10 + dim)))
    return ix


# ---------------------------------------------------------------- exact model
# The search rule in NumPy, bit for bit: normalise with a sequential float32 sum
# of squares, sum every dot product component by component (float32 ufuncs
# round each product before the add), stable sort, NaN last.


def model_normalize(v):
    v = np.asarray(v, dtype=np.float32)
    total = np.float32(-0.0)
    for x in v:
        total = np.float32(total + x * x)
    if total > 0:
        return v / np.sqrt(total)
    return np.zeros_like(v)


def model_knn(ix, deleted, query, k):
    labels = np.array(ix.get_ids_list(), dtype=np.int64)
    stored = np.array(ix.get_items(labels.tolist()), dtype=np.float32).reshape(len(labels), -1)
    q = model_normalize(query)
    acc = np.full(len(labels), -0.0, dtype=np.float32)
    for j in range(stored.shape[1]):
        acc = acc + stored[:, j] * q[j]
    dist = np.float32(1.0) - acc
    live = ~np.isin(labels, list(deleted))
    order = np.argsort(dist[live], kind="stable")[:k]
    return labels[live][order], dist[live][order]


# ---------------------------------------------------------------- registration


def test_submodule_and_class_surface():
    assert vec.__all__ == ["ExactIndex"]
    assert ExactIndex.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert ExactIndex.__text_signature__ == "(dim, max_elements)"
    signatures = {
        "load": "(path, max_elements)",
        "add_items": "($self, vecs, labels)",
        "knn_query": "($self, vec, k)",
        "mark_deleted": "($self, label)",
        "unmark_deleted": "($self, label)",
        "get_current_count": "($self)",
        "get_ids_list": "($self)",
        "get_items": "($self, labels)",
        "get_max_elements": "($self)",
        "resize_index": "($self, new_size)",
        "save_index": "($self, path)",
    }
    for name, sig in signatures.items():
        assert getattr(ExactIndex, name).__text_signature__ == sig, name
    for name in ("mark_deleted", "unmark_deleted", "get_items"):
        assert "RuntimeError" in getattr(ExactIndex, name).__doc__
    assert "Deleted slots are counted" in ExactIndex.get_current_count.__doc__
    with pytest.raises(TypeError):
        type("Sub", (ExactIndex,), {})


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((4, 0), {}, None),
        ((), {"dim": 4, "max_elements": 9}, None),
        ((0, 0), {}, None),
        ((2**64 - 1, 0), {}, None),  # a capacity hint that cannot be reserved is skipped
        ((4, 2**62), {}, None),
        ((-1, 0), {}, OverflowError),
        ((4, 2**64), {}, OverflowError),
        ((4.0, 0), {}, TypeError),
        (("4", 0), {}, TypeError),
        ((4,), {}, TypeError),
    ],
)
def test_constructor_arguments(args, kwargs, exc):
    if exc is None:
        ix = ExactIndex(*args, **kwargs)
        assert ix.get_current_count() == 0
        assert ix.get_max_elements() == (args[1] if args else kwargs["max_elements"])
    else:
        with pytest.raises(exc):
            ExactIndex(*args, **kwargs)


def test_constructor_type_error_names_the_argument():
    with pytest.raises(TypeError, match=r"^argument 'max_elements': "):
        ExactIndex(3, 1.5)


# ---------------------------------------------------------------- add_items


@pytest.mark.parametrize(
    "vecs, labels, exc, message",
    [
        (np.ones(3, np.float32), [1], None, None),
        (np.ones((2, 3), np.float32), [1, 2], None, None),
        (np.ones((0, 3), np.float32), [], None, None),
        (np.ones(4, np.float32), [1], ValueError, "vector length 4 != index dim 3"),
        (np.ones((2, 5), np.float32), [1, 2], ValueError, "vector length 5 != index dim 3"),
        (np.ones((1, 1, 3), np.float32), [1], ValueError, "expected 1-D or 2-D vector array, got 3-D"),
        (np.ones((), np.float32), [1], ValueError, "expected 1-D or 2-D vector array, got 0-D"),
        (np.ones((2, 3), np.float32), [1, 2, 3], ValueError, "2 vectors for 3 labels"),
        (np.ones(3, np.float32), [], ValueError, "1 vectors for 0 labels"),
        (np.ones((2, 3), np.float64), [1, 2], TypeError, "argument 'vecs': "),
        (np.ones((2, 3), ">f4"), [1, 2], TypeError, "argument 'vecs': "),
        ([[1.0, 0.0, 0.0]], [1], TypeError, "argument 'vecs': "),
        (np.ones((1, 3), np.float32), "1", TypeError, "argument 'labels': "),
        (np.ones((1, 3), np.float32), [1.0], TypeError, "argument 'labels': "),
        (np.ones((1, 3), np.float32), [2**63], OverflowError, None),
        # conversion comes before the shape checks
        (np.ones((1, 4), np.float32), "ab", TypeError, "argument 'labels': "),
    ],
)
def test_add_items_shapes_and_arguments(vecs, labels, exc, message):
    ix = ExactIndex(3, 0)
    if exc is None:
        assert ix.add_items(vecs, labels) is None
        assert ix.get_ids_list() == list(labels)
        return
    with pytest.raises(exc) as info:
        ix.add_items(vecs, labels)
    if message is not None:
        assert str(info.value).startswith(message)
    assert ix.get_current_count() == 0


def test_add_items_keywords_and_zero_width():
    ix = ExactIndex(0, 0)
    ix.add_items(labels=[5, 6, 7], vecs=np.zeros((3, 0), np.float32))
    assert ix.get_ids_list() == [5, 6, 7]
    assert ix.get_items([6]) == [[]]
    labels, distances = ix.knn_query(np.zeros(0, np.float32), 2)
    assert labels.tolist() == [[5, 6]] and distances.tolist() == [[1.0, 1.0]]


def test_any_layout_reads_in_logical_order():
    rng = np.random.default_rng(3)
    base = rng.standard_normal((6, 5)).astype(np.float32)
    layouts = {
        "c": base,
        "fortran": np.asfortranarray(base),
        "strided": np.repeat(base, 2, axis=1)[:, ::2],
        "reversed": base[::-1][::-1],
        "transposed view": base.T.copy().T,
    }
    results = []
    for name, arr in layouts.items():
        assert np.array_equal(arr, base), name
        ix = ExactIndex(5, 0)
        ix.add_items(arr, list(range(6)))
        results.append(ix.get_items(list(range(6))))
    assert all(r == results[0] for r in results)
    stored = np.array(results[0], dtype=np.float32)
    assert np.allclose(stored, base / np.linalg.norm(base, axis=1, keepdims=True), atol=1e-6)


def test_large_batches_store_the_same_in_any_layout():
    # Large enough to be copied and filled on the pool, in pieces that do not
    # divide it evenly; a strided array takes NumPy's copy instead.
    rng = np.random.default_rng(8)
    base = rng.standard_normal((3001, 384)).astype(np.float32)
    base[17] = 0
    base[18, 5] = np.nan
    results = []
    for arr in (base, np.asfortranarray(base), np.repeat(base, 2, axis=0)[::2]):
        ix = ExactIndex(384, 0)
        ix.add_items(arr, list(range(3001)))
        results.append(ix.get_items(list(range(3001))))
    assert results[1] == results[0] and results[2] == results[0]
    want = np.array([model_normalize(row) for row in base[:40]])
    assert np.array_equal(np.array(results[0][:40], dtype=np.float32), want)


def test_stored_vectors_are_normalised_and_overwritten():
    ix = ExactIndex(2, 0)
    ix.add_items(f32([[3, 4], [0, 0], [np.nan, 1], [1e20, -1e20], [np.inf, 1]]), [1, 2, 3, 4, 5])
    items = ix.get_items([1, 2, 3, 4])
    assert items[:3] == [pytest.approx([0.6, 0.8]), [0.0, 0.0], [0.0, 0.0]]
    assert items[3] == pytest.approx([0.70710677, -0.70710677])  # overflow keeps the direction
    inf_item = ix.get_items([5])[0]
    assert np.isnan(inf_item[0]) and inf_item[1] == 0.0
    # a later pair with the same label overwrites the earlier one
    ix.add_items(f32([[1, 0], [0, 2]]), [1, 1])
    assert ix.get_items([1]) == [[0.0, 1.0]]
    assert ix.get_current_count() == 5


def test_growth_and_resize():
    ix = ExactIndex(1, 0)
    seen = []
    for label in range(9):
        ix.add_items(f32([1]), [label])
        seen.append(ix.get_max_elements())
    assert seen == [1, 2, 4, 4, 8, 8, 8, 8, 16]
    ix.resize_index(9)
    assert ix.get_max_elements() == 9
    with pytest.raises(ValueError, match=r"^cannot shrink below element count 9$"):
        ix.resize_index(8)
    assert ix.get_max_elements() == 9
    with pytest.raises(OverflowError):
        ix.resize_index(-1)


# ---------------------------------------------------------------- deletion, reads


def test_deletion_rules_and_messages():
    ix = small_index()
    ix.add_items(f32([1, 1, 0]), [-7])
    ix.mark_deleted(label=-7)
    with pytest.raises(RuntimeError, match=r"^label -7 is already deleted$"):
        ix.mark_deleted(-7)
    with pytest.raises(RuntimeError, match=r"^label 10 is not deleted$"):
        ix.unmark_deleted(10)
    for method in (ix.mark_deleted, ix.unmark_deleted):
        with pytest.raises(RuntimeError, match=r"^label -99 not in index$"):
            method(-99)
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        ix.mark_deleted("10")
    assert ix.get_current_count() == 4
    assert ix.get_ids_list() == [10, 11, 12, -7]
    assert ix.get_items([-7]) == [pytest.approx([0.70710677, 0.70710677, 0.0])]
    assert -7 not in ix.knn_query(f32([1, 1, 0]), 10)[0].tolist()
    ix.unmark_deleted(-7)
    assert ix.knn_query(f32([1, 1, 0]), 1)[0].tolist() == [[-7]]
    # re-adding a deleted label undeletes it in place
    ix.mark_deleted(11)
    ix.add_items(f32([0, 0, 1]), [11])
    assert ix.get_ids_list() == [10, 11, 12, -7]
    assert ix.knn_query(f32([0, 0, 1]), 2)[0].tolist() == [[11, 12]]


def test_get_items():
    ix = small_index()
    assert ix.get_items([12, 10, 12]) == [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    assert ix.get_items(()) == []
    with pytest.raises(RuntimeError, match=r"^label 5 not in index$"):
        ix.get_items([10, 5, 6])
    with pytest.raises(TypeError, match=r"^argument 'labels': "):
        ix.get_items("10")


# ---------------------------------------------------------------- knn_query


def test_knn_query_results():
    ix = ExactIndex(2, 0)
    ix.add_items(f32([[1, 0], [0, 1], [1, 0], [-1, 0], [0, 0]]), [1, 2, 3, 4, 5])
    labels, distances = ix.knn_query(f32([[2, 0]]), 4)
    assert labels.dtype == np.int64 and distances.dtype == np.float32
    assert labels.shape == (1, 4) and labels.flags.c_contiguous and distances.flags.c_contiguous
    assert labels.tolist() == [[1, 3, 2, 5]]  # ties in slot order
    assert distances.tolist() == [[0.0, 0.0, 1.0, 1.0]]
    labels, distances = ix.knn_query(vec=f32([1, 0]), k=0)
    assert labels.shape == (1, 0) and distances.shape == (1, 0)
    assert ix.knn_query(f32([1, 0]), 2**64 - 1)[0].shape == (1, 5)
    assert ExactIndex(2, 0).knn_query(f32([1, 0]), 3)[0].shape == (1, 0)


def test_knn_query_nan_distances_come_last():
    ix = ExactIndex(2, 0)
    ix.add_items(f32([[np.inf, 0], [1, 0], [np.inf, 1], [0, 1]]), [1, 2, 3, 4])
    labels, distances = ix.knn_query(f32([1, 1]), 4)
    assert labels.tolist() == [[2, 4, 1, 3]]
    assert np.isnan(distances[0, 2:]).all()


@pytest.mark.parametrize(
    "vec, k, exc, message",
    [
        (np.ones((0, 3), np.float32), 1, ValueError, "knn_query expects exactly one query vector"),
        (np.ones((2, 3), np.float32), 1, ValueError, "knn_query expects exactly one query vector"),
        (np.ones((1, 1, 3), np.float32), 1, ValueError, "expected 1-D or 2-D vector array, got 3-D"),
        (np.ones(2, np.float32), 1, ValueError, "vector length 2 != index dim 3"),
        (np.ones(3), 1, TypeError, "argument 'vec': "),
        ([1.0, 0.0, 0.0], 1, TypeError, "argument 'vec': "),
        (np.ones(3, np.float32), -1, OverflowError, None),
        (np.ones(3, np.float32), 1.0, TypeError, "argument 'k': "),
        # vec is converted before k, and k before the shape check
        (np.ones(3), -1, TypeError, "argument 'vec': "),
        (np.ones(5, np.float32), "x", TypeError, "argument 'k': "),
    ],
)
def test_knn_query_errors(vec, k, exc, message):
    with pytest.raises(exc) as info:
        small_index().knn_query(vec, k)
    if message is not None:
        assert str(info.value).startswith(message)


def test_chunked_path_equals_the_single_pass_at_40000_slots():
    rng = np.random.default_rng(40000)
    dim = 16
    palette = rng.standard_normal((29, dim)).astype(np.float32)  # many exact ties
    palette[3, 2] = np.inf  # NaN distances
    data = palette[rng.integers(0, len(palette), 40000)]
    ix = ExactIndex(dim, 1000)
    ix.add_items(data, list(range(0, 80000, 2)))
    deleted = range(0, 80000, 26)
    for label in deleted:
        ix.mark_deleted(label)
    for k in (1, 10, 9000, 40000):
        query = rng.standard_normal(dim).astype(np.float32)
        labels, distances = ix.knn_query(query, k)
        want_labels, want_distances = model_knn(ix, deleted, query, k)
        assert labels[0].tolist() == want_labels.tolist()
        assert distances[0].view(np.uint32).tolist() == want_distances.view(np.uint32).tolist()


# ---------------------------------------------------------------- save file


def file_of(payload):
    return b"ZVECIDX1" + struct.pack("<I", zlib.crc32(payload)) + payload


def test_save_file_bytes(tmp_path):
    ix = ExactIndex(2, 0)
    ix.add_items(f32([[3, 4], [0, -2]]), [-2, 9])
    ix.mark_deleted(9)
    target = tmp_path / "index.bin"
    ix.save_index(path=str(target))
    payload = struct.pack("<QQqq", 2, 2, -2, 9) + b"\x00\x01" + struct.pack("<4f", 0.6, 0.8, 0.0, -1.0)
    assert target.read_bytes() == file_of(payload)
    assert not (tmp_path / "index.tmp-vecidx").exists()


def test_save_and_load_round_trip(tmp_path):
    rng = np.random.default_rng(9)
    ix = ExactIndex(8, 0)
    ix.add_items(rng.standard_normal((100, 8)).astype(np.float32), list(range(-50, 50)))
    ix.mark_deleted(0)
    path = str(tmp_path / "x.idx")
    ix.save_index(path)
    back = ExactIndex.load(path, 10)
    assert back.get_max_elements() == 100
    assert ExactIndex.load(path=path, max_elements=500).get_max_elements() == 500
    assert back.get_ids_list() == ix.get_ids_list()
    assert back.get_items(ix.get_ids_list()) == ix.get_items(ix.get_ids_list())
    query = rng.standard_normal(8).astype(np.float32)
    for got, want in zip(back.knn_query(query, 30), ix.knn_query(query, 30)):
        assert np.array_equal(got, want)
    with pytest.raises(RuntimeError, match=r"^label 0 is already deleted$"):
        back.mark_deleted(0)


def test_load_and_save_the_empty_index(tmp_path):
    path = tmp_path / "empty"
    ExactIndex(7, 3).save_index(str(path))
    assert path.stat().st_size == 28
    back = ExactIndex.load(str(path), 0)
    assert back.get_current_count() == 0
    back.add_items(np.ones(7, np.float32), [1])  # dim comes from the file


GOOD = struct.pack("<QQq", 1, 1, 4) + b"\x00" + struct.pack("<f", 1.0)


@pytest.mark.parametrize(
    "content, message",
    [
        (b"ZVECIDX1abc", "not an exact-vec index file"),
        (b"ZVECIDX0" + file_of(GOOD)[8:], "not an exact-vec index file"),
        (file_of(b"x" * 8)[:8] + b"\0\0\0\0" + b"x" * 8, "exact-vec index CRC mismatch"),
        (file_of(b"x" * 8), "exact-vec index truncated header"),
        # an empty index whose dim took a flipped high bit after the CRC was written
        (file_of(struct.pack("<QQ", 4, 0))[:12] + struct.pack("<QQ", 4 | 1 << 60, 0), "exact-vec index CRC mismatch"),
        (file_of(GOOD + b"!"), "exact-vec index length 30 != expected 29"),
        (file_of(struct.pack("<QQ", 2**62, 1)), "exact-vec index length 16 != expected 18446744073709551615"),
        (file_of(struct.pack("<QQ", 2**64 - 1, 2**64 - 1)), "exact-vec index length 16 != expected 18446744073709551615"),
    ],
)
def test_load_failures(tmp_path, content, message):
    path = tmp_path / "bad"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(path), 0)
    assert str(info.value) == message


def test_load_read_failures(tmp_path):
    missing = tmp_path / 'a "b"\tc'
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(missing), 0)
    quoted = '"' + str(tmp_path) + '/a \\"b\\"\\tc"'
    assert str(info.value) == f"read {quoted}: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError, match=r'^read "a\\0b": Invalid argument \(os error 22\)$'):
        ExactIndex.load("a\0b", 0)
    with pytest.raises(RuntimeError, match=r"^Invalid argument \(os error 22\)$"):
        small_index().save_index(str(tmp_path / "a\0b"))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        ExactIndex.load(b"x", 0)
    with pytest.raises(OverflowError):
        ExactIndex.load("x", -1)


def test_repeated_label_in_a_loaded_file(tmp_path):
    payload = struct.pack("<QQqqq", 1, 3, 4, 5, 4) + b"\x00\x02\x00" + struct.pack("<3f", 1.0, 0.5, -1.0)
    path = tmp_path / "dup"
    path.write_bytes(file_of(payload))
    ix = ExactIndex.load(str(path), 0)
    assert ix.get_ids_list() == [4, 5, 4] and ix.get_current_count() == 3
    assert ix.get_items([4, 5]) == [[-1.0], [0.5]]
    with pytest.raises(RuntimeError, match="^label 5 is already deleted$"):  # flag byte 2
        ix.mark_deleted(5)
    ix.mark_deleted(4)  # reaches slot 2 only
    ix.unmark_deleted(5)
    labels, distances = ix.knn_query(f32([1]), 5)
    assert labels.tolist() == [[4, 5]] and distances.tolist() == [[0.0, 0.5]]


def test_save_failure_leaves_the_index_usable(tmp_path):
    ix = small_index()
    with pytest.raises(RuntimeError) as info:
        ix.save_index(str(tmp_path / "missing" / "x.bin"))
    assert str(info.value) == "No such file or directory (os error 2)"
    ix.add_items(f32([1, 1, 1]), [99])
    ix.save_index(str(tmp_path / "x.bin"))
    assert ExactIndex.load(str(tmp_path / "x.bin"), 0).get_current_count() == 4


def test_save_never_writes_through_a_planted_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    os.symlink(victim, tmp_path / "index.tmp-vecidx")
    small_index().save_index(str(tmp_path / "index.bin"))
    assert victim.read_bytes() == b"keep"
    assert ExactIndex.load(str(tmp_path / "index.bin"), 0).get_current_count() == 3


# ---------------------------------------------------------------- threads, memory


def test_concurrent_calls_are_serialised():
    ix = ExactIndex(4, 0)
    rng = np.random.default_rng(1)
    blocks = [rng.standard_normal((500, 4)).astype(np.float32) for _ in range(4)]
    errors = []

    def work(t):
        try:
            for i in range(0, 500, 50):
                ix.add_items(blocks[t][i : i + 50], list(range(t * 1000 + i, t * 1000 + i + 50)))
                ix.knn_query(blocks[t][i], 5)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(ix.get_ids_list()) == sorted(t * 1000 + i for t in range(4) for i in range(500))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_a_batch_the_store_cannot_grow_for_changes_nothing():
    # Slots of 256 KiB: the batch's copy fits under the address-space limit,
    # the grown store does not. Its labels must not stay behind in the index.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from yqe_mcp_native.vec import ExactIndex
        dim = 1 << 16
        ix = ExactIndex(dim, 0)
        ix.add_items(np.ones((40, dim), np.float32), list(range(40)))  # starts the pool's threads
        batch = np.ones((600, dim), np.float32)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (200 << 20), resource.RLIM_INFINITY))
        try:
            ix.add_items(batch, list(range(1000, 1600)))
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        assert ix.get_current_count() == 40 and ix.get_max_elements() == 64
        assert ix.get_ids_list() == list(range(40))
        for label in (1000, 1599):
            try:
                ix.mark_deleted(label)
            except RuntimeError as e:
                assert str(e) == f"label {label} not in index", e
            else:
                raise SystemExit("label left behind")
        ix.add_items(batch[:3], [1000, 5, 1001])
        assert ix.get_ids_list() == list(range(40)) + [1000, 1001]
        print("ok")
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_out_of_memory_is_memory_error_and_keeps_the_index():
    # Slots of 4 MiB: a few doublings of the store exceed the address-space
    # limit. The index must report MemoryError and stay usable.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from yqe_mcp_native.vec import ExactIndex
        dim = 1 << 20
        ix = ExactIndex(dim, 0)
        v = np.ones(dim, np.float32)
        ix.add_items(v, [0])
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (700 << 20), resource.RLIM_INFINITY))
        try:
            for label in range(1, 300):
                ix.add_items(v, [label])
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        count = ix.get_current_count()
        assert count in (32, 64, 128, 256), count  # failed at a doubling
        assert ix.get_ids_list() == list(range(count))
        assert ix.knn_query(v, 1)[0].tolist() == [[0]]
        print("ok")
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# ---------------------------------------------------------------- refused threads
# The system may refuse the pool's threads: an address-space limit leaves no
# room for their stacks, a thread limit no slot for them. A call then runs on
# the threads there are, the caller's at least, with the same result, or raises
# MemoryError where memory ran out; the process lives on, the index stays
# usable, and once the limit is lifted the pool starts. Each case runs in a
# forked child, so the pool has not started when the limit is set.

POOL_CHILD = textwrap.dedent(
    """
    import os, resource, sys, tempfile, threading, time, traceback
    import numpy as np
    from yqe_mcp_native.vec import ExactIndex

    DIM, K = 384, 10
    rng = np.random.default_rng(11)
    data = rng.standard_normal((40000, DIM)).astype(np.float32)
    ix = ExactIndex(DIM, len(data))
    for i in range(0, len(data), 100):  # batches too small for the pool: it does not start
        ix.add_items(data[i:i + 100], list(range(i, i + 100)))
    query = rng.standard_normal(DIM).astype(np.float32)

    def brute(rows):
        unit = rows.astype(np.float64)
        unit /= np.linalg.norm(unit, axis=1, keepdims=True)
        distances = 1 - unit @ (query / np.linalg.norm(query))
        best = np.argsort(distances, kind="stable")[:K]
        return best.tolist(), distances[best]

    def check(index, expected):
        labels, distances = index.knn_query(query, K)
        assert labels.tolist() == [expected[0]], (labels, expected[0])
        assert np.allclose(distances[0], expected[1], atol=1e-5), (distances, expected[1])
        return labels, distances

    def usable(index, count, expected, save=True):
        assert index.get_current_count() == count
        found = check(index, expected)
        if save:
            with tempfile.TemporaryDirectory() as d:
                index.save_index(os.path.join(d, "ix.bin"))
                assert ExactIndex.load(os.path.join(d, "ix.bin"), 0).get_current_count() == count
        return found

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    def limited(extra_mib, call):
        # The call under a limit just above what the process holds; None for MemoryError.
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (extra_mib << 20), resource.RLIM_INFINITY))
        try:
            return call()
        except MemoryError:
            return None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def pool_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return sorted(n for n in names if n.startswith("yqe-pool-"))

    def in_child(body):
        # body() in a forked child; returns its exit code (negative: the signal that ended it).
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            try:
                code = body() or 0
            except BaseException:
                traceback.print_exc()
                code = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    """
)


def run_pool_child(body):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", POOL_CHILD + textwrap.dedent(body)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.strip()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_a_search_whose_pool_threads_find_no_address_space():
    out = run_pool_child(
        """
        expected = brute(data)

        def case(extra):
            def body():
                got = limited(extra, lambda: ix.knn_query(query, K))
                final = usable(ix, len(data), expected, save=extra == 0)
                if got is not None:
                    assert got[0].tolist() == final[0].tolist() and got[1].tobytes() == final[1].tobytes()
                print(extra, "answered" if got is not None else "MemoryError")
            return body

        failed = [(extra, code) for extra in range(0, 40, 4) if (code := in_child(case(extra))) != 0]
        print("failed:", failed)
        """
    )
    assert out.splitlines()[-1] == "failed: []", out
    assert "answered" in out


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_a_first_large_batch_whose_pool_threads_find_no_address_space():
    out = run_pool_child(
        """
        batch = rng.standard_normal((100000, DIM)).astype(np.float32)
        expected, expected_few = brute(batch), brute(batch[:100])
        extras = [160, 298, 302, 306, 310, 314, 318, 326, 340, 480]

        def case(extra):
            def body():
                made = []

                def make_and_add():
                    made.append(ExactIndex(DIM, len(batch)))  # its room is taken under the limit too
                    made[0].add_items(batch, list(range(len(batch))))
                    return True

                added = limited(extra, make_and_add)
                fresh = made[0]
                if added:
                    usable(fresh, len(batch), expected, save=extra == extras[-1])
                else:
                    assert fresh.get_current_count() == 0
                    fresh.add_items(batch[:100], list(range(100)))
                    usable(fresh, 100, expected_few)
                print(extra, "added" if added else "MemoryError")
            return body

        failed = [(extra, code) for extra in extras if (code := in_child(case(extra))) != 0]
        print("failed:", failed)
        """
    )
    assert out.splitlines()[-1] == "failed: []", out
    assert "added" in out and "MemoryError" in out


def test_searches_and_batches_while_the_system_refuses_every_thread():
    out = run_pool_child(
        """
        expected = brute(data)
        batch = rng.standard_normal((20000, DIM)).astype(np.float32)
        expected_batch = brute(batch)
        width = min(os.cpu_count(), len(os.sched_getaffinity(0)))

        def body():
            # The thread limit counts every process of the user; root is exempt
            # from it, so give that up for a user with this process alone.
            if os.geteuid() == 0:
                os.setuid(65534)
            soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
            try:
                threading.Thread(target=lambda: None).start()
                return 77  # not refused: nothing to test here
            except RuntimeError:
                pass
            before = check(ix, expected)
            fresh = ExactIndex(DIM, 0)
            fresh.add_items(batch, list(range(len(batch))))  # its copy and its fill go to the pool
            check(fresh, expected_batch)
            assert pool_threads() == []
            resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
            time.sleep(0.01)  # past the pause between start attempts
            after = usable(ix, len(data), expected)
            assert before[0].tolist() == after[0].tolist() and before[1].tobytes() == after[1].tobytes()
            usable(fresh, len(batch), expected_batch)
            assert pool_threads() == sorted(f"yqe-pool-{i}" for i in range(1, width)), pool_threads()

        print("code:", in_child(body))
        """
    )
    if out.splitlines()[-1] == "code: 77":
        pytest.skip("the thread limit cannot be brought to bear here")
    assert out.splitlines()[-1] == "code: 0", out

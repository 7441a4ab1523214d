"""Sparse index sets: bind, unbind, bundle, permute, similarity and the seeded padding."""
import hashlib

import pytest

from yqe_mcp_native import hd


def splitmix_padding(found, a, b, k=20):
    """The padding, written out: seed text, SHA-256 seed, SplitMix64 draws."""
    text = "sparse-pad:" + str(sorted(a)) + "|" + str(sorted(b))
    state = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big")
    mask = 2**64 - 1
    out = set(found)
    while len(out) < k:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        out.add(z & 0x7FF)
    return sorted(out)


@pytest.mark.parametrize("a, b, expected", [
    ([2, 1], [3], [1, 2, 3, 179, 237, 261, 476, 495, 505, 673, 693, 801, 815, 1014, 1028, 1081, 1190,
                   1208, 1581, 1894]),
    ([], [], [149, 348, 424, 450, 497, 518, 539, 553, 560, 623, 653, 665, 957, 1349, 1364, 1493, 1559,
              1669, 1984, 2006]),
    (list(range(15)), list(range(10, 30)), list(range(20))),
    ([65535, 4000], [1], splitmix_padding({1, 4000, 65535}, [65535, 4000], [1])),
])
def test_bind(a, b, expected):
    assert hd.sparse_bind(a, b) == expected


def test_bind_seed_text_depends_on_the_sorted_operands_only():
    assert hd.sparse_bind([1, 2], [3]) == hd.sparse_bind([2, 1], [3])
    assert hd.sparse_bind([1, 1, 2], [3]) != hd.sparse_bind([1, 2], [3])
    assert hd.sparse_bind([1, 1, 2], [3]) == splitmix_padding({1, 2, 3}, [1, 1, 2], [3])


@pytest.mark.parametrize("bound, key, expected", [
    ([5, 1, 5], [1], [5, 280, 297, 601, 642, 741, 767, 1042, 1055, 1134, 1341, 1363, 1389, 1404, 1408,
                      1563, 1703, 1723, 1941, 1963]),
    (list(range(25)), list(range(5)), list(range(5, 25))),
    (list(range(40)), [], list(range(20))),
])
def test_unbind(bound, key, expected):
    assert hd.sparse_unbind(bound, key) == expected


@pytest.mark.parametrize("hvs, expected", [
    ([[1, 2, 3], [2, 3, 4], [3, 4, 5]], [1, 2, 3, 4, 5]),
    ([list(range(21))], list(range(20))),
    ([list(range(21)) + [20]], list(range(19)) + [20]),
    ([], []),
    ([[], []], []),
    ([[9, 9, 9], [1, 1]] + [[v] for v in range(100, 140)], [1, 9] + list(range(100, 118))),
])
def test_bundle(hvs, expected):
    assert hd.sparse_bundle(hvs) == expected


@pytest.mark.parametrize("hv, shift, expected", [
    ([2047, 0, 5], 1, [0, 1, 6]),
    ([2047, 0, 5], -1, [4, 2046, 2047]),
    ([5000], 0, [904]),
    ([3, 3], 0, [3, 3]),
    ([1], 2048 * 5 + 3, [4]),
    ([1], -(2**63), [1]),
    ([], 7, []),
])
def test_permute(hv, shift, expected):
    assert hd.sparse_permute(hv, shift) == expected


@pytest.mark.parametrize("a, b, expected", [
    ([1, 2, 3], [2, 3, 4], 0.5),
    ([1, 1], [1], 1.0),
    ([], [], 0.0),
    ([], [1], 0.0),
    ([1], [], 0.0),
])
def test_similarity(a, b, expected):
    assert hd.sparse_similarity(a, b) == expected


@pytest.mark.parametrize("call, exc, text", [
    (lambda: hd.sparse_bind((1,), [2]), TypeError, "argument 'a'"),
    (lambda: hd.sparse_bind([1], (2,)), TypeError, "argument 'b'"),
    # Both list arguments are checked before any element is converted.
    (lambda: hd.sparse_bind([-1], (2,)), TypeError, "argument 'b'"),
    (lambda: hd.sparse_unbind([1], None), TypeError, "argument 'key'"),
    (lambda: hd.sparse_similarity({1}, [1]), TypeError, "argument 'a'"),
    (lambda: hd.sparse_permute((1,), 1), TypeError, "argument 'hv'"),
    (lambda: hd.sparse_permute([-1], 1.5), TypeError, "argument 'shift'"),
    (lambda: hd.sparse_permute([1], 2**63), OverflowError, ""),
    (lambda: hd.sparse_bundle((1,)), TypeError, "argument 'hvs'"),
    (lambda: hd.sparse_bundle([[1], (2,)]), TypeError, "tuple"),
    (lambda: hd.sparse_bind([-1], [2]), OverflowError, ""),
    (lambda: hd.sparse_bind([1], [65536]), OverflowError, ""),
    (lambda: hd.sparse_bind([1], ["1"]), TypeError, "str"),
    (lambda: hd.sparse_similarity([1.0], [1]), TypeError, "float"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)
    assert type(info.value) is exc


def test_element_errors_carry_no_argument_name():
    for call in (lambda: hd.sparse_bind([1], ["x"]), lambda: hd.sparse_bundle([(1,)])):
        with pytest.raises(TypeError) as info:
            call()
        assert "argument" not in str(info.value)

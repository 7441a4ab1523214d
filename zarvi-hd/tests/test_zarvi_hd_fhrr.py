"""Quantised phase vectors: bind, unbind, bundle, permute and similarity."""
import math
import random

import pytest

from yqe_mcp_native import hd

DIM = 10000
TWO_PI = 6.283185307179586


def theta(q):
    return (q * 0.00390625) * TWO_PI


def reference_bundle_byte(column):
    """The bundle's arithmetic for one position, step by step in Python floats."""
    x = y = 0.0
    for q in column:
        x += math.cos(theta(q))
        y += math.sin(theta(q))
    phi = math.fmod(math.atan2(y, x), TWO_PI)
    if phi < 0.0:
        phi = phi + TWO_PI
    return int(phi / TWO_PI * 256.0) & 0xFF


@pytest.mark.parametrize("a, b, bound", [
    (200, 100, 44),
    (0, 0, 0),
    (255, 1, 0),
    (128, 128, 0),
])
def test_bind_and_unbind(a, b, bound):
    assert hd.fhrr_bind(bytes([a]), bytes([b])) == bytes([bound])
    assert hd.fhrr_unbind(bytes([bound]), bytes([b])) == bytes([a])


def test_unbind_wraps_below_zero():
    assert hd.fhrr_unbind(bytes([10]), bytes([20])) == bytes([246])


def test_unbind_recovers_either_operand():
    rng = random.Random(5)
    a, b = rng.randbytes(999), rng.randbytes(999)
    bound = hd.fhrr_bind(a, b)
    assert hd.fhrr_unbind(bound, b) == a
    assert hd.fhrr_unbind(bound, a) == b


@pytest.mark.parametrize("function", [hd.fhrr_bind, hd.fhrr_unbind])
def test_bind_and_unbind_length_mismatch(function):
    with pytest.raises(ValueError) as info:
        function(b"abc", b"abcd")
    assert str(info.value) == "operands differ in length: 3 vs 4"


@pytest.mark.parametrize("column, expected", [
    ((0, 64), 32),
    ((10, 20), 15),
    ((0, 128), 64),      # cosines cancel exactly, the sines leave a tiny positive sum
    ((192, 64), 128),
    ((255, 1), 0),       # a tiny negative angle wraps to 2pi, and 256 keeps 0
    ((100, 100, 101), 100),
])
def test_bundle_positions(column, expected):
    items = [bytes([q]) * DIM for q in column]
    assert hd.fhrr_bundle(items) == bytes([expected]) * DIM
    assert reference_bundle_byte(column) == expected


def test_bundle_matches_the_reference_arithmetic():
    rng = random.Random(11)
    items = [rng.randbytes(DIM) for _ in range(5)]
    # Items of other sequence types convert to the same bytes.
    items[1] = bytearray(items[1])
    items[2] = list(items[2])
    got = hd.fhrr_bundle(items)
    columns = list(zip(*(bytes(item) for item in items)))
    assert got == bytes(reference_bundle_byte(c) for c in columns)


def test_bundle_of_nothing_and_of_one():
    assert hd.fhrr_bundle([]) == bytes(DIM)
    item = random.Random(2).randbytes(DIM)
    assert hd.fhrr_bundle([item]) == item


@pytest.mark.parametrize("items", [
    [bytes(DIM - 1)],
    [bytes(DIM), bytes(DIM - 1), bytes(DIM)],
    [bytes(DIM - 1), b"x"],
])
def test_bundle_length_mismatch(items):
    with pytest.raises(ValueError) as info:
        hd.fhrr_bundle(items)
    assert str(info.value) == "length mismatch: expected 10000, got 9999"


@pytest.mark.parametrize("hv, shift, expected", [
    (bytes([1, 2, 3, 4]), 1, bytes([4, 1, 2, 3])),
    (bytes([1, 2, 3, 4]), -1, bytes([2, 3, 4, 1])),
    (bytes([1, 2, 3, 4]), 5, bytes([4, 1, 2, 3])),
    (bytes([1, 2, 3, 4]), -(2**63), bytes([1, 2, 3, 4])),
    (b"", 3, b""),
])
def test_permute(hv, shift, expected):
    assert hd.fhrr_permute(hv, shift) == expected


@pytest.mark.parametrize("a, b, expected", [
    (bytes([0, 64]), bytes([0, 0]), 0.5),
    (bytes([0]), bytes([128]), -1.0),
    (b"", b"", 0.0),
    (b"", b"a", 0.0),
    (b"ab", b"a", 0.0),
])
def test_similarity(a, b, expected):
    assert hd.fhrr_similarity(a, b) == expected


def test_similarity_with_itself_is_one():
    v = random.Random(9).randbytes(DIM)
    assert hd.fhrr_similarity(v, v) == 1.0


@pytest.mark.parametrize("call, exc, text", [
    (lambda: hd.fhrr_bind(bytearray(b"a"), b"a"), TypeError, "argument 'a'"),
    (lambda: hd.fhrr_unbind(b"a", "a"), TypeError, "argument 'key'"),
    (lambda: hd.fhrr_unbind([1], b"a"), TypeError, "argument 'bound'"),
    (lambda: hd.fhrr_permute(b"a", "1"), TypeError, "argument 'shift'"),
    (lambda: hd.fhrr_permute(b"a", -(2**63) - 1), OverflowError, ""),
    (lambda: hd.fhrr_similarity(b"a", 1), TypeError, "argument 'b'"),
    (lambda: hd.fhrr_bundle((bytes(DIM),)), TypeError, "argument 'hvs'"),
    (lambda: hd.fhrr_bundle(["x" * DIM]), TypeError, "cannot read a 'str'"),
    (lambda: hd.fhrr_bundle([[300] * DIM]), OverflowError, ""),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)

"""Binary spatter codes: bind, bundle, permute, Hamming distance and packed cosine."""
import os
import random

import numpy as np
import pytest

from yqe_mcp_native import hd

H = bytes.fromhex


@pytest.mark.parametrize("items, d, expected", [
    ([], 16, H("0000")),
    ([], 0, b""),
    ([H("f0"), H("3c")], 8, H("fc")),               # a tie gives 1
    ([H("f0"), H("3c"), H("0f")], 8, H("3c")),
    ([H("a5")], 8, H("a5")),                         # one item comes back unchanged
    ([H("a50f"), H("0ff0")], 16, H("afff")),          # two items give their OR
    ([bytearray(H("f0")), [0x3c], (0x0f,), np.array([0x3c], np.int64)], 8, H("3c")),
    ([[255, 0]], 16, H("ff00")),                      # a list of ints is a two-byte item
])
def test_bundle_examples(items, d, expected):
    assert hd.bsc_bundle(items, d) == expected


@pytest.mark.parametrize("items, d, message", [
    ([], 12, "length mismatch: expected 16, got 12"),
    ([H("ff")], 12, "length mismatch: expected 16, got 12"),      # d is checked before the items
    ([H("ff"), H("ffff")], 8, "length mismatch: expected 1, got 2"),
    ([], 2**64 - 1, "length mismatch: expected 18446744073709551616, got 18446744073709551615"),
])
def test_bundle_length_errors(items, d, message):
    with pytest.raises(ValueError) as info:
        hd.bsc_bundle(items, d)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def majority(items, d):
    """Bit i set when at least half of the items have it."""
    bits = np.unpackbits(np.frombuffer(b"".join(items), np.uint8).reshape(len(items), d // 8), axis=1)
    return np.packbits(2 * bits.sum(axis=0, dtype=np.int64) >= len(items)).tobytes()


@pytest.mark.parametrize("n, d", [(1, 72), (2, 72), (3, 72), (100, 72), (7, 10000), (64, 136), (65, 8)])
def test_bundle_matches_majority_on_word_and_tail_paths(n, d):
    rng = random.Random(n * 1000 + d)
    items = [rng.randbytes(d // 8) for _ in range(n)]
    assert hd.bsc_bundle(items, d) == majority(items, d)


def test_bundle_of_copies_returns_the_code():
    code = random.Random(7).randbytes(1250)
    assert hd.bsc_bundle([code] * 100, 10000) == code


@pytest.mark.parametrize("hv, shift, expected", [
    (H("8001"), 1, H("c000")),
    (H("8001"), -1, H("0003")),
    (H("8001"), 17, H("c000")),
    (H("8001"), 16, H("8001")),
    (H("8001"), -(2**63), H("8001")),
    (H("8001"), 2**63 - 1, H("0003")),          # 2**63 - 1 = 15 (mod 16)
    (b"", 5, b""),
    (b"", -(2**63), b""),
])
def test_permute_examples(hv, shift, expected):
    assert hd.bsc_permute(hv, shift) == expected


@pytest.mark.parametrize("shift", [0, 1, 7, 8, 9, 63, 100, -3, -9, 12345])
def test_permute_is_a_rotation_of_the_bit_string(shift):
    hv = random.Random(shift).randbytes(13)
    bits = np.unpackbits(np.frombuffer(hv, np.uint8))
    assert hd.bsc_permute(hv, shift) == np.packbits(np.roll(bits, shift)).tobytes()


@pytest.mark.parametrize("a, b, hamming, cosine", [
    (H("0f"), H("0e"), 0.125, 0.75),
    (H("00"), H("ff"), 1.0, -1.0),
    (H("5a5a"), H("5a5a"), 0.0, 1.0),
    (b"", b"", 0.0, 0.0),
    (H("00"), b"", 1.0, 0.0),
    (b"", H("00"), 1.0, 0.0),
    (H("0102"), H("01"), 1.0, 0.0),
])
def test_hamming_and_cosine(a, b, hamming, cosine):
    assert hd.bsc_hamming(a, b) == hamming
    assert hd.bsc_cosine_packed(a, b) == cosine


def test_hamming_counts_every_bit_of_words_and_tail():
    rng = random.Random(3)
    a, b = rng.randbytes(1251), rng.randbytes(1251)
    diff = int(np.unpackbits(np.frombuffer(a, np.uint8) ^ np.frombuffer(b, np.uint8)).sum())
    assert hd.bsc_hamming(a, b) == diff / (1251 * 8.0)
    assert hd.bsc_cosine_packed(a, b) == (1251 * 8.0 - 2.0 * diff) / (1251 * 8.0)


@pytest.mark.parametrize("a, b, expected", [
    (b"", b"", b""),
    (H("f00f"), H("ff00"), H("0f0f")),
])
def test_bind(a, b, expected):
    assert hd.bsc_bind(a, b) == expected


def test_bind_length_mismatch():
    with pytest.raises(ValueError, match=r"^operands differ in length: 1 vs 2$"):
        hd.bsc_bind(H("00"), H("0000"))


@pytest.mark.parametrize("call, exc, text", [
    (lambda: hd.bsc_bind(bytearray(b"a"), b"a"), TypeError, "argument 'a'"),
    (lambda: hd.bsc_bind(b"a", memoryview(b"a")), TypeError, "argument 'b'"),
    (lambda: hd.bsc_permute("ab", 1), TypeError, "argument 'hv'"),
    (lambda: hd.bsc_permute(b"a", 1.0), TypeError, "argument 'shift'"),
    (lambda: hd.bsc_permute(b"a", 2**63), OverflowError, ""),
    (lambda: hd.bsc_hamming(b"a", None), TypeError, "argument 'b'"),
    (lambda: hd.bsc_cosine_packed(1, b"a"), TypeError, "argument 'a'"),
    (lambda: hd.bsc_bundle((b"a",), 8), TypeError, "argument 'bound_hvs'"),
    (lambda: hd.bsc_bundle([], -8), OverflowError, ""),
    (lambda: hd.bsc_bundle([], 8.0), TypeError, "argument 'd'"),
    (lambda: hd.bsc_bundle(["ab"], 16), TypeError, "cannot read a 'str'"),
    (lambda: hd.bsc_bundle([5], 8), TypeError, "'int' object"),
    (lambda: hd.bsc_bundle([{1: 2}], 8), TypeError, "'dict' object"),
    (lambda: hd.bsc_bundle([{1}], 8), TypeError, "'set' object"),
    (lambda: hd.bsc_bundle([[1.5]], 8), TypeError, "float"),
    (lambda: hd.bsc_bundle([[256]], 8), OverflowError, ""),
    (lambda: hd.bsc_bundle([[-1]], 8), OverflowError, ""),
    (lambda: hd.bsc_bundle([b"a", [2**70]], 8), OverflowError, ""),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)
    assert type(info.value) is exc


def test_item_errors_carry_no_argument_name():
    with pytest.raises(TypeError) as info:
        hd.bsc_bundle([b"a", "b"], 8)
    assert "argument" not in str(info.value)


def test_bundle_conversion_precedes_the_length_checks():
    # A bad item is reported even though d is not a multiple of 8.
    with pytest.raises(TypeError):
        hd.bsc_bundle([1], 12)


# AddressSanitizer's operator new aborts on an impossible size instead of throwing.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer allocator aborts")
@pytest.mark.parametrize("d", [2**63, 2**64 - 8])
def test_huge_bit_count_raises_memory_error(d):
    with pytest.raises(MemoryError):
        hd.bsc_bundle([], d)


def test_inputs_are_not_changed():
    a, b = bytearray(H("f0")), H("3c")
    items = [a, b]
    hd.bsc_bundle(items, 8)
    assert items == [bytearray(H("f0")), H("3c")]


class ClearsTheList:
    """An element whose conversion empties the list being converted."""

    def __init__(self, target, value):
        self.target, self.value = target, value

    def __index__(self):
        self.target.clear()
        return self.value


def test_list_emptied_during_conversion_keeps_converted_items_alive():
    items = [bytes([0xF0])]
    items.append([ClearsTheList(items, 0x0F)])
    items.append(b"never read")
    # The first item's bytes lose their last list reference mid-call.
    assert hd.bsc_bundle(items, 8) == bytes([0xFF])
    assert items == []

    hvs = [[1, 2]]
    hvs.append([ClearsTheList(hvs, 3)])
    assert hd.sparse_bundle(hvs) == [1, 2, 3]

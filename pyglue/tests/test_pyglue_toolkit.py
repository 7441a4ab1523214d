"""The binding toolkit: argument parsing, converters, builders and the exception boundary."""
import os
import subprocess
import sys

import numpy as np
import pytest

t = pytest.importorskip("_pyglue_testmod")


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("kind,value,expected", [
    ("i64", 5, 5),
    ("i64", -2**63, -2**63),
    ("i64", True, 1),
    ("i64", Idx(7), 7),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u32", 4294967295, 4294967295),
    ("f64", 1.5, 1.5),
    ("f64", 3, 3.0),
    ("bool", False, False),
    ("str", "h\u00e9", "h\u00e9"),
    ("bytes", b"\x00a", b"\x00a"),
    ("i64_list", [1, 2], [1, 2]),
    ("i64_list", (3,), [3]),
    ("path", "/tmp/x", "/tmp/x"),
])
def test_conversions(kind, value, expected):
    assert t.convert(kind, value) == expected


@pytest.mark.parametrize("kind,value,exc,message", [
    ("i64", 1.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("i64", 2**63, OverflowError, None),
    ("u64", -1, OverflowError, None),
    ("u32", 2**32, OverflowError, None),
    ("bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("str", b"x", TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'"),
    ("bytes", bytearray(b"x"), TypeError, "argument 'value': 'bytearray' object cannot be converted to 'bytes'"),
    ("i64_list", "12", TypeError, "argument 'value': cannot read a 'str' as a sequence of integers"),
    ("i64_list", [1, 2.0], TypeError, None),
    ("path", "a\0b", ValueError, "embedded null byte"),
])
def test_conversion_errors(kind, value, exc, message):
    with pytest.raises(exc) as info:
        t.convert(kind, value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_overflow_keeps_its_own_message():
    with pytest.raises(OverflowError) as info:
        t.convert("u64", -1)
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("args,kwargs,bound", [
    ((1,), {}, (1, None, None)),
    ((1, 2, 3), {}, (1, 2, 3)),
    ((), {"a": 1, "c": 3}, (1, None, 3)),
    ((1,), {"b": 2}, (1, 2, None)),
])
def test_signature_binding(args, kwargs, bound):
    assert t.signature(*args, **kwargs) == bound


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "signature() missing required argument 'a' (pos 1)"),
    ((1, 2, 3, 4), {}, "signature() takes at most 3 positional arguments (4 given)"),
    ((1,), {"a": 2}, "signature() got multiple values for argument 'a'"),
    ((1,), {"d": 2}, "signature() got an unexpected keyword argument 'd'"),
])
def test_signature_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        t.signature(*args, **kwargs)
    assert str(info.value) == message


def test_text_signature():
    assert t.signature.__text_signature__ == "(a, b=None, c=None)"


def test_python_errors_pass_through():
    with pytest.raises(KeyError):
        t.fail("missing")


def test_bad_alloc_is_memory_error():
    with pytest.raises(MemoryError):
        t.fail("alloc")


@pytest.mark.parametrize("kind,where", [("std", "testmod.cc"), ("internal", "testmod.cc")])
def test_internal_failure_is_reported_and_not_an_exception(kind, where):
    code = (
        "import _pyglue_testmod as t, yqe_mcp_native_runtime as rt\n"
        "try:\n"
        f"    t.fail({kind!r})\n"
        "except Exception:\n"
        "    print('caught by except Exception')\n"
        "except rt.InternalFailure as e:\n"
        "    print('internal:', e)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("internal: ")
    assert "internal failure in thread" in proc.stderr
    assert where in proc.stderr


def test_no_constructor_and_no_subclass():
    with pytest.raises(TypeError, match="^No constructor defined for Sealed$"):
        t.Sealed()
    with pytest.raises(TypeError):
        type("Sub", (t.Sealed,), {})
    assert t.__all__ == ["Sealed"]


def test_lock_released_inside_without_gil():
    assert t.released() is False


@pytest.mark.parametrize("value,exc,message", [
    (np.zeros(3, np.float32), None, None),
    (np.zeros((2, 2), np.float32), None, None),
    ([0.0], TypeError, "argument 'value': expected a numpy.ndarray, got 'list'"),
    (np.zeros(3), TypeError, "argument 'value': expected a float32 array, got dtype float64"),
    (np.zeros(3, ">f4"), TypeError, "argument 'value': expected a float32 array, got dtype >f4"),
    (np.zeros(6, np.float32)[::2], TypeError, "The given array is not contiguous"),
    (np.zeros((2, 2), np.float32).T, TypeError, "The given array is not contiguous"),
])
def test_array_argument_checks(value, exc, message):
    if exc is None:
        assert t.array("float32", value) is None
        return
    with pytest.raises(exc) as info:
        t.array("float32", value)
    assert str(info.value) == message


@pytest.mark.parametrize("dtype,native", [
    (np.int64, True), (np.longlong, True), ("<i8", True), (">i8", False), (np.int32, False), (np.uint64, False),
])
def test_int64_accepts_its_aliases_in_native_order(dtype, native):
    assert t.array("int64", np.zeros(2, dtype)) is native


def test_builders():
    labels, empty = t.built("arrays")
    assert labels.dtype == np.int64 and labels.shape == (1, 3) and labels.flags.c_contiguous
    assert labels.tolist() == [[-1, 2, 3]]
    assert empty.dtype == np.float64 and empty.shape == (0,)
    nested, unsigned = t.built("lists")
    assert nested == [[-1, 2], []] and unsigned == [2**64 - 1]
    assert t.built("floats") == [float(np.float32(0.1)), -2.5]


def test_value_or_raise():
    assert t.result("value") == 7
    with pytest.raises(ValueError) as info:
        t.result("text")
    assert type(info.value) is ValueError and str(info.value) == "no such label"
    with pytest.raises(RuntimeError, match="^the core's message$"):
        t.result("member")
    # an error of the common shape: its kind picks the class, or its own raiser raises it
    for kind, cls in [("bad argument", ValueError), ("broken", RuntimeError)]:
        with pytest.raises(Exception) as info:
            t.result(kind)
        assert type(info.value) is cls and str(info.value) == kind
    with pytest.raises(KeyError) as info:
        t.result("raiser")
    assert info.value.args == ("raised: by subcode",)

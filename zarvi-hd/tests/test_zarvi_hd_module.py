"""The hd submodule: registration order, signatures, keyword calls and error conversion."""
import inspect

import numpy as np
import pytest

from yqe_mcp_native import hd

FUNCTIONS = [
    ("project", ["emb"]),
    ("bsc_bind", ["a", "b"]),
    ("bsc_bundle", ["bound_hvs", "d"]),
    ("bsc_permute", ["hv", "shift"]),
    ("bsc_hamming", ["a", "b"]),
    ("bsc_cosine_packed", ["a", "b"]),
    ("fhrr_bind", ["a", "b"]),
    ("fhrr_unbind", ["bound", "key"]),
    ("fhrr_bundle", ["hvs"]),
    ("fhrr_permute", ["hv", "shift"]),
    ("fhrr_similarity", ["a", "b"]),
    ("sparse_bind", ["a", "b"]),
    ("sparse_unbind", ["bound", "key"]),
    ("sparse_bundle", ["hvs"]),
    ("sparse_permute", ["hv", "shift"]),
    ("sparse_similarity", ["a", "b"]),
]


def test_all_lists_the_functions_in_registration_order():
    assert hd.__all__ == [name for name, _ in FUNCTIONS]
    own = {n for n in vars(hd) if not n.startswith("__")}
    assert own == set(hd.__all__)


@pytest.mark.parametrize("name, params", FUNCTIONS)
def test_signature_and_no_documentation_beyond_it(name, params):
    function = getattr(hd, name)
    signature = inspect.signature(function)
    assert list(signature.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
               for p in signature.parameters.values())
    assert function.__text_signature__ == "(" + ", ".join(params) + ")"
    assert function.__doc__ is None
    assert function.__module__ == "yqe_mcp_native.hd"


EMB = np.linspace(-1, 1, 384, dtype=np.float32)
ARGS = {
    "project": [EMB],
    "bsc_bind": [b"\x01\x02", b"\x03\x04"],
    "bsc_bundle": [[b"\xf0", b"\x3c"], 8],
    "bsc_permute": [b"\x80\x01", 3],
    "bsc_hamming": [b"\x0f", b"\x0e"],
    "bsc_cosine_packed": [b"\x0f", b"\x0e"],
    "fhrr_bind": [b"\xc8", b"\x64"],
    "fhrr_unbind": [b"\x2c", b"\x64"],
    "fhrr_bundle": [[bytes(10000), bytes([64]) * 10000]],
    "fhrr_permute": [b"\x01\x02\x03", -1],
    "fhrr_similarity": [b"\x00\x40", b"\x00\x00"],
    "sparse_bind": [[2, 1], [3]],
    "sparse_unbind": [[5, 1, 5], [1]],
    "sparse_bundle": [[[1, 2], [2, 3]]],
    "sparse_permute": [[2047, 0], 1],
    "sparse_similarity": [[1, 2, 3], [2, 3, 4]],
}


@pytest.mark.parametrize("name, params", FUNCTIONS)
def test_keyword_calls_equal_positional_calls(name, params):
    function = getattr(hd, name)
    args = ARGS[name]
    expected = function(*args)
    # Keywords in reverse order.
    assert function(**dict(reversed(list(zip(params, args))))) == expected
    if len(params) == 2:
        assert function(args[0], **{params[1]: args[1]}) == expected


def test_fhrr_unbind_by_keyword_in_reverse_order():
    assert hd.fhrr_unbind(key=b"\x64", bound=b"\x2c") == hd.fhrr_unbind(b"\x2c", b"\x64") == b"\xc8"


@pytest.mark.parametrize("name, params", FUNCTIONS)
def test_argument_matching_errors(name, params):
    function = getattr(hd, name)
    args = ARGS[name]
    with pytest.raises(TypeError, match="missing required argument"):
        function(*args[:-1])
    with pytest.raises(TypeError, match="positional argument"):
        function(*args, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        function(*args, bogus=1)
    with pytest.raises(TypeError, match=f"multiple values for argument '{params[0]}'"):
        function(*args, **{params[0]: args[0]})


@pytest.mark.parametrize("call, text", [
    (lambda: hd.project(np.zeros(383, np.float32)), "length mismatch: expected 384, got 383"),
    (lambda: hd.fhrr_bind(b"abc", b"abcd"), "operands differ in length: 3 vs 4"),
    (lambda: hd.bsc_bind(b"", b"a"), "operands differ in length: 0 vs 1"),
    (lambda: hd.bsc_bundle([], 12), "length mismatch: expected 16, got 12"),
    (lambda: hd.project(np.full(384, np.nan, np.float32)), "input contains a non-finite value"),
])
def test_hv_errors_arrive_as_value_error_with_the_exact_text(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert info.value.args == (text,)
    assert info.value.__cause__ is None and info.value.__context__ is None

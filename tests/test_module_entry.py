"""The module entry: submodule assembly, sys.modules, re-import and failure rules."""
import os
import subprocess
import sys
import textwrap

import pytest

import yqe_mcp_native

SUBMODULES = ["embed", "graph", "vec", "hd", "store", "engine"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, extra_path=(ROOT,), cwd=None, env_changes=None):
    """Runs `code` in a fresh interpreter that finds the built module; returns stdout.

    `env_changes` sets variables of the child's environment, or unsets those given as None.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*extra_path, *sys.path])
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_top_module_shape():
    assert yqe_mcp_native.__all__ == SUBMODULES
    assert yqe_mcp_native.__doc__ == ""
    own = {n for n in vars(yqe_mcp_native) if not n.startswith("__")}
    assert own == set(SUBMODULES)


@pytest.mark.parametrize("short", SUBMODULES)
def test_submodule_names_and_sys_modules(short):
    sub = getattr(yqe_mcp_native, short)
    assert sub.__name__ == f"yqe_mcp_native.{short}"
    assert sys.modules[f"yqe_mcp_native.{short}"] is sub


def test_dotted_import_in_fresh_interpreter():
    out = run_python("""
        import yqe_mcp_native.store as s
        import yqe_mcp_native
        print(s is yqe_mcp_native.store)
    """)
    assert out.strip() == "True"


def test_reimport_returns_the_same_object():
    out = run_python("""
        import sys
        import yqe_mcp_native as first
        del sys.modules["yqe_mcp_native"]
        import yqe_mcp_native as second
        print(first is second, second.vec is first.vec)
    """)
    assert out.strip() == "True True"


def test_missing_host_module_fails_then_succeeds(tmp_path):
    # The host package lives in a directory that becomes importable only after
    # the first attempt; the first import must fail with the internal-failure
    # exception (not an Exception), the second must succeed.
    host = tmp_path / "host"
    (host / "yqe_mcp").mkdir(parents=True)
    (host / "yqe_mcp" / "__init__.py").write_text("")
    src = open(os.path.join(ROOT, "yqe_mcp", "errors.py")).read()
    (host / "yqe_mcp" / "errors.py").write_text(src)
    out = run_python(f"""
        import os, sys
        # '' (the working directory) may be the repository root too.
        sys.path[:] = [p for p in sys.path if os.path.abspath(p or '.') != os.path.abspath({ROOT!r})]
        try:
            import yqe_mcp_native
        except Exception as e:
            print("caught as Exception", type(e).__name__)
        except BaseException as e:
            cls = type(e)
            import yqe_mcp_native_runtime
            print("internal", cls is yqe_mcp_native_runtime.InternalFailure,
                  cls.__bases__ == (BaseException,))
        else:
            print("imported")
        sys.path.insert(0, {str(host)!r})
        import yqe_mcp_native
        print(yqe_mcp_native.__all__ == {SUBMODULES!r})
    """, extra_path=())
    lines = out.split("\n")
    assert lines[0] == "internal True True"
    assert lines[1] == "True"


def test_internal_failure_class_is_base_exception_only():
    import yqe_mcp_native_runtime as rt
    assert issubclass(rt.InternalFailure, BaseException)
    assert not issubclass(rt.InternalFailure, Exception)


# NumPy is imported by the first call that takes or returns an array, not by
# the module's import. Each case is that first call in a fresh interpreter:
# a refused argument must raise its TypeError (not touch an unloaded API), and
# a good one must work.
FIRST_ARRAY_CALLS = {
    "vec, refused": ("yqe_mcp_native.vec.ExactIndex(2, 4).add_items([[0.0, 1.0]], [1])",
                     "TypeError argument 'vecs': expected a numpy.ndarray of dtype float32, got 'list'"),
    "graph, refused": ("yqe_mcp_native.graph.connected_components([0], [], 0)",
                       "TypeError argument 'indptr': expected a one-dimensional int64 numpy.ndarray, got 'list'"),
    "hd, refused": ("yqe_mcp_native.hd.project([1.0])",
                    "TypeError argument 'emb': expected a numpy.ndarray, got 'list'"),
    "vec, array argument and result": (
        "(lambda i: (i.add_items(__import__('numpy').eye(2, dtype='float32'), [5, 6]),"
        " i.knn_query(__import__('numpy').ones((1, 2), dtype='float32'), 1)[0].tolist())[1])"
        "(yqe_mcp_native.vec.ExactIndex(2, 4))",
        "[[5]]"),
}


@pytest.mark.parametrize("call", FIRST_ARRAY_CALLS.values(), ids=FIRST_ARRAY_CALLS.keys())
def test_numpy_is_imported_by_the_first_array_call(call):
    code, expected = call
    out = run_python(f"""
        import sys
        import yqe_mcp_native
        print("numpy" in sys.modules)
        try:
            print({code})
        except TypeError as e:
            print("TypeError", e)
    """)
    assert out.split("\n")[:2] == ["False", expected]


def test_import_maps_neither_the_http_nor_the_digest_library():
    # A download loads the one, a hypervector digest the other; linked, they and their
    # dependencies would cost every process memory.
    out = run_python("""
        import yqe_mcp_native
        maps = open("/proc/self/maps").read()
        print("libcurl" in maps, "libcrypto" in maps)
        yqe_mcp_native.hd.sparse_bind([1, 2], [3])
        print("libcrypto" in open("/proc/self/maps").read())
    """)
    assert out == "False False\nTrue\n"

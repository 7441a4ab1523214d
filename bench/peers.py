"""What the benchmarks that compare builds and peers share: a second build of the module loaded beside the
first, the `yqe_mcp` stand-in that goes with a build, the name of NumPy's matrix kernel, and the fair
turn-taking between contenders."""

import glob
import importlib.machinery
import importlib.util
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def stand_in_dir(python_dir):
    """The directory that supplies the `yqe_mcp` stand-in to a build's python directory: the first at or above it
    that holds yqe_mcp/errors.py, else this checkout."""
    d = os.path.abspath(python_dir)
    while True:
        if os.path.exists(os.path.join(d, "yqe_mcp", "errors.py")):
            return d
        up = os.path.dirname(d)
        if up == d:
            return REPO
        d = up


def build_path(python_dir):
    """The PYTHONPATH of a process that runs the build in python_dir: its module, then its stand-in."""
    return os.pathsep.join([os.path.abspath(python_dir), stand_in_dir(python_dir)])


def use_stand_in(python_dir):
    """Puts the stand-in of python_dir's build on this process's path, unless a `yqe_mcp` is importable already
    (the module raises through its errors and cannot be imported without it)."""
    if importlib.util.find_spec("yqe_mcp") is None:
        sys.path.append(stand_in_dir(python_dir))


def load_other_build(python_dir):
    """The yqe_mcp_native module built in python_dir, loaded beside the one already imported."""
    use_stand_in(python_dir)
    (path,) = glob.glob(os.path.join(python_dir, "yqe_mcp_native*.so"))
    ours = {k: v for k, v in sys.modules.items() if k.split(".")[0] == "yqe_mcp_native"}
    for k in ours:
        del sys.modules[k]
    try:
        loader = importlib.machinery.ExtensionFileLoader("yqe_mcp_native", path)
        module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("yqe_mcp_native", path))
        loader.exec_module(module)
        return module
    finally:
        for k in [k for k in sys.modules if k.split(".")[0] == "yqe_mcp_native"]:
            del sys.modules[k]
        sys.modules.update(ours)


def numpy_kernel():
    """What NumPy's matrix products run on, as far as can be told."""
    try:
        from threadpoolctl import threadpool_info

        return ", ".join(f"{i['internal_api']} {i.get('architecture')} x{i['num_threads']}" for i in threadpool_info())
    except ImportError:
        pass
    import ctypes

    import numpy as np

    for lib in glob.glob(os.path.join(os.path.dirname(np.__file__), "..", "numpy.libs", "*openblas*")):
        cdll = ctypes.CDLL(lib)
        for prefix in ("scipy_openblas", "openblas"):
            for suffix in ("64_", ""):
                core = getattr(cdll, f"{prefix}_get_corename{suffix}", None)
                threads = getattr(cdll, f"{prefix}_get_num_threads{suffix}", None)
                if core and threads:
                    core.restype = ctypes.c_char_p
                    return f"OpenBLAS {core().decode()} x{threads()}"
    return "unknown"


def settle():
    """Lets the threads the last contender left spinning (OpenMP, OpenBLAS, a pool) go to sleep."""
    time.sleep(0.25)


def rotated(items, r):
    """items turned r places, so that each contender goes first in its turn."""
    items = list(items)
    r %= len(items)
    return items[r:] + items[:r]

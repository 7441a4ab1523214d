"""The embedding projection: input checks, sign packing, the locked matrix and its override file.

The matrix is set once per process, so every override case runs in a fresh interpreter.
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import yqe_mcp_native
from yqe_mcp_native import hd

MATRIX_BYTES = 15_360_000
# The table the build generated and embedded; the override cases copy it.
TABLE = pathlib.Path(yqe_mcp_native.__file__).resolve().parent.parent / "zarvi-hd" / "projection_table.bin"
needs_table = pytest.mark.skipif(not TABLE.is_file(), reason="generated projection table not in the build tree")


def embedding(seed):
    return np.random.default_rng(seed).standard_normal(384).astype(np.float32)


def test_all_zero_embedding_gives_all_ones():
    assert hd.project(np.zeros(384, np.float32)) == b"\xff" * 1250
    assert hd.project(np.full(384, -0.0, np.float32)) == b"\xff" * 1250


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_negation_complements_every_bit(seed):
    emb = embedding(seed)
    code = np.frombuffer(hd.project(emb), np.uint8)
    negated = np.frombuffer(hd.project(-emb), np.uint8)
    assert (code ^ negated == 0xFF).all()


def test_read_only_array_is_accepted():
    emb = embedding(4)
    frozen = emb.copy()
    frozen.flags.writeable = False
    assert hd.project(frozen) == hd.project(emb)


@needs_table
@pytest.mark.parametrize("seed", [5, 6])
def test_code_is_the_sign_of_row_ordered_float32_sums(seed):
    p = np.fromfile(TABLE, dtype="<f4").reshape(384, 10000)
    emb = embedding(seed)
    emb[7] = 1e30  # large terms make the order of additions visible
    emb[8] = -1e30
    acc = np.zeros(10000, np.float32)
    for j in range(384):
        acc = acc + p[j] * emb[j]  # float32 product, then float32 sum
    assert hd.project(emb) == np.packbits(acc >= 0).tobytes()


@needs_table
def test_table_is_standard_normal_like():
    p = np.fromfile(TABLE, dtype="<f4")
    assert p.size * 4 == MATRIX_BYTES
    assert abs(p.mean()) < 0.01 and abs(p.std() - 1.0) < 0.01
    assert 4.5 < -p.min() < 6 and 4.5 < p.max() < 6


@pytest.mark.parametrize("values, text", [
    (np.zeros(383, np.float32), "length mismatch: expected 384, got 383"),
    (np.zeros(385, np.float32), "length mismatch: expected 384, got 385"),
    (np.zeros(0, np.float32), "length mismatch: expected 384, got 0"),
    (np.where(np.arange(384) == 200, np.nan, 0).astype(np.float32), "input contains a non-finite value"),
    (np.where(np.arange(384) == 383, np.inf, 0).astype(np.float32), "input contains a non-finite value"),
    (np.where(np.arange(384) == 0, -np.inf, 0).astype(np.float32), "input contains a non-finite value"),
])
def test_input_value_errors(values, text):
    with pytest.raises(ValueError) as info:
        hd.project(values)
    assert str(info.value) == text


@pytest.mark.parametrize("value", [
    np.zeros(384, np.float64),
    np.zeros((1, 384), np.float32),
    np.zeros((), np.float32),
    [0.0] * 384,
    np.zeros(384, ">f4"),
    np.zeros(384, np.float16),
    None,
])
def test_wrong_argument_type(value):
    with pytest.raises(TypeError, match="argument 'emb'"):
        hd.project(value)


@pytest.mark.parametrize("value", [np.zeros(384, np.float32)[::-1], np.zeros(768, np.float32)[::2]])
def test_strided_view_is_not_contiguous(value):
    with pytest.raises(TypeError) as info:
        hd.project(value)
    assert str(info.value) == "The given array is not contiguous"


def run(code, fixtures=None, cwd=None):
    env = dict(os.environ)
    env.pop("YQE_MCP_HDC_FIXTURES", None)
    if fixtures is not None:
        env["YQE_MCP_HDC_FIXTURES"] = str(fixtures)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    prelude = textwrap.dedent("""
        import os, shutil, sys
        import numpy as np
        from yqe_mcp_native import hd
        EMB = np.random.default_rng(1).standard_normal(384).astype(np.float32)

        def outcome(values=EMB):
            try:
                return "ok:" + hd.project(values)[:8].hex()
            except ValueError as e:
                return "ValueError:" + str(e)
            except Exception as e:
                return "Exception:" + type(e).__name__
            except BaseException as e:
                return f"{type(e).__module__}.{type(e).__name__}:{e}"
    """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines(), proc.stderr


@pytest.fixture(scope="module")
def stored_prefix():
    lines, _ = run("print(outcome())")
    assert lines[0].startswith("ok:")
    return lines[0]


@pytest.mark.parametrize("layout", ["missing", "directory", "unset"])
def test_unreadable_override_uses_the_stored_table_silently(tmp_path, stored_prefix, layout):
    if layout == "directory":
        (tmp_path / "projection.bin").mkdir()
    lines, stderr = run("print(outcome())", fixtures=None if layout == "unset" else tmp_path)
    assert lines == [stored_prefix]
    assert stderr == ""


@needs_table
def test_broken_override_fails_until_fixed_then_is_set_for_good(tmp_path, stored_prefix):
    bad = tmp_path / "projection.bin"
    bad.write_bytes(bytes(MATRIX_BYTES + 1))
    lines, stderr = run(f"""
        print(outcome(np.zeros(383, np.float32)))
        print(outcome(np.full(384, np.nan, np.float32)))
        print(outcome())
        print(outcome())
        shutil.copyfile({str(TABLE)!r}, {str(bad)!r})
        print(outcome())
        with open({str(bad)!r}, "wb") as f:
            f.write(b"broken")
        print(outcome())
    """, fixtures=tmp_path)
    length = ("yqe_mcp_native_runtime.InternalFailure:projection matrix length is not 15360000 bytes "
              "(got 15360001, expected 15360000)")
    assert lines == [
        "ValueError:length mismatch: expected 384, got 383",   # input checks never load the matrix
        "ValueError:input contains a non-finite value",
        length,
        length,                                                # every call tries again
        stored_prefix,                                          # the fixed file is accepted
        stored_prefix,                                          # and the matrix stays set
    ]
    assert stderr.count("internal failure") == 2


@needs_table
def test_changed_byte_fails_the_digest(tmp_path):
    data = bytearray(TABLE.read_bytes())
    data[12345] ^= 1
    (tmp_path / "projection.bin").write_bytes(bytes(data))
    lines, _ = run("print(outcome())", fixtures=tmp_path)
    message = lines[0]
    assert message.startswith("yqe_mcp_native_runtime.InternalFailure:"
                              "projection matrix hash drifted from the locked value (computed ")
    hexes = [w.strip(",()") for w in message.split() if len(w.strip(",()")) == 64]
    assert len(hexes) == 2 and hexes[0] != hexes[1]


def test_empty_variable_names_projection_bin_in_the_working_directory(tmp_path):
    (tmp_path / "projection.bin").write_bytes(b"short")
    lines, _ = run("print(outcome())", fixtures="", cwd=tmp_path)
    assert lines == ["yqe_mcp_native_runtime.InternalFailure:projection matrix length is not 15360000 "
                     "bytes (got 5, expected 15360000)"]


def test_internal_failure_is_not_an_exception(tmp_path):
    (tmp_path / "projection.bin").write_bytes(b"")
    lines, stderr = run("""
        import yqe_mcp_native_runtime
        cls = yqe_mcp_native_runtime.InternalFailure
        print(cls.__bases__ == (BaseException,))
        try:
            try:
                hd.project(EMB)
            except Exception:
                print("caught as Exception")
        except cls:
            print("caught as InternalFailure")
    """, fixtures=tmp_path)
    assert lines == ["True", "caught as InternalFailure"]
    assert "projection matrix length" in stderr


def test_concurrent_first_calls_agree(stored_prefix):
    lines, _ = run("""
        import threading
        results = []
        threads = [threading.Thread(target=lambda: results.append(outcome())) for _ in range(6)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(set(results)), results[0])
    """)
    assert lines == ["1 " + stored_prefix]

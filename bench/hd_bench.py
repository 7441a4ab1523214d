"""yqe_mcp_native.hd against its NumPy equivalents, in one run.

    PYTHONPATH=build/dev/python .venv/bin/python bench/hd_bench.py

Each line times the native function and the NumPy expression that computes
the same thing from ready-made arrays (best of several repeats) and prints the
speed-up (NumPy time / native time). The projection line also reports the
rate at which the native call reads its 15.36 MB matrix.
"""
import pathlib
import timeit

import numpy as np

import yqe_mcp_native
from yqe_mcp_native import hd

TABLE = pathlib.Path(yqe_mcp_native.__file__).resolve().parent.parent / "zarvi-hd" / "projection_table.bin"
MATRIX_BYTES = 384 * 10000 * 4
TWO_PI = 6.283185307179586


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def main():
    rng = np.random.default_rng(0)
    if TABLE.is_file():
        p = np.fromfile(TABLE, dtype="<f4").reshape(384, 10000)
    else:
        p = rng.standard_normal((384, 10000)).astype(np.float32)
    emb = rng.standard_normal(384).astype(np.float32)

    codes = rng.integers(0, 256, (100, 1250), dtype=np.uint8)
    code_bytes = [row.tobytes() for row in codes]
    a, b = codes[0], codes[1]
    a_bytes, b_bytes = code_bytes[0], code_bytes[1]
    phases = rng.integers(0, 256, (100, 10000), dtype=np.uint8)
    phase_bytes = [row.tobytes() for row in phases]

    def np_fhrr_bundle():
        theta = phases * (1.0 / 256.0) * TWO_PI
        phi = np.fmod(np.arctan2(np.sin(theta).sum(0), np.cos(theta).sum(0)), TWO_PI)
        phi = np.where(phi < 0.0, phi + TWO_PI, phi)
        return (phi / TWO_PI * 256.0).astype(np.int32).astype(np.uint8)

    hd.project(emb)  # the one-time matrix check is not part of a call's cost
    cases = [
        ("project", lambda: hd.project(emb), lambda: np.packbits((emb @ p) >= 0), 200),
        ("bsc_bundle (100 x 10,000 bits)", lambda: hd.bsc_bundle(code_bytes, 10000),
         lambda: np.packbits(2 * np.unpackbits(codes, axis=1).sum(0) >= 100), 200),
        ("bsc_bind (10,000 bits)", lambda: hd.bsc_bind(a_bytes, b_bytes), lambda: np.bitwise_xor(a, b), 20000),
        ("bsc_hamming (10,000 bits)", lambda: hd.bsc_hamming(a_bytes, b_bytes),
         lambda: np.bitwise_count(a ^ b).sum() / 10000.0, 20000),
        ("fhrr_bundle (100 x 10,000)", lambda: hd.fhrr_bundle(phase_bytes), np_fhrr_bundle, 20),
    ]
    print(f"{'operation':34s} {'native':>12s} {'numpy':>12s} {'speed-up':>9s}")
    for name, ours, theirs, number in cases:
        t_ours, t_theirs = best(ours, number), best(theirs, number)
        print(f"{name:34s} {t_ours * 1e6:10.2f}us {t_theirs * 1e6:10.2f}us {t_theirs / t_ours:8.2f}x")
        if name == "project":
            print(f"{'  matrix read rate':34s} {MATRIX_BYTES / t_ours / 1e9:10.2f} GB/s")


if __name__ == "__main__":
    main()

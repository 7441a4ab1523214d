"""yqe_mcp_native.hd against its NumPy equivalents, in one run.

    PYTHONPATH=build/dev/python .venv/bin/python bench/hd_bench.py [--before OTHER_BUILD/python]

Each line times one of the sixteen functions and the NumPy expression docs/hd.md gives for it, NumPy getting its
operands ready-made in the form that expression reads them (codes as uint8 arrays, unpacked bits where it works
on bits, phase vectors as uint8 arrays, index sets as int arrays). The contenders take turns inside each round,
in a rotating order, so that load from elsewhere on the machine falls on all of them alike. A line prints the
time, the speed-up (NumPy time / contender time: above 1 means faster than NumPy) and the rate at which the call
reads what it must read (its operands, and for project the 15.36 MB matrix), in GB/s.

Calls back to back are timed as the best of several rounds. project is also timed one call at a time, as the
median over the rounds: after 64 MB have been read on every core (the matrix evicted from the caches, as an
encode does), and after a quarter-second pause with the matrix in cache (every thread pool gone to sleep, so the
call pays for waking its workers).

--before loads a second build of the module (another checkout's build/.../python) into the same process and
measures its hd functions as one more contender, so a change is measured before and after in one run.

For NumPy's own kernel, run with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset; the header names the kernel.
"""

import argparse
import concurrent.futures
import os
import pathlib
import statistics
import time
import timeit

import numpy as np

from peers import load_other_build, numpy_kernel, rotated, settle

import yqe_mcp_native
from yqe_mcp_native import hd

TABLE = pathlib.Path(yqe_mcp_native.__file__).resolve().parent.parent / "zarvi-hd" / "projection_table.bin"
MATRIX_BYTES = 384 * 10000 * 4
TWO_PI = 6.283185307179586
OURS, BEFORE, NUMPY = "native", "before", "numpy"
EVICT_BYTES = 64 << 20


class Evictor:
    """Reads 64 MB on as many threads as there are cores, so no core's caches keep the matrix."""

    def __init__(self):
        threads = os.cpu_count() or 1
        self.chunks = np.array_split(np.ones(EVICT_BYTES // 8, dtype=np.int64), threads)
        self.pool = concurrent.futures.ThreadPoolExecutor(threads)  # NumPy's sum runs without the GIL

    def __call__(self):
        return sum(self.pool.map(np.sum, self.chunks))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", help="python directory of another build, measured as a contender")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    modules = {OURS: hd}
    if args.before:
        modules[BEFORE] = load_other_build(args.before).hd

    rng = np.random.default_rng(0)
    if TABLE.is_file():
        p = np.fromfile(TABLE, dtype="<f4").reshape(384, 10000)
    else:
        p = rng.standard_normal((384, 10000)).astype(np.float32)
    emb = rng.standard_normal(384).astype(np.float32)

    codes = rng.integers(0, 256, (100, 1250), dtype=np.uint8)
    code_bytes = [row.tobytes() for row in codes]
    bits = np.unpackbits(codes, axis=1)
    a, b = codes[0], codes[1]
    a_bytes, b_bytes = code_bytes[0], code_bytes[1]
    bits_a, bits_b = bits[0], bits[1]
    phases = rng.integers(0, 256, (100, 10000), dtype=np.uint8)
    phase_bytes = [row.tobytes() for row in phases]
    ph_p, ph_q = phases[0], phases[1]
    ph_p_bytes, ph_q_bytes = phase_bytes[0], phase_bytes[1]
    # Index sets: bound holds enough values outside key that unbind needs no padding, which NumPy has no
    # expression for; bind's union always has 20 or more values.
    sets = [np.sort(rng.choice(2048, 20, replace=False)) for _ in range(10)]
    set_lists = [s.tolist() for s in sets]
    bound = np.sort(rng.choice(2048, 45, replace=False))
    bound_list = bound.tolist()

    def np_fhrr_bundle():
        theta = phases * (1.0 / 256.0) * TWO_PI
        phi = np.fmod(np.arctan2(np.sin(theta).sum(0), np.cos(theta).sum(0)), TWO_PI)
        phi = np.where(phi < 0.0, phi + TWO_PI, phi)
        return (phi / TWO_PI * 256.0).astype(np.int32).astype(np.uint8)

    def np_sparse_bundle():
        values, counts = np.unique(np.concatenate(sets), return_counts=True)
        return np.sort(values[np.lexsort((values, -counts))[:20]])

    # (name, function, its arguments, the NumPy expression, calls per timing, bytes a call reads)
    cases = [
        ("project", "project", (emb,), lambda: np.packbits((emb @ p) >= 0), 200, MATRIX_BYTES + emb.nbytes),
        ("bsc_bind (10,000 bits)", "bsc_bind", (a_bytes, b_bytes), lambda: a ^ b, 20000, 2 * a.nbytes),
        ("bsc_bundle (100 x 10,000 bits)", "bsc_bundle", (code_bytes, 10000),
         lambda: np.packbits(2 * bits.sum(axis=0) >= 100), 200, codes.nbytes),
        ("bsc_permute (10,000 bits)", "bsc_permute", (a_bytes, -5), lambda: np.packbits(np.roll(bits_a, -5)), 5000,
         a.nbytes),
        ("bsc_hamming (10,000 bits)", "bsc_hamming", (a_bytes, b_bytes), lambda: np.mean(bits_a != bits_b), 20000,
         2 * a.nbytes),
        ("bsc_cosine_packed (10,000 bits)", "bsc_cosine_packed", (a_bytes, b_bytes),
         lambda: 1 - 2 * np.mean(bits_a != bits_b), 20000, 2 * a.nbytes),
        ("fhrr_bind (10,000)", "fhrr_bind", (ph_p_bytes, ph_q_bytes), lambda: ph_p + ph_q, 20000, 2 * ph_p.nbytes),
        ("fhrr_unbind (10,000)", "fhrr_unbind", (ph_p_bytes, ph_q_bytes), lambda: ph_p - ph_q, 20000,
         2 * ph_p.nbytes),
        ("fhrr_bundle (100 x 10,000)", "fhrr_bundle", (phase_bytes,), np_fhrr_bundle, 20, phases.nbytes),
        ("fhrr_permute (10,000)", "fhrr_permute", (ph_p_bytes, 7), lambda: np.roll(ph_p, 7), 20000, ph_p.nbytes),
        ("fhrr_similarity (10,000)", "fhrr_similarity", (ph_p_bytes, ph_q_bytes),
         lambda: np.mean(np.cos((ph_p.astype(np.float64) - ph_q) * 2 * np.pi / 256)), 2000, 2 * ph_p.nbytes),
        # Index sets are counted as 16-bit values, the width the module keeps them in.
        ("sparse_bind (20 + 20)", "sparse_bind", (set_lists[0], set_lists[1]),
         lambda: np.union1d(sets[0], sets[1])[:20], 20000, 2 * 40),
        ("sparse_unbind (45 - 20)", "sparse_unbind", (bound_list, set_lists[1]),
         lambda: np.setdiff1d(bound, sets[1])[:20], 20000, 2 * 65),
        ("sparse_bundle (10 x 20)", "sparse_bundle", (set_lists,), np_sparse_bundle, 5000, 2 * 200),
        ("sparse_permute (20)", "sparse_permute", (set_lists[0], 100), lambda: np.sort((sets[0] + 100) % 2048), 20000,
         2 * 20),
        ("sparse_similarity (20, 20)", "sparse_similarity", (set_lists[0], set_lists[1]),
         lambda: np.intersect1d(sets[0], sets[1]).size / np.union1d(sets[0], sets[1]).size, 20000, 2 * 40),
    ]

    for m in modules.values():
        m.project(emb)  # the one-time matrix check is not part of a call's cost

    print("speed-up = NumPy time / contender time (above 1: faster than NumPy); GB/s = bytes a call reads / time")
    print(f"NumPy kernel: {numpy_kernel()}; load average at start {os.getloadavg()[0]:.1f}")
    print(f"{'operation':38s} {'contender':9s} {'time':>12s} {'speed-up':>9s} {'GB/s':>8s}")

    def report(name, times, nbytes):
        for i, (who, t) in enumerate(times.items()):
            label = name if i == 0 else ""
            print(f"{label:38s} {who:9s} {t * 1e6:10.2f}us {times[NUMPY] / t:8.2f}x {nbytes / t / 1e9:8.3g}")

    for name, fn, fargs, theirs, number, nbytes in cases:
        contenders = {who: (lambda f=getattr(m, fn): f(*fargs)) for who, m in modules.items()}
        contenders[NUMPY] = theirs
        times = {who: float("inf") for who in contenders}
        for r in range(args.rounds):
            for who, call in rotated(contenders.items(), r):
                times[who] = min(times[who], timeit.timeit(call, number=number) / number)
        report(name if fn != "project" else "project (back to back)", times, nbytes)

        if fn == "project":
            evict = Evictor()
            for title, before_call in (("project (matrix evicted)", evict), ("project (one call, idle)", settle)):
                samples = {who: [] for who in contenders}
                for r in range(3 * args.rounds):
                    for who, call in rotated(contenders.items(), r):
                        before_call()
                        t0 = time.perf_counter()
                        call()
                        samples[who].append(time.perf_counter() - t0)
                report(title, {who: statistics.median(ts) for who, ts in samples.items()}, nbytes)
            evict.pool.shutdown()
    print(f"load average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, then runs every
# GoogleTest suite (through ctest) and the pytest suite of the Python module.
#   scripts/test.sh              optimised build (build/test)
#   scripts/test.sh --sanitize   Debug build with AddressSanitizer and UBSan (build/asan)
# Extra arguments after -- go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=test
pytest_args=()
while (($#)); do
  case "$1" in
    --sanitize) mode=asan ;;
    --) shift; pytest_args=("$@"); break ;;
    *) echo "usage: scripts/test.sh [--sanitize] [-- pytest args]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh

build=build/$mode
# Optimised without debug info: the suite is built from scratch on every CI
# machine, and -g costs build time nobody reads there.
config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2
        -DYQE_WERROR=ON)
[ "$mode" = asan ] && config=(-DCMAKE_BUILD_TYPE=Debug -DYQE_SANITIZE=ON)
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$root/.venv/bin/python" "${config[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

status=0
# The fuzz targets first, a few seconds each, when a clang with libFuzzer is
# there; the test runners' own summaries then close the output.
if bash scripts/fuzz.sh --check; then
  env -u LD_PRELOAD -u ASAN_OPTIONS bash scripts/fuzz.sh --quick 5 || status=1
fi

ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1

export PYTHONPATH="$root/$build/python${PYTHONPATH:+:$PYTHONPATH}"
if [ "$mode" = asan ]; then
  # The interpreter is not instrumented: load the runtime first; CPython's
  # own allocations are not ours to report.
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
.venv/bin/python -m pytest -q -p no:cacheprovider "${pytest_args[@]}" || status=1

exit $status

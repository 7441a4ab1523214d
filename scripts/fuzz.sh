#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build/fuzz) and runs each
# for a few seconds over its seed corpus and its regression inputs. Any crash,
# leak, sanitizer report, timeout or memory blow-up fails the run; libFuzzer
# leaves the offending input as crash-*/timeout-*/oom-* in build/fuzz/found/.
#   scripts/fuzz.sh [--quick] [seconds]   seconds per target (default 10)
#   scripts/fuzz.sh --check               succeeds when a usable clang is installed
# --quick builds without optimisation (build/fuzz-quick): a third of the
# compile time, for the short run of scripts/test.sh. Longer runs want the
# default -O1 build (build/fuzz), which executes inputs two to three times faster.
# New inputs found by a run stay in build/fuzz/corpus/<target> (not committed);
# keep a crashing input as fuzz/regressions/<target>/crash-<hash>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# libstdc++ 12's <expected> needs clang 16 or newer.
cxx=""
for c in ${YQE_FUZZ_CXX:-} clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
  if command -v "$c" >/dev/null 2>&1 &&
     [ "$("$c" -dumpversion 2>/dev/null | cut -d. -f1)" -ge 16 ] 2>/dev/null; then
    cxx=$c
    break
  fi
done
if [ "${1:-}" = "--check" ]; then
  [ -n "$cxx" ]
  exit
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ 16 or newer found (scripts/setup.sh installs clang-16)" >&2
  exit 2
fi
build=build/fuzz
opt=-O1
if [ "${1:-}" = "--quick" ]; then
  build=build/fuzz-quick
  opt=-O0
  shift
fi
seconds=${1:-10}
cc=${cxx/clang++/clang}
# The Python layers are compiled too (not linked), for their lock contracts,
# when the project's interpreter is there.
python=(-DYQE_BUILD_PYTHON=OFF)
[ -x .venv/bin/python ] && python=(-DYQE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$root/.venv/bin/python")

# Line tables only: symbolized stacks at little compile cost; asserts stay on.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt -gline-tables-only" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -gline-tables-only" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DYQE_FUZZ=ON -DYQE_BUILD_TESTS=OFF "${python[@]}" >/dev/null
cmake --build "$build" --target yqe_fuzz -j "${YQE_FUZZ_JOBS:-$(nproc)}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Symbolized stacks; the runtime does not follow Debian's symlink itself.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v "$s")")
      break
    fi
  done
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for src in fuzz/*_fuzz.cc; do
  target=$(basename "$src" .cc)
  exe=$build/fuzz/$target
  work=$build/corpus/$target
  found=$build/found/$target
  mkdir -p "$work" "$found"
  regressions=fuzz/regressions/$target
  # Known crashes waiting for a fix elsewhere are listed, one file name a
  # line, in fuzz/regressions/<target>/SKIP and left out of the run.
  inputs=()
  if [ -d "$regressions" ]; then
    for f in "$regressions"/*; do
      [ -f "$f" ] || continue
      case "$(basename "$f")" in SKIP | *.md) continue ;; esac
      grep -qxF "$(basename "$f")" "$regressions/SKIP" 2>/dev/null && continue
      inputs+=("$f")
    done
  fi
  echo "fuzz: $target: ${#inputs[@]} regression input(s), then ${seconds}s" >&2
  if ((${#inputs[@]})) && ! "$exe" -runs=1 "${inputs[@]}" >"$found/regressions.log" 2>&1; then
    echo "fuzz: $target: a regression input fails again:" >&2
    tail -n 40 "$found/regressions.log" >&2
    status=1
    continue
  fi
  options=()
  [ -f "fuzz/$target.options" ] && read -r -a options <"fuzz/$target.options"
  if ! "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$found/" "${options[@]}" \
      "$work" "fuzz/corpus/$target" >"$found/run.log" 2>&1; then
    echo "fuzz: $target: failed; input kept in $found/:" >&2
    tail -n 40 "$found/run.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$found/run.log" |
      sed "s/^/fuzz: $target: /" >&2 || true
  fi
done
exit $status

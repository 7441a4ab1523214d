#!/usr/bin/env bash
# Installs what building and testing need: Debian packages through apt-get and
# pinned Python packages into the project's virtual environment (.venv).
# Idempotent and quiet when everything is already there.
#   scripts/setup.sh            build + test dependencies
#   scripts/setup.sh --bench    also the benchmark peers
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# libcurl4-openssl-dev and libssl-dev bring the runtime libcurl and libcrypto
# that the module loads by name on first use (it links neither).
debs=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libcbor-dev nlohmann-json3-dev
  libonig-dev libutf8proc-dev libcurl4-openssl-dev
  libeigen3-dev
  clang-16 libclang-rt-16-dev
)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}" >&2
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3.11}
command -v "$py" >/dev/null 2>&1 || py=python3
if [ ! -x .venv/bin/python ]; then
  "$py" -m venv .venv
fi
reqs=(-r requirements/test.txt)
[ "${1:-}" = "--bench" ] && reqs+=(-r requirements/bench.txt)
# Skip pip entirely when the pinned set is already satisfied (fast re-runs).
stamp=.venv/.yqe-reqs-$(cat requirements/*.txt | sha256sum | cut -c1-16)${1:+-bench}
if [ ! -e "$stamp" ]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -c requirements/constraints.txt "${reqs[@]}"
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps -c requirements/constraints.txt \
    -r requirements/test-nodeps.txt
  touch "$stamp"
fi

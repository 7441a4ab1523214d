#!/usr/bin/env bash
# Builds and installs yqe_mcp_native into .venv with `pip install .`, then runs
# a short demonstration of its submodules.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check -c requirements/constraints.txt .
# The demo brings its own stand-in for the host service's yqe_mcp.errors.
PYTHONPATH="$root" exec .venv/bin/python demo/demo.py

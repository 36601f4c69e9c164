#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install` and runs the pytest
# tests of the Python module as installed there (the module finds its library by the
# install's own layout; no TORVEK_LIBRARY). Usage: python.sh BUILD_DIR PYTHON3
set -euo pipefail
BUILD=$(cd "$1" && pwd)
python=${2:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/torvek-python.XXXXXX)
source "$here/sims.sh"  # preloaded_python; the tests start their own emulators
cmake --install "$BUILD" --prefix "$work/prefix" >"$work/install.log"
module=$(dirname "$(find "$work/prefix" -path '*/torvek/__init__.py')")
unset TORVEK_LIBRARY
export PYTHONPATH=$(dirname "$module") TORVEK_SIM=$BUILD/torvek-sim PYTHONDONTWRITEBYTECODE=1
"$python" -c 'import pytest' 2>/dev/null || { echo "no pytest for $python (Debian: python3-pytest)" >&2; exit 1; }
cd "$work"
preloaded_python "$python" -m pytest -p no:cacheprovider -q -rA "$here/test_torvek.py"

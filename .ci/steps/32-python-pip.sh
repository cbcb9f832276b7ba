#!/usr/bin/env bash
# The Python package installed as a user installs it: offline (no index),
# with Debian's pip and setuptools, into a virtual environment that sees
# Debian's numpy; then the package's tests against the installed copy (with
# the tool and the C caller of the test build, when it is there, for the
# comparisons).
set -euo pipefail
scripts/deps.sh core python

work=$(mktemp -d)
# pip builds in the source tree: its build folders go with the step.
trap 'rm -rf "$work" python/build python/parvex.egg-info' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --no-build-isolation ./python

export PARVEX_SOURCE_DIR=$PWD
[ -x build/parvex ] && export PARVEX_TOOL=$PWD/build/parvex
[ -x build/python/parvex_py_reference ] && export PARVEX_REFERENCE=$PWD/build/python/parvex_py_reference
# From elsewhere, without the build tree on the path: the installed package.
unset PYTHONPATH
(cd "$work" && "$work/venv/bin/python" -c 'import parvex, sys; sys.exit(not parvex.__file__.startswith(sys.prefix))')
(cd "$work" && "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$PARVEX_SOURCE_DIR/python/tests")

#!/usr/bin/env bash
# Installs what a fresh machine lacks: the C++ toolchain and test libraries
# from Debian, the Python build and test packages from PyPI, then the package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_toolchain.sh

pip_install=(python -m pip install -q --disable-pip-version-check --root-user-action=ignore)
"${pip_install[@]}" "pybind11>=3" "scikit-build-core>=0.10" numpy
# The build tools are those just installed: no isolated copy to fetch again.
# Further arguments go to this install (the tests build theirs alongside).
"${pip_install[@]}" --no-build-isolation ".[test,dask]" "$@"

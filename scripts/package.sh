#!/usr/bin/env bash
# Installs what is missing, builds the release program and its icons, and
# writes its Debian package, build/release/varrowick-desktop_<version>_<arch>.deb
# (cmake/packaging.cmake). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target Varrowick varrowick_icons
(cd build/release && cpack >/dev/null)
ls build/release/varrowick-desktop_*.deb

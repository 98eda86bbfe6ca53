#!/usr/bin/env bash
# Installs what is missing, builds with the CI preset, runs every test, then
# runs every fuzz target briefly (FUZZ_SECONDS each, default 20; 0 skips the
# fuzz run). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Through ccache where it is installed (scripts/install-deps.sh installs it),
# with paths taken relative to this clone, so a fresh clone of a tree the
# cache has seen at the same path compiles only what changed (the unity
# sources of the libraries and test executables name their files by absolute
# path, so a clone at another path compiles them again).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake --preset ci "${launcher[@]}"
cmake --build --preset ci -j "$(nproc)"
# Every test runs once: a test that fails on a loaded machine has a race or
# a margin to mend, never a second run. The browser and window tests run
# after the rest, so that their windows do not share the machine with the
# integration tests' transfers.
ctest --preset ci -j "$(nproc)" --timeout 300 -LE 'desktop|web'
ctest --preset ci -j "$(nproc)" --timeout 300 -L 'desktop|web'
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi

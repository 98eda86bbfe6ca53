#!/usr/bin/env bash
# Installs what is missing, builds with the CI preset, runs every test, then
# runs every fuzz target briefly (FUZZ_SECONDS each, default 20; 0 skips the
# fuzz run). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset ci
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

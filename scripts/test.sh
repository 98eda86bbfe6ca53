#!/usr/bin/env bash
# Installs what is missing, builds with the CI preset, runs every test, then
# runs every fuzz target briefly (FUZZ_SECONDS each, default 20; 0 skips the
# fuzz run). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci -j "$(nproc)" --timeout 300
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi

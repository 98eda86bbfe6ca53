#!/usr/bin/env bash
# Installs what is missing, builds with the CI preset, runs every test, then
# runs every fuzz target briefly (FUZZ_SECONDS each, default 20; 0 skips the
# fuzz run). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
# The core, service and integration tests count on their first run. The
# browser and window tests drive a real Chromium and real windows on one X
# display, where a loaded machine can delay a frame past a wait: they get one
# more run, and ctest's output still shows the first failure.
ctest --preset ci -j "$(nproc)" --timeout 300 -LE 'desktop|web'
ctest --preset ci -j "$(nproc)" --timeout 300 -L 'desktop|web' --repeat until-pass:2
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi

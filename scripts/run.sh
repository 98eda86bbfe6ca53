#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it on the
# user's display. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a desktop session" >&2
  exit 1
fi

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target Varrowick

# The web view's sandbox cannot run as root; for everyone else it stays on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec build/release/desktop/Varrowick "$@"

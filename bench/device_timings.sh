#!/usr/bin/env bash
# The fault runs that CI takes on the service's short clocks (the headless
# node's --test-timings), here at a device's own timings: the link between two
# network namespaces drops in the middle of a file for longer than a session
# outlives the silence, both ways (NodeLinkDrop, about two minutes each on 2
# cores). Needs root, iproute2 and tc, like the integration tests; builds what
# it runs in the ci build. Extra arguments go to the test executable.
#
#   bench/device_timings.sh [--gtest_repeat=N ...]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --build --preset ci --target core_integration_tests varrowick-node
VARROWICK_DEVICE_TIMINGS=1 build/ci/tests/core_integration_tests --gtest_filter='*NodeLinkDrop*' "$@"

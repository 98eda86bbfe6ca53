#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UBSan
# in build/fuzz, writes their seeds, and runs every target for a while over
# its seeds (and the kept regression inputs in fuzz/regression/<target>/),
# as many at once as there are processors. Exits non-zero when any target
# finds a crash, a leak, a time-out or a broken property; the input is then
# in build/fuzz/crashes/<target>/ and the run's output in build/fuzz/logs/.
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# FUZZ_SECONDS (default 20) and FUZZ_JOBS (default: the processor count) do
# the same as environment variables; FUZZ_BUILD_DIR builds elsewhere than
# build/fuzz. Targets are named as in fuzz/, e.g. "handshake"; none named
# runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-20}}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_JOBS:-$(nproc)}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# -O1 with line tables only, libFuzzer's own advice for a sanitized build:
# stack traces keep their files and lines, and the build costs about a
# quarter less than at -O2 with full debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DVARROWICK_FUZZ=ON -DVARROWICK_BUILD_TESTS=OFF -DVARROWICK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' |
    sed 's/^fuzz_//' | sort)
fi

rm -rf "$build/seeds" "$build/logs" "$build/crashes"
"$build/fuzz/write_fuzz_seeds" "$build/seeds"
mkdir -p "$build/logs"

# One target: fresh inputs go to its corpus folder (kept between local runs),
# the seeds and regression inputs are only read.
run_one() {
  local name="$1" binary="$build/fuzz/fuzz_$1"
  if [ ! -x "$binary" ]; then
    echo "no fuzz target named $name" >"$build/logs/$name.log"
    return 1
  fi
  local inputs=("$build/seeds/$name")
  [ -d "fuzz/regression/$name" ] && inputs+=("fuzz/regression/$name")
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name/" "$build/corpus/$name" "${inputs[@]}" >"$build/logs/$name.log" 2>&1
}

declare -A pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
  pids[$name]=$!
done

failed=()
for name in "${targets[@]}"; do
  if wait "${pids[$name]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: ok (${runs:-?} runs in ${seconds} s)"
  else
    failed+=("$name")
    echo "fuzz $name: FAILED; output follows (all of it in $build/logs/$name.log)"
    tail -n 40 "$build/logs/$name.log"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi

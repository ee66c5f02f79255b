#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each one for a fixed
# time, side by side where there is a core for each. Any crash, sanitizer
# report, leak or input slower than 5 s fails the script; the input that did
# it is kept as build-fuzz/artifacts/<target>-*.
#
#   scripts/fuzz.sh              60 s per target (what CI runs)
#   scripts/fuzz.sh 3600         one hour per target
#   FUZZ_TARGETS=fuzz_uart_response scripts/fuzz.sh 600
#   FUZZ_STEPS=build scripts/fuzz.sh   only build (test.sh builds ahead of
#                                      the run); FUZZ_STEPS=run only runs
#
# The seed corpora in fuzz/corpus/<target>/ are only read; what a run finds
# is added to build-fuzz/corpus/<target>/, so later runs start from there.
# Replay a failing input with: build-fuzz/fuzz/<target> <artifact file>
# Needs clang and libclang-rt-14-dev (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"fuzz_uart_response fuzz_calibration_file"}
steps=${FUZZ_STEPS:-"build run"}

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (install clang libclang-rt-14-dev)" >&2; exit 1; }

if [[ " $steps " == *" build "* ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIX_WERROR=ON \
    -DSTRIX_BUILD_FUZZ=ON -DSTRIX_SANITIZE=address,undefined \
    -DSTRIX_BUILD_EXAMPLES=OFF -DSTRIX_BUILD_TOOLS=OFF -DSTRIX_BUILD_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j2 --target $targets
fi
[[ " $steps " == *" run "* ]] || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$dir/artifacts"
# A fuzzer is one process on one core: with a core for each, the targets run
# side by side, each for the full time; with fewer cores, in turn.
slots=$(nproc)
fuzz_one() {
  local t=$1
  mkdir -p "$dir/corpus/$t"
  "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$dir/corpus/$t" "fuzz/corpus/$t" >"$dir/$t.log" 2>&1
}
report() {
  local t=$1 status=$2 log="$dir/$1.log"
  printf '\n=== fuzzing %s for %s s\n' "$t" "$seconds"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $t failed; input kept in $dir/artifacts/" >&2
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
}
batch=() pids=() failed=0
run_batch() {
  local i status
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${batch[$i]}" "$status" || failed=1
  done
  batch=() pids=()
  [ "$failed" -eq 0 ] || exit 1
}
for t in $targets; do
  fuzz_one "$t" &
  batch+=("$t") pids+=("$!")
  [ "${#batch[@]}" -lt "$slots" ] || run_batch
done
run_batch
echo "fuzz: all targets ran ${seconds} s without a finding"

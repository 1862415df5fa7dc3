#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# checks) and runs each over its committed seed corpus for a while. A
# finding fails the run and leaves its input in <build>/findings/.
#
#   scripts/fuzz.sh [seconds per target, default 20; 0 only builds] [jobs]
#
# The build folder is build-fuzz, optimised for long runs, or
# TAVIX_FUZZ_BUILD: the test command names its sanitizer build, whose
# clang objects serve the tests and the fuzz targets alike. The seeds in
# tests/fuzz/corpus are left as they are; what a run finds new stays in
# <build>/corpus/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${2:-$(nproc)}
build=${TAVIX_FUZZ_BUILD:-build-fuzz}

if [[ ! -f $build/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVIX_FUZZ=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
fi
cmake --build "$build" --target fuzzers -j "$jobs"
((seconds > 0)) || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"

# Runs one target over its seeds; its outcome goes to its log.
run_target() {
  local name=$1 seeds=$2 work="$build/corpus/$1" rc=0
  mkdir -p "$work"
  rm -f "$build/fuzz-$name.status"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$name-" -print_final_stats=1 "$work" "$seeds" \
    >"$build/fuzz-$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/fuzz-$name.status"
}

# As many targets at a time as there are jobs: each target is one process
# on one processor for its whole time.
names=()
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzz: $name for ${seconds}s"
  run_target "$name" "$seeds" &
  names+=("$name")
done
wait
status=0
for name in "${names[@]}"; do
  if [[ $(cat "$build/fuzz-$name.status" 2>/dev/null) != 0 ]]; then
    echo "fuzz: $name found a failure:"
    tail -n 60 "$build/fuzz-$name.log"
    status=1
  else
    echo "fuzz: $name: $(grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/fuzz-$name.log" | tr '\n' ' ')"
  fi
done
exit $status

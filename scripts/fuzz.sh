#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# checks) and runs each over its committed seed corpus for a while. A
# finding fails the run and leaves its input in build-fuzz/findings/.
#
#   scripts/fuzz.sh [seconds per target, default 20; 0 only builds] [build jobs]
# The seeds in tests/fuzz/corpus are left as they are; what a run finds new
# stays in build-fuzz/corpus/ for the next run. Each target is compiled as
# one file (see scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${2:-$(nproc)}
build=build-fuzz

if [[ ! -f $build/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVIX_FUZZ=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
fi
cmake --build "$build" --target fuzzers -j "$jobs"
((seconds > 0)) || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"
status=0
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$name-" -print_final_stats=1 "$work" "$seeds" \
      >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name found a failure:"
    tail -n 60 "$build/fuzz-$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/fuzz-$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status

#!/usr/bin/env bash
# Sets everything up and runs the whole test suite, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; a sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
ctest --output-on-failure --timeout 600 -j "$(nproc)"

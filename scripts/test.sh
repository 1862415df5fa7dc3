#!/usr/bin/env bash
# Sets everything up and runs the whole test suite, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; a sanitizer report fails
# the run. The tests of racing threads also run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/check-layers.sh
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== ThreadSanitizer: state store concurrency; edits racing sign-ins and refreshes; the connection pool"
TAVIX_BUILD_TARGETS="test_store test_gateway test_linkclient" scripts/setup.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVIX_TSAN=ON
export TSAN_OPTIONS=halt_on_error=1
build-tsan/tests/store/test_store --gtest_filter='Concurrency.*' --gtest_brief=1
build-tsan/tests/gateway/test_gateway --gtest_brief=1 --gtest_filter='SignInTest.ConcurrentConnects*:SignInTest.*DuringSignIn*:StatusTest.*DuringRefresh*:StaticCacheStore.Concurrent*:StaticCacheRefresh.*'
build-tsan/tests/linkclient/test_linkclient --gtest_brief=1 --gtest_filter='ConnectionPool.*'

if compgen -G "tests/webui/*.test.mjs" >/dev/null; then
  echo "== Page tests in Chromium"
  # Each test file runs its own launcher under the sanitizers and a browser;
  # a few at a time keep a loaded machine within the tests' time limits.
  TAVIX_LAUNCHER_BIN=$PWD/build-asan/src/app/tavix-remote-login node --test --test-concurrency=4 tests/webui/
fi

echo "== C++ tests"
cd build-asan
ctest --output-on-failure --timeout 600 -j "$(nproc)"

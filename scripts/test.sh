#!/usr/bin/env bash
# Sets everything up and runs the whole test suite, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; a sanitizer report fails
# the run. The tests of racing threads also run under ThreadSanitizer, and
# the fuzz targets run over their seeds for a short while. Ends with the wall
# and CPU time of each phase (scripts/phases.sh).
#
# Every build and test tool runs as many jobs as this command has processors
# (`nproc`: taskset limits them), or TAVIX_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh

jobs=${TAVIX_JOBS:-$(nproc)}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# The build folders this command makes compile each library and test
# program as one file: the Asio, Beast and coroutine templates its files
# share are then compiled once instead of once per file, which more than
# halves a cold build on two processors. A file's helpers in an anonymous
# namespace therefore need names no other file of its target uses. Folders
# configured before keep their own setting.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
# The sanitizer builds link the libraries as shared ones and keep only line
# tables for the reports' stack traces: statically linked with full debug
# information, the test programs took 9 GB of disk, which a CI machine
# short of space did not have.
lean=(-DBUILD_SHARED_LIBS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

# The benchmarks build in their own folder (bench/*/run.sh), not here.
set_up() {
  scripts/check-layers.sh
  scripts/check-setup.sh
  scripts/setup.sh --tests
  scripts/test-account.sh
  # clang: its objects serve the tests and the fuzz targets alike (the
  # launcher's own build and the ThreadSanitizer one use g++).
  [[ -f build-asan/build.ninja ]] ||
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=ON \
      -DTAVIX_BUILD_BENCH=OFF "${unity[@]}" "${lean[@]}" >/dev/null
}

# The page tests need only the launcher; they start once it is built, and
# the rest of the build (the test programs, the fuzz targets, which are part
# of `all` in a clang folder, and tavix_file_check) goes on beside them at a
# lower priority, in the processor time the browser tests leave while they
# wait on launchers and browsers.
build_launcher() {
  cmake --build build-asan --target tavix-remote-login
}

# A one-file build hides a missing include or declaration that an earlier
# file of the same library supplies, so the same build also compiles each
# file of the libraries on its own, front end only (tavix_file_check).
build_rest() {
  renice -n 10 -p "$BASHPID" >/dev/null
  cmake --build build-asan --target all tavix_file_check
}

build_tsan() {
  TAVIX_BUILD_TARGETS="test_store test_gateway_servers test_gateway_workspace test_gateway_ssh test_linkclient test_sshclient" \
    scripts/setup.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVIX_TSAN=ON -DTAVIX_BUILD_BENCH=OFF "${unity[@]}" "${lean[@]}"
}

# The race test programs run side by side, each into a log of its own shown
# when it ends: most of their time is spent waiting on sshd, not computing.
race_tests() {
  local logs pids=() failed=0 i
  logs=$(mktemp -d -t tavix-race.XXXXXX)
  race_program() {
    local n=$1
    shift
    "$@" --gtest_brief=1 >"$logs/$n.log" 2>&1 || echo "$?" >"$logs/$n.failed"
  }
  race_program 1 build-tsan/tests/store/test_store --gtest_filter='Concurrency.*' &
  race_program 2 build-tsan/tests/gateway/servers/test_gateway_servers \
    --gtest_filter='SignInTest.ConcurrentConnects*:SignInTest.*DuringSignIn*:StatusTest.*DuringRefresh*' &
  race_program 3 build-tsan/tests/gateway/workspace/test_gateway_workspace \
    --gtest_filter='StaticCacheStore.Concurrent*:StaticCacheRefresh.*' &
  race_program 4 build-tsan/tests/gateway/ssh/test_gateway_ssh --gtest_filter='SSHTerminalBridge.*:SSHSessionManager.*' &
  race_program 5 build-tsan/tests/linkclient/test_linkclient --gtest_filter='ConnectionPool.*' &
  # Each SSH session's worker thread against the threads that use its channels.
  race_program 6 build-tsan/tests/sshclient/test_sshclient --gtest_filter='SshRealServer.*' &
  wait
  for i in 1 2 3 4 5 6; do
    cat "$logs/$i.log"
    [[ ! -e $logs/$i.failed ]] || failed=1
  done
  rm -rf "$logs"
  return "$failed"
}

page_tests() {
  # Each browser test file runs its own launcher under the sanitizers and a
  # browser; four at the most keep a loaded machine within the tests' limits.
  # The unit tests of the page modules run without a browser.
  TAVIX_LAUNCHER_BIN=$PWD/build-asan/src/app/tavix-remote-login \
    node --test --test-concurrency="$((jobs < 4 ? jobs : 4))" tests/webui/
}

cpp_tests() {
  ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$jobs"
}

# The ThreadSanitizer build, at the lowest priority: beside the tests it
# takes only the processor time the tests and the rest of the sanitizer
# build leave, so it starves neither as a build of the same priority would.
later_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null
  build_tsan
}

# The fuzz targets are built with the tests when the sanitizer build folder
# is clang's; one configured before with g++ leaves them to their own.
fuzz_run() {
  if grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang' build-asan/CMakeCache.txt; then
    TAVIX_FUZZ_BUILD=build-asan scripts/fuzz.sh 15 "$jobs"
  else
    scripts/fuzz.sh 15 "$jobs"
  fi
}

phase "set-up" set_up
phase "build: launcher (ASan+UBSan)" build_launcher
phase_beside "build: tests, fuzz targets, file check" build_rest
phase_beside "build: ThreadSanitizer" later_builds
# The C++ tests after the page tests, not beside them: together they
# starved the launchers and browsers of a two-core machine.
phase "page tests in Chromium" page_tests
phase_wait "build: tests, fuzz targets, file check"
phase "C++ tests: ASan+UBSan" cpp_tests
# The fuzz targets, which compute, beside the race tests, which mostly wait.
phase_beside "fuzz" fuzz_run
phase_wait "build: ThreadSanitizer"
phase "C++ tests: ThreadSanitizer" race_tests
phase_wait

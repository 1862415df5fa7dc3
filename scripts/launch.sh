#!/usr/bin/env bash
# Sets up what building and running the launcher needs, builds it and runs it
# in the foreground. TAVIX_MANAGER_ADDR chooses the loopback address (default
# 127.0.0.1:19788). TAVIX_SETUP_NO_BUILD=1 stops after installing, without
# building or starting anything (scripts/check-setup.sh uses it).
#
# The build compiles each library as one file (CMake's unity build): the
# Asio, Beast and coroutine templates its files share are then compiled once
# instead of once per file, which cuts a cold build by more than half. Release
# rather than RelWithDebInfo: the debug information cost a third more
# compiler time and made the objects ten times larger, for the same memory at
# run time. A build folder made before keeps its own settings.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVIX_BUILD_TARGETS=tavix-remote-login scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
[[ ${TAVIX_SETUP_NO_BUILD:-0} != 1 ]] || exit 0
exec build/src/app/tavix-remote-login

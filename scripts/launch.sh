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
# run time.
#
# Without a display (DISPLAY and WAYLAND_DISPLAY unset) it builds the
# launcher without the desktop shell and installs none of the shell's
# libraries: the launcher runs headless and prints its URL for the user's
# own browser. Run again with a display, it installs them and builds the
# shell in.
set -euo pipefail
cd "$(dirname "$0")/.."
setup_options=()
desktop=ON
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  setup_options=(--headless)
  desktop=OFF
fi
TAVIX_BUILD_TARGETS=tavix-remote-login scripts/setup.sh "${setup_options[@]}" build -DCMAKE_BUILD_TYPE=Release \
  -DTAVIX_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DTAVIX_DESKTOP=$desktop
[[ ${TAVIX_SETUP_NO_BUILD:-0} != 1 ]] || exit 0
exec build/src/app/tavix-remote-login

#!/usr/bin/env bash
# Installs what is missing on Debian 12 (as root), the page libraries pinned
# by package-lock.json, and configures and builds one build folder. Quick
# when everything is already in place.
#
#   scripts/setup.sh [--tests] [<build-dir> [cmake options...]]
#
# Without --tests it installs only what building and running the launcher
# needs (the run command); --tests adds what the test suite and benchmarks
# use besides (the test command). It never stops, disables or reconfigures a
# service: the tests start their own sshd and proxies on loopback ports of
# their own, so a packaged one that the install starts is no obstacle.
# TAVIX_BUILD_TARGETS names the targets to build (default: all); without a
# build folder, or with TAVIX_SETUP_NO_BUILD=1, it only installs.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
if [[ ${1:-} == --tests ]]; then
  with_tests=1
  shift
fi
build_dir=${1:-}
shift || true

# Building and running the launcher: the compiler and build tools, the
# libraries it links (it always links GTK, WebKitGTK and the tray icon's
# library, with or without a display), node and npm to bundle the page, and
# a CJK font, without which the window shows the page's Chinese texts as
# empty boxes.
run_packages=(
  cmake ninja-build ccache g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libargon2-dev libssh-dev libzip-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nodejs npm
  fonts-noto-cjk
)
# Only the tests and benchmarks use these: GoogleTest; the peers they start
# (sshd and ssh-keygen, the proxies, fish as a login shell); the tools that
# check archives and keys (python3 with its cryptography and argon2
# modules, unzip, argon2, openssl); the browser of the page tests; Xvfb, a
# session bus, xdotool and ImageMagick for the desktop shell's tests; clang
# for the fuzz targets; wrk and curl for the benchmarks.
test_packages=(
  libgtest-dev libgmock-dev
  python3 python3-cryptography python3-argon2 argon2 unzip openssl curl wrk
  openssh-server openssh-client fish tinyproxy microsocks dante-server
  chromium
  xvfb xauth xdotool imagemagick dbus-daemon
  clang-16 libclang-rt-16-dev
)

packages=("${run_packages[@]}")
if ((with_tests)); then packages+=("${test_packages[@]}"); fi

# One dpkg-query for all of them; it fails when any one is unknown to dpkg.
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package; any node with npm will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci only when the installed tree is older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "setup: installing page libraries"
  npm ci --no-audit --no-fund --loglevel=error
fi

[[ -n $build_dir && ${TAVIX_SETUP_NO_BUILD:-0} != 1 ]] || exit 0
if [[ ! -f $build_dir/build.ninja ]]; then
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build_dir" ${TAVIX_BUILD_TARGETS:+--target $TAVIX_BUILD_TARGETS}

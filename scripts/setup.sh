#!/usr/bin/env bash
# Installs what is missing on Debian 12 (as root), the page libraries pinned
# by package-lock.json, and configures and builds one build folder. Quick
# when everything is already in place.
#
#   scripts/setup.sh [--tests] [--headless] [<build-dir> [cmake options...]]
#
# Without --tests it installs only what building and running the launcher
# needs (the run command), and with --headless leaves out what only the
# desktop shell needs; --tests adds what the test suite and benchmarks use
# besides (the test command). It never stops, disables or reconfigures a
# service: the tests start their own sshd and proxies on loopback ports of
# their own, so a packaged one that the install starts is no obstacle.
# TAVIX_BUILD_TARGETS names the targets to build (default: all); without a
# build folder, or with TAVIX_SETUP_NO_BUILD=1, it only installs.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
headless=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --tests) with_tests=1 ;;
    --headless) headless=1 ;;
    *)
      echo "setup: unknown option $1" >&2
      exit 2
      ;;
  esac
  shift
done
build_dir=${1:-}
shift || true

# Building and running the launcher: the compiler and build tools, the
# libraries it links and node to bundle the page.
run_packages=(
  cmake ninja-build ccache g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libargon2-dev libssh-dev libzip-dev zlib1g-dev
  nodejs
)
# The desktop shell's libraries (GTK, WebKitGTK, the tray icon's) and a CJK
# font, without which the window shows the page's Chinese texts as empty
# boxes. A headless launcher is built without the shell and shown in the
# user's own browser: these are most of a fresh machine's install.
desktop_packages=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev fonts-noto-cjk)
# npm, when none is on PATH: Debian's npm package brings some 330 packages of
# node modules with it, and unpacking them took most of a fresh machine's
# install time. The same npm release as one tarball, checked against the
# hash the registry published for it, takes seconds. Kept in .tools/.
npm_version=9.2.0
npm_integrity=sha512-oypVdaWGHDuV79RXLvp+B9gh6gDyAmoHKrQ0/JBYTWWx5D8/+AAxFdZC84fSIiyDdyW4qfrSyYGKhekxDOaMXQ==
npm_home=.tools/npm-$npm_version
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
if ((with_tests || !headless)); then packages+=("${desktop_packages[@]}"); fi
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
# Node.js may come from elsewhere than Debian's package; any node will do.
if command -v node >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
use_own_npm=0
if ! command -v npm >/dev/null; then
  use_own_npm=1
  # curl fetches it (it follows the https_proxy a machine may need).
  if [[ ! -f $npm_home/bin/npm-cli.js ]] && ! command -v curl >/dev/null; then missing+=(curl); fi
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

fetch_npm() {
  local tmp got
  tmp=$(mktemp -d)
  echo "setup: fetching npm $npm_version"
  curl -fsSL --retry 3 -o "$tmp/npm.tgz" "https://registry.npmjs.org/npm/-/npm-$npm_version.tgz"
  got=$(node -e 'const c = require("crypto"), fs = require("fs");
process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"))' \
    "$tmp/npm.tgz")
  if [[ $got != "$npm_integrity" ]]; then
    rm -rf "$tmp"
    echo "setup: the npm tarball does not match its published hash ($got)" >&2
    return 1
  fi
  mkdir -p "$tmp/x" .tools
  tar -xzf "$tmp/npm.tgz" -C "$tmp/x" --no-same-owner
  rm -rf "$npm_home"
  mv "$tmp/x/package" "$npm_home"
  rm -rf "$tmp"
}
run_npm() {
  if ((use_own_npm)); then node "$npm_home/bin/npm-cli.js" "$@"; else npm "$@"; fi
}
if ((use_own_npm)) && [[ ! -f $npm_home/bin/npm-cli.js ]]; then fetch_npm; fi

# npm ci only when the installed tree is older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "setup: installing page libraries"
  run_npm ci --no-audit --no-fund --loglevel=error
fi

[[ -n $build_dir && ${TAVIX_SETUP_NO_BUILD:-0} != 1 ]] || exit 0
# A folder is configured again when the options it was made with change
# (the run command's desktop shell follows whether there is a display).
options="$*"
if [[ ! -f $build_dir/build.ninja || $(cat "$build_dir/.setup-options" 2>/dev/null) != "$options" ]]; then
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
  printf '%s\n' "$options" >"$build_dir/.setup-options"
fi
# shellcheck disable=SC2086
cmake --build "$build_dir" ${TAVIX_BUILD_TARGETS:+--target $TAVIX_BUILD_TARGETS}

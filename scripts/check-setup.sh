#!/usr/bin/env bash
# Checks what the set-up of the run command (scripts/launch.sh) and of the
# test command (scripts/setup.sh --tests) would do to a machine that has
# nothing installed, without doing it: they run with PATH holding only a few
# harmless tools and recording stubs for everything that installs, changes
# services or builds (dpkg-query answers "not installed" to every package).
# Fails when the run command asks for anything but what building and running
# the launcher needs, when the test command leaves out a package, or when
# either one touches a service or builds. Needs neither root nor network.
set -euo pipefail
cd "$(dirname "$0")/.."

# The launcher's build and run needs; a package added to the run command's
# set-up belongs here only if the launcher itself needs it.
run_set=(
  cmake ninja-build ccache g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libargon2-dev libssh-dev libzip-dev zlib1g-dev
  nodejs
)
# What the desktop shell adds, asked for only where there is a display.
desktop_set=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev fonts-noto-cjk)
# What only the tests and benchmarks use.
test_set=(
  libgtest-dev libgmock-dev
  python3 python3-cryptography python3-argon2 argon2 unzip openssl curl wrk
  openssh-server openssh-client fish tinyproxy microsocks dante-server
  chromium xvfb xauth xdotool imagemagick dbus-daemon clang-16 libclang-rt-16-dev
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() {
  echo "check-setup: $*" >&2
  fail=1
}

# Runs "$@" with the stubs; the calls end up in $work/calls, one a line.
run_stubbed() {
  local bin=$work/bin
  rm -rf "$bin" "$work/calls"
  mkdir "$bin"
  : >"$work/calls"
  for tool in bash env dirname grep cat mktemp rm mkdir mv tar; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  local stub
  for stub in apt-get apt aptitude dpkg dpkg-query npm curl cmake ninja make systemctl service invoke-rc.d update-rc.d \
    deb-systemd-invoke deb-systemd-helper useradd usermod chpasswd "${extra_stubs[@]}"; do
    [[ " ${omit_stubs[*]} " != *" $stub "* ]] || continue
    cat >"$bin/$stub" <<EOF
#!/bin/sh
echo "$stub \$*" >>"$work/calls"
[ $stub != dpkg-query ] || { echo "dpkg-query: no packages found matching \$*" >&2; exit 1; }
EOF
    chmod +x "$bin/$stub"
  done
  if ! DISPLAY=$display WAYLAND_DISPLAY= PATH=$bin TAVIX_SETUP_NO_BUILD=1 "$bin/bash" "$@" >"$work/out" 2>&1 &&
    ((!may_fail)); then
    problem "'$*' failed with the stubs:"
    cat "$work/out" >&2
  fi
}

# The packages apt-get was asked to install, sorted, one a line.
asked_packages() {
  grep '^apt-get install ' "$work/calls" | tr ' ' '\n' | grep -v -e '^-' -e '^apt-get$' -e '^install$' | sort -u || true
}

# No service started, stopped, enabled or disabled, and nothing built.
expect_no_service_or_build() {
  local label=$1 touched
  touched=$(grep -E '^(systemctl|service|invoke-rc.d|update-rc.d|deb-systemd-invoke|deb-systemd-helper|cmake|ninja|make) ' \
    "$work/calls" || true)
  [[ -z $touched ]] || problem "$label ran: $touched"
}

expect_packages() {
  local label=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sort -u)
  got=$(asked_packages)
  [[ $got == "$want" ]] || problem "$label asked for the wrong packages:
$(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed -e 's/^</  missing:/' -e 's/^>/  extra:/')"
}

extra_stubs=()
omit_stubs=()
may_fail=0
display=
run_stubbed scripts/launch.sh
expect_packages "the run command without a display" "${run_set[@]}"
expect_no_service_or_build "the run command"
display=:0
run_stubbed scripts/launch.sh
expect_packages "the run command on a desktop" "${run_set[@]}" "${desktop_set[@]}"
expect_no_service_or_build "the run command on a desktop"

display=
run_stubbed scripts/setup.sh --tests
expect_packages "the test command" "${run_set[@]}" "${desktop_set[@]}" "${test_set[@]}"
expect_no_service_or_build "the test command"

# A node already on PATH, from wherever, stands for Debian's.
extra_stubs=(node)
run_stubbed scripts/launch.sh
without_node=()
for p in "${run_set[@]}"; do [[ $p == nodejs ]] || without_node+=("$p"); done
expect_packages "the run command with node present" "${without_node[@]}"

# Without npm on PATH the run command fetches the pinned npm tarball instead
# of asking apt for Debian's npm, and asks for curl to fetch it with when
# curl is missing too. The stubbed curl fetches nothing, so the set-up then
# stops at the tarball's hash.
extra_stubs=()
omit_stubs=(npm curl)
may_fail=1
run_stubbed scripts/launch.sh
expect_packages "the run command without npm and curl" "${run_set[@]}" curl
omit_stubs=(npm)
extra_stubs=(node)
run_stubbed scripts/launch.sh
expect_packages "the run command without npm" "${without_node[@]}"
grep -q "^curl .*/npm/-/npm-[0-9.]*\\.tgz" "$work/calls" || problem "the run command without npm did not fetch the npm tarball"
grep -q 'does not match its published hash' "$work/out" || problem "the run command took an npm tarball it did not check"
expect_no_service_or_build "the run command without npm"

((fail == 0)) || exit 1
echo "check-setup: the run command installs only the launcher's needs, and neither command touches a service"

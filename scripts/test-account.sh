#!/usr/bin/env bash
# The throwaway account that the tests' own sshd instances log in to (see
# tests/support/sshd_server.h): made once, with a random password that only
# root can read and no keys, so that password is its only credential. The
# set-up leaves a packaged ssh service as Debian configured it: if it runs,
# it takes that password as it takes any account's. Run by scripts/test.sh
# and the SFTP benchmark, never by the launcher's own set-up.
set -euo pipefail

secret_dir=/var/lib/tavix-tests
secret=$secret_dir/ssh-password

# A second account with the same password logs in with fish, a login shell
# that is not a POSIX one.
getent passwd tavixssh >/dev/null || useradd --create-home --shell /bin/bash tavixssh
fish_new=0
getent passwd tavixfish >/dev/null || { useradd --create-home --shell /usr/bin/fish tavixfish && fish_new=1; }
if [[ ! -s $secret ]]; then
  install -d -m 0700 "$secret_dir"
  (umask 077 && openssl rand -hex 24 >"$secret.new" && mv "$secret.new" "$secret")
  printf 'tavixssh:%s\ntavixfish:%s\n' "$(cat "$secret")" "$(cat "$secret")" | chpasswd
elif ((fish_new)); then
  printf 'tavixfish:%s\n' "$(cat "$secret")" | chpasswd
fi
# sshd refuses to start without its privilege separation folder.
mkdir -p -m 0755 /run/sshd

#!/usr/bin/env python3
"""A shell on a pseudo-terminal for the fake Tavix instance's terminal.

Usage: pty_shell.py COLS ROWS

Bytes on stdin go to the terminal, the terminal's output comes out on
stdout, and lines "COLS ROWS" on file descriptor 3 resize the terminal (the
shell's foreground job gets SIGWINCH, so `stty size` follows). The helper
ends with the shell, and ends the shell when stdin closes (its parent went
away). The exit status is the shell's.
"""
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    cols = int(sys.argv[1]) if len(sys.argv) > 1 and int(sys.argv[1]) > 0 else 80
    rows = int(sys.argv[2]) if len(sys.argv) > 2 and int(sys.argv[2]) > 0 else 24
    master, slave = os.openpty()
    set_size(master, cols, rows)

    def become_session_leader():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    shell = "/bin/bash" if os.path.exists("/bin/bash") else "/bin/sh"
    args = [shell, "--norc", "--noprofile", "-i"] if shell.endswith("bash") else [shell, "-i"]
    env = dict(os.environ, TERM="xterm-256color", PS1="$ ", HISTFILE="/dev/null")
    child = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env,
                             preexec_fn=become_session_leader, close_fds=True)
    os.close(slave)

    try:
        control = os.fdopen(3, "rb", buffering=0)
        control_fd = control.fileno()
    except OSError:
        control_fd = None
    pending = b""
    watched = [master, 0] + ([control_fd] if control_fd is not None else [])
    while True:
        try:
            ready, _, _ = select.select(watched, [], [])
        except InterruptedError:
            continue
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            os.write(1, data)
        # A resize sent before some input must reach the terminal first
        # (`stty size` right after it reports the new size); both arrive
        # in the order written, so when both are ready the resize goes
        # first.
        if control_fd is not None and control_fd in ready:
            data = os.read(control_fd, 4096)
            if not data:
                watched.remove(control_fd)
                control_fd = None
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                parts = line.split()
                if len(parts) == 2:
                    set_size(master, int(parts[0]), int(parts[1]))
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                child.send_signal(signal.SIGHUP)
                break
            os.write(master, data)
    try:
        code = child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()
        code = child.wait()
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: LicenseRef-Proprietary
"""Runs the daemon inside the sandbox on a pseudo-terminal.

terminal_driver.py BINARY MODE [SIGNAL...]

MODE "session": the daemon leads a session of its own on the terminal, as
`script` or `ssh -t` start it; the driver waits for it to end by itself.
Any other MODE: the daemon is a background job on the terminal, in a
process group of its own under the driver, which holds the terminal's
session and its foreground group (so the daemon's group is not orphaned,
and a stop signal stops it), as a daemon started with "&" from an
interactive shell is. "tostop-before" and "tostop-after" set tostop on the
terminal before the start or once the device is open; "timers" leaves the
three interval timers running across the exec; "plain" neither. Each
SIGNAL number given (0: none, only a watch) is then sent in turn, and the
daemon must feed three times more after it; then SIGCONT and SIGTERM.

The daemon starts with every SIGNAL at its default, whatever the harness
ignores. The driver reads the terminal all along and writes $S/signals
(per signal: its number, the daemon's state, the feeds seen meanwhile),
$S/status, $S/exit.time (CLOCK_MONOTONIC, like the sandbox logs, when the
daemon was reaped) and the console bytes to $S/out.
"""

import fcntl
import os
import pty
import select
import signal
import sys
import termios
import time

S = os.environ["QX_STATE"]
binary, mode = sys.argv[1], sys.argv[2]
sent = [int(n) for n in sys.argv[3:]]
RUNNING = ("S", "R", "D")

master, slave = pty.openpty()
if mode != "session":
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)


def tostop():
    attrs = termios.tcgetattr(slave)
    attrs[3] |= termios.TOSTOP
    termios.tcsetattr(slave, termios.TCSANOW, attrs)


def feeds():
    try:
        with open(S + "/wdt.log") as f:
            return sum(1 for line in f if line.startswith("byte"))
    except FileNotFoundError:
        return 0


def state():
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


out = bytearray()
ended = []


def reaped():
    if not ended:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            ended.append(os.waitstatus_to_exitcode(status))
            with open(S + "/exit.time", "w") as f:
                f.write("%.6f" % time.monotonic())
    return bool(ended)


def read_for(seconds, until=lambda: False):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not until():
        if select.select([master], [], [], 0.01)[0]:
            try:
                out.extend(os.read(master, 65536))
            except OSError:
                # Every other end is closed; nothing more to read.
                time.sleep(0.01)


if mode == "tostop-before":
    tostop()
pid = os.fork()
if pid == 0:
    if mode == "session":
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        os.dup2(slave, 0)
    else:
        os.setpgid(0, 0)
    os.dup2(slave, 1)
    os.dup2(slave, 2)
    for n in sent:
        if n != 0:
            signal.signal(n, signal.SIG_DFL)
    if mode == "timers":
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        # Each first expires once the daemon is surely at work, also under
        # an emulator, whose own start takes the first ten or so ms of CPU
        # time and would otherwise meet the signal before the daemon's
        # code runs; then again and again.
        signal.setitimer(signal.ITIMER_REAL, 2.0, 0.05)
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.2, 0.01)
        signal.setitimer(signal.ITIMER_PROF, 0.2, 0.01)
    cmd = os.environ.get("QX_EMULATOR", "").split() + [S + "/prefix/sbin/" + binary]
    os.execvp(cmd[0], cmd)
if mode == "session":
    os.close(slave)
else:
    # Both sides set the group, so that it is set before either goes on;
    # once the child has exec'd, the parent may no longer (EACCES), and the
    # child's own call has done it.
    try:
        os.setpgid(pid, pid)
    except PermissionError:
        pass
with open(S + "/daemon.pid", "w") as f:
    f.write(str(pid))

if mode == "session":
    read_for(60, reaped)
else:
    read_for(20, lambda: feeds() >= 1)
    if mode == "tostop-after":
        tostop()
    with open(S + "/signals", "w") as record:
        for n in sent:
            base = feeds()
            os.kill(pid, n)
            read_for(10, lambda: feeds() >= base + 3 or state() not in RUNNING)
            record.write("%d %s %d\n" % (n, state(), feeds() - base))
            if state() not in RUNNING:
                break
    os.kill(pid, signal.SIGCONT)
    os.kill(pid, signal.SIGTERM)
    read_for(20, reaped)
read_for(0.2)
with open(S + "/status", "w") as f:
    f.write(str(ended[0]) if ended else "")
with open(S + "/out", "wb") as f:
    f.write(out)

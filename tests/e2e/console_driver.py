# SPDX-License-Identifier: LicenseRef-Proprietary
"""Runs the daemon inside the sandbox on a console that stops taking bytes.

console_driver.py KIND BINARY PLAN [--log-stalled]

KIND is the daemon's standard output: pipe, fifo, pty, socket or file;
standard error is the same terminal or socket, else $S/err. The console is "stalled" the way that kind
stalls in life: a pipe, FIFO or socket whose reader stops reading (with a
small buffer, so it fills at once), a terminal stopped with XOFF
(tcflow TCOOFF, what Ctrl-S does); a file never stalls. With --log-stalled
the log reader is stopped (SIGSTOP) with its queue filled up as well.

PLAN "stall": stall, send FLOOD SIGUSR2 (more while a pipe, FIFO or
socket is not yet full), hold for HOLD_S; resume and read everything, send
more SIGUSR2 and wait for their lines; stall again, fill it again ("full_at_term"),
send SIGTERM.
PLAN "reboot": the pid file names no process; stall, fill the console until
it has no room for another byte (a pipe, FIFO or socket; its time and the
bytes waiting then are "full_at" and "queued_at_full", the bytes waiting
when the reboot is seen "queued_at_reboot"), and wait for the failure
response. A daemon that has not launched the reboot
after WAIT_S gets its console (and log) resumed, so a fault shows as a late
reboot, not a hang.
PLAN "line": the console is read all along; one SIGUSR2, then up to LINE_S
for its "user2 signal." line ("seen", and "running_when_seen"), SIGTERM.
PLAN "shared" (a terminal): the console is read all along while another
writer (a process of its own, on a blocking descriptor of its own) writes
a short line to the same terminal every OTHER_PAUSE_S while fewer than
OTHER_AHEAD bytes wait for our reading, so the terminal always has room,
and notes its writes that took longer than SLOW_WRITE_S ("slow_writes":
it held the terminal, or waited for it, that long);
SHARED_SIGNALS SIGUSR2, each sent SHARED_GAP_S after both lines of the one
before are on the console (up to LINE_S; "sent", and "lost" for the
signals whose lines did not all come, with the span in which the daemon
wrote them and how long it waited for a processor in that span), SIGTERM.

Writes $S/console.json (time marks on CLOCK_MONOTONIC, like the sandbox
logs) and the console bytes read before and after the resume to
$S/out.before and $S/out.after.
"""

import fcntl
import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import termios
import time

# The test library, on PYTHONPATH as CTest sets it.
from qxtest.waiting import wait_until

S = os.environ["QX_STATE"]
EMULATOR = os.environ.get("QX_EMULATOR", "").split()
FLOOD = 1500
HOLD_S = 11.0
WAIT_S = 5.0
LINE_S = 2.0
SMALL = 4096
SHARED_SIGNALS = 300
SHARED_GAP_S = 0.1     # the daemon's window for its waits on a held terminal
OTHER_PAUSE_S = 0.0002
OTHER_AHEAD = 2048
SLOW_WRITE_S = 0.00005  # a quiet machine's write of OTHER_LINE takes about 0.01 ms
SHARED_SERVE_S = 0.1   # the fast build serves a signal well within this
OTHER_LINE = b"other writer " + b"-" * 26 + b"\n"

marks = {}


def mark(name):
    marks[name] = time.monotonic()


def log_has(name, pattern):
    try:
        with open(os.path.join(S, name), encoding="utf-8", errors="replace") as f:
            return any(line.startswith(pattern) for line in f)
    except FileNotFoundError:
        return False


class Console:
    """The daemon's end (child_fd) and our end of one console."""

    def __init__(self, kind):
        self.kind = kind
        self.data = bytearray()
        self.reading = True
        if kind == "pipe":
            self.read_fd, self.child_fd = os.pipe()
            fcntl.fcntl(self.child_fd, fcntl.F_SETPIPE_SZ, SMALL)
        elif kind == "fifo":
            path = "/tmp/console.fifo"
            os.mkfifo(path)
            self.read_fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.child_fd = os.open(path, os.O_WRONLY)
            fcntl.fcntl(self.child_fd, fcntl.F_SETPIPE_SZ, SMALL)
        elif kind == "pty":
            self.read_fd, self.child_fd = pty.openpty()
            attrs = termios.tcgetattr(self.child_fd)
            attrs[1] &= ~termios.OPOST   # the bytes as written, no CR added
            termios.tcsetattr(self.child_fd, termios.TCSANOW, attrs)
        elif kind == "socket":
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL)
            ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL)
            self.read_fd = os.dup(ours.fileno())
            self.child_fd = os.dup(theirs.fileno())
            # The daemon's end, kept to see its send buffer fill; closed
            # once the failure response is seen, so the reader gets its end.
            self.probe_fd = os.dup(theirs.fileno())
            ours.close()
            theirs.close()
        elif kind == "file":
            path = os.path.join(S, "out")
            self.child_fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            self.read_fd = os.open(path, os.O_RDONLY)
        else:
            raise SystemExit(f"unknown console kind {kind}")
        os.set_blocking(self.read_fd, False)

    def stall(self):
        self.pump()
        self.reading = False
        if self.kind == "pty":
            termios.tcflow(self.child_fd, termios.TCOOFF)

    def resume(self):
        if self.kind == "pty":
            termios.tcflow(self.child_fd, termios.TCOON)
        self.reading = True
        self.pump()

    def pump(self):
        """Reads what is there, while reading; False at the end of the stream."""
        if not self.reading:
            return True
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except BlockingIOError:
                return True
            except OSError:   # EIO: the terminal's last writer has gone
                return False
            if not chunk:
                return self.kind == "file"   # a file has no end while written
            self.data += chunk

    def full(self):
        """Whether the console has no room for another byte, or None for a
        kind this cannot be told of. A pipe is full when its bytes waiting
        reach its size; a stream socket when what the daemon's end has sent
        and is not yet read reaches its send buffer (the kernel's SIOCOUTQ
        and SO_SNDBUF, both counted in the same memory units)."""
        if self.kind in ("pipe", "fifo"):
            return self.queued() >= fcntl.fcntl(self.read_fd, fcntl.F_GETPIPE_SZ)
        if self.kind == "socket":
            sent = int.from_bytes(fcntl.ioctl(self.probe_fd, termios.TIOCOUTQ, b"\0\0\0\0"), "little")
            sock = socket.socket(fileno=os.dup(self.probe_fd))
            try:
                return sent >= sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
            finally:
                sock.close()
        return None

    def queued(self):
        """Bytes waiting in the console for its reader."""
        if self.kind == "file":
            return 0
        return int.from_bytes(fcntl.ioctl(self.read_fd, termios.FIONREAD, b"\0\0\0\0"), "little")

    def drain_to_end(self, seconds):
        self.resume()
        if self.kind == "pty":
            os.close(self.child_fd)   # the master reads EIO once all is read
        if self.kind == "file":
            self.pump()
            return
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not self.pump():
                return
            select.select([self.read_fd], [], [], 0.05)


def wait_reading(daemon, console):
    """Waits for the daemon's exit, reading its console meanwhile."""
    end = time.monotonic() + 60
    while daemon.poll() is None and time.monotonic() < end:
        console.pump()
        time.sleep(0.01)


def send_usr2(pid, count, pause=0.0):
    for i in range(count):
        try:
            os.kill(pid, signal.SIGUSR2)
        except ProcessLookupError:
            return
        if pause:
            time.sleep(pause)
        elif i % 10 == 9:
            time.sleep(0.0005)


def fill(console, daemon):
    """Sends SIGUSR2 a few at a time until the console has no room for
    another byte, for up to WAIT_S; whether it got there. On a busy machine
    many signals merge into one line, so a fixed count may not be enough.
    The console of a kind that cannot be told full gets 0.3 s to take what
    the signals already sent make."""
    if console.full() is None:
        time.sleep(0.3)
        return False
    end = time.monotonic() + WAIT_S
    while not console.full() and daemon.poll() is None and time.monotonic() < end:
        # One tick apart, so that the lines of one are not merged with the next.
        send_usr2(daemon.pid, 10, pause=0.002)
    return console.full()


def find_pid(name):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == name:
                        return int(entry)
            except OSError:
                pass
    raise SystemExit(f"{name} not running")


def stall_log():
    """Stops the log reader and fills its queue."""
    sink = find_pid("syslog_sink")
    os.kill(sink, signal.SIGSTOP)

    def stopped():
        with open(f"/proc/{sink}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    if not wait_until(stopped, 5):
        raise SystemExit("the log reader did not stop")
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.connect("/dev/log")
    filler.setblocking(False)
    sent = 0
    try:
        while sent < 100000:
            filler.send(b"<14>filler")
            sent += 1
    except BlockingIOError:
        pass
    filler.close()
    return sent


def resume_log():
    os.kill(find_pid("syslog_sink"), signal.SIGCONT)


SHARED_TEXTS = (b" recv signal 12==func:", b" user2 signal.==func:")


def other_writer(console, stop_r, slow_w):
    """The other writer's process: writes OTHER_LINE while the terminal has
    room until STOP_R is readable, then sends the (start, end) of each of
    its writes that took longer than SLOW_WRITE_S on SLOW_W."""
    fd = os.open(os.ttyname(console.child_fd), os.O_WRONLY | os.O_NOCTTY)
    slow = []
    while not select.select([stop_r], [], [], 0)[0]:
        if console.queued() < OTHER_AHEAD:
            before = time.monotonic()
            os.write(fd, OTHER_LINE)
            after = time.monotonic()
            if after - before > SLOW_WRITE_S:
                slow.append((before, after))
        time.sleep(OTHER_PAUSE_S)
    with os.fdopen(slow_w, "w") as f:
        json.dump(slow, f)
    os._exit(0)


def run_delay(pid):
    """How long task PID has waited on a run queue so far, in seconds
    (0 where the kernel keeps no such count)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def shared_terminal(console, daemon, result):
    """PLAN "shared": the signals' lines on a terminal another writer
    shares. "lost" lists, per signal whose lines did not all come, its
    number, which of its lines it lost (0, 1 or both), the span in which
    the daemon wrote them (from its sending to the sight of its last line,
    or SHARED_SERVE_S after that or after the sending, where a later line
    is missing), and how long the daemon waited for a processor in that
    span; "slow_writes" the other writer's slow writes."""
    stop_r, stop_w = os.pipe()
    slow_r, slow_w = os.pipe()
    other = os.fork()
    if other == 0:
        os.close(stop_w)
        os.close(slow_r)
        other_writer(console, stop_r, slow_w)
    os.close(slow_w)
    mark("other")
    counted = [0, 0]
    scanned = 0
    delays = []   # (time, the daemon's run delay then) at every look since the sending

    def count():
        nonlocal scanned
        console.pump()
        delays.append((time.monotonic(), run_delay(daemon.pid)))
        end = console.data.rfind(b"\n", scanned) + 1
        if end > scanned:
            chunk = bytes(console.data[scanned:end])
            scanned = end
            for i, text in enumerate(SHARED_TEXTS):
                counted[i] += chunk.count(text)
        return counted

    def delay_until(end):
        after = [d for t, d in delays if t >= end] or [delays[-1][1]]
        return after[0] - delays[0][1]

    sent = 0
    losses = []
    served = 0.0   # when the lines of the signal before were written
    for k in range(SHARED_SIGNALS):
        # So that the waits of this signal's lines have a window of their own.
        while time.monotonic() < served + SHARED_GAP_S:
            count()
            time.sleep(0.001)
        if daemon.poll() is not None:
            break
        delays.clear()
        before = list(count())
        sent_at = time.monotonic()
        os.kill(daemon.pid, signal.SIGUSR2)
        sent += 1
        seen = [None, None]
        while time.monotonic() < sent_at + LINE_S:
            now = list(count())
            for i in range(2):
                if seen[i] is None and now[i] > before[i]:
                    seen[i] = time.monotonic()
            if None not in seen:
                break
            time.sleep(0.001)
        served = max((t for t in seen if t is not None), default=sent_at)
        if seen[-1] is None:
            served += SHARED_SERVE_S
        if None in seen:
            missing = [i for i, t in enumerate(seen) if t is None]
            losses.append((k, missing, sent_at, served, delay_until(served)))
    os.close(stop_w)
    with os.fdopen(slow_r) as f:
        result["slow_writes"] = json.load(f)
    os.waitpid(other, 0)
    result["sent"] = sent
    result["lost"] = losses
    daemon.send_signal(signal.SIGTERM)
    status = daemon.wait(timeout=60)
    mark("exit")
    finish(console, result, status)


def main():
    kind, binary, plan = sys.argv[1:4]
    log_stalled = "--log-stalled" in sys.argv[4:]
    result = {"kind": kind, "plan": plan}
    if plan == "reboot":
        with open("/tmp/qxserver", "w") as f:
            f.write("99999\n")

    console = Console(kind)
    # A terminal (/dev/console under the init script) and a socket (under
    # a service manager) carry standard error as well, as in life.
    with open(os.path.join(S, "err"), "wb") as err:
        daemon = subprocess.Popen(EMULATOR + [os.path.join(S, "prefix", "sbin", binary)],
                                  stdin=subprocess.DEVNULL, stdout=console.child_fd,
                                  stderr=console.child_fd if kind in ("pty", "socket") else err)
    if kind != "pty":   # the terminal's side stays ours, for tcflow
        os.close(console.child_fd)
    with open(os.path.join(S, "daemon.pid"), "w") as f:
        f.write(f"{daemon.pid}\n")
    mark("start")
    if not wait_until(lambda: log_has("wdt.log", "open"), 20):
        daemon.kill()
        raise SystemExit("the daemon did not open the device")
    wait_until(lambda: console.pump() and False, 0.3)   # the start-up banner

    if plan == "shared":
        shared_terminal(console, daemon, result)
        return

    if plan == "line":
        send_usr2(daemon.pid, 1)
        mark("sent")
        if wait_until(lambda: console.pump() and b"user2 signal." in console.data, LINE_S):
            mark("seen")
        result["running_when_seen"] = daemon.poll() is None
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=60)
        mark("exit")
        finish(console, result, status)
        return

    console.stall()
    if log_stalled:
        result["filler"] = stall_log()
    mark("stall")

    if plan == "stall":
        send_usr2(daemon.pid, FLOOD if kind != "pty" else 1)
        if kind != "pty":
            fill(console, daemon)
        mark("flooded")
        result["queued_at_stall"] = console.queued()
        time.sleep(max(0.0, marks["stall"] + HOLD_S - time.monotonic()))
        mark("resume")
        console.resume()
        wait_until(lambda: console.pump() and False, 0.5)
        before = result["after_offset"] = len(console.data)
        mark("after")
        # Enough lines to fill a block buffer, so they reach the console
        # before the exit flush.
        send_usr2(daemon.pid, 60 if kind != "pty" else 1, pause=0.001)
        got_after = wait_until(lambda: console.pump() and b"user2 signal." in console.data[before:], 5)
        result["got_after"] = got_after
        mark("after_seen")
        console.stall()
        if kind == "pty":
            send_usr2(daemon.pid, 1)
            time.sleep(0.3)
        else:
            send_usr2(daemon.pid, 300)
            result["full_at_term"] = fill(console, daemon)
        result["queued_at_term"] = console.queued()
        mark("term")
        daemon.send_signal(signal.SIGTERM)
        if not wait_until(lambda: daemon.poll() is not None, WAIT_S):
            mark("resumed_late")
            console.resume()
            wait_reading(daemon, console)
        status = daemon.wait(timeout=60)
        mark("exit")
    else:
        if kind != "pty":
            send_usr2(daemon.pid, 300)
        mark("flooded")
        result["queued_at_stall"] = console.queued()
        if fill(console, daemon):
            mark("full")
            result["queued_at_full"] = console.queued()
        rebooted = wait_until(lambda: log_has("reboot.log", "reboot") or daemon.poll() is not None, WAIT_S)
        result["queued_at_reboot"] = console.queued()
        if kind == "socket":
            os.close(console.probe_fd)
        if not rebooted:
            mark("resumed_late")
            console.resume()
            if log_stalled:
                resume_log()
            wait_reading(daemon, console)
        status = daemon.wait(timeout=60)
        mark("exit")
        if log_stalled and "resumed_late" not in marks:
            resume_log()
            mark("log_resumed")
            time.sleep(0.5)

    finish(console, result, status)


def finish(console, result, status):
    console.drain_to_end(3)
    result["status"] = status
    result["marks"] = marks
    with open(os.path.join(S, "status"), "w") as f:
        f.write(f"{status & 0xff}\n")
    with open(os.path.join(S, "console.json"), "w") as f:
        json.dump(result, f)
    with open(os.path.join(S, "out.all"), "wb") as f:
        f.write(console.data)


if __name__ == "__main__":
    main()

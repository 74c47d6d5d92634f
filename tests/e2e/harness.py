"""Runs the built daemon in the sandbox and reads back what it did.

A scenario is a shell script run inside tests/sandbox/run, after a prelude
that defines helpers (start_server, start_daemon, wait_for, ...). The
daemon's stdout and stderr go to files in the state dir; the sandbox's own
records (device bytes, syslog datagrams, reboot runs, SIGUSR1s reaching the
stub server) are parsed into a Result.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass, field

SOURCE = os.environ.get("QX_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("QX_BUILD", os.path.join(SOURCE, "build", "default"))
SANDBOX = os.environ.get("QX_SANDBOX_RUN", os.path.join(SOURCE, "tests", "sandbox", "run"))
TOOLS = os.environ.get("QX_SANDBOX_TOOLS", os.path.join(BUILD, "sandbox-tools"))
# How the daemon is started: empty natively, the emulator for a cross build,
# or a wrapper such as tests/valgrind/memcheck.
EMULATOR = os.environ.get("QX_EMULATOR", "").replace(";", " ").strip()
# How the control is started: the cross build's emulator, or nothing. Never
# a wrapper such as memcheck, which is the daemon's and not the machine's.
CONTROL_EMULATOR = os.environ.get("QX_CONTROL_EMULATOR", "").replace(";", " ").strip()
# Where files a run leaves in $QX_STATE/collect are gathered (the wrapper's
# logs), since the state dirs of passing tests are removed.
COLLECT = os.environ.get("QX_COLLECT", "")

# What CTest gives the whole test file (QX_TEST_TIMEOUT, seconds): each
# run's own limit is cut to what is left of it, less FILE_GRACE, so a run
# that hangs is ended by the harness, whose test then fails and keeps its
# state dir, named, instead of being killed by CTest with no word and the
# state dir left behind. Within a run, the script's waits end RUN_GRACE
# before the run's limit ($QX_DEADLINE).
FILE_GRACE = 15
RUN_GRACE = 10
_FILE_END = (time.monotonic() + float(os.environ["QX_TEST_TIMEOUT"]) - FILE_GRACE
             if os.environ.get("QX_TEST_TIMEOUT") else None)

FAST = "qx_watchdog_fast"
SHIPPED = "qx_watchdog"
# The daemon's schedule as the build read it from schedule.h: each figure
# a test expects is derived from these.
with open(os.path.join(os.environ["QX_BUILD"], "schedule.json"), encoding="ascii") as _f:
    SCHEDULE = json.load(_f)
# The tick of each build, and the control program built with it.
TICK_S = {FAST: SCHEDULE["FAST_TICK_USEC"] / 1e6, SHIPPED: SCHEDULE["TICK_USEC"] / 1e6}
CONTROL_BINARY = {FAST: "control_fast", SHIPPED: "control"}
# How many controls run side by side. One process's wake-ups on a loaded
# machine are a sample of how late the machine makes them; the latest of
# three samples covers the daemon's own sample far more often than one
# does (seen with one: a daemon 0.6 s later than its control in the same
# 5 s under a load of 35 on 15 cores, nothing of its own to blame).
CONTROLS = 3
FEED_TICKS = SCHEDULE["FEED_TICKS"]
# How much later than the write the recorder may stamp a byte on a quiet
# machine: the most a feed gap may look shorter than the sleeps it holds.
STAMP_SLACK = 0.01

TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
TRACE_RE = re.compile(r"^\[" + TIME + r" (\d+)\] (.*)==func:(\w+) file:(\S+) line:(\d+)$")
ERROR_RE = re.compile(r"^\[ERR:" + TIME + r"\.\d{3} (\d+)\] \x1b\[0;31m(.*)\x1b\[0;39m ==func:(\w+) file:(\S+) line:(\d+)$")

PRELUDE = r"""
set -u
S=$QX_STATE
DAEMON_PID=
SERVER_PID=
# Every wait is on the clock (hundredths of a second since boot) and ends by
# the run's own deadline, $QX_DEADLINE, which the harness sets short of its
# limit: a daemon that never gets there shows as a wait that gave up and
# the records of the run, not as the harness's timeout.
now_cs() { read -r up _ </proc/uptime; NOW=$(( ${up%.*}${up#*.} )); }
deadline_in() {  # SECONDS: END is then, or the run's deadline if sooner
    now_cs; END=$((NOW + $1 * 100))
    [ -z "${QX_DEADLINE:-}" ] || [ "$END" -le "$QX_DEADLINE" ] || END=$QX_DEADLINE
}
before_end() { now_cs; [ "$NOW" -lt "$END" ]; }
wait_for() {  # FILE REGEX [SECONDS]
    deadline_in "${3:-20}"
    until grep -qE "$2" "$1" 2>/dev/null; do
        before_end || { echo "wait_for timed out: $1 $2" >&2; return 1; }
        sleep 0.01
    done
}
feeds() { grep -c '^byte' "$S/wdt.log" 2>/dev/null || true; }
wait_feeds() {  # N [SECONDS]
    deadline_in "${2:-30}"
    while [ "$(feeds)" -lt "$1" ]; do
        before_end || { echo "wait_feeds $1 timed out" >&2; return 1; }
        sleep 0.01
    done
}
start_server() {
    qxserver & SERVER_PID=$!
    wait_for /tmp/qxserver '^[0-9]+$' 10
}
stop_server() { kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; }
start_daemon() {  # BINARY
    $QX_EMULATOR "$S/prefix/sbin/$1" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
    echo "$DAEMON_PID" >"$S/daemon.pid"
}
wait_daemon() {  # the daemon still running at the run's deadline is killed
    deadline_in 86400
    while kill -0 "$DAEMON_PID" 2>/dev/null && before_end; do sleep 0.05; done
    if kill -0 "$DAEMON_PID" 2>/dev/null; then
        echo "the daemon still ran at the run's deadline: killed" | tee "$S/deadline" >&2
        kill -KILL "$DAEMON_PID"
    fi
    status=0; wait "$DAEMON_PID" || status=$?
    echo "$status" >"$S/status"
    cat /proc/uptime >"$S/uptime.after"
}
started() { wait_for "$S/wdt.log" '^open' "${1:-20}"; }
# A NAME, first on PATH, that takes SECONDS before it runs the NAME found
# on PATH now.
slow_command() {  # NAME SECONDS
    mkdir -p /tmp/slow
    printf '#!/bin/sh\nsleep %s\nexec %s "$@"\n' "$2" "$(command -v "$1")" >"/tmp/slow/$1"
    chmod +x "/tmp/slow/$1"
    case ":$PATH:" in *:/tmp/slow:*) ;; *) export PATH=/tmp/slow:$PATH ;; esac
}
put_file() {  # NAME DEST: a file the test prepared in the state dir
    cp "$S/files/$1" "$2"
}
# The controls (see Control below): bench/floor.c built with the daemon's
# tick and schedule, each feeding a FIFO of its own that a wdt_reader of
# its own records into controlN.log, and checking a pid file of its own
# (pid 1's).
CONTROL_PIDS=
CONTROL_READERS=
start_control() {  # control | control_fast, COUNT
    echo 1 >/run/control.pid
    i=1
    while [ $i -le "$2" ]; do
        mkfifo /run/control$i.watchdog
        wdt_reader /run/control$i.watchdog "$S/control$i.log" /run/.control$i-ready </dev/null &
        CONTROL_READERS="$CONTROL_READERS $!"
        n=500; while [ ! -e /run/.control$i-ready ] && [ $n -gt 0 ]; do sleep 0.01; n=$((n - 1)); done
        $QX_CONTROL_EMULATOR "/run/sandbox-tools/$1" /run/control$i.watchdog </dev/null >"$S/control$i.out" 2>&1 &
        CONTROL_PIDS="$CONTROL_PIDS $!"
        i=$((i + 1))
    done
    i=1
    while [ $i -le "$2" ]; do wait_for "$S/control$i.log" '^open' 20; i=$((i + 1)); done
}
stop_control() {
    # One feed more first, so the control gap around the script's end is
    # whole: a window shorter than its feed interval is judged by the gap
    # that holds it.
    if [ -n "$CONTROL_PIDS" ]; then
        c=$(cat "$S"/control*.log | grep -c '^byte'); n=3000
        while [ "$(cat "$S"/control*.log | grep -c '^byte')" -le "$c" ] && [ $n -gt 0 ]; do sleep 0.01; n=$((n - 1)); done
        # shellcheck disable=SC2086
        kill -KILL $CONTROL_PIDS 2>/dev/null
        for p in $CONTROL_PIDS; do wait "$p" 2>/dev/null; done
    fi
    # The readers log the close, then wait in the next open.
    for f in "$S"/control*.log; do [ -z "$CONTROL_READERS" ] || wait_for "$f" '^close' 5; done
    # shellcheck disable=SC2086
    [ -z "$CONTROL_READERS" ] || kill -KILL $CONTROL_READERS 2>/dev/null
    CONTROL_PIDS= CONTROL_READERS=
}
"""


@dataclass
class Result:
    state: str
    status: int | None
    stdout: str
    stderr: str
    out: bytes
    err: bytes
    daemon_pid: int | None
    wdt: list = field(default_factory=list)
    ioctls: list = field(default_factory=list)
    syslog: list = field(default_factory=list)
    reboots: list = field(default_factory=list)
    usr1: list = field(default_factory=list)
    uptime_after: float | None = None
    control: "Control | None" = None

    def file(self, name):
        """The text of a file the scenario left in the state dir."""
        with open(os.path.join(self.state, name), encoding="utf-8") as f:
            return f.read()

    @property
    def out_text(self):
        return self.out.decode("utf-8", "replace")

    @property
    def out_lines(self):
        return self.out_text.splitlines()

    @property
    def feeds(self):
        return [e for e in self.wdt if e[0] == "byte"]

    def events(self, kind):
        return [e for e in self.wdt if e[0] == kind]


class Control:
    """What the controls did in one run: bench/floor.c with the daemon's
    tick and schedule (a feed after 49 passes, then one every 50) and
    nothing else, run beside the daemon in the same sandbox under the same
    emulator (CONTROLS of them, side by side), each feeding a device of its
    own through the same recorder.

    Their lateness in a window is how far their feeding fell behind that
    same schedule there: the most any of their feed gaps that overlap the
    window (the one from the open to the first feed, and the one still open
    at the window's end, included) exceeds the schedule. That is what the
    machine did to a program that only sleeps and feeds: the load, the
    emulator, the recorder's own wake-ups. A stall of the daemon's own is
    not in it."""

    def __init__(self, records, tick):
        self.tick = tick
        self.records = records

    @property
    def feeds(self):
        return [e[2] for events in self.records for e in events if e[0] == "byte"]

    def gaps(self, open_at_close=True):
        """(start, end, schedule) of every feed gap of every control, and
        with OPEN_AT_CLOSE the last one of each, still open at its close."""
        out = []
        for events in self.records:
            opens = [e[1] for e in events if e[0] == "open"]
            closes = [e[1] for e in events if e[0] == "close"]
            if not opens:
                raise AssertionError("a control never opened its device")
            times = [opens[0]] + [e[2] for e in events if e[0] == "byte"]
            for i, (a, b) in enumerate(zip(times, times[1:])):
                out.append((a, b, (FEED_TICKS - 1 if i == 0 else FEED_TICKS) * self.tick))
            if closes and open_at_close:
                out.append((times[-1], closes[-1], (FEED_TICKS - 1 if len(times) == 1 else FEED_TICKS) * self.tick))
        return out

    def lateness(self, start=None, end=None):
        """The controls' lateness (s, at least 0) in the window START..END
        (CLOCK_MONOTONIC; open ends mean their whole run)."""
        start = float("-inf") if start is None else start
        end = float("inf") if end is None else end
        late = 0.0
        for a, b, schedule in self.gaps():
            if b >= start and a <= end:
                # The open gap at the end counts only as far as it is late.
                late = max(late, b - a - schedule)
        return late

    def earliness(self):
        """How much shorter than its schedule the recorder made any of the
        controls' feed gaps look (s, at least 0): they sleep their whole
        schedule, so a gap that looks short is the stamping's delay on its
        first feed."""
        return max([0.0] + [schedule - (b - a) for a, b, schedule in self.gaps(open_at_close=False)])

    def summary(self, start=None, end=None):
        return (f"{len(self.records)} controls: {len(self.feeds)} feeds, lateness {self.lateness():.3f} s "
                f"over their run, {self.lateness(start, end):.3f} s in the window")


def _parse_wdt(path):
    events = []
    for line in _read(path, "r").splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "byte":
            events.append(("byte", int(parts[1], 16), float(parts[2])))
        else:
            events.append((parts[0], float(parts[1])))
    return events


def _parse_ioctls(path):
    """(request, argument or None, time) per watchdog ioctl on the device."""
    calls = []
    for line in _read(path, "r").splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "ioctl":
            arg = int(parts[2]) if parts[2].lstrip("-").isdigit() else None
            calls.append((int(parts[1], 16), arg, float(parts[3])))
    return calls


def _unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "n":
                out += b"\n"; i += 2; continue
            if n == "\\":
                out += b"\\"; i += 2; continue
            if n == "x":
                out.append(int(text[i + 2:i + 4], 16)); i += 4; continue
        out += c.encode()
        i += 1
    return bytes(out)


def _parse_syslog(path):
    records = []
    for line in _read(path, "r").splitlines():
        if line:
            _, _, rest = line.partition(" ")
            records.append(_unescape(rest).decode("utf-8", "replace"))
    return records


def _read(path, mode="rb"):
    try:
        with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8", "errors": "replace"})) as f:
            return f.read()
    except FileNotFoundError:
        return b"" if "b" in mode else ""


def install(prefix):
    """`cmake --install` of the build under test into PREFIX."""
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   check=True, capture_output=True, timeout=120)


def run(script, files=None, timeout=120, installed=False, control=None):
    """Runs SCRIPT in a fresh sandbox with the daemon tree copied in (or,
    with INSTALLED, the tree `cmake --install` gives). With CONTROL (FAST or
    SHIPPED, the build whose tick it takes) the control runs beside it for
    the whole script and its record is the result's control."""
    state = tempfile.mkdtemp(prefix="qx-e2e-")
    prefix = os.path.join(state, "prefix")
    if installed:
        install(prefix)
    else:
        for sub in ("sbin", "lib"):
            shutil.copytree(os.path.join(BUILD, sub), os.path.join(prefix, sub), symlinks=True)
    os.makedirs(os.path.join(state, "files"))
    for name, data in (files or {}).items():
        with open(os.path.join(state, "files", name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    # A wrapper from the source or build tree may sit under /tmp, which the
    # sandbox covers: it runs from a copy in the state dir.
    emulator = EMULATOR.split()
    if emulator and os.path.isabs(emulator[0]) and os.path.isfile(emulator[0]) \
            and not emulator[0].startswith("/usr/"):
        os.makedirs(os.path.join(state, "wrapper"))
        shutil.copy2(emulator[0], os.path.join(state, "wrapper"))
        emulator[0] = "/run/sandbox/wrapper/" + os.path.basename(emulator[0])
    if _FILE_END is not None:
        timeout = max(1.0, min(timeout, _FILE_END - time.monotonic()))
    with open("/proc/uptime", encoding="ascii") as f:
        uptime = float(f.read().split()[0])
    env = dict(os.environ, QX_SANDBOX_TOOLS=TOOLS, QX_EMULATOR=" ".join(emulator),
               QX_CONTROL_EMULATOR=CONTROL_EMULATOR,
               QX_DEADLINE=str(int((uptime + timeout - RUN_GRACE) * 100)))
    if control is not None:
        script = ("trap stop_control EXIT\nstart_control %s %d\n" % (CONTROL_BINARY[control], CONTROLS)) + script
    try:
        proc = subprocess.run(
            [SANDBOX, "--tools", TOOLS, "--state", state, "--", "sh", "-c", PRELUDE + script],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
        returncode, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
        timed_out = False
    except subprocess.TimeoutExpired as e:
        # The sandbox was killed, and everything in it went along.
        returncode, stdout, stderr = None, e.stdout or b"", e.stderr or b""
        timed_out = True
    status = _read(os.path.join(state, "status"), "r").strip()
    pid = _read(os.path.join(state, "daemon.pid"), "r").strip()
    up = _read(os.path.join(state, "uptime.after"), "r").split()
    reboots = [l for l in _read(os.path.join(state, "reboot.log"), "r").splitlines() if l.strip()]
    usr1 = [l for l in _read(os.path.join(state, "qxserver.log"), "r").splitlines() if l.startswith("usr1")]
    result = Result(
        state=state,
        status=int(status) if status else None,
        stdout=stdout.decode("utf-8", "replace"),
        stderr=stderr.decode("utf-8", "replace"),
        out=_read(os.path.join(state, "out")),
        err=_read(os.path.join(state, "err")),
        daemon_pid=int(pid) if pid else None,
        wdt=_parse_wdt(os.path.join(state, "wdt.log")),
        ioctls=_parse_ioctls(os.path.join(state, "wdt-ioctl.log")),
        syslog=_parse_syslog(os.path.join(state, "syslog.log")),
        reboots=reboots,
        usr1=usr1,
        uptime_after=float(up[0]) if up else None,
    )
    if control is not None:
        result.control = Control([_parse_wdt(os.path.join(state, f"control{i}.log"))
                                  for i in range(1, CONTROLS + 1)], TICK_S[control])
    collected = os.path.join(state, "collect")
    if COLLECT and os.path.isdir(collected):
        os.makedirs(COLLECT, exist_ok=True)
        for name in os.listdir(collected):
            shutil.copy2(os.path.join(collected, name), COLLECT)
    if timed_out:
        raise RunFailed(result, f"the run outlived its limit of {timeout:.0f} s:\n{result.stderr}")
    if os.path.exists(os.path.join(state, "deadline")):
        raise RunFailed(result, f"the daemon still ran at the run's deadline, {timeout - RUN_GRACE:.0f} s "
                                f"after its start, and was killed:\n{result.stderr}")
    if returncode != 0 and result.status is None:
        raise RunFailed(result, f"sandbox failed ({returncode}):\n{result.stdout}\n{result.stderr}")
    return result


class RunFailed(AssertionError):
    """A run that did not come to its end; RESULT holds what it left."""

    def __init__(self, result, message):
        super().__init__(message)
        self.result = result


def driver(name):
    """A driver program of this folder, as the files argument of run()
    puts it in the state dir ($S/files/NAME)."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), encoding="utf-8") as f:
        return {name: f.read()}


def source_line(filename, needle):
    """The line number in FILENAME of the first line containing NEEDLE."""
    with open(os.path.join(SOURCE, filename), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if needle in line:
                return number
    raise AssertionError(f"{needle!r} not found in {filename}")


# The enabling request and its option, as <linux/watchdog.h> has them on
# both targets: _IOR('W', 4, int) and WDIOS_ENABLECARD.
WDIOC_SETOPTIONS = 0x80045704
WDIOS_ENABLECARD = 2


def refuse(request, errno):
    """A scenario line making the simulated device fail REQUEST with ERRNO."""
    return f'echo "{request:08x} {errno}" >>"$S/wdt.refuse"\n'


class SandboxCase(unittest.TestCase):
    """Keeps the state dir of a failed test and removes the others'."""

    def setUp(self):
        self._results = []

    def sandbox(self, script, **kw):
        try:
            r = run(script, **kw)
        except RunFailed as e:
            self._results.append(e.result)
            raise
        self._results.append(r)
        return r

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = False
        if outcome is not None:
            result = getattr(outcome, "result", None)
            if result is not None:
                failed = any(t is self for t, _ in result.failures + result.errors)
        for r in self._results:
            if failed:
                print(f"\nstate kept in {r.state}")
            else:
                shutil.rmtree(r.state, ignore_errors=True)

    def _assertStamped(self, form, line, message, func, filename, pid):
        """Checks one stamped line; returns the line number of its stamp."""
        m = form.match(line)
        self.assertIsNotNone(m, f"not in the expected form: {line!r}")
        if isinstance(message, re.Pattern):
            self.assertRegex(m.group(2), message)
        else:
            self.assertEqual(m.group(2), message, line)
        self.assertEqual(m.group(3), func, line)
        self.assertEqual(m.group(4), filename, line)
        if pid is not None:
            self.assertEqual(int(m.group(1)), pid, line)
        return int(m.group(5))

    def assertTrace(self, line, message, func, filename, pid=None):
        return self._assertStamped(TRACE_RE, line, message, func, filename, pid)

    def assertError(self, line, message, func, filename, pid=None):
        return self._assertStamped(ERROR_RE, line, message, func, filename, pid)

    def assertEnabledOnce(self, r):
        """The device got exactly one ioctl: the enable, before any feed."""
        self.assertEqual([f"request {c[0]:#010x} option {c[1]}" for c in r.ioctls],
                         [f"request {WDIOC_SETOPTIONS:#010x} option {WDIOS_ENABLECARD}"],
                         "want only WDIOC_SETOPTIONS with WDIOS_ENABLECARD")
        if r.feeds:
            self.assertLess(r.ioctls[0][2], r.feeds[0][2], "the enable comes before the first feed")

    def assertOnTime(self, r, measured, schedule, margin, what, start=None, end=None):
        """MEASURED (seconds) is at most SCHEDULE plus MARGIN plus the
        control's lateness in the window START..END of the same run (see
        Control): a loaded machine moves both sides, a stall of the
        daemon's own does not move the bound. Prints the figures."""
        late = r.control.lateness(start, end)
        bound = schedule + margin + late
        text = (f"{what}: {measured:.3f} s, bound {bound:.3f} s = schedule {schedule:.3f} + margin {margin:.3f}"
                f" + control lateness {late:.3f} ({r.control.summary(start, end)})")
        print("\n" + text)
        self.assertLessEqual(measured, bound, text)

    def assertFeedsOnTime(self, r, margin, start=None, end=None, first_after_open=None):
        """No feed gap of the daemon's in START..END (default: its open to
        its last event) is later than its schedule by more than MARGIN plus
        the control's lateness there; the gap from START to the first feed
        and from the last feed to END count too, so a missing feed is a late
        one. The first gap's schedule is 49 ticks when START is the open
        (FIRST_AFTER_OPEN, default: whether START was left out), else 50.
        Returns the worst gap."""
        tick = r.control.tick
        opened = r.events("open")[0][1]
        if first_after_open is None:
            first_after_open = start is None
        start = opened if start is None else start
        end = r.wdt[-1][-1] if end is None else end
        times = [start] + [t for t in (e[2] for e in r.feeds) if start < t < end] + [end]
        worst_late, worst = float("-inf"), None
        for i, (a, b) in enumerate(zip(times, times[1:])):
            schedule = (FEED_TICKS - 1 if i == 0 and first_after_open else FEED_TICKS) * tick
            if b - a - schedule > worst_late:
                worst_late, worst = b - a - schedule, (b - a, schedule, a)
        gap, schedule, at = worst
        self.assertOnTime(r, gap, schedule, margin, f"worst feed gap (from {at - opened:.3f} s after the open)",
                          start, end)
        return gap

    def assertFeedSchedule(self, r, count=None):
        """Every byte is 0; with COUNT, exactly that many were written."""
        feeds = r.feeds
        self.assertTrue(all(e[1] == 0 for e in feeds), feeds[:5])
        if count is not None:
            self.assertEqual(len(feeds), count, f"feeds: {len(feeds)}")

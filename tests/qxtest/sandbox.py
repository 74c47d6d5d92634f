# SPDX-License-Identifier: LicenseRef-Proprietary
"""The sandbox runner: a build's daemon run in tests/sandbox/run, and what
the sandbox recorded read back.

  Sandbox(build, ...), Sandbox.from_env()   where the build, the tools, the
                                  emulator are (from_env: CTest's QX_* vars)
  Sandbox.schedule(binary)        the schedule of FAST or SHIPPED
  Sandbox.prepare(state, ...)     a state dir: the daemon tree copied in (or
                                  installed), the prelude, the test's files
  Sandbox.command(state, argv)    the sandbox's command line for ARGV
  Sandbox.run(script, ...)        a scenario script run after the prelude,
                                  to its end -> Result (RunFailed if it
                                  never got there)
  Result                          the records: device events and ioctls,
                                  syslog, reboots, SIGUSR1s, the control
  parse_wdt(path), parse_ioctls(path), parse_syslog(path), read(path)

A scenario is sh, run inside the sandbox after prelude.sh (start_server,
start_daemon, wait_for, wait_daemon, ...); the daemon's stdout and stderr go
to $S/out and $S/err. With control=FAST or SHIPPED, CONTROLS controls run
beside it for the whole script, each on a device of its own, and the
result's control is their timing.Control.
"""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

from qxtest import schedule, timing

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
RUNNER = os.path.join(SOURCE, "tests", "sandbox", "run")
# The helpers every scenario runs with, sourced from a copy in the state
# dir: the source tree may sit under /tmp, which the sandbox covers.
PRELUDE = os.path.join(HERE, "prelude.sh")

FAST = "qx_watchdog_fast"
SHIPPED = "qx_watchdog"
# The control program built with each build's tick.
CONTROL_BINARY = {FAST: "control_fast", SHIPPED: "control"}
# How many controls run side by side. One process's wake-ups on a loaded
# machine are a sample of how late the machine makes them; the latest of
# three samples covers the daemon's own sample far more often than one
# does (seen with one: a daemon 0.6 s later than its control in the same
# 5 s under a load of 35 on 15 cores, nothing of its own to blame).
CONTROLS = 3
# How much later than the write the recorder may stamp a byte on a quiet
# machine: the most a feed gap may look shorter than the sleeps it holds.
STAMP_SLACK = 0.01
# Within a run, the script's waits end RUN_GRACE before the run's limit
# ($QX_DEADLINE), so that a daemon that never gets there shows as a wait
# that gave up, with the run's records, not as the runner's timeout.
RUN_GRACE = 10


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
    control: timing.Control | None = None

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


class RunFailed(AssertionError):
    """A run that did not come to its end; RESULT holds what it left."""

    def __init__(self, result, message):
        super().__init__(message)
        self.result = result


def read(path, mode="rb"):
    """A file's bytes (or text, MODE "r"); empty when it is missing."""
    try:
        with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8", "errors": "replace"})) as f:
            return f.read()
    except FileNotFoundError:
        return b"" if "b" in mode else ""


def parse_wdt(path):
    """The device recorder's events: ("open", t), ("byte", value, t),
    ("close", t), in the order written."""
    events = []
    for line in read(path, "r").splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "byte":
            events.append(("byte", int(parts[1], 16), float(parts[2])))
        else:
            events.append((parts[0], float(parts[1])))
    return events


def parse_ioctls(path):
    """(request, argument or None, time) per watchdog ioctl on the device."""
    calls = []
    for line in read(path, "r").splitlines():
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


def parse_syslog(path):
    """The log sink's records, unescaped, in the order received."""
    records = []
    for line in read(path, "r").splitlines():
        if line:
            _, _, rest = line.partition(" ")
            records.append(_unescape(rest).decode("utf-8", "replace"))
    return records


def _emulator(value):
    return (value or "").replace(";", " ").strip()


class Sandbox:
    """Where a build and its sandbox tools are, and how the daemon is
    started: EMULATOR is empty natively, the emulator for a cross build, or
    a wrapper such as tests/valgrind/memcheck; CONTROL_EMULATOR is the
    cross build's emulator or nothing (never a wrapper of the daemon's).
    Files a run leaves in $QX_STATE/collect are gathered into COLLECT.
    With FILE_END (a time.monotonic()) every run's limit is cut to end
    before it."""

    def __init__(self, build, tools=None, runner=RUNNER, emulator="", control_emulator="", collect="",
                 file_end=None):
        self.build = build
        self.tools = tools or os.path.join(build, "sandbox-tools")
        self.runner = runner
        self.emulator = _emulator(emulator)
        self.control_emulator = _emulator(control_emulator)
        self.collect = collect
        self.file_end = file_end

    @classmethod
    def from_env(cls, file_grace=15):
        """The sandbox CTest describes (QX_BUILD, QX_SANDBOX_RUN,
        QX_SANDBOX_TOOLS, QX_EMULATOR, QX_CONTROL_EMULATOR, QX_COLLECT). With
        QX_TEST_TIMEOUT (what CTest gives the whole test file, seconds) runs
        end FILE_GRACE before it, so a run that hangs is ended here, its
        test fails and keeps its state dir, named, instead of being killed
        by CTest with no word."""
        env = os.environ
        build = env.get("QX_BUILD", os.path.join(SOURCE, "build", "default"))
        timeout = env.get("QX_TEST_TIMEOUT")
        return cls(build, env.get("QX_SANDBOX_TOOLS"), env.get("QX_SANDBOX_RUN", RUNNER),
                   env.get("QX_EMULATOR", ""), env.get("QX_CONTROL_EMULATOR", ""), env.get("QX_COLLECT", ""),
                   time.monotonic() + float(timeout) - file_grace if timeout else None)

    def schedule(self, binary=FAST):
        """The schedule of BINARY (FAST or SHIPPED) of this build."""
        return schedule.load(self.build, fast=binary == FAST)

    def install(self, prefix):
        """`cmake --install` of the build into PREFIX."""
        subprocess.run(["cmake", "--install", self.build, "--prefix", prefix],
                       check=True, capture_output=True, timeout=120)

    def prepare(self, state, installed=False, files=None, library=False):
        """STATE ready for a run: the build's sbin and lib copied to $S/prefix (or,
        with INSTALLED, the tree `cmake --install` gives), the prelude, and
        FILES (name: text or bytes) in $S/files. With LIBRARY this package
        too, as $S/qxtest, for a driver that runs inside with /run/sandbox
        on its sys.path. Returns STATE."""
        os.makedirs(state, exist_ok=True)
        prefix = os.path.join(state, "prefix")
        if installed:
            self.install(prefix)
        else:
            for sub in ("sbin", "lib"):
                if not os.path.exists(os.path.join(prefix, sub)):
                    shutil.copytree(os.path.join(self.build, sub), os.path.join(prefix, sub), symlinks=True)
        shutil.copy2(PRELUDE, os.path.join(state, "prelude.sh"))
        if library:
            shutil.copytree(HERE, os.path.join(state, "qxtest"), dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("__pycache__", "test_*"))
        if files is not None:
            os.makedirs(os.path.join(state, "files"), exist_ok=True)
            for name, data in files.items():
                with open(os.path.join(state, "files", name), "wb") as f:
                    f.write(data if isinstance(data, bytes) else data.encode())
        return state

    def command(self, state, argv):
        """The command line that runs ARGV in a sandbox on STATE."""
        return [self.runner, "--tools", self.tools, "--state", state, "--"] + list(argv)

    def script(self, text):
        """ARGV of a scenario script: sh, the prelude sourced first."""
        return ["sh", "-c", '. "$QX_STATE/prelude.sh"\n' + text]

    def _wrapper(self, state):
        # A wrapper from the source or build tree may sit under /tmp, which
        # the sandbox covers: it runs from a copy in the state dir.
        emulator = self.emulator.split()
        if emulator and os.path.isabs(emulator[0]) and os.path.isfile(emulator[0]) \
                and not emulator[0].startswith("/usr/"):
            os.makedirs(os.path.join(state, "wrapper"), exist_ok=True)
            shutil.copy2(emulator[0], os.path.join(state, "wrapper"))
            emulator[0] = "/run/sandbox/wrapper/" + os.path.basename(emulator[0])
        return " ".join(emulator)

    def run(self, script, files=None, timeout=120, installed=False, control=None):
        """Runs SCRIPT in a fresh sandbox with the daemon tree copied in (or,
        with INSTALLED, the tree `cmake --install` gives). With CONTROL (FAST
        or SHIPPED, the build whose tick it takes) the controls run beside it
        for the whole script and their record is the result's control."""
        state = self.prepare(tempfile.mkdtemp(prefix="qx-e2e-"), installed, dict(files or {}))
        emulator = self._wrapper(state)
        if self.file_end is not None:
            timeout = max(1.0, min(timeout, self.file_end - time.monotonic()))
        with open("/proc/uptime", encoding="ascii") as f:
            uptime = float(f.read().split()[0])
        env = dict(os.environ, QX_SANDBOX_TOOLS=self.tools, QX_EMULATOR=emulator,
                   QX_CONTROL_EMULATOR=self.control_emulator,
                   QX_DEADLINE=str(int((uptime + timeout - RUN_GRACE) * 100)))
        if control is not None:
            script = f"trap stop_control EXIT\nstart_control {CONTROL_BINARY[control]} {CONTROLS}\n" + script
        try:
            proc = subprocess.run(self.command(state, self.script(script)), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout, env=env)
            returncode, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
            timed_out = False
        except subprocess.TimeoutExpired as e:
            # The sandbox was killed, and everything in it went along.
            returncode, stdout, stderr = None, e.stdout or b"", e.stderr or b""
            timed_out = True
        result = self.result(state, stdout, stderr)
        if control is not None:
            result.control = timing.Control.from_events(
                self.schedule(control),
                [parse_wdt(os.path.join(state, f"control{i}.log")) for i in range(1, CONTROLS + 1)])
        collected = os.path.join(state, "collect")
        if self.collect and os.path.isdir(collected):
            os.makedirs(self.collect, exist_ok=True)
            for name in os.listdir(collected):
                shutil.copy2(os.path.join(collected, name), self.collect)
        if timed_out:
            raise RunFailed(result, f"the run outlived its limit of {timeout:.0f} s:\n{result.stderr}")
        if os.path.exists(os.path.join(state, "deadline")):
            raise RunFailed(result, f"the daemon still ran at the run's deadline, {timeout - RUN_GRACE:.0f} s "
                                    f"after its start, and was killed:\n{result.stderr}")
        if returncode != 0 and result.status is None:
            raise RunFailed(result, f"sandbox failed ({returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    @staticmethod
    def result(state, stdout=b"", stderr=b""):
        """What the sandbox and the prelude recorded in STATE."""
        def path(name):
            return os.path.join(state, name)
        status = read(path("status"), "r").strip()
        pid = read(path("daemon.pid"), "r").strip()
        up = read(path("uptime.after"), "r").split()
        return Result(
            state=state,
            status=int(status) if status else None,
            stdout=stdout.decode("utf-8", "replace"),
            stderr=stderr.decode("utf-8", "replace"),
            out=read(path("out")),
            err=read(path("err")),
            daemon_pid=int(pid) if pid else None,
            wdt=parse_wdt(path("wdt.log")),
            ioctls=parse_ioctls(path("wdt-ioctl.log")),
            syslog=parse_syslog(path("syslog.log")),
            reboots=[l for l in read(path("reboot.log"), "r").splitlines() if l.strip()],
            usr1=[l for l in read(path("qxserver.log"), "r").splitlines() if l.startswith("usr1")],
            uptime_after=float(up[0]) if up else None,
        )

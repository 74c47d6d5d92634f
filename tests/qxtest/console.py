# SPDX-License-Identifier: LicenseRef-Proprietary
"""The serial console of a test guest, read back as records.

A guest launched by qxtest.guest leaves in its run directory:

    console.stamped   "EPOCH<TAB>LINE" per line: the host's clock when the
                      line arrived, then the line (a final CR dropped)
    console.txt       the lines alone
    qmp.log           QEMU's machine events as JSON lines, when asked for
    qemu.out          what QEMU itself printed (its last words)
    qemu.status       its exit status (124/137: stopped at the time limit)
    qemu.end          the host's clock when it ended

What the guest prints comes through a console that other writers share, so
a line is read the way a terminal would have shown it:

- a line the init system's status display rewrote keeps what follows its
  last carriage return, without the erase-to-end-of-line sequences;
- a kernel message ("[   12.345678] ...") printed into the middle of a line
  of ours goes onto a line of its own, and our line is joined again from
  its two parts, so neither is lost;
- a record ("QXT 31.14 control-write", any marker the caller names) is
  found anywhere in a line, not only at its start: a flood of the console
  whose last line was never ended runs into the next record.

Every scenario that reads a guest's console (system, image, soak,
benchmark) reads it here.
"""

import dataclasses
import json
import os
import re

KERNEL_STAMP = re.compile(r"\[ *(\d+\.\d{6})\] ")
ERASE_LINE = "\033[K"


def terminal_text(line):
    """What a terminal shows of LINE: the part after its last carriage
    return, without erase-to-end-of-line sequences."""
    return line[line.rfind("\r") + 1:].replace(ERASE_LINE, "")


def whole_lines(pieces):
    """The console's lines made whole. PIECES: (stamp, text) pairs as they
    arrived (stamp the host's time, or None); yields (stamp, line), a line
    joined from two pieces carrying the stamp of its last."""
    held = ""
    held_stamp = None
    for stamp, text in pieces:
        line = terminal_text(held + text)
        held = ""
        m = KERNEL_STAMP.search(line, 1)
        if m:
            held, held_stamp = line[:m.start()], stamp
            yield stamp, line[m.start():]
            continue
        yield stamp, line
    if held:
        yield held_stamp, held


@dataclasses.dataclass(frozen=True)
class Record:
    """One record "MARKER UPTIME EVENT ARGS...": the guest's uptime in
    seconds (None when the word after the marker is no number), the event
    and the words after it, joined by single spaces."""
    marker: str
    time: float | None
    event: str
    args: str
    stamp: float | None  # the host's time its line arrived
    uptime: str = ""  # the uptime as printed

    @property
    def words(self):
        return self.args.split()


def _number(word):
    try:
        return float(word)
    except ValueError:
        return None


def split_records(line, marker, stamp=None):
    """LINE as (what comes before its first record of MARKER, the records):
    every record of MARKER, wherever it starts, runs to the next record's
    start or to the end of the line."""
    starts = [m.start() for m in re.finditer(re.escape(marker) + r"(?=[ \t]|$)", line)]
    head = line[:starts[0]] if starts else line
    out = []
    for i, a in enumerate(starts):
        b = starts[i + 1] if i + 1 < len(starts) else len(line)
        words = line[a:b].split()
        uptime = words[1] if len(words) > 1 else ""
        out.append(Record(marker, _number(uptime), words[2] if len(words) > 2 else "",
                          " ".join(words[3:]), stamp, uptime))
    return head, out


def find_records(line, marker, stamp=None):
    """Every record of MARKER in LINE, wherever it starts."""
    return split_records(line, marker, stamp)[1]


# The daemon's own lines, the one definition every test reads them by: a
# trace line "[TIME PID] TEXT==func:F file:FILE line:N", an error line
# "[ERR:TIME.mmm PID] ESC[0;31mTEXT ESC[0;39m ==func:F file:FILE line:N"
# (the runners show ESC as "<ESC>"), the banner at the device's open and
# the uptime report. The pattern builders take patterns: a caller that
# wants the pieces back passes groups.
DAEMON_TIME = r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
DAEMON_UPTIME = r"#########System up time :([0-9]+)day ([0-9]+)hour ([0-9]+) minute ([0-9]+) second##########"
DAEMON_BANNER = " ===== watchdog start 1111111 =========== "
SHOWN_ESC = "<ESC>"
# Where a line of the daemon's begins: a trace's or an error's stamp, the
# banner, or the report of a device that could not be opened.
DAEMON_LINE = re.compile(r"(\[ERR:|\[[0-9]{4}-| =====|watchdog open failed)")


def daemon_trace(pid, text, func="signal_handler", file=r"main\.cpp", line="[0-9]+"):
    """The pattern of the daemon's trace line TEXT (patterns all)."""
    return rf"\[{DAEMON_TIME} {pid}\] {text}==func:{func} file:{file} line:{line}"


def daemon_error(pid, text, func, file=r"main\.cpp", line="[0-9]+", esc=SHOWN_ESC):
    """The pattern of the daemon's error line TEXT (patterns all), its
    escape character as ESC shows it."""
    e = re.escape(esc)
    return (rf"\[ERR:{DAEMON_TIME}\.[0-9]{{3}} {pid}\] {e}\[0;31m{text}{e}\[0;39m "
            rf"==func:{func} file:{file} line:{line}")


DISABLED_TRACE = ("======== watchdog=no watch dog closed! ==========", "read_watchdog_conf", r"qx_watchdog\.cpp")


@dataclasses.dataclass(frozen=True)
class Event:
    """A QEMU machine event: its name, the host's time and its data."""
    name: str
    time: float
    data: dict


def qmp_events(text):
    """The events of a QMP log (the greeting, the replies and any line cut
    short by the machine's end are passed over)."""
    out = []
    for line in text.splitlines():
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if isinstance(msg, dict) and "event" in msg:
            ts = msg.get("timestamp", {})
            out.append(Event(msg["event"], ts.get("seconds", 0) + ts.get("microseconds", 0) / 1e6,
                             msg.get("data", {})))
    return out


def stamped_pieces(text):
    """(host time, line) for each line of a console.stamped text."""
    for raw in text.splitlines():
        stamp, tab, line = raw.partition("\t")
        if tab:
            yield _number(stamp), line
        else:
            yield None, raw


def _read(path, default=None):
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Console:
    """One guest's console and how the guest ended."""

    def __init__(self, pieces, markers=("QXT", "QXI"), qmp="", status=None, last_words="", end=None):
        self.raw = list(pieces)
        self.markers = tuple(markers)
        self.stamped = list(whole_lines(self.raw))
        self.lines = [line for _, line in self.stamped]
        self.events = qmp_events(qmp)
        self.status = status
        self.last_words = last_words
        self.end = end
        self._records = {}
        self._marker = re.compile("|".join(re.escape(m) + r"(?=[ \t]|$)" for m in self.markers))

    @classmethod
    def read(cls, out, markers=("QXT", "QXI")):
        """The console a guest left in the run directory OUT."""
        stamped = _read(os.path.join(out, "console.stamped"))
        if stamped is None:
            pieces = [(None, l) for l in (_read(os.path.join(out, "console.txt"), "")).splitlines()]
        else:
            pieces = list(stamped_pieces(stamped))
        status = _read(os.path.join(out, "qemu.status"))
        end = _read(os.path.join(out, "qemu.end"))
        return cls(pieces, markers, qmp=_read(os.path.join(out, "qmp.log"), ""),
                   status=int(status) if status and status.strip().lstrip("-").isdigit() else None,
                   last_words=_read(os.path.join(out, "qemu.out"), ""),
                   end=_number(end.strip()) if end else None)

    # Records.
    def records(self, marker, event=None):
        """The records of MARKER (of EVENT alone when given), in order."""
        if marker not in self._records:
            self._records[marker] = [r for stamp, line in self.stamped for r in find_records(line, marker, stamp)]
        return [r for r in self._records[marker] if event is None or r.event == event]

    def marks(self, marker, event):
        """The uptimes of EVENT's records."""
        return [r.time for r in self.records(marker, event) if r.time is not None]

    def first(self, marker, event):
        """EVENT's first record, or None."""
        found = self.records(marker, event)
        return found[0] if found else None

    def text(self, line):
        """LINE without the records in it: None when it begins with one,
        the text before the first when a record ran into it."""
        m = self._marker.search(line)
        if m is None:
            return line
        return line[:m.start()] if m.start() > 0 else None

    def plain_lines(self, since=None):
        """The lines that are not kernel messages, each as text() has it
        (the lines that begin with a record left out); with SINCE, a
        (marker, event) pair, only those after the first line that begins
        with that record."""
        lines = self.lines
        if since is not None:
            marker, event = since
            begins = (i for i, line in enumerate(lines) if line.startswith(marker)
                      and (r := find_records(line, marker)) and r[0].event == event and r[0].time is not None)
            lines = lines[next(begins, len(lines)) + 1:]
        return [t for line in lines if not KERNEL_STAMP.match(line) and (t := self.text(line)) is not None]

    # Kernel messages.
    def kernel(self):
        """(uptime, line) for each kernel message."""
        return [(float(m.group(1)), line) for line in self.lines if (m := KERNEL_STAMP.match(line))]

    def kernel_time(self, text):
        """The uptime of the first kernel message holding TEXT, or None."""
        return next((t for t, line in self.kernel() if text in line), None)

    def has_kernel(self, text):
        return self.kernel_time(text) is not None

    # The host's clock.
    def host_time(self, pattern):
        """When the first line matching the regular expression PATTERN
        arrived, on the host's clock (as the guest printed it, before the
        lines were made whole), or None."""
        rx = re.compile(pattern)
        return next((s for s, line in self.raw if s is not None and rx.search(line)), None)

    def clock_offset(self, marker):
        """How far the guest's clock is behind the host's: the least
        difference between a record's uptime and the host's time its line
        arrived; None without such a record."""
        diffs = [r.stamp - r.time for r in self.records(marker) if r.stamp is not None and r.time is not None]
        return min(diffs) if diffs else None

    # How the guest ended.
    def event(self, name):
        """QEMU's first event NAME, or None."""
        return next((e for e in self.events if e.name == name), None)

    def shutdown_reason(self):
        """The reason of QEMU's first SHUTDOWN event, or None."""
        e = self.event("SHUTDOWN")
        return e.data.get("reason") if e else None

    def stopped_at_limit(self):
        """QEMU was stopped at its time limit (by TERM, or by KILL after it)."""
        return self.status in (124, 137)

    def tail(self, n=20):
        """The last N lines QEMU itself printed."""
        return self.last_words.splitlines()[-n:]

# SPDX-License-Identifier: LicenseRef-Proprietary
"""Judges a soak's episode log: did the daemon keep its promises?

  (1) No reset and no reboot while the server lives: the device is fed on
      schedule (no gap beyond the bound, none shorter than the schedule
      while no signal cuts a sleep short) and no reboot runs before the
      server's final kill; in a VM, no watchdog reset at all.
  (2) After the server dies, the reboot comes at the first check the daemon
      is entitled to (after the pauses its forwardings actually earned), not
      later, and not at a check an earned pause covers; it is launched
      within a few ticks of that check, once, after the failure reports and
      the uptime line on the console, holding the device (in the sandbox,
      whose stub reboot records it), and the daemon exits with 0.
  (3) Every SIGUSR1 is forwarded once the forwarding or pause it arrived in
      is over, unless the daemon ends first; no forwarding starts while one
      runs or its pause does; a forwarding that returns while a server runs
      reaches it, and once: the server gets no more SIGUSR1s than there
      were forwardings.
  (4) A stop (SIGTERM, SIGINT) closes the device after the current sleep,
      with nothing fed after it and no reboot, and the exit status is 0.

The log holds one line per event, "<time> <source> <event> [args]", merged
from sources that do not depend on each other: the device recorder of the
daemon (wdt) and of the control clock (control), the reboot records
(reboot), the stub killall's start and end records (killall), the stub
server (server), the kernel's and QEMU's watchdog lines (reset) and what the
driver did (driver), and the console's reports in their order (console).
Header lines "# key value" give the schedule.

The model counts in ticks of the daemon's loop, read from its own feeds as
the device recorded them: feed k is tick 50k, and the check of tick 600j
comes right after feed 12j (with the header's schedule). So the feeds a daemon made before its reboot
say which check rebooted. From the killall records and the SIGUSR2s sent the
model derives the ticks no check may begin (a forwarding running, the pause
after it), each with the uncertainty of its time stamps, and from them the
earliest and the latest check the reboot may come at. Times are bounded by
the schedule, a stated margin and the lateness the control clock, a program
with the daemon's schedule and nothing else, showed in the same run.
"""

import bisect
import dataclasses
import os
import sys
from dataclasses import dataclass, field

# The schedule where a log's header says nothing, and how late the control
# clock was: the test library's (tests/qxtest).
_SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(_SOURCE, "tests"))
from qxtest import console as qxconsole, schedule as qxschedule, timing  # noqa: E402

_BUILD = qxschedule.load(os.environ.get("QX_BUILD", os.path.join(_SOURCE, "build", "default")), fast=True)


@dataclass
class Judging:
    """What the judge holds a log to: the daemon's schedule (the test
    library's, from the log's header, and where it says nothing from the
    build, with the fast-tick build's tick) and the log's stated margins."""
    schedule: qxschedule.Schedule = _BUILD
    margin: float = 0.05       # stated margin of every time bound, seconds
    stub_delay: float = 0.05   # how long a stub (killall, reboot) may take to log its start
    launch_delay: float = 0.02  # how long the reboot's start record may take after the launch
    stamp_slack: float = 0.01  # how much later than a write a recorder may stamp it
    launch_ticks: int = 5      # passes from the check's feed to the reboot's launch, at most
    # Whether the console's lines are part of the log.
    console: bool = False
    # Whether the device is a simulated one (the recorder's feeds are the
    # only sign of a reset risk) or a real driver (resets are reported).
    mode: str = "sandbox"


@dataclass
class Episode:
    number: int
    variant: str = ""
    events: list = field(default_factory=list)   # (t, source, event, args)
    opens: list = field(default_factory=list)
    feeds: list = field(default_factory=list)
    closes: list = field(default_factory=list)
    reboots: list = field(default_factory=list)
    reboot_args: list = field(default_factory=list)  # each reboot record's words (args=..., wdt_fd=...)
    resets: list = field(default_factory=list)
    forwardings: list = field(default_factory=list)  # dicts: start, end, mode, pid
    usr2: list = field(default_factory=list)          # times sent one by one
    usr2_windows: list = field(default_factory=list)  # (from, to) of storms and bursts with SIGUSR2s
    control: list = field(default_factory=list)       # the control clock's feeds meanwhile
    control_events: list = field(default_factory=list)  # its open, feeds and close, for timing.Control
    launches: list = field(default_factory=list)      # the reboot's start records
    console: list = field(default_factory=list)       # (t, what) of the console's reports, in order
    usr1: list = field(default_factory=list)          # SIGUSR1s sent one by one
    signal_windows: list = field(default_factory=list)  # (from, to) of every signal sent
    servers: list = field(default_factory=list)       # dicts: pid, start, death
    server_usr1: list = field(default_factory=list)   # the stub server's SIGUSR1 records
    server_stops: list = field(default_factory=list)  # (from, to) the server was stopped
    stop_sent: float | None = None
    exit_status: str | None = None
    exit_at: float | None = None
    kill_sent: float | None = None
    kill_reaped: float | None = None
    gave_up: float | None = None
    actions: dict = field(default_factory=dict)


@dataclass
class Verdict:
    episode: int
    variant: str
    violations: list = field(default_factory=list)
    kill_to_reboot: float | None = None
    entitled: tuple | None = None      # (earliest, latest) check tick
    rebooted_at: int | None = None     # check tick of the reboot
    worst_gap: float = 0.0
    worst_gap_at: float | None = None


def parse(text):
    """The header and the events of a log, events in time order."""
    header = {}
    events = []
    for line in text.splitlines():
        if line.startswith("#"):
            parts = line[1:].split(None, 1)
            if len(parts) == 2:
                header[parts[0]] = parts[1].strip()
            continue
        parts = line.split()
        if len(parts) < 3:
            continue
        try:
            t = float(parts[0])
        except ValueError:
            continue
        events.append((t, parts[1], parts[2], parts[3:]))
    # Stable: equal stamps keep the order the sources wrote them in.
    events.sort(key=lambda e: e[0])
    return header, events


# The header's names of the schedule's figures.
HEADER_COUNTS = {"feed": "feed_ticks", "check": "check_ticks", "pause": "pause_ticks",
                 "forward_limit": "forward_limit_ticks"}


def schedule_from(header):
    s = Judging()
    counts = {field: int(header[name]) for name, field in HEADER_COUNTS.items() if name in header}
    if "tick" in header:
        counts["tick_usec"] = round(float(header["tick"]) * 1e6)
    s.schedule = dataclasses.replace(s.schedule, **counts)
    for name in ("margin", "stub_delay", "launch_delay", "stamp_slack"):
        if name in header:
            setattr(s, name, float(header[name]))
    if "launch_ticks" in header:
        s.launch_ticks = int(header["launch_ticks"])
    s.mode = header.get("mode", s.mode)
    s.console = header.get("console") == "yes"
    return s


def episodes_of(events):
    """Splits the events at the driver's episode lines. Each episode keeps
    the control clock's feeds of its own time (in a VM the clock starts
    anew with every boot)."""
    episodes = []
    current = None
    storm_from = None
    # The control clock's record since its last opening, shared by the
    # episodes it runs through (one in a VM, all in the sandbox).
    control = []
    for t, src, ev, args in events:
        if src == "control":
            if ev == "open":
                control = [("open", t)]
                if current is not None:
                    current.control_events = control
            elif ev == "byte":
                control.append(("byte", 0, t))
                if current is not None:
                    current.control.append(t)
            elif ev == "close":
                control.append(("close", t))
            continue
        if src == "driver" and ev == "episode":
            current = Episode(number=int(args[0]) if args else len(episodes) + 1)
            current.control_events = control
            episodes.append(current)
        if current is None:
            continue
        e = current
        e.events.append((t, src, ev, args))
        if src == "wdt":
            {"open": e.opens, "byte": e.feeds, "close": e.closes}.get(ev, []).append(t)
        elif src == "reboot":
            if ev == "launch":
                e.launches.append(t)
            else:
                e.reboots.append(t)
                e.reboot_args.append(args)
        elif src == "console":
            e.console.append((t, ev))
        elif src == "server":
            if ev == "start":
                e.servers.append({"pid": args[0] if args else "", "start": t, "death": None})
            elif ev == "usr1":
                e.server_usr1.append(t)
        elif src == "reset":
            e.resets.append(t)
        elif src == "killall":
            if ev == "start":
                e.forwardings.append({"start": t, "end": None, "pid": args[0] if args else "",
                                      "mode": args[1] if len(args) > 1 else ""})
            elif ev == "end":
                pid = args[0] if args else ""
                for f in reversed(e.forwardings):
                    if f["pid"] == pid and f["end"] is None:
                        f["end"] = t
                        break
        elif src == "driver":
            if ev in ("usr1", "usr2"):
                (e.usr1 if ev == "usr1" else e.usr2).append(t)
                e.signal_windows.append((t, t))
            elif ev in ("storm-start", "burst-start"):
                storm_from = t
            elif ev in ("storm-end", "burst-end"):
                # args: SIGUSR1s and SIGUSR2s sent
                if len(args) >= 2 and int(args[1]) > 0 and storm_from is not None:
                    e.usr2_windows.append((storm_from, t))
                if storm_from is not None:
                    e.signal_windows.append((storm_from, t))
                storm_from = None
            elif ev.endswith("kill-sent"):
                for srv in e.servers:
                    if srv["death"] is None and (not args or srv["pid"] == args[0]):
                        srv["death"] = t
                if ev == "kill-sent":
                    e.kill_sent = t
            elif ev == "server-stopped":
                e.server_stops.append((t, None))
            elif ev == "server-continued" and e.server_stops:
                e.server_stops[-1] = (e.server_stops[-1][0], t)
            elif ev == "stop-sent":
                e.stop_sent = t
                e.signal_windows.append((t, t))
            elif ev == "daemon-exit":
                e.exit_at = t
                e.exit_status = args[0] if args else ""
            elif ev == "kill-reaped":
                e.kill_reaped = t
            elif ev == "gave-up":
                e.gave_up = t
            elif ev == "end":
                e.variant = args[0] if args else ""
            elif ev == "action":
                name = args[0] if args else "?"
                e.actions[name] = e.actions.get(name, 0) + 1
    return episodes


# Console lines the judge follows, by the text they hold: the daemon's
# failure reports and uptime line, and the stub server's SIGUSR1 (in the
# VM; the sandbox's stub server writes a record of its own).
CONSOLE_LINES = (("qxserver die!", "console die-reboot"), ("qxserver die.", "console die"),
                 ("System up time", "console uptime"), ("qxserver: got SIGUSR1", "server usr1"))


def console_items(text):
    """What a console says, in its order, its lines made whole as a
    terminal shows them (qxtest.console): ("mark", time, words) for each
    "QXT <time> <words>" record, found anywhere in its line (another
    writer's unended line may run into it), and ("line", time, event) for
    each line the judge follows (CONSOLE_LINES), at the time of the record
    before it; ("text", time, line) for the rest."""
    last = 0.0
    for _, line in qxconsole.whole_lines((None, piece) for piece in text.splitlines()):
        head, records = qxconsole.split_records(line, "QXT")
        for needle, event in CONSOLE_LINES:
            if needle in head:
                yield "line", last, event
                break
        else:
            if head.strip():
                yield "text", last, head
        for r in records:
            if r.time is None or not r.event:
                continue
            last = r.time
            yield "mark", last, [r.event] + r.words


def sandbox_console_events(console):
    """Event lines of the sandbox's console: the daemon's reports and the
    soak's reboot's start, placed by the driver's markers."""
    out = []
    for kind, t, what in console_items(console):
        if kind == "line" and what.startswith("console "):
            out.append(f"{t:.6f} {what}")
        elif kind == "mark" and what[0] == "reboot-launch":
            out.append(f"{t:.6f} console launch")
    return out


def vm_events(console, qmp, offset, episode=1):
    """Event lines of one VM episode from its console (the "QXT <uptime>"
    markers of the init, the soak, the stub killall and the observer, the
    daemon's and the stub server's lines, and the kernel's) and QEMU's
    machine events; times are the guest's uptime plus OFFSET, since every
    episode boots anew."""
    out = []
    last = 0.0
    for kind, t, what in console_items(console):
        if kind == "text":
            if "softdog: Initiating system reboot" in what:
                m = what.split("]", 1)[0].lstrip("[ ")
                try:
                    t = float(m)
                except ValueError:
                    pass
                out.append(f"{t + offset:.6f} reset {what.split(']', 1)[-1].strip().replace(' ', '_')}")
            elif "qxserver: running as" in what:
                out.append(f"{t + offset:.6f} server start {what.split()[-1]}")
            continue
        if kind == "line":
            out.append(f"{t + offset:.6f} {what}")
            continue
        last = t
        name, rest = what[0], what[1:]
        evs = []
        if name == "wdt-open":
            evs = ["wdt open"]
        elif name == "wdt-write":
            evs = ["wdt byte 00"]
        elif name == "wdt-close":
            evs = ["wdt close"]
        elif name == "soakctl-open":
            evs = ["control open"]
        elif name == "soakctl-write":
            evs = ["control byte 00"]
        elif name == "init-term":
            evs = ["reboot run init-term", "console launch"]
        elif name == "killall":
            evs = ["killall " + " ".join(rest)]
        elif name == "soak" and rest and rest[0] != "episode":
            evs = ["driver " + " ".join(rest)]
        elif name == "boot":
            # The episode starts with the boot, before the daemon opens.
            evs = [f"driver episode {episode}"]
        out += [f"{t + offset:.6f} {ev}" for ev in evs]
    if '"event": "WATCHDOG"' in qmp:
        out.append(f"{last + offset:.6f} reset qemu-watchdog-event")
    return out, last


class TickClock:
    """Tick of the daemon's loop at a time, read from its device record:
    the opening is tick 1 (the first pass starts), feed k is tick 50k.
    Between two records the tick is interpolated; its bounds widen with how
    far that stretch departs from the schedule, and never leave the two
    records' ticks. A stamp shared by several feeds (the recorder read
    them at once) says only that all of them were written by then: before
    it the tick may be as high as its last feed's."""

    def __init__(self, sched, opened, feeds):
        self.s = sched
        self.times = [opened] + list(feeds)
        self.ticks = [1] + [sched.schedule.feed_ticks * (k + 1) for k in range(len(feeds))]

    def bounds(self, t):
        """(low, estimate, high) tick of the pass running at time T."""
        s = self.s
        i = bisect.bisect_right(self.times, t) - 1
        if i < 0:
            return 1, 1, 1
        if i == len(self.times) - 1:
            # Past the last record: at most as many ticks as the nominal
            # tick allows (ticks are at least that long unless signals cut
            # the sleeps short), at least none.
            k = self.ticks[i]
            est = k + (t - self.times[i]) / s.schedule.tick
            return k, est, est + 3
        ta, tb = self.times[i], self.times[i + 1]
        ka, kb = self.ticks[i], self.ticks[i + 1]
        span = tb - ta
        nominal = (kb - ka) * s.schedule.tick
        est = ka + (kb - ka) * ((t - ta) / span if span > 0 else 1.0)
        spread = 3 + (kb - ka) * abs(span - nominal) / max(span, nominal)
        last = bisect.bisect_right(self.times, tb) - 1
        high = self.ticks[last] if last > i + 1 else min(kb, est + spread)
        return max(ka, est - spread), est, high

    def low(self, t):
        return self.bounds(t)[0]

    def high(self, t):
        return self.bounds(t)[2]


def control_lateness(sched, ep, a=None, b=None):
    """How late the control clock was over A..B (s, at least 0; open ends
    mean its whole record): timing.Control's lateness, the most any of
    its feed gaps overlapping that window certainly exceeds the schedule. A record
    that does not reach back to the clock's opening starts at its first
    feed."""
    return timing.lateness_across(timing.control_of_events(sched.schedule, ep.control_events), 1, a, b)


def blocked_intervals(sched, clock, ep, lateness):
    """Check ticks no check may begin at, as two lists of inclusive tick
    ranges: the least the records allow, and the most. The daemon sees a
    forwarding return when the stub killall's shell and the daemon's child
    have exited after its end record, as late as the stub's delay and the
    control's lateness then (LATENESS(a, b)): in time, not ticks, since
    ticks that signals cut short pass in microseconds."""
    least, most = [], []
    for f in ep.forwardings:
        fork_lo = clock.low(f["start"] - sched.stub_delay)
        fork_hi = clock.high(f["start"])
        limit = sched.schedule.forward_limit_ticks
        limit_lo, limit_hi = fork_lo + limit, fork_hi + limit + 1
        if f["end"] is not None:
            ret_lo = min(clock.low(f["end"]), limit_lo)
            seen = f["end"] + sched.stub_delay + lateness(f["end"], f["end"] + sched.stub_delay)
            ret_hi = min(clock.high(seen) + 2, limit_hi)
        else:
            ret_lo, ret_hi = limit_lo, limit_hi
        end_lo, end_hi = ret_lo + sched.schedule.pause_ticks, ret_hi + sched.schedule.pause_ticks
        # A SIGUSR2 served after the pause started ends it. One sent one
        # by one is served within a tick or two of being sent; one in a
        # storm may be served anywhere in it, or dropped with a full ring.
        for t in ep.usr2:
            lo, hi = clock.low(t), clock.high(t) + 2
            if hi >= ret_lo:
                end_lo = min(end_lo, max(lo, ret_lo))
            if lo >= ret_hi:
                end_hi = min(end_hi, hi)
        for a, b in ep.usr2_windows:
            lo, hi = clock.low(a), clock.high(b) + 2
            if hi >= ret_lo:
                end_lo = min(end_lo, max(lo, ret_lo))
        least.append((fork_hi + 1, max(fork_hi + 1, end_lo)))
        most.append((fork_lo, end_hi + 1))
    return least, most


def first_free_check(sched, after, intervals):
    t = -(-int(after) // sched.schedule.check_ticks) * sched.schedule.check_ticks
    if t < after:
        t += sched.schedule.check_ticks
    t = max(t, sched.schedule.check_ticks)
    while any(a <= t <= b for a, b in intervals):
        t += sched.schedule.check_ticks
    return t


def daemon_end(ep):
    """When the daemon was last seen at work: its reboot, its closing of
    the device, its exit or the driver's giving up, whichever came first."""
    ends = ep.reboots[:1] + ep.closes[:1] + [t for t in (ep.exit_at, ep.gave_up) if t is not None]
    return min(ends) if ends else None


def forwarding_faults(sched, clock, ep, lateness):
    """Every SIGUSR1 sent one by one is forwarded once the forwarding or
    the pause it arrived in is over, unless the daemon ends first; no
    forwarding starts while another one runs or its pause does. The stub
    killall's start record may lag its start by the stub's delay and the
    control's lateness then (LATENESS(a, b)): a process started on a busy
    machine runs late."""
    out = []
    least, most = blocked_intervals(sched, clock, ep, lateness)
    starts = [(clock.low(f["start"] - sched.stub_delay - lateness(f["start"] - sched.stub_delay, f["start"])),
               clock.high(f["start"])) for f in ep.forwardings]
    # A forwarding's start record comes after its fork, and a sound
    # daemon forks only once the one before and its pause are over: a
    # record that even at its latest tick is inside them is a second
    # forwarding, however close to the first it came.
    for i, (lo, hi) in enumerate(starts):
        for j in range(i):
            a, b = least[j]
            if hi < b - 1:
                out.append(f"forwarding started at {ep.forwardings[i]['start']:.3f} (tick {lo:.0f}..{hi:.0f}) "
                           f"while the one of {ep.forwardings[j]['start']:.3f} or its pause ran "
                           f"(ticks {a:.0f}..{b:.0f})")
    end = daemon_end(ep)
    for t in ep.usr1:
        sent = clock.high(t)
        # Due once what runs at its arrival (a forwarding and its pause, at
        # their latest) is over, and a few passes for the serving.
        due = max([sent] + [b for a, b in most if a <= sent <= b]) + 3
        if end is not None and clock.low(end) <= due:
            continue
        if not any(f["start"] >= t - sched.stub_delay and lo <= due
                   for f, (lo, _) in zip(ep.forwardings, starts)):
            out.append(f"SIGUSR1 sent at {t:.3f} (tick {sent:.0f}) was not forwarded by tick {due:.0f}")
    return out


def server_faults(sched, ep):
    """Every forwarding that returned while a server ran reached it: the
    stub server recorded a SIGUSR1 of its own after the forwarding's start
    (one each, unless the server was stopped meanwhile and got them as
    one). A server killed within a feed period of the return may have died
    before it ran to record it."""
    out = []
    # Only forwardings signal the server, one SIGUSR1 each: never more of
    # its records than forwardings started before them (a stopped server
    # may take several as one, so fewer is no fault).
    starts = sorted(f["start"] for f in ep.forwardings)
    for n, r in enumerate(ep.server_usr1, 1):
        sent = bisect.bisect_right(starts, r)
        if n > sent:
            out.append(f"the server's SIGUSR1 number {n} at {r:.3f} came from {sent} forwarding(s) "
                       f"started by then: a forwarding signalled it more than once")
            break
    grace = sched.schedule.feed
    used = set()
    for f in ep.forwardings:
        if f["end"] is None:
            continue
        srv = next((s for s in ep.servers if s["start"] <= f["start"]
                    and (s["death"] is None or s["death"] > f["end"] + grace)), None)
        if srv is None:
            continue
        until = srv["death"] if srv["death"] is not None else float("inf")
        stopped = any(a <= f["end"] and (b is None or b >= f["start"]) for a, b in ep.server_stops)
        found = [i for i, r in enumerate(ep.server_usr1)
                 if f["start"] <= r < until and (stopped or i not in used)]
        if found:
            used.add(found[0])
        else:
            out.append(f"the forwarding of {f['start']:.3f} returned at {f['end']:.3f} while server "
                       f"{srv['pid']} ran, which never got its SIGUSR1")
    return out


# The daemon's console lines when the server is gone, in their order, and
# then the reboot's start.
FAILURE_LINES = ["die", "die-reboot", "uptime", "launch"]


def ending_faults(sched, ep, lateness):
    """One reboot, and the exit after it (no feed), with the failure reports
    and the uptime line on the console before it and never while the
    server lived; after a stop (SIGTERM, SIGINT) the device closed within
    a pass, nothing fed after it, no reboot, exit status 0."""
    out = []
    if len(ep.reboots) > 1:
        out.append(f"{len(ep.reboots)} reboots: at " + ", ".join(f"{t:.3f}" for t in ep.reboots))
    launch = ep.launches[0] if ep.launches else (ep.reboots[0] if ep.reboots else None)
    if launch is not None:
        if ep.gave_up is not None:
            out.append(f"the daemon had not exited {ep.gave_up - launch:.3f} s after its reboot")
        elif ep.exit_at is not None and ep.exit_status != "0":
            out.append(f"the daemon exited with status {ep.exit_status} after its reboot, not 0")
        # The reboot inherits the device, so that the watchdog stays armed
        # until the system goes down: the sandbox's stub records whether
        # its process held it (in the VM init reboots without a record).
        for t, args in zip(ep.reboots, ep.reboot_args):
            if "wdt_fd=no" in args:
                out.append(f"the reboot of {t:.3f} ran without the device (wdt_fd=no): "
                           f"the daemon closed it before the reboot's exec")
        # The driver sees the exit only when it next waits; a daemon still
        # at work feeds.
        fed = [t for t in ep.feeds if t > launch + sched.stamp_slack]
        if fed:
            out.append(f"fed at {fed[0]:.3f}, after the reboot's launch at {launch:.3f}")
    if sched.console:
        killed = ep.kill_sent if ep.kill_sent is not None else float("inf")
        for t, what in ep.console:
            if t < killed and what != "launch":
                out.append(f"failure report '{what}' on the console at {t:.3f} while the server lived")
        if ep.reboots:
            seen = [what for t, what in ep.console if t >= killed]
            if seen != FAILURE_LINES:
                out.append(f"console after the kill: {' '.join(seen) or 'nothing'}; "
                           f"want {' '.join(FAILURE_LINES)}")
    if ep.stop_sent is not None:
        t = ep.stop_sent
        if ep.reboots:
            out.append(f"reboot at {ep.reboots[0]:.3f} after the stop at {t:.3f}")
        close = next((c for c in ep.closes if c >= t), None)
        if close is None:
            out.append(f"the device was not closed after the stop at {t:.3f}")
        else:
            late = lateness(t, close)
            if not timing.judge("close", close - t, close - t, sched.schedule.seconds(2), sched.margin, late):
                bound = sched.schedule.seconds(2) + sched.margin + late
                out.append(f"the device closed {close - t:.3f} s after the stop, bound {bound:.3f} s")
        fed = [f for f in ep.feeds if f > t + 2 * sched.schedule.tick + sched.stamp_slack]
        if fed:
            out.append(f"fed at {fed[0]:.3f}, after the stop at {t:.3f}")
        if ep.exit_status != "0":
            out.append(f"the daemon exited with status {ep.exit_status} after the stop, not 0")
    return out


def judge_episode(sched, ep):
    v = Verdict(episode=ep.number, variant=ep.variant)
    period = sched.schedule.feed
    if not ep.opens:
        v.violations.append("the daemon never opened the device")
        return v
    opened = ep.opens[0]
    end_of_life = ep.closes[0] if ep.closes else None
    feeds = [t for t in ep.feeds if end_of_life is None or t <= end_of_life]
    clock = TickClock(sched, opened, feeds)
    reboot = ep.reboots[0] if ep.reboots else None

    control = timing.control_of_events(sched.schedule, ep.control_events)

    def excess_near(a, b, feeds=1):
        return timing.lateness_across(control, feeds, a, b)

    # (1) The feeding kept its schedule: every stretch between two records
    # of the device, and from the last one to the reboot (one tick of
    # check and launch), within the schedule, the margin and the lateness
    # the control clock showed at the same time.
    # Feeds the recorder read at once share its stamp: it was late, and the
    # stamp only says all of them were written by then. Such a group of K
    # is judged as one stretch of K feeds from the record before it, whose
    # every feed period may be as late as the control was.
    marks = [opened] + feeds
    groups = []   # (stamp, feeds in the group, feeds up to its end)
    for t in feeds:
        if groups and groups[-1][0] == t:
            groups[-1] = (t, groups[-1][1] + 1, groups[-1][2] + 1)
        else:
            groups.append((t, 1, (groups[-1][2] if groups else 0) + 1))
    gaps = timing.gaps(sched.schedule, opened, [timing.Span(t, t, n) for t, _, n in groups])
    # How much sooner than the schedule a gap may look: a recorder's late
    # stamp on its first feed, as on the control clock's.
    slack = sched.stamp_slack
    if ep.control_events and ep.control_events[0][0] == "open":
        slack += timing.Control.from_events(sched.schedule, [ep.control_events]).earliness()
    def singles(indices):
        """The gaps at INDICES, in that order, up to the first that ends in
        feeds read at once."""
        out = []
        for j in indices:
            if groups[j][1] > 1:
                break
            out.append(gaps[j])
        return out

    grouped = False
    for i, (g, (t, k, _)) in enumerate(zip(gaps, groups)):
        gap = g.shortest
        if k == 1 and gap > v.worst_gap:
            v.worst_gap, v.worst_gap_at = gap, t
        # The control's record is read only for a gap beyond its margin;
        # a single feed's stamp may be late by what a stretch after it
        # ran short.
        late = 0.0
        if not timing.judge_gap(g, sched.margin):
            late = excess_near(g.prev.hi, t, k)
            if k == 1:
                late += timing.late_stamp(singles(range(i + 1, min(len(gaps), i + 1 + timing.STAMP_RUN))))
        if not timing.judge_gap(g, sched.margin, late):
            bound = g.schedule + sched.margin + late
            v.violations.append(f"feed gap {gap:.3f} s ending at {t:.3f} (bound {bound:.3f} s)"
                                + (f" for {k} feeds read at once" if k > 1 else ""))
        # Never sooner than the schedule either, unless a signal cut a
        # sleep short meanwhile. The earlier feed's stamp may be late: by
        # the slack and by what a stretch before it ran long, and by any
        # amount when the recorder read several at once then; so the gap
        # may have begun that much before it, inside a storm that ended
        # just before the stamp.
        elif not grouped:
            before = singles(range(i - 1, max(-1, i - 1 - timing.STAMP_RUN), -1))
            early = timing.early_allowance(slack, before[::-1])
            if not any(a <= t and b >= g.prev.lo - early for a, b in ep.signal_windows) \
                    and not timing.judge_gap(g, sched.margin, late, early=early):
                v.violations.append(f"feed gap {gap:.3f} s ending at {t:.3f}, shorter than the schedule's "
                                    f"{g.schedule:.3f} s with no signal sent")
        grouped = k > 1
    last = marks[-1]
    launch_at = ep.launches[0] if ep.launches else reboot
    if reboot is not None and launch_at > last:
        # The check follows its feed at once, and so does the launch.
        launch = launch_at - last
        schedule_s, late = sched.schedule.seconds(sched.launch_ticks), excess_near(last, launch_at)
        if not timing.judge("launch", launch, launch, schedule_s, sched.launch_delay, late):
            v.violations.append(f"reboot launched {launch:.3f} s after the check's feed, bound "
                                f"{schedule_s + sched.launch_delay + late:.3f} s "
                                f"({sched.launch_ticks} ticks; at {launch_at:.3f})")
    elif reboot is None:
        stop = ep.gave_up if ep.gave_up is not None else end_of_life
        if stop is not None and not timing.judge_gap(timing.gaps(sched.schedule, last, [], stop, from_open=False)[0],
                                                     sched.margin, excess_near(last, stop)):
            v.violations.append(f"no feed for {stop - last:.3f} s before the end at {stop:.3f}")

    for t in ep.resets:
        if reboot is None or t < reboot:
            v.violations.append(f"watchdog reset at {t:.3f}" +
                                (" before the server was killed" if ep.kill_sent is None or t < ep.kill_sent else " instead of the daemon's reboot"))

    v.violations += forwarding_faults(sched, clock, ep, excess_near)
    v.violations += server_faults(sched, ep)
    v.violations += ending_faults(sched, ep, excess_near)

    if ep.kill_sent is None:
        if reboot is not None:
            v.violations.append(f"reboot at {reboot:.3f} while the server lived (it was never killed)")
        return v
    if reboot is not None and reboot < ep.kill_sent:
        v.violations.append(f"reboot at {reboot:.3f} while the server lived (killed at {ep.kill_sent:.3f})")
        return v

    # (2) The entitled check.
    death_lo = clock.low(ep.kill_sent)
    death_hi = clock.high(ep.kill_reaped if ep.kill_reaped is not None else ep.kill_sent) + 1
    least, most = blocked_intervals(sched, clock, ep, excess_near)
    earliest = first_free_check(sched, death_lo, least)
    latest = first_free_check(sched, death_hi, most)
    v.entitled = (earliest, latest)
    span_ticks = latest - death_lo
    # Each feed period of the stretch may be as late as the control clock's
    # latest there.
    lateness = excess_near(ep.kill_sent, reboot, span_ticks / sched.schedule.feed_ticks)
    schedule_s = sched.schedule.seconds(span_ticks + 2)
    time_bound = schedule_s + sched.margin + sched.stub_delay + lateness

    if reboot is None:
        waited = (ep.gave_up or end_of_life or last) - ep.kill_sent
        v.violations.append(
            f"no reboot: the server was killed at {ep.kill_sent:.3f}, the daemon was entitled by check tick "
            f"{latest} (within {time_bound:.2f} s), waited {waited:.2f} s")
        return v
    v.kill_to_reboot = reboot - ep.kill_sent
    # A feed's record may lag the reboot's by a moment; the next feed is a
    # whole feed period away.
    n = sum(1 for t in feeds if t <= reboot + 0.25 * period)
    tick = n * sched.schedule.feed_ticks
    v.rebooted_at = tick
    if tick % sched.schedule.check_ticks != 0:
        v.violations.append(
            f"reboot at {reboot:.3f} after {n} feeds, which is not a check's tick (feeds off the schedule)")
    elif tick > latest:
        v.violations.append(
            f"late reboot: at check tick {tick}, entitled by check tick {latest} (kill at {ep.kill_sent:.3f})")
    elif tick < earliest:
        v.violations.append(
            f"reboot at check tick {tick} inside an earned pause: the first check entitled was tick {earliest}")
    if not timing.judge("kill to reboot", v.kill_to_reboot, v.kill_to_reboot, schedule_s,
                        sched.margin + sched.stub_delay, lateness):
        v.violations.append(
            f"late reboot: {v.kill_to_reboot:.3f} s after the kill, bound {time_bound:.3f} s")
    return v


@dataclass
class Report:
    seed: str
    mode: str
    verdicts: list
    control_worst_gap: float
    counts: dict
    run_violations: list

    @property
    def violations(self):
        out = list(self.run_violations)
        for v in self.verdicts:
            out += [f"episode {v.episode} ({v.variant}): {x}" for x in v.violations]
        return out


def judge(text):
    header, events = parse(text)
    sched = schedule_from(header)
    episodes = episodes_of(events)
    run_violations = []
    gaps = [g.shortest for ep in episodes if ep.control
            for g in timing.gaps(sched.schedule, ep.control[0], ep.control[1:], from_open=False)]
    ctrl_worst = max(gaps, default=0.0)
    verdicts = [judge_episode(sched, ep) for ep in episodes]
    if not episodes:
        run_violations.append("no episode in the log")
    counts = {}
    for t, src, ev, args in events:
        if src == "driver" and ev == "action":
            counts[args[0]] = counts.get(args[0], 0) + 1
        elif src == "driver" and ev in ("storm-end", "burst-end") and len(args) >= 2:
            counts["signals"] = counts.get("signals", 0) + int(args[0]) + int(args[1])
        elif src == "driver" and ev in ("usr1", "usr2"):
            counts["signals"] = counts.get("signals", 0) + 1
        elif src == "killall" and ev == "start":
            counts["forwardings"] = counts.get("forwardings", 0) + 1
        elif src == "server" and ev == "usr1":
            counts["usr1 at the server"] = counts.get("usr1 at the server", 0) + 1
    return Report(seed=header.get("seed", "?"), mode=sched.mode, verdicts=verdicts,
                  control_worst_gap=ctrl_worst, counts=counts, run_violations=run_violations)


def summary(report, replay=None):
    lines = [f"soak: seed {report.seed}, mode {report.mode}, {len(report.verdicts)} episodes"]
    if report.counts:
        lines.append("events injected: " + ", ".join(f"{k} {v}" for k, v in sorted(report.counts.items())))
    variants = {}
    for v in report.verdicts:
        variants[v.variant] = variants.get(v.variant, 0) + 1
    lines.append("episode endings: " + ", ".join(f"{k or '?'} {n}" for k, n in sorted(variants.items())))
    worst = max(report.verdicts, key=lambda v: v.worst_gap, default=None)
    if worst is not None:
        lines.append(f"worst feed gap {worst.worst_gap:.3f} s (episode {worst.episode}); "
                     f"control clock's worst {report.control_worst_gap:.3f} s")
    k2r = [v.kill_to_reboot for v in report.verdicts if v.kill_to_reboot is not None]
    if k2r:
        lines.append(f"kill to reboot: min {min(k2r):.2f} s, max {max(k2r):.2f} s")
    for v in report.verdicts:
        ent = f"entitled check tick {v.entitled[0]}..{v.entitled[1]}" if v.entitled else "no entitlement"
        k = f"{v.kill_to_reboot:.2f} s" if v.kill_to_reboot is not None else "none"
        lines.append(f"  episode {v.episode:3d} {v.variant:16s} reboot at tick {v.rebooted_at}, {ent}, "
                     f"kill to reboot {k}, worst gap {v.worst_gap:.3f} s"
                     + (f"  VIOLATION x{len(v.violations)}" if v.violations else ""))
    vs = report.violations
    lines.append(f"violations: {len(vs)}")
    lines += ["  " + x for x in vs]
    if vs and replay:
        lines.append("replay: " + replay)
    return "\n".join(lines)

"""Judges a soak's episode log: did the daemon keep its two promises?

  (1) No reset and no reboot while the server lives: the device is fed on
      schedule (no gap beyond the bound) and no reboot runs before the
      server's final kill; in a VM, no watchdog reset at all.
  (2) After the server dies, the reboot comes at the first check the daemon
      is entitled to (after the pauses its forwardings actually earned), not
      later, and not at a check an earned pause covers.

The log holds one line per event, "<time> <source> <event> [args]", merged
from sources that do not depend on each other: the device recorder of the
daemon (wdt) and of the control clock (control), the reboot records
(reboot), the stub killall's start and end records (killall), the stub
server (server), the kernel's and QEMU's watchdog lines (reset) and what the
driver did (driver). Header lines "# key value" give the schedule.

The model counts in ticks of the daemon's loop, read from its own feeds as
the device recorded them: feed k is tick 50k, and the check of tick 600j
comes right after feed 12j. So the feeds a daemon made before its reboot
say which check rebooted. From the killall records and the SIGUSR2s sent the
model derives the ticks no check may begin (a forwarding running, the pause
after it), each with the uncertainty of its time stamps, and from them the
earliest and the latest check the reboot may come at. Times are bounded by
the schedule, a stated margin and the lateness the control clock, a program
with the daemon's schedule and nothing else, showed in the same run.
"""

import bisect
from dataclasses import dataclass, field


@dataclass
class Schedule:
    tick: float = 0.002        # seconds per tick
    feed: int = 50             # ticks per feed
    check: int = 600           # ticks per check
    pause: int = 1800          # ticks of a liveness pause
    forward_limit: int = 600   # ticks until a forwarding counts as returned
    margin: float = 0.05       # stated margin of every time bound, seconds
    stub_delay: float = 0.05   # how long a stub (killall, reboot) may take to log its start
    # Whether the device is a simulated one (the recorder's feeds are the
    # only sign of a reset risk) or a real driver (resets are reported).
    mode: str = "sandbox"

    @property
    def feeds_per_check(self):
        return self.check // self.feed


@dataclass
class Episode:
    number: int
    variant: str = ""
    events: list = field(default_factory=list)   # (t, source, event, args)
    opens: list = field(default_factory=list)
    feeds: list = field(default_factory=list)
    closes: list = field(default_factory=list)
    reboots: list = field(default_factory=list)
    resets: list = field(default_factory=list)
    forwardings: list = field(default_factory=list)  # dicts: start, end, mode, pid
    usr2: list = field(default_factory=list)          # times sent one by one
    usr2_windows: list = field(default_factory=list)  # (from, to) of storms and bursts with SIGUSR2s
    control: list = field(default_factory=list)       # the control clock's feeds meanwhile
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


def schedule_from(header):
    s = Schedule()
    for name in ("tick", "margin", "stub_delay"):
        if name in header:
            setattr(s, name, float(header[name]))
    for name in ("feed", "check", "pause", "forward_limit"):
        if name in header:
            setattr(s, name, int(header[name]))
    s.mode = header.get("mode", s.mode)
    return s


def episodes_of(events):
    """Splits the events at the driver's episode lines. Each episode keeps
    the control clock's feeds of its own time (in a VM the clock starts
    anew with every boot)."""
    episodes = []
    current = None
    storm_from = None
    for t, src, ev, args in events:
        if src == "control":
            if ev == "byte" and current is not None:
                current.control.append(t)
            continue
        if src == "driver" and ev == "episode":
            current = Episode(number=int(args[0]) if args else len(episodes) + 1)
            episodes.append(current)
        if current is None:
            continue
        e = current
        e.events.append((t, src, ev, args))
        if src == "wdt":
            {"open": e.opens, "byte": e.feeds, "close": e.closes}.get(ev, []).append(t)
        elif src == "reboot":
            e.reboots.append(t)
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
            if ev == "usr2":
                e.usr2.append(t)
            elif ev in ("storm-start", "burst-start"):
                storm_from = t
            elif ev in ("storm-end", "burst-end"):
                # args: SIGUSR1s and SIGUSR2s sent
                if len(args) >= 2 and int(args[1]) > 0 and storm_from is not None:
                    e.usr2_windows.append((storm_from, t))
                storm_from = None
            elif ev == "kill-sent":
                e.kill_sent = t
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


def vm_events(console, qmp, offset, episode=1):
    """Event lines of one VM episode from its console (the "QXT <uptime>"
    markers of the init, the soak, the stub killall and the observer, and
    the kernel's lines) and QEMU's machine events; times are the guest's
    uptime plus OFFSET, since every episode boots anew."""
    out = []
    last = 0.0
    for line in console.splitlines():
        p = line.split()
        if len(p) >= 3 and p[0] == "QXT":
            try:
                t = float(p[1])
            except ValueError:
                continue
            last = t
            what, rest = p[2], p[3:]
            ev = None
            if what == "wdt-open":
                ev = "wdt open"
            elif what == "wdt-write":
                ev = "wdt byte 00"
            elif what == "wdt-close":
                ev = "wdt close"
            elif what == "control-write":
                ev = "control byte 00"
            elif what == "init-term":
                ev = "reboot run init-term"
            elif what == "killall":
                ev = "killall " + " ".join(rest)
            elif what == "soak" and rest and rest[0] != "episode":
                ev = "driver " + " ".join(rest)
            elif what == "boot":
                # The episode starts with the boot, before the daemon opens.
                ev = f"driver episode {episode}"
            if ev:
                out.append(f"{t + offset:.6f} {ev}")
        elif "softdog: Initiating system reboot" in line:
            m = line.split("]", 1)[0].lstrip("[ ")
            try:
                t = float(m)
            except ValueError:
                t = last
            out.append(f"{t + offset:.6f} reset {line.split(']', 1)[-1].strip().replace(' ', '_')}")
    if '"event": "WATCHDOG"' in qmp:
        out.append(f"{last + offset:.6f} reset qemu-watchdog-event")
    return out, last


class TickClock:
    """Tick of the daemon's loop at a time, read from its device record:
    the opening is tick 1 (the first pass starts), feed k is tick 50k.
    Between two records the tick is interpolated; its bounds widen with how
    far that stretch departs from the schedule, and never leave the two
    records' ticks."""

    def __init__(self, sched, opened, feeds):
        self.s = sched
        self.times = [opened] + list(feeds)
        self.ticks = [1] + [sched.feed * (k + 1) for k in range(len(feeds))]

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
            est = k + (t - self.times[i]) / s.tick
            return k, est, est + 3
        ta, tb = self.times[i], self.times[i + 1]
        ka, kb = self.ticks[i], self.ticks[i + 1]
        span = tb - ta
        nominal = (kb - ka) * s.tick
        est = ka + (kb - ka) * ((t - ta) / span if span > 0 else 1.0)
        spread = 3 + (kb - ka) * abs(span - nominal) / max(span, nominal)
        return max(ka, est - spread), est, min(kb, est + spread)

    def low(self, t):
        return self.bounds(t)[0]

    def high(self, t):
        return self.bounds(t)[2]


def control_cover(sched, control, a, b):
    """How late the control clock fell over the stretch of its own feeds
    that covers A..B: the last feed at or before A to the first at or
    after B. Whatever held up a program on this schedule between A and B
    falls inside that stretch, wherever the two programs' feeds lie."""
    period = sched.feed * sched.tick
    i = bisect.bisect_right(control, a) - 1
    j = bisect.bisect_left(control, b)
    if i < 0 or j >= len(control) or j <= i:
        # Not covered by the record: the worst the run saw over as long.
        return control_lateness(sched, control, (b - a) / period + 2)
    return max(0.0, control[j] - control[i] - (j - i) * period)


def control_lateness(sched, control, feeds_span):
    """How far behind its schedule the control clock fell, at worst, over
    FEEDS_SPAN consecutive feeds (seconds, at least 0)."""
    period = sched.feed * sched.tick
    if len(control) < 2:
        return 0.0
    m = max(1, min(int(feeds_span), len(control) - 1))
    worst = 0.0
    for i in range(len(control) - m):
        worst = max(worst, control[i + m] - control[i] - m * period)
    return worst


def blocked_intervals(sched, clock, ep):
    """Check ticks no check may begin at, as two lists of inclusive tick
    ranges: the least the records allow, and the most."""
    least, most = [], []
    for f in ep.forwardings:
        fork_lo = clock.low(f["start"] - sched.stub_delay)
        fork_hi = clock.high(f["start"])
        limit_lo, limit_hi = fork_lo + sched.forward_limit, fork_hi + sched.forward_limit + 1
        if f["end"] is not None:
            ret_lo = min(clock.low(f["end"]), limit_lo)
            ret_hi = min(clock.high(f["end"]) + 2, limit_hi)
        else:
            ret_lo, ret_hi = limit_lo, limit_hi
        end_lo, end_hi = ret_lo + sched.pause, ret_hi + sched.pause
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
    t = -(-int(after) // sched.check) * sched.check
    if t < after:
        t += sched.check
    t = max(t, sched.check)
    while any(a <= t <= b for a, b in intervals):
        t += sched.check
    return t


def judge_episode(sched, ep):
    v = Verdict(episode=ep.number, variant=ep.variant)
    control = ep.control
    period = sched.feed * sched.tick
    if not ep.opens:
        v.violations.append("the daemon never opened the device")
        return v
    opened = ep.opens[0]
    end_of_life = ep.closes[0] if ep.closes else None
    feeds = [t for t in ep.feeds if end_of_life is None or t <= end_of_life]
    clock = TickClock(sched, opened, feeds)
    reboot = ep.reboots[0] if ep.reboots else None

    def excess_near(a, b):
        return control_cover(sched, control, a, b)

    # (1) The feeding kept its schedule: every stretch between two records
    # of the device, and from the last one to the reboot (one tick of
    # check and launch), within the schedule, the margin and the lateness
    # the control clock showed at the same time.
    # Feeds the recorder read at once share its stamp: it was late, and the
    # stamp only says all of them were written by then. Such a group of K
    # is judged as one stretch of K feeds from the record before it.
    marks = [opened] + feeds
    i = 1
    while i < len(marks):
        k = 1
        while i + k < len(marks) and marks[i + k] == marks[i]:
            k += 1
        gap = marks[i] - marks[i - 1]
        nominal = ((sched.feed - 1) * sched.tick if i == 1 else period) + (k - 1) * period
        if k == 1 and gap > v.worst_gap:
            v.worst_gap, v.worst_gap_at = gap, marks[i]
        if gap > nominal + sched.margin:
            bound = nominal + sched.margin + excess_near(marks[i - 1], marks[i])
            if gap > bound:
                v.violations.append(f"feed gap {gap:.3f} s ending at {marks[i]:.3f} (bound {bound:.3f} s)"
                                    + (f" for {k} feeds read at once" if k > 1 else ""))
        i += k
    last = marks[-1]
    if reboot is not None and reboot > last:
        # The check follows its feed at once; the launch takes a tick or two.
        launch = reboot - last
        if launch > 2 * sched.tick + sched.margin + sched.stub_delay + excess_near(last, reboot):
            v.violations.append(f"reboot {launch:.3f} s after the last feed, not at a check (at {reboot:.3f})")
    elif reboot is None:
        stop = ep.gave_up if ep.gave_up is not None else end_of_life
        if stop is not None and stop - last > period + sched.margin + excess_near(last, stop):
            v.violations.append(f"no feed for {stop - last:.3f} s before the end at {stop:.3f}")

    for t in ep.resets:
        if reboot is None or t < reboot:
            v.violations.append(f"watchdog reset at {t:.3f}" +
                                (" before the server was killed" if ep.kill_sent is None or t < ep.kill_sent else " instead of the daemon's reboot"))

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
    least, most = blocked_intervals(sched, clock, ep)
    earliest = first_free_check(sched, death_lo, least)
    latest = first_free_check(sched, death_hi, most)
    v.entitled = (earliest, latest)
    span_ticks = latest - death_lo
    span_feeds = span_ticks / sched.feed + 1
    if reboot is not None:
        lateness = control_cover(sched, control, ep.kill_sent, reboot)
    else:
        lateness = control_lateness(sched, control, span_feeds)
    time_bound = (span_ticks + 2) * sched.tick + sched.margin + sched.stub_delay + lateness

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
    tick = n * sched.feed
    v.rebooted_at = tick
    if tick % sched.check != 0:
        v.violations.append(
            f"reboot at {reboot:.3f} after {n} feeds, which is not a check's tick (feeds off the schedule)")
    elif tick > latest:
        v.violations.append(
            f"late reboot: at check tick {tick}, entitled by check tick {latest} (kill at {ep.kill_sent:.3f})")
    elif tick < earliest:
        v.violations.append(
            f"reboot at check tick {tick} inside an earned pause: the first check entitled was tick {earliest}")
    if v.kill_to_reboot > time_bound:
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
    gaps = [b - a for ep in episodes for a, b in zip(ep.control, ep.control[1:])]
    ctrl_worst = max(gaps) if gaps else 0.0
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

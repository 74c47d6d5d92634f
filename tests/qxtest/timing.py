# SPDX-License-Identifier: LicenseRef-Proprietary
"""Feeds as spans, the control's lateness and the judgement of a gap: the
one definition every timing verdict of the tests is made with.

  Span(lo, hi, n=None)    a feed: it happened after LO and by HI (LO == HI
                          from an exact recorder); N is its ordinal when a
                          sampling watcher may miss some
  exact(t)                the span of an exact time (a Span passes through)
  Gap                     two spans and the schedule between them (s):
                          .shortest, .longest, .late, .early, .open
  gaps(schedule, start, feeds, end=None, from_open=True) -> [Gap]
  worst(gaps)             the gap later than its schedule by the most
  Run(opened, feeds, closed), Run.from_events(records)
                          one control's record; records are ("open", t),
                          ("byte", value, t), ("close", t)
  Control(schedule, runs), Control.from_events(schedule, records_per_run)
      .lateness(start=None, end=None), .earliness(), .drift(ticks),
      .bound(schedule_s, margin, start=None, end=None), .summary(start, end)
  tick_lateness(schedule, ticks, start, end)
                          a control stamped at every pass: how far it fell
                          behind across START..END
  judge(what, shortest, longest, schedule_s, margin, lateness=0, early=None)
  judge_gap(gap, margin, lateness=0, early=None, what="feed gap")
  judge_at_least(what, longest, schedule_s, early=0)
                          -> Verdict (true when on time; .text the figures)
  lateness_across(control, feeds, start=None, end=None)
                          how late a stretch of FEEDS feed periods may be
  control_of_events(schedule, events)
                          the Control of one record of events, or None

SCHEDULE arguments are schedule.Schedule objects; times are seconds on one
clock. A gap's shortest possible length is lo_next - hi_prev and its longest
hi_next - lo_prev: it is too long only when even its shortest is, and too
short only when even its longest is, so a watcher's lag is never taken for
the daemon's.

The control is a program with the daemon's schedule and nothing else, run
beside it: how far its gaps certainly exceeded their schedule (the first,
from the open, being first_feed_ticks) is what the machine did to a program
that only sleeps and feeds. A daemon's figure is on time when it is at most
its schedule + a stated margin + the control's lateness in the same run.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Span:
    lo: float
    hi: float
    n: int | None = None


def exact(t):
    """The span of an exact time stamp; a Span is returned as it is."""
    return t if isinstance(t, Span) else Span(float(t), float(t))


@dataclass(frozen=True)
class Gap:
    prev: Span
    next: Span
    ticks: int           # passes of the schedule between the two
    schedule: float      # the same in seconds
    open: bool = False   # no feed ends it: NEXT is where the record stops

    @property
    def shortest(self):
        return self.next.lo - self.prev.hi

    @property
    def longest(self):
        return self.next.hi - self.prev.lo

    @property
    def late(self):
        """How much longer than its schedule it certainly was (may be < 0)."""
        return self.shortest - self.schedule

    @property
    def early(self):
        """How much shorter than its schedule it certainly was (may be < 0);
        an open gap is never early."""
        return float("-inf") if self.open else self.schedule - self.longest


def _ticks(schedule, prev, nxt, from_open):
    """Passes between PREV and NXT; FROM_OPEN when PREV is the open."""
    if from_open:
        return schedule.first_feed_ticks + ((nxt.n - 1) * schedule.feed_ticks if nxt.n else 0)
    if prev.n is not None and nxt.n is not None:
        return (nxt.n - prev.n) * schedule.feed_ticks
    return schedule.feed_ticks


def gaps(schedule, start, feeds, end=None, from_open=True):
    """The gaps from START through FEEDS (times or spans, in order) and,
    with END, the open one from the last feed to END. FROM_OPEN: START is
    the device's open, so the first gap holds first_feed_ticks; otherwise
    START is a window's start and the first gap a whole feed period."""
    spans = [exact(start)] + [exact(f) for f in feeds]
    out = []
    for i, (a, b) in enumerate(zip(spans, spans[1:])):
        ticks = _ticks(schedule, a, b, from_open and i == 0)
        out.append(Gap(a, b, ticks, schedule.seconds(ticks)))
    if end is not None:
        ticks = schedule.first_feed_ticks if from_open and len(spans) == 1 else schedule.feed_ticks
        out.append(Gap(spans[-1], exact(end), ticks, schedule.seconds(ticks), open=True))
    return out


def worst(gap_list):
    """The gap later than its schedule by the most (None for no gaps)."""
    return max(gap_list, key=lambda g: g.late, default=None)


@dataclass
class Run:
    """One control's record: its open (None when not seen), its feeds as
    spans, its close (None while it runs)."""
    opened: Span | None
    feeds: list
    closed: Span | None = None

    @classmethod
    def from_events(cls, records):
        opens = [e[1] for e in records if e[0] == "open"]
        if not opens:
            raise AssertionError("a control never opened its device")
        closes = [e[1] for e in records if e[0] == "close"]
        return cls(exact(opens[0]), [exact(e[2]) for e in records if e[0] == "byte"],
                   exact(closes[-1]) if closes else None)

    def gaps(self, schedule, closed=True):
        """Its gaps, and with CLOSED the one still open at its close."""
        if self.opened is None:
            if not self.feeds:
                return []
            return gaps(schedule, self.feeds[0], self.feeds[1:], self.closed if closed else None,
                        from_open=False)
        return gaps(schedule, self.opened, self.feeds, self.closed if closed else None)


class Control:
    """The controls of one run (one or more side by side), judged against
    SCHEDULE (a schedule.Schedule with the controls' tick)."""

    def __init__(self, schedule, runs):
        self.schedule = schedule
        self.runs = list(runs)

    @classmethod
    def from_events(cls, schedule, records_per_run):
        return cls(schedule, [Run.from_events(r) for r in records_per_run])

    @property
    def feeds(self):
        return [f for run in self.runs for f in run.feeds]

    def gaps(self, closed=True):
        return [g for run in self.runs for g in run.gaps(self.schedule, closed)]

    def lateness(self, start=None, end=None):
        """The most any control gap that overlaps START..END (open ends:
        the whole run) certainly exceeded its schedule; at least 0. The
        gap from the open and the one still open at the close count."""
        start = float("-inf") if start is None else start
        end = float("inf") if end is None else end
        return max([0.0] + [g.late for g in self.gaps() if g.next.hi >= start and g.prev.lo <= end])

    def earliness(self):
        """The most any finished control gap was certainly shorter than its
        schedule; at least 0. The controls sleep their whole schedule, so
        this is the recorder's stamping, never the program."""
        return max([0.0] + [g.early for g in self.gaps(closed=False)])

    def drift(self, ticks):
        """How far the controls' feeding certainly fell behind the schedule
        over TICKS passes: the lag of the last feed seen behind the open
        (or, with the open unknown, behind the first feed seen), per pass,
        times TICKS; the most of any control, at least 0."""
        out = 0.0
        for run in self.runs:
            if not run.feeds:
                continue
            last = run.feeds[-1]
            last_n = last.n or len(run.feeds)
            if run.opened is not None:
                ref, passes = run.opened, self.schedule.first_feed_ticks + (last_n - 1) * self.schedule.feed_ticks
            else:
                first = run.feeds[0]
                ref, passes = first, (last_n - (first.n or 1)) * self.schedule.feed_ticks
            if passes > 0:
                lag = last.lo - ref.hi - self.schedule.seconds(passes)
                out = max(out, lag * ticks / passes)
        return out

    def bound(self, schedule_s, margin, start=None, end=None):
        """(bound, lateness): SCHEDULE_S + MARGIN + the lateness in START..END."""
        late = self.lateness(start, end)
        return schedule_s + margin + late, late

    def summary(self, start=None, end=None):
        text = (f"{len(self.runs)} control(s): {len(self.feeds)} feeds, lateness {self.lateness():.3f} s "
                f"over their run")
        if start is not None or end is not None:
            text += f", {self.lateness(start, end):.3f} s in the window"
        return text


def tick_lateness(schedule, ticks, start, end):
    """How far a control that stamps every pass of its loop (TICKS, its
    times in order from its start) fell behind its schedule across
    START..END: from its last tick at or before START to its first at or
    after END (its first or last tick where it has none); at least 0. A
    stall of the machine anywhere in the window is in that figure, wherever
    the control's passes begin; None without ticks."""
    if not ticks:
        return None
    i = max([k for k, t in enumerate(ticks) if t <= start], default=0)
    j = min([k for k, t in enumerate(ticks) if t >= end], default=len(ticks) - 1)
    return max(0.0, ticks[j] - ticks[i] - schedule.seconds(j - i))


@dataclass(frozen=True)
class Verdict:
    ok: bool
    text: str

    def __bool__(self):
        return self.ok


def judge(what, shortest, longest, schedule_s, margin, lateness=0.0, early=None):
    """WHAT, known to have lasted SHORTEST..LONGEST seconds, is too late
    when even SHORTEST exceeds SCHEDULE_S + MARGIN + LATENESS, and (with
    EARLY) too early when even LONGEST falls short of SCHEDULE_S - EARLY."""
    high = schedule_s + margin + lateness
    measured = f"{shortest:.3f} s" if shortest == longest else f"{shortest:.3f} .. {longest:.3f} s"
    text = (f"{what}: {measured}, bound {high:.3f} s = schedule {schedule_s:.3f} + margin {margin:.3f}"
            f" + control lateness {lateness:.3f}")
    ok = shortest <= high
    if early is not None:
        low = schedule_s - early
        text += f"; at least {low:.3f} s = schedule - {early:.3f}"
        ok = ok and longest >= low
    return Verdict(ok, text)


def judge_gap(gap, margin, lateness=0.0, early=None, what="feed gap"):
    """judge() of one gap; an open gap is judged only for being late."""
    return judge(what, gap.shortest, gap.longest, gap.schedule, margin, lateness,
                 None if gap.open else early)


# How many feed periods in a row a recorder kept from the processor is
# taken to stamp late, at most: under the soak's heaviest load (its own CPU
# hogs beside twice as many hogs as processors, the fast build's 0.1 s
# periods) one was seen late over two.
STAMP_RUN = 3


def early_allowance(slack, before):
    """How much shorter than its schedule a gap may look with the program
    on time: SLACK (the recorder's stamping, as the controls show it), and
    as much as any stretch of the gaps BEFORE it (the latest last; the
    last STAMP_RUN count) that ends at its start ran longer than its
    schedule. A recorder that stamps a feed late lengthens the stretches
    that end at that feed as much as it shortens the ones that begin
    there, so a short gap after a long stretch is a late stamp; a program
    that feeds early shortens a gap with no long stretch before it."""
    out = total = 0.0
    for g in reversed(list(before)[-STAMP_RUN:]):
        total += g.late
        out = max(out, total)
    return slack + out


def late_stamp(after):
    """How much longer than its schedule a gap may look with the program
    on time: as much as any stretch of the gaps AFTER it (the earliest
    first; the first STAMP_RUN count) that begins at its end ran short of
    its schedule. The same late stamp as in early_allowance, seen from the
    gap before the feed; and sound whatever the recorder did, since a
    program that sleeps its whole schedule makes every stretch after a
    feed at least its schedule long: a long gap with no short stretch
    after it is the program's own."""
    out = total = 0.0
    for g in list(after)[:STAMP_RUN]:
        total += g.early
        out = max(out, total)
    return out


def judge_at_least(what, longest, schedule_s, early=0.0):
    """WHAT, known to have lasted at most LONGEST seconds, is too early when
    even LONGEST falls short of SCHEDULE_S - EARLY. For a span with no
    upper bound (a wait that must cover a schedule): a busy machine only
    lengthens it, so no lateness enters."""
    low = schedule_s - early
    return Verdict(longest >= low, f"{what}: {longest:.3f} s, at least {low:.3f} s = schedule {schedule_s:.3f}"
                                   f" - {early:.3f}")


# The soak's judge (tests/soak/soakcheck.py): a stretch of several feed
# periods, and the control that stands beside a log of events.

def lateness_across(control, feeds, start=None, end=None):
    """How late a stretch as long as FEEDS feed periods may be (FEEDS below
    one counts as one): each of its periods as late as the control's
    latest gap in START..END, since a machine that delays one sleep may
    delay each. CONTROL None (no control record) gives 0."""
    if control is None:
        return 0.0
    return control.lateness(start, end) * max(1.0, feeds)


def control_of_events(schedule, events):
    """The Control of one record of events (("open", t), ("byte", value, t),
    ("close", t)), None when it holds no feed; a record that does not reach
    back to the control's open starts at its first feed, taken as the open."""
    events = list(events)
    if not any(e[0] == "byte" for e in events):
        return None
    if events[0][0] != "open":
        events[0] = ("open", events[0][-1])
    return Control.from_events(schedule, [events])

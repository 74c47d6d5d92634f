# SPDX-License-Identifier: LicenseRef-Proprietary
"""The end-to-end tests' case class: the built daemon run in the sandbox
(qxtest.sandbox) and what it did judged, the timing by qxtest.timing.

A scenario is a shell script run inside tests/sandbox/run after the prelude
(tests/qxtest/prelude.sh: start_server, start_daemon, wait_for, ...);
SandboxCase.sandbox runs it and returns the sandbox's records as a Result.
The figures a test expects come from SCHEDULE, the build's schedule.
"""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from qxtest import console, timing  # noqa: E402
from qxtest.sandbox import FAST, SHIPPED, SOURCE, STAMP_SLACK, RunFailed, Sandbox  # noqa: E402,F401

SANDBOX = Sandbox.from_env()
EMULATOR = SANDBOX.emulator
# The daemon's schedule of each build, as the build read it from
# schedule.h: each figure a test expects is derived from these.
SCHEDULE = {FAST: SANDBOX.schedule(FAST), SHIPPED: SANDBOX.schedule(SHIPPED)}
# Feeds of the fast-tick build up to its first check, which runs right
# after the last of them.
ONE_CHECK = SCHEDULE[FAST].feeds_per_check

# The daemon's trace and error lines as it writes them: groups pid, text,
# func, file, line.
_GROUPS = (r"([0-9]+)", "(.*)", r"(\w+)", r"(\S+)", "([0-9]+)")
TRACE_RE = re.compile("^" + console.daemon_trace(*_GROUPS) + "$")
ERROR_RE = re.compile("^" + console.daemon_error(*_GROUPS, esc="\x1b") + "$")


def driver(name):
    """A driver program of this folder, as the files argument of a run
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
            r = SANDBOX.run(script, **kw)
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
        control's lateness in the window START..END of the same run
        (timing.Control): a loaded machine moves both sides, a stall of
        the daemon's own does not move the bound. Prints the figures."""
        verdict = timing.judge(what, measured, measured, schedule, margin, r.control.lateness(start, end))
        text = f"{verdict.text} ({r.control.summary(start, end)})"
        print("\n" + text)
        self.assertTrue(verdict, text)

    def assertFeedsOnTime(self, r, margin, start=None, end=None, first_after_open=None, early=None):
        """No feed gap of the daemon's in START..END (default: its open to
        its last event) is later than its schedule by more than MARGIN plus
        the control's lateness there; the gap from START to the first feed
        and from the last feed to END count too, so a missing feed is a late
        one. The first gap's schedule is first_feed_ticks when START is the
        open (FIRST_AFTER_OPEN, default: whether START was left out), else
        feed_ticks. With EARLY, no gap between two feeds (or from the open)
        is shorter than its schedule by more than EARLY either. Returns the
        worst gap's length."""
        opened = r.events("open")[0][1]
        if first_after_open is None:
            first_after_open = start is None
        start = opened if start is None else start
        end = r.wdt[-1][-1] if end is None else end
        feeds = [t for t in (e[2] for e in r.feeds) if start < t < end]
        gaps = timing.gaps(r.control.schedule, start, feeds, end, from_open=first_after_open)
        if early is not None:
            # Every finished gap, the one ending in a feed at END included.
            fed = [t for t in (e[2] for e in r.feeds) if start < t <= end]
            before = []
            for gap in timing.gaps(r.control.schedule, start, fed, from_open=first_after_open):
                verdict = timing.judge_gap(gap, float("inf"), early=timing.early_allowance(early, before),
                                           what=f"feed gap from {gap.prev.lo - opened:.3f} s after the open")
                self.assertTrue(verdict, verdict.text)
                before.append(gap)
        gap = timing.worst(gaps)
        self.assertOnTime(r, gap.shortest, gap.schedule, margin,
                          f"worst feed gap (from {gap.prev.lo - opened:.3f} s after the open)", start, end)
        return gap.shortest

    def assertFeedSchedule(self, r, count=None):
        """Every byte is 0; with COUNT, exactly that many were written."""
        feeds = r.feeds
        self.assertTrue(all(e[1] == 0 for e in feeds), feeds[:5])
        if count is not None:
            self.assertEqual(len(feeds), count, f"feeds: {len(feeds)}")

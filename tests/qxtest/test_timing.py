# SPDX-License-Identifier: LicenseRef-Proprietary
"""The timing judgement on hand-made records, and the schedule as the build
wrote it."""

import os
import unittest

from qxtest import schedule, timing
from qxtest.timing import Span

# A loop of 0.1 s passes feeding every 50, the first after 49: 4.9 s from
# the open, then 5 s apart.
SCHED = schedule.Schedule(tick_usec=100000, feed_ticks=50, check_ticks=600, pause_ticks=1800,
                          forward_limit_ticks=600)


def control(feeds, opened=0.0, closed=None):
    return timing.Control(SCHED, [timing.Run(timing.exact(opened) if opened is not None else None,
                                             [timing.exact(f) for f in feeds],
                                             None if closed is None else timing.exact(closed))])


class ControlTest(unittest.TestCase):
    def test_exact_feeds(self):
        # Opened at 0, fed at 6, 11, 16: the first gap is 6.0 s against
        # 4.9 s, the others on time.
        c = control([6, 11, 16])
        self.assertAlmostEqual(c.lateness(), 1.1)
        self.assertEqual(c.earliness(), 0.0)
        # A window after the first feed holds only the punctual gaps.
        self.assertAlmostEqual(c.lateness(7, 16), 0.0)
        self.assertAlmostEqual(c.lateness(5, 7), 1.1)
        # 1.1 s behind after 149 passes, spread over 1200 of them.
        self.assertAlmostEqual(c.drift(1200), 1.1 * 1200 / 149)
        # The same record from the recorder's events.
        events = [("open", 0.0)] + [("byte", 0, float(t)) for t in (6, 11, 16)]
        self.assertAlmostEqual(timing.Control.from_events(SCHED, [events]).lateness(), 1.1)

    def test_sampled_spans(self):
        # A watcher sampling now and then saw each feed between two samples:
        # only what the spans make certain counts.
        c = timing.Control(SCHED, [timing.Run(Span(0.0, 0.0), [Span(5.8, 6.2), Span(10.9, 11.3),
                                                                Span(15.9, 16.1)])])
        self.assertAlmostEqual(c.lateness(), 0.9)   # 5.8 - 0 - 4.9
        self.assertEqual(c.earliness(), 0.0)        # 11.3 - 5.8 = 5.5 could be on time
        # Feeds the watcher missed: its ordinals say how many passes lie
        # between two it saw.
        missed = timing.Control(SCHED, [timing.Run(Span(0.0, 0.0), [Span(4.9, 5.0, 1), Span(14.9, 15.0, 3)])])
        self.assertEqual([g.ticks for g in missed.gaps()], [49, 100])
        self.assertAlmostEqual(missed.lateness(), 0.0)
        # Open unknown: drift from the first feed seen to the last.
        unopened = timing.Control(SCHED, [timing.Run(None, [Span(4.9, 4.9, 1), Span(15.9, 15.9, 3)])])
        self.assertAlmostEqual(unopened.drift(100), 1.0)

    def test_early_and_stopped(self):
        # A gap shorter than the sleeps it holds is the stamping's delay.
        early = control([4.5, 9.5])
        self.assertAlmostEqual(early.earliness(), 0.4)
        self.assertEqual(early.lateness(), 0.0)
        # A control that stops feeding is late by its open gap at the close.
        stopped = control([4.9], closed=12.0)
        self.assertAlmostEqual(stopped.lateness(), 2.1)
        self.assertEqual(stopped.earliness(), 0.0)

    def test_tick_lateness(self):
        # A control stamped at every 0.1 s pass; 0.5 s lost between 0.3
        # and 0.4. (window start, end, lateness)
        ticks = [0.0, 0.1, 0.2, 0.3, 0.9, 1.0, 1.1]
        cases = [
            (0.0, 0.3, 0.0),    # before the stall
            (0.95, 1.1, 0.0),   # after it
            (0.25, 0.95, 0.5),  # across it, from tick 2 to tick 6
            (0.35, 0.5, 0.5),   # within it: its ticks on both sides
            (-1.0, 5.0, 0.5),   # wider than the record: its first and last
            (0.3, 0.3, 0.0),    # one tick
        ]
        for start, end, late in cases:
            with self.subTest(start=start, end=end):
                self.assertAlmostEqual(timing.tick_lateness(SCHED, ticks, start, end), late)
        # Ticks that came early count as on time.
        self.assertEqual(timing.tick_lateness(SCHED, [0.0, 0.05, 0.1], 0.0, 0.1), 0.0)
        self.assertIsNone(timing.tick_lateness(SCHED, [], 0.0, 1.0))

    def test_never_opened(self):
        with self.assertRaisesRegex(AssertionError, "never opened"):
            timing.Control.from_events(SCHED, [[("byte", 0, 1.0)]])


class JudgeTest(unittest.TestCase):
    def test_gap_table(self):
        # (previous feed, next feed, lateness, early, on time?)
        cases = [
            (Span(0, 0), Span(5.0, 5.0), 0.0, None, True),
            (Span(0, 0), Span(5.1, 5.1), 0.0, None, False),
            # Late by the margin and the control's lateness: on time.
            (Span(0, 0), Span(6.0, 6.0), 0.95, None, True),
            # The watcher's samples: 5.3 .. 5.7 s could be on time.
            (Span(0, 0.4), Span(5.3, 5.7), 0.0, None, True),
            (Span(0, 0.1), Span(5.2, 5.7), 0.0, None, False),
            # Too short only when even its longest is.
            (Span(0, 0.2), Span(4.8, 4.95), 0.0, 0.1, True),
            (Span(0, 0.1), Span(4.7, 4.85), 0.0, 0.1, False),
            (Span(0, 0), Span(4.0, 4.0), 0.0, None, True),
        ]
        for prev, nxt, late, early, ok in cases:
            gap = timing.gaps(SCHED, prev, [nxt], from_open=False)[0]
            with self.subTest(prev=prev, next=nxt, lateness=late, early=early):
                v = timing.judge_gap(gap, 0.05, late, early)
                self.assertEqual(bool(v), ok, v.text)

    def test_a_late_stamp_seen_from_both_sides(self):
        # A late stamp on the middle feed: the gap before it long, the one
        # after it short by as much, the two together on schedule. An
        # early feed: the gap before it on schedule, the one after short.
        cases = [([5.0, 10.05, 15.0], True), ([5.0, 10.0, 14.95], False), ([5.0, 10.02, 14.96], False)]
        for feeds, ok in cases:
            gaps = timing.gaps(SCHED, feeds[0], feeds[1:], from_open=False)
            with self.subTest(feeds=feeds):
                v = timing.judge_gap(gaps[1], 0.05, early=timing.early_allowance(0.01, gaps[:1]))
                self.assertEqual(bool(v), ok, v.text)
        # Seen from the gap before the feed: long by as much as a stretch
        # after it is short (here over two gaps, the recorder late twice);
        # a late feed with full stretches after it is the program's own.
        for feeds, ok in [([5.0, 10.2, 15.2, 19.95], True), ([5.0, 10.2, 15.0], True),
                          ([5.0, 10.2, 15.2, 20.2], False)]:
            gaps = timing.gaps(SCHED, feeds[0], feeds[1:], from_open=False)
            with self.subTest(feeds=feeds):
                v = timing.judge_gap(gaps[0], 0.05, timing.late_stamp(gaps[1:]))
                self.assertEqual(bool(v), ok, v.text)
        # The same over a stretch before: a gap short after two long ones.
        gaps = timing.gaps(SCHED, 0.0, [5.08, 10.15, 15.05], from_open=False)
        self.assertTrue(timing.judge_gap(gaps[2], 0.05, early=timing.early_allowance(0.01, gaps[:2])))
        self.assertEqual((timing.early_allowance(0.01, []), timing.late_stamp([])), (0.01, 0.0))

    def test_window_and_open_gap(self):
        # From the open, the first gap holds 49 passes; from a window's
        # start, a whole period; the open gap at the end is judged only for
        # being late, and a missing feed makes it so.
        from_open = timing.gaps(SCHED, 0.0, [4.9, 9.9], end=10.0)
        self.assertEqual([(g.ticks, g.open) for g in from_open], [(49, False), (50, False), (50, True)])
        self.assertTrue(timing.judge_gap(from_open[-1], 0.05, early=0.1))
        self.assertAlmostEqual(timing.worst(timing.gaps(SCHED, 2.0, [], end=8.0, from_open=False)).late, 1.0)
        self.assertIsNone(timing.worst([]))

    def test_figure_and_text(self):
        v = timing.judge("reboot after the kill", 1.30, 1.30, 1.2, 0.05, 0.02)
        self.assertFalse(v)
        self.assertIn("1.300 s, bound 1.270 s = schedule 1.200 + margin 0.050 + control lateness 0.020", v.text)
        c = control([6, 11, 16])
        self.assertEqual(c.bound(5.0, 0.05, 7, 16), (5.05, 0.0))


class ScheduleTest(unittest.TestCase):
    def test_build_schedule(self):
        build = os.environ["QX_BUILD"]
        raw = schedule.figures(build)
        shipped, fast = schedule.load(build), schedule.load(build, fast=True)
        self.assertEqual(shipped.tick_usec, raw["TICK_USEC"])
        self.assertEqual(fast, shipped.with_tick(raw["FAST_TICK_USEC"]))
        self.assertEqual((shipped.feed_ticks, shipped.check_ticks, shipped.pause_ticks, shipped.forward_limit_ticks),
                         (raw["FEED_TICKS"], raw["CHECK_TICKS"], raw["PAUSE_TICKS"], raw["FORWARD_LIMIT_TICKS"]))
        self.assertEqual(shipped.first_feed_ticks, shipped.feed_ticks - 1)
        self.assertAlmostEqual(fast.pause, raw["PAUSE_TICKS"] * raw["FAST_TICK_USEC"] / 1e6)


class AtLeastTest(unittest.TestCase):
    def test_a_wait_that_must_cover_its_schedule(self):
        # (longest, early, on time): only falling short fails, never a length.
        for longest, early, ok in [(180.0, 0.0, True), (1e6, 0.0, True), (179.9, 0.0, False), (179.9, 0.2, True)]:
            with self.subTest(longest=longest, early=early):
                v = timing.judge_at_least("quiet time", longest, 180.0, early)
                self.assertEqual(bool(v), ok, v.text)
        self.assertEqual(timing.judge_at_least("quiet time", 179.9, 180.0).text,
                         "quiet time: 179.900 s, at least 180.000 s = schedule 180.000 - 0.000")


class SoakTimingTest(unittest.TestCase):
    """What the soak's judge takes from the library: a control from a log's
    events, and the lateness of a stretch of several feed periods."""

    def test_control_of_events_and_lateness_across(self):
        # Opened at 0, fed at 6, 11, 16: 1.1 s late in its first gap, so a
        # stretch of three feed periods there may be 3.3 s late, one of
        # half a period (or none) 1.1 s; later, none at all.
        events = [("open", 0.0)] + [("byte", 0, t) for t in (6.0, 11.0, 16.0)]
        c = timing.control_of_events(SCHED, events)
        for feeds, start, end, want in [(3, 0, 6, 3.3), (0.5, 0, 6, 1.1), (3, 12, 16, 0.0)]:
            with self.subTest(feeds=feeds, start=start):
                self.assertAlmostEqual(timing.lateness_across(c, feeds, start, end), want)
        # A record without its open starts at its first feed; one without
        # feeds is no control, and lends no lateness.
        self.assertAlmostEqual(timing.control_of_events(SCHED, events[1:]).lateness(), 0.1)
        self.assertIsNone(timing.control_of_events(SCHED, [("open", 0.0)]))
        self.assertEqual(timing.lateness_across(None, 3), 0.0)


if __name__ == "__main__":
    unittest.main()

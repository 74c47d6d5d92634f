# SPDX-License-Identifier: LicenseRef-Proprietary
"""Rows 1 and 3 and their kin: the shipped daemon on a console that takes
nothing (bounds and driver as in test_console.py)."""

import unittest

from harness import SHIPPED, TRACE_RE
from test_console import FEED_MARGIN_S, MARGIN_S, ONE_TICK_S, SMALL, ConsoleCase


class StalledConsole(ConsoleCase):
    """Rows 1 and 3 and their kin: the shipped daemon keeps feeding and stops
    on time while its console takes nothing. The feed gaps are counted from
    the device's open to the SIGTERM, the gap still open then included, each
    against its schedule plus 0.2 s plus the control's lateness; the stop to
    the exit against a tick plus 0.4 s plus the control's lateness."""

    ROWS = [
        # (row, console kind, what stalls it)
        ("1: pipe nobody reads, 1,500 SIGUSR2", "pipe"),
        ("FIFO nobody reads, 1,500 SIGUSR2", "fifo"),
        ("3: terminal stopped with XOFF, one SIGUSR2", "pty"),
        ("socket whose reader stops, 1,500 SIGUSR2", "socket"),
        ("regular file, 1,500 SIGUSR2", "file"),
    ]

    def test_feeding_and_stop_keep_their_schedule(self):
        for row, kind in self.ROWS:
            with self.subTest(row):
                r, run, console = self.drive(kind, SHIPPED, "stall")
                marks = run["marks"]
                self.assertEqual(r.status, 0)
                self.assertNotIn("resumed_late", marks, "SIGTERM was acted on only once the console drained")
                self.assertOnTime(r, marks["exit"] - marks["term"], ONE_TICK_S, MARGIN_S, "stop to exit",
                                  marks["term"], marks["exit"])

                feeds = [e[2] for e in r.feeds]
                self.assertGreaterEqual(len([t for t in feeds if marks["stall"] < t < marks["resume"]]), 2,
                                        feeds)
                self.assertFeedsOnTime(r, FEED_MARGIN_S, end=marks["term"])

                if kind in ("pipe", "fifo", "socket"):
                    # It really was full at the stop.
                    self.assertTrue(run["full_at_term"], f"not full at the stop: {run['queued_at_term']} bytes waiting")
                if kind in ("pipe", "fifo"):
                    # And while stalled.
                    self.assertEqual(run["queued_at_stall"], SMALL)
                    self.assertEqual(run["queued_at_term"], SMALL)

                lines = console.decode("utf-8", "replace").split("\n")
                if kind == "file":
                    # Nothing is lost on a console that never stalls.
                    self.assertEqual(console, r.out)
                    stamped = [l for l in lines if l.startswith("[")]
                    self.assertTrue(all(TRACE_RE.match(l) for l in stamped), stamped[:3])
                    self.assertEqual(sum("recv signal 12" in l for l in stamped),
                                     sum("user2 signal." in l for l in stamped))
                    self.assertGreaterEqual(sum("user2 signal." in l for l in stamped), 60)
                    continue
                # Once it drains, the lines sent then come out whole.
                self.assertTrue(run["got_after"], "no line reached the console after it drained")
                after = console[run["after_offset"]:].decode("utf-8", "replace").split("\n")
                whole = [l for l in after if TRACE_RE.match(l) and "user2 signal." in l]
                self.assertTrue(whole, after[:5])
                if kind == "pty":
                    # Line by line: what XOFF held was dropped, not torn.
                    self.assertTrue(all(TRACE_RE.match(l) for l in lines if l.startswith("[")), lines)


if __name__ == "__main__":
    unittest.main()

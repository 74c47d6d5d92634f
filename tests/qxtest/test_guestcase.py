# SPDX-License-Identifier: LicenseRef-Proprietary
"""The VM scenarios' base on hand-made run directories: the command line,
--again reading QEMU's recorded status, the control, a scenario's checks
and the report's exit status."""

import contextlib
import io
import json
import os
import tempfile
import unittest
from unittest import mock

from qxtest import guestcase, timing


class Case(guestcase.GuestCase):
    MARGINS = {"softdog": 10}
    VM_TIMEOUT = "QX_TEST_VM_TIMEOUT"

    def control_runs(self):
        c = timing.Control(self.sched, [timing.Run(None, [timing.exact(t) for t in self.marks("control-write")])])
        return c, c

    def scenario_fed(self):
        # The device fed every 5 s from the first write on.
        w = self.marks("wdt-write")
        self.check_gaps(timing.gaps(self.sched, w[0], w[1:], from_open=False), 1.0, 0.2,
                        what=lambda n: f"time between feeds {n} and {n + 1}")

    def scenario_restart(self):
        # The machine reset right after the check, timed by QEMU's event.
        check, restart = self.mark1("pidfile-open"), self.event_time("SHUTDOWN")
        d = None if check is None or restart is None else restart - check
        self.expect_on_time("time from the check to the restart", d, d, 0, 2)

    def scenario_arrival(self):
        # The same, timed by the kernel line's arrival on the console.
        check, restart = self.mark1("pidfile-open"), self.line_time("reboot: Restarting")
        d = None if check is None or restart is None else restart - check
        self.expect_on_time("time from the check to the restart's line", d, d, 0, 2)

    def scenario_drift(self):
        # A figure with a control figure of its own in place of the run's.
        check = self.mark1("pidfile-open")
        self.expect_on_time("time from the start to the check", check, check, 18.6, 1, lateness=0.3)


class GuestCaseTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        build = os.path.join(tmp.name, "build")
        os.makedirs(build)
        with open(os.path.join(build, "schedule.json"), "w") as f:
            json.dump({"TICK_USEC": 100000, "FAST_TICK_USEC": 2000, "FEED_TICKS": 50, "CHECK_TICKS": 600,
                       "PAUSE_TICKS": 1800, "FORWARD_LIMIT_TICKS": 600}, f)
        self.work = tmp.name
        env = mock.patch.dict(os.environ, {"QX_BUILD": build})
        env.start()
        self.addCleanup(env.stop)

    def judge(self, feeds, status, args=("--again", "fed", "softdog")):
        out = os.path.join(self.work, "runs", "fed-softdog")
        os.makedirs(out, exist_ok=True)
        lines = [f"QXT {t:.2f} wdt-write" for t in feeds] + [f"QXT {t:.2f} control-write" for t in (1, 6, 11)]
        with open(os.path.join(out, "console.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(out, "qemu.status"), "w") as f:
            f.write(f"{status}\n")
        shown = io.StringIO()
        with mock.patch.object(Case, "WORK", self.work), contextlib.redirect_stdout(shown), \
                contextlib.redirect_stderr(shown):
            rc = Case.main(list(args))
        return rc, shown.getvalue()

    def test_again(self):
        # (feeds, QEMU's status, exit status, what the report says)
        cases = [
            ([2, 7, 12], 0, 0, "fed on softdog: wall 0.00 s, 0 failure(s)"),
            ([2, 7, 14], 0, 1, "FAIL: time between feeds 2 and 3: 7.000 s, bound 6.000 s = schedule 5.000 + "
                               "margin 1.000 + control lateness 0.000; at least 4.800 s = schedule - 0.200 "
                               "(control: 3 feeds seen, lateness 0.00 s"),
            ([2, 7, 12], 124, 1, "FAIL: QEMU was stopped at the time limit of 600 s (status 124)"),
            ([2, 7, 12], 1, 1, "FAIL: QEMU failed with status 1"),
        ]
        for feeds, status, rc, text in cases:
            with self.subTest(feeds=feeds, status=status):
                got, shown = self.judge(feeds, status)
                self.assertEqual(got, rc, shown)
                self.assertIn(text, shown)

    def restart(self, reset, control, event=True, scenario="restart"):
        """--again on a run whose check is at uptime 20 and whose machine
        reset RESET s later, the host's clock 1000 s ahead of the uptime and
        the kernel's 1.5 s ahead of it; the control fed at CONTROL."""
        out = os.path.join(self.work, "runs", f"{scenario}-softdog")
        os.makedirs(out, exist_ok=True)
        lines = [(1000 + t, f"QXT {t:.2f} control-write") for t in control]
        lines += [(1020.0, "QXT 20.00 pidfile-open"),
                  (1020 + reset, f"[{21.5 + reset:12.6f}] reboot: Restarting system")]
        with open(os.path.join(out, "console.stamped"), "w") as f:
            f.write("".join(f"{stamp:.6f}\t{line}\n" for stamp, line in lines))
        at = 1020 + reset
        with open(os.path.join(out, "qmp.log"), "w") as f:
            if event:
                f.write(json.dumps({"timestamp": {"seconds": int(at), "microseconds": round(at % 1 * 1e6)},
                                    "event": "SHUTDOWN", "data": {"guest": True, "reason": "guest-reset"}}) + "\n")
        with open(os.path.join(out, "qemu.status"), "w") as f:
            f.write("0\n")
        shown = io.StringIO()
        with mock.patch.object(Case, "WORK", self.work), contextlib.redirect_stdout(shown):
            rc = Case.main(["--again", scenario, "softdog"])
        return rc, shown.getvalue()

    def test_restart_on_the_records_clock(self):
        # The kernel's stamp is 1.5 s ahead and does not count; the bound is
        # 0 + 2 s + the control's lateness (its gap of 5.8 s: 0.8 s).
        cases = [
            (1.9, (1, 6, 11), True, 0, ""),
            (2.5, (1, 6, 11), True, 1, "FAIL: time from the check to the restart: 2.500 s, bound 2.000 s = "
                                       "schedule 0.000 + margin 2.000 + control lateness 0.000"),
            (2.5, (1, 6.8, 11.8), True, 0, ""),
            (1.0, (1, 6, 11), False, 1, "FAIL: time from the check to the restart: not seen"),
        ]
        for reset, control, event, rc, text in cases:
            with self.subTest(reset=reset, control=control, event=event):
                got, shown = self.restart(reset, control, event)
                self.assertEqual(got, rc, shown)
                self.assertIn(text, shown)

    def test_line_arrival_on_the_records_clock(self):
        # A kernel line set against a record by its arrival, its own stamp
        # (1.5 s ahead) left aside; no QEMU event needed. A figure given a
        # lateness of its own is judged by it, not by the run's control.
        cases = [
            ("arrival", 1.9, (1, 6, 11), 0, ""),
            ("arrival", 2.5, (1, 6, 11), 1, "FAIL: time from the check to the restart's line: 2.500 s, bound "
                                            "2.000 s = schedule 0.000 + margin 2.000 + control lateness 0.000"),
            ("arrival", 2.5, (1, 6.8, 11.8), 0, ""),
            # The run's control 0.8 s late would pass it; its own 0.3 s does not.
            ("drift", 1.0, (1, 6, 11.8), 1, "FAIL: time from the start to the check: 20.000 s, bound 19.900 s = "
                                            "schedule 18.600 + margin 1.000 + control lateness 0.300"),
        ]
        for scenario, reset, control, rc, text in cases:
            with self.subTest(scenario=scenario, reset=reset, control=control):
                got, shown = self.restart(reset, control, event=False, scenario=scenario)
                self.assertEqual(got, rc, shown)
                self.assertIn(text, shown)

    def test_command_line(self):
        for args, text in [(("--again", "fed"), "usage: run [--again] SCENARIO DRIVER"),
                           (("--again", "fed", "i6300esb"), "unknown driver i6300esb"),
                           (("--again", "starved", "softdog"), "unknown scenario starved")]:
            with self.subTest(args=args):
                rc, shown = self.judge([2, 7], 0, args)
                self.assertEqual(rc, 2)
                self.assertIn(text, shown)


if __name__ == "__main__":
    unittest.main()

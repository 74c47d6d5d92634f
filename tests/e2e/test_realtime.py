# SPDX-License-Identifier: LicenseRef-Proprietary
"""The shipped daemon, every constant as it goes on a device, in real time.

Every timing bound here is the schedule plus a stated margin plus the
lateness of the control run beside the daemon in the same sandbox
(qxtest.timing.Control): a busy machine delays both, a stall of the daemon's
own delays only the daemon.
"""

import unittest

from harness import SCHEDULE, SHIPPED, STAMP_SLACK, SandboxCase
from test_signals import HELPERS, STORM, storm_checks, traces

SCHED = SCHEDULE[SHIPPED]
TICK = SCHED.tick


class ShippedSchedule(SandboxCase):
    def test_feeds_then_reboots_at_the_first_check_after_the_server_is_gone(self):
        r = self.sandbox(HELPERS + r"""
start_daemon %s
started 30
wait_end 90
""" % SHIPPED, timeout=150, control=SHIPPED)
        self.assertEqual(r.status, 0)
        opened = r.events("open")[0][1]
        times = [e[2] for e in r.feeds]
        self.assertEqual(len(times), SCHED.feeds_per_check)
        # The first byte after first_feed_ticks sleeps, then one every
        # feed_ticks passes: never early (by more than the recorder's
        # stamping slack plus how short it made the controls' gaps look in
        # this run), and late by at most 0.3 s (the work of the passes)
        # plus the control's lateness.
        self.assertFeedsOnTime(r, 0.3, end=times[-1], early=STAMP_SLACK + r.control.earliness())
        # The first check comes right after the last of those feeds, a
        # check period after start, and the reboot goes out at once: within
        # 1 s (starting the shell) plus the control's lateness.
        self.assertEqual(len(r.reboots), 1)
        reboot_time = float(r.reboots[0].split()[1])
        self.assertOnTime(r, reboot_time - times[-1], 0.0, 1.0, "reboot after the check", times[-1], reboot_time)
        self.assertGreater(reboot_time - opened, SCHED.check - 0.5)
        self.assertIn("qxserver die! reboot now...", r.out_text)

    def test_sigterm_two_seconds_in_ends_within_a_tick(self):
        # Stop to close: one tick plus 0.05 s plus the control's lateness.
        r = self.sandbox(HELPERS + r"""
start_server
start_daemon %s
started
sleep 2
monotime >"$S/kill.time"
kill -TERM $DAEMON_PID
wait_daemon
""" % SHIPPED, timeout=60, control=SHIPPED)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.feeds, [])
        self.assertEqual(traces(r), [("recv signal 15", "signal_handler")])
        killed = float(r.file("kill.time"))
        closed = r.events("close")[0][1]
        self.assertOnTime(r, closed - killed, TICK, 0.05, "stop to close", killed, closed)

    def test_sustained_storm(self):
        r = self.sandbox(HELPERS + STORM.format(binary=SHIPPED, seconds=32, after=5.5), timeout=240,
                         control=SHIPPED)
        # On the device's own schedule: no gap beyond the feed period plus
        # one tick of margin plus the control's lateness.
        storm_checks(self, r, TICK)


class ShippedSlowForwarding(SandboxCase):
    def test_a_slow_killall_costs_the_feeding_nothing(self):
        # The command takes 12 s. The feeding keeps its pace meanwhile
        # (from the open to the SIGTERM no gap, the one to the first feed
        # and the one still open at the stop included, beyond the schedule
        # plus 0.2 s plus the control's lateness), a SIGTERM in the middle
        # is acted on within a tick (plus 0.05 s and the control's
        # lateness), and the command still reaches the server after the
        # daemon has gone.
        r = self.sandbox(HELPERS + r"""
slow_killall 12
begin %s
sleep 1
monotime >"$S/usr1.time"
kill -USR1 $DAEMON_PID
sleep 9
monotime >"$S/kill.time"
kill -TERM $DAEMON_PID
wait_daemon
wait_usr1 1
""" % SHIPPED, timeout=120, control=SHIPPED)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        killed = float(r.file("kill.time"))
        self.assertFeedsOnTime(r, 0.2, end=killed)
        closed = r.events("close")[0][1]
        self.assertOnTime(r, closed - killed, TICK, 0.05, "stop to close", killed, closed)
        self.assertGreater(float(r.usr1[0].split()[1]) - float(r.file("usr1.time")), 11.5)

    def test_storm_with_a_slow_killall(self):
        # Every forwarding takes 150 ms; the feeding still never waits: no
        # gap beyond the feed period plus 0.2 s plus the control's lateness.
        r = self.sandbox(HELPERS + "slow_killall 0.15\n" + STORM.format(binary=SHIPPED, seconds=30, after=5.5),
                         timeout=240, control=SHIPPED)
        storm_checks(self, r, 0.2)


if __name__ == "__main__":
    unittest.main()

"""The shipped daemon, every constant as it goes on a device, in real time."""

import unittest

from harness import SHIPPED, SandboxCase
from test_signals import HELPERS, STORM, storm_checks, traces

TICK = 0.1


class ShippedSchedule(SandboxCase):
    def test_feeds_then_reboots_a_minute_after_the_server_is_gone(self):
        r = self.sandbox(HELPERS + r"""
start_daemon %s
started 30
wait_end 90
""" % SHIPPED, timeout=150)
        self.assertEqual(r.status, 0)
        opened = r.events("open")[0][1]
        times = [e[2] for e in r.feeds]
        self.assertEqual(len(times), 12)
        # The first byte after 49 sleeps, then one every 50 passes.
        self.assertGreaterEqual(times[0] - opened, 49 * TICK)
        self.assertLess(times[0] - opened, 49 * TICK + 0.3)
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual(b - a, 50 * TICK)
            self.assertLess(b - a, 50 * TICK + 0.3)
        # The check at tick 600 comes right after the twelfth feed, about
        # 60 s after start, and the reboot goes out at once.
        self.assertEqual(len(r.reboots), 1)
        reboot_time = float(r.reboots[0].split()[1])
        self.assertLess(reboot_time - times[-1], 1.0)
        self.assertGreater(reboot_time - opened, 59.5)
        self.assertIn("qxserver die! reboot now...", r.out_text)

    def test_sigterm_two_seconds_in_ends_within_a_tick(self):
        r = self.sandbox(HELPERS + r"""
start_server
start_daemon %s
started
sleep 2
monotime >"$S/kill.time"
kill -TERM $DAEMON_PID
wait_daemon
""" % SHIPPED, timeout=60)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.feeds, [])
        self.assertEqual(traces(r), [("recv signal 15", "signal_handler")])
        killed = float(r.file("kill.time"))
        closed = r.events("close")[0][1]
        self.assertLess(closed - killed, TICK + 0.05)

    def test_sustained_storm(self):
        r = self.sandbox(HELPERS + STORM.format(binary=SHIPPED, seconds=32, after=5.5), timeout=240)
        # On the device's own schedule: never more than 51 ticks between feeds.
        storm_checks(self, r, 51 * TICK)


class ShippedSlowForwarding(SandboxCase):
    def test_a_slow_killall_costs_the_feeding_nothing(self):
        # The command takes 12 s. The feeding keeps its 5 s pace meanwhile,
        # a SIGTERM in the middle is acted on within a tick, and the
        # command still reaches the server after the daemon has gone.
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
""" % SHIPPED, timeout=120)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        opened = r.events("open")[0][1]
        times = [opened] + [e[2] for e in r.feeds]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(len(r.feeds), 2)
        self.assertLessEqual(max(gaps), 5.2, gaps)
        killed = float(r.file("kill.time"))
        self.assertLess(r.events("close")[0][1] - killed, TICK + 0.05)
        self.assertGreater(float(r.usr1[0].split()[1]) - float(r.file("usr1.time")), 11.5)

    def test_storm_with_a_slow_killall(self):
        # Every forwarding takes 150 ms; the feeding still never waits.
        r = self.sandbox(HELPERS + "slow_killall 0.15\n" + STORM.format(binary=SHIPPED, seconds=30, after=5.5),
                         timeout=240)
        storm_checks(self, r, 5.2)


if __name__ == "__main__":
    unittest.main()

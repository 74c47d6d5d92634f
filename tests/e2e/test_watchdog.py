# SPDX-License-Identifier: LicenseRef-Proprietary
"""The configuration file and the life of the watchdog device."""

import errno
import unittest

from harness import EMULATOR, FAST, SCHEDULE, STAMP_SLACK, WDIOC_SETOPTIONS, SandboxCase, refuse, source_line
from qxtest import timing

# The fast build's schedule. The device's reader stamps each event when it
# wakes, a few ms late at worst on a loaded machine, which can shorten the
# interval measured up to it by as much. The daemon's sleeps are never
# short, but each pass through the loop can run late: on a busy machine a
# wake-up can come a few ms late, so the sleeps of a feed period may add up
# to 0.3 s natively and 0.5 s under valgrind or an emulator, whose every
# pass costs far more. The exact count of sleeps before each feed is checked
# without a clock by SteadyState in test_syscalls.py.
SCHED = SCHEDULE[FAST]
LOOP_MARGIN = 0.5 if EMULATOR else 0.3

CONF_FAILED = "\n =======open watchdog conf failed ===== \n"
BANNER = "\n ===== watchdog start 1111111 =========== \n"
CLOSED_MSG = "======== watchdog=no watch dog closed! =========="

# Runs the daemon with the configuration in files["conf"] (if any); when it
# opens the device, lets it feed N times and stops it with SIGTERM.
RUN_WITH_CONF = r"""
[ -e "$S/files/conf" ] && put_file conf /mnt/nand/watchdog.conf
start_server
start_daemon {binary}
n=0
while kill -0 $DAEMON_PID 2>/dev/null && ! grep -q '^open' "$S/wdt.log" 2>/dev/null; do
    sleep 0.01; n=$((n+1)); [ $n -lt 2000 ] || break
done
if grep -q '^open' "$S/wdt.log" 2>/dev/null; then
    for fd in /proc/$DAEMON_PID/fd/*; do
        [ "$(readlink "$fd")" = /dev/watchdog ] && grep '^flags' /proc/$DAEMON_PID/fdinfo/${{fd##*/}} >"$S/fdflags"
    done
    wait_feeds {feeds}
    kill -TERM $DAEMON_PID
fi
wait_daemon
"""


class NoConfiguration(SandboxCase):
    def test_defaults_to_armed_and_fed(self):
        r = self.sandbox(RUN_WITH_CONF.format(binary=FAST, feeds=3))
        self.assertEqual(r.status, 0)
        # The two notices, then only the trace of the SIGTERM that ended it.
        self.assertTrue(r.out_text.startswith(CONF_FAILED + BANNER), repr(r.out_text))
        rest = r.out_text[len(CONF_FAILED + BANNER):].splitlines()
        self.assertEqual(len(rest), 1, rest)
        self.assertTrace(rest[0], "recv signal 15", "signal_handler", "main.cpp", r.daemon_pid)
        # The device took the enable, so nothing is said about it.
        self.assertEqual(r.err, b"")
        self.assertEnabledOnce(r)

        # Read-write (O_RDWR = 02) and kept across exec (no O_CLOEXEC = 02000000).
        flags = int(r.file("fdflags").split()[1], 8)
        self.assertEqual(flags & 0o3, 0o2)
        self.assertEqual(flags & 0o2000000, 0)

        kinds = [e[0] for e in r.wdt]
        self.assertEqual(kinds[0], "open")
        self.assertEqual(kinds[-1], "close")
        self.assertGreaterEqual(len(r.feeds), 3)
        self.assertFeedSchedule(r)
        # Fast ticks: the first byte comes after first_feed_ticks sleeps,
        # the others feed_ticks apart.
        for n, gap in enumerate(timing.gaps(SCHED, r.events("open")[0][1], [e[2] for e in r.feeds])):
            verdict = timing.judge_gap(gap, LOOP_MARGIN, early=STAMP_SLACK, what=f"feed gap {n}")
            self.assertTrue(verdict, verdict.text)
        self.assertEqual(r.syslog, [])
        self.assertEqual(r.reboots, [])


class ConfigurationTable(SandboxCase):
    ROWS = [
        # (name, file content, disables)
        ("only line", b"watchdog=No\n", True),
        ("lower", b"watchdog=no", True),
        ("none", b"watchdog=none\n", True),
        ("colon", b"watchdog:no\n", True),
        ("blanks around", b"  watchdog = no  \n", True),
        ("later line", b"watchdog=yes\nfoo=bar\nwatchdog=no\n", True),
        ("long line starting with it", b"watchdog=no" + b"x" * 59 + b"\n", True),
        ("63 chars then key", b"y" * 63 + b"watchdog=no\n", True),
        ("62 chars then key", b"y" * 62 + b"watchdog=no\n", False),
        ("upper key", b"WATCHDOG=no\n", False),
        ("yes", b"watchdog=yes\n", False),
        ("bare key", b"watchdog=\n", False),
        ("plural", b"watchdogs=no\n", False),
        ("blank for equals", b"watchdog no\n", False),
        ("empty file", b"", False),
    ]

    def test_table(self):
        line = source_line("qx_watchdog.cpp", CLOSED_MSG)
        for name, content, disables in self.ROWS:
            with self.subTest(name):
                r = self.sandbox(RUN_WITH_CONF.format(binary=FAST, feeds=1), files={"conf": content})
                if disables:
                    self.assertEqual(r.status, 255)
                    lines = r.out_lines
                    self.assertEqual(len(lines), 1, lines)
                    got = self.assertTrace(lines[0], CLOSED_MSG, "read_watchdog_conf", "qx_watchdog.cpp",
                                           r.daemon_pid)
                    self.assertEqual(got, line)
                    self.assertEqual(r.wdt, [])
                    self.assertEqual(r.ioctls, [])
                    self.assertEqual(r.err, b"")
                else:
                    self.assertEqual(r.status, 0)
                    self.assertTrue(r.out_text.startswith(BANNER), repr(r.out_text[:80]))
                    self.assertEqual(len(r.events("open")), 1)
                    self.assertEnabledOnce(r)


class BadConfigurationPaths(SandboxCase):
    """What sits at the configuration path must never hold start-up."""

    CASES = [
        ("fifo without writer", "mkfifo /mnt/nand/watchdog.conf"),
        ("fifo with a silent writer", "mkfifo /mnt/nand/watchdog.conf; sleep 30 >/mnt/nand/watchdog.conf &"),
        ("directory", "mkdir /mnt/nand/watchdog.conf"),
        ("endless zeros", "ln -s /dev/zero /mnt/nand/watchdog.conf"),
        ("terminal", "ln -s /dev/tty /mnt/nand/watchdog.conf"),
    ]

    def test_start_up_goes_on(self):
        for name, setup in self.CASES:
            with self.subTest(name):
                r = self.sandbox(setup + "\n" + RUN_WITH_CONF.format(binary=FAST, feeds=1), timeout=60)
                self.assertEqual(r.status, 0, r.out_text)
                self.assertIn(BANNER, r.out_text)
                self.assertGreaterEqual(len(r.feeds), 1)


class EnableRefused(SandboxCase):
    def test_said_once_and_the_device_still_fed(self):
        # A device that refuses the enable is still held and fed: the
        # refusal is only reported, with the device's reason.
        r = self.sandbox(refuse(WDIOC_SETOPTIONS, errno.EBUSY) + RUN_WITH_CONF.format(binary=FAST, feeds=2))
        self.assertEqual(r.status, 0)
        self.assertEqual(r.err.decode(), "ioctl WDIOC_SETOPTIONS : Device or resource busy\n")
        self.assertEnabledOnce(r)
        self.assertGreaterEqual(len(r.feeds), 2)
        self.assertFeedSchedule(r)


class DeviceMissing(SandboxCase):
    def test_refuses_to_start(self):
        r = self.sandbox("rm -f /dev/watchdog\nstart_daemon %s\nwait_daemon\n" % FAST)
        self.assertEqual(r.status, 255)
        # The notice has no line end of its own; it reaches the console at exit.
        self.assertEqual(r.out_text, CONF_FAILED + BANNER + "watchdog open failed")
        self.assertEqual(r.err, b"")


class RebootUnderWay(SandboxCase):
    def test_no_feed_while_the_marker_exists(self):
        r = self.sandbox(r"""
start_server
mkdir -p /run/qxstd && touch /run/qxstd/reboot
start_daemon %s
started
sleep %.3f
feeds >"$S/feeds.during"
rm /run/qxstd/reboot
wait_feeds 2
kill -TERM $DAEMON_PID
wait_daemon
""" % (FAST, 6 * SCHED.feed))
        self.assertEqual(r.status, 0)
        # Six feed periods without a feed.
        self.assertEqual(r.file("feeds.during").strip(), "0")
        self.assertGreaterEqual(len(r.feeds), 2)
        self.assertFeedSchedule(r)


if __name__ == "__main__":
    unittest.main()

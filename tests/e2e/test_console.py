# SPDX-License-Identifier: LicenseRef-Proprietary
"""A console or log that does not answer, and closed standard descriptors.

Each row runs the daemon in the sandbox on one kind of console (a pipe, a
FIFO, a terminal, a socket, a regular file) that stops taking bytes the way
that kind does in life, or with the log reader stopped and its queue full
(console_driver.py does the running). The bounds come from the schedule,
and each adds the lateness of the control run beside the daemon in the
same sandbox (qxtest.timing.Control), so a busy machine moves both sides and a
stall of the daemon's own still fails:
- no feed gap, from the device's open to the SIGTERM, later than its
  schedule by more than 0.2 s (the work of the passes) while the console
  is stalled;
- the stop acted on within one tick: the daemon has exited at most a
  shipped tick plus a 0.4 s margin (process exit, the emulator) after
  SIGTERM;
- the reboot command launched within one tick of the failed check: at most
  a shipped tick plus the same 0.4 s margin (here for starting the shell) after the
  feed the check follows, and with the console or log still stalled; a pipe
  or socket console is seen full (no room for another byte) before that
  feed, and its bytes waiting do not grow from then to the reboot, so a
  console write that waits would hold up the check;
- once the console drains, later lines come out again, whole.
The rows here use the fast build (the first check comes within seconds); the
stalled-console rows with the shipped build are in test_console_stall.py.
"""

import json
import os
import re
import unittest

from harness import ERROR_RE, FAST, ONE_CHECK, SCHEDULE, SHIPPED, TRACE_RE, SandboxCase
from qxtest.memcheck import native_only

FEED_MARGIN_S = 0.2
# One tick of the shipped build; the fast rows are held to it too, far
# more than a tick of their own.
ONE_TICK_S = SCHEDULE[SHIPPED].tick
MARGIN_S = 0.4
SMALL = 4096   # the stalled pipe's and FIFO's size, as console_driver.py sets it
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console_driver.py")
DIE_TEXTS = ["qxserver die.", "qxserver die! reboot now...", "#########System up time :"]

SCENARIO = r"""
{server}
python3 "$S/files/console_driver.py" {kind} {binary} {plan} {options}
"""


class ConsoleCase(SandboxCase):
    def drive(self, kind, binary, plan, options=""):
        with open(DRIVER, encoding="utf-8") as f:
            driver = f.read()
        script = SCENARIO.format(server="start_server" if plan in ("stall", "line", "shared") else "", kind=kind,
                                 binary=binary, plan=plan, options=options)
        # The shared plan judges no timing; controls would only load the machine.
        control = None if plan == "shared" else binary
        r = self.sandbox(script, files={"console_driver.py": driver}, timeout=200, control=control)
        run = json.loads(r.file("console.json"))
        with open(os.path.join(r.state, "out.all"), "rb") as f:
            console = f.read()
        return r, run, console


@native_only("a timing bound: the daemon slowed down by valgrind would be judged beside a control that is not")
class FailureResponse(ConsoleCase):
    """Rows 2, 4 and 7: the server is gone while the console or the log
    takes nothing; the reboot is launched on time all the same."""

    ROWS = [
        ("2: pipe nobody reads", "pipe", ""),
        ("4: terminal stopped with XOFF", "pty", ""),
        ("socket whose reader stops", "socket", ""),
        ("7: log reader stopped, queue full", "file", "--log-stalled"),
    ]

    def test_reboot_launched_within_one_tick_of_the_check(self):
        for row, kind, options in self.ROWS:
            with self.subTest(row):
                r, run, console = self.drive(kind, FAST, "reboot", options)
                marks = run["marks"]
                self.assertEqual(r.status, 0)
                self.assertNotIn("resumed_late", marks, "the reboot waited for the console or the log")
                self.assertEqual(len(r.reboots), 1, r.reboots)
                launched = float(r.reboots[0].split()[1])
                self.assertIn("wdt_fd=yes", r.reboots[0])
                # The check runs right after its feed.
                self.assertFeedSchedule(r, ONE_CHECK)
                checked = r.feeds[-1][2]
                self.assertOnTime(r, launched - checked, ONE_TICK_S, MARGIN_S, "reboot after the check",
                                  checked, launched)
                if kind in ("pipe", "socket"):
                    self.assertIn("full", marks, "the console never took no more: the check saw no stall")
                    self.assertLess(marks["full"], r.feeds[-1][2], "the console was full only after the check")
                    self.assertEqual(run["queued_at_reboot"], run["queued_at_full"],
                                     "bytes waiting grew after the console was full")

                ours = [rec for rec in r.syslog if "==func:" in rec]
                if options == "--log-stalled":
                    # The log lost the three records (it did not get them
                    # late); the console has them.
                    self.assertGreater(run["filler"], 0)
                    self.assertEqual(ours, [])
                    errors = [l for l in r.out_lines if ERROR_RE.match(l)]
                    self.assertEqual(len(errors), 3, r.out_lines)
                    for line, text in zip(errors, DIE_TEXTS):
                        self.assertIn(text, line)
                else:
                    self.assertEqual(len(ours), 3, r.syslog)


class Buffering(ConsoleCase):
    """A terminal is line-buffered: a signal's line is on it while the daemon
    runs. A pipe is block-buffered: the line waits in the buffer (up to the
    exit flush, with so few lines). Nothing here is a timing bound: the
    terminal's line is waited for up to 2 s, where a block-buffered terminal
    would show it only at the exit."""

    ROWS = [
        ("terminal", "pty", True),
        ("pipe", "pipe", False),
    ]

    def test_one_signal_line_while_running(self):
        for row, kind, at_once in self.ROWS:
            with self.subTest(row):
                r, run, console = self.drive(kind, FAST, "line")
                self.assertEqual(r.status, 0)
                marks = run["marks"]
                if at_once:
                    self.assertIn("seen", marks, "the line came only at the exit")
                    self.assertTrue(run["running_when_seen"])
                else:
                    self.assertNotIn("seen", marks, "a pipe got the line before its buffer was full")
                # Either way the line is there, whole, by the end.
                lines = console.decode("utf-8", "replace").splitlines()
                self.assertEqual(len([l for l in lines if " user2 signal.==func:" in l]), 1, lines)


@native_only("the daemon's wait for a held terminal is 1 ms in each 100 ms: valgrind's slow-down, not the "
             "daemon, would decide which lines are lost")
class SharedTerminal(ConsoleCase):
    """A terminal that another program writes to as well, as a serial
    console is shared with the kernel and the init system. The kernel lets
    one write through at a time and fails a non-blocking write at once
    while another is in progress, although the terminal has room: a daemon
    that does not wait for it loses lines (4-13 of 600 here). Of 300 SIGUSR2,
    each sent once the daemon's window for its waits on the lines of the
    one before is over, both lines are on the terminal, whole. The daemon
    waits for a held terminal at most WAIT_BUDGET_S in that window; so a
    signal may lose a line only where that much went by while its lines
    were written, in the other writer's slow writes (it held the terminal,
    or was kept from the processor while it did) and in the daemon's own
    wait for a processor; or where the signal before lost its last line,
    since the daemon then takes the terminal for stopped and does not wait
    for it again until a line of its own has gone through. On a quiet
    machine neither happens; on a busy one the test can pass a daemon that
    waits too little. Nothing here is a timing bound: each line is waited
    for up to 2 s."""

    WAIT_BUDGET_S = 0.001

    def test_every_line_reaches_a_terminal_another_program_writes_to(self):
        r, run, console = self.drive("pty", FAST, "shared")
        self.assertEqual(r.status, 0)
        lines = console.decode("utf-8", "replace").split("\n")
        ours = [l for l in lines if l.startswith("[")]
        self.assertTrue(all(TRACE_RE.match(l) for l in ours), [l for l in ours if not TRACE_RE.match(l)][:3])
        self.assertEqual(run["sent"], 300)
        self.assertGreater(sum(l.startswith("other writer ") for l in lines), 1000, "the other writer hardly wrote")
        lost = sum(len(missing) for _, missing, *_ in run["lost"])
        self.assertEqual(sum(" recv signal 12==func:" in l or " user2 signal.==func:" in l for l in ours),
                         2 * run["sent"] - lost)
        slow = run["slow_writes"]

        def held(start, end):
            return sum(max(0.0, min(b, end) - max(a, start)) for a, b in slow)

        lost_last = {k for k, missing, *_ in run["lost"] if 1 in missing}

        def explained(k, missing, sent, end, delay):
            if k - 1 in lost_last and missing[0] == 0:
                return True   # lost while the terminal was taken for stopped
            return held(sent, end) + delay >= self.WAIT_BUDGET_S

        unexplained = [(k, missing, round(held(sent, end), 6), round(delay, 6))
                       for k, missing, sent, end, delay in run["lost"] if not explained(k, missing, sent, end, delay)]
        print(f"\nshared terminal: {lost} of {2 * run['sent']} lines lost, {len(slow)} slow writes of the "
              f"other writer, {len(unexplained)} signals' losses without a wait that long", flush=True)
        self.assertEqual(unexplained, [], "(signal, lines lost, the other writer's slow writes and the "
                         "daemon's wait for a processor while it was served, in s) short of the daemon's budget")


class LogRecord(SandboxCase):
    def test_record_is_what_syslog_makes(self):
        """A record is byte for byte what syslog(3) makes of the same text
        (LOG_DAEMON | LOG_ERR, no options), but for the time."""
        r = self.sandbox(r"""
printf '99999\n' >/tmp/qxserver
start_daemon %s
wait_daemon
python3 - "$S/syslog.log" <<'EOF'
import re, sys, syslog
texts = []
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.search(r": (.*)$", line.rstrip("\n"))
    texts.append(m.group(1).encode().decode("unicode_escape"))
syslog.openlog("%s", 0, syslog.LOG_DAEMON)
for text in texts:
    syslog.syslog(syslog.LOG_ERR, text)
EOF
""" % (FAST, FAST))
        self.assertEqual(len(r.syslog), 6, r.syslog)
        stamp = re.compile(r"^<27>[A-Z][a-z][a-z] [ \d]\d \d\d:\d\d:\d\d ")
        for ours, theirs in zip(r.syslog[:3], r.syslog[3:]):
            self.assertRegex(ours, stamp)
            self.assertEqual(stamp.sub("", ours), stamp.sub("", theirs))
            self.assertEqual(ours[:4], theirs[:4])
        self.assertRegex(r.syslog[0], stamp.pattern + FAST + r": qxserver die\.==func:main file:main\.cpp line:\d+\n$")


class ClosedDescriptors(SandboxCase):
    """Rows 8 and 9: started with a standard descriptor closed, the daemon
    opens /dev/null there first, so the device never takes it."""

    ROWS = [
        ("8: standard output closed", '>&- 2>"$S/err"'),
        ("9: standard error closed", '>"$S/out" 2>&-'),
        ("9: standard input closed", '<&- >"$S/out" 2>"$S/err"'),
    ]

    def test_device_never_on_0_1_2(self):
        for row, redirections in self.ROWS:
            with self.subTest(row):
                r = self.sandbox(r"""
printf '99999\n' >/tmp/qxserver
$QX_EMULATOR "$S/prefix/sbin/%s" %s & DAEMON_PID=$!
echo "$DAEMON_PID" >"$S/daemon.pid"
started
for n in 0 1 2; do echo "$n $(readlink /proc/$DAEMON_PID/fd/$n)"; done >"$S/fds"
wait_daemon
""" % (FAST, redirections))
                self.assertEqual(r.status, 0)
                fds = r.file("fds").splitlines()
                self.assertEqual(len(fds), 3, fds)
                for line in fds:
                    self.assertNotIn("watchdog", line)
                # Only keep-alive bytes reached the device, and the reboot
                # command still holds it.
                self.assertFeedSchedule(r, ONE_CHECK)
                self.assertEqual(len(r.reboots), 1, r.reboots)
                self.assertIn("wdt_fd=yes", r.reboots[0])


if __name__ == "__main__":
    unittest.main()

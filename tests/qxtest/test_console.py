# SPDX-License-Identifier: LicenseRef-Proprietary
"""The console reader on consoles as guests printed them."""

import os
import re
import tempfile
import unittest

from qxtest import console

ESC = "\033"


class WholeLines(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("plain lines stay", ["a", "QXT 1.00 boot"], ["a", "QXT 1.00 boot"]),
            ("a kernel message inside our line goes onto its own, ours joined again",
             ["QXT 3.14 wdt-wr[   12.345678] softdog: x", "ite"],
             ["[   12.345678] softdog: x", "QXT 3.14 wdt-write"]),
            ("a kernel message at the line's start is a line already",
             ["[    1.000000] booting"], ["[    1.000000] booting"]),
            ("a status display's rewrite keeps what the terminal shows",
             [f"[  OK  ] Starting x{ESC}[K\r[  OK  ] Started x{ESC}[K"], ["[  OK  ] Started x"]),
            ("the last part held at the end is kept",
             ["tail[    2.000000] msg"], ["[    2.000000] msg", "tail"]),
        ]
        for name, pieces, want in cases:
            with self.subTest(name):
                got = [l for _, l in console.whole_lines((None, p) for p in pieces)]
                self.assertEqual(got, want)

    def test_joined_line_carries_the_stamp_of_its_last_piece(self):
        got = list(console.whole_lines([(1.0, "ab[    5.000000] k"), (2.0, "cd")]))
        self.assertEqual(got, [(1.0, "[    5.000000] k"), (2.0, "abcd")])


class Records(unittest.TestCase):
    def test_found_anywhere_in_a_line(self):
        cases = [
            ("at the start", "QXT 31.14 control-write", [(31.14, "control-write", "")]),
            ("glued onto a flood", "console flooQXT 31.14 control-write", [(31.14, "control-write", "")]),
            ("two in one line", "QXT 1.5 a x  y QXT 2.5 b", [(1.5, "a", "x y"), (2.5, "b", "")]),
            ("no uptime", "QXT observing", [(None, "", "")]),
            ("a longer word is no marker", "QXTX 1.0 a", []),
        ]
        for name, line, want in cases:
            with self.subTest(name):
                got = [(r.time, r.event, r.args) for r in console.find_records(line, "QXT")]
                self.assertEqual(got, want)

    def test_a_console_read_back(self):
        c = console.Console([(100.0, "QXT 1.00 boot"), (101.5, "flooQXT 2.00 wdt-write"),
                             (101.6, "[    2.100000] softdog: Initiating system reboot"),
                             (101.7, ""), (101.8, "banner"), (102.0, "QXT 3.00 wdt-write")])
        self.assertEqual(c.marks("QXT", "wdt-write"), [2.0, 3.0])
        self.assertEqual(c.first("QXT", "boot").stamp, 100.0)
        self.assertIsNone(c.first("QXT", "nothing"))
        self.assertEqual(c.kernel_time("softdog: Initiating"), 2.1)
        self.assertFalse(c.has_kernel("did not stop"))
        self.assertEqual(c.plain_lines(), ["floo", "", "banner"])
        # After a record that begins a line; one run into a line is no start.
        self.assertEqual(c.plain_lines(since=("QXT", "boot")), ["floo", "", "banner"])
        self.assertEqual(c.plain_lines(since=("QXT", "wdt-write")), [])
        self.assertEqual(c.plain_lines(since=("QXT", "nothing")), [])
        self.assertEqual(c.host_time(r"^banner$"), 101.8)
        self.assertEqual(c.clock_offset("QXT"), 99.0)


class DaemonLines(unittest.TestCase):
    def test_line_formats(self):
        trace = "[2027-01-05 02:20:00 123] recv signal 10==func:signal_handler file:main.cpp line:77"
        error = "[ERR:2027-01-05 02:20:00.123 45] \x1b[0;31mqxserver die.\x1b[0;39m ==func:main file:main.cpp line:9"
        groups = (r"([0-9]+)", "(.*)", r"(\w+)", r"(\S+)", "([0-9]+)")
        # (pattern, line, groups or None for a full match, or False for none)
        cases = [
            (console.daemon_trace("123", r"recv signal 10"), trace, None),
            (console.daemon_trace("124", r"recv signal 10"), trace, False),
            (console.daemon_trace(*groups), trace, ("123", "recv signal 10", "signal_handler", "main.cpp", "77")),
            (console.daemon_error("45", r"qxserver die\.", "main"), error.replace("\x1b", "<ESC>"), None),
            (console.daemon_error("45", r"qxserver die\.", "main"), error, False),
            (console.daemon_error(*groups, esc="\x1b"), error, ("45", "qxserver die.", "main", "main.cpp", "9")),
        ]
        for pattern, line, want in cases:
            with self.subTest(pattern=pattern):
                m = re.fullmatch(pattern, line)
                self.assertEqual(bool(m), want is not False)
                if want:
                    self.assertEqual(m.groups(), want)
        for line, ours in [(trace, True), (error, True), (console.DAEMON_BANNER, True),
                           ("watchdog open failed", True), ("qxserver: got SIGUSR1", False)]:
            self.assertEqual(bool(console.DAEMON_LINE.match(line)), ours, line)


class Ending(unittest.TestCase):
    QMP = "\n".join([
        '{"QMP": {"version": {}, "capabilities": []}}',
        '{"return": {}}',
        '{"timestamp": {"seconds": 1700000000, "microseconds": 500000}, "event": "WATCHDOG", '
        '"data": {"action": "reset"}}',
        '{"timestamp": {"seconds": 1700000001, "microseconds": 0}, "event": "SHUTDOWN", '
        '"data": {"guest": true, "reason": "guest-reset"}}',
        '{"timestamp": {"seconds": 17000',
    ])

    def test_events(self):
        events = console.qmp_events(self.QMP)
        self.assertEqual([e.name for e in events], ["WATCHDOG", "SHUTDOWN"])
        self.assertEqual(events[0].time, 1700000000.5)

    def test_run_directory(self):
        with tempfile.TemporaryDirectory() as out:
            files = {"console.stamped": "10.5\tQXT 1.00 boot\r\n11.0\tpartial", "qmp.log": self.QMP,
                     "qemu.status": "124\n", "qemu.out": "q1\nq2\n", "qemu.end": "12.25\n"}
            for name, text in files.items():
                with open(os.path.join(out, name), "w", newline="") as f:
                    f.write(text)
            c = console.Console.read(out)
            self.assertEqual(c.lines, ["QXT 1.00 boot", "partial"])
            self.assertEqual(c.shutdown_reason(), "guest-reset")
            self.assertTrue(c.stopped_at_limit())
            self.assertEqual((c.tail(1), c.end), (["q2"], 12.25))

    def test_missing_files(self):
        with tempfile.TemporaryDirectory() as out:
            c = console.Console.read(out)
            self.assertEqual((c.lines, c.events, c.status, c.shutdown_reason()), ([], [], None, None))


if __name__ == "__main__":
    unittest.main()

"""The design floor: what the daemon asks of the kernel while all is well."""

import collections
import re
import unittest

from harness import FAST, SandboxCase

SYSCALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


class SteadyState(SandboxCase):
    def test_one_sleep_per_idle_pass(self):
        r = self.sandbox(r"""
start_server
strace -o "$S/trace" "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & TRACER=$!
started
wait_feeds 37
kill -TERM $(pgrep -P $TRACER)
wait $TRACER
""" % FAST, timeout=120)
        lines = [l for l in r.file("trace").splitlines() if SYSCALL.match(l)]
        calls = [SYSCALL.match(l).group(1) for l in lines]
        # From the first liveness check (tick 600) to the third (tick 1800).
        checks = [i for i, l in enumerate(lines) if '"/tmp/qxserver"' in l]
        self.assertEqual(len(checks), 3, checks)
        steady = calls[checks[0]:checks[2]]   # two full 600-tick cycles
        count = collections.Counter(steady)
        self.assertEqual(set(count), {"openat", "read", "close", "newfstatat", "access", "write",
                                      "clock_nanosleep"}, count)
        # Per cycle: one pid-file read, one /proc stat and one read of the
        # server's state; per feed the reboot query and the byte; otherwise
        # one sleep a pass.
        for name in ("openat", "read", "close"):
            self.assertEqual(count[name], 4, name)
        self.assertEqual(count["newfstatat"], 2)
        self.assertEqual(count["access"], 24)
        self.assertEqual(count["write"], 24)
        self.assertEqual(count["clock_nanosleep"], 1200)
        # The first keep-alive comes after exactly 49 sleeps, the next 50 later.
        feeds = [i for i, l in enumerate(lines) if re.match(r'^(?:\d+\s+)?write\(\d+, "\\0", 1\)', l)]
        sleeps = [i for i, c in enumerate(calls) if c == "clock_nanosleep"]
        self.assertEqual(len([i for i in sleeps if i < feeds[0]]), 49)
        self.assertEqual(len([i for i in sleeps if feeds[0] < i < feeds[1]]), 50)


if __name__ == "__main__":
    unittest.main()

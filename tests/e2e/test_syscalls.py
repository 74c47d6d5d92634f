# SPDX-License-Identifier: LicenseRef-Proprietary
"""The design floor: what the daemon asks of the kernel while all is well."""

import collections
import re
import unittest

from harness import FAST, SCHEDULE, SandboxCase

SCHED = SCHEDULE[FAST]
# Whole check cycles traced in the steady state.
CYCLES = 2

SYSCALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


class SteadyState(SandboxCase):
    def test_one_sleep_per_idle_pass(self):
        r = self.sandbox(r"""
start_server
strace -o "$S/trace" "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & TRACER=$!
started
wait_feeds %d
kill -TERM $(pgrep -P $TRACER)
wait $TRACER
""" % (FAST, (CYCLES + 1) * SCHED.feeds_per_check + 1), timeout=120)
        lines = [l for l in r.file("trace").splitlines() if SYSCALL.match(l)]
        calls = [SYSCALL.match(l).group(1) for l in lines]
        # From the first liveness check to the one CYCLES later.
        checks = [i for i, l in enumerate(lines) if '"/tmp/qxserver"' in l]
        self.assertEqual(len(checks), CYCLES + 1, checks)
        steady = calls[checks[0]:checks[CYCLES]]   # whole check cycles
        count = collections.Counter(steady)
        self.assertEqual(set(count), {"openat", "read", "close", "newfstatat", "write",
                                      "clock_nanosleep"}, count)
        # Per cycle: one pid-file read, one /proc stat and one read of the
        # server's state; per feed the reboot query (an open of the marker,
        # which fails while no reboot is under way) and the byte;
        # otherwise one sleep a pass.
        for name in ("read", "close"):
            self.assertEqual(count[name], 2 * CYCLES, name)
        self.assertEqual(count["openat"], 2 * CYCLES + CYCLES * SCHED.feeds_per_check)
        self.assertEqual(count["newfstatat"], CYCLES)
        self.assertEqual(count["write"], CYCLES * SCHED.feeds_per_check)
        self.assertEqual(count["clock_nanosleep"], CYCLES * SCHED.check_ticks)
        # The first keep-alive comes after exactly first_feed_ticks sleeps,
        # the next feed_ticks later.
        feeds = [i for i, l in enumerate(lines) if re.match(r'^(?:\d+\s+)?write\(\d+, "\\0", 1\)', l)]
        sleeps = [i for i, c in enumerate(calls) if c == "clock_nanosleep"]
        self.assertEqual(len([i for i in sleeps if i < feeds[0]]), SCHED.first_feed_ticks)
        self.assertEqual(len([i for i in sleeps if feeds[0] < i < feeds[1]]), SCHED.feed_ticks)


if __name__ == "__main__":
    unittest.main()

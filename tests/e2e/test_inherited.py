"""What the daemon is started with and must not keep: a parent-death
signal set by its starter."""

import unittest

from harness import FAST, SandboxCase


class ParentDeathSignal(SandboxCase):
    def test_the_starters_parent_ending_changes_nothing(self):
        # The starter sets a parent-death signal and execs the daemon; its
        # parent, a shell, ends a second later. The kernel keeps the
        # setting across the exec: kept, it would stop the daemon in order
        # (TERM), kill it (KILL) or make a forwarding nobody asked for
        # (USR1). Cleared at start, the daemon goes on feeding.
        for sig in ("TERM", "KILL", "USR1"):
            with self.subTest(sig):
                r = self.sandbox(r"""
start_server
sh -c "setpriv --pdeathsig %s -- $QX_EMULATOR '$S/prefix/sbin/%s' >'$S/out' 2>'$S/err' &
        echo \$! >'$S/daemon.pid'; sleep 1"
DAEMON_PID=$(cat "$S/daemon.pid")
started
n=$(feeds)
wait_feeds $((n + 2)) 30
kill -0 $DAEMON_PID && echo yes >"$S/alive"
kill -TERM $DAEMON_PID
deadline_in 20
while kill -0 $DAEMON_PID 2>/dev/null && before_end; do sleep 0.05; done
""" % (sig, FAST))
                self.assertEqual(r.file("alive"), "yes\n")
                self.assertNotIn("recv signal 10", r.out_text)
                self.assertEqual(r.usr1, [])
                # Closed once, at the SIGTERM the test sent.
                self.assertEqual([e[0] for e in r.wdt].count("close"), 1)
                self.assertEqual(r.out_text.count("recv signal 15"), 1, r.out_text)


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: LicenseRef-Proprietary
"""What the daemon is started with and must not keep or pass on: a
parent-death signal set by its starter, the dispositions and the mask it
inherited; and a descriptor limit too low to supervise with."""

import os
import re
import signal
import unittest

import signal_list
from harness import EMULATOR, FAST, SOURCE, SandboxCase

# The forwarding's killall and the reboot, each a stub first on PATH that
# notes its pid and becomes a sleep (which changes no disposition), so the
# command's dispositions can be read; and the daemon's, its forwarding
# child's and theirs read from /proc into $S/sigs as "WHO IGNORED BLOCKED"
# (hexadecimal masks). The forwarding is let return (its command killed),
# its pause ended, the server counted as gone: the reboot runs.
DISPOSITIONS = r"""
mkdir -p /tmp/stub
for name in killall reboot; do
    printf '#!/bin/sh\necho $$ >/tmp/%s.pid\nexec sleep 30\n' $name >/tmp/stub/$name
    chmod +x /tmp/stub/$name
done
export PATH=/tmp/stub:$PATH
sigs() {  # WHO PID
    ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$2/status)
    blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$2/status)
    echo "$1 $ign $blk" >>"$S/sigs"
}
command_pid() {  # NAME: once its stub has become the sleep
    wait_for /tmp/$1.pid '^[0-9]+$' 20
    p=$(cat /tmp/$1.pid)
    deadline_in 20; until grep -qx sleep /proc/$p/comm; do before_end || return 1; sleep 0.01; done
    echo $p
}
start_server
env {start} "$S/prefix/sbin/{binary}" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
started
sigs daemon $DAEMON_PID
kill -USR1 $DAEMON_PID
k=$(command_pid killall)
sigs killall $k
sigs forwarding "$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$k/status)"
kill -KILL $k
deadline_in 20; while pgrep -P $DAEMON_PID >/dev/null && before_end; do sleep 0.01; done
kill -USR2 $DAEMON_PID
printf '99999\n' >/tmp/qxserver
r=$(command_pid reboot)
sigs reboot $r
kill -KILL $r
wait_daemon
"""


# The C library keeps the numbers below its first real-time signal for
# itself and refuses to set them: what the starter gave them stays.
LIBC_OWN = set(range(32, signal.SIGRTMIN))


def signals_in(mask):
    return {n for n in range(1, 65) if int(mask, 16) & (1 << (n - 1))} - LIBC_OWN


IGNORED = {signal_list.number(name) for name in signal_list.IGNORED} | set(signal_list.REAL_TIME)
CRASH = {signal_list.number(name) for name in signal_list.CRASH}
SERVED = {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2}
# Their default does nothing: the daemon keeps what it inherited.
HARMLESS = {signal.SIGCONT, signal.SIGURG, signal.SIGWINCH}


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



@unittest.skipIf(EMULATOR, "an emulator keeps dispositions of its own")
class Dispositions(SandboxCase):
    def test_the_daemon_and_every_command_it_starts(self):
        # However it was started, the daemon ignores exactly the signals of
        # its list (those whose default does nothing may stay as they
        # came), catches the four, leaves the crash signals and SIGCHLD at
        # their defaults, and blocks nothing. Every command it starts has
        # every signal at its default and nothing blocked, except that the
        # forwarding ignores SIGUSR1 and SIGUSR2; the reboot also has
        # SIGINT and SIGQUIT ignored, as a shell gives them to "reboot &".
        rows = [("every signal at its default", "--default-signal"),
                ("every signal ignored and blocked", "--ignore-signal --block-signal")]
        commands = {"forwarding": {signal.SIGUSR1, signal.SIGUSR2},
                    "killall": {signal.SIGUSR1, signal.SIGUSR2},
                    "reboot": {signal.SIGINT, signal.SIGQUIT}}
        for name, start in rows:
            with self.subTest(name):
                r = self.sandbox(DISPOSITIONS.replace("{start}", start).replace("{binary}", FAST))
                self.assertEqual(r.status, 0)
                read = {who: (signals_in(ign), signals_in(blk))
                        for who, ign, blk in (line.split() for line in r.file("sigs").splitlines())}
                self.assertEqual(sorted(read), sorted(["daemon", *commands]), r.file("sigs"))
                ignored, blocked = read["daemon"]
                self.assertEqual(sorted(IGNORED - ignored), [], "listed but not ignored")
                self.assertEqual(sorted(ignored - IGNORED - HARMLESS), [], "ignored but not listed")
                self.assertEqual(sorted(blocked), [], "the daemon's mask")
                for who, want in commands.items():
                    self.assertEqual(sorted(read[who][0]), sorted(want), f"ignored by the {who}")
                    self.assertEqual(sorted(read[who][1]), [], f"blocked in the {who}")
                self.assertEqual(len(r.usr1), 0)   # the stub killall sent nothing



class TooFewDescriptors(SandboxCase):
    def test_refused_at_start_or_enough_for_the_whole_response(self):
        # RLIMIT_NOFILE leaves the daemon descriptors 0-2 and, at 4, only the
        # device: the pid file of a live server could not be opened. It says
        # so at start and does not start the watchdog. At 6 it has the
        # device, the log's socket and one read: with the server gone, the
        # whole response runs and the shell starts "reboot &". (The
        # sandbox's reboot, a shell script, cannot run there: dash moves a
        # script's descriptor to 10 or above.)
        rows = [(4, False), (5, False), (6, True)]
        for limit, starts in rows:
            with self.subTest(limit=limit):
                r = self.sandbox(r"""
start_server
# The leak checker of a sanitized build needs descriptors of its own at
# the exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
(ulimit -n %d; exec $QX_EMULATOR "$S/prefix/sbin/%s") >"$S/out" 2>"$S/err" & DAEMON_PID=$!
deadline_in 20; while kill -0 $DAEMON_PID 2>/dev/null && ! grep -q '^open' "$S/wdt.log" && before_end; do
    sleep 0.01; done
if grep -q '^open' "$S/wdt.log"; then
    wait_feeds 2 20
    kill -TERM $SERVER_PID
fi
wait_daemon
""" % (limit, FAST))
                if starts:
                    self.assertEqual(r.status, 0)
                    self.assertNotIn("could not be launched", r.out_text)
                    self.assertRegex(r.out_text, r"System up time :\d+day \d+hour \d+ minute [0-9]+ second")
                    self.assertNotIn("System up time :0day 0hour 0 minute 0 second", r.out_text)
                    self.assertEqual(len(r.syslog), 3, r.syslog)
                else:
                    self.assertEqual(r.status, 255)
                    self.assertEqual(r.events("open"), [])
                    self.assertEqual(r.reboots, [])
                    self.assertNotIn("qxserver die", r.out_text)
                    failed = [l for l in r.out_lines if "too few file descriptors" in l]
                    self.assertEqual(len(failed), 1, r.out_lines)
                    self.assertError(failed[0], "too few file descriptors to supervise the server, "
                                     "the watchdog is not started", "main", "main.cpp", r.daemon_pid)



def read_source(*path):
    with open(os.path.join(SOURCE, *path), encoding="utf-8") as f:
        return f.read()


class SignalListOnce(unittest.TestCase):
    def test_the_documents_name_the_list_of_ignored_signals_h(self):
        # The manual page names the ignored signals and the crash signals
        # in one .TP line each, exactly as ignored_signals.h lists them;
        # main.cpp's top comment refers to the header and names none of
        # the ignored ones itself.
        page = read_source("packaging", "qx_watchdog.8")
        section = page[page.index(".SH SIGNALS"):page.index(".SH OUTPUT")]
        heads = [line for line in section.splitlines() if line.startswith(".BR SIG")]

        def names(head):
            return re.findall(r"\bSIG[A-Z0-9]+\b", head)

        ignored = [h for h in heads if "real-time" in h]
        self.assertEqual(len(ignored), 1, heads)
        self.assertEqual(names(ignored[0]), signal_list.IGNORED, "the manual page's ignored signals")
        crash = [h for h in heads if "SIGSEGV" in h]
        self.assertEqual(len(crash), 1, heads)
        self.assertEqual(names(crash[0]), signal_list.CRASH, "the manual page's crash signals")

        main = read_source("main.cpp")
        top = main[:main.index("#include")]
        self.assertIn("ignored_signals.h", top)
        self.assertEqual([n for n in signal_list.IGNORED if re.search(r"\b" + n + r"\b", top)], [],
                         "main.cpp's top names an ignored signal: refer to ignored_signals.h")


class PromiseIndex(unittest.TestCase):
    def test_every_test_main_cpp_names_exists(self):
        # The top of main.cpp names, in brackets, the test that holds each
        # promise: a rename or a removal there must not leave a promise
        # pointing at nothing. A name is a Python class or method, a unit
        # test (Suite.Case), or a VM scenario (runner.scenario).
        main = read_source("main.cpp")
        top = main[:main.index("#include")]
        named = set()
        for group in re.findall(r"\[([^]]*)\]", top):
            named.update(w for w in re.findall(r"[A-Za-z_][\w.]*", group) if "_" in w or "." in w or w[0].isupper())
        tests = ""
        for d, _, files in os.walk(os.path.join(SOURCE, "tests")):
            for f in files:
                if f.endswith((".py", ".cpp")) or f == "run":
                    with open(os.path.join(d, f), encoding="utf-8", errors="replace") as fh:
                        tests += fh.read()

        def defined(name):
            return re.search(r"(\b(def|class) (scenario_)?|TEST(_F)?\(\s*\w+,\s*|TEST(_F)?\(\s*)"
                             + re.escape(name) + r"\b", tests) is not None

        self.assertTrue(named)
        def found(name):
            head, _, tail = name.rpartition(".")
            runner = os.path.isfile(os.path.join(SOURCE, "tests", head, "run"))
            return defined(tail) and (not head or runner or defined(head))

        missing = [n for n in sorted(named) if not found(n)]
        self.assertEqual(missing, [], "main.cpp's top names tests that do not exist")


if __name__ == "__main__":
    unittest.main()

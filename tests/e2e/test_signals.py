# SPDX-License-Identifier: LicenseRef-Proprietary
"""Signals: the stop, the liveness pause and its forwarding, under any load.

Which check ticks ran is read off the feed count: every check tick is a
feed tick fed just before the check, so a failure response at the Nth
check tick comes after exactly N * feeds_per_check feeds (qxtest.schedule).
"""

import re
import signal
import unittest

import signal_list
from harness import EMULATOR, FAST, ONE_CHECK, SCHEDULE, TRACE_RE, SandboxCase, driver
from qxtest.memcheck import native_only

RECV = "recv signal %d"
SCHED = SCHEDULE[FAST]
# Feeds up to the first check after a pause that began before the first
# check tick (and covers the checks it reaches).
AFTER_A_PAUSE = SCHED.first_check_after(SCHED.pause_ticks) // SCHED.feed_ticks
# How long the slow killall of the forwarding tests takes, in seconds.
SLOW_KILLALL_S = 0.5
SIGNALS = {s.name[3:]: int(s) for s in signal.Signals}

# Waits for the server to have seen N SIGUSR1s.
HELPERS = r"""
usr1s() { grep -c '^usr1' "$S/qxserver.log" 2>/dev/null || true; }
wait_usr1() { deadline_in 30; while [ "$(usr1s)" -lt "$1" ]; do before_end || { echo "no usr1 $1" >&2; return 1; }; sleep 0.01; done; }
kill_server() { kill -KILL "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; }
begin() { start_server; start_daemon "$1"; started; }
# Waits until the daemon has reaped every child: a forwarding has returned
# and its pause has started.
wait_reaped() { deadline_in 30; while pgrep -P $DAEMON_PID >/dev/null; do before_end || { echo "children left" >&2; return 1; }; sleep 0.01; done; }
# A killall that takes $1 seconds before doing its work.
slow_killall() { slow_command killall "$1"; }
# Runs the daemon under strace, which delivers the signals inside the
# daemon's use of PATH: SIGNAL as its open of PATH returns and SIGNAL2, if
# given, as its read of it returns. They land there whatever the load of
# the machine: no shell has to send them in time. The daemon may be gone
# at once (a refused start-up): wait for the tracer, which ends with it.
start_signalled() {  # BINARY PATH SIGNAL [SIGNAL2]
    inject="-e inject=openat:signal=$3"
    [ -z "${4:-}" ] || inject="$inject -e inject=read:signal=$4"
    ASAN_OPTIONS=detect_leaks=0 strace -o "$S/strace.log" -P "$2" -e trace=openat,read $inject \
        $QX_EMULATOR "$S/prefix/sbin/$1" >"$S/out" 2>"$S/err" & TRACER=$!
}
# Waits up to SECONDS (60) for the daemon to end by itself, then stops it.
wait_end() { deadline_in ${1:-60}; while kill -0 $DAEMON_PID 2>/dev/null && before_end; do sleep 0.01; done; kill -TERM $DAEMON_PID 2>/dev/null; wait_daemon; }
"""


# SIGUSR1, a round every 10 ms, to every process of the service: every
# process whose environment holds QX_SERVICE=sweep, which the daemon and
# all it starts inherit, reaped or not, as a service manager signals every
# process left in the service's control group. Not a flood: the daemon
# counts its forwarding's bound in passes, which each signal cuts short.
# For at least $1 seconds,
# then until the server has recorded a SIGUSR1, at most $2 seconds; writes
# "reached" or "not reached" to $S/sweep.
SWEEP = r"""
import os, signal, sys, time
MARK = b"\0QX_SERVICE=sweep\0"

def service():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if MARK in b"\0" + f.read():
                        yield int(entry)
            except OSError:
                pass

def reached():
    try:
        return any(line.startswith("usr1") for line in open(S + "/qxserver.log"))
    except FileNotFoundError:
        return False

S = os.environ["QX_STATE"]
start = time.monotonic()
while True:
    elapsed = time.monotonic() - start
    if elapsed > float(sys.argv[2]) or (elapsed > float(sys.argv[1]) and reached()):
        break
    for pid in service():
        try:
            os.kill(pid, signal.SIGUSR1)
        except ProcessLookupError:
            pass
    time.sleep(0.01)
open(S + "/sweep", "w").write("reached" if reached() else "not reached")
"""


def traces(r):
    """(message, func) of every trace line; fails on any other line."""
    out = []
    for line in r.out_lines:
        if not line.strip() or "=====" in line:
            continue
        m = TRACE_RE.match(line)
        if m:
            out.append((m.group(2), m.group(3)))
        elif "\x1b[0;31m" not in line:
            raise AssertionError(f"garbled line: {line!r}")
    return out


class Stop(SandboxCase):
    def test_sigint_and_sigterm(self):
        for name, number in (("INT", 2), ("TERM", 15)):
            with self.subTest(name):
                r = self.sandbox(HELPERS + r"""
begin %s
wait_feeds 2
kill -%s $DAEMON_PID
wait_daemon
""" % (FAST, name))
                self.assertEqual(r.status, 0)
                self.assertEqual(traces(r), [(RECV % number, "signal_handler")])
                kinds = [e[0] for e in r.wdt]
                self.assertEqual(kinds[-1], "close")
                self.assertEqual(kinds.count("close"), 1)
                self.assertEqual(r.reboots, [])


class StartedWithSignalsBlocked(SandboxCase):
    @native_only("valgrind keeps the mask the daemon was started with as the real one: the commands "
                 "start with that mask, not with the daemon's")
    def test_the_four_are_unblocked(self):
        # The parent blocks the four signals and SIGQUIT, and ignores
        # SIGQUIT. The daemon unblocks the four; the shell of the forwarding
        # command starts with nothing blocked and only SIGUSR1 and SIGUSR2
        # ignored, whatever the daemon keeps blocked or ignores itself. dash clears
        # its mask as it starts, so the shell's mask and ignored set are
        # read by a wrapper in front of it (perl: it changes neither).
        r = self.sandbox(HELPERS + r"""
cp /bin/dash /tmp/realdash
cat >/tmp/masksh <<'WRAPPER'
#!/usr/bin/perl
open(my $out, ">>", "/run/sandbox/sh.mask") or die;
open(my $status, "<", "/proc/self/status") or die;
print $out grep { /^Sig(Blk|Ign):/ } <$status>;
close($out);
exec { "/tmp/realdash" } "sh", @ARGV;
WRAPPER
chmod +x /tmp/masksh
mount --bind /tmp/masksh /bin/sh
start_server
env --block-signal=INT,TERM,USR1,USR2,QUIT --ignore-signal=QUIT $QX_EMULATOR "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
started
kill -USR1 $DAEMON_PID
wait_usr1 1
wait_reaped
kill -USR2 $DAEMON_PID
sleep 0.1
kill -TERM $DAEMON_PID
wait_daemon
""" % FAST)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual([m for m, _ in traces(r)],
                         [RECV % 10, "user1 signal.", RECV % 12, "user2 signal.", RECV % 15])
        fields = r.file("sh.mask").split()
        self.assertEqual(fields[:2], ["SigBlk:", "0000000000000000"])
        # perl itself ignores SIGFPE and the C library's own two; of the
        # signals the daemon or its parent set, only the two the forwarding
        # passes on may be ignored.
        self.assertEqual(fields[2], "SigIgn:")
        set_by_us = [SIGNALS[name] for name in ("INT", "TERM", "USR1", "USR2")] + OUTSIDE_SIGNALS \
            + [SIGNALS["TSTP"], SIGNALS["QUIT"]]
        ignored = int(fields[3], 16)
        self.assertEqual([n for n in set_by_us if ignored & (1 << (n - 1))], [SIGNALS["USR1"], SIGNALS["USR2"]])


class Pause(SandboxCase):
    # A SIGUSR1 before the first check tick: its pause lasts pause_ticks,
    # the checks it covers are skipped (not postponed), and the first check
    # after it fails, as the server is gone by then.
    ROWS = [
        # Sent once the daemon runs.
        ("sent after the start", r"""
begin %s
sleep 0.1
kill -USR1 $DAEMON_PID
wait_usr1 1
kill_server
wait_end
""" % FAST),
        # Landing in the device's open, during start-up: it is served
        # before the first pass, so the pause covers ticks 1..pause_ticks
        # and even the check at its last tick is skipped. (LeakSanitizer
        # cannot work under the tracer; the other sanitizers still do.)
        ("during start-up", r"""
start_server
start_signalled %s /dev/watchdog USR1
wait_usr1 1
kill_server
wait $TRACER; echo $? >"$S/status"
""" % FAST),
    ]

    def test_sigusr1_pause_skips_the_checks_it_covers(self):
        for row, script in self.ROWS:
            with self.subTest(row):
                r = self.sandbox(HELPERS + script)
                self.assertEqual(r.status, 0)
                self.assertEqual(len(r.usr1), 1)
                self.assertEqual(traces(r), [(RECV % 10, "signal_handler"), ("user1 signal.", "signal_handler")])
                self.assertFeedSchedule(r, AFTER_A_PAUSE)
                self.assertEqual(len(r.reboots), 1)

    def test_sigusr2_ends_the_pause(self):
        r = self.sandbox(HELPERS + r"""
begin %s
kill -USR1 $DAEMON_PID
wait_usr1 1
wait_reaped
kill -USR2 $DAEMON_PID
kill_server
wait_end
""" % FAST)
        self.assertEqual(traces(r), [(RECV % 10, "signal_handler"), ("user1 signal.", "signal_handler"),
                                     (RECV % 12, "signal_handler"), ("user2 signal.", "signal_handler")])
        self.assertFeedSchedule(r, ONE_CHECK)   # the first check tick ran the check

    def test_sigusr2_without_pause_changes_nothing(self):
        r = self.sandbox(HELPERS + r"""
begin %s
kill -USR2 $DAEMON_PID
sleep 0.2
kill_server
wait_end
""" % FAST)
        self.assertEqual(traces(r), [(RECV % 12, "signal_handler"), ("user2 signal.", "signal_handler")])
        self.assertEqual(r.usr1, [])
        self.assertFeedSchedule(r, ONE_CHECK)

    def test_sigusr1_during_a_pause_waits_for_the_countdown(self):
        # The second SIGUSR1 is forwarded only once the first pause has run
        # out (a pause's worth of feeds later), then starts a full pause of
        # its own.
        r = self.sandbox(HELPERS + r"""
begin %s
kill -USR1 $DAEMON_PID
wait_usr1 1
wait_reaped
feeds >"$S/feeds.first"
sleep 0.3
kill -USR1 $DAEMON_PID
sleep 0.05
kill -USR1 $DAEMON_PID
wait_usr1 2
feeds >"$S/feeds.second"
kill_server
wait_end 90
""" % FAST, timeout=180)
        first = int(r.file("feeds.first"))
        second = int(r.file("feeds.second"))
        pause_feeds = SCHED.pause_ticks // SCHED.feed_ticks
        self.assertIn(second - first, (pause_feeds - 1, pause_feeds, pause_feeds + 1))
        self.assertEqual(len(r.usr1), 2)   # the two late SIGUSR1s merged into one forwarding
        # The second pause runs out two pauses after the first began; the
        # next check tick after that fails.
        fail_tick = len(r.feeds) * SCHED.feed_ticks
        two_pauses = 2 * SCHED.pause_ticks
        self.assertEqual(fail_tick % SCHED.check_ticks, 0)
        self.assertGreaterEqual(fail_tick, first * SCHED.feed_ticks + two_pauses)
        self.assertLess(fail_tick, (first + 1) * SCHED.feed_ticks + two_pauses + SCHED.check_ticks)
        self.assertEqual([m for m, _ in traces(r)].count("user1 signal."), 3)

    def test_sigusr1_during_a_pause_goes_on_at_sigusr2(self):
        r = self.sandbox(HELPERS + r"""
begin %s
kill -USR1 $DAEMON_PID
wait_usr1 1
wait_reaped
kill -USR1 $DAEMON_PID
sleep 0.2
usr1s >"$S/usr1.before"
kill -USR2 $DAEMON_PID
wait_usr1 2
feeds >"$S/feeds.second"
kill_server
wait_end
""" % FAST)
        self.assertEqual(r.file("usr1.before").strip(), "1")
        self.assertEqual(len(r.usr1), 2)
        second = int(r.file("feeds.second"))
        # A full new pause from the forwarding on: the failure comes at the
        # first check tick after it.
        fail_tick = len(r.feeds) * SCHED.feed_ticks
        self.assertEqual(fail_tick % SCHED.check_ticks, 0)
        self.assertGreaterEqual(fail_tick, second * SCHED.feed_ticks + SCHED.pause_ticks)
        self.assertLess(fail_tick, (second + 1) * SCHED.feed_ticks + SCHED.pause_ticks + SCHED.check_ticks)
        self.assertEqual([m for m, _ in traces(r)],
                         [RECV % 10, "user1 signal.", RECV % 10, "user1 signal.", RECV % 12, "user2 signal."])


class SignalsDuringCommands(SandboxCase):
    def test_signals_while_the_forwarding_runs(self):
        # A slow killall: the loop goes on meanwhile. A SIGUSR2 finds no
        # pause to end (it starts when the command returns); a SIGUSR1
        # waits for that pause, and a SIGUSR2 once it runs lets it go on.
        r = self.sandbox(HELPERS + r"""
slow_killall %s
begin %s
kill -USR1 $DAEMON_PID
sleep 0.2
kill -USR2 $DAEMON_PID
sleep 0.05
kill -USR1 $DAEMON_PID
feeds >"$S/feeds.during"
wait_usr1 1
wait_reaped
feeds >"$S/feeds.after"
sleep 0.3
usr1s >"$S/usr1.before"
kill -USR2 $DAEMON_PID
wait_usr1 2
wait_reaped
kill -TERM $DAEMON_PID
wait_daemon
""" % (SLOW_KILLALL_S, FAST))
        self.assertEqual(r.status, 0)
        self.assertEqual(r.file("usr1.before").strip(), "1")
        self.assertEqual(len(r.usr1), 2)
        # The feeding went on while the command ran (the 0.25 s between the
        # two counts is far more than a feed period of the fast build).
        self.assertGreater(int(r.file("feeds.after")), int(r.file("feeds.during")))
        self.assertEqual([m for m, _ in traces(r)],
                         [RECV % 10, "user1 signal.", RECV % 12, "user2 signal.",
                          RECV % 10, "user1 signal.", RECV % 12, "user2 signal.", RECV % 15])

    def test_no_check_while_the_forwarding_runs(self):
        # The server is gone from the start. The SIGUSR1 comes after the
        # feed before the first check and its command runs past that check
        # tick: the check is not run while the command runs, and the full
        # pause starts only when it returns (before the second check tick),
        # so the checks the pause covers are skipped too and the one after
        # it fails.
        sent = ONE_CHECK - 1
        returned = sent * SCHED.feed_ticks + round(SLOW_KILLALL_S / SCHED.tick)
        r = self.sandbox(HELPERS + r"""
slow_killall %s
start_server
printf '99999\n' >/tmp/qxserver
start_daemon %s
started
wait_feeds %d
kill -USR1 $DAEMON_PID
wait_end 90
""" % (SLOW_KILLALL_S, FAST, sent), timeout=180)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual(len(r.reboots), 1)
        self.assertFeedSchedule(r, SCHED.first_check_after(returned + SCHED.pause_ticks) // SCHED.feed_ticks)

    def test_hung_forwarding_counts_as_returned_at_its_bound(self):
        # A killall that never returns: forward_limit_ticks after it started
        # (after the second feed) it is ended with its whole group and the
        # pause starts, so the checks the two cover are skipped and the one
        # after them fails. A few feeds past the limit it is gone.
        sent = 2
        ended = sent * SCHED.feed_ticks + SCHED.forward_limit_ticks
        r = self.sandbox(HELPERS + r"""
slow_killall 1000
start_server
printf '99999\n' >/tmp/qxserver
start_daemon %s
started
wait_feeds %d
kill -USR1 $DAEMON_PID
wait_feeds %d 60
pgrep -f '^sleep 1000$' >"$S/hung.after" || true
pgrep -P $DAEMON_PID >"$S/children.after" || true
wait_end 90
""" % (FAST, sent, ended // SCHED.feed_ticks + 6), timeout=180)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.usr1, [])
        self.assertEqual(len(r.reboots), 1, "no failure response: the hung forwarding was never ended")
        self.assertFeedSchedule(r, SCHED.first_check_after(ended + SCHED.pause_ticks) // SCHED.feed_ticks)
        self.assertEqual(r.file("hung.after"), "")
        self.assertEqual(r.file("children.after"), "")

    def test_a_signal_for_the_whole_service_does_not_end_the_forwarding(self):
        # As a service manager does for a signal to every process of the
        # service: SIGUSR1 to the daemon and to all it has started, over and
        # over while new ones appear. The forwarding (the child, its shell,
        # the slow killall and its sleep) must live through it and reach
        # the server, also once its child has been reaped.
        r = self.sandbox(HELPERS + r"""
slow_killall 0.3
start_server
export QX_SERVICE=sweep
start_daemon %s
unset QX_SERVICE
started
wait_feeds 1
python3 "$S/files/sweep.py" 0.5 10
wait_reaped
kill -TERM $DAEMON_PID
wait_daemon
""" % FAST, files={"sweep.py": SWEEP})
        self.assertEqual(r.file("sweep"), "reached")
        self.assertEqual(r.status, 0)

    def test_sigterm_and_sigusr1_at_one_wake_up(self):
        # Held stopped while both are sent, the daemon gets them at one
        # wake-up: the SIGUSR1 finds no pause running and is forwarded
        # before the stop is acted on.
        for first, second in (("TERM", "USR1"), ("USR1", "TERM")):
            with self.subTest(first=first):
                r = self.sandbox(HELPERS + r"""
begin %s
wait_feeds 1
kill -STOP $DAEMON_PID
kill -%s $DAEMON_PID
kill -%s $DAEMON_PID
kill -CONT $DAEMON_PID
wait_daemon
wait_usr1 1
""" % (FAST, first, second))
                self.assertEqual(r.status, 0)
                self.assertEqual(len(r.usr1), 1)
                self.assertEqual(sorted(traces(r)), sorted([(RECV % 10, "signal_handler"),
                                                            ("user1 signal.", "signal_handler"),
                                                            (RECV % 15, "signal_handler")]))
                self.assertEqual([e[0] for e in r.wdt][-1], "close")

    def test_sigusr1_during_a_start_up_that_is_refused(self):
        # A SIGUSR1 that lands in the configuration's open still gets its
        # lines and its forwarding before the daemon exits.
        r = self.sandbox(HELPERS + r"""
printf 'watchdog=no\n' >/mnt/nand/watchdog.conf
start_server
start_signalled %s /mnt/nand/watchdog.conf USR1
wait $TRACER; echo $? >"$S/status"
wait_usr1 1
""" % FAST)
        self.assertEqual(r.status, 255)
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual(r.wdt, [])
        self.assertIn("======== watchdog=no watch dog closed! ==========", r.out_text)
        self.assertEqual([m for m, _ in traces(r)], [RECV % 10, "user1 signal."])

    def test_sigusr1_during_a_check_that_finds_the_server_gone(self):
        # The pid file names a dead process while the stub server lives;
        # a SIGUSR1 lands in the check's open of it and a SIGTERM in its
        # read. Both are served; the stop does not stop the reboot, and the
        # device is still held when "reboot &" runs.
        r = self.sandbox(HELPERS + r"""
start_server
printf '99999\n' >/tmp/qxserver
start_signalled %s /tmp/qxserver USR1 TERM
started
wait $TRACER; echo $? >"$S/status"
wait_usr1 1
""" % FAST)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual(len(r.reboots), 1)
        self.assertIn("wdt_fd=yes", r.reboots[0])
        self.assertFeedSchedule(r, ONE_CHECK)
        self.assertEqual([m for m, _ in traces(r)], [RECV % 10, "user1 signal.", RECV % 15])
        # Served before the failure reports.
        first_err = next(i for i, l in enumerate(r.out_lines) if "qxserver die." in l)
        last_trace = max(i for i, l in enumerate(r.out_lines) if "signal" in l and "==func:signal_handler" in l)
        self.assertLess(last_trace, first_err)

    def test_signals_during_the_failure_response(self):
        # A slow shell stretches the failure response. What arrives then is
        # served (lines, the forwarding) without stopping the reboot: the
        # device is still held when "reboot &" runs and never closed before.
        r = self.sandbox(HELPERS + r"""
cp /bin/dash /tmp/realdash
printf '#!/tmp/realdash\nsleep 0.6\nexec /tmp/realdash "$@"\n' >/tmp/slowsh
chmod +x /tmp/slowsh
mount --bind /tmp/slowsh /bin/sh
start_server
printf '99999\n' >/tmp/qxserver
start_daemon %s
started
wait_feeds %d
sleep 0.2
kill -USR1 $DAEMON_PID; kill -USR2 $DAEMON_PID; kill -INT $DAEMON_PID
wait_daemon
wait_usr1 1
""" % (FAST, ONE_CHECK))
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.reboots), 1)
        self.assertIn("wdt_fd=yes", r.reboots[0])
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual(sorted(m for m, _ in traces(r)),
                         sorted([RECV % 10, "user1 signal.", RECV % 12, "user2 signal.", RECV % 2]))
        self.assertFeedSchedule(r, ONE_CHECK)


class Leaving(SandboxCase):
    def test_sigusr1_right_after_a_sigterm_is_forwarded(self):
        # A SIGTERM, then a SIGUSR1 that lands while the daemon acts on the
        # stop: after its last serving in the loop, as it closes the device.
        # It is still served (no pause runs, so it is forwarded) before the
        # daemon leaves. strace delivers the SIGUSR1 at that close, so the
        # moment does not depend on how fast a shell sends it; 30 runs in a
        # row, 30 forwardings.
        r = self.sandbox(HELPERS + r"""
start_server
# Feeds since the Nth open of the device: those of the Nth daemon.
fed_since_open() { awk -v n="$1" '/^open/ { o++ } o >= n && /^byte/ { b++ } END { print b + 0 }' "$S/wdt.log"; }
i=1
while [ $i -le 30 ]; do
    ASAN_OPTIONS=detect_leaks=0 strace -o "$S/strace.log" -P /dev/watchdog -e trace=close \
        -e inject=close:signal=USR1 $QX_EMULATOR "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & TRACER=$!
    deadline_in 30
    while [ "$(fed_since_open $i)" -lt 1 ] && before_end; do sleep 0.01; done
    kill -TERM $(pgrep -P $TRACER)
    status=0; wait $TRACER || status=$?
    [ $status = 0 ] || echo "run $i: status $status" >>"$S/bad"
    wait_usr1 $i || { echo "run $i: not forwarded after"; cat "$S/out"; } >>"$S/bad"
    i=$((i + 1))
done
touch "$S/bad"
""" % FAST, timeout=170)
        self.assertEqual(r.file("bad"), "")
        self.assertEqual(len(r.usr1), 30)
        self.assertEqual([m for m, _ in traces(r)], [RECV % 15, RECV % 10, "user1 signal."])
        self.assertEqual([e[0] for e in r.wdt][-1], "close")

    @native_only("under valgrind descriptor 0 is no longer closed when the daemon starts: it opens no "
                 "/dev/null, so the SIGUSR1 strace delivers at that open never comes")
    def test_sigusr1_as_the_console_is_set_up(self):
        # Started with no standard input, the daemon opens /dev/null in its
        # place as its first work; strace delivers a SIGUSR1 there. The
        # handler is already installed: the signal is served, not met by
        # its default action (which ends the process).
        r = self.sandbox(HELPERS + r"""
start_server
ASAN_OPTIONS=detect_leaks=0 strace -o "$S/strace.log" -P /dev/null -e trace=openat \
    -e inject=openat:signal=USR1:when=1 $QX_EMULATOR "$S/prefix/sbin/%s" <&- >"$S/out" 2>"$S/err" & TRACER=$!
started
wait_usr1 1
kill -TERM $(pgrep -P $TRACER)
wait $TRACER; echo $? >"$S/status"
""" % FAST)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.usr1), 1)
        self.assertEqual([m for m, _ in traces(r)], [RECV % 10, "user1 signal.", RECV % 15])


# Under user-mode emulation the host's first two real-time signals are the
# emulator's own: sent to the emulated daemon they end it whatever it has
# set (as they end any emulated program that ignores all its real-time
# signals), and its children show them ignored. The emulated runs leave
# them out; the native runs send them.
EMULATOR_OWN = {signal.SIGRTMIN, signal.SIGRTMIN + 1} if EMULATOR else set()
# What the outside may send that would end or stop the daemon, and that
# nothing here sends on purpose (the list of ignored_signals.h), besides
# SIGTSTP and SIGQUIT.
OUTSIDE_SIGNALS = ([signal_list.number(n) for n in signal_list.IGNORED if n not in ("SIGTSTP", "SIGQUIT")]
                   + [n for n in signal_list.REAL_TIME if n not in EMULATOR_OWN])
# The signals that report the daemon's own crash keep their defaults.
CRASH_SIGNALS = [n[3:] for n in signal_list.CRASH]


class Ignored(SandboxCase):
    def test_hangup_and_file_size_limit(self):
        # A hangup and writes past a file-size limit on the console file
        # neither end nor stop the daemon: it goes on feeding, and a stop
        # is still orderly.
        rows = [
            ("SIGHUP", "start_daemon %s" % FAST, "kill -HUP $DAEMON_PID"),
            ("RLIMIT_FSIZE", r"""(ulimit -f 6; exec $QX_EMULATOR "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err") & DAEMON_PID=$!""" % FAST,
             "i=0; while [ $i -lt 100 ]; do kill -USR2 $DAEMON_PID; i=$((i+1)); [ $((i % 10)) -ne 0 ] || sleep 0.02; done"),
        ]
        for name, start, provoke in rows:
            with self.subTest(name):
                r = self.sandbox(HELPERS + r"""
start_server
%s
started
wait_feeds 1
%s
base=$(feeds)
wait_feeds $((base + 3)) 20
kill -TERM $DAEMON_PID
wait_daemon
""" % (start, provoke))
                self.assertEqual(r.status, 0, r.stderr[-2000:])
                self.assertEqual([e[0] for e in r.wdt][-1], "close")
                self.assertNotIn((RECV % 1) + "==", r.out_text)

    def on_terminal(self, mode, sent, timeout=120):
        """The daemon as a background job on a terminal (terminal_driver.py),
        sent SENT: after each it feeds on, neither ended nor stopped, and a
        stop is still orderly."""
        r = self.sandbox(r"""
start_server
python3 "$S/files/terminal_driver.py" %s %s %s
""" % (FAST, mode, " ".join(str(int(n)) for n in sent)), files=driver("terminal_driver.py"),
                         timeout=timeout)
        rows = [line.split() for line in r.file("signals").splitlines()]
        self.assertEqual([int(n) for n, _, _ in rows], [int(n) for n in sent], r.file("signals"))
        for n, state, fed in rows:
            self.assertIn(state, ("S", "R", "D"), f"signal {n}: the daemon's state")
            self.assertGreaterEqual(int(fed), 3, f"signal {n}: the feeding stopped")
        self.assertEqual(r.status, 0)
        return r

    def test_background_writer_on_a_terminal_with_tostop(self):
        for when in ("before", "after"):
            with self.subTest(tostop=when):
                r = self.on_terminal("tostop-" + when, [signal.SIGUSR2])
                self.assertIn("user2 signal.", r.out_text)

    def test_sigtstp_does_not_stop_it(self):
        # As a kill -TSTP or a Ctrl-Z on the terminal would: the group is
        # not orphaned, so the kernel would stop it.
        self.on_terminal("plain", [signal.SIGTSTP])

    def test_sigquit_with_its_default_inherited(self):
        self.on_terminal("plain", [signal.SIGQUIT])

    def test_other_signals_from_outside_neither_end_nor_stop(self):
        # Timers' and limits' signals, I/O and power notices, the terminal's
        # other stops, the real-time signals: sent to a daemon that starts
        # with each at its default, none is served, none ends or stops it.
        r = self.on_terminal("plain", OUTSIDE_SIGNALS, timeout=240)
        self.assertEqual(traces(r), [(RECV % 15, "signal_handler")])   # the stop at the end

    @native_only("valgrind's own start takes more processor time than the timers' first expiry (0.2 s), so "
                 "a virtual or profiling timer can meet its default before the daemon's code runs")
    def test_timers_left_running_by_the_starting_process(self):
        # Interval timers survive the exec; the daemon is started with
        # the three running (the wall-clock one first due 2 s on) and feeds
        # on for ten watches of three feeds, past that.
        self.on_terminal("timers", [0] * 10)

    def test_crash_signals_keep_their_defaults(self):
        # A broken daemon still ends, so the hardware resets the device.
        # (The sanitizers' own handlers for three of them are turned off,
        # so the default shows in the sanitized build too.)
        r = self.sandbox(HELPERS + r"""
ulimit -c 0
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0:handle_sigbus=0:handle_sigfpe=0
start_server
for sig in %s; do
    base=$(feeds)
    start_daemon %s
    wait_feeds $((base + 1))
    kill -$sig $DAEMON_PID
    wait_daemon
    echo "$sig $(cat "$S/status")" >>"$S/crashes"
done
""" % (" ".join(CRASH_SIGNALS), FAST))
        self.assertEqual(r.file("crashes").splitlines(),
                         [f"{name} {128 + SIGNALS[name]}" for name in CRASH_SIGNALS])


STORM = r"""
start_server
start_daemon {binary}
started
wait_feeds 2
end=$(( $(date +%s) + {seconds} ))
sent=0
while [ $(date +%s) -lt $end ]; do
    i=0
    while [ $i -lt 500 ]; do kill -USR1 $DAEMON_PID; kill -USR2 $DAEMON_PID; i=$((i+1)); done
    sent=$((sent + 1000))
done
echo $sent >"$S/sent"
monotime >"$S/storm.end"
sleep {after}
kill -TERM $DAEMON_PID
wait_daemon
"""

def storm_checks(case, r, margin):
    """The storm's verdict. The feeding: no gap (the one from the open and
    the one to the close included) later than its schedule by more than
    MARGIN plus the control's lateness in the same run."""
    case.assertEqual(r.status, 0, r.stderr[-2000:])
    sent = int(r.file("sent"))
    case.assertGreaterEqual(sent, 10000)
    times = [e[2] for e in r.feeds]
    gaps = [b - a for a, b in zip(times, times[1:])]
    lines = len(r.out_lines)
    print(f"\nstorm: {sent} signals sent, {lines} lines, {len(times)} feeds, "
          f"feed gap median {sorted(gaps)[len(gaps) // 2]:.4f} s, worst {max(gaps):.4f} s, "
          f"{len(r.usr1)} forwardings")
    case.assertFeedsOnTime(r, margin)
    storm_end = float(r.file("storm.end"))
    case.assertTrue(any(t > storm_end for t in times), "feeding did not go on after the storm")
    # Every line whole, every pair in order, the stop traced last.
    msgs = traces(r)
    case.assertEqual(msgs[-1], (RECV % 15, "signal_handler"))
    for (m, _), (n, _) in zip(msgs, msgs[1:]):
        if m == RECV % 10:
            case.assertEqual(n, "user1 signal.")
        if m == RECV % 12:
            case.assertEqual(n, "user2 signal.")
    case.assertTrue(all(f == "signal_handler" for _, f in msgs))
    case.assertEqual([e[0] for e in r.wdt][-1], "close")
    return gaps


class Storm(SandboxCase):
    def test_fast_storm(self):
        r = self.sandbox(HELPERS + STORM.format(binary=FAST, seconds=6, after=0.3), timeout=240, control=FAST)
        # The server's SIGUSR1 times show how long a pass with a forwarding
        # took; one pass is at most a tick plus one such forwarding, so
        # feed_ticks + 1 of them bound the gap between two feeds: the margin
        # over the feed period is one tick and feed_ticks + 1 forwardings, on
        # top of which comes the control's lateness.
        times = [float(line.split()[1]) for line in r.usr1]
        self.assertGreater(len(times), 10)
        longest = max(b - a for a, b in zip(times, times[1:]))
        storm_checks(self, r, SCHED.tick + (SCHED.feed_ticks + 1) * longest)


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: LicenseRef-Proprietary
"""The liveness check and the response to a dead main server."""

import os
import re
import subprocess
import tempfile
import unittest

from harness import FAST, ONE_CHECK, SandboxCase, driver, source_line

DIE = "qxserver die."
DIE_REBOOT = "qxserver die! reboot now..."
UPTIME_RE = re.compile(r"#########System up time :\d+day \d+hour \d+ minute \d+ second##########")

# Starts the server, lets SETUP change the pid file, and waits for the
# daemon to end by itself (the failure response) or stops it after the
# first check tick (at the feed after it, {after}).
SCENARIO = r"""
start_server
{setup}
start_daemon {binary}
started
n=0
while kill -0 $DAEMON_PID 2>/dev/null && [ "$(feeds)" -lt {after} ]; do sleep 0.01; n=$((n+1)); [ $n -lt 6000 ] || break; done
kill -TERM $DAEMON_PID 2>/dev/null
wait_daemon
"""


def uptime_seconds(line):
    m = re.search(r"System up time :(-?\d+)day (-?\d+)hour (-?\d+) minute (-?\d+) second", line)
    d, h, mi, s = (int(x) for x in m.groups())
    return d * 86400 + h * 3600 + mi * 60 + s


class ServerGone(SandboxCase):
    CASES = [
        # (name, shell setup, perror prefix or None)
        ("pid file missing", "rm -f /tmp/qxserver", None),
        ("stale pid", "printf '99999\\n' >/tmp/qxserver", "/proc/99999"),
        ("no number", "printf 'abc\\n' >/tmp/qxserver", "/proc/0"),
        ("negative", "printf -- '-5\\n' >/tmp/qxserver", "/proc/-5"),
        ("too large for a long", "printf '99999999999999999999999\\n' >/tmp/qxserver", "/proc/-1"),
        ("empty file", ": >/tmp/qxserver", None),
        ("fifo in its place", "rm -f /tmp/qxserver; mkfifo /tmp/qxserver", None),
        ("directory in its place", "rm -f /tmp/qxserver; mkdir /tmp/qxserver", None),
        # Only the first line counts, even when the live server's pid
        # stands on the next one.
        ("empty first line", "printf '\\n%s\\n' $SERVER_PID >/tmp/qxserver", "/proc/0"),
        ("blank first line", "printf '   \\n%s\\n' $SERVER_PID >/tmp/qxserver", "/proc/0"),
        ("CR LF first line", "printf '\\r\\n%s\\n' $SERVER_PID >/tmp/qxserver", "/proc/0"),
        # 31 blanks fill the one read; the pid after them is never seen.
        ("first line past 31 bytes", "printf '%31s%s\\n' '' $SERVER_PID >/tmp/qxserver", "/proc/0"),
        # A server that died while its parent is stopped keeps its /proc
        # entry as a zombie: gone all the same, with no stat error.
        ("zombie server", "sh -c 'qxserver & echo $! >/tmp/zombie.pid; kill -STOP $$' & "
                          "wait_for /tmp/zombie.pid '^[0-9]+$' 10; z=$(cat /tmp/zombie.pid); "
                          "wait_for /tmp/qxserver \"^$z\\$\" 10; kill -KILL $z", None),
    ]

    def test_failure_response(self):
        die_line = source_line("main.cpp", 'error_report("qxserver die.")')
        reboot_line = source_line("main.cpp", 'error_report("qxserver die! reboot now...")')
        uptime_line = source_line("main.cpp", "System up time")
        for name, setup, perror in self.CASES:
            with self.subTest(name):
                r = self.sandbox(SCENARIO.format(setup=setup, binary=FAST, after=ONE_CHECK + 1))
                self.assertEqual(r.status, 0)
                # The first check ran, right after its feed.
                self.assertFeedSchedule(r, ONE_CHECK)
                err = r.err.decode().splitlines()
                self.assertEqual(err, [f"{perror}: No such file or directory"] if perror else [])
                self.assertEnabledOnce(r)

                lines = r.out_lines[-3:]
                pid = r.daemon_pid
                self.assertEqual(self.assertError(lines[0], DIE, "main", "main.cpp", pid), die_line)
                self.assertEqual(self.assertError(lines[1], DIE_REBOOT, "main", "main.cpp", pid), reboot_line)
                self.assertEqual(self.assertError(lines[2], UPTIME_RE, "printf_sys_up_time", "main.cpp", pid),
                                 uptime_line)
                # The uptime shown is the system's at that moment.
                shown = uptime_seconds(lines[2])
                self.assertLessEqual(abs(r.uptime_after - shown), 2.0, (shown, r.uptime_after))

                self.assertEqual(len(r.syslog), 3, r.syslog)
                texts = [f"{DIE}==func:main file:main.cpp line:{die_line}\n",
                         f"{DIE_REBOOT}==func:main file:main.cpp line:{reboot_line}\n"]
                for record, text in zip(r.syslog, texts):
                    self.assertTrue(record.startswith("<27>"), record)   # daemon.err
                    self.assertTrue(record.endswith(text), record)
                self.assertRegex(r.syslog[2], r"#########System up time :\d+day \d+hour \d+ minute \d+ second"
                                 r"##########==func:printf_sys_up_time file:main.cpp line:%d\n$" % uptime_line)

                # "reboot &" ran through the shell, with the device still held.
                self.assertEqual(len(r.reboots), 1, r.reboots)
                self.assertIn("wdt_fd=yes", r.reboots[0])


class ServerAlive(SandboxCase):
    SETUPS = [
        ("leading blanks", "printf '  %s\\n' $SERVER_PID >/tmp/qxserver"),
        ("plus sign", "printf '+%s' $SERVER_PID >/tmp/qxserver"),
        ("trailing junk", "printf '%sabc\\n' $SERVER_PID >/tmp/qxserver"),
        ("2^32 added", "printf '%s\\n' $((SERVER_PID + 4294967296)) >/tmp/qxserver"),
        ("other live process", "printf '1\\n' >/tmp/qxserver"),
        # Its main thread has ended, another still runs: /proc shows the
        # server as a zombie, yet it lives.
        ("main thread ended", "stop_server; qxserver --main-thread-ends & SERVER_PID=$!; "
                              "wait_for /tmp/qxserver \"^$SERVER_PID\\$\" 10; "
                              "wait_for /proc/$SERVER_PID/stat '\\) Z ' 10"),
    ]

    def test_no_failure_response(self):
        for name, setup in self.SETUPS:
            with self.subTest(name):
                r = self.sandbox(SCENARIO.format(setup=setup, binary=FAST, after=ONE_CHECK + 1))
                self.assertNotIn("qxserver die", r.out_text)
                self.assertEqual(r.reboots, [])
                self.assertEqual(r.status, 0)
                self.assertGreaterEqual(len(r.feeds), ONE_CHECK + 1)
                self.assertEqual(r.syslog, [])
                self.assertEqual(r.err, b"")


# A pids cgroup of the run's own that lets 3 tasks run (the daemon, the
# reboot's child, the shell) and the daemon started in it: the shell then
# starts, but "reboot &" cannot fork ("Cannot fork", status 2), as under a
# service manager's task limit. A v1 pids hierarchy or the v2 root with the
# pids controller, as pids_hierarchy finds or mounts it (QX_PIDS_BASE); a
# machine with none fails the run. The group goes when the run's
# daemon has ended.
IN_A_PIDS_LIMIT = r"""
base=$QX_PIDS_BASE
cg=$base/qx-test-$(cat /proc/sys/kernel/random/uuid)
[ -n "$base" ] && mkdir "$cg" || { echo "no pids cgroup to limit the daemon with" >&2; exit 1; }
echo "$cg" >"$S/cgroup"
echo 3 >"$cg/pids.max"
sh -c "echo \$\$ >'$cg/cgroup.procs' && exec $QX_EMULATOR '$S/prefix/sbin/%s' >'$S/out' 2>'$S/err'" &
DAEMON_PID=$!
started
"""


def pids_hierarchy(case):
    """The pids hierarchy to make the run's group in: the machine's v1 one,
    or its v2 root with the pids controller; where it mounts neither (a
    bare root whose /sys has no cgroups) and the test runs as root, the v1
    pids hierarchy mounted for it in a folder of its own, unmounted at its
    end; "" when there is none."""
    if os.path.exists("/sys/fs/cgroup/pids/tasks"):
        return "/sys/fs/cgroup/pids"
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control", encoding="ascii") as f:
            if "pids" in f.read().split():
                return "/sys/fs/cgroup"
    except OSError:
        pass
    if os.geteuid() != 0:
        return ""
    where = tempfile.mkdtemp(prefix="qx-pids-", dir="/var/tmp")
    case.addCleanup(os.rmdir, where)
    if subprocess.run(["mount", "-t", "cgroup", "-o", "pids", "qx-pids", where]).returncode != 0:
        return ""
    case.addCleanup(subprocess.run, ["umount", where])
    return where


class RebootNotLaunched(SandboxCase):
    # How "reboot &" fails to start, and how the daemon is started for it:
    # no shell can run (/bin/sh made unusable once the daemon runs); or
    # the shell runs but cannot fork the job, under a pids limit.
    ROWS = [
        ("no shell can run", "start_daemon %s; started; mount --bind /dev/null /bin/sh" % FAST),
        ("the shell cannot fork its job", IN_A_PIDS_LIMIT % FAST),
    ]

    def test_device_held_unfed_and_the_failure_reported(self):
        # The daemon says so on the console and in the log, keeps the
        # device open, never feeds it again (the hardware resets the
        # device) and does not exit, not even on SIGTERM. SIGABRT (a crash
        # signal, which keeps its default) ends it here, so that valgrind
        # still sees the end.
        base = pids_hierarchy(self)
        for name, start in self.ROWS:
            with self.subTest(name):
                r = self.sandbox("QX_PIDS_BASE='%s'\n" % base + r"""
start_server
printf '99999\\n' >/tmp/qxserver
%s
wait_for "$S/out" 'could not be launched' 30
sleep 0.5
kill -TERM $DAEMON_PID
sleep 0.5
kill -0 $DAEMON_PID && echo yes >"$S/alive"
monotime >"$S/kill.time"
kill -ABRT $DAEMON_PID
wait_daemon
[ ! -e "$S/cgroup" ] || rmdir "$(cat "$S/cgroup")"
""" % start)
                self.assertEqual(r.status, 134)   # SIGABRT's default: only this ends it
                self.assertEqual(r.file("alive"), "yes\n")
                self.assertEqual(r.reboots, [])
                self.assertFeedSchedule(r, ONE_CHECK)
                # Held until the process was killed: no close before the end.
                kinds = [e[0] for e in r.wdt]
                self.assertEqual(kinds.count("close"), 1)
                self.assertEqual(kinds[-1], "close")
                self.assertGreater(r.events("close")[0][1], float(r.file("kill.time")))
                failed = [l for l in r.out_lines if "could not be launched" in l]
                self.assertEqual(len(failed), 1, r.out_lines)
                self.assertError(failed[0], "reboot could not be launched, the watchdog will reset the device",
                                 "main", "main.cpp", r.daemon_pid)
                self.assertEqual(len(r.syslog), 4, r.syslog)
                self.assertIn("reboot could not be launched", r.syslog[3])
                self.assertIn("recv signal 15", r.out_text)


class RebootResult(SandboxCase):
    def test_only_a_result_of_0_counts_as_launched(self):
        # A device library's qx_system may return other numbers than ours.
        # A shell ends "reboot &" with 0 once the job has started: only 0
        # means the reboot is under way and the daemon exits with 0. Any
        # other result, a wait status or a bare number, means it is not:
        # the daemon says so and holds the device unfed.
        rows = [("0", True), ("1", False), ("256", False), ("512", False), ("-1", False),
                ("32512", False), ("127", False)]
        for result, launched in rows:
            with self.subTest(result=result):
                r = self.sandbox(r"""
start_server
printf '99999\\n' >/tmp/qxserver
lib=/run/sandbox-tools/qx_system_result.so
export QX_SYSTEM_RESULT=%s ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
case "$QX_EMULATOR" in
    *qemu*) preload="-E LD_PRELOAD=$lib" ;;
    *) preload=; export LD_PRELOAD=$lib ;;
esac
$QX_EMULATOR $preload "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
unset LD_PRELOAD
started
wait_for "$S/reboot.log" reboot 30
sleep 0.3
kill -ABRT $DAEMON_PID 2>/dev/null
wait_daemon
""" % (result, FAST))
                self.assertEqual(len(r.reboots), 1, r.reboots)   # the stub ran each time
                if launched:
                    self.assertEqual(r.status, 0)
                    self.assertNotIn("could not be launched", r.out_text)
                else:
                    self.assertEqual(r.status, 134)   # held until SIGABRT ended it
                    self.assertIn("reboot could not be launched", r.out_text)
                    self.assertEqual([e[0] for e in r.wdt].count("close"), 1)


class RebootLaunch(SandboxCase):
    def test_reboot_runs_in_the_background_and_outlives_the_daemon(self):
        # A reboot that takes a second before it records its run. The
        # daemon exits long before it ends ("reboot &", not "reboot"), and
        # it still runs to its end with the device held, however the
        # daemon was started: also as the leader of a session on a
        # terminal, whose exit hangs up the terminal's foreground group.
        rows = [
            ("from a shell", 'start_daemon %s; started; wait_daemon; monotime >"$S/exit.time"' % FAST),
            ("leading a session on a terminal", 'python3 "$S/files/terminal_driver.py" %s session' % FAST),
        ]
        for name, start in rows:
            with self.subTest(name):
                r = self.sandbox(r"""
slow_command reboot 1
start_server
printf '99999\n' >/tmp/qxserver
%s
wait_for "$S/reboot.log" reboot 30
""" % start, files=driver("terminal_driver.py"))
                self.assertEqual(r.status, 0)
                self.assertEqual(len(r.reboots), 1, "the reboot did not run to its end")
                self.assertIn("wdt_fd=yes", r.reboots[0])
                self.assertLess(float(r.file("exit.time")), float(r.reboots[0].split()[1]),
                                "the daemon waited for the reboot")


class ChildSignalIgnored(SandboxCase):
    def test_reboot_launched_or_not_as_it_was(self):
        # A parent that ignores SIGCHLD would have the kernel reap the
        # reboot's child itself, and its status would be lost: the daemon
        # must take neither a launched reboot for a failed one nor a
        # failed one (no usable /bin/sh) for a launched one.
        rows = [("launched", "", True), ("no shell can run", "mount --bind /dev/null /bin/sh", False)]
        for name, setup, launched in rows:
            with self.subTest(name):
                r = self.sandbox(r"""
start_server
printf '99999\\n' >/tmp/qxserver
env --ignore-signal=CHLD $QX_EMULATOR "$S/prefix/sbin/%s" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
started
%s
n=0; while kill -0 $DAEMON_PID 2>/dev/null && [ $n -lt 3000 ]; do
    sleep 0.01; n=$((n+1)); grep -q 'could not be launched' "$S/out" && break
done
kill -ABRT $DAEMON_PID 2>/dev/null
wait_daemon
""" % (FAST, setup))
                if launched:
                    self.assertEqual(r.status, 0)
                    self.assertEqual(len(r.reboots), 1)
                    self.assertNotIn("could not be launched", r.out_text)
                else:
                    self.assertEqual(r.status, 134)   # held until SIGABRT ended it
                    self.assertEqual(r.reboots, [])
                    self.assertIn("reboot could not be launched", r.out_text)


class DebugMask(SandboxCase):
    def test_reports_follow_the_masks_sign_and_the_reboot_never_does(self):
        # The mask is read as strtol reads it and held to the range of int:
        # a number past that range keeps its sign, a text without a number
        # leaves the reports on.
        rows = [("0", False), ("-3", False), ("  -3", False), ("-2147483649", False),
                ("+5", True), ("2147483648", True), ("watchdog", True), ("-", True), ("", True)]
        for mask, reports in rows:
            with self.subTest(mask=mask):
                r = self.sandbox(f"printf '%s\\n' '{mask}' >/mnt/nand/debug_mask\n"
                                 + SCENARIO.format(setup="rm -f /tmp/qxserver", binary=FAST, after=ONE_CHECK + 1))
                self.assertEqual(r.status, 0)
                self.assertEqual("ERR:" in r.out_text, reports)
                self.assertEqual(r.syslog != [], reports)
                self.assertEqual(len(r.reboots), 1)


if __name__ == "__main__":
    unittest.main()

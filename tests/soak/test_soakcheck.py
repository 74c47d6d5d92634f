# SPDX-License-Identifier: LicenseRef-Proprietary
"""The soak's judge against episode logs whose truth is known: built ones,
where each fault is one edit away from a kept promise, and a real episode
of the sandbox soak (fixtures/episode.log) with the edits a faulty daemon
would have made to it."""

import os
import unittest

import soakcheck

TICK = 0.002
FEED = 50 * TICK
HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = ("# qx-soak 1\n# seed 7\n# mode sandbox\n# tick 0.002\n# feed 50\n# check 600\n"
          "# pause 1800\n# forward_limit 600\n# margin 0.05\n# stub_delay 0.05\n# launch_delay 0.02\n"
          "# stamp_slack 0.01\n# console yes\n")


class Episode:
    """A built episode: the daemon opened at 10.0, fed on schedule, and the
    control clock beside it, late by LATE seconds on each feed; the
    daemon's own ticks last TICK."""

    def __init__(self, late=0.004, tick=TICK):
        self.lines = ["9.990000 driver episode 1", "9.995000 server start 200", "10.000000 wdt open"]
        self.late = late
        self.tick = tick
        self.skip_every = 0

    def time(self, k):
        """Time of pass K."""
        return 10.0 + (k - 1) * self.tick

    def at(self, k, src, event, *args):
        self.lines.append(f"{self.time(k):.6f} {src} {event} {' '.join(map(str, args))}".rstrip())
        return self

    def forwarding(self, start, end=None, pid=100, reached=True):
        self.at(start, "driver", "usr1")
        self.at(start + 2, "killall", "start", pid, "normal" if end else "hang")
        if end is not None:
            if reached:
                self.at(end, "server", "usr1")
            self.at(end, "killall", "end", pid)
        return self

    def kill(self, k, variant="kill"):
        self.at(k - 1, "driver", "end", variant)
        self.at(k, "driver", "kill-sent", 200)
        return self.at(k, "driver", "kill-reaped", 200)

    def feeds_until(self, last_tick):
        n = 0
        for k in range(50, last_tick + 1, 50):
            n += 1
            if self.skip_every and n % self.skip_every == 0:
                continue
            self.lines.append(f"{self.time(k):.6f} wdt byte 00")
        return self

    def reboot_at_check(self, check_tick, launch=1, reports=("die", "die-reboot", "uptime"), wdt_fd="yes"):
        """The check of CHECK_TICK reports on the console and launches the
        reboot LAUNCH passes later, WDT_FD saying whether it holds the
        device; the daemon exits at once."""
        self.feeds_until(check_tick)
        t = self.time(check_tick) + 0.0005
        self.lines += [f"{t:.6f} console {r}" for r in reports]
        t = self.time(check_tick + launch) + 0.001
        self.lines += [f"{t:.6f} reboot launch", f"{t:.6f} console launch",
                       f"{t + 0.001:.6f} driver daemon-exit 0", f"{t + 0.002:.6f} reboot run args= wdt_fd={wdt_fd}",
                       f"{t + 0.003:.6f} wdt close"]
        return self

    def text(self, until=None):
        end = until or max(float(l.split()[0]) for l in self.lines) + 1
        control = []
        t = 9.5
        while t < end:
            control.append(f"{t:.6f} control byte 00")
            t += FEED + self.late
        return HEADER + "\n".join(self.lines + control) + "\n"


def violations(text):
    return soakcheck.judge(text).violations


class BuiltEpisodes(unittest.TestCase):
    """One case per promise; the faulty twin of each must be called."""

    def assertKept(self, ep):
        self.assertEqual(violations(ep.text()), [])

    def assertBroken(self, ep, words):
        found = violations(ep.text())
        self.assertTrue(any(words in v for v in found), f"want '{words}' in {found}")

    def test_kill_without_pause(self):
        cases = [
            # kill tick, check the reboot comes at, what must be said
            (700, 1200, None),
            (1199, 1200, None),
            (700, 1800, "late reboot"),        # a check skipped
            (1300, 1200, "while the server lived"),
        ]
        for kill, check, words in cases:
            with self.subTest(kill=kill, check=check):
                ep = Episode().kill(kill).reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_no_reboot(self):
        ep = Episode().kill(700).feeds_until(9000)
        ep.at(9010, "driver", "gave-up")
        self.assertBroken(ep, "no reboot")

    def test_pause_after_forwarding(self):
        # Forwarding from tick 400 to 420: the pause covers ticks 421..2220,
        # so a server killed at 1000 is due at check 2400, not 1200 or 1800.
        cases = [(2400, None), (3000, "late reboot"), (1200, "inside an earned pause"),
                 (1800, "inside an earned pause")]
        for check, words in cases:
            with self.subTest(check=check):
                ep = Episode().forwarding(400, 420).kill(1000, "usr1-kill").reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_sigusr2_ends_the_pause(self):
        # The SIGUSR2 at 1050 ends the pause: due at check 1200; a check
        # skipped after it makes 1800. Without it, due at 2400.
        for usr2, check, words in [(True, 1200, None), (True, 1800, "late reboot"),
                                   (False, 2400, None), (False, 1200, "inside an earned pause")]:
            with self.subTest(usr2=usr2, check=check):
                ep = Episode().forwarding(400, 420)
                if usr2:
                    ep.at(1050, "driver", "usr2")
                ep.kill(1100, "usr1-usr2-kill").reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_sigusr2_during_the_forwarding_does_nothing(self):
        ep = Episode().forwarding(400, 900).at(600, "driver", "usr2").kill(1000).reboot_at_check(3000)
        self.assertKept(ep)

    def test_hung_forwarding_counts_as_returned_at_its_bound(self):
        # Started at 402, returned at 1002: the pause covers ..2802, due 3000.
        cases = [(3000, None), (2400, "inside an earned pause"), (3600, "late reboot")]
        for check, words in cases:
            with self.subTest(check=check):
                ep = Episode().forwarding(400).kill(1000).reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_storm_sigusr2_may_or_may_not_end_the_pause(self):
        # A storm's SIGUSR2s may all be dropped with a full ring, or one may
        # end the pause at once: every check from 1200 to 2400 is entitled.
        # A storm of SIGUSR1s alone leaves the pause as it was.
        for usr2, check, words in [(500, 1200, None), (500, 2400, None), (500, 3000, "late reboot"),
                                   (0, 1200, "inside an earned pause"), (0, 2400, None)]:
            with self.subTest(usr2=usr2, check=check):
                ep = Episode().forwarding(400, 420).at(1000, "driver", "storm-start")
                ep.at(1050, "driver", "storm-end", 500, usr2).kill(1100).reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_feeding_off_schedule(self):
        ep = Episode().kill(700)
        ep.skip_every = 7
        ep.reboot_at_check(1200)
        self.assertBroken(ep, "feed gap")
        self.assertBroken(ep, "not a check's tick")
        # A daemon 20% slow on every tick, while the control clock keeps
        # time: each gap within its margin, the reboot late all the same.
        ep = Episode(tick=TICK * 1.2).kill(700).reboot_at_check(1200)
        self.assertBroken(ep, "late reboot")

    def test_feeds_read_at_once(self):
        # The recorder, late, reads feeds 5 and 6 together 40 ms after
        # feed 6 was due: two feeds' worth from feed 4, kept. Feed 5 62 ms
        # late, and every feed after it as late (the daemon sleeps its
        # whole schedule from there), is a daemon late beyond the margin.
        for together, words in [(True, None), (False, "feed gap")]:
            with self.subTest(together=together):
                ep = Episode().kill(700).reboot_at_check(1200)
                if together:
                    drop, add = (250, 300), [ep.time(300) + 0.04] * 2
                else:
                    drop = range(250, 1250, 50)
                    add = [ep.time(k) + 0.062 for k in drop]
                ep.lines = [l for l in ep.lines
                            if not any(l == f"{ep.time(k):.6f} wdt byte 00" for k in drop)]
                ep.lines += [f"{t:.6f} wdt byte 00" for t in add]
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_a_forwarding_before_feeds_read_at_once(self):
        # The hung forwarding of 402 counts as returned at 1002, its pause
        # runs to 2802; the next starts at 2850, recorded before feeds
        # 2500..3000 that the recorder read at once at 3000: the tick then
        # may be as high as 3000, past the pause. One at 2300, before
        # tick 2450's feed, is inside it.
        for start, words in [(2850, None), (2300, "while the one of")]:
            with self.subTest(start=start):
                ep = Episode().forwarding(400).at(start, "killall", "start", 101, "normal")
                ep.at(start + 5, "server", "usr1").at(start + 5, "killall", "end", 101)
                ep.kill(3100).reboot_at_check(start + 5 + 1800 - (start + 5 + 1800) % 600 + 600)
                read = [f"{ep.time(k):.6f} wdt byte 00" for k in range(2500, 3001, 50)]
                ep.lines = [l for l in ep.lines if l not in read] + [f"{ep.time(3000):.6f} wdt byte 00"] * len(read)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_control_lateness_widens_the_bounds(self):
        # Each feed 25 ms late, on a machine that makes the control clock
        # 30 ms late: kept. The same daemon beside a punctual clock: not.
        ep = Episode(late=0.030, tick=TICK * 1.25).kill(700).reboot_at_check(1200)
        self.assertKept(ep)
        ep = Episode(late=0.0, tick=TICK * 1.25).kill(700).reboot_at_check(1200)
        self.assertBroken(ep, "late reboot")

    def test_reset_before_the_kill(self):
        ep = Episode().at(500, "reset", "watchdog").kill(700).reboot_at_check(1200)
        self.assertBroken(ep, "watchdog reset")

    def test_every_sigusr1_is_forwarded(self):
        # A SIGUSR1 at 1000, inside the pause of the forwarding of 400..420
        # (ticks 421..2220), waits for its end: forwarded at 2222, then due
        # at check 4200 (pause to 4024). One at 2399 is due after the
        # check that reboots: nothing to forward.
        def late_usr1(ep):
            return ep.at(1000, "driver", "usr1")

        cases = [
            ("forwarded after the pause", lambda ep: late_usr1(ep).forwarding(2220, 2230, pid=101), 4200, None),
            # Forwarded 50 passes (0.1 s) after the pause the end record
            # gives: within the stub's delay twice, once for the return
            # (the shell and the child that ran it take time to exit,
            # which a storm's short passes make many passes), once for
            # the start.
            ("forwarded after a return seen late", lambda ep: late_usr1(ep).forwarding(2270, 2280, pid=101),
             4200, None),
            ("dropped", late_usr1, 2400, "was not forwarded"),
            ("forwarded inside the pause", lambda ep: late_usr1(ep).forwarding(1000, 1010, pid=101), 3000,
             "while the one of"),
            ("sent as the server is found gone", lambda ep: ep.at(2399, "driver", "usr1"), 2400, None),
            # A second killall a pass after the first returned, inside the
            # pause the first earned.
            ("forwarded twice", lambda ep: ep.at(422, "killall", "start", 101, "normal")
             .at(424, "server", "usr1").at(424, "killall", "end", 101), 2400, "while the one of"),
        ]
        for name, edit, check, words in cases:
            with self.subTest(name):
                ep = edit(Episode().forwarding(400, 420)).kill(1100, "usr1-kill").reboot_at_check(check)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_a_late_stub_on_a_late_machine(self):
        # The SIGUSR1 of tick 2300 comes after the pause: its forwarding's
        # record 40 passes (80 ms) later is beyond the stub's delay, unless
        # the control was as late then: a busy machine, not the daemon.
        for late, words in [(0.060, None), (0.004, "was not forwarded")]:
            with self.subTest(late=late):
                ep = Episode(late=late).forwarding(400, 420).at(2300, "driver", "usr1")
                ep.at(2340, "killall", "start", 101, "normal").at(2345, "server", "usr1")
                ep.at(2345, "killall", "end", 101).kill(2500, "usr1-kill").reboot_at_check(4200)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_a_forwarding_reaches_the_running_server(self):
        # Not reached: what a daemon that forwards something else does. A
        # server stopped across the return gets both forwardings as one.
        # Twice: one forwarding, two SIGUSR1s at the server.
        for reached, stopped, words in [(True, False, None), (False, False, "never got its SIGUSR1"),
                                        (None, True, None), ("twice", False, "more than once")]:
            with self.subTest(reached=reached, stopped=stopped):
                ep = Episode()
                if reached == "twice":
                    ep.forwarding(400, 420).at(421, "server", "usr1").kill(1000).reboot_at_check(2400)
                elif stopped:
                    ep.at(300, "driver", "server-stopped")
                    ep.forwarding(400, 420, reached=False).forwarding(2300, 2310, pid=101)
                    ep.at(2305, "driver", "server-continued")
                    ep.kill(4000).reboot_at_check(4200)
                else:
                    ep.forwarding(400, 420, reached=reached).kill(1000).reboot_at_check(2400)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)

    def test_no_feed_sooner_than_the_schedule(self):
        # Feed 8 (tick 400) 20 passes early: the daemon fed too soon,
        # unless a signal cut its sleeps short meanwhile; or a storm that
        # ended a pass before the stamp of feed 7 (tick 350), which may be
        # late by the recorder's slack (0.01 s), but not ten passes before.
        for signal, words in [(None, "shorter than the schedule"), ("usr2", None), (349, None),
                              (340, "shorter than the schedule")]:
            with self.subTest(signal=signal):
                ep = Episode().kill(700).reboot_at_check(1200)
                ep.lines = [l.replace(f"{ep.time(400):.6f} wdt", f"{ep.time(380):.6f} wdt") for l in ep.lines]
                if signal == "usr2":
                    ep.at(370, "driver", "usr2")
                elif signal is not None:
                    ep.at(300, "driver", "storm-start").at(signal, "driver", "storm-end", 100, 100)
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)
        # Feed 7 (tick 350) stamped 20 passes late instead, as a recorder
        # kept from the processor stamps it: the gap before it runs as
        # long as the one after it is short, and the daemon was on time.
        ep = Episode().kill(700).reboot_at_check(1200)
        ep.lines = [l.replace(f"{ep.time(350):.6f} wdt", f"{ep.time(370):.6f} wdt") for l in ep.lines]
        self.assertKept(ep)

    def test_the_ending(self):
        # What follows the check that finds the server gone, and a stop.
        def reports(*lines):
            return lambda ep: ep.kill(700).reboot_at_check(1200, reports=lines)

        def stop(close_tick, status="0", fed_after=False):
            def edit(ep):
                ep.at(699, "driver", "end", "term").at(700, "driver", "stop-sent", "term")
                ep.feeds_until(650 if not fed_after else 750)
                ep.at(close_tick, "wdt", "close").at(close_tick + 1, "driver", "daemon-exit", status)
                return ep
            return edit

        cases = [
            ("launched 30 passes late", lambda ep: ep.kill(700).reboot_at_check(1200, launch=30), "reboot launched"),
            ("two reboots", lambda ep: ep.kill(700).reboot_at_check(1200).at(1210, "reboot", "run", "args="),
             "2 reboots"),
            ("no exit", lambda ep: ep.kill(700).reboot_at_check(1200).at(5000, "driver", "gave-up"), "had not exited"),
            ("exit status", lambda ep: ep.kill(700).reboot_at_check(1200).at(1203, "driver", "daemon-exit", "1"),
             "exited"),
            ("reboot without the device",
             lambda ep: ep.kill(700).reboot_at_check(1200, wdt_fd="no"), "ran without the device"),
            ("fed after the reboot", lambda ep: ep.kill(700).reboot_at_check(1200).at(1250, "wdt", "byte", "00"),
             "after the reboot's launch"),
            ("reports at a live check", lambda ep: ep.at(600, "console", "die").kill(700).reboot_at_check(1200),
             "while the server lived"),
            ("no reports", reports(), "console after the kill"),
            ("reports out of order", reports("die-reboot", "die", "uptime"), "console after the kill"),
            ("no uptime", reports("die", "die-reboot"), "console after the kill"),
            ("stop", stop(701), None),
            ("stop acted on late", stop(760), "closed"),
            ("fed after the stop", stop(760, fed_after=True), "after the stop"),
            ("stop with status 1", stop(701, status="1"), "status 1"),
            ("reboot after the stop", lambda ep: stop(701)(ep).at(702, "reboot", "run", "args="), "after the stop"),
        ]
        for name, edit, words in cases:
            with self.subTest(name):
                ep = edit(Episode())
                self.assertKept(ep) if words is None else self.assertBroken(ep, words)


class ControlLateness(unittest.TestCase):
    def test_the_test_librarys_definition(self):
        # Opened at 0 with a 0.1 s tick, the first feed 1.1 s late, the two
        # after it on time (the build's feed period apart): 1.1 s late over
        # the whole record, and in a window that meets only the punctual
        # gaps, not at all, as qxtest.timing answers for the same record.
        sched = soakcheck.Judging(schedule=soakcheck.Judging().schedule.with_tick(100000))
        first, feed = sched.schedule.first_feed, sched.schedule.feed
        fed = [first + 1.1 + k * feed for k in range(3)]
        ep = soakcheck.Episode(number=1, control_events=[("open", 0.0)] + [("byte", 0, t) for t in fed])
        self.assertAlmostEqual(soakcheck.control_lateness(sched, ep), 1.1)
        self.assertAlmostEqual(soakcheck.control_lateness(sched, ep, fed[1] + 1, fed[2] - 1), 0.0)


class VmConsole(unittest.TestCase):
    def test_markers_are_found_anywhere_in_a_line(self):
        # A flood's unended line runs into the next marker; init's timing
        # control (control-) is not the soak's clock (soakctl-).
        console = ("QXT 1.00 boot soak softdog 10\nconsole flooQXT 31.14 soakctl-write\n"
                   "QXT 31.20 control-write\nqxserver die.==func:main\nQXT 40.00 init-term\n")
        events, _ = soakcheck.vm_events(console, "", 100.0)
        self.assertEqual(events, ["101.000000 driver episode 1", "131.140000 control byte 00",
                                  "131.200000 console die", "140.000000 reboot run init-term",
                                  "140.000000 console launch"])


def real_episode():
    with open(os.path.join(HERE, "fixtures", "episode.log")) as f:
        return f.read()


class RealEpisode(unittest.TestCase):
    """A real episode of the sandbox soak, and the same with a fault."""

    def setUp(self):
        self.text = real_episode()
        self.lines = self.text.splitlines()
        self.reboot = next(l for l in self.lines if " reboot run" in l)
        self.kill = float(next(l for l in self.lines if " driver kill-sent" in l).split()[0])

    def edited(self, drop=(), add=()):
        body = [l for l in self.lines if l not in drop] + list(add)
        return "\n".join(body) + "\n"

    def test_as_recorded_it_keeps_both_promises(self):
        report = soakcheck.judge(self.text)
        self.assertEqual(report.violations, [])
        self.assertIsNotNone(report.verdicts[0].kill_to_reboot)

    def test_edits_are_called(self):
        feeds = [float(l.split()[0]) for l in self.lines if " wdt byte" in l]
        t_reboot = float(self.reboot.split()[0])
        close = next(l for l in self.lines if " wdt close" in l)
        # Twelve more feeds, one check period, before the reboot.
        later = [f"{t_reboot + FEED * 1.1 * i:.6f} wdt byte 00" for i in range(1, 13)]
        t_late = t_reboot + FEED * 1.1 * 12 + 0.004
        cases = {
            "late reboot": self.edited(drop=(self.reboot, close), add=later + [
                f"{t_late:.6f} reboot run args= wdt_fd=yes", f"{t_late + 0.001:.6f} wdt close"]),
            "watchdog reset": self.edited(add=[f"{self.kill - 0.5:.6f} reset watchdog"]),
            "no reboot": self.edited(drop=(self.reboot,)),
            "ran without the device": self.edited(drop=(self.reboot,),
                                                  add=[self.reboot.replace("wdt_fd=yes", "wdt_fd=no")]),
            "more than once": self.edited(add=[l.replace(" server usr1", "1 server usr1") for l in self.lines
                                               if " server usr1" in l][:1]),
            "feed gap": self.edited(drop=[l for l in self.lines if " wdt byte" in l
                                          and feeds[3] <= float(l.split()[0]) <= feeds[4]]),
        }
        for words, text in cases.items():
            with self.subTest(words):
                found = soakcheck.judge(text).violations
                self.assertTrue(any(words in v for v in found), f"want '{words}' in {found}")


class RealResets(unittest.TestCase):
    """The system tests' frozen daemon on the real kernel (console and
    QEMU's events as recorded): the driver's reset, read the way the VM
    soak reads its episodes, is a violation of the first promise."""

    def test_frozen_daemon_reset_is_called(self):
        for driver in ("softdog", "i6300esb"):
            with self.subTest(driver):
                with open(os.path.join(HERE, "fixtures", f"frozen-{driver}.console")) as f:
                    console = f.read()
                with open(os.path.join(HERE, "fixtures", f"frozen-{driver}.qmp")) as f:
                    qmp = f.read()
                events, _ = soakcheck.vm_events(console, qmp, 0.0)
                text = f"# mode vm-{driver}\n# tick 0.1\n# margin 0.5\n# stub_delay 0.5\n" + "\n".join(events) + "\n"
                found = soakcheck.judge(text).violations
                self.assertTrue(any("watchdog reset" in v and "before the server was killed" in v
                                    for v in found), found)


if __name__ == "__main__":
    unittest.main()

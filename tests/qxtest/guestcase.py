# SPDX-License-Identifier: LicenseRef-Proprietary
"""The base of every VM scenario (tests/system/run, tests/image/run): one
boot of a guest, its console read back and judged, as QEMU's functional
tests have one base class and a short test per scenario.

  GuestCase.main(argv)     the runner's command line: NAME... [--again]
  case.boot(again)         the launcher (LAUNCHER + its words), or with
                           AGAIN the files of the last boot; then the
                           console, QEMU's status, the timing control
  case.judge()             started(), the control's summary, the scenario's
                           method scenario_NAME, the report
  case.c                   the soft checks (qxtest.guest.Checks): each
                           failed one prints "FAIL: ..." and the run goes on
  case.check_gaps(...), case.expect_on_time(...), case.expect_at_least(...)
                           the timing verdicts, through qxtest.timing with
                           the control's lateness in the run
  case.event_time(name)    a QEMU event on the records' clock
  case.line_time(pattern)  a console line's arrival on the records' clock

A runner subclasses it with what is its own: ARGS (its words, the scenario
among them), LAUNCHER, MARKER (the records its guest prints), MARGINS (the
driver's timeout of each driver), WORK (where the runs' files stay),
VM_TIMEOUT (the variable of QEMU's time limit), control_runs() and, where
needed, started(), summary() and margin_of(). A scenario is one method
scenario_NAME that says only what is special about it.

Every run's files stay in WORK/runs/NAME-... after the run, passed or
failed, until the next boot of the same scenario replaces them; --again
judges them again without a boot.
"""

import os
import subprocess
import sys
import time

from qxtest import console, guest, schedule, timing


class GuestCase:
    ARGS = ("SCENARIO", "DRIVER")
    LAUNCHER = []        # the program that boots one guest, and its first words
    MARKER = "QXT"       # the records of the guest's own scenario script
    MARKERS = ("QXT",)   # every marker the console holds
    MARGINS = {}         # driver: its timeout in seconds
    WORK = ""            # where the runs' files stay, in runs/
    VM_TIMEOUT = ""      # the variable of QEMU's time limit, and its default
    VM_TIMEOUT_DEFAULT = "600"
    SRC = ""

    def __init__(self, **words):
        for k, v in words.items():
            setattr(self, k, v)
        self.words_given = [words[a.lower()] for a in self.ARGS]
        self.margin = self.margin_of()
        self.out = os.path.join(self.WORK, "runs", "-".join(self.words_given))
        self.c = guest.Checks()
        # The guests run the shipped daemon: the schedule at its own tick.
        self.sched = schedule.load(guest.test_build(self.SRC))

    def margin_of(self):
        return self.MARGINS[self.driver]

    # The boot.
    def boot(self, again=False):
        """Boots the VM, or with AGAIN reads the files of the last boot."""
        started = time.time()
        status = None
        if not again:
            status = subprocess.call(["setpriv", "--pdeathsig", "KILL", "--"] + self.LAUNCHER + self.words_given
                                     + [str(self.margin), self.out])
        self.wall = time.time() - started
        self.con = console.Console.read(self.out, markers=self.MARKERS)
        # The launcher's own status (QEMU's, or 1 when it could not start
        # it); with AGAIN, QEMU's as recorded.
        if status is None:
            status = self.con.status if self.con.status is not None else -1
        self.status = status
        # timeout(1) gives 124 when its TERM stopped QEMU at the limit and 137
        # when the KILL after it was needed; anything else is QEMU's own exit
        # status, and QEMU says why in qemu.out.
        if self.status in (124, 137):
            self.c.fail(f"QEMU was stopped at the time limit of "
                        f"{os.environ.get(self.VM_TIMEOUT, self.VM_TIMEOUT_DEFAULT)} s (status {self.status})")
        elif self.status != 0:
            self.c.fail(f"QEMU failed with status {self.status}")
        if self.status != 0:
            print(f"the end of {self.out}/qemu.out:")
            for line in self.con.tail(20):
                print(f"  | {line}")
        self.control, self.drift_control = self.control_runs()

    def control_runs(self):
        """(the timing control whose lateness widens the bounds, the one
        whose drift does): qxtest.timing.Control objects."""
        raise NotImplementedError

    def control_summary(self):
        ticks = 2 * self.sched.check_ticks
        return (f"control: {len(self.control.feeds)} feeds seen, lateness {self.control.lateness():.2f} s, "
                f"drift {self.drift_control.drift(ticks):.2f} s over {ticks} ticks")

    # The console: the records of the guest's scenario.
    def marks(self, name):
        return self.con.marks(self.MARKER, name)

    def mark1(self, name):
        m = self.marks(name)
        return m[0] if m else None

    def shown(self, name):
        """The uptime of NAME's first record as the guest printed it."""
        r = self.con.first(self.MARKER, name)
        return r.uptime if r else ""

    def mark_args(self, name):
        r = self.con.first(self.MARKER, name)
        return r.args if r else ""

    def words(self, name):
        return self.mark_args(name).split()

    def between(self, name, a, b):
        return [t for t in self.marks(name) if a < t < b]

    def last_before(self, name, t):
        found = [m for m in self.marks(name) if m <= t]
        return found[-1] if found else None

    def count(self, line):
        return sum(1 for l in self.con.lines if l == line)

    # The daemon's lines, as console's one definition has them.
    def trace(self, text, func="signal_handler"):
        return console.daemon_trace(self.pid, text, func)

    def err(self, text, func):
        return console.daemon_error(self.pid, text, func)

    # The machine's end.
    def ending(self):
        raise NotImplementedError

    def expect_ending(self, want):
        got = self.ending()
        self.c.check(got == want, f"the machine ended by {got}, want {want}")

    def event_time(self, name):
        """QEMU's first event NAME on the clock of the records (the guest's
        uptime): its host time set back by the clock offset; None without
        the event. The kernel stamps its messages by a clock of its own,
        which can run seconds ahead of the uptime after a slow boot, so a
        time set against a record is taken from here and not from a kernel
        line."""
        e = self.con.event(name)
        return self.host_uptime(None if e is None else e.time)

    def line_time(self, pattern):
        """When the first console line matching PATTERN arrived, on the
        clock of the records; None without it. A kernel line set against a
        record is timed here (see event_time): its arrival is later than
        its print by the console's delay alone."""
        return self.host_uptime(self.con.host_time(pattern))

    def host_uptime(self, t):
        """The host's time T on the clock of the records: set back by the
        clock offset; None without T or without a stamped record."""
        offset = self.con.clock_offset(self.MARKER)
        return None if t is None or offset is None else t - offset

    # The schedule.
    def check_gaps(self, gap_list, margin, early, what, first_margin=None):
        """Each gap of GAP_LIST within its schedule, MARGIN (FIRST_MARGIN
        for the first) and the control's lateness in this run, and at most
        EARLY short of it; WHAT(n) names gap n (from 1)."""
        late = self.control.lateness()
        for n, g in enumerate(gap_list, 1):
            m = first_margin if n == 1 and first_margin is not None else margin
            self.c.verdict(timing.judge_gap(g, m, late, early=early, what=what(n)), self.control_summary())

    def expect_on_time(self, what, shortest, longest, schedule_s, margin, early=None, lateness=None):
        """WHAT, known to have lasted SHORTEST .. LONGEST seconds (None: not
        seen), within SCHEDULE_S + MARGIN + the control's lateness in this
        run, and with EARLY at most EARLY short of SCHEDULE_S. LATENESS,
        when given, is the control's figure of another kind for a span the
        whole run's lateness does not measure (its drift over a count of
        ticks, its tick lateness across one gap)."""
        if shortest is None or longest is None:
            return self.c.fail(f"{what}: not seen")
        late = self.control.lateness() if lateness is None else lateness
        return self.c.verdict(timing.judge(what, shortest, longest, schedule_s, margin, late, early),
                              self.control_summary())

    def expect_at_least(self, what, longest, schedule_s):
        """WHAT, known to have lasted at most LONGEST seconds (None: not
        seen), covers SCHEDULE_S."""
        if longest is None:
            return self.c.fail(f"{what}: not seen")
        return self.c.verdict(timing.judge_at_least(what, longest, schedule_s))

    # The run.
    def started(self):
        """What the scenarios need of the start (the daemon's pid, ...);
        False when there is nothing to judge."""
        return True

    def summary(self):
        """The report's first words: "WORDS on DRIVER: wall S"."""
        named = " ".join(w for a, w in zip(self.ARGS, self.words_given) if a != "DRIVER")
        return f"{named} on {self.driver}: wall {self.wall:.2f} s"

    def judge(self):
        if not self.started():
            return 1
        getattr(self, "scenario_" + self.scenario)()
        return self.c.report(self.summary(), self.out, self.con.lines)

    def not_started(self, what):
        self.c.fail(f"{what}; console:")
        for line in self.con.lines:
            print(f"  | {line}")
        return False

    @classmethod
    def main(cls, argv=None):
        """The runner's command line: [--again] and the words of ARGS."""
        args = sys.argv[1:] if argv is None else argv
        again = args[:1] == ["--again"]
        if again:
            args = args[1:]
        if len(args) != len(cls.ARGS):
            print(f"usage: run [--again] {' '.join(cls.ARGS)}", file=sys.stderr)
            return 2
        words = dict(zip((a.lower() for a in cls.ARGS), args))
        if words["driver"] not in cls.MARGINS:
            print(f"run: unknown driver {words['driver']}", file=sys.stderr)
            return 2
        if not hasattr(cls, "scenario_" + words["scenario"]):
            print(f"run: unknown scenario {words['scenario']}", file=sys.stderr)
            return 2
        case = cls(**words)
        case.boot(again)
        return case.judge()


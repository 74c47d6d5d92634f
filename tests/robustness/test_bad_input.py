# SPDX-License-Identifier: LicenseRef-Proprietary
"""Bad input in the daemon's two files, end to end in the sandbox.

Each row puts one kind of bad input where the pid file or the configuration
file belongs, runs the built daemon on it and records what the daemon did:
whether it was armed, whether and at which check it counted the server as
gone, what it printed on standard error, and that it neither hung (the feeds
kept their schedule, start-up finished) nor crashed (exit status 0). The
pid-file rows use the fast-tick build, since they wait for check ticks; the
configuration rows use the shipped build. The table is written to
$QX_ROBUSTNESS_TABLE (Markdown) and printed; every row must match what the
daemon is meant to do with that input.
"""

import os
import random
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import FAST, SCHEDULE, SHIPPED, SandboxCase
from qxtest import timing

CONF_FAILED = "\n =======open watchdog conf failed ===== \n"
TABLE = os.environ.get("QX_ROBUSTNESS_TABLE", "bad_input.md")
MiB = 1 << 20
FEEDS_PER_CHECK = SCHEDULE[FAST].feeds_per_check
# Fixed bytes, so a row means the same on every run.
RANDOM_BYTES = random.Random(20240601).randbytes(4096)

# The server runs and writes its pid file; SETUP then puts the bad input in
# its place before the daemon starts, CHANGE after the first check (the 13th
# feed comes after it). The run ends with the failure response or, when the
# daemon keeps going, after three checks with SIGTERM.
PID_SCENARIO = r"""
start_server
{setup}
start_daemon {binary}
started 10 || echo yes >"$S/no_start"
{change}
n=0
while kill -0 $DAEMON_PID 2>/dev/null && [ "$(feeds)" -lt 40 ] && [ $n -lt 1500 ]; do sleep 0.01; n=$((n+1)); done
kill -0 $DAEMON_PID 2>/dev/null && kill -TERM $DAEMON_PID
wait_daemon
"""

# SETUP puts the bad input at the configuration path before the daemon
# starts; CHANGE runs once the device is open. A daemon that opens the
# device is left to feed twice, then stopped with SIGTERM.
CONF_SCENARIO = r"""
start_server
{setup}
start_daemon {binary}
n=0
while kill -0 $DAEMON_PID 2>/dev/null && ! grep -q '^open' "$S/wdt.log"; do
    sleep 0.01; n=$((n+1)); [ $n -lt 1000 ] || { echo yes >"$S/no_start"; break; }
done
{change}
if grep -q '^open' "$S/wdt.log"; then
    wait_feeds 2 20 || echo yes >"$S/no_feed"
    kill -TERM $DAEMON_PID
fi
wait_daemon
"""

HOLD_FIFO = "exec 3<>{path}"  # a writer that stays and writes nothing
LOOP = "rm -rf {path}; ln -s {path}.loop {path}; ln -s {path} {path}.loop"

# (input, file content or None, shell setup, shell change); {path} is the file.
INPUTS = [
    ("random bytes", RANDOM_BYTES, "put_file data {path}", ""),
    ("NUL bytes", b"\0" * 4096, "put_file data {path}", ""),
    ("1 MiB single line", None, "head -c {mib} /dev/zero | tr '\\0' '{fill}' >{path}; echo >>{path}", ""),
    ("a line of only blanks", b" \t" * 40 + b"\n", "put_file data {path}", ""),
    ("a directory", None, "rm -rf {path}; mkdir {path}", ""),
    ("a FIFO, no writer", None, "rm -rf {path}; mkfifo {path}", ""),
    ("a FIFO with a silent writer", None, "rm -rf {path}; mkfifo {path}; " + HOLD_FIFO, ""),
    ("a symlink to /dev/zero", None, "rm -rf {path}; ln -s /dev/zero {path}", ""),
    ("a symlink to /dev/urandom", None, "rm -rf {path}; ln -s /dev/urandom {path}", ""),
    ("removed between two checks", None, "", "{wait}; rm -f {path}"),
    ("replaced by a symlink loop", None, "", "{wait}; " + LOOP),
]

# What the daemon is meant to do, per input: for the pid file the check at
# which the server counts as gone (None: any) and the system error text;
# for the configuration whether the daemon is armed and the open notice.
PID_EXPECTED = {
    "random bytes": (1, "/proc/0: No such file or directory"),
    "NUL bytes": (1, None),
    "1 MiB single line": (1, "/proc/-1: No such file or directory"),
    "a line of only blanks": (1, "/proc/0: No such file or directory"),
    "a directory": (1, None),
    "a FIFO, no writer": (1, None),
    "a FIFO with a silent writer": (1, None),
    "a symlink to /dev/zero": (1, None),
    "a symlink to /dev/urandom": (None, "any"),
    "removed between two checks": (2, None),
    "replaced by a symlink loop": (2, None),
}
# The configuration is read once, at start: a change while the daemon runs
# is tried on a real file, and the loop is put in place before the start.
CONF_ROWS = {
    "removed between two checks": ("printf 'watchdog=yes\\n' >{path}", "{wait}; rm -f {path}"),
    "replaced by a symlink loop": ("printf 'watchdog=yes\\n' >{path}; " + LOOP, ""),
}
# Every configuration row but these leaves the watchdog wanted; these
# print the notice that the file could not be opened.
CONF_NOTICE = {"replaced by a symlink loop"}
# Configuration-only rows. A stored file is read to its end, however many
# pieces come before its disabling line (the FIFO and /dev/zero rows above
# show that what is not a regular file is still cut off).
PIECES = 65537
CONF_ONLY = [
    (f"{PIECES} lines, then watchdog=no", b"x\n" * PIECES + b"watchdog=no\n", "put_file data {path}", ""),
    # The line's text ends at the NUL, before the value: it does not
    # switch the watchdog off.
    ("watchdog, a NUL byte, no", b"watchdog\0no\n", "put_file data {path}", ""),
]
CONF_DISARMED = {f"{PIECES} lines, then watchdog=no"}


def fill(template, **values):
    """TEMPLATE with each {name} replaced; shell braces are left alone."""
    for name, value in values.items():
        template = template.replace("{" + name + "}", str(value))
    return template


def stderr_lines(r):
    return r.err.decode("utf-8", "replace").splitlines()


# How late the feed period between two feeds may run beyond what the
# machine did to the control run beside the daemon (timing.Control, the
# same schedule with nothing else): a hang in a check shows as a gap beyond
# it, a busy machine moves the control as well.
FEED_LATE = {FAST: 0.3, SHIPPED: 0.3}


def on_schedule(r, binary):
    """Whether the feeds kept their schedule: no gap between two feeds
    beyond the feed period, the margin and the control's lateness over the
    daemon's run."""
    times = [e[2] for e in r.feeds]
    if len(times) < 2:
        return True, ""
    gap = timing.worst(timing.gaps(SCHEDULE[binary], times[0], times[1:], from_open=False))
    verdict = timing.judge("worst feed gap", gap.shortest, gap.longest, gap.schedule, FEED_LATE[binary],
                           r.control.lateness(r.wdt[0][-1], r.wdt[-1][-1]))
    return bool(verdict), verdict.text


def flag(r, name):
    return os.path.exists(os.path.join(r.state, name))


def crashed_or_hung(r, binary):
    """What went wrong beyond the row's own outcome, or ''."""
    problems = []
    if r.status is None:
        problems.append("no exit status (still running?)")
    elif r.status not in (0, 255):
        problems.append(f"exit status {r.status}")
    if flag(r, "no_start"):
        problems.append("start-up did not finish")
    if flag(r, "no_feed"):
        problems.append("no feeds after the start")
    even, gap = on_schedule(r, binary)
    if not even:
        problems.append(f"feeds off schedule ({gap})")
    return "; ".join(problems)


def pid_outcome(r):
    """(check at which the server counted as gone or None, description)."""
    feeds = len(r.feeds)
    if r.reboots:
        check = round(feeds / FEEDS_PER_CHECK)
        text = f"server gone at check {check}: failure reports, `reboot &`, exit {r.status}"
    else:
        check = None
        text = f"server alive at every check, {feeds} feeds, stopped by SIGTERM, exit {r.status}"
    err = stderr_lines(r)
    text += "; stderr: " + (" / ".join(f"`{l}`" for l in err) if err else "nothing")
    return check, text


def conf_outcome(r):
    opened = bool(r.events("open"))
    notice = CONF_FAILED in r.out_text
    if opened:
        text = f"armed, {len(r.feeds)} feeds, stopped by SIGTERM, exit {r.status}"
    else:
        text = f"device never opened, exit {r.status}"
    text += "; " + ("open-failed notice" if notice else "no notice")
    err = stderr_lines(r)
    if err:
        text += "; stderr: " + " / ".join(f"`{l}`" for l in err)
    return opened, notice, text


class BadInput(SandboxCase):
    def run_rows(self, scenario, path, binary, fill_char, wait, overrides=None, extra=()):
        def one(row):
            name, data, setup, change = row
            setup, change = (overrides or {}).get(name, (setup, change))
            fmt = dict(path=path, mib=MiB, fill=fill_char, wait=wait)
            script = fill(scenario, setup=fill(setup, **fmt), change=fill(change, **fmt),
                          binary=binary)
            files = {"data": data} if data is not None else None
            return name, self.sandbox(script, files=files, timeout=120, control=binary)

        with ThreadPoolExecutor(max_workers=6) as pool:
            return list(pool.map(one, INPUTS + list(extra)))

    def test_bad_input_table(self):
        pid_rows = self.run_rows(PID_SCENARIO, "/tmp/qxserver", FAST, "1",
                                 f"wait_feeds {FEEDS_PER_CHECK + 1}")
        conf_rows = self.run_rows(CONF_SCENARIO, "/mnt/nand/watchdog.conf", SHIPPED, "x",
                                  "wait_feeds 1 20", CONF_ROWS, CONF_ONLY)

        lines = ["| file | input | what the daemon did | hung or crashed | as meant |",
                 "|---|---|---|---|---|"]
        wrong = []
        for name, r in pid_rows:
            check, text = pid_outcome(r)
            want_check, want_err = PID_EXPECTED[name]
            err = stderr_lines(r)
            ok = bool(r.reboots) and r.status == 0
            if want_check is not None:
                ok = ok and check == want_check
            if want_err != "any":
                ok = ok and err == ([want_err] if want_err else [])
            bad = crashed_or_hung(r, FAST)
            ok = ok and not bad
            lines.append(f"| pid file | {name} | {text} | {bad or 'neither'} | {'yes' if ok else 'NO'} |")
            if not ok:
                wrong.append(f"pid file, {name}: {text}; {bad} (state {r.state})")
        for name, r in conf_rows:
            opened, notice, text = conf_outcome(r)
            if name in CONF_DISARMED:
                ok = not opened and not notice and r.status == 255 and "watchdog=no watch dog closed!" in r.out_text
            else:
                ok = opened and notice == (name in CONF_NOTICE) and r.status == 0 and len(r.feeds) >= 2
            bad = crashed_or_hung(r, SHIPPED)
            ok = ok and not bad
            lines.append(f"| watchdog.conf | {name} | {text} | {bad or 'neither'} | {'yes' if ok else 'NO'} |")
            if not ok:
                wrong.append(f"watchdog.conf, {name}: {text}; {bad} (state {r.state})")

        table = "\n".join(lines) + "\n"
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write(table)
        print("\n" + table)
        if wrong:
            # Keep the failed rows' state dirs for a look.
            for _, r in pid_rows + conf_rows:
                print(f"state kept in {r.state}")
            self._results = []
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()

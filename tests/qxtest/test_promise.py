# SPDX-License-Identifier: LicenseRef-Proprietary
"""The promise, pinned once. Every other test takes its figures from the
build's schedule (schedule.json, written from schedule.h), so a wrong figure
there would move those tests along with it: this one holds that schedule to
the figures the daemon promises, written here as numbers of their own, and
holds the figures README.md and the manual page state to that schedule. A
failure names every place that disagrees, each with its line."""

import os
import re
import unittest

from qxtest import schedule

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# What the daemon promises: a tick of 100 ms, a feed every 50 ticks (the
# first after 49 sleeps), a check every 600, a pause of 1800 after a
# SIGUSR1, and a forwarding that has not returned counting as returned
# after 600.
PROMISE = {
    "TICK_USEC": 100000,
    "FEED_TICKS": 50,
    "CHECK_TICKS": 600,
    "PAUSE_TICKS": 1800,
    "FORWARD_LIMIT_TICKS": 600,
}
PROMISED_FIRST_FEED_TICKS = 49

# The documents' figures, each of them a figure of the schedule: the name
# of the figure for each group of a phrase. A blank in a phrase stands for
# any run of white space (the manual page's source breaks lines anywhere),
# {spoken} for a time in words ("a minute", "once a minute", "three
# minutes").
FIGURES = {
    "tick_ms": lambda s: s.tick_usec / 1000,
    "feed_ticks": lambda s: s.feed_ticks,
    "first_feed_ticks": lambda s: s.first_feed_ticks,
    "check_ticks": lambda s: s.check_ticks,
    "pause_ticks": lambda s: s.pause_ticks,
    "forward_limit_ticks": lambda s: s.forward_limit_ticks,
    "feed_s": lambda s: s.feed,
    "first_feed_s": lambda s: s.first_feed,
    "check_s": lambda s: s.check,
    "pause_s": lambda s: s.pause,
    "forward_limit_s": lambda s: s.seconds(s.forward_limit_ticks),
}
SAID = {
    "README.md": [
        (r"feeds it every (\d+) ticks of (\d+) ms", "feed_ticks", "tick_ms"),
        (r"every (\d+) ticks it checks that the main server", "check_ticks"),
        (r"pauses the liveness check for (\d+) ticks", "pause_ticks"),
        (r"always ticks at (\d+) ms", "tick_ms"),
        (r"a feed after (\d+) passes, then one every (\d+),", "first_feed_ticks", "feed_ticks"),
        (r"its state read every (\d+)\)", "check_ticks"),
        (r"\(first gap (\d+) ticks\)[^|]*\| (\d+) ticks \|", "first_feed_ticks", "feed_ticks"),
        (r"\| image and system feed gaps[^|]*\| (\d+) ticks \((\d+) from the open\)", "feed_ticks", "first_feed_ticks"),
        (r"feed k is tick (\d+)k; the check of tick (\d+)j", "feed_ticks", "check_ticks"),
        (r"\((\d+) ticks from its opening, then (\d+)\)", "first_feed_ticks", "feed_ticks"),
        (r"has not returned after (\d+) ticks \(about {spoken}\)", "forward_limit_ticks", "forward_limit_s"),
    ],
    "packaging/qx_watchdog.8": [
        (r"one tick is a sleep of (\d+) milliseconds", "tick_ms"),
        (r"Every (\d+) ticks \(about (\d+) seconds; the first after about ([\d.]+) seconds\)",
         "feed_ticks", "feed_s", "first_feed_s"),
        (r"Every (\d+) ticks \(about {spoken}; the first after about (\d+) seconds\)",
         "check_ticks", "check_s", "check_s"),
        (r"liveness pause of (\d+) ticks \(about {spoken}\)", "pause_ticks", "pause_s"),
        (r"has not returned after (\d+) ticks \(about {spoken}\)", "forward_limit_ticks", "forward_limit_s"),
        (r"the feeding period of about (\d+) seconds", "feed_s"),
        (r"counts passes of a (\d+) ms sleep", "tick_ms"),
        (r"first liveness check comes (\d+) seconds after its start", "check_s"),
        (r"with its first feed ([\d.]+) seconds later", "first_feed_s"),
    ],
}
SPOKEN_TIME = r"((?:once a|[\w.]+) (?:second|minute)s?)"
SPOKEN = {"a": 1, "once a": 1, "one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "ten": 10}


def said_value(text):
    """A figure as a document writes it: a number, or a spoken time ("a
    minute", "three minutes") in seconds."""
    if re.fullmatch(r"[\d.]+", text):
        return float(text)
    m = re.fullmatch(r"(.+) (second|minute)s?", text)
    if m and re.fullmatch(r"[\d.]+", m.group(1)):
        count = float(m.group(1))
    elif m and m.group(1) in SPOKEN:
        count = SPOKEN[m.group(1)]
    else:
        raise AssertionError(f"no reading of {text!r}: add it to SPOKEN")
    return count * (60 if m.group(2) == "minute" else 1)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def schedule_line(name):
    """Where schedule.h sets NAME (QX_TICK_USEC for the tick)."""
    needle = re.compile(r"^#define QX_TICK_USEC " if name == "TICK_USEC" else r"^\s*%s = " % name)
    with open(os.path.join(SOURCE, "schedule.h"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if needle.match(line):
                return f"schedule.h:{number}"
    return "schedule.h"


def disagreements(sched, documents):
    """Every place that disagrees: the schedule against the promise, then
    each document's figures against the schedule. DOCUMENTS maps a file
    name to its text."""
    out = []
    raw = {"TICK_USEC": sched.tick_usec, "FEED_TICKS": sched.feed_ticks, "CHECK_TICKS": sched.check_ticks,
           "PAUSE_TICKS": sched.pause_ticks, "FORWARD_LIMIT_TICKS": sched.forward_limit_ticks}
    for name, promised in PROMISE.items():
        if raw[name] != promised:
            out.append(f"{schedule_line(name)}: {name} is {raw[name]}, promised {promised}")
    if sched.first_feed_ticks != PROMISED_FIRST_FEED_TICKS:
        out.append(f"{schedule_line('FEED_TICKS')}: the first feed comes after {sched.first_feed_ticks} sleeps,"
                   f" promised {PROMISED_FIRST_FEED_TICKS}")
    for filename, phrases in SAID.items():
        text = documents[filename]
        for pattern, *names in phrases:
            regex = pattern.replace("{spoken}", SPOKEN_TIME).replace(" ", r"\s+")
            matches = list(re.finditer(regex, text))
            if not matches:
                out.append(f"{filename}: no text says {pattern!r} any more: reword the phrase here with the text")
            for m in matches:
                for group, name in enumerate(names, 1):
                    want = FIGURES[name](sched)
                    got = said_value(re.sub(r"\s+", " ", m.group(group)))
                    if abs(got - want) > 1e-9:
                        said = re.sub(r"\s+", " ", m.group(0))
                        out.append(f"{filename}:{line_of(text, m.start(group))}: {said!r} gives {name} {got:g},"
                                   f" the schedule {want:g}")
    return out


def read_documents():
    documents = {}
    for filename in SAID:
        with open(os.path.join(SOURCE, filename), encoding="utf-8") as f:
            documents[filename] = f.read()
    return documents


class PromiseTest(unittest.TestCase):
    def test_schedule_and_documents_keep_the_promise(self):
        wrong = disagreements(schedule.load(os.environ["QX_BUILD"]), read_documents())
        if wrong:
            self.fail("the schedule and its documents disagree with the promise:\n  " + "\n  ".join(wrong))


if __name__ == "__main__":
    unittest.main()

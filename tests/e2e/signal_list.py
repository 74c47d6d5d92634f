# SPDX-License-Identifier: LicenseRef-Proprietary
"""The daemon's one list of the signals it ignores, and of the crash
signals it leaves their defaults, read from ignored_signals.h: the tests,
and the check of the manual page and of main.cpp's top comment, take them
from here."""

import os
import re
import signal

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ignored_signals.h")


def _macro(name):
    """The signal names in the #define of NAME (continued lines included)."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^#define " + name + r"\b((?:.*\\\n)*.*)$", text, re.M)
    if m is None:
        raise AssertionError(f"{name} not found in {HEADER}")
    names = re.findall(r"\bSIG[A-Z0-9]+\b", m.group(1))
    if not names:
        raise AssertionError(f"{name} in {HEADER} names no signal")
    return names


# The names as the header has them ("SIGHUP", ...), in its order.
IGNORED = _macro("QX_IGNORED_SIGNALS")
CRASH = _macro("QX_CRASH_SIGNALS")


def number(name):
    return int(getattr(signal, name))


# The real-time signals the C library leaves to programs, ignored as well.
REAL_TIME = list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))

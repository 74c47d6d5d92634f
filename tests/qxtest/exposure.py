# SPDX-License-Identifier: LicenseRef-Proprietary
"""How exposed the service unit is, as systemd-analyze security measures it.

  MOST              the most exposure the unit may have: root with CAP_KILL
                    and CAP_SYS_BOOT, the watchdog device allowed, the
                    host's /tmp and /proc, every other protection on
  of(text) -> float the overall figure of systemd-analyze security's
                    report TEXT (None when it has none)
  judge(figure)     None when FIGURE is within MOST, else what is wrong
  BOUNDING_SET      the capabilities the unit leaves, by their numbers
  confinement()     the daemon's CapBnd, NoNewPrivs and Seccomp lines of
                    /proc/PID/status under the unit, as words
"""

import re

MOST = 2.0

_OVERALL = re.compile(r"Overall exposure level for qx_watchdog\.service: ([0-9]+\.[0-9])")


# linux/capability.h
BOUNDING_SET = {"CAP_KILL": 5, "CAP_SYS_BOOT": 22}


def confinement():
    caps = sum(1 << n for n in BOUNDING_SET.values())
    # Seccomp 2: a filter.
    return ["CapBnd:", f"{caps:016x}", "NoNewPrivs:", "1", "Seccomp:", "2"]


def of(text):
    found = _OVERALL.search(text or "")
    return float(found.group(1)) if found else None


def judge(figure):
    if figure is None:
        return "systemd-analyze security gave no overall exposure for qx_watchdog.service"
    if figure > MOST:
        return f"the unit's exposure is {figure}, want at most {MOST}"
    return None

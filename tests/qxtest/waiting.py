# SPDX-License-Identifier: LicenseRef-Proprietary
"""Waiting for a condition by polling it: the one loop the tests' drivers
wait with, inside the sandbox and out.

  wait_until(cond, seconds, poll=0.002) -> bool
      whether COND() came true within SECONDS, asked every POLL seconds
      and once more at the end, so a condition met as time ran out counts
"""

import time


def wait_until(cond, seconds, poll=0.002):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(poll)
    return cond()

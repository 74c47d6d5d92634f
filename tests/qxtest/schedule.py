# SPDX-License-Identifier: LicenseRef-Proprietary
"""The daemon's schedule, as a build wrote it from schedule.h.

  load(build, fast=False) -> Schedule   the figures of BUILD/schedule.json,
                                        with the shipped or the fast tick
  Schedule.tick, .feed, .first_feed, .check, .pause
                                        the periods in seconds
  Schedule.seconds(ticks)               any count of passes in seconds
  Schedule.feeds_per_check, .first_check_after(tick)
                                        where the checks fall among the feeds

Counts are in passes of the tick loop (FEED_TICKS, ...), as the header has
them; the first feed comes one pass early, since the count starts at 1.
"""

import functools
import json
import os
from dataclasses import dataclass, replace


@dataclass(frozen=True)
class Schedule:
    tick_usec: int            # sleep per pass, microseconds
    feed_ticks: int           # passes per feed
    check_ticks: int          # passes per liveness check
    pause_ticks: int          # passes of a liveness pause
    forward_limit_ticks: int  # passes until a forwarding counts as returned

    @property
    def first_feed_ticks(self):
        """Passes from the open to the first feed."""
        return self.feed_ticks - 1

    @property
    def tick(self):
        return self.tick_usec / 1e6

    def seconds(self, ticks):
        return ticks * self.tick_usec / 1e6

    @property
    def feed(self):
        return self.seconds(self.feed_ticks)

    @property
    def first_feed(self):
        return self.seconds(self.first_feed_ticks)

    @property
    def check(self):
        return self.seconds(self.check_ticks)

    @property
    def pause(self):
        return self.seconds(self.pause_ticks)

    @property
    def feeds_per_check(self):
        """Feeds from one check to the next: the check of tick k * check_ticks
        comes right after feed k * feeds_per_check."""
        return self.check_ticks // self.feed_ticks

    def first_check_after(self, tick):
        """The first check tick later than TICK."""
        return (tick // self.check_ticks + 1) * self.check_ticks

    def with_tick(self, tick_usec):
        """The same counts with another tick."""
        return replace(self, tick_usec=int(tick_usec))


def figures(build):
    """The raw figures of BUILD/schedule.json (names as in schedule.h)."""
    with open(os.path.join(build, "schedule.json"), encoding="ascii") as f:
        return json.load(f)


@functools.cache
def load(build, fast=False):
    """The schedule of the daemon BUILD makes: the shipped one, or with
    FAST the fast-tick build's (the same counts, a shorter tick)."""
    raw = figures(build)
    return Schedule(tick_usec=raw["FAST_TICK_USEC" if fast else "TICK_USEC"],
                    feed_ticks=raw["FEED_TICKS"], check_ticks=raw["CHECK_TICKS"],
                    pause_ticks=raw["PAUSE_TICKS"], forward_limit_ticks=raw["FORWARD_LIMIT_TICKS"])

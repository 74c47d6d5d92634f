// SPDX-License-Identifier: LicenseRef-Proprietary
/* schedule.h - the daemon's schedule, counted in passes of the tick loop.
 * One pass is one sleep of TICK_USEC plus its work; every period below is
 * a number of passes, never a time read off a clock.
 *
 * C and C++ alike: the daemon and the benchmark's floor include it, and the
 * build writes its figures out for the tests (schedule.json), so a test
 * derives what it expects from these lines and from nothing else; the one
 * test that holds them to the promised figures is tests/qxtest/
 * test_promise.py. Keep each figure a plain number on a line of its own:
 * that is the form the build reads, and an edit here configures the build
 * again. */
#ifndef QX_SCHEDULE_H
#define QX_SCHEDULE_H

/* The shipped tick is defined here and nowhere else; only the test-only
 * fast build passes QX_TICK_USEC, and changes the tick and nothing else. */
#ifndef QX_TICK_USEC
#define QX_TICK_USEC 100000
#endif

enum {
    /* sleep per pass, in microseconds */
    TICK_USEC = QX_TICK_USEC,
    /* the watchdog is fed when the pass count reaches a multiple of this;
     * the count starts at 1, so the first feed comes after 49 sleeps */
    FEED_TICKS = 50,
    /* the server's pid file is checked at each multiple of this */
    CHECK_TICKS = 600,
    /* passes without a check after a SIGUSR1's forwarding has returned */
    PAUSE_TICKS = 1800,
    /* passes after which a forwarding that has not returned counts as
     * returned: far longer than any killall takes, short enough that a hung
     * one holds the checks off only about a minute before its pause */
    FORWARD_LIMIT_TICKS = 600
};

#endif /* QX_SCHEDULE_H */

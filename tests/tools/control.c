// SPDX-License-Identifier: LicenseRef-Proprietary
/* control: the timing tests' control, a program on the daemon's schedule
 * that does nothing else, so that how late its feeds come is how late the
 * machine lets such a program be, measured beside the daemon in the same run.
 *
 *   control [--tick USEC] [--pid-file FILE] [--no-enable] [DEVICE]
 *       One pass is one sleep of the tick; a feed (the reboot marker asked
 *       after, one byte written to DEVICE) after FEED_TICKS - 1 passes and
 *       then every FEED_TICKS, and at every CHECK_TICKS-th pass the check's
 *       reads: FILE, its pid's /proc entry and that entry's state. These are
 *       the calls of the benchmark's floor (bench/floor_check.h,
 *       bench/floor_feed.c), which are the daemon's, its first steps included
 *       (the signals from outside ignored, inherited timers cleared, the
 *       device enabled with the daemon's ioctl, a refusal reported as it
 *       reports one), so the control is late where the daemon would be. A
 *       server found gone does not end it, and the marker's answer is not
 *       acted on: it feeds for as long as the daemon is measured, whatever a
 *       test does with the daemon's. DEVICE (default /run/control.watchdog)
 *       is a file or FIFO of its own, recorded as the daemon's device is;
 *       FILE (default /run/control.pid) too, so it never reads what a test
 *       feeds the daemon. --no-enable leaves out the ioctl, for a plain FIFO
 *       where no driver answers it and the refusal would only be noise.
 *
 *   control [--tick USEC] --rounds
 *       No device: rounds of FEED_TICKS sleeps, after each of which it
 *       prints "QXI UPTIME control N T1 ... Tn", the round's end and the time
 *       each of its sleeps ended (round 0: the start, where the first sleep
 *       begins), on the clock /proc/uptime shows. A scenario that measures
 *       feed gaps by that clock compares them with how far the control's
 *       own sleeps fell behind across the same gap.
 *
 * The tick is the build's (schedule.h's shipped one, or the fast build's
 * QX_TICK_USEC) unless --tick gives one; the periods are the daemon's own
 * (schedule.h). */
#include <fcntl.h>
#include <getopt.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "../../bench/floor_check.h"
#include "../../ignored_signals.h"
#include "../../schedule.h"

/* The floor's feed (bench/floor_feed.c): the reboot marker asked after,
 * one byte written. */
int floor_feed(int fd);

static int feed(const char *device, const char *pid_file, int enable, useconds_t tick)
{
    qx_set_ignored_signals(SIG_IGN);
    qx_clear_inherited_timers();
    int wd = open(device, O_RDWR);
    if (wd < 0) {
        perror(device);
        return 1;
    }
    int option = WDIOS_ENABLECARD;
    if (enable && ioctl(wd, WDIOC_SETOPTIONS, &option) < 0)
        perror("ioctl WDIOC_SETOPTIONS ");
    for (unsigned pass = 1;; ++pass) {
        if (pass % CHECK_TICKS == 0)
            (void)floor_server_alive(pid_file);
        usleep(tick);
        if ((pass + 1) % FEED_TICKS == 0 && floor_feed(wd) != 0)
            return 3;
    }
}

/* CLOCK_BOOTTIME as /proc/uptime prints it, to the hundredth. */
static void stamp(char *out, size_t size)
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    snprintf(out, size, "%ld.%02ld", (long)now.tv_sec, now.tv_nsec / 10000000L);
}

_Noreturn static void rounds(useconds_t tick)
{
    const struct timespec sleep_for = {(time_t)(tick / 1000000U), (long)(tick % 1000000U) * 1000L};
    char ends[FEED_TICKS][24];
    stamp(ends[0], sizeof ends[0]);
    printf("QXI %s control 0 %s\n", ends[0], ends[0]);
    fflush(stdout);
    for (unsigned long n = 1;; n++) {
        for (int i = 0; i < FEED_TICKS; i++) {
            nanosleep(&sleep_for, NULL);
            stamp(ends[i], sizeof ends[i]);
        }
        printf("QXI %s control %lu", ends[FEED_TICKS - 1], n);
        for (int i = 0; i < FEED_TICKS; i++)
            printf(" %s", ends[i]);
        printf("\n");
        fflush(stdout);
    }
}

static int usage(void)
{
    fputs("usage: control [--tick USEC] [--pid-file FILE] [--no-enable] [DEVICE]\n"
          "       control [--tick USEC] --rounds\n",
          stderr);
    return 2;
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"tick", required_argument, NULL, 't'},
        {"pid-file", required_argument, NULL, 'p'},
        {"no-enable", no_argument, NULL, 'n'},
        {"rounds", no_argument, NULL, 'r'},
        {NULL, 0, NULL, 0},
    };
    useconds_t tick = TICK_USEC;
    const char *pid_file = "/run/control.pid";
    int enable = 1, by_rounds = 0;
    for (int opt; (opt = getopt_long(argc, argv, "", options, NULL)) != -1;) {
        char *end;
        unsigned long value;
        switch (opt) {
        case 't':
            value = strtoul(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || value == 0 || value > 10000000UL)
                return usage();
            tick = (useconds_t)value;
            break;
        case 'p':
            pid_file = optarg;
            break;
        case 'n':
            enable = 0;
            break;
        case 'r':
            by_rounds = 1;
            break;
        default:
            return usage();
        }
    }
    if (by_rounds) {
        if (optind != argc)
            return usage();
        rounds(tick);
    }
    if (argc - optind > 1)
        return usage();
    return feed(optind < argc ? argv[optind] : "/run/control.watchdog", pid_file, enable, tick);
}

/* control DEVICE: a control clock for the soak, on the daemon's schedule.
 *
 * One pass is one sleep of TICK_USEC; every FEED_TICKS passes one byte goes
 * to DEVICE (a FIFO read by its own wdt_reader), every CHECK_TICKS passes a
 * /proc entry is looked up, as the daemon's check does (schedule.h). It does nothing else, so
 * how late its feeds come is how late the machine lets a program on this
 * schedule be: the soak's bounds add that lateness, measured in the same
 * run, to the daemon's schedule. Built with the fast-tick build's tick. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

/* The tick is the build's (the fast-tick build's, or the shipped one's in
 * the VM); the periods are the daemon's own. */
#ifndef TICK_USEC
#error "build with -DTICK_USEC=<the tick in microseconds>"
#endif
static const useconds_t tick_usec = TICK_USEC;
#undef TICK_USEC
#include "../../schedule.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: control DEVICE\n");
        return 2;
    }
    int wd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (wd < 0) {
        perror(argv[1]);
        return 1;
    }
    for (unsigned tick = 1;; ++tick) {
        if (tick % CHECK_TICKS == 0) {
            struct stat st;
            if (stat("/proc/self", &st) != 0)
                return 1;
        }
        usleep(tick_usec);
        if ((tick + 1) % FEED_TICKS == 0 && write(wd, "", 1) != 1)
            return 1;
    }
}

/* control DEVICE: a control clock for the soak, on the daemon's schedule.
 *
 * One pass is one sleep of TICK_USEC; every 50 passes one byte goes to
 * DEVICE (a FIFO read by its own wdt_reader), every 600 passes a /proc
 * entry is looked up, as the daemon's check does. It does nothing else, so
 * how late its feeds come is how late the machine lets a program on this
 * schedule be: the soak's bounds add that lateness, measured in the same
 * run, to the daemon's schedule. Built with the fast-tick build's tick. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TICK_USEC
#define TICK_USEC 100000
#endif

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
        if (tick % 600 == 0) {
            struct stat st;
            if (stat("/proc/self", &st) != 0)
                return 1;
        }
        usleep(TICK_USEC);
        if ((tick + 1) % 50 == 0 && write(wd, "", 1) != 1)
            return 1;
    }
}

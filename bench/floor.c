/* floor: the least a supervisor on this schedule can do, as a yardstick for
 * the daemon's footprint. One pass is one 100 ms sleep; every 50 passes one
 * byte goes to the watchdog device; every 600 passes the server's pid file
 * is read and its /proc entry looked up. No configuration, no output beyond
 * the one report a failed enable must give, no signals.
 *
 * Its shape is the daemon's: the device is enabled with the same ioctl (a
 * refusal reported as the daemon reports it), and the feed goes through one
 * call into a small shared library (floor_feed.c) found through a $ORIGIN
 * RUNPATH, as the daemon calls its support library, so the loader's cost of
 * a second object is on both sides of the ratio. */
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int floor_feed(int fd);

int main(void)
{
    int wd = open("/dev/watchdog", O_RDWR);
    if (wd < 0)
        return 1;
    int enable = WDIOS_ENABLECARD;
    if (ioctl(wd, WDIOC_SETOPTIONS, &enable) < 0)
        perror("ioctl WDIOC_SETOPTIONS ");
    for (unsigned tick = 1;; ++tick) {
        if (tick % 600 == 0) {
            char text[32] = {0};
            int fd = open("/tmp/qxserver", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                return 2;
            ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            struct stat st;
            snprintf(text, sizeof text, "/proc/%ld", n > 0 ? strtol(text, NULL, 10) : 0L);
            if (stat(text, &st) != 0)
                return 2;
        }
        usleep(100000);
        if ((tick + 1) % 50 == 0 && floor_feed(wd) != 0)
            return 3;
    }
}

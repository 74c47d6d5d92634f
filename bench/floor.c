/* floor: the least a supervisor on this schedule can do, as a yardstick for
 * the daemon's footprint. One pass is one 100 ms sleep; every 50 passes the
 * reboot marker is asked after and one byte goes to the watchdog device;
 * every 600 passes the server's pid file is read, its /proc entry looked up
 * and its state read, so a server that has ended unreaped counts as gone.
 * These are the calls the job itself asks for, with the daemon's first
 * steps against what the outside raises (ignored_signals.h: the same
 * signals ignored, inherited timers cleared). No configuration, no output
 * beyond the one report a failed enable must give, no signal served.
 *
 * Its shape is the daemon's: the device is enabled with the same ioctl (a
 * refusal reported as the daemon reports it), and the feed goes through one
 * call into a small shared library (floor_feed.c) found through a $ORIGIN
 * RUNPATH, as the daemon calls its support library, so the loader's cost of
 * a second object is on both sides of the ratio.
 *
 * Built with FLOOR_CONTROL=1 it is the timing tests' control: it runs beside
 * the daemon on a device of its own (FLOOR_DEVICE, recorded as the daemon's
 * is) with the daemon's schedule at the tick FLOOR_TICK_USEC, checks a pid
 * file of its own (FLOOR_PID_FILE, so it never takes what a test feeds the
 * daemon's and no watcher mistakes its check for the daemon's), and a server
 * found gone does not end it, so its feeds show how late the machine makes
 * this schedule for as long as the daemon is measured. */
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FLOOR_DEVICE
#define FLOOR_DEVICE "/dev/watchdog"
#endif
#ifndef FLOOR_PID_FILE
#define FLOOR_PID_FILE "/tmp/qxserver"
#endif
#ifdef FLOOR_TICK_USEC
#define QX_TICK_USEC FLOOR_TICK_USEC
#endif
#include "../ignored_signals.h"
#include "../schedule.h"
#ifndef FLOOR_CONTROL
#define FLOOR_CONTROL 0
#endif

int floor_feed(int fd);

/* Reads the start of PATH into TEXT (SIZE bytes, NUL-terminated); the byte
 * count, or -1 when it cannot be opened. */
static ssize_t read_start(const char *path, int flags, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n;
}

/* Whether the pid in the server's pid file has a /proc entry. Its state
 * (/proc/PID/stat) is read as well, as a check for an ended server must;
 * the floor reads it and goes no further. */
static int server_alive(void)
{
    char text[32];
    ssize_t n = read_start(FLOOR_PID_FILE, O_NONBLOCK | O_NOCTTY, text, sizeof text);
    if (n <= 0)
        return 0;
    long pid = strtol(text, NULL, 10);
    snprintf(text, sizeof text, "/proc/%ld", pid);
    struct stat st;
    if (stat(text, &st) != 0)
        return 0;
    char state[512];
    snprintf(text, sizeof text, "/proc/%ld/stat", pid);
    read_start(text, 0, state, sizeof state);
    return 1;
}

#if FLOOR_CONTROL
/* The control may be given a device of its own, so several run side by side. */
int main(int argc, char **argv)
{
    const char *device = argc > 1 ? argv[1] : FLOOR_DEVICE;
#else
int main(void)
{
    const char *device = FLOOR_DEVICE;
#endif
    qx_set_ignored_signals(SIG_IGN);
    qx_clear_inherited_timers();
    int wd = open(device, O_RDWR);
    if (wd < 0)
        return 1;
    int enable = WDIOS_ENABLECARD;
    if (ioctl(wd, WDIOC_SETOPTIONS, &enable) < 0)
        perror("ioctl WDIOC_SETOPTIONS ");
    for (unsigned tick = 1;; ++tick) {
        if (tick % CHECK_TICKS == 0 && !server_alive() && !FLOOR_CONTROL)
            return 2;
        usleep(TICK_USEC);
        if ((tick + 1) % FEED_TICKS == 0 && floor_feed(wd) != 0)
            return 3;
    }
}

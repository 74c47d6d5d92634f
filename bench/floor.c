// SPDX-License-Identifier: LicenseRef-Proprietary
/* floor: the least a supervisor on this schedule can do, as a yardstick for
 * the daemon's footprint. One pass is one 100 ms sleep; every 50 passes the
 * reboot marker is asked after and one byte goes to the watchdog device;
 * every 600 passes the server's pid file is read, its /proc entry looked up
 * and its state read (floor_check.h), so a server that has ended unreaped
 * counts as gone.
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
 * The timing tests' control (tests/tools/control.c) makes these same steps
 * and goes on feeding whatever it finds; this one ends with the server, as
 * the daemon does. */
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define FLOOR_DEVICE "/dev/watchdog"
#define FLOOR_PID_FILE "/tmp/qxserver"
#include "../ignored_signals.h"
#include "../schedule.h"
#include "floor_check.h"

int floor_feed(int fd);

int main(void)
{
    qx_set_ignored_signals(SIG_IGN);
    qx_clear_inherited_timers();
    int wd = open(FLOOR_DEVICE, O_RDWR);
    if (wd < 0)
        return 1;
    int enable = WDIOS_ENABLECARD;
    if (ioctl(wd, WDIOC_SETOPTIONS, &enable) < 0)
        perror("ioctl WDIOC_SETOPTIONS ");
    for (unsigned tick = 1;; ++tick) {
        if (tick % CHECK_TICKS == 0 && !floor_server_alive(FLOOR_PID_FILE))
            return 2;
        usleep(TICK_USEC);
        if ((tick + 1) % FEED_TICKS == 0 && floor_feed(wd) != 0)
            return 3;
    }
}

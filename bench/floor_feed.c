// SPDX-License-Identifier: LicenseRef-Proprietary
/* libqxfloor.so.1: the floor's one shared library, a single call that asks
 * after the reboot marker and writes the keep-alive byte, as the daemon's
 * feed asks its support library (qx_is_reboot) and writes. It stands where
 * the daemon's support library stands, so the floor carries a second loaded
 * object as the daemon does.
 *
 * The marker's answer is not acted on: the benchmark's sandboxes never have
 * one. */
#define _GNU_SOURCE /* O_PATH */
#include <fcntl.h>
#include <unistd.h>

/* The marker the support library asks after (support/qxstd.cpp). */
#define REBOOT_MARKER "/run/qxstd/reboot"

int floor_feed(int fd)
{
    /* As the support library asks: an open of the marker, closed when
     * it exists. */
    int marker = open(REBOOT_MARKER, O_PATH | O_CLOEXEC);
    if (marker >= 0)
        close(marker);
    return write(fd, "", 1) == 1 ? 0 : -1;
}

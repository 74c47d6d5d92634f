// SPDX-License-Identifier: LicenseRef-Proprietary
/* libqxfloor.so.1: the floor's one shared library, a single call that asks
 * after the reboot marker and writes the keep-alive byte, as the daemon's
 * feed asks its support library (qx_is_reboot) and writes. It stands where
 * the daemon's support library stands, so the floor carries a second loaded
 * object as the daemon does.
 *
 * The marker's answer is not acted on: the benchmark's sandboxes never have
 * one. */
#include <unistd.h>

/* The marker the support library asks after (support/qxstd.cpp). */
#define REBOOT_MARKER "/run/qxstd/reboot"

int floor_feed(int fd)
{
    (void)access(REBOOT_MARKER, F_OK);
    return write(fd, "", 1) == 1 ? 0 : -1;
}

// SPDX-License-Identifier: LicenseRef-Proprietary
// wanted.cpp - qx_watchdog_wanted: whether the daemon is to run, decided
// before its start by the daemon's own reading of "/mnt/nand/watchdog.conf".
//
// Exits 1 when the configuration switches the watchdog off, after the
// daemon's own console line for it; 0 otherwise, without a word (a missing
// file is the daemon's to report when it starts). A service manager's start
// condition (systemd's ExecCondition=) then ends the service without a
// failure, while any exit of the daemon itself with 255 stays a failure.
// Any other end of this program (the loader's 127 when the support library
// is not found, a signal) the unit and the init script take for a start
// condition that could not be decided: a failed start, not a skip.

#include <cstdio>
#include <stdio_ext.h>

#include "qx_watchdog.h"

int main()
{
    // One reading, its lines held in the buffer until the decision: written
    // at the exit for a watchdog switched off, dropped otherwise.
    static char buffer[BUFSIZ];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (read_watchdog_conf() == 0)
        return 1;
    __fpurge(stdout);
    return 0;
}

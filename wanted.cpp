// wanted.cpp - qx_watchdog_wanted: whether the daemon is to run, decided
// before its start by the daemon's own reading of "/mnt/nand/watchdog.conf".
//
// Exits 1 when the configuration switches the watchdog off, after the
// daemon's own console line for it; 0 otherwise, without a word (a missing
// file is the daemon's to report when it starts). A service manager's start
// condition (systemd's ExecCondition=) then ends the service without a
// failure, while any exit of the daemon itself with 255 stays a failure.

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "qx_watchdog.h"

int main()
{
    // The reading first with its words going nowhere; the daemon's line
    // for a watchdog switched off is then written by a second reading.
    int out = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out >= 0 && null >= 0)
        dup2(null, STDOUT_FILENO);
    int wanted = read_watchdog_conf();
    fflush(stdout);
    if (out >= 0 && null >= 0)
        dup2(out, STDOUT_FILENO);
    if (wanted)
        return 0;
    return read_watchdog_conf() == 0 ? 1 : 0;
}

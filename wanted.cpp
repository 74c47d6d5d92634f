// wanted.cpp - qx_watchdog_wanted: whether the daemon is to run, decided
// before its start by the daemon's own reading of "/mnt/nand/watchdog.conf".
//
// Exits 1 when the configuration switches the watchdog off, after the
// daemon's own console line for it; 0 otherwise, without a word (a missing
// file is the daemon's to report). A service manager's start condition
// (systemd's ExecCondition=) then ends the service without a failure,
// while any exit of the daemon itself with 255 stays a failure.

#include "qx_watchdog.h"

int main()
{
    if (scan_watchdog_conf() != 1)
        return 0;
    return read_watchdog_conf() == 0 ? 1 : 0;
}

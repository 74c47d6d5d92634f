// SPDX-License-Identifier: LicenseRef-Proprietary
/* The simulated watchdog's ioctls, answered as a watchdog driver answers
 * them, and recorded. Shared by the two ways a request reaches it: the
 * seccomp supervisor of native runs (wdt_driver.c) and the preloaded shim of
 * emulated runs (wdt_shim.c), since the emulator answers unknown ioctls
 * itself and never makes the system call.
 *
 * Each request of the watchdog type ('W') on the device is one line of
 * $QX_STATE/wdt-ioctl.log:
 *   ioctl <request> <argument> <t>
 * <request> eight lower-case hex digits, <argument> the int the driver reads
 * (SETOPTIONS, SETTIMEOUT, SETPRETIMEOUT; "-" for the others, "?" when it
 * could not be read), <t> as in the other logs.
 *
 * A test makes a request fail by naming it in $QX_STATE/wdt.refuse, one
 * "<request> <errno>" line each (hex request, decimal errno), read at each
 * request. Otherwise: SETOPTIONS takes ENABLECARD and DISABLECARD and is
 * EINVAL with neither; the timeout (60 s until set, 1..65535) is set, read
 * back and left; KEEPALIVE, the status and the support are answered; any
 * other watchdog request is ENOTTY. */
#ifndef WDT_DRIVER_H
#define WDT_DRIVER_H

#include <linux/watchdog.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "sandbox_tool.h"

#define WDT_DEVICE "/dev/watchdog"

enum wdt_moves { WDT_NONE, WDT_IN, WDT_OUT, WDT_IN_OUT, WDT_INFO };

/* What the driver moves through the argument of REQUEST. */
static inline enum wdt_moves wdt_moves(unsigned long request)
{
    switch (request) {
    case WDIOC_SETOPTIONS:
        return WDT_IN;
    case WDIOC_SETTIMEOUT:
    case WDIOC_SETPRETIMEOUT:
        return WDT_IN_OUT;
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS:
    case WDIOC_GETTEMP:
    case WDIOC_GETTIMEOUT:
    case WDIOC_GETPRETIMEOUT:
    case WDIOC_GETTIMELEFT:
        return WDT_OUT;
    case WDIOC_GETSUPPORT:
        return WDT_INFO;
    default:
        return WDT_NONE;
    }
}

/* The errno the test chose for REQUEST in wdt.refuse, or 0. */
static inline int wdt_refusal(unsigned long request)
{
    char path[256];
    snprintf(path, sizeof path, "%s/wdt.refuse", state_dir());
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return 0;
    unsigned long req;
    int err, chosen = 0;
    while (chosen == 0 && fscanf(f, "%lx %d", &req, &err) == 2) {
        if (req == request)
            chosen = err;
    }
    fclose(f);
    return chosen;
}

static inline void wdt_record(unsigned long request, const char *argument)
{
    char path[256], now[32], line[128];
    snprintf(path, sizeof path, "%s/wdt-ioctl.log", state_dir());
    int log = open_log(path);
    mono_stamp(now, sizeof now);
    int n = snprintf(line, sizeof line, "ioctl %08lx %s %s\n", request, argument, now);
    write_all(log, line, (size_t)n);
    close(log);
}

/* Answers REQUEST: 0 or an errno. VALUE holds the argument the caller read
 * (WDT_IN, WDT_IN_OUT) and takes what is to be written back (WDT_OUT,
 * WDT_IN_OUT); INFO is written back for WDT_INFO. READABLE is 0 when the
 * argument could not be read, which a driver answers with EFAULT. */
static inline int wdt_answer(unsigned long request, int readable, int *value, struct watchdog_info *info)
{
    static int timeout = 60;
    enum wdt_moves moves = wdt_moves(request);
    char argument[16] = "-";
    if (moves == WDT_IN || moves == WDT_IN_OUT) {
        if (readable)
            snprintf(argument, sizeof argument, "%d", *value);
        else
            strcpy(argument, "?");
    }
    wdt_record(request, argument);

    int refused = wdt_refusal(request);
    if (refused != 0)
        return refused;
    if (moves != WDT_NONE && !readable)
        return EFAULT;
    switch (request) {
    case WDIOC_SETOPTIONS:
        return (*value & (WDIOS_DISABLECARD | WDIOS_ENABLECARD)) ? 0 : EINVAL;
    case WDIOC_KEEPALIVE:
        return 0;
    case WDIOC_SETTIMEOUT:
        if (*value < 1 || *value > 65535)
            return EINVAL;
        timeout = *value;
        return 0;
    case WDIOC_GETTIMEOUT:
    case WDIOC_GETTIMELEFT:
        *value = timeout;
        return 0;
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS:
        *value = 0;
        return 0;
    case WDIOC_GETSUPPORT:
        memset(info, 0, sizeof *info);
        info->options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING;
        snprintf((char *)info->identity, sizeof info->identity, "qx sandbox watchdog");
        return 0;
    default:
        return ENOTTY;
    }
}

/* Whether ST is the sandbox's device. */
static inline int wdt_is_device(const struct stat *st)
{
    struct stat dev;
    return stat(WDT_DEVICE, &dev) == 0 && st->st_dev == dev.st_dev && st->st_ino == dev.st_ino;
}

#endif

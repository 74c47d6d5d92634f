// SPDX-License-Identifier: LicenseRef-Proprietary
/* wdt_shim.so: the simulated watchdog's ioctls in an emulated run. The
 * emulator answers an ioctl it does not know (every watchdog request) with
 * ENOSYS itself, so no system call reaches a supervisor: this library,
 * preloaded into the emulated daemon, answers the watchdog requests on the
 * device as wdt_driver.h says and hands every other ioctl to the system.
 * The argument is used as the daemon passes it: a pointer the driver would
 * answer with EFAULT faults here. It takes itself out of the environment at load, so the programs the
 * daemon runs (the host's shell) are not asked to load it. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "wdt_driver.h"

__attribute__((constructor)) static void leave_environment(void)
{
    unsetenv("LD_PRELOAD");
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    struct stat st;
    if (_IOC_TYPE(request) != WATCHDOG_IOCTL_BASE || fstat(fd, &st) != 0 || !wdt_is_device(&st))
        return (int)syscall(SYS_ioctl, fd, request, arg);

    int saved_errno = errno;
    enum wdt_moves moves = wdt_moves(request);
    int value = 0;
    struct watchdog_info info;
    int readable = moves == WDT_NONE || arg != NULL;
    if (arg != NULL && (moves == WDT_IN || moves == WDT_IN_OUT))
        memcpy(&value, arg, sizeof value);
    int err = wdt_answer(request, readable, &value, &info);
    if (err == 0 && (moves == WDT_OUT || moves == WDT_IN_OUT))
        memcpy(arg, &value, sizeof value);
    if (err == 0 && moves == WDT_INFO)
        memcpy(arg, &info, sizeof info);
    if (err != 0) {
        errno = err;
        return -1;
    }
    /* A call that succeeds leaves errno as it was. */
    errno = saved_errno;
    return 0;
}

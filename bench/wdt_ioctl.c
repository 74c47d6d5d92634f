// SPDX-License-Identifier: LicenseRef-Proprietary
/* wdt_ioctl COMMAND [ARGS...]: runs COMMAND with the watchdog ioctls answered
 * as a driver answers them. The benchmark's simulated device is a FIFO, which
 * refuses every ioctl, so each program measured would take the error path of
 * a refused enable (and pay for its message) where on a device it does not.
 * A seccomp filter makes every ioctl of the watchdog type ('W') return 0
 * without reaching the FIFO and lets every other system call through; it is
 * inherited by whatever COMMAND forks or runs. */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "../tests/sandbox/wdt_seccomp.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: wdt_ioctl COMMAND [ARGS...]\n");
        return 2;
    }
    struct sock_filter code[] = WDT_IOCTL_FILTER(SECCOMP_RET_ERRNO | 0);
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("wdt_ioctl: seccomp");
        return 1;
    }
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}

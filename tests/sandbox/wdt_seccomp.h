// SPDX-License-Identifier: LicenseRef-Proprietary
/* wdt_seccomp.h - the seccomp filter program that picks out the ioctls of
 * the watchdog type ('W') made on this machine's architecture and lets
 * every other system call through. The sandbox's device driver
 * (wdt_driver.c) hands the picked calls to its supervisor; the benchmark's
 * stand-in (bench/wdt_ioctl.c) answers them with 0. */
#ifndef WDT_SECCOMP_H
#define WDT_SECCOMP_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/watchdog.h>
#include <stddef.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define WDT_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define WDT_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

/* The program's instructions, with ACTION for a watchdog ioctl. The request
 * is the low word of the second argument (both targets are little-endian);
 * its type byte is the second lowest. */
#define WDT_IOCTL_FILTER(action)                                                           \
    {                                                                                      \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),           \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, WDT_AUDIT_ARCH, 1, 0),                         \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                      \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),             \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),                             \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                      \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),        \
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),                                       \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, WATCHDOG_IOCTL_BASE << 8, 0, 1),               \
        BPF_STMT(BPF_RET | BPF_K, (action)),                                               \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                      \
    }

#endif

// SPDX-License-Identifier: LicenseRef-Proprietary
/*
 * qxstd.h - the device support library used by qx_watchdog.
 *
 * A C interface, so the daemon can link either this implementation
 * (libqxstd.so.1, built from support/) or the device's own library.
 * Nothing needs set-up or tear-down, and no call allocates on behalf of
 * the caller.
 *
 * What this implementation chooses where the interface leaves it open:
 *
 * time_to_string      local time of T as "YYYY-MM-DD HH:MM:SS".
 * time_to_string_ms   the current local time as "YYYY-MM-DD HH:MM:SS.mmm".
 *                     Both write a NUL-terminated text that fits in
 *                     QX_TIME_TEXT_SIZE (32) bytes and use the re-entrant
 *                     time functions (localtime_r).
 * _qx_log             sends TEXT to the log socket "/dev/log" as one
 *                     record of facility LOG_DAEMON, in the very form
 *                     syslog(3) gives it: "<PRI>Mmm dd hh:mm:ss NAME: TEXT"
 *                     (local time, NAME the program's short name, no pid).
 *                     Level "ERR:" is LOG_ERR (so "<27>"), and the other
 *                     tags ("EMERG:", "ALERT:", "CRIT:", "WARN:"/
 *                     "WARNING:", "NOTICE:", "INFO:", "DEBUG:") map to their
 *                     syslog levels; an unknown tag is LOG_NOTICE. TEXT is
 *                     data, never a format; a record is cut at about 4 KiB.
 *                     Never waits: the send is non-blocking, so a log
 *                     reader that is stopped or whose queue is full loses
 *                     that record, never the caller's time. Each record
 *                     goes on a connection of its own, opened and closed
 *                     in the call (close-on-exec), so a log daemon that
 *                     restarted is found by the next record and the
 *                     library keeps no state. When the call returns the
 *                     record has been handed to the socket (or dropped);
 *                     nothing depends on the caller living on. Allocates
 *                     nothing.
 * debug_get_mask      the decimal integer in "/mnt/nand/debug_mask", read
 *                     at each call as strtol(3) reads it (blanks, a sign,
 *                     digits; beyond the range of int, the nearest end of
 *                     it); 1 when the file is missing or holds no number,
 *                     so error reports are on unless an operator turns
 *                     them off (0 or a negative number).
 * qx_is_reboot        non-zero while the file "/run/qxstd/reboot" exists,
 *                     0 otherwise. The place is root-only on purpose: a
 *                     marker any user could create would let any user stop
 *                     the feeding of the watchdog.
 * qx_string_strip     removes every occurrence of CH from TEXT in place,
 *                     so "watchdog = no" reads as "watchdog=no".
 * qx_system           runs "/bin/sh -c LINE" with posix_spawn (no fork of
 *                     the caller), waits for the shell to end and returns
 *                     its wait status, or -1 when the shell could not be
 *                     started. The shell starts with an empty signal mask
 *                     and every signal at its default, except SIGUSR1 and
 *                     SIGUSR2: one of those the caller ignores stays
 *                     ignored, one it catches gets its default. Descriptors are inherited as they are: the
 *                     caller's watchdog descriptor stays open in the child
 *                     on purpose.
 *
 * What the daemon needs of any library that implements this interface (the
 * device's own one included):
 *
 * qx_system           returns 0 when the shell ran the line and ended with
 *                     status 0 (as a wait status or as the bare number),
 *                     and anything else otherwise. For "reboot &", which a
 *                     shell ends with 0 once the job has started, that
 *                     decides between exiting (the reboot is under way)
 *                     and holding the watchdog unfed
 *                     until the hardware resets the device. The shell
 *                     must keep the dispositions the caller gives it: the
 *                     daemon calls qx_system only from a child that has
 *                     set what its command starts with (the defaults, and
 *                     for the forwarding SIGUSR1 and SIGUSR2 ignored, so
 *                     that a signal sent to the whole service cannot end
 *                     it), except for the reboot when no child can be
 *                     made: the shell then starts with what the daemon has
 *                     (this library's qx_system gives it the defaults). A
 *                     library that resets ignored signals to their
 *                     defaults, as POSIX_SPAWN_SETSIGDEF for all does,
 *                     undoes the forwarding's.
 * _qx_log             never waits for the log's reader, and leaves errno
 *                     as it was.
 */
#ifndef QXSTD_H
#define QXSTD_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { QX_TIME_TEXT_SIZE = 32 };

int debug_get_mask(void);
int time_to_string(time_t t, char *buf);
int time_to_string_ms(char *buf);
int _qx_log(const char *level, const char *text);
int qx_system(const char *line);
int qx_is_reboot(void);
int qx_string_strip(char *text, char ch);

#ifdef __cplusplus
}
#endif

#endif /* QXSTD_H */

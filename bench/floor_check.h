// SPDX-License-Identifier: LicenseRef-Proprietary
/* floor_check.h - the liveness check's reads as the floor makes them: the
 * server's pid file, the pid's /proc entry and its state (/proc/PID/stat,
 * which tells an ended, unreaped server), as a check for an ended server
 * must; the floor reads the state and goes no further. Shared by the floor
 * and the timing tests' control (tests/tools/control.c), so both make the
 * same calls. */
#ifndef QX_FLOOR_CHECK_H
#define QX_FLOOR_CHECK_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads the start of PATH into TEXT (SIZE bytes, NUL-terminated); the byte
 * count, or -1 when it cannot be opened. */
static ssize_t floor_read_start(const char *path, int flags, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n;
}

/* Whether the pid in PID_FILE has a /proc entry. */
static int floor_server_alive(const char *pid_file)
{
    char text[32];
    ssize_t n = floor_read_start(pid_file, O_NONBLOCK | O_NOCTTY, text, sizeof text);
    if (n <= 0)
        return 0;
    long pid = strtol(text, NULL, 10);
    snprintf(text, sizeof text, "/proc/%ld", pid);
    struct stat st;
    if (stat(text, &st) != 0)
        return 0;
    char state[512];
    snprintf(text, sizeof text, "/proc/%ld/stat", pid);
    floor_read_start(text, 0, state, sizeof state);
    return 1;
}

#endif /* QX_FLOOR_CHECK_H */

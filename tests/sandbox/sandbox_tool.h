// SPDX-License-Identifier: LicenseRef-Proprietary
/* Shared pieces of the sandbox tools: the monotonic time stamp every log
 * line carries, and writing one whole line to a log at once. */
#ifndef SANDBOX_TOOL_H
#define SANDBOX_TOOL_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* CLOCK_MONOTONIC as seconds with six decimals, e.g. "1234.567890". */
static inline void mono_stamp(char *buf, size_t len)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    snprintf(buf, len, "%lld.%06ld", (long long)ts.tv_sec, ts.tv_nsec / 1000L);
}

/* The log is opened O_APPEND and each line goes out in a single write, so
 * readers never see half a line and nothing waits in a buffer. */
static inline int open_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "cannot open log %s: %s\n", path, strerror(errno));
        exit(2);
    }
    return fd;
}

static inline void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

/* Directory for the logs: $QX_STATE, else the sandbox's fixed place. */
static inline const char *state_dir(void)
{
    const char *dir = getenv("QX_STATE");
    return (dir && *dir) ? dir : "/run/sandbox";
}

#endif

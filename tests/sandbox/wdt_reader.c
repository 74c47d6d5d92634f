// SPDX-License-Identifier: LicenseRef-Proprietary
/* wdt_reader FIFO LOG [READY]: the far end of the simulated watchdog device.
 *
 * Blocks in open(O_RDONLY) on the FIFO until a writer opens it, then logs
 * one line per event to LOG:
 *   open <t>            a writer opened the device
 *   byte <hh> <t>       one byte written, two lower-case hex digits
 *   close <t>           the last writer closed it (EOF)
 * and goes back to waiting for the next opening. <t> is CLOCK_MONOTONIC in
 * seconds with six decimals. READY, when given, is created just before the
 * first open so the sandbox knows the reader is in place. */
#include "sandbox_tool.h"

static void log_event(int log, const char *what)
{
    char now[32], line[96];
    mono_stamp(now, sizeof now);
    int n = snprintf(line, sizeof line, "%s %s\n", what, now);
    write_all(log, line, (size_t)n);
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: wdt_reader FIFO LOG [READY]\n");
        return 2;
    }
    int log = open_log(argv[2]);
    if (argc == 4) {
        int ready = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (ready >= 0)
            close(ready);
    }
    for (;;) {
        int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "wdt_reader: open %s: %s\n", argv[1], strerror(errno));
            return 1;
        }
        log_event(log, "open");
        unsigned char buf[256];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            /* All bytes of one read share a time stamp. */
            char now[32];
            mono_stamp(now, sizeof now);
            for (ssize_t i = 0; i < n; i++) {
                char line[64];
                int len = snprintf(line, sizeof line, "byte %02x %s\n", buf[i], now);
                write_all(log, line, (size_t)len);
            }
        }
        log_event(log, "close");
        close(fd);
    }
}

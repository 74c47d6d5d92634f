// SPDX-License-Identifier: LicenseRef-Proprietary
// qx_watchdog.cpp - owns the hardware watchdog through "/dev/watchdog".
//
// Decides from "/mnt/nand/watchdog.conf" whether the watchdog is wanted,
// opens and enables the device, feeds it when the loop asks and closes it
// on the orderly stop. The descriptor is the module's one piece of state.
// No timeout is set or read: the device keeps the timeout it has.

#include "qx_watchdog.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug_print.h"
#include "qxstd.h"

namespace {

constexpr const char CONF_PATH[] = "/mnt/nand/watchdog.conf";
constexpr const char WATCHDOG_DEVICE[] = "/dev/watchdog";
constexpr int CONF_LINE_SIZE = 64;
// A device or a FIFO put in the configuration's place may never end, so
// after this many reads (about 4 MiB) of such a file the reading stops as
// if it had ended. A regular file is finite and is read to its end: a
// disabling line after any number of other lines still counts.
constexpr long CONF_MAX_READS = 65536;

int watchdog_fd = -1;

} // namespace

// The bytes are compared in loops rather than with strncmp and
// strncasecmp: each function the daemon imports costs it more than the loop.
int is_disabling_line(const char *line) noexcept
{
    static constexpr char KEY[] = "watchdog";
    for (size_t i = 0; i < sizeof KEY - 1; ++i) {
        if (line[i] != KEY[i])
            return 0;
    }
    if (line[8] == '\0')
        return 0;
    // "no" in either case, as strncasecmp in the C locale compares it; the
    // first byte that differs ends the comparison, so nothing past a NUL
    // is read.
    return (line[9] | 0x20) == 'n' && (line[10] | 0x20) == 'o' ? 1 : 0;
}

namespace {

// Reads the configuration a line at a time, as fgets into a 64-byte buffer
// would: up to and including a line end, at most 63 bytes, so a longer
// physical line comes in several pieces. Works on the descriptor with a
// fixed buffer, so start-up allocates nothing.
struct conf_reader {
    int fd;
    size_t pos;
    size_t len;
    char buf[256];
};

// 1 when LINE holds the next piece, ended with a NUL, 0 at the end of the
// file or when a read fails.
int next_conf_line(conf_reader &r, char *line) noexcept
{
    int n = 0;
    while (n < CONF_LINE_SIZE - 1) {
        if (r.pos == r.len) {
            ssize_t got = read(r.fd, r.buf, sizeof r.buf);
            if (got <= 0)
                break;
            r.pos = 0;
            r.len = static_cast<size_t>(got);
        }
        char c = r.buf[r.pos++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n > 0 ? 1 : 0;
}

} // namespace

int read_watchdog_conf() noexcept
{
    // Opened without blocking and without taking a controlling terminal:
    // a FIFO or a terminal at this path must not stop start-up.
    conf_reader conf;
    conf.pos = 0;
    conf.len = 0;
    conf.fd = open(CONF_PATH, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (conf.fd < 0) {
        qx::print_line("\n =======open watchdog conf failed ===== ");
        return 1;
    }

    struct stat st;
    bool regular = fstatat(conf.fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode);
    char line[CONF_LINE_SIZE];
    for (long reads = 0; regular || reads < CONF_MAX_READS; ++reads) {
        if (next_conf_line(conf, line) == 0)
            break;
        qx_string_strip(line, ' ');
        if (is_disabling_line(line)) {
            trace_line("======== watchdog=no watch dog closed! ==========");
            close(conf.fd);
            return 0;
        }
    }
    close(conf.fd);
    return 1;
}

int start_watchdog() noexcept
{
    if (watchdog_fd >= 0)
        return 1;
    if (read_watchdog_conf() == 0)
        return -1;

    qx::print_line("\n ===== watchdog start 1111111 =========== ");

    // No O_CLOEXEC: the reboot command runs with the device still held, so
    // the hardware keeps its deadline until the reboot really happens.
    int fd = open(WATCHDOG_DEVICE, O_RDWR);
    if (fd < 0) {
        printf("watchdog open failed");
        watchdog_fd = -1;
        return -1;
    }

    int option = WDIOS_ENABLECARD;
    if (ioctl(fd, WDIOC_SETOPTIONS, &option) < 0)
        perror("ioctl WDIOC_SETOPTIONS ");

    watchdog_fd = fd;
    return 0;
}

void feed_watchdog() noexcept
{
    if (watchdog_fd < 0)
        return;
    if (qx_is_reboot() != 0)
        return;
    const char keep_alive = 0;
    ssize_t written = write(watchdog_fd, &keep_alive, 1);
    (void)written;
}

void close_watchdog() noexcept
{
    if (watchdog_fd < 0)
        return;
    close(watchdog_fd);
    watchdog_fd = -1;
}

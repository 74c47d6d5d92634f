// SPDX-License-Identifier: LicenseRef-Proprietary
// qxstd.cpp - our implementation of the device support library.
//
// Each operation is a few system calls on fixed-size buffers; the choices
// this implementation makes are written once, in qxstd.h.

#include "qxstd.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace {

// Texts are string literals, not arrays: the compiler packs literals
// byte by byte, where it would align an array of 16 bytes or more to 16.
constexpr const char *DEBUG_MASK_FILE = "/mnt/nand/debug_mask";
constexpr const char *REBOOT_MARKER = "/run/qxstd/reboot";
constexpr const char *SHELL = "/bin/sh";

// Whether A and B are the same text; a loop rather than strcmp, which
// would be one more function for the library to import.
bool same_text(const char *a, const char *b) noexcept
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The tags are held in the table itself, not pointed to: a table of
// pointers would cost the loader a relocation per entry. The tables here
// are held to their own alignment (alignas), which the compiler would
// otherwise raise to 16 or 32 bytes for their size: the padding would
// take the library's code past one page.
struct level_map {
    char tag[9];
    unsigned char priority;
};

alignas(level_map) constexpr level_map LEVELS[] = {
    {"EMERG:", LOG_EMERG}, {"ALERT:", LOG_ALERT},     {"CRIT:", LOG_CRIT},
    {"ERR:", LOG_ERR},     {"WARNING:", LOG_WARNING}, {"WARN:", LOG_WARNING},
    {"NOTICE:", LOG_NOTICE}, {"INFO:", LOG_INFO},     {"DEBUG:", LOG_DEBUG},
};

int level_priority(const char *level) noexcept
{
    if (level != nullptr) {
        for (const level_map &m : LEVELS) {
            if (same_text(level, m.tag))
                return m.priority;
        }
    }
    return LOG_NOTICE;
}

// The log socket's address as far as connect(2) reads it: the family and
// the path with its NUL, held to its own alignment as the tables are. Each
// record goes on a connection of its own, made and closed in the call: the
// library keeps no state, so it has no writable page, and a log daemon
// that restarted is found by the next record.
struct log_address {
    sa_family_t family;
    char path[sizeof "/dev/log"];
};
alignas(log_address) constexpr log_address LOG_ADDRESS = {AF_UNIX, "/dev/log"};
// A record: the header, the program name and the caller's text (up to the
// 4096 bytes the daemon's texts fit in).
constexpr size_t LOG_RECORD_SIZE = 4096 + 128;
constexpr size_t LOG_NAME_MAX = 64;

// Sends one record: on a datagram socket or, where the log socket is a
// stream one, on a stream, the record ended by a NUL, as syslog(3) sends
// it. Non-blocking throughout: a reader that is stopped or whose queue is
// full loses the record.
void log_record(const char *record, size_t len) noexcept
{
    int type = SOCK_DGRAM;
    for (;;) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&LOG_ADDRESS),
                                 offsetof(log_address, path) + sizeof LOG_ADDRESS.path) == 0;
        bool wrong_type = !connected && errno == EPROTOTYPE;
        if (connected)
            send(fd, record, type == SOCK_STREAM ? len + 1 : len, MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        if (!wrong_type || type == SOCK_STREAM)
            return;
        type = SOCK_STREAM;
    }
}

// The record syslog(3) makes of TEXT at PRIORITY, without options set:
// "<PRI>Mmm dd hh:mm:ss NAME: TEXT", the time local, the month in English,
// the day padded with a blank, NAME the program's short name. Returns its
// length; RECORD (LOG_RECORD_SIZE) is NUL-terminated.
size_t format_record(char *record, int priority, const char *text) noexcept
{
    // The months' names, three letters each.
    static constexpr const char *MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm{};
    localtime_r(&now.tv_sec, &tm);
    int n = snprintf(record, LOG_RECORD_SIZE, "<%d>%.3s %2d %02d:%02d:%02d %.*s: %s", priority,
                     MONTHS + 3 * (tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0), tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, static_cast<int>(LOG_NAME_MAX), program_invocation_short_name,
                     text);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < LOG_RECORD_SIZE ? static_cast<size_t>(n) : LOG_RECORD_SIZE - 1;
}

// Writes the local time of *T, or with T null the current time, as
// "YYYY-MM-DD HH:MM:SS.mmm" into BUF (QX_TIME_TEXT_SIZE), the milliseconds
// those of the current time (000 for *T). Returns the length of the text
// before the milliseconds, or 0 when the time cannot be written. Every
// year an int holds fits.
size_t format_local(const time_t *t, char *buf) noexcept
{
    struct timespec now{};
    if (t != nullptr)
        now.tv_sec = *t;
    else
        clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    if (localtime_r(&now.tv_sec, &tm) == nullptr)
        return 0;
    int n = snprintf(buf, QX_TIME_TEXT_SIZE, "%ld-%02d-%02d %02d:%02d:%02d.%03ld", 1900L + tm.tm_year,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 1000000L);
    if (n < 4 || n >= QX_TIME_TEXT_SIZE)
        return 0;
    return static_cast<size_t>(n) - 4;
}

} // namespace

extern "C" int debug_get_mask(void)
{
    // The mask file lives on flash an operator can write: open it without
    // blocking, so a FIFO or a device there cannot hold the caller up.
    int fd = open(DEBUG_MASK_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 1;
    text[n] = '\0';
    // The number as strtol reads it in base 10 (blanks, a sign, digits),
    // held to the range of int; read here rather than imported.
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return 1;
    long mask = 0;
    for (; *p >= '0' && *p <= '9' && mask <= 0x7fffffffL; ++p)
        mask = mask * 10 + (*p - '0');
    if (mask > 0x7fffffffL)
        mask = 0x7fffffffL;
    return static_cast<int>(negative ? -mask : mask);
}

extern "C" int time_to_string(time_t t, char *buf)
{
    size_t len = format_local(&t, buf);
    if (len == 0)
        return -1;
    buf[len] = '\0';
    return 0;
}

extern "C" int time_to_string_ms(char *buf)
{
    return format_local(nullptr, buf) > 0 ? 0 : -1;
}

extern "C" int _qx_log(const char *level, const char *text)
{
    // Like syslog(3), leaves errno as it was: a caller's perror after a
    // record still shows its own reason.
    int saved_errno = errno;
    char record[LOG_RECORD_SIZE];
    size_t len = format_record(record, LOG_DAEMON | level_priority(level), text != nullptr ? text : "");
    log_record(record, len);
    errno = saved_errno;
    return 0;
}

extern "C" int qx_system(const char *line)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;

    // The shell starts as from a terminal's shell: nothing blocked and
    // every signal at its default, whatever the caller inherited, except
    // SIGUSR1 and SIGUSR2, which keep what the caller gives them, so that
    // a caller can keep a signal sent to its whole service from ending
    // the command. What the caller catches, the exec resets. The mask
    // is the one posix_spawnattr_init leaves: empty (the C library zeroes
    // the attributes).
    sigset_t reset;
    sigfillset(&reset);
    sigdelset(&reset, SIGUSR1);
    sigdelset(&reset, SIGUSR2);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn takes char *const[] but neither writes the strings.
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, SHELL, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

extern "C" int qx_is_reboot(void)
{
    // Whether the marker exists, as access(F_OK) tells, through the open
    // and close the library imports anyway.
    int fd = open(REBOOT_MARKER, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

extern "C" int qx_string_strip(char *text, char ch)
{
    if (text == nullptr)
        return -1;
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in) {
        if (*in != ch)
            *out++ = *in;
    }
    *out = '\0';
    return 0;
}

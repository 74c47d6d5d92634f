// SPDX-License-Identifier: LicenseRef-Proprietary
// qxstd.cpp - our implementation of the device support library.
//
// Each operation is a few system calls on fixed-size buffers; the choices
// this implementation makes are written once, in qxstd.h.

#include "qxstd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char DEBUG_MASK_FILE[] = "/mnt/nand/debug_mask";
constexpr const char REBOOT_MARKER[] = "/run/qxstd/reboot";
constexpr const char SHELL[] = "/bin/sh";

// The tags are held in the table itself, not pointed to: a table of
// pointers would cost the loader a relocation per entry.
struct level_map {
    char tag[9];
    unsigned char priority;
};

constexpr level_map LEVELS[] = {
    {"EMERG:", LOG_EMERG}, {"ALERT:", LOG_ALERT},     {"CRIT:", LOG_CRIT},
    {"ERR:", LOG_ERR},     {"WARNING:", LOG_WARNING}, {"WARN:", LOG_WARNING},
    {"NOTICE:", LOG_NOTICE}, {"INFO:", LOG_INFO},     {"DEBUG:", LOG_DEBUG},
};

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

// The log socket, opened at the first record and kept, as syslog(3) does.
constexpr const char LOG_SOCKET[] = "/dev/log";
// A record: the header, the program name and the caller's text (up to the
// 4096 bytes the daemon's texts fit in).
constexpr size_t LOG_RECORD_SIZE = 4096 + 128;
constexpr size_t LOG_NAME_MAX = 64;
// The socket and its type (set at each connection). Both start as zero
// bytes, so the library has no .data: its writable state lies in .bss,
// which the loader maps as untouched zero pages, so a process that sends
// no record has no page of it. The descriptor is therefore kept plus one,
// 0 meaning none.
int log_fd_plus_one = 0;
int log_type = 0;

int log_fd() noexcept
{
    return log_fd_plus_one - 1;
}

void log_close() noexcept
{
    if (log_fd() >= 0)
        close(log_fd());
    log_fd_plus_one = 0;
}

// Connects to the log socket, a datagram socket or, failing that, a stream
// one, as syslog(3) does. Non-blocking: the socket is ours alone.
void log_connect() noexcept
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    static constexpr int TYPES[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : TYPES) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            log_fd_plus_one = fd + 1;
            log_type = type;
            return;
        }
        int why = errno;
        close(fd);
        if (why != EPROTOTYPE)
            return;
    }
}

// 0 when the whole record went out, -1 (errno set) when it did not. A
// stream socket carries records ended by a NUL, as syslog(3) sends them; a
// record cut short there would run into the next, so the connection goes.
int log_send(const char *record, size_t len) noexcept
{
    if (log_type == SOCK_STREAM)
        ++len;
    ssize_t n = send(log_fd(), record, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len))
        return 0;
    if (n >= 0 && log_type == SOCK_STREAM) {
        log_close();
        errno = EAGAIN;
    }
    return -1;
}

// Sends one record; a failed connection is tried once more, a full queue
// is not.
void log_record(const char *record, size_t len) noexcept
{
    if (log_fd() < 0)
        log_connect();
    if (log_fd() < 0 || log_send(record, len) == 0)
        return;
    // The log daemon went away and may be back on a new socket.
    if (errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET || errno == EPIPE) {
        log_close();
        log_connect();
        if (log_fd() >= 0)
            log_send(record, len);
    }
}

// The record syslog(3) makes of TEXT at PRIORITY, without options set:
// "<PRI>Mmm dd hh:mm:ss NAME: TEXT", the time local, the month in English,
// the day padded with a blank, NAME the program's short name. Returns its
// length; RECORD (LOG_RECORD_SIZE) is NUL-terminated.
size_t format_record(char *record, int priority, const char *text) noexcept
{
    static constexpr const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm{};
    localtime_r(&now.tv_sec, &tm);
    int n = snprintf(record, LOG_RECORD_SIZE, "<%d>%s %2d %02d:%02d:%02d %.*s: %s", priority,
                     MONTHS[tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, static_cast<int>(LOG_NAME_MAX), program_invocation_short_name,
                     text);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < LOG_RECORD_SIZE ? static_cast<size_t>(n) : LOG_RECORD_SIZE - 1;
}

// The length of the text, or 0 when T cannot be written.
size_t format_local(time_t t, char *buf) noexcept
{
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return 0;
    return strftime(buf, QX_TIME_TEXT_SIZE, "%Y-%m-%d %H:%M:%S", &tm);
}

} // namespace

extern "C" int debug_get_mask(void)
{
    // The mask file lives on flash an operator can write: open it without
    // blocking, so a FIFO or a device there cannot hold the caller up.
    int fd = open(DEBUG_MASK_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 1;
    char *end = nullptr;
    long mask = strtol(text, &end, 10);
    if (end == text)
        return 1;
    if (mask > 0x7fffffffL)
        return 0x7fffffff;
    if (mask < -0x7fffffffL)
        return -0x7fffffff;
    return static_cast<int>(mask);
}

extern "C" int time_to_string(time_t t, char *buf)
{
    return format_local(t, buf) > 0 ? 0 : -1;
}

extern "C" int time_to_string_ms(char *buf)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    size_t len = format_local(now.tv_sec, buf);
    if (len == 0)
        return -1;
    snprintf(buf + len, QX_TIME_TEXT_SIZE - len, ".%03ld", now.tv_nsec / 1000000L);
    return 0;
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

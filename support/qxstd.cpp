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
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char DEBUG_MASK_FILE[] = "/mnt/nand/debug_mask";
constexpr const char REBOOT_MARKER[] = "/run/qxstd/reboot";
constexpr const char SHELL[] = "/bin/sh";

struct level_map {
    const char *tag;
    int priority;
};

constexpr level_map LEVELS[] = {
    {"EMERG:", LOG_EMERG}, {"ALERT:", LOG_ALERT},     {"CRIT:", LOG_CRIT},
    {"ERR:", LOG_ERR},     {"WARNING:", LOG_WARNING}, {"WARN:", LOG_WARNING},
    {"NOTICE:", LOG_NOTICE}, {"INFO:", LOG_INFO},     {"DEBUG:", LOG_DEBUG},
};

int level_priority(const char *level) noexcept
{
    if (level != nullptr) {
        for (const level_map &m : LEVELS) {
            if (strcmp(level, m.tag) == 0)
                return m.priority;
        }
    }
    return LOG_NOTICE;
}

int format_local(time_t t, char *buf) noexcept
{
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    return strftime(buf, QX_TIME_TEXT_SIZE, "%Y-%m-%d %H:%M:%S", &tm) > 0 ? 0 : -1;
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
    return format_local(t, buf);
}

extern "C" int time_to_string_ms(char *buf)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (format_local(now.tv_sec, buf) != 0)
        return -1;
    size_t len = strlen(buf);
    snprintf(buf + len, QX_TIME_TEXT_SIZE - len, ".%03ld", now.tv_nsec / 1000000L);
    return 0;
}

extern "C" int _qx_log(const char *level, const char *text)
{
    syslog(LOG_DAEMON | level_priority(level), "%s", text != nullptr ? text : "");
    return 0;
}

extern "C" int qx_system(const char *line)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;

    // Whatever the caller blocks or catches, the shell starts clean.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char arg0[] = "sh";
    char arg1[] = "-c";
    char *argv[] = {arg0, arg1, const_cast<char *>(line), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, SHELL, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

extern "C" int qx_is_reboot(void)
{
    return access(REBOOT_MARKER, F_OK) == 0 ? 1 : 0;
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

// supervise.h - the pure pieces of the supervision source: turning the pid
// file's text into a process id and the uptime text into days, hours,
// minutes and seconds. Kept here so the unit tests compile the very code
// the daemon runs.
#ifndef QX_SUPERVISE_H
#define QX_SUPERVISE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Cuts TEXT after its first line end, so that only the first line is
// parsed, as fgets would have read it: a number on a later line must not
// count (strtol skips a line end as white space).
inline void keep_first_line(char *text) noexcept
{
    char *end = strchr(text, '\n');
    if (end != nullptr)
        end[1] = '\0';
}

// The decimal number at the start of TEXT (leading blanks and a sign
// allowed, stopping at the first non-digit, 0 when there is none), cut to
// its low 32 bits as the kernel's pid_t is.
inline int pid_from_text(const char *text) noexcept
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

// The whole seconds of the first field of an uptime text ("12345.67 ..."),
// 0 when it holds no number. The field is read bounded to the 128-byte
// buffer the uptime is read into.
inline long uptime_seconds(const char *text) noexcept
{
    char field[128] = {};
    if (sscanf(text, "%127s", field) != 1)
        return 0;
    long seconds = 0;
    if (sscanf(field, "%ld", &seconds) != 1)
        return 0;
    return seconds;
}

struct uptime_parts {
    long days;
    long hours;
    long minutes;
    long seconds;
};

inline uptime_parts split_uptime(long s) noexcept
{
    return {s / 86400, (s % 86400) / 3600, (s % 86400 % 3600) / 60, s % 86400 % 3600 % 60};
}

#endif // QX_SUPERVISE_H

// supervise.h - the pure pieces of the supervision source: turning the pid
// file's text into a process id and the uptime text into days, hours,
// minutes and seconds. Kept here so the unit tests compile the very code
// the daemon runs.
#ifndef QX_SUPERVISE_H
#define QX_SUPERVISE_H

#include <cstdint>
#include <cstdlib>
#include <cstddef>

// The searches below are plain loops rather than the C library's string
// functions: each function the daemon imports costs it a dynamic symbol,
// its name and a PLT slot, more than such a loop.

// Cuts TEXT after its first line end, so that only the first line is
// parsed, as fgets would have read it: a number on a later line must not
// count (strtol skips a line end as white space).
inline void keep_first_line(char *text) noexcept
{
    while (*text != '\0' && *text != '\n')
        ++text;
    if (*text == '\n')
        text[1] = '\0';
}

// The decimal number at the start of TEXT (leading blanks and a sign
// allowed, stopping at the first non-digit, 0 when there is none), cut to
// its low 32 bits as the kernel's pid_t is.
inline int pid_from_text(const char *text) noexcept
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

// White space as the C locale's isspace has it.
inline bool is_blank_byte(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The whole seconds of the first field of an uptime text ("12345.67 ..."),
// 0 when it holds no number. The field (what follows the leading white
// space, up to the next) is taken bounded to the 128-byte buffer the
// uptime is read into, at most 127 bytes, and its number read from there,
// so digits past that bound do not count.
inline long uptime_seconds(const char *text) noexcept
{
    while (is_blank_byte(*text))
        ++text;
    char field[128];
    size_t n = 0;
    while (n < sizeof field - 1 && text[n] != '\0' && !is_blank_byte(text[n])) {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
    return strtol(field, nullptr, 10);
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

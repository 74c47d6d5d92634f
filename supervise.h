// SPDX-License-Identifier: LicenseRef-Proprietary
// supervise.h - what the supervision source, main.cpp, shares with the
// unit tests: its pure pieces (turning the pid file's text into a process
// id and the uptime text into days, hours, minutes and seconds), one pass
// of the tick loop with its seam tick_ops, and the dispatcher of recorded
// signals. So the tests drive the very code the daemon runs.
#ifndef QX_SUPERVISE_H
#define QX_SUPERVISE_H

#include <cstdint>
#include <cstdlib>
#include <cstddef>

// The dispatcher main.cpp installs: one recorded signal's lines and its
// change of the shared state.
void signal_handler(int signo) noexcept;

// How a pass reaches the world, so that a test can stand in for the sleep,
// the feed and the liveness check.
struct tick_ops {
    void (*sleep)() noexcept;         // one tick's sleep
    void (*feed)() noexcept;          // one keep-alive
    int (*server_alive)() noexcept;   // the liveness check: 1 alive, 0 gone
};

enum pass_result { PASS_GO_ON, PASS_STOP, PASS_SERVER_GONE };

// One pass of the tick loop for TICK, which it advances: the check (at a
// multiple of CHECK_TICKS, unless a pause runs or a forwarding holds the
// checks), the pause's countdown, the sleep, the serving, the stop, the
// feed (when TICK reaches a multiple of FEED_TICKS). PASS_STOP: the stop is
// to be acted on now, nothing was fed. PASS_SERVER_GONE: the check found
// the server gone, nothing else was done in the pass.
pass_result tick_pass(uint32_t &tick, const tick_ops &ops) noexcept;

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

// SPDX-License-Identifier: LicenseRef-Proprietary
// debug_print.h - the two stamped message forms, shared by both sources.
//
// trace_line(FMT, ...)    one always-on console line:
//                         "[TIME PID] MESSAGE==func:F file:S line:L\n"
// error_report(FMT, ...)  one error message on two channels, each used only
//                         while debug_get_mask() > 0, asked anew before each:
//                         a red console line with a millisecond time stamp,
//                         and a syslog record of "MESSAGE==func:F file:S line:L\n".
// print_line(TEXT)        TEXT and a line end on the console, as puts
//                         writes them, without a stamp.
//
// Both are macros so that the stamp (function, source file, line) is the
// call site's.
#ifndef QX_DEBUG_PRINT_H
#define QX_DEBUG_PRINT_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "qxstd.h"

// The stamp's file is the base name of the source, "main.cpp", as the
// compiler gives it: the binary holds no path of the build machine, so two
// checkouts of one commit build the same bytes wherever they are.
#define QX_SOURCE_NAME __FILE_NAME__

namespace qx {

constexpr const char ERR_LEVEL[] = "ERR:";
constexpr size_t LOG_TEXT_SIZE = 4096;

// The bodies of the two forms, out of line so each call site costs one
// call. The message goes to the stream between its prefix and its stamp;
// stdout is written as one line, since nothing else prints in between.
[[gnu::noinline, gnu::format(printf, 4, 5)]] inline void
trace_at(const char *func, const char *file, int line, const char *fmt, ...) noexcept
{
    char time_text[QX_TIME_TEXT_SIZE] = {};
    // The seconds of the real-time clock, as time() gives them, from the
    // clock the library's millisecond stamp reads as well.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_to_string(now.tv_sec, time_text);
    printf("[%s %d] ", time_text, static_cast<int>(getpid()));
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    printf("==func:%s file:%s line:%d\n", func, file, line);
}

[[gnu::noinline, gnu::format(printf, 4, 5)]] inline void
error_at(const char *func, const char *file, int line, const char *fmt, ...) noexcept
{
    va_list args;
    if (debug_get_mask() > 0) {
        char time_text[QX_TIME_TEXT_SIZE] = {};
        time_to_string_ms(time_text);
        printf("[%s%s %d] \033[0;31m", ERR_LEVEL, time_text, static_cast<int>(getpid()));
        va_start(args, fmt);
        vprintf(fmt, args);
        va_end(args);
        printf("\033[0;39m ==func:%s file:%s line:%d\n", func, file, line);
    }
    if (debug_get_mask() > 0) {
        // The message and its stamp, cut to fit the buffer with its NUL.
        // vsnprintf ends what it writes with a NUL; the rest of the buffer
        // is not read, so it is not zeroed either. A message it cannot
        // format (an encoding error) may leave anything or nothing in the
        // buffer: the record is then the stamp alone.
        char text[LOG_TEXT_SIZE];
        va_start(args, fmt);
        int n = vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        size_t used = n < 0 ? 0 : static_cast<size_t>(n);
        if (n < 0)
            text[0] = '\0';
        if (used < sizeof text - 1)
            snprintf(text + used, sizeof text - used, "==func:%s file:%s line:%d\n", func, file, line);
        _qx_log(ERR_LEVEL, text);
    }
}

// Through printf, which both forms use anyway, rather than puts, which
// would be one more imported function; the format is not "%s\n", which the
// compiler would turn back into a call of puts.
[[gnu::noinline]] inline void print_line(const char *text) noexcept
{
    printf("%s%c", text, '\n');
}

} // namespace qx

#define trace_line(...) ::qx::trace_at(__func__, QX_SOURCE_NAME, __LINE__, __VA_ARGS__)
#define error_report(...) ::qx::error_at(__func__, QX_SOURCE_NAME, __LINE__, __VA_ARGS__)

#endif // QX_DEBUG_PRINT_H

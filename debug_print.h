// debug_print.h - the two stamped message forms, shared by both sources.
//
// trace_line(FMT, ...)    one always-on console line:
//                         "[TIME PID] MESSAGE==func:F file:S line:L\n"
// error_report(FMT, ...)  one error message on two channels, each used only
//                         while debug_get_mask() > 0, asked anew before each:
//                         a red console line with a millisecond time stamp,
//                         and a syslog record of "MESSAGE==func:F file:S line:L\n".
//
// Both are macros so that the stamp (function, source file, line) is the
// call site's. FMT must be a string literal: it is pasted into the line's
// format, so the whole line is written by one printf call.
#ifndef QX_DEBUG_PRINT_H
#define QX_DEBUG_PRINT_H

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "qxstd.h"

namespace qx {

// The base name of a source path, worked out at compile time, so stamps
// read "main.cpp" whatever directory the build runs in.
constexpr const char *base_name(const char *path) noexcept
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}

constexpr const char ERR_LEVEL[] = "ERR:";
constexpr size_t LOG_TEXT_SIZE = 4096;

} // namespace qx

#define QX_SOURCE_NAME (::qx::base_name(__FILE__))

#define trace_line(fmt, ...)                                                         \
    do {                                                                             \
        char qx_time_text_[QX_TIME_TEXT_SIZE];                                       \
        memset(qx_time_text_, 0, sizeof qx_time_text_);                              \
        time_to_string(time(nullptr), qx_time_text_);                                \
        printf("[%s %d] " fmt "==func:%s file:%s line:%d\n", qx_time_text_,          \
               static_cast<int>(getpid()) __VA_OPT__(, ) __VA_ARGS__, __func__,      \
               QX_SOURCE_NAME, __LINE__);                                            \
    } while (0)

#define error_report(fmt, ...)                                                       \
    do {                                                                             \
        if (debug_get_mask() > 0) {                                                  \
            char qx_time_text_[QX_TIME_TEXT_SIZE];                                   \
            memset(qx_time_text_, 0, sizeof qx_time_text_);                          \
            time_to_string_ms(qx_time_text_);                                        \
            printf("[%s%s %d] \033[0;31m" fmt "\033[0;39m ==func:%s file:%s line:%d\n", \
                   ::qx::ERR_LEVEL, qx_time_text_,                                   \
                   static_cast<int>(getpid()) __VA_OPT__(, ) __VA_ARGS__, __func__,  \
                   QX_SOURCE_NAME, __LINE__);                                        \
        }                                                                            \
        if (debug_get_mask() > 0) {                                                  \
            char qx_log_text_[::qx::LOG_TEXT_SIZE];                                  \
            memset(qx_log_text_, 0, sizeof qx_log_text_);                            \
            snprintf(qx_log_text_, sizeof qx_log_text_,                              \
                     fmt "==func:%s file:%s line:%d\n" __VA_OPT__(, ) __VA_ARGS__,   \
                     __func__, QX_SOURCE_NAME, __LINE__);                            \
            _qx_log(::qx::ERR_LEVEL, qx_log_text_);                                  \
        }                                                                            \
    } while (0)

#endif // QX_DEBUG_PRINT_H

// SPDX-License-Identifier: LicenseRef-Proprietary
// The pure pieces: the disabling line, the pid text and the uptime split.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qx_watchdog.h"
#include "qxstd.h"
#include "supervise.h"

namespace {

// A configuration line as the daemon judges it: stripped of spaces first.
bool disables(const char *raw)
{
    char line[64] = {};
    strncpy(line, raw, sizeof line - 1);
    qx_string_strip(line, ' ');
    return is_disabling_line(line) == 1;
}

TEST(DisablingLine, Table)
{
    struct row {
        const char *line;
        bool disables;
    } rows[] = {
        {"watchdog=no\n", true},
        {"watchdog=NO", true},
        {"watchdog=No\n", true},
        {"watchdog=none", true},
        {"watchdog:no", true},          // the ninth character is not examined
        {"watchdog = no", true},        // every space is stripped
        {"  watchdog=no  ", true},
        {"w a t c h d o g = n o", true},
        {"watchdog no", false},         // the space goes, leaving "watchdogno"
        {"WATCHDOG=no", false},
        {"watchdog=yes", false},
        {"watchdog=", false},
        {"watchdog", false},
        {"watchdogs=no", false},
        {"#watchdog=no", false},
        {"", false},
        {"\n", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(disables(r.line), r.disables) << '"' << r.line << '"';
}

TEST(StringStrip, RemovesEveryOccurrence)
{
    struct row {
        const char *in;
        char ch;
        const char *out;
    } rows[] = {
        {"  a b  c ", ' ', "abc"},
        {"", ' ', ""},
        {"     ", ' ', ""},
        {"no-spaces", ' ', "no-spaces"},
        {"x=y", '=', "xy"},
    };
    for (const row &r : rows) {
        char text[32] = {};
        strncpy(text, r.in, sizeof text - 1);
        EXPECT_EQ(qx_string_strip(text, r.ch), 0);
        EXPECT_STREQ(text, r.out) << '"' << r.in << '"';
    }
}

TEST(PidText, Table)
{
    struct row {
        const char *text;
        int pid;
    } rows[] = {
        {"42\n", 42},
        {"  42\n", 42},
        {"+42", 42},
        {"42abc", 42},
        {"abc", 0},
        {"", 0},
        {"-5\n", -5},
        {"4294967338", 42},                  // 2^32 + 42: the low 32 bits
        {"99999999999999999999999", -1},     // saturates at LONG_MAX
        {"-99999999999999999999999", 0},     // LONG_MIN has no low bits set
        {"2147483648", INT_MIN},
        {"\t7 8", 7},
        {"010", 10},                         // decimal, never octal
        {"0x1A", 0},                         // nor hexadecimal
        {"-0x1A", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(pid_from_text(r.text), r.pid) << '"' << r.text << '"';
}

TEST(PidText, FirstLineOnly)
{
    // What the one bounded read of the pid file may hold; only its first
    // line is parsed.
    struct row {
        const char *text;
        int pid;
    } rows[] = {
        {"\n58\n", 0},
        {"   \n58\n", 0},
        {"\r\n58\n", 0},
        {"+\n58", 0},
        {"58\n59\n", 58},
        {"  58", 58},
        {"\t\r58\n", 58},
    };
    for (const row &r : rows) {
        char text[32] = {};
        strncpy(text, r.text, sizeof text - 1);
        keep_first_line(text);
        EXPECT_EQ(pid_from_text(text), r.pid) << '"' << r.text << '"';
    }
}

TEST(Uptime, SecondsFromText)
{
    struct row {
        const char *text;
        long seconds;
    } rows[] = {
        {"59.99 120.00\n", 59},
        {"86400.00 1.00\n", 86400},
        {"93784.56 5.00\n", 93784},
        {"", 0},
        {"abc 1.0", 0},
        {"   12.5", 12},
        {"7", 7},
    };
    for (const row &r : rows)
        EXPECT_EQ(uptime_seconds(r.text), r.seconds) << '"' << r.text << '"';

    // A field longer than the buffer is cut, not overflowed.
    std::string huge(1000, '9');
    EXPECT_GT(uptime_seconds(huge.c_str()), 0);
}

TEST(Uptime, Split)
{
    struct row {
        long seconds;
        uptime_parts parts;
    } rows[] = {
        {59, {0, 0, 0, 59}},
        {86400, {1, 0, 0, 0}},
        {93784, {1, 2, 3, 4}},          // 1 day, 2 h, 3 min, 4 s
        {0, {0, 0, 0, 0}},
        {3600 * 25 + 61, {1, 1, 1, 1}},
        {-90061, {-1, -1, -1, -1}},     // truncating division keeps the sign
    };
    for (const row &r : rows) {
        uptime_parts p = split_uptime(r.seconds);
        EXPECT_EQ(p.days, r.parts.days) << r.seconds;
        EXPECT_EQ(p.hours, r.parts.hours) << r.seconds;
        EXPECT_EQ(p.minutes, r.parts.minutes) << r.seconds;
        EXPECT_EQ(p.seconds, r.parts.seconds) << r.seconds;
    }
}

} // namespace

// SPDX-License-Identifier: LicenseRef-Proprietary
// The configuration line test on an arbitrary file: each line as fgets
// leaves it in the 64-byte buffer (at most 63 bytes, up to and including a
// line end), stripped of spaces, then judged. The stripped line must keep every
// other byte in order, and the judgement may look at nothing past the
// line's end (ASan watches the copy, which is exactly as long as the line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qx_watchdog.h"
#include "qxstd.h"

namespace
{

void check_line(const uint8_t *data, size_t len)
{
    // An embedded NUL ends the text early, as it does for the daemon.
    size_t text_len = strnlen(reinterpret_cast<const char *>(data), len);
    char *line = static_cast<char *>(malloc(text_len + 1));
    memcpy(line, data, text_len);
    line[text_len] = '\0';
    qx_string_strip(line, ' ');

    // Every byte but the blanks, in order.
    size_t kept = 0;
    for (size_t i = 0; i < text_len; ++i) {
        if (data[i] == ' ')
            continue;
        if (line[kept] != static_cast<char>(data[i]))
            abort();
        ++kept;
    }
    if (line[kept] != '\0')
        abort();

    // Shrink the buffer to the stripped text so any read past it shows.
    char *exact = static_cast<char *>(malloc(kept + 1));
    memcpy(exact, line, kept + 1);
    int verdict = is_disabling_line(exact);
    if (verdict != 0 && verdict != 1)
        abort();
    if (verdict == 1 && (kept < 11 || strncmp(exact, "watchdog", 8) != 0))
        abort();
    free(exact);
    free(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The file read as the daemon reads it: one fgets into a zeroed 64-byte
    // buffer after another, each taking up to and including a line end, at
    // most 63 bytes.
    size_t at = 0;
    while (at < size) {
        size_t len = 0;
        while (at + len < size && len < 63) {
            if (data[at + len++] == '\n')
                break;
        }
        check_line(data + at, len);
        at += len;
    }
    return 0;
}

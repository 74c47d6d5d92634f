// SPDX-License-Identifier: LicenseRef-Proprietary
// The pid file's text on arbitrary input: what one read of at most 31 bytes
// into a zeroed 32-byte buffer leaves there, turned into a process id and
// formatted as its /proc path in the same 32 bytes. The path must always
// fit, and a text without a leading number must name process 0.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "supervise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[32];
    memset(text, 0, sizeof text);
    memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);

    int pid = pid_from_text(text);
    char path[32];
    memset(path, 0, sizeof path);
    int n = snprintf(path, sizeof path, "/proc/%d", pid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        abort();

    // Blanks, an optional sign, then a digit: otherwise there is no number.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)) && pid != 0)
        abort();

    // Also the unbounded form on an exactly sized copy of the whole input.
    char *copy = static_cast<char *>(malloc(size + 1));
    memcpy(copy, data, size);
    copy[size] = '\0';
    (void)pid_from_text(copy);
    free(copy);
    return 0;
}

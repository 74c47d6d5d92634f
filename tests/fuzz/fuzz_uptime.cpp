// SPDX-License-Identifier: LicenseRef-Proprietary
// The uptime text on arbitrary input: what one read of at most 127 bytes
// into a zeroed 128-byte buffer leaves there, turned into whole seconds and
// split into days, hours, minutes and seconds. The parts must add up to the
// seconds again, each within its range and of the seconds' sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "supervise.h"

namespace
{

void check_split(long s)
{
    uptime_parts up = split_uptime(s);
    if (up.days * 86400 + up.hours * 3600 + up.minutes * 60 + up.seconds != s)
        abort();
    if (up.hours <= -24 || up.hours >= 24 || up.minutes <= -60 || up.minutes >= 60 ||
        up.seconds <= -60 || up.seconds >= 60)
        abort();
    if (s >= 0 && (up.days < 0 || up.hours < 0 || up.minutes < 0 || up.seconds < 0))
        abort();
    if (s < 0 && (up.days > 0 || up.hours > 0 || up.minutes > 0 || up.seconds > 0))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[128];
    memset(text, 0, sizeof text);
    memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);
    check_split(uptime_seconds(text));

    // The parser on an exactly sized copy of the whole input, any length.
    char *copy = static_cast<char *>(malloc(size + 1));
    memcpy(copy, data, size);
    copy[size] = '\0';
    check_split(uptime_seconds(copy));
    free(copy);

    // The split on the input's first bytes taken as a number, so the far
    // ends of the range are tried too.
    if (size >= sizeof(long)) {
        long s = 0;
        memcpy(&s, data, sizeof s);
        check_split(s);
    }
    return 0;
}

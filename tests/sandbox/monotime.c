// SPDX-License-Identifier: LicenseRef-Proprietary
/* Prints CLOCK_MONOTONIC in the sandbox logs' time format, for the shell
 * stubs, which have no such clock of their own. */
#include "sandbox_tool.h"

int main(void)
{
    char now[32];
    mono_stamp(now, sizeof now);
    puts(now);
    return 0;
}

// SPDX-License-Identifier: LicenseRef-Proprietary
/* Preloaded in front of the support library by a test: runs the command
 * with the library's own qx_system, then returns the number in
 * $QX_SYSTEM_RESULT instead of what it returned, as a device library with
 * other conventions might. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

typedef int (*system_fn)(const char *);

int qx_system(const char *line)
{
    system_fn real;
    *(void **)&real = dlsym(RTLD_NEXT, "qx_system");
    int rc = real != NULL ? real(line) : -1;
    const char *forced = getenv("QX_SYSTEM_RESULT");
    return forced != NULL ? atoi(forced) : rc;
}

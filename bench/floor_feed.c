/* libqxfloor.so.1: the floor's one shared library, a single call that
 * writes the keep-alive byte. It stands where the daemon's support library
 * stands, so the floor carries a second loaded object as the daemon does. */
#include <unistd.h>

int floor_feed(int fd)
{
    return write(fd, "", 1) == 1 ? 0 : -1;
}

// The control of the busy scenario: the daemon's schedule (rounds of 50
// sleeps of 100 ms) and nothing else. After each round it prints
// "QXI UPTIME control N" on its standard output, the uptime read from the
// clock /proc/uptime shows, so the feeds' gaps and its own compare in one
// run on one clock.
#include <stdio.h>
#include <time.h>

int main(void)
{
    const struct timespec tick = {0, 100000000L};
    struct timespec now;
    for (unsigned long n = 1;; n++) {
        for (int i = 0; i < 50; i++)
            nanosleep(&tick, NULL);
        clock_gettime(CLOCK_BOOTTIME, &now);
        printf("QXI %ld.%02ld control %lu\n", (long)now.tv_sec, now.tv_nsec / 10000000L, n);
        fflush(stdout);
    }
}

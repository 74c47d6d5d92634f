// The control of the busy scenario: the daemon's schedule (rounds of 50
// sleeps of 100 ms) and nothing else. After each round it prints
// "QXI UPTIME control N T1 ... T50": the round's end and the time each of
// its 50 sleeps ended (round 0: the start), on the clock /proc/uptime shows, so the feeds' gaps
// and its own compare in one run on one clock, over any window.
#include <stdio.h>
#include <time.h>

#define TICKS 50

static void stamp(char *out, size_t size)
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    snprintf(out, size, "%ld.%02ld", (long)now.tv_sec, now.tv_nsec / 10000000L);
}

int main(void)
{
    const struct timespec tick = {0, 100000000L};
    char ends[TICKS][24];
    // Round 0: the start, where the first sleep begins.
    stamp(ends[0], sizeof ends[0]);
    printf("QXI %s control 0 %s\n", ends[0], ends[0]);
    fflush(stdout);
    for (unsigned long n = 1;; n++) {
        for (int i = 0; i < TICKS; i++) {
            nanosleep(&tick, NULL);
            stamp(ends[i], sizeof ends[i]);
        }
        printf("QXI %s control %lu", ends[TICKS - 1], n);
        for (int i = 0; i < TICKS; i++)
            printf(" %s", ends[i]);
        printf("\n");
        fflush(stdout);
    }
}

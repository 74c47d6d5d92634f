// The image scenario's watcher of one feeding process: samples
// /proc/PID/io every STEP seconds and prints "QXI UPTIME LABEL N PREV" for
// each feed it finds (one more write call that wrote one byte; N counted
// from COUNT, PREV the sample before), on the clock /proc/uptime shows,
// like the scenario's own marks. With --gone it prints
// "QXI UPTIME daemon-gone PREV" once the process has gone, PREV the last
// sample that found it.
//
//   qxwatch PID LABEL STEP [--count-file FILE] [--gone]
//
// A program and not a shell loop: run above the daemon's priority so that
// it sees each feed when it happens, it must cost the guest's one
// processor next to nothing, and a shell that starts a sleep every sample
// would take from the daemon on a slow emulated machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static int uptime_text(char out[32])
{
    FILE *f = fopen("/proc/uptime", "r");
    if (f == NULL)
        return -1;
    int ok = fscanf(f, "%31s", out) == 1;
    fclose(f);
    return ok ? 0 : -1;
}

// The write calls and bytes written so far; -1 once the process is gone.
static int read_io(const char *path, long long *calls, long long *bytes)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    char key[64];
    long long value;
    int got = 0;
    while (fscanf(f, "%63s %lld", key, &value) == 2) {
        if (strcmp(key, "wchar:") == 0) {
            *bytes = value;
            got |= 1;
        } else if (strcmp(key, "syscw:") == 0) {
            *calls = value;
            got |= 2;
        }
    }
    fclose(f);
    return got == 3 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: qxwatch PID LABEL STEP [--count-file FILE] [--gone]\n");
        return 2;
    }
    char io[64];
    snprintf(io, sizeof io, "/proc/%s/io", argv[1]);
    const char *label = argv[2];
    double step = atof(argv[3]);
    const char *count_file = NULL;
    int gone = 0;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--count-file") == 0 && i + 1 < argc)
            count_file = argv[++i];
        else if (strcmp(argv[i], "--gone") == 0)
            gone = 1;
    }
    const struct timespec pause = {(time_t)step, (long)((step - (double)(time_t)step) * 1e9)};

    long long n = 0, calls = -1, bytes = 0;
    char now[32], prev[32] = "";
    for (;;) {
        if (uptime_text(now) != 0)
            break;
        long long c, w;
        if (read_io(io, &c, &w) != 0)
            break;
        if (calls < 0 && count_file != NULL) {
            struct stat st;
            if (stat(count_file, &st) == 0)
                n = (long long)st.st_size;
        }
        if (calls >= 0 && c > calls && w - bytes == c - calls) {
            for (long long i = calls; i < c; i++)
                printf("QXI %s %s %lld %s\n", now, label, ++n, prev);
            fflush(stdout);
        }
        calls = c;
        bytes = w;
        memcpy(prev, now, sizeof prev);
        nanosleep(&pause, NULL);
    }
    if (gone && uptime_text(now) == 0) {
        printf("QXI %s daemon-gone %s\n", now, prev);
        fflush(stdout);
    }
    return 0;
}

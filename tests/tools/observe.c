// SPDX-License-Identifier: LicenseRef-Proprietary
/* observe: the guests' feed observer, printing on its standard output one
 * console line per feed it sees, stamped with the guest's uptime (the clock
 * /proc/uptime shows), so the host reads the feeds with the daemon's own
 * lines without either side touching the device.
 *
 *   observe PATH=LABEL...
 *       Watches each PATH with inotify and prints "QXT observing" once the
 *       watches are in place, then "QXT UPTIME LABEL-open", "-write" and
 *       "-close" as each event happens: the device's opening, each feed and
 *       its close, or a pid file's reading. Each write is seen at once.
 *
 *   observe --io PID LABEL STEP [--count-file FILE] [--gone]
 *       Samples /proc/PID/io every STEP seconds and prints
 *       "QXI UPTIME LABEL N PREV" for each feed it finds there (one more
 *       write call that wrote one byte; N counted from the size of FILE
 *       when given, a file that grows a byte a feed, else from 0; PREV the
 *       sample before), so each feed is known to lie between PREV and
 *       UPTIME. With --gone it prints "QXI UPTIME daemon-gone PREV" once the
 *       process has gone, PREV the last sample that found it. For a process
 *       whose device gives no inotify events of its own (a driver's
 *       character device).
 *
 * A program and not a shell loop: run above the daemon's priority so that
 * it sees each feed when it happens, it must cost the guest's processor
 * next to nothing, and a shell that starts a sleep every sample would take
 * from the daemon on a slow emulated machine. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_WATCHES 8

static void mark(const char *label, const char *what)
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    printf("QXT %ld.%02ld %s-%s\n", (long)now.tv_sec, now.tv_nsec / 10000000L, label, what);
    fflush(stdout);
}

static int watch_events(int count, char **args)
{
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        perror("observe: inotify_init1");
        return 1;
    }
    static char paths[MAX_WATCHES][256];
    int wd[MAX_WATCHES];
    const char *label[MAX_WATCHES];
    if (count > MAX_WATCHES) {
        fprintf(stderr, "observe: at most %d paths\n", MAX_WATCHES);
        return 2;
    }
    for (int i = 0; i < count; i++) {
        char *path = paths[i];
        snprintf(path, sizeof paths[i], "%s", args[i]);
        char *eq = strchr(path, '=');
        if (eq == NULL) {
            fprintf(stderr, "observe: %s: want PATH=LABEL\n", args[i]);
            return 2;
        }
        *eq = '\0';
        wd[i] = inotify_add_watch(fd, path, IN_OPEN | IN_MODIFY | IN_CLOSE);
        if (wd[i] < 0) {
            perror(path);
            return 1;
        }
        label[i] = eq + 1;
    }
    printf("QXT observing\n");
    fflush(stdout);

    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            perror("observe: read");
            return 1;
        }
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)(void *)p;
            for (int i = 0; i < count; i++) {
                if (ev->wd != wd[i])
                    continue;
                if (ev->mask & IN_OPEN)
                    mark(label[i], "open");
                if (ev->mask & IN_MODIFY)
                    mark(label[i], "write");
                if (ev->mask & IN_CLOSE)
                    mark(label[i], "close");
            }
            p += sizeof *ev + ev->len;
        }
    }
}

static int uptime_text(char out[32])
{
    FILE *f = fopen("/proc/uptime", "r");
    if (f == NULL)
        return -1;
    int ok = fscanf(f, "%31s", out) == 1;
    fclose(f);
    return ok ? 0 : -1;
}

/* The write calls and bytes written so far; -1 once the process is gone. */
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

static int sample_io(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: observe --io PID LABEL STEP [--count-file FILE] [--gone]\n");
        return 2;
    }
    char io[64];
    snprintf(io, sizeof io, "/proc/%s/io", argv[0]);
    const char *label = argv[1];
    double step = atof(argv[2]);
    const char *count_file = NULL;
    int gone = 0;
    for (int i = 3; i < argc; i++) {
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

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--io") == 0)
        return sample_io(argc - 2, argv + 2);
    if (argc < 2) {
        fprintf(stderr, "usage: observe PATH=LABEL...\n"
                        "       observe --io PID LABEL STEP [--count-file FILE] [--gone]\n");
        return 2;
    }
    return watch_events(argc - 1, argv + 1);
}

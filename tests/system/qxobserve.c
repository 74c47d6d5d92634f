/* Console reporter for the test VM: watches files with inotify and prints
 * one line per event, stamped with the guest's uptime, so the host can see
 * when the daemon opened, fed and closed the watchdog device and when it
 * read the server's pid file, without touching either.
 *
 * Usage: qxobserve PATH=LABEL...
 * Lines: "QXT <uptime> <label>-open|-write|-close". */
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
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

int main(int argc, char **argv)
{
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        perror("qxobserve: inotify_init1");
        return 1;
    }
    int wd[MAX_WATCHES];
    const char *label[MAX_WATCHES];
    int count = 0;
    for (int i = 1; i < argc && count < MAX_WATCHES; i++) {
        static char paths[MAX_WATCHES][256];
        char *path = paths[count];
        snprintf(path, sizeof paths[count], "%s", argv[i]);
        char *eq = strchr(path, '=');
        if (eq == NULL) {
            fprintf(stderr, "qxobserve: %s: want PATH=LABEL\n", argv[i]);
            return 2;
        }
        *eq = '\0';
        wd[count] = inotify_add_watch(fd, path, IN_OPEN | IN_MODIFY | IN_CLOSE);
        if (wd[count] < 0) {
            perror(path);
            return 1;
        }
        label[count] = eq + 1;
        count++;
    }
    printf("QXT observing\n");
    fflush(stdout);

    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            perror("qxobserve: read");
            return 1;
        }
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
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

// SPDX-License-Identifier: LicenseRef-Proprietary
/* qxserver: a stand-in for the device's main server. The daemon forwards
 * SIGUSR1 to it by name, so this executable must be called exactly
 * "qxserver".
 *
 * At start it writes its pid and a line end to /tmp/qxserver, as the real
 * server does, and then waits for signals, recording each SIGUSR1. SIGTERM
 * or SIGINT ends it and leaves the pid file behind, as a crashed server
 * would. Where the records go:
 *
 *   qxserver [--main-thread-ends]
 *       The sandbox's: "start <pid> <t>" and then "usr1 <t>" for each
 *       SIGUSR1 in $QX_STATE/qxserver.log (<t> CLOCK_MONOTONIC, as the
 *       sandbox's other logs). SIGTERM ends it with the default action.
 *       --main-thread-ends serves from a second thread and ends the first:
 *       a server whose main thread has ended while others run, which /proc
 *       shows as a zombie with more than one thread.
 *
 *   qxserver --console
 *       The guests': "qxserver: running as <pid>" and "qxserver: got
 *       SIGUSR1" on /dev/console (standard output when there is none: a
 *       service manager may give the server no console of its own), each
 *       SIGUSR1 also appended as "usr1" to /run/qxserver.usr1 for a
 *       scenario inside the guest, which cannot read the console. SIGTERM
 *       and SIGINT end it with status 0. */
#include <pthread.h>
#include <signal.h>

#include "../sandbox/sandbox_tool.h"

static volatile sig_atomic_t usr1_count;
static volatile sig_atomic_t leaving;
static int on_console;

/* Only count: the records are written from the loop. */
static void on_usr1(int sig)
{
    (void)sig;
    usr1_count++;
}

static void on_stop(int sig)
{
    (void)sig;
    leaving = 1;
}

static void append_line(const char *path, const char *line)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, line, strlen(line));
        close(fd);
    }
}

static void *serve(void *unused)
{
    (void)unused;
    int log = -1, console = -1;
    if (on_console) {
        console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (console < 0)
            console = STDOUT_FILENO;
    } else {
        char path[4096];
        snprintf(path, sizeof path, "%s/qxserver.log", state_dir());
        log = open_log(path);
    }

    /* The signals stay blocked except inside sigsuspend, so none can slip
     * in between the check of the counters and the wait. */
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    if (on_console) {
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGINT);
    }
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGUSR1);
    if (on_console) {
        sigdelset(&waitmask, SIGTERM);
        sigdelset(&waitmask, SIGINT);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    if (on_console) {
        sa.sa_handler = on_stop;
        sigaction(SIGTERM, &sa, NULL);
        sigaction(SIGINT, &sa, NULL);
    }

    char line[128], now[32];
    int pid = (int)getpid();
    int pidfd = open("/tmp/qxserver", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (pidfd < 0) {
        perror("qxserver: /tmp/qxserver");
        exit(1);
    }
    int n = snprintf(line, sizeof line, "%d\n", pid);
    write_all(pidfd, line, (size_t)n);
    close(pidfd);

    if (log >= 0) {
        mono_stamp(now, sizeof now);
        n = snprintf(line, sizeof line, "start %d %s\n", pid, now);
        write_all(log, line, (size_t)n);
    } else {
        n = snprintf(line, sizeof line, "qxserver: running as %d\n", pid);
        write_all(console, line, (size_t)n);
    }

    sig_atomic_t seen = 0;
    while (!leaving) {
        while (seen != usr1_count) {
            seen++;
            if (log >= 0) {
                mono_stamp(now, sizeof now);
                n = snprintf(line, sizeof line, "usr1 %s\n", now);
                write_all(log, line, (size_t)n);
            } else {
                static const char got[] = "qxserver: got SIGUSR1\n";
                write_all(console, got, sizeof got - 1);
                append_line("/run/qxserver.usr1", "usr1\n");
            }
        }
        if (!leaving)
            sigsuspend(&waitmask);
    }
    exit(0);
}

int main(int argc, char **argv)
{
    int own_thread = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--console") == 0)
            on_console = 1;
        else if (strcmp(argv[i], "--main-thread-ends") == 0)
            own_thread = 1;
    }
    if (own_thread) {
        pthread_t server;
        if (pthread_create(&server, NULL, serve, NULL) != 0) {
            fputs("qxserver: cannot start a thread\n", stderr);
            return 1;
        }
        pthread_exit(NULL);
    }
    serve(NULL);
    return 0;
}

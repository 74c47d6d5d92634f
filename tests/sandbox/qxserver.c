/* qxserver: a stand-in for the device's main server.
 *
 * At start it writes its pid and a line end to /tmp/qxserver and logs
 * "start <pid> <t>" to $QX_STATE/qxserver.log; then it waits for signals,
 * logging "usr1 <t>" for each SIGUSR1. SIGTERM (or SIGINT) ends it with the
 * default action, leaving the pid file behind as a crashed server would.
 *
 * "qxserver --main-thread-ends" does the same in a second thread and ends
 * its first one: a server whose main thread has ended while others run,
 * which /proc shows as a zombie with more than one thread. */
#include <pthread.h>
#include <signal.h>

#include "sandbox_tool.h"

static volatile sig_atomic_t usr1_count;

/* Only counts: the line is written from the main loop. */
static void on_usr1(int sig)
{
    (void)sig;
    usr1_count++;
}

static void *serve(void *unused)
{
    (void)unused;
    char path[4096];
    snprintf(path, sizeof path, "%s/qxserver.log", state_dir());
    int log = open_log(path);

    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGUSR1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);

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

    mono_stamp(now, sizeof now);
    n = snprintf(line, sizeof line, "start %d %s\n", pid, now);
    write_all(log, line, (size_t)n);

    sig_atomic_t seen = 0;
    for (;;) {
        /* SIGUSR1 is blocked outside sigsuspend, so none is missed between
         * the check and the wait. */
        while (seen != usr1_count) {
            seen++;
            mono_stamp(now, sizeof now);
            n = snprintf(line, sizeof line, "usr1 %s\n", now);
            write_all(log, line, (size_t)n);
        }
        sigsuspend(&waitmask);
    }
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--main-thread-ends") == 0) {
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

/* Stand-in for the device's main server in the image tests. It writes its
 * pid to /tmp/qxserver, as the real server does, announces each SIGUSR1 on
 * the console and in /run/qxserver.usr1, and otherwise waits. The daemon forwards SIGUSR1 by name, so
 * the executable must be called exactly "qxserver". */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t usr1_count;

static void on_usr1(int signo)
{
    (void)signo;
    usr1_count++;
}

int main(void)
{
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);

    FILE *pidfile = fopen("/tmp/qxserver", "w");
    if (pidfile == NULL) {
        perror("/tmp/qxserver");
        return 1;
    }
    fprintf(pidfile, "%d\n", (int)getpid());
    fclose(pidfile);
    int console = open("/dev/console", O_WRONLY | O_NOCTTY);
    dprintf(console, "qxserver: running as %d\n", (int)getpid());
    sig_atomic_t seen = 0;
    for (;;) {
        while (seen == usr1_count)
            sigsuspend(&waiting);
        seen = usr1_count;
        dprintf(console, "qxserver: got SIGUSR1\n");
        /* For the scenario, which cannot read the console. */
        int mark = open("/run/qxserver.usr1", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (mark >= 0) {
            dprintf(mark, "usr1\n");
            close(mark);
        }
    }
}

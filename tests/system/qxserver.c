/* Stand-in for the device's main server in the test VMs and the device
 * images.
 *
 * It writes its pid to /tmp/qxserver, as the real server does, and then
 * waits for signals. Each SIGUSR1 (the daemon forwards it by name, so this
 * executable must be called exactly "qxserver") is announced on the console
 * with a line the host-side checks look for, and appended to
 * /run/qxserver.usr1 for a scenario inside the guest, which cannot read the
 * console. It exits on SIGTERM or SIGINT and leaves its pid file behind, as
 * a crashed server would. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t usr1_count;
static volatile sig_atomic_t leaving;

static void on_usr1(int signo)
{
    (void)signo;
    usr1_count++;
}

static void on_stop(int signo)
{
    (void)signo;
    leaving = 1;
}

int main(void)
{
    /* The signals stay blocked except inside sigsuspend, so none can slip
     * in between the check of the counters and the wait. */
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    FILE *f = fopen("/tmp/qxserver", "w");
    if (f == NULL) {
        perror("qxserver: /tmp/qxserver");
        return 1;
    }
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);

    /* A service manager may give the server no console of its own. */
    int console = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (console < 0)
        console = STDOUT_FILENO;
    dprintf(console, "qxserver: running as %d\n", (int)getpid());

    int announced = 0;
    while (!leaving) {
        sigsuspend(&waiting);
        while (announced < usr1_count) {
            announced++;
            dprintf(console, "qxserver: got SIGUSR1\n");
            int mark = open("/run/qxserver.usr1", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (mark >= 0) {
                dprintf(mark, "usr1\n");
                close(mark);
            }
        }
    }
    return 0;
}

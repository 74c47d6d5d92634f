/* ignored_signals.h - what a supervisor on this schedule does first so that
 * nothing the outside raises ends or stops it: the signals below are
 * ignored, with the real-time ones, and interval timers left running by
 * whoever started it are cleared. Each of these signals would otherwise end
 * or stop the process, and with it the feeding, and nothing here sends one
 * on purpose: a hangup, a quit key, a terminal's stop (of a background
 * writer, or a Ctrl-Z), a file-size or processor-time limit, a timer or an
 * I/O or power notice aimed at another process; SIGPIPE, a console whose
 * reader went away. A write then fails or goes through instead. The signals
 * that report the process's own crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
 * SIGABRT, SIGTRAP, SIGSYS) keep their defaults: a broken supervisor ends,
 * and the hardware resets the device.
 *
 * C and C++ alike: the daemon and the benchmark's floor make these same
 * calls, so the floor measures what the job asks for. */
#ifndef QX_IGNORED_SIGNALS_H
#define QX_IGNORED_SIGNALS_H

#include <signal.h>
#include <sys/time.h>

#define QX_IGNORED_SIGNALS                                                      \
    SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,     \
        SIGIO, SIGPWR, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU

/* Gives ACTION to every signal of the list and to the real-time signals
 * the C library leaves to programs. */
static inline void qx_set_ignored_signals(void (*action)(int))
{
    static const int listed[] = {QX_IGNORED_SIGNALS};
    for (unsigned i = 0; i < sizeof listed / sizeof listed[0]; ++i)
        signal(listed[i], action);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        signal(signo, action);
}

/* Interval timers survive an exec: those the starting process left
 * running are stopped. */
static inline void qx_clear_inherited_timers(void)
{
    static const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, 0);
    setitimer(ITIMER_VIRTUAL, &off, 0);
    setitimer(ITIMER_PROF, &off, 0);
}

#endif /* QX_IGNORED_SIGNALS_H */

// SPDX-License-Identifier: LicenseRef-Proprietary
/* ignored_signals.h - what a supervisor on this schedule does first so that
 * nothing the outside raises ends or stops it: the signals below are
 * ignored, with the real-time ones, and interval timers left running by
 * whoever started it are cleared. Each of these signals would otherwise end
 * or stop the process, and with it the feeding, and nothing here sends one
 * on purpose: a hangup, a quit key, a terminal's stop (of a background
 * writer, or a Ctrl-Z), a file-size or processor-time limit, a timer or an
 * I/O or power notice aimed at another process; SIGPIPE, a console whose
 * reader went away. A write then fails or goes through instead. The signals
 * that report the process's own crash (QX_CRASH_SIGNALS below) get their
 * defaults: a broken supervisor ends, and the hardware resets the device.
 * The signals whose default does nothing (SIGCONT, SIGURG, SIGWINCH) keep
 * what the process inherited.
 *
 * This is the one list: the daemon's top comment, the manual page and the
 * tests are checked against it.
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

/* The signals that report the process's own crash. */
#define QX_CRASH_SIGNALS SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS

/* The kernel's first real-time signal; the last is NSIG - 1. */
#define QX_FIRST_KERNEL_RT_SIGNAL 32

/* Gives ACTION to every signal of the list and to the real-time signals
 * the C library leaves to programs, and the crash signals their defaults
 * whatever the process inherited: ignored, a crash would go on as if
 * nothing had happened (or, for a fault, end the process all the same).
 * The real-time signals are taken over the kernel's whole range: the C
 * library refuses the call for the first few, which it keeps for itself
 * (those below SIGRTMIN), so exactly SIGRTMIN to SIGRTMAX change, and the
 * process imports neither of the two functions behind those names. */
static inline void qx_set_ignored_signals(void (*action)(int))
{
    static const int listed[] = {QX_IGNORED_SIGNALS};
    static const int crash[] = {QX_CRASH_SIGNALS};
    for (unsigned i = 0; i < sizeof listed / sizeof listed[0]; ++i)
        signal(listed[i], action);
    for (int signo = QX_FIRST_KERNEL_RT_SIGNAL; signo < NSIG; ++signo)
        signal(signo, action);
    for (unsigned i = 0; i < sizeof crash / sizeof crash[0]; ++i)
        signal(crash[i], SIG_DFL);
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

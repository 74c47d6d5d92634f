// SPDX-License-Identifier: LicenseRef-Proprietary
// serve.cpp - the signals as events and the forwarding of SIGUSR1. What
// the daemon promises about signals at each moment, with the test of each
// promise, is written at the top of main.cpp, beside the tick loop that
// calls this unit.
//
// The installed recorder, record_signal, only appends the signal number to
// a small ring and returns: stdio, the time functions and process creation
// are not safe in signal context. The loop serves the ring through the
// dispatcher it was given (main.cpp's signal_handler), which prints the
// lines and makes the changes.
//
// The forwarding, "killall -USR1 qxserver" through qx_system:
// - A SIGUSR1 served while no pause and no forwarding runs is forwarded at
//   once. One served during a pause or a running forwarding waits as one
//   pending mark, into which further SIGUSR1s merge, until the pause has
//   ended (by its countdown or a SIGUSR2); then it is forwarded. At most
//   one forwarding runs at a time.
// - It runs in a child of its own, in a process group of its own and
//   without the device, so a slow or hung command costs the loop nothing
//   and an orderly stop is not undone by it. The child, its shell and
//   killall ignore SIGUSR1 and SIGUSR2, so a signal sent to every process
//   of the service cannot end the forwarding; every other signal has its
//   default and nothing is blocked, as from a shell.
// - The loop looks for its end after each sleep, only while one runs, and
//   before it serves the signals of that sleep. Once it has returned, its
//   full pause of PAUSE_TICKS passes starts. From the SIGUSR1 to the end of
//   that pause no liveness check begins.
// - One that has not returned after FORWARD_LIMIT_TICKS passes counts as
//   returned: its process group is killed and the pause starts.
// - A killed child that cannot be reaped yet (frozen, traced) is set aside
//   and reaped when it can: it holds up neither the next forwarding nor
//   the checks. While ABANDONED_MAX of them wait, or when no child can be
//   made, a forwarding counts as a failed command: its pause starts at
//   once, so the checks are never held off for it.

#include "serve.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ignored_signals.h"
#include "qx_watchdog.h"
#include "qxstd.h"
#include "schedule.h"

namespace {

constexpr const char FORWARD_COMMAND[] = "killall -USR1 qxserver";
constexpr int ABANDONED_MAX = 4;

// The four signals the daemon acts on; those it ignores, and why, are in
// ignored_signals.h.
constexpr int SERVED_SIGNALS[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

signal_dispatcher installed_dispatcher = nullptr;

// A SIGUSR1 waiting for the running pause (or forwarding) to end.
bool forward_pending = false;
// The running forwarding's child, 0 when none runs. While it runs, its
// pause has not started yet and no check may begin.
pid_t forward_child = 0;
uint32_t forward_age = 0;
// Killed forwardings not reaped yet, 0 for a free slot.
pid_t abandoned[ABANDONED_MAX] = {};

// The ring between record_signal and the loop. The recorder reserves a
// slot by advancing ring_head and fills it; the loop serves from ring_tail.
// A recorder interrupting another on this thread runs to its end before
// the interrupted one goes on, so the loop never sees a half-written slot.
constexpr unsigned SIGNAL_RING_SIZE = 64;
std::atomic<int> signal_ring[SIGNAL_RING_SIZE];
std::atomic<unsigned> ring_head{0};
std::atomic<unsigned> ring_tail{0};
// A SIGINT or SIGTERM that found the ring full: it still stops the daemon.
volatile sig_atomic_t stop_overflow = 0;

static_assert(std::atomic<unsigned>::is_always_lock_free, "the ring must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "the ring must be lock-free");

extern "C" void record_signal(int signo)
{
    int saved_errno = errno;
    unsigned head = ring_head.load();
    for (;;) {
        if (head - ring_tail.load() >= SIGNAL_RING_SIZE) {
            if (signo == SIGINT || signo == SIGTERM)
                stop_overflow = 1;
            break;
        }
        if (ring_head.compare_exchange_weak(head, head + 1)) {
            signal_ring[head % SIGNAL_RING_SIZE].store(signo);
            break;
        }
    }
    errno = saved_errno;
}

sigset_t served_set() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : SERVED_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

// Clears the signal mask, whatever it was.
void unblock_all_signals() noexcept
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child, before its command: USR_ACTION for SIGUSR1 and SIGUSR2, the
// default for every other signal, whatever the daemon inherited or set,
// and nothing blocked. In numeric order, so a handler of SIGUSR1 or
// SIGUSR2 is replaced, never first reset: the change from caught to
// ignored leaves no moment in which the default would end the child.
// Numbers the C library keeps for itself, SIGKILL and SIGSTOP refuse the
// call and keep what they have.
void set_command_signals(sighandler_t usr_action) noexcept
{
    for (int signo = 1; signo < NSIG; ++signo)
        signal(signo, signo == SIGUSR1 || signo == SIGUSR2 ? usr_action : SIG_DFL);
    unblock_all_signals();
}

// Reaps the killed forwardings that can be reaped now.
void reap_abandoned() noexcept
{
    for (pid_t &pid : abandoned) {
        int status = 0;
        if (pid != 0 && waitpid(pid, &status, WNOHANG) != 0)
            pid = 0;
    }
}

// A slot for a killed child, or nullptr when every slot is taken.
pid_t *free_abandoned_slot() noexcept
{
    for (pid_t &pid : abandoned) {
        if (pid == 0)
            return &pid;
    }
    return nullptr;
}

// The forwarding has returned or counts as returned: its pause starts.
void forwarding_done() noexcept
{
    forward_child = 0;
    pause_ticks = PAUSE_TICKS;
}

// Starts the forwarding without waiting for it. With no child, or no slot
// free for one that may have to be killed, it counts as a failed command:
// its pause starts at once.
void start_forwarding() noexcept
{
    forward_pending = false;
    if (free_abandoned_slot() == nullptr) {
        pause_ticks = PAUSE_TICKS;
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a hung command can be ended whole;
        // and no hold on the device, so an orderly stop of the daemon is
        // not undone by a command still running.
        setpgid(0, 0);
        close_watchdog();
        // A service manager's signal for the whole service reaches this
        // child, its shell and killall too, as often as new ones appear:
        // none of them may die of the SIGUSR1 or SIGUSR2 it passes on.
        // Ignored, they stay ignored across the exec of each.
        run_command_in_child(FORWARD_COMMAND, SIG_IGN);
    }
    if (pid < 0) {
        pause_ticks = PAUSE_TICKS;
        return;
    }
    setpgid(pid, pid);
    forward_child = pid;
    forward_age = 0;
}

void forward_if_due() noexcept
{
    if (forward_pending && pause_ticks == 0 && forward_child == 0)
        start_forwarding();
}

// After a sleep, while a forwarding runs or a killed one waits: reaps what
// has ended, and ends the running one at its bound.
void look_after_forwarding() noexcept
{
    reap_abandoned();
    if (forward_child == 0)
        return;
    int status = 0;
    if (waitpid(forward_child, &status, WNOHANG) != 0) {
        forwarding_done();
        return;
    }
    if (++forward_age >= FORWARD_LIMIT_TICKS) {
        if (kill(-forward_child, SIGKILL) != 0)
            kill(forward_child, SIGKILL);
        // Reaped when it has ended; a slot is free, or it would not have
        // been started.
        pid_t *slot = free_abandoned_slot();
        if (slot != nullptr)
            *slot = forward_child;
        forwarding_done();
    }
}

} // namespace

void install_signals(signal_dispatcher dispatcher) noexcept
{
    installed_dispatcher = dispatcher;
    for (int signo : SERVED_SIGNALS)
        signal(signo, record_signal);
    // A parent-death signal survives the exec: set by whoever started the
    // daemon (a launcher, a container tool), it would stop, end or steer
    // the daemon when that starter's parent goes. No later parent may
    // reach the daemon that way.
    prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    qx_set_ignored_signals(SIG_IGN);
    qx_clear_inherited_timers();
    // Inherited as ignored, SIGCHLD would have the kernel reap the
    // children itself: a command's end could then not be told from a
    // command that never started.
    signal(SIGCHLD, SIG_DFL);
    // A parent may start the daemon with signals blocked: the four would
    // then stay pending for ever, a crash signal sent from outside would
    // wait.
    unblock_all_signals();
}

void run_command_in_child(const char *command, sighandler_t usr_action) noexcept
{
    set_command_signals(usr_action);
    // The console text still buffered belongs to the daemon; nothing that
    // flushes at the end of this child (a library's exit path, valgrind's
    // clean-up) may write it a second time.
    __fpurge(stdout);
    _exit(qx_system(command) == 0 ? 0 : 127);
}

void request_forwarding() noexcept
{
    forward_pending = true;
}

bool forwarding_holds_checks() noexcept
{
    return forward_pending || forward_child != 0;
}

void serve_signals() noexcept
{
    forward_if_due();
    for (unsigned served = 0; served < SIGNAL_RING_SIZE; ++served) {
        unsigned tail = ring_tail.load();
        if (tail == ring_head.load())
            break;
        int signo = signal_ring[tail % SIGNAL_RING_SIZE].load();
        ring_tail.store(tail + 1);
        installed_dispatcher(signo);
        forward_if_due();
    }
    if (stop_overflow != 0)
        quit_flag = 1;
}

void serve_after_sleep() noexcept
{
    look_after_forwarding();
    serve_signals();
}

void serve_before_leaving() noexcept
{
    sigset_t four = served_set();
    sigprocmask(SIG_BLOCK, &four, nullptr);
    // Each of the four is pending at most once, so a few rounds take all
    // that came between the last serving and the block.
    const struct timespec now = {0, 0};
    for (size_t round = 0; round < 2 * std::size(SERVED_SIGNALS); ++round) {
        int signo = sigtimedwait(&four, nullptr, &now);
        if (signo < 0)
            break;
        record_signal(signo);
    }
    serve_signals();
}

// serve.cpp - the signals as events, the forwarding of SIGUSR1 and one pass
// of the tick loop. What the daemon promises about signals is written at
// the top of main.cpp.
//
// The installed handler, record_signal, only appends the signal number to
// a small ring and returns: stdio, the time functions and process creation
// are not safe in signal context. The loop serves the ring through
// signal_handler, which prints the lines and makes the changes.
//
// The forwarding ("killall -USR1 qxserver" through qx_system) runs in a
// child of its own, so a slow or hung command costs the loop nothing. The
// loop looks for its end after each sleep, only while one runs; once it
// has returned, its pause starts. A forwarding that has not returned after
// FORWARD_LIMIT_TICKS passes counts as returned: its process group is
// killed and the pause starts. At most one runs at a time.

#include "serve.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include "debug_print.h"
#include "qx_watchdog.h"
#include "qxstd.h"

namespace {

constexpr uint32_t FEED_TICKS = 50;
constexpr uint32_t CHECK_TICKS = 600;
constexpr int PAUSE_TICKS = 1800;
// About a minute on the device: far longer than any killall takes, and
// short enough that a hung one holds the checks off only for that long
// before its pause.
constexpr uint32_t FORWARD_LIMIT_TICKS = 600;
constexpr const char FORWARD_COMMAND[] = "killall -USR1 qxserver";

// A SIGUSR1 waiting for the running pause (or forwarding) to end.
bool forward_pending = false;
// The forwarding's child, 0 when there is none to reap.
pid_t forward_child = 0;
// Whether that forwarding still counts as running: its pause has not
// started yet, and no check may begin.
bool forward_running = false;
uint32_t forward_age = 0;

// The ring between record_signal and the loop. The handler reserves a slot
// by advancing ring_head and fills it; the loop serves from ring_tail. A
// handler interrupting another on this thread runs to its end before the
// interrupted one goes on, so the loop never sees a half-written slot.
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

// One received signal: its lines and its change of the shared state.
void signal_handler(int signo) noexcept
{
    trace_line("recv signal %d", signo);
    switch (signo) {
    case SIGUSR1:
        trace_line("user1 signal.");
        forward_pending = true;
        break;
    case SIGUSR2:
        trace_line("user2 signal.");
        pause_ticks = 0;
        break;
    case SIGINT:
    case SIGTERM:
        quit_flag = 1;
        break;
    default:
        break;
    }
}

// Starts the forwarding without waiting for it. When no child can be
// made, the forwarding counts as a failed command: its pause starts at
// once, so a failing fork never holds the checks off.
void start_forwarding() noexcept
{
    forward_pending = false;
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a hung command can be ended whole;
        // and no hold on the device, so an orderly stop of the daemon is
        // not undone by a command still running.
        setpgid(0, 0);
        close_watchdog();
        // The console text still buffered belongs to the daemon; nothing
        // that flushes at the end of this child (a library's exit path,
        // valgrind's clean-up) may write it a second time.
        __fpurge(stdout);
        qx_system(FORWARD_COMMAND);
        _exit(0);
    }
    if (pid < 0) {
        pause_ticks = PAUSE_TICKS;
        return;
    }
    setpgid(pid, pid);
    forward_child = pid;
    forward_running = true;
    forward_age = 0;
}

void forward_if_due() noexcept
{
    if (forward_pending && pause_ticks == 0 && forward_child == 0)
        start_forwarding();
}

// After a sleep, while a forwarding's child exists: reaps it, or ends it
// at its bound.
void look_after_forwarding() noexcept
{
    if (forward_child == 0)
        return;
    int status = 0;
    if (waitpid(forward_child, &status, WNOHANG) != 0) {
        forward_child = 0;
        if (forward_running) {
            forward_running = false;
            pause_ticks = PAUSE_TICKS;
        }
        return;
    }
    if (forward_running && ++forward_age >= FORWARD_LIMIT_TICKS) {
        if (kill(-forward_child, SIGKILL) != 0)
            kill(forward_child, SIGKILL);
        forward_running = false;
        pause_ticks = PAUSE_TICKS;
    }
}

} // namespace

volatile sig_atomic_t quit_flag = 0;
volatile sig_atomic_t pause_ticks = 0;

void install_signals() noexcept
{
    signal(SIGINT, record_signal);
    signal(SIGTERM, record_signal);
    signal(SIGUSR1, record_signal);
    signal(SIGUSR2, record_signal);
    // A console pipe whose reader went away must not kill the daemon (and
    // with it the feeding); the write just fails.
    signal(SIGPIPE, SIG_IGN);
    // Inherited as ignored, SIGCHLD would have the kernel reap the
    // children itself: a command's end could then not be told from a
    // command that never started.
    signal(SIGCHLD, SIG_DFL);
    // A parent may start the daemon with these blocked; they would then
    // stay pending for ever.
    sigset_t four;
    sigemptyset(&four);
    sigaddset(&four, SIGINT);
    sigaddset(&four, SIGTERM);
    sigaddset(&four, SIGUSR1);
    sigaddset(&four, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &four, nullptr);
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
        signal_handler(signo);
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

pass_result tick_pass(uint32_t &tick, const tick_ops &ops) noexcept
{
    int pause = pause_ticks;
    if (tick % CHECK_TICKS == 0 && pause == 0 && !forward_pending && !forward_running) {
        if (ops.server_alive() == 0)
            return PASS_SERVER_GONE;
        serve_signals();
        pause = pause_ticks;
    }
    if (pause != 0)
        pause_ticks = pause - 1;

    ops.sleep();
    serve_after_sleep();
    if (quit_flag != 0)
        return PASS_STOP;

    ++tick;
    if (tick % FEED_TICKS == 0)
        ops.feed();
    return PASS_GO_ON;
}

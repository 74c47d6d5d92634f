// main.cpp - supervision: start-up, the tick loop, the server liveness
// check, the response to a dead server, and the signals.
//
// One pass of the loop is one sleep of TICK_USEC plus its work. Every
// FEED_TICKS passes the watchdog is fed; every CHECK_TICKS passes, unless a
// liveness pause runs, the main server's pid file is checked against /proc.
// When the server is gone the daemon reports it, prints the uptime, starts
// "reboot &" and exits with 0.
//
// Signals:
//   SIGINT, SIGTERM  orderly stop after the current sleep: the watchdog is
//                    closed (without the magic character) and main returns 0.
//   SIGUSR1          "killall -USR1 qxserver", then a liveness pause of
//                    PAUSE_TICKS passes. Arriving during a running pause, it
//                    waits for that pause to end (countdown or SIGUSR2), then
//                    forwards and starts a new full pause.
//   SIGUSR2          ends a running liveness pause at once.
// Every signal gets its "recv signal N" trace line.
//
// Signals are events. The installed handler, record_signal, only appends
// the signal number to a small ring, in arrival order, and returns: stdio,
// the time functions and process creation are not safe in signal context,
// and a deadlock there would stop the feeding. The loop serves the ring
// through signal_handler after each sleep, before the loop starts and after
// a liveness check, so every line and every change of quit_flag and
// pause_ticks happens in the loop's own flow.
//
// What the design promises:
// - Work per serving is bounded: at most the ring's worth of signals and
//   one forwarding command, so a flood of signals cannot starve the feeding.
//   When a second forwarding would be due, serving stops there and resumes
//   at the next serving point, so the order of effects is kept.
// - A SIGUSR1 waiting for a pause to end is one pending mark; more SIGUSR1s
//   while it waits merge into it (each still gets its lines). While a
//   forwarding is pending no liveness check begins.
// - A SIGUSR1 still pending when the stop is acted on is dropped: the
//   daemon is leaving, and the forwarding is not done.
// - Signals arriving during start-up are served before the loop starts
//   (unless the watchdog does not start: then the daemon exits with -1 and
//   they are not served). Signals arriving during the failure response are
//   recorded and never served: the reboot is already on its way.
// - When the ring is full, a further signal is dropped without a line, as
//   the kernel itself merges pending signals; a SIGINT or SIGTERM dropped
//   that way still stops the daemon.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "debug_print.h"
#include "qx_watchdog.h"
#include "qxstd.h"
#include "supervise.h"

#ifndef QX_TICK_USEC
#define QX_TICK_USEC 100000
#endif

namespace {

constexpr useconds_t TICK_USEC = QX_TICK_USEC;
constexpr uint32_t FEED_TICKS = 50;
constexpr uint32_t CHECK_TICKS = 600;
constexpr int PAUSE_TICKS = 1800;
constexpr const char SERVER_PID_FILE[] = "/tmp/qxserver";
constexpr const char UPTIME_FILE[] = "/proc/uptime";
constexpr const char FORWARD_COMMAND[] = "killall -USR1 qxserver";
constexpr const char REBOOT_COMMAND[] = "reboot &";

// Set by SIGINT/SIGTERM, never reset; read before the loop and after every
// sleep.
volatile sig_atomic_t quit_flag = 0;
// Ticks left in the running liveness pause, 0 when none runs.
volatile sig_atomic_t pause_ticks = 0;
// A SIGUSR1 waiting for the running pause to end.
volatile sig_atomic_t forward_pending = 0;

// The ring between record_signal and the loop. The handler reserves a slot
// by advancing ring_head and fills it; the loop serves from ring_tail. A
// handler interrupting another on this thread runs to its end before the
// interrupted one goes on, so the loop never sees a half-written slot.
constexpr unsigned SIGNAL_RING_SIZE = 64;
std::atomic<int> signal_ring[SIGNAL_RING_SIZE];
std::atomic<unsigned> ring_head{0};
std::atomic<unsigned> ring_tail{0};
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
        forward_pending = 1;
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

// Serves the recorded signals in arrival order, and carries out a pending
// forwarding once no pause runs: the command first, then the full pause,
// with nothing in between.
void serve_signals() noexcept
{
    bool forwarded = false;
    for (unsigned served = 0; served <= SIGNAL_RING_SIZE; ++served) {
        if (forward_pending != 0 && pause_ticks == 0 && quit_flag == 0) {
            if (forwarded)
                break;
            qx_system(FORWARD_COMMAND);
            pause_ticks = PAUSE_TICKS;
            forward_pending = 0;
            forwarded = true;
        }
        unsigned tail = ring_tail.load();
        if (tail == ring_head.load())
            break;
        int signo = signal_ring[tail % SIGNAL_RING_SIZE].load();
        ring_tail.store(tail + 1);
        signal_handler(signo);
    }
    if (stop_overflow != 0)
        quit_flag = 1;
}

// 1 when the process named by PID_FILE exists, 0 otherwise.
int check_process_alive(const char *pid_file) noexcept
{
    // The pid file sits in a world-writable directory: open it without
    // blocking and without taking a controlling terminal, so a FIFO, a
    // terminal or a device put there cannot stop the feeding.
    int fd = open(pid_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    memset(text, 0, sizeof text);
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] == '\0')
        return 0;

    int pid = pid_from_text(text);
    snprintf(text, sizeof text, "/proc/%d", pid);
    struct stat st;
    if (stat(text, &st) != 0) {
        perror(text);
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int printf_sys_up_time() noexcept
{
    char text[128];
    memset(text, 0, sizeof text);
    int fd = open(UPTIME_FILE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        (void)n;
        close(fd);
    }
    uptime_parts up = split_uptime(uptime_seconds(text));
    error_report("#########System up time :%ldday %ldhour %ld minute %ld second##########",
                 up.days, up.hours, up.minutes, up.seconds);
    return 0;
}

void install_signals() noexcept
{
    signal(SIGINT, record_signal);
    signal(SIGTERM, record_signal);
    signal(SIGUSR1, record_signal);
    signal(SIGUSR2, record_signal);
    // A console pipe whose reader went away must not kill the daemon (and
    // with it the feeding); the write just fails.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main()
{
    console_init();
    install_signals();
    if (start_watchdog() != 0)
        return -1;

    uint32_t tick = 1;
    serve_signals();
    if (quit_flag != 0) {
        close_watchdog();
        return 0;
    }

    for (;;) {
        int pause = pause_ticks;
        if (tick % CHECK_TICKS == 0 && pause == 0 && forward_pending == 0) {
            if (check_process_alive(SERVER_PID_FILE) == 0) {
                error_report("qxserver die.");
                error_report("qxserver die! reboot now...");
                printf_sys_up_time();
                qx_system(REBOOT_COMMAND);
                exit(0);
            }
            serve_signals();
            pause = pause_ticks;
        }
        if (pause != 0)
            pause_ticks = pause - 1;

        usleep(TICK_USEC);
        serve_signals();
        if (quit_flag != 0) {
            close_watchdog();
            return 0;
        }

        ++tick;
        if (tick % FEED_TICKS == 0)
            feed_watchdog();
    }
}

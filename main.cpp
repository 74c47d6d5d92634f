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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug_print.h"
#include "qx_watchdog.h"
#include "qxstd.h"
#include "serve.h"
#include "supervise.h"

#ifndef QX_TICK_USEC
#define QX_TICK_USEC 100000
#endif

namespace {

constexpr useconds_t TICK_USEC = QX_TICK_USEC;
constexpr const char SERVER_PID_FILE[] = "/tmp/qxserver";
constexpr const char UPTIME_FILE[] = "/proc/uptime";
constexpr const char REBOOT_COMMAND[] = "reboot &";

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

    keep_first_line(text);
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

void tick_sleep() noexcept
{
    usleep(TICK_USEC);
}

int server_alive() noexcept
{
    return check_process_alive(SERVER_PID_FILE);
}

constexpr tick_ops DAEMON_OPS = {tick_sleep, feed_watchdog, server_alive};

// The reboot could not be launched: the device stays held and is never fed
// again, so the hardware resets it. Signals keep their lines and their
// forwarding; a stop request is not acted on, since closing the device
// would disarm a watchdog without magic close.
[[noreturn]] void hold_until_reset() noexcept
{
    // The process will not exit to flush the console, and nothing here
    // is on a schedule: the reason and any later lines are flushed as they
    // come, so a console that is not a terminal sees them too.
    for (;;) {
        fflush(stdout);
        int pause = pause_ticks;
        if (pause != 0)
            pause_ticks = pause - 1;
        usleep(TICK_USEC);
        serve_after_sleep();
    }
}

} // namespace

int main()
{
    install_signals();
    if (start_watchdog() != 0) {
        serve_signals();
        return -1;
    }

    uint32_t tick = 1;
    serve_signals();
    if (quit_flag != 0) {
        close_watchdog();
        return 0;
    }

    pass_result result;
    do {
        result = tick_pass(tick, DAEMON_OPS);
    } while (result == PASS_GO_ON);
    if (result == PASS_STOP) {
        close_watchdog();
        return 0;
    }

    // The server is gone. Signals that land from here on are still served
    // at each step, but nothing stops the reboot and nothing feeds the
    // watchdog any more.
    serve_signals();
    error_report("qxserver die.");
    error_report("qxserver die! reboot now...");
    printf_sys_up_time();
    serve_signals();
    int launched = qx_system(REBOOT_COMMAND);
    serve_signals();
    if (launched == 0)
        exit(0);
    error_report("reboot could not be launched, the watchdog will reset the device");
    hold_until_reset();
}

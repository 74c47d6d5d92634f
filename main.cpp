// main.cpp - supervision: start-up, the tick loop, the server liveness
// check and the response to a dead server. The signals and one pass of the
// loop are in serve.cpp.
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
//                    PAUSE_TICKS passes once the command has returned.
//   SIGUSR2          ends a running liveness pause at once.
// Every signal gets its "recv signal N" trace line, SIGUSR1 and SIGUSR2 a
// second line. The handler only records the signal; the lines and the
// effects come when the loop serves it (serve.cpp).
//
// What happens to a signal, by the moment it arrives (the test that checks
// each promise in brackets: Python classes and methods in tests/e2e,
// Serving.* and ErrorForm.* in tests/unit/serve_test.cpp):
// - Blocked by the parent: the four are unblocked as the handler is
//   installed [StartedWithSignalsBlocked,
//   Serving.SignalsBlockedByTheParentAreUnblocked]; SIGCHLD inherited as
//   ignored gets its default back, so a command's end can be seen
//   [ChildSignalIgnored].
// - During start-up: served once start_watchdog has returned. When the
//   watchdog does not start, it still gets its lines and its forwarding
//   before the exit with -1
//   [test_sigusr1_during_a_start_up_that_is_refused]; otherwise a
//   SIGUSR1's pause covers the first pass on
//   [test_sigusr1_during_start_up_pauses_from_the_first_pass].
// - In the loop: served after each sleep (which it cuts short) and after
//   a check that found the server alive, in arrival order
//   [Serving.EverySequenceOfSixEventsMatchesTheModel: every sequence of
//   six signals and ticks against a model of these rules]:
//   - A stop is acted on after the current sleep; nothing is fed after it
//     [the same; Stop, test_sigterm_two_seconds_in_ends_within_a_tick].
//   - A SIGUSR1 with no pause and no forwarding running is forwarded at
//     once, also when a stop comes at the same wake-up
//     [test_sigterm_and_sigusr1_at_one_wake_up]. The command runs in a
//     child; the loop goes on feeding
//     [test_a_slow_killall_costs_the_feeding_nothing,
//     test_storm_with_a_slow_killall] and runs no check until the command
//     has returned and the full pause has started
//     [test_no_check_while_the_forwarding_runs]. A command that returns
//     during a sleep counts as returned before the signals of that sleep
//     are served. One that has not returned after FORWARD_LIMIT_TICKS (600)
//     passes is killed with its process group and counts as returned
//     [test_hung_forwarding_counts_as_returned_after_600_ticks].
//   - A SIGUSR1 during a pause or a running forwarding waits as one
//     pending mark (further SIGUSR1s merge into it, each with its lines)
//     until the pause has ended by countdown or SIGUSR2, then forwards and
//     starts a new full pause; no check begins while it waits
//     [test_sigusr1_during_a_pause_waits_for_the_countdown,
//     test_sigusr1_during_a_pause_goes_on_at_sigusr2].
//   - A SIGUSR2 ends a running pause; during a forwarding there is no
//     pause yet, and it only prints its lines
//     [test_signals_while_the_forwarding_runs].
// - During a check that finds the server gone: served before the failure
//   reports; a stop then does not stop the reboot, and the device is still
//   held when "reboot &" runs
//   [test_sigusr1_during_a_check_that_finds_the_server_gone].
// - During the failure response: served after the reports and again after
//   the reboot command has returned (each serving bounded as in the loop).
//   A stop is not acted on, the device is neither fed nor closed, and the
//   reboot goes ahead [test_signals_during_the_failure_response].
// - After a reboot that could not be launched: the daemon says so (console
//   and log), holds the device unfed so that the hardware resets the
//   device, and serves signals every tick; a stop is not acted on, since
//   closing would disarm a watchdog without magic close
//   [RebootNotLaunched].
// - When the daemon leaves (stop or reboot): a SIGUSR1 still waiting is
//   dropped; a forwarding already running is left to finish on its own
//   [test_a_slow_killall_costs_the_feeding_nothing].
// - With the ring full (64 signals not yet served): a further signal is
//   dropped without a line, as the kernel merges pending signals; a
//   SIGINT or SIGTERM dropped that way still stops the daemon
//   [Serving.StopDroppedByAFullRingStillStops].
//
// Work per serving is bounded (the ring's worth of signals; starting a
// forwarding never waits), so a flood of signals cannot starve the feeding
// [test_fast_storm, test_sustained_storm]. An idle pass makes its sleep and
// no other system call [test_one_sleep_per_idle_pass].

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
    console_init();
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

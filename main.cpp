// SPDX-License-Identifier: LicenseRef-Proprietary
// main.cpp - supervision: start-up, the tick loop and its pass, the server
// liveness check, the response to a dead server, and signal_handler, the
// dispatcher of recorded signals, with the two integers it shares with the
// loop. The recording of signals and the forwarding are in serve.cpp.
//
// One pass of the loop is one sleep of TICK_USEC plus its work. Every
// FEED_TICKS passes the watchdog is fed; every CHECK_TICKS passes, unless a
// liveness pause runs, the main server's pid file is checked against /proc.
// When the server is gone (no pid file, no such process, or a process that
// has ended but is not reaped yet) the daemon reports it, prints the
// uptime, starts "reboot &" from a child in a session of its own and
// exits with 0.
//
// Signals:
//   SIGINT, SIGTERM  orderly stop after the current sleep: the watchdog is
//                    closed (without the magic character) and main returns 0.
//   SIGUSR1          "killall -USR1 qxserver", then a liveness pause of
//                    PAUSE_TICKS passes once the command has returned.
//   SIGUSR2          ends a running liveness pause at once.
//   the signals of the list in ignored_signals.h, and the real-time ones
//                    ignored: nothing here sends them on purpose, and each
//                    would end or stop the daemon and the feeding with it;
//                    a write that meets a hangup, a stopping terminal, a
//                    file-size limit or a reader that went away fails or
//                    goes through instead. Interval timers that survived
//                    the exec are cleared at start.
//   the crash signals (the same file's second list)
//                    set to their defaults at start, whatever was
//                    inherited: they report the daemon's own crash, so a
//                    broken daemon ends and the hardware resets the device.
//   SIGCHLD          its default, even when inherited as ignored.
//   SIGCONT, SIGURG, SIGWINCH
//                    as inherited: their default does nothing.
//   SIGKILL, SIGSTOP cannot be refused: a stopped (or frozen) daemon stops
//                    feeding [system.frozen]; resumed, it goes on with its
//                    schedule where it was, with no burst of feeds, since
//                    the schedule counts passes, not time.
// Every one of the four gets its "recv signal N" trace line, SIGUSR1 and
// SIGUSR2 a second line. The recorder only notes the signal; the lines and
// the effects come when the loop serves it through signal_handler below.
// Every command the daemon starts (the forwarding's child, shell and
// killall; the reboot's child, shell and reboot) has every signal at its
// default and nothing blocked, but for the forwarding's SIGUSR1 and
// SIGUSR2, which it ignores [Dispositions]. How the forwarding runs (its
// child, its bound, its pause): the top of serve.cpp.
//
// What happens to a signal, by the moment it arrives (the test that checks
// each promise in brackets: Python classes and methods in tests/e2e,
// Serving.* and ErrorForm.* in tests/unit/serve_test.cpp):
// - From the first instruction of main: the recorder is installed before
//   anything else is done, so a signal sent right after the start is
//   recorded, not met by its default action
//   [test_sigusr1_as_the_console_is_set_up]. Nothing stays blocked
//   however the parent left the mask [StartedWithSignalsBlocked,
//   Serving.SignalsBlockedByTheParentAreUnblocked, Dispositions]; every
//   listed signal is ignored and the crash signals have their defaults
//   however they came [Dispositions]; SIGCHLD inherited as
//   ignored gets its default back, so a command's end can be seen
//   [ChildSignalIgnored]; a parent-death signal set by whoever started
//   the daemon is cleared, so the end of that starter's parent changes
//   nothing [ParentDeathSignal]. With too few descriptors to open the
//   pid file beside the device and the log, the daemon says so and does
//   not start the watchdog [TooFewDescriptors].
// - During start-up: served once start_watchdog has returned. When the
//   watchdog does not start, it still gets its lines and its forwarding
//   before the exit with -1
//   [test_sigusr1_during_a_start_up_that_is_refused]; otherwise a
//   SIGUSR1's pause covers the first pass on
//   [Pause.test_sigusr1_pause_skips_the_checks_it_covers].
// - In the loop: served after each sleep (which it cuts short) and after
//   a check that found the server alive, in arrival order
//   [Serving.EverySequenceOfSixEventsMatchesTheModel: every sequence of
//   six signals and ticks against a model of these rules]:
//   - A stop is acted on after the current sleep; nothing is fed after it
//     [the same; Stop, test_sigterm_two_seconds_in_ends_within_a_tick].
//   - A SIGUSR1 is forwarded as the top of serve.cpp says: at once when
//     no pause and no forwarding runs, also when a stop comes at the same
//     wake-up [test_sigterm_and_sigusr1_at_one_wake_up]; the loop goes on
//     feeding while it runs [test_a_slow_killall_costs_the_feeding_nothing,
//     test_storm_with_a_slow_killall] and runs no check until it has
//     returned and its pause has started
//     [test_no_check_while_the_forwarding_runs]; a hung one counts as
//     returned at its bound
//     [test_hung_forwarding_counts_as_returned_at_its_bound], and one
//     whose killed child cannot be reaped holds the checks off only for
//     that bound and a pause
//     [Serving.AnUnreapableForwardingHoldsTheChecksOffOnlyForItsBound];
//     one during a pause or a forwarding waits (later ones merge into it,
//     each with its lines) until the pause has ended by countdown or
//     SIGUSR2 [test_sigusr1_during_a_pause_waits_for_the_countdown,
//     test_sigusr1_during_a_pause_goes_on_at_sigusr2].
//   - A SIGUSR2 ends a running pause; during a forwarding there is no
//     pause yet, and it only prints its lines
//     [test_signals_while_the_forwarding_runs].
//   - The ignored signals change nothing [Ignored: a hangup, a
//     background daemon on a terminal with tostop, a file-size limit on
//     the console file]; neither does a terminal's stop of a daemon whose
//     process group is not orphaned [test_sigtstp_does_not_stop_it], a
//     quit it inherited at its default
//     [test_sigquit_with_its_default_inherited], any other listed signal
//     [test_other_signals_from_outside_neither_end_nor_stop]
//     or interval timers left running by the starting process
//     [test_timers_left_running_by_the_starting_process]. The crash
//     signals end it [test_crash_signals_keep_their_defaults].
//   - A SIGUSR1 sent again and again to the daemon and to every process
//     it started, as a service manager does for the whole service, does
//     not end the forwarding: the server is told
//     [test_a_signal_for_the_whole_service_does_not_end_the_forwarding];
//     the forwarding's shell has only SIGUSR1 and SIGUSR2 ignored
//     [StartedWithSignalsBlocked].
// - During a check that finds the server gone: served before the failure
//   reports; a stop then does not stop the reboot, and the device is still
//   held when "reboot &" runs
//   [test_sigusr1_during_a_check_that_finds_the_server_gone].
// - During the failure response: served after the reports and after the
//   reboot command has returned (each serving bounded as in the loop).
//   A stop is not acted on, the device is neither fed nor closed, and the
//   reboot goes ahead [test_signals_during_the_failure_response]. The
//   reboot runs in the background: the daemon exits long before it ends,
//   and it runs to its end with the device held however the daemon was
//   started, also as the leader of a session on a terminal, whose exit
//   hangs up the terminal's foreground group [RebootLaunch].
// - When the daemon leaves (the stop, the exit after the reboot, a refused
//   start-up): the four are blocked first, then everything that arrived
//   before, recorded or pending, is served; a SIGUSR1 among them with no
//   pause and no forwarding running is forwarded [Leaving]. What arrives
//   after the block dies with the process. A SIGUSR1 still waiting for a
//   pause is dropped; a forwarding already running is left to finish on
//   its own [test_a_slow_killall_costs_the_feeding_nothing].
// - After a reboot that could not be launched (qx_system returns anything
//   but 0: no shell, a shell that could not run or could not fork the job
//   [RebootResult, RebootNotLaunched]; the reboot's child passes this on
//   in its exit status, and when no child can be made the daemon runs the
//   command itself): the daemon says so (console and log), holds
//   the device unfed so that the hardware resets the device, and serves
//   signals every tick; a stop is not acted on, since closing would disarm
//   a watchdog without magic close [RebootNotLaunched].
// - With the ring full (64 signals not yet served): a further signal is
//   dropped without a line, as the kernel merges pending signals; a
//   SIGINT or SIGTERM dropped that way still stops the daemon
//   [Serving.StopDroppedByAFullRingStillStops].
//
// Work per serving is bounded (the ring's worth of signals; starting a
// forwarding never waits), so a flood of signals cannot starve the feeding
// [test_fast_storm, test_sustained_storm]. An idle pass makes its sleep and
// no other system call [test_one_sleep_per_idle_pass].

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console.h"
#include "debug_print.h"
#include "qx_watchdog.h"
#include "qxstd.h"
#include "schedule.h"
#include "serve.h"
#include "supervise.h"

namespace {

constexpr const char SERVER_PID_FILE[] = "/tmp/qxserver";
constexpr const char UPTIME_FILE[] = "/proc/uptime";
constexpr const char REBOOT_COMMAND[] = "reboot &";

// Reads the start of PATH into TEXT, at most SIZE - 1 bytes, and ends what
// was read with a NUL (TEXT is the empty text when nothing was); the byte
// count, 0 or -1 when nothing could be read. FLAGS are added to the open's.
// Nothing past the NUL is read, so the rest is left as it is rather than
// zeroed: each call to memset would cost the daemon more than this store.
ssize_t read_start(const char *path, int flags, char *text, size_t size) noexcept
{
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n > 0)
        text[n] = '\0';
    return n;
}

// 1 when process PID has ended but is not reaped yet (a zombie, or one
// being torn down): it keeps its /proc directory, yet nothing of it runs.
// A thread group whose first thread has ended while others run shows the
// same state, so the state counts only when no other thread is left. 0
// when it runs, or when its state cannot be read: the directory is then
// the answer.
int process_has_ended(int pid) noexcept
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    // "PID (NAME) STATE PPID ... NUM_THREADS ...": the name may hold
    // blanks and parentheses, the fields after it do not, so the state
    // follows the last ')' and the thread count is 17 fields on.
    char stat_text[512];
    if (read_start(path, 0, stat_text, sizeof stat_text) <= 0)
        return 0;
    // Searched in loops: each C library function the daemon imports costs
    // it more than such a loop.
    const char *p = nullptr;
    for (const char *c = stat_text; *c != '\0'; ++c) {
        if (*c == ')')
            p = c;
    }
    if (p == nullptr || p[1] != ' ')
        return 0;
    char state = p[2];
    if (state != 'Z' && state != 'X' && state != 'x')
        return 0;
    for (int field = 3; field <= 20; ++field) {
        do
            ++p;
        while (*p != '\0' && *p != ' ');
        if (*p == '\0')
            return 0;
    }
    return strtol(p + 1, nullptr, 10) <= 1 ? 1 : 0;
}

// 1 when the process named by PID_FILE exists and has not ended, 0
// otherwise.
int check_process_alive(const char *pid_file) noexcept
{
    // The pid file sits in a world-writable directory: open it without
    // blocking and without taking a controlling terminal, so a FIFO, a
    // terminal or a device put there cannot stop the feeding. The
    // descriptor for it was made sure of at start (enough_descriptors).
    char text[32];
    if (read_start(pid_file, O_NONBLOCK | O_NOCTTY, text, sizeof text) <= 0 || text[0] == '\0')
        return 0;

    keep_first_line(text);
    int pid = pid_from_text(text);
    snprintf(text, sizeof text, "/proc/%d", pid);
    struct stat st;
    if (fstatat(AT_FDCWD, text, &st, 0) != 0) {
        perror(text);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return 0;
    // A server that died without being reaped keeps its directory until
    // its parent reaps it; it is gone all the same.
    return process_has_ended(pid) ? 0 : 1;
}

// Descriptors the daemon needs besides 0, 1 and 2: the device, the log's
// socket and one file read at a time (the pid file, /proc), which also
// leaves the reboot's shell one to load its libraries with.
constexpr int DESCRIPTORS_NEEDED = 3;

// Whether that many descriptors can be had now. A daemon without them
// could not open the pid file and would take a live server for a gone
// one, then fail to start the reboot: it says so and does not start.
bool enough_descriptors() noexcept
{
    int fds[DESCRIPTORS_NEEDED];
    int got = 0;
    while (got < DESCRIPTORS_NEEDED && (fds[got] = open("/", O_PATH | O_CLOEXEC)) >= 0)
        ++got;
    for (int i = 0; i < got; ++i)
        close(fds[i]);
    return got == DESCRIPTORS_NEEDED;
}

int printf_sys_up_time() noexcept
{
    char text[128];
    read_start(UPTIME_FILE, 0, text, sizeof text);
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

// While the device is held unfed: the console flushed before each sleep,
// since the process will not exit to flush it and nothing here is on a
// schedule, so a console that is not a terminal sees the reason and any
// later lines as they come.
void hold_sleep() noexcept
{
    fflush(stdout);
    tick_sleep();
}

// The hold's pass never feeds and never checks (every pass counts from
// tick 1, see the static_assert below run_pass), so it is given neither.
constexpr tick_ops HOLD_OPS = {hold_sleep, nullptr, nullptr};

// Whether qx_system's RESULT says that "reboot &" was launched: a shell
// returns 0 for it once the job has started, so any other result (no
// process, a shell that could not run, one that could not fork the job,
// one killed) means that no reboot is under way.
bool reboot_launched(int result) noexcept
{
    return result == 0;
}

// Runs "reboot &" and returns a result in qx_system's form for
// reboot_launched. The command runs from a child that first leads a
// session of its own: when a daemon that leads a session on a terminal
// exits, the kernel hangs up the terminal's foreground group (or the group
// recorded at an earlier hangup), which would still hold a reboot started
// from the daemon itself. The child keeps the device open, so it stays
// held until the reboot really happens, and its exit status says whether
// the job started; a wait that fails says nothing, and counts as not
// launched. When no child can be made, the daemon runs the command
// itself.
int launch_reboot() noexcept
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        // Its exit status is 0 only when qx_system returned 0, which is
        // what reboot_launched asks of it.
        run_command_in_child(REBOOT_COMMAND, SIG_DFL);
    }
    if (pid < 0)
        return qx_system(REBOOT_COMMAND);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// One pass of the tick loop, tick_pass in supervise.h. Inlined into each
// of the two loops (main's and hold_until_reset's), so that each calls
// its own ops directly and the hold's pass, which never checks or feeds,
// is no more than its countdown, sleep and serving; tick_pass is the same
// pass for the unit tests.
[[gnu::always_inline]] inline pass_result run_pass(uint32_t &tick, const tick_ops &ops) noexcept
{
    int pause = pause_ticks;
    if (tick % CHECK_TICKS == 0 && pause == 0 && !forwarding_holds_checks()) {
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

// The pass begun from tick 1 is neither a check's nor ends in a feed.
static_assert(1 % CHECK_TICKS != 0 && 2 % FEED_TICKS != 0);

// The reboot could not be launched: the device stays held and is never fed
// again, so the hardware resets it. Signals keep their lines and their
// forwarding, each pass as the loop's (countdown, sleep, serving); a stop
// is not acted on, since closing the device would disarm a watchdog
// without magic close. Every pass counts from tick 1, so none checks or
// feeds, and none serves before its sleep as a check's pass would.
[[noreturn]] void hold_until_reset() noexcept
{
    for (;;) {
        uint32_t tick = 1;
        run_pass(tick, HOLD_OPS);
    }
}

} // namespace

pass_result tick_pass(uint32_t &tick, const tick_ops &ops) noexcept
{
    return run_pass(tick, ops);
}

int quit_flag = 0;
int pause_ticks = 0;

// The dispatcher: one received signal, served by the loop after the
// recorder took it, its lines and its change of the shared state.
void signal_handler(int signo) noexcept
{
    trace_line("recv signal %d", signo);
    switch (signo) {
    case SIGUSR1:
        trace_line("user1 signal.");
        request_forwarding();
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

int main()
{
    install_signals(signal_handler);
    console_init();
    if (!enough_descriptors()) {
        error_report("too few file descriptors to supervise the server, the watchdog is not started");
        serve_before_leaving();
        return -1;
    }
    if (start_watchdog() != 0) {
        serve_before_leaving();
        return -1;
    }

    uint32_t tick = 1;
    serve_signals();
    if (quit_flag != 0) {
        close_watchdog();
        serve_before_leaving();
        return 0;
    }

    pass_result result;
    do {
        result = run_pass(tick, DAEMON_OPS);
    } while (result == PASS_GO_ON);
    if (result == PASS_STOP) {
        close_watchdog();
        serve_before_leaving();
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
    if (reboot_launched(launch_reboot())) {
        serve_before_leaving();
        return 0;
    }
    serve_signals();
    error_report("reboot could not be launched, the watchdog will reset the device");
    hold_until_reset();
}

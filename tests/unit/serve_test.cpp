// SPDX-License-Identifier: LicenseRef-Proprietary
// The serving rules, driven through the daemon's own serving code
// (serve.cpp), its tick pass and its dispatcher signal_handler (main.cpp),
// with stand-ins for the sleep, the feed, the liveness check, the
// library's shell runner and the reaping of children, and compared step by
// step with a small model written here. Each run happens in a child process of
// its own, since the serving state is the process's; the child's failures
// come back to the test in the parent with their messages.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "debug_print.h"
#include "in_child.h"
#include "qxstd.h"
#include "schedule.h"
#include "serve.h"
#include "supervise.h"

namespace {

using qx_test::in_child;

// The schedule's figures the serving rules are stated in: the pause after
// a forwarding, the tick of a check, and the tick whose pass ends in a
// feed.
constexpr int PAUSE = PAUSE_TICKS;            // 1800
constexpr uint32_t CHECK_TICK_NUMBER = CHECK_TICKS;   // 600
constexpr uint32_t BEFORE_FEED = FEED_TICKS - 1;      // 49
int forward_fd = -1;      // one byte per command the stand-in shell was given
int forward_write = -1;
int feeds = 0;
int checks = 0;

// Waits until every child has ended, without reaping any: the serving code
// must find and reap them itself.
void children_done()
{
    siginfo_t info;
    while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// The forwarding's command always returns within the sleep.
void fake_sleep() noexcept
{
    children_done();
}
void fake_feed() noexcept
{
    ++feeds;
}
int fake_alive() noexcept
{
    ++checks;
    return 1;
}
constexpr tick_ops OPS = {fake_sleep, fake_feed, fake_alive};

// Standard output into a pipe, read back line by line as the messages of
// trace lines (what stands between "] " and "==func:").
struct capture {
    int rd = -1;
    std::string pending;

    void start()
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(stdout);
        dup2(fds[1], 1);
        close(fds[1]);
        rd = fds[0];
        fcntl(rd, F_SETFL, O_NONBLOCK);
    }

    std::vector<std::string> messages()
    {
        fflush(stdout);
        char buf[4096];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0)
            pending.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            size_t a = line.find("] ");
            size_t b = line.find("==func:signal_handler file:main.cpp line:");
            out.push_back(a == std::string::npos || b == std::string::npos || b < a
                              ? "garbled: " + line
                              : line.substr(a + 2, b - a - 2));
        }
        return out;
    }
};

int forwards_run()
{
    children_done();
    static int total = 0;
    char buf[64];
    ssize_t n;
    while ((n = read(forward_fd, buf, sizeof buf)) > 0)
        total += static_cast<int>(n);
    return total;
}

// What the serving rules say, one event at a time.
struct model {
    std::deque<int> ring;
    bool quit = false;
    bool waiting = false;    // a SIGUSR1 waiting for its forwarding
    bool running = false;    // a forwarding whose pause has not started
    bool stopped = false;
    int pause = 0;
    int forwards = 0;
    int checks = 0;
    int feeds = 0;
    std::vector<std::string> lines;

    // Forward first; the pause starts only when the command has returned.
    void forward_if_due()
    {
        if (waiting && pause == 0 && !running) {
            waiting = false;
            running = true;
            ++forwards;
        }
    }

    void serve()
    {
        forward_if_due();
        while (!ring.empty()) {
            int s = ring.front();
            ring.pop_front();
            lines.push_back("recv signal " + std::to_string(s));
            if (s == SIGUSR1) {
                lines.push_back("user1 signal.");
                waiting = true;
            } else if (s == SIGUSR2) {
                lines.push_back("user2 signal.");
                pause = 0;   // ends a pause at once
            } else {
                quit = true;
            }
            forward_if_due();
        }
    }

    void tick(bool check_tick)
    {
        int p = pause;
        // No check between a forwarding and its pause, nor in a pause.
        if (check_tick && p == 0 && !waiting && !running) {
            ++checks;
            serve();
            p = pause;
        }
        if (p != 0)
            pause = p - 1;
        // The sleep: the command returned during it, its full pause starts.
        if (running) {
            running = false;
            pause = PAUSE;
        }
        serve();
        // The stop is acted on after the sleep, before any feed.
        if (quit) {
            stopped = true;
            return;
        }
        if (!check_tick)
            ++feeds;
    }
};

enum event { USR1, USR2, TERM, PLAIN_TICK, CHECK_TICK, EVENT_KINDS };
const char *const EVENT_NAMES[] = {"SIGUSR1", "SIGUSR2", "SIGTERM", "tick", "check tick"};
constexpr int SEQUENCE_LENGTH = 6;

std::string describe(const int *events, int upto)
{
    std::string s;
    for (int i = 0; i <= upto; ++i)
        s += std::string(i ? ", " : "") + EVENT_NAMES[events[i]];
    return s;
}

// Opens the pipe the stand-in shell counts the forwardings into; reading
// it never waits.
void count_forwardings()
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    forward_fd = fds[0];
    fcntl(forward_fd, F_SETFL, O_NONBLOCK);
    forward_write = fds[1];
}

// Runs one sequence against the real code and the model; a failure says
// where they first differ. Runs in a child process (in_child).
void run_sequence(const int *events)
{
    capture out;
    out.start();
    count_forwardings();

    install_signals(signal_handler);
    model m;
    uint32_t tick = 1;
    for (int i = 0; i < SEQUENCE_LENGTH; ++i) {
        bool stopped = false;
        switch (events[i]) {
        case USR1:
        case USR2:
        case TERM: {
            int sig = events[i] == USR1 ? SIGUSR1 : events[i] == USR2 ? SIGUSR2 : SIGTERM;
            raise(sig);
            m.ring.push_back(sig);
            break;
        }
        case PLAIN_TICK:
        case CHECK_TICK: {
            // A plain tick is followed by a feed tick, a check tick not.
            tick = events[i] == CHECK_TICK ? CHECK_TICK_NUMBER : BEFORE_FEED;
            stopped = tick_pass(tick, OPS) == PASS_STOP;
            m.tick(events[i] == CHECK_TICK);
            break;
        }
        default:
            break;
        }
        std::vector<std::string> lines = out.messages();
        std::vector<std::string> want(m.lines);
        m.lines.clear();
        int forwards = forwards_run();
        char got_text[256];
        char want_text[256];
        snprintf(got_text, sizeof got_text, "pause %d quit %d stopped %d forwards %d checks %d feeds %d",
                 static_cast<int>(pause_ticks), static_cast<int>(quit_flag), stopped, forwards, checks, feeds);
        snprintf(want_text, sizeof want_text, "pause %d quit %d stopped %d forwards %d checks %d feeds %d",
                 m.pause, m.quit, m.stopped, m.forwards, m.checks, m.feeds);
        std::string got_lines, want_lines;
        for (const std::string &l : lines)
            got_lines += l + "; ";
        for (const std::string &l : want)
            want_lines += l + "; ";
        if (strcmp(got_text, want_text) != 0 || got_lines != want_lines) {
            ADD_FAILURE() << "after " << describe(events, i) << ":\n  code:  " << got_text << " | " << got_lines
                          << "\n  model: " << want_text << " | " << want_lines;
            return;
        }
        if (m.stopped)
            break;
    }
}

} // namespace

// Stands in for the C library's waitpid, with which the serving code reaps
// its children: while hide_ended is set, a child that has ended is not
// reported to a look that does not wait, as when the child is frozen or
// traced by another process.
bool hide_ended = false;
extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    if (hide_ended && (options & WNOHANG) != 0)
        return 0;
    return static_cast<pid_t>(syscall(SYS_wait4, pid, status, options, nullptr));
}

// Stands in for the library's shell runner in the forwarding's child: the
// command is never run (it would signal this machine's processes by name),
// only counted.
extern "C" int qx_system(const char *line)
{
    if (strcmp(line, "killall -USR1 qxserver") == 0) {
        ssize_t n = write(forward_write, "f", 1);
        (void)n;
    }
    return 0;
}

namespace {

TEST(Serving, EverySequenceOfSixEventsMatchesTheModel)
{
    int events[SEQUENCE_LENGTH] = {};
    long sequences = 1;
    for (int i = 0; i < SEQUENCE_LENGTH; ++i)
        sequences *= EVENT_KINDS;
    int failures = 0;
    for (long n = 0; n < sequences && failures < 5; ++n) {
        long rest = n;
        for (int i = 0; i < SEQUENCE_LENGTH; ++i) {
            events[i] = static_cast<int>(rest % EVENT_KINDS);
            rest /= EVENT_KINDS;
        }
        if (!in_child("sequence " + describe(events, SEQUENCE_LENGTH - 1), [&events] { run_sequence(events); }))
            ++failures;
    }
}

TEST(Serving, StopDroppedByAFullRingStillStops)
{
    in_child("a full ring", [] {
        capture out;
        out.start();
        install_signals(signal_handler);
        for (int i = 0; i < 64; ++i)
            raise(SIGUSR2);
        raise(SIGTERM);   // finds the ring full
        uint32_t tick = BEFORE_FEED;
        EXPECT_EQ(tick_pass(tick, OPS), PASS_STOP);
        EXPECT_EQ(feeds, 0);
        std::vector<std::string> lines = out.messages();
        EXPECT_EQ(lines.size(), 128u);
        for (const std::string &l : lines)
            EXPECT_NE(l, "recv signal 15");
    });
}

// Lasts until every child of this process has ended, reaped or not, as a
// tick's sleep outlasts a command that returns at once. Reads the children
// off /proc, since waiting for them would reap or report them.
void until_children_ended() noexcept
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    for (;;) {
        char list[512] = {};
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            return;
        ssize_t n = read(fd, list, sizeof list - 1);
        close(fd);
        bool running = false;
        char *rest = list;
        while (n > 0 && !running) {
            char *end = nullptr;
            long pid = strtol(rest, &end, 10);
            if (end == rest)
                break;
            rest = end;
            char stat_path[64];
            char text[128] = {};
            snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
            int sfd = open(stat_path, O_RDONLY);
            if (sfd < 0)
                continue;
            ssize_t got = read(sfd, text, sizeof text - 1);
            close(sfd);
            const char *paren = got > 0 ? strrchr(text, ')') : nullptr;
            running = paren != nullptr && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
        }
        if (!running)
            return;
        usleep(100);
    }
}

TEST(Serving, AnUnreapableForwardingHoldsTheChecksOffOnlyForItsBound)
{
    // Every forwarding child ends at once but cannot be reaped. The first
    // counts as running until its bound and is killed; its pause runs; a
    // second SIGUSR1, waiting meanwhile, then forwards with a new child
    // (the same again: bound, kill, pause). So checks resume at most the
    // running pause, one forwarding bound and one pause after the first
    // kill, plus one check period for the next check tick. Each bound is
    // kept to the pass: its pause starts in the BOUND-th pass after the one
    // that started the forwarding.
    in_child("an unreapable forwarding", [] {
        capture out;
        out.start();
        count_forwardings();
        hide_ended = true;
        install_signals(signal_handler);
        constexpr tick_ops quick = {until_children_ended, fake_feed, fake_alive};

        constexpr uint32_t BOUND = FORWARD_LIMIT_TICKS;   // 600
        constexpr uint32_t CHECK = CHECK_TICKS;           // 600
        uint32_t tick = 1;
        raise(SIGUSR1);
        ASSERT_EQ(tick_pass(tick, quick), PASS_GO_ON);   // the first forwarding starts
        raise(SIGUSR1);                                   // waits for it and its pause
        const uint32_t first_kill = tick + BOUND;
        const uint32_t second_kill = first_kill + PAUSE + BOUND;
        const uint32_t latest_check = second_kill + PAUSE + CHECK;
        std::vector<uint32_t> kills;   // the ticks after the passes whose pause started
        uint32_t first_check = 0;
        while (tick <= latest_check && first_check == 0) {
            int before = pause_ticks;
            ASSERT_EQ(tick_pass(tick, quick), PASS_GO_ON);
            if (pause_ticks == PAUSE && before != PAUSE)
                kills.push_back(tick);
            if (checks > 0)
                first_check = tick;
        }
        EXPECT_EQ(kills, (std::vector<uint32_t>{first_kill, second_kill}))
            << "the pauses of forwardings ended at their bound of " << BOUND << " passes";
        EXPECT_NE(first_check, 0u) << "no check by tick " << latest_check;

        // Once they can be reaped, the killed children are.
        hide_ended = false;
        constexpr tick_ops slow = {[]() noexcept { usleep(1000); }, fake_feed, fake_alive};
        siginfo_t info = {};
        int left = 0;
        for (int i = 0; i < 5000 && left == 0; ++i) {
            tick_pass(tick, slow);
            left = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        }
        EXPECT_EQ(left, -1) << "a child left unreaped";
        EXPECT_EQ(errno, ECHILD);
        char buf[8];
        EXPECT_EQ(read(forward_fd, buf, sizeof buf), 2) << "both SIGUSR1s forwarded";
    });
}

TEST(Serving, SignalsBlockedByTheParentAreUnblocked)
{
    in_child("blocked by the parent", [] {
        sigset_t four;
        sigemptyset(&four);
        for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
            sigaddset(&four, s);
        sigprocmask(SIG_BLOCK, &four, nullptr);
        capture out;
        out.start();
        install_signals(signal_handler);
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
            EXPECT_EQ(sigismember(&now, s), 0) << s;
    });
}

} // namespace

// The error form asks the debug mask before each of its two channels.
namespace {
std::vector<int> masks;
size_t mask_asks = 0;
std::vector<std::string> log_records;
} // namespace

extern "C" int debug_get_mask(void)
{
    return mask_asks < masks.size() ? masks[mask_asks++] : 0;
}

extern "C" int _qx_log(const char *level, const char *text)
{
    log_records.push_back(std::string(level) + text);
    return 0;
}

namespace {

TEST(ErrorForm, AsksTheMaskBeforeEachChannel)
{
    struct row {
        int console_mask;
        int log_mask;
    } rows[] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}, {-1, 5}};
    for (const row &r : rows) {
        in_child("masks " + std::to_string(r.console_mask) + ", " + std::to_string(r.log_mask), [r] {
            masks = {r.console_mask, r.log_mask};
            capture out;
            out.start();
            error_report("qxserver die.");
            fflush(stdout);
            char buf[512] = {};
            ssize_t n = read(out.rd, buf, sizeof buf - 1);
            std::string console = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
            EXPECT_EQ(mask_asks, 2u);
            EXPECT_EQ(console.find("qxserver die.") != std::string::npos, r.console_mask > 0) << console;
            EXPECT_EQ(log_records.size(), r.log_mask > 0 ? 1u : 0u);
        });
    }
}

TEST(ErrorForm, AMessageThatCannotBeFormattedLogsTheStampAlone)
{
    in_child("an encoding error", [] {
        masks = {0, 1};
        // A lone surrogate has no multibyte form: vsnprintf fails with
        // EILSEQ, after "before " at most.
        const wchar_t bad[] = {0xD800, 0};
        error_report("before %ls after", bad);
        ASSERT_EQ(log_records.size(), 1u);
        const std::string &record = log_records[0];
        EXPECT_EQ(record.rfind("ERR:==func:", 0), 0u) << record;
        EXPECT_NE(record.find(" file:serve_test.cpp line:"), std::string::npos) << record;
        EXPECT_EQ(record.back(), '\n') << record;
    });
}

} // namespace

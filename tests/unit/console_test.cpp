// SPDX-License-Identifier: LicenseRef-Proprietary
// The console's wait for a terminal that takes no output (console.cpp),
// driven through the daemon's own console_init and terminal stream on a
// pseudo-terminal in raw mode. The terminal is stopped the way XOFF stops
// it (tcflow TCOOFF), so a write fails at once as on a terminal that
// another process's write holds. The clock and the wait are stand-ins:
// this executable defines clock_gettime and ppoll in place of the C
// library's, so a test says how long each wait lasts and how it ends, and
// reads back what the code asked for. Each test runs in a child process of
// its own, since the console is the process's.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "in_child.h"

namespace {

using qx_test::in_child;

// What the console promises: a held terminal is waited for at most 1 ms in
// every 100 ms of CLOCK_MONOTONIC, and after a wait that ran out not again
// until a write has gone through.
constexpr long long WINDOW_NS = 100'000'000;
constexpr long long BUDGET_NS = 1'000'000;

// How a wait ends: it runs out; the terminal is started again after
// AFTER_NS and takes output; a signal interrupts it after AFTER_NS.
enum class ending { RUNS_OUT, TERMINAL_STARTED, SIGNAL };
struct planned {
    ending how;
    long long after_ns;
};

struct wait_seen {
    long long at_ns;      // the stand-in clock when it began
    long long asked_ns;   // its time limit
};

bool standing_in = false;
long long now_ns = 0;
int terminal = -1;   // the terminal's own descriptor, to stop and start it
std::deque<planned> plan;
std::vector<wait_seen> waits;

} // namespace

// CLOCK_MONOTONIC is the stand-in clock while a test runs.
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (!standing_in || clock != CLOCK_MONOTONIC)
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    ts->tv_sec = static_cast<time_t>(now_ns / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(now_ns % 1'000'000'000);
    return 0;
}

// The wait: ends as the plan says (runs out when nothing is planned, or
// when what is planned comes later than its limit) and moves the stand-in
// clock on by what it lasted.
extern "C" int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
    if (!standing_in)
        return static_cast<int>(syscall(SYS_ppoll, fds, nfds, timeout, mask, _NSIG / 8));
    long long asked = timeout == nullptr ? -1 : timeout->tv_sec * 1'000'000'000LL + timeout->tv_nsec;
    waits.push_back({now_ns, asked});
    planned p = {ending::RUNS_OUT, 0};
    if (!plan.empty()) {
        p = plan.front();
        plan.pop_front();
    }
    for (nfds_t i = 0; i < nfds; ++i)
        fds[i].revents = 0;
    switch (p.how) {
    case ending::RUNS_OUT:
        now_ns += asked < 0 ? 1'000'000'000'000LL : asked;
        return 0;
    case ending::TERMINAL_STARTED:
        if (asked >= 0 && p.after_ns > asked) {
            now_ns += asked;   // not within the time asked for
            return 0;
        }
        now_ns += p.after_ns;
        tcflow(terminal, TCOON);
        fds[0].revents = POLLOUT;
        return 1;
    case ending::SIGNAL:
        now_ns += p.after_ns;
        errno = EINTR;
        return -1;
    }
    return 0;
}

namespace {

// A pseudo-terminal in raw mode on standard output, set up by the daemon's
// console_init; the stand-in clock starts. Returns the terminal's other
// side, where what the daemon wrote is read.
int console_on_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0) << strerror(errno);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0) << strerror(errno);
    termios t = {};
    EXPECT_EQ(tcgetattr(terminal, &t), 0);
    cfmakeraw(&t);
    EXPECT_EQ(tcsetattr(terminal, TCSANOW, &t), 0);
    fflush(stdout);
    dup2(terminal, STDOUT_FILENO);
    console_init();
    now_ns = 10'000'000'000LL;
    standing_in = true;
    return master;
}

// One line through the daemon's standard output; returns how many waits it
// took.
size_t say(const char *line)
{
    size_t before = waits.size();
    fputs(line, stdout);
    fflush(stdout);
    return waits.size() - before;
}

void stop_terminal()
{
    ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
}
void start_terminal()
{
    ASSERT_EQ(tcflow(terminal, TCOON), 0);
}

// Starts the terminal, writes a last line and returns everything that
// reached the other side up to it.
std::string transcript(int master)
{
    start_terminal();
    say("end\n");
    std::string got;
    while (got.size() < 4 || got.compare(got.size() - 4, 4, "end\n") != 0) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            break;
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(HeldTerminal, AStoppedTerminalCostsOneWaitPerStall)
{
    in_child("a stopped terminal", [] {
        int master = console_on_terminal();
        stop_terminal();
        ASSERT_EQ(say("a\n"), 1u) << "a terminal that takes nothing is waited for";
        EXPECT_GT(waits[0].asked_ns, 0);
        EXPECT_LE(waits[0].asked_ns, BUDGET_NS) << "the wait is bounded by the budget";
        EXPECT_EQ(say("b\n"), 0u) << "the stall is noted: the next line does not wait";
        now_ns += 5 * WINDOW_NS;
        EXPECT_EQ(say("c\n"), 0u) << "a stall costs one wait, whatever the windows since";

        start_terminal();
        EXPECT_EQ(say("d\n"), 0u);
        stop_terminal();
        now_ns += WINDOW_NS;
        ASSERT_EQ(say("e\n"), 1u) << "a line that went through ends the stall; a new window has the whole budget";
        EXPECT_LE(waits[1].asked_ns, BUDGET_NS);
        EXPECT_EQ(transcript(master), "d\nend\n");
    });
}

TEST(HeldTerminal, WaitsShareOneBudgetPerWindow)
{
    // Three holds in one window, each ending 0.4 ms into its wait: the
    // third outlasts what the first two left of the budget, and its line
    // is dropped.
    in_child("brief holds", [] {
        int master = console_on_terminal();
        constexpr long long HOLD_NS = 400'000;
        struct row {
            const char *line;
            long long at_most_ns;   // the budget's rest
        } rows[] = {
            {"0\n", BUDGET_NS},
            {"1\n", BUDGET_NS - HOLD_NS},
            {"2\n", BUDGET_NS - 2 * HOLD_NS},
        };
        for (const row &r : rows) {
            stop_terminal();
            plan = {{ending::TERMINAL_STARTED, HOLD_NS}};
            ASSERT_EQ(say(r.line), 1u) << r.line;
            EXPECT_LE(waits.back().asked_ns, r.at_most_ns) << r.line;
        }
        EXPECT_LT(now_ns - waits[0].at_ns, WINDOW_NS);
        EXPECT_EQ(transcript(master), "0\n1\nend\n");
    });
}

TEST(HeldTerminal, ASignalDoesNotEndTheWait)
{
    // A signal interrupts the wait 0.3 ms in; the wait goes on with the
    // rest of the budget, and the terminal takes the line 0.1 ms later.
    in_child("a signal in the wait", [] {
        int master = console_on_terminal();
        stop_terminal();
        plan.push_back({ending::SIGNAL, 300'000});
        plan.push_back({ending::TERMINAL_STARTED, 100'000});
        EXPECT_EQ(say("whole line\n"), 2u);
        if (waits.size() == 2)
            EXPECT_LE(waits[1].asked_ns, BUDGET_NS - 300'000) << "the rest of the budget";
        EXPECT_EQ(transcript(master), "whole line\nend\n");
    });
}

} // namespace

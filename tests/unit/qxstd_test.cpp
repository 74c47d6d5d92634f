// SPDX-License-Identifier: LicenseRef-Proprietary
// The support library's time texts, its log records and its shell runner.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qxstd.h"

namespace {

TEST(TimeText, Formats)
{
    setenv("TZ", "UTC", 1);
    tzset();
    char text[QX_TIME_TEXT_SIZE] = {};
    time_to_string(86400 + 3723, text);
    EXPECT_STREQ(text, "1970-01-02 01:02:03");

    char ms[QX_TIME_TEXT_SIZE] = {};
    time_to_string_ms(ms);
    EXPECT_TRUE(std::regex_match(ms, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << ms;
    EXPECT_LT(strlen(ms), sizeof ms);
}

TEST(TimeText, FarFutureStillFits)
{
    // A year with more digits must be cut to fit, never overflow.
    char text[QX_TIME_TEXT_SIZE + 8];
    memset(text, 'x', sizeof text);
    memset(text, 0, QX_TIME_TEXT_SIZE);
    time_to_string(static_cast<time_t>(1) << 50, text);
    EXPECT_EQ(text[QX_TIME_TEXT_SIZE], 'x');
    EXPECT_LT(strlen(text), static_cast<size_t>(QX_TIME_TEXT_SIZE));
}

// The errno _qx_log leaves, from a fresh process (the log socket is opened
// at the first record and kept), with SETUP run first there.
template <typename Setup> int errno_after_records(int records, Setup setup)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setup();
        int seen = 0;
        for (int i = 0; i < records; ++i) {
            errno = EDOM;
            _qx_log("ERR:", "a record");
            seen = errno;
        }
        _exit(write(fds[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    close(fds[1]);
    int seen = -1;
    if (read(fds[0], &seen, sizeof seen) != sizeof seen)
        seen = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return seen;
}

TEST(Log, LeavesErrnoAsItWas)
{
    // A caller's perror after a record must still show its own reason,
    // whether the record went out or failed on the way.
    auto as_it_is = [] {};
    auto no_descriptor_left = [] {
        // The socket cannot be made: the next descriptor is past the limit.
        int next = dup(0);
        close(next);
        struct rlimit lim = {static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
        setrlimit(RLIMIT_NOFILE, &lim);
    };
    struct {
        const char *name;
        int seen;
    } rows[] = {
        {"the machine's log socket, first record", errno_after_records(1, as_it_is)},
        {"the machine's log socket, kept", errno_after_records(2, as_it_is)},
        {"no descriptor left for the socket", errno_after_records(1, no_descriptor_left)},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.seen, EDOM) << r.name << ": errno " << (r.seen > 0 ? strerror(r.seen) : "not read");
}

TEST(System, ReturnsTheShellsWaitStatus)
{
    int status = qx_system("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(qx_system("true"), 0);
}

void caught(int) {}

TEST(System, ShellStartsWithDefaultsButForTheTwoUserSignalsAndInheritsDescriptors)
{
    // Every signal starts at its default, whatever the caller ignores or
    // catches, except SIGUSR1 and SIGUSR2: one of those the caller ignores
    // stays ignored, one it catches gets its default. Nothing stays
    // blocked.
    signal(SIGTERM, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, caught);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, nullptr);

    int status = qx_system("kill -TERM $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    status = qx_system("kill -USR1 $$; exit 3");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    status = qx_system("kill -USR2 $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2) << status;
    status = qx_system("kill -HUP $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;

    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    // A descriptor opened without close-on-exec is still open in the shell.
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(qx_system(cmd.c_str()), 0);
    close(fd);
}

} // namespace

// The support library's time texts and its shell runner.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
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

TEST(System, ReturnsTheShellsWaitStatus)
{
    int status = qx_system("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(qx_system("true"), 0);
}

TEST(System, ChildStartsWithCleanSignalsAndInheritsDescriptors)
{
    // Whatever the caller ignores or blocks, the command gets defaults.
    signal(SIGTERM, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);

    int status = qx_system("kill -TERM $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    status = qx_system("kill -USR1 $$; sleep 5");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;

    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGTERM, SIG_DFL);

    // A descriptor opened without close-on-exec is still open in the shell.
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(qx_system(cmd.c_str()), 0);
    close(fd);
}

} // namespace

// SPDX-License-Identifier: LicenseRef-Proprietary
// in_child.h - runs a test body in a child process of its own, for the
// tests of code whose state is the process's (the serving state, the
// console and its streams).
#ifndef QX_TEST_IN_CHILD_H
#define QX_TEST_IN_CHILD_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qx_test {

inline std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Runs BODY in a child process, so that what it does to the process's
// state (the serving state, the console) is gone after it. The failures
// its assertions find are caught in the child, sent back through a pipe
// (file, line and message, each ended by a NUL) and become failures of
// the test here, under WHAT; so does a child that dies or exits by itself.
// Returns whether the child passed.
template <typename Body> bool in_child(const std::string &what, Body body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << what << ": pipe: " << strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << what << ": fork: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string sent;
        {
            ::testing::TestPartResultArray results;
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            body();
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult &r = results.GetTestPartResult(i);
                if (r.failed()) {
                    sent += std::string(r.file_name() ? r.file_name() : "") + '\0' +
                            std::to_string(r.line_number()) + '\0' + r.message() + '\0';
                }
            }
        }
        for (size_t done = 0; done < sent.size();) {
            ssize_t n = write(fds[1], sent.data() + done, sent.size() - done);
            if (n <= 0)
                _exit(3);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool passed = got.empty();
    for (size_t at = 0; at < got.size();) {
        std::string field[3];
        for (std::string &f : field) {
            size_t end = got.find('\0', at);
            if (end == std::string::npos)
                end = got.size();
            f = got.substr(at, end - at);
            at = end + 1;
        }
        // ADD_FAILURE's own text is "Failed" and a line end before ours.
        if (field[2].rfind("Failed\n", 0) == 0)
            field[2].erase(0, 7);
        ADD_FAILURE_AT(field[0].c_str(), atoi(field[1].c_str())) << what << ": " << field[2];
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << what << ": the child ended with " << wait_status_text(status);
        passed = false;
    }
    return passed;
}

} // namespace qx_test

#endif // QX_TEST_IN_CHILD_H

// SPDX-License-Identifier: LicenseRef-Proprietary
// console.cpp - owns the console: descriptors 0, 1 and 2 and the two
// standard streams every message of the daemon goes through.
//
// Drops. Standard output and standard error keep the C library's buffering
// (stdout line-buffered on a terminal and block-buffered otherwise, flushed
// at exit; stderr unbuffered) and every byte for as long as the console
// takes them. When it does not (a pipe nobody reads, a terminal stopped
// with Ctrl-S, a socket whose reader has stopped) a write takes what fits
// at once and the rest of that buffer is dropped: the C library empties
// the buffer after a failed write and goes on, so later lines come out
// again as soon as the console drains. The loop never waits on it, but for
// the bounded waits of a shared terminal below.
//
// A terminal is shared: the kernel lets one write at a time through, and a
// non-blocking write that finds another process's write in progress fails
// at once, room or not. Such a write waits for the terminal to take output
// again and is tried again, so a line is not lost to a moment's contention
// (another program's line on the same serial console; the kernel's own
// messages do not take the terminal this way).
// The waits are bounded: at most HELD_WAIT_BUDGET_NS in every
// HELD_WAIT_WINDOW_NS, which costs the loop at most 1 % of its time, and
// once a wait has run out the terminal counts as stalled and is not waited
// for again until a write goes through, so a stopped terminal costs one
// wait per stall.
//
// Per kind of console:
// - pipe, FIFO, terminal: the console is opened a second time, through
//   /proc/self/fd/N, non-blocking and without taking it as controlling
//   terminal, and this private open file description replaces descriptor
//   N. The description the daemon was given is never made non-blocking:
//   the parent shell or the init system may share it. The daemon's
//   children inherit the private one, so a child's complaint on a stopped
//   console is lost as well rather than holding up the forwarding or the
//   reboot. When the reopening fails (no reader left, no /proc) the
//   descriptor stays as it was: with no reader a write fails at once. A
//   terminal's stream is replaced as well, by one of our own that writes
//   as the C library would and tries a held terminal again (above).
// - socket (standard output under a service manager): a socket cannot be
//   opened again, so the stream is replaced by one of our own whose every
//   write is a send with MSG_DONTWAIT; the descriptor itself is left as it
//   is, and children inherit it so. The C library allocates such a stream
//   once per descriptor, here; these are the daemon's only allocations and
//   only a socket or terminal console needs them.
// - regular file, /dev/null, other devices: a write does not wait on a
//   reader; left alone.
//
// Standard output gets a static buffer, so the C library allocates none
// for it. Its size is the pipe's atomic write size: a block-buffered chunk
// reaches a pipe whole or not at all.

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char NULL_DEVICE[] = "/dev/null";
constexpr size_t STDOUT_BUFFER_SIZE = 4096;
constexpr long HELD_WAIT_WINDOW_NS = 100'000'000;
constexpr long HELD_WAIT_BUDGET_NS = 1'000'000;

// In a section of its own, which the linker places after the rest of the
// zero-initialised state: the few words the loop writes at every pass then
// share their page with the initialised data, and the buffer's far end,
// on a page of its own, is touched only by a long burst of output.
__attribute__((section(".bss.console_buffer"))) char stdout_buffer[STDOUT_BUFFER_SIZE];
// What a stream of our own writes on, one per standard descriptor: its
// cookie.
int stream_fd[3] = {-1, -1, -1};
// The window the terminal's waits are counted in, how long they took in it
// so far, and whether the last wait ran out with no write since.
timespec held_window_start = {};
long held_waited_ns = 0;
bool terminal_stalled = false;

// Whether FD is a terminal: the question isatty asks the kernel, asked
// directly, since the ioctl is imported anyway and isatty would be one
// more imported function.
bool is_terminal(int fd) noexcept
{
    termios settings;
    return ioctl(fd, TCGETS, &settings) == 0;
}

// Takes slot FD when it is closed. Called for 0, 1 and 2 in this order, so
// the lowest free descriptor the open returns is FD itself. Without
// /dev/null a path descriptor of "/" holds the slot: it reads and writes
// nothing. Whether the slot is closed is asked with the fstatat the set-up
// makes anyway (rather than fcntl, one more imported function): only a
// closed descriptor fails it with EBADF.
void hold_slot(int fd) noexcept
{
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 || errno != EBADF)
        return;
    int got = open(NULL_DEVICE, (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0)
        got = open("/", O_PATH);
    if (got >= 0 && got != fd) {
        dup2(got, fd);
        close(got);
    }
}

// Puts a private non-blocking open file description of what FD refers to
// on FD. Leaves FD as it is when that cannot be done.
void reopen_nonblocking(int fd) noexcept
{
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return;
    dup2(own, fd);
    close(own);
}

// The write of a socket console's stream: what the socket takes at once,
// the rest dropped. Reports the whole as written, so the stream goes on.
extern "C" ssize_t send_without_waiting(void *cookie, const char *data, size_t size) noexcept
{
    int fd = *static_cast<const int *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

long ns_between(const timespec &from, const timespec &to) noexcept
{
    return (to.tv_sec - from.tv_sec) * 1'000'000'000L + (to.tv_nsec - from.tv_nsec);
}

// Waits, within this window's budget, until terminal FD takes output
// again; whether it does.
bool wait_for_terminal(int fd) noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long since = ns_between(held_window_start, now);
    if (since < 0 || since >= HELD_WAIT_WINDOW_NS) {
        held_window_start = now;
        held_waited_ns = 0;
    }
    long left = HELD_WAIT_BUDGET_NS - held_waited_ns;
    if (left <= 0)
        return false;
    pollfd p = {fd, POLLOUT, 0};
    timespec limit = {0, left};
    int ready = ppoll(&p, 1, &limit, nullptr);
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    held_waited_ns += ns_between(now, after);
    // A signal's interruption leaves the rest of the budget to try again.
    return (ready == 1 && (p.revents & POLLOUT) != 0) || (ready < 0 && errno == EINTR);
}

// The write of a terminal console's stream: what the terminal takes, with
// the bounded wait above when it takes nothing; the rest dropped. Reports
// the whole as written, so the stream goes on.
extern "C" ssize_t write_to_terminal(void *cookie, const char *data, size_t size) noexcept
{
    int fd = *static_cast<const int *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            terminal_stalled = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && !terminal_stalled) {
            if (wait_for_terminal(fd))
                continue;
            terminal_stalled = true;
        }
        break;
    }
    return static_cast<ssize_t>(size);
}

// A stream of our own on FD (1 or 2) that writes with WRITE, or nullptr
// when the C library cannot make one (the standard stream then stays).
FILE *own_stream(int fd, cookie_write_function_t *write_fn) noexcept
{
    stream_fd[fd] = fd;
    cookie_io_functions_t io = {nullptr, write_fn, nullptr, nullptr};
    return fopencookie(&stream_fd[fd], "w", io);
}

// Sets descriptor FD (1 or 2) up for its kind of console; returns the
// stream to use for it: STREAM itself, or a terminal's or a socket's
// stream of our own.
FILE *set_up(int fd, FILE *stream) noexcept
{
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0)
        return stream;
    FILE *own = nullptr;
    if (S_ISFIFO(st.st_mode)) {
        reopen_nonblocking(fd);
    } else if (S_ISCHR(st.st_mode) && is_terminal(fd)) {
        reopen_nonblocking(fd);
        own = own_stream(fd, write_to_terminal);
    } else if (S_ISSOCK(st.st_mode)) {
        own = own_stream(fd, send_without_waiting);
    }
    return own != nullptr ? own : stream;
}

} // namespace

void console_init() noexcept
{
    hold_slot(STDIN_FILENO);
    hold_slot(STDOUT_FILENO);
    hold_slot(STDERR_FILENO);

    // The mode the C library would choose; decided before any output.
    int mode = is_terminal(STDOUT_FILENO) ? _IOLBF : _IOFBF;
    FILE *out = set_up(STDOUT_FILENO, stdout);
    FILE *err = set_up(STDERR_FILENO, stderr);
    if (err != stderr) {
        setvbuf(err, nullptr, _IONBF, 0);
        stderr = err;
    }
    setvbuf(out, stdout_buffer, mode, sizeof stdout_buffer);
    stdout = out;
}

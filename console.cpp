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
// again as soon as the console drains. The loop never waits on it.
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
//   descriptor stays as it was: with no reader a write fails at once.
// - socket (standard output under a service manager): a socket cannot be
//   opened again, so the stream is replaced by one of our own whose every
//   write is a send with MSG_DONTWAIT; the descriptor itself is left as it
//   is, and children inherit it so. The C library allocates that stream
//   once, here; it is the daemon's only allocation and only a socket
//   console needs it.
// - regular file, /dev/null, other devices: a write does not wait on a
//   reader; left alone.
//
// Standard output gets a static buffer, so the C library allocates none
// for it. Its size is the pipe's atomic write size: a block-buffered chunk
// reaches a pipe whole or not at all.

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char NULL_DEVICE[] = "/dev/null";
constexpr size_t STDOUT_BUFFER_SIZE = 4096;

char stdout_buffer[STDOUT_BUFFER_SIZE];
// What a socket stream sends on, one per standard descriptor: its cookie.
int socket_fd[3] = {-1, -1, -1};

// Takes slot FD when it is closed. Called for 0, 1 and 2 in this order, so
// the lowest free descriptor the open returns is FD itself. Without
// /dev/null a path descriptor of "/" holds the slot: it reads and writes
// nothing.
void hold_slot(int fd) noexcept
{
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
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

// A stream on socket FD (1 or 2) that never waits, or nullptr when the C
// library cannot make one (the standard stream then stays).
FILE *socket_stream(int fd) noexcept
{
    socket_fd[fd] = fd;
    cookie_io_functions_t io = {nullptr, send_without_waiting, nullptr, nullptr};
    return fopencookie(&socket_fd[fd], "w", io);
}

// Sets descriptor FD (1 or 2) up for its kind of console; returns the
// stream to use for it: STREAM itself or a socket stream of our own.
FILE *set_up(int fd, FILE *stream) noexcept
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return stream;
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))) {
        reopen_nonblocking(fd);
    } else if (S_ISSOCK(st.st_mode)) {
        FILE *own = socket_stream(fd);
        if (own != nullptr)
            return own;
    }
    return stream;
}

} // namespace

void console_init() noexcept
{
    hold_slot(STDIN_FILENO);
    hold_slot(STDOUT_FILENO);
    hold_slot(STDERR_FILENO);

    // The mode the C library would choose; decided before any output.
    int mode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
    FILE *out = set_up(STDOUT_FILENO, stdout);
    FILE *err = set_up(STDERR_FILENO, stderr);
    if (err != stderr) {
        setvbuf(err, nullptr, _IONBF, 0);
        stderr = err;
    }
    setvbuf(out, stdout_buffer, mode, sizeof stdout_buffer);
    stdout = out;
}

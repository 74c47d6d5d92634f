// SPDX-License-Identifier: LicenseRef-Proprietary
/* wdt_driver COMMAND [ARGS...]: runs COMMAND with the watchdog ioctls on the
 * sandbox's device answered as a driver answers them (wdt_driver.h).
 *
 * A seccomp filter, inherited by everything COMMAND forks or runs, hands each
 * ioctl of the watchdog type ('W') to a supervisor process forked before the
 * filter was installed (SECCOMP_RET_USER_NOTIF). The supervisor looks at the
 * descriptor: on the device it reads the argument from the caller's memory,
 * records and answers the request and writes back what the driver returns;
 * on anything else it lets the kernel run the call as it is. Every other
 * system call never leaves the filter. The supervisor ends with COMMAND. */
#define _GNU_SOURCE
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include "wdt_driver.h"
#include "wdt_seccomp.h"


static int install_filter(void)
{
    struct sock_filter code[] = WDT_IOCTL_FILTER(SECCOMP_RET_USER_NOTIF);
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    /* Root of the sandbox may install it as it is; elsewhere the filter
     * needs no_new_privs, which keeps set-user-ID programs from gaining. */
    if (fd < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    return (int)fd;
}

/* One byte with room for one descriptor beside it, as SCM_RIGHTS passes it. */
struct fd_message {
    char data;
    struct iovec iov;
    struct msghdr msg;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } u;
};

static void fd_message_init(struct fd_message *m)
{
    memset(m, 0, sizeof *m);
    m->iov.iov_base = &m->data;
    m->iov.iov_len = 1;
    m->msg.msg_iov = &m->iov;
    m->msg.msg_iovlen = 1;
    m->msg.msg_control = m->u.buf;
    m->msg.msg_controllen = sizeof m->u.buf;
}

static void send_fd(int sock, int fd)
{
    struct fd_message m;
    fd_message_init(&m);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    while (sendmsg(sock, &m.msg, 0) < 0 && errno == EINTR) {
    }
}

static int receive_fd(int sock)
{
    struct fd_message m;
    fd_message_init(&m);
    ssize_t n;
    while ((n = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    if (n <= 0 || c == NULL || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

static int on_device(unsigned pid, unsigned long long fd)
{
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "/proc/%u/fd/%llu", pid, fd);
    return stat(path, &st) == 0 && wdt_is_device(&st);
}

static int moved(pid_t pid, void *local, unsigned long long remote, size_t len, int out)
{
    struct iovec here = {.iov_base = local, .iov_len = len};
    struct iovec there = {.iov_base = (void *)(uintptr_t)remote, .iov_len = len};
    ssize_t n = out ? process_vm_writev(pid, &here, 1, &there, 1, 0)
                    : process_vm_readv(pid, &here, 1, &there, 1, 0);
    return n == (ssize_t)len;
}

static void answer(int listener, const struct seccomp_notif *req, struct seccomp_notif_resp *resp)
{
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    if (!on_device(req->pid, req->data.args[0])) {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return;
    }
    /* The descriptor was looked up while the caller still waited. */
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0) {
        resp->error = -ENOENT;
        return;
    }
    pid_t pid = (pid_t)req->pid;
    unsigned long request = (unsigned long)(uint32_t)req->data.args[1];
    unsigned long long arg = req->data.args[2];
    enum wdt_moves moves = wdt_moves(request);
    int value = 0;
    struct watchdog_info info;
    int readable = 1;
    if (moves == WDT_IN || moves == WDT_IN_OUT)
        readable = moved(pid, &value, arg, sizeof value, 0);
    int err = wdt_answer(request, readable, &value, &info);
    if (err == 0 && (moves == WDT_OUT || moves == WDT_IN_OUT) && !moved(pid, &value, arg, sizeof value, 1))
        err = EFAULT;
    if (err == 0 && moves == WDT_INFO && !moved(pid, &info, arg, sizeof info, 1))
        err = EFAULT;
    resp->error = -err;
}

static void supervise(int listener)
{
    struct seccomp_notif_sizes sizes;
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        _exit(1);
    struct seccomp_notif *req = calloc(1, sizes.seccomp_notif > sizeof *req ? sizes.seccomp_notif : sizeof *req);
    struct seccomp_notif_resp *resp =
        calloc(1, sizes.seccomp_notif_resp > sizeof *resp ? sizes.seccomp_notif_resp : sizeof *resp);
    if (req == NULL || resp == NULL)
        _exit(1);
    for (;;) {
        struct pollfd p = {.fd = listener, .events = POLLIN};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        /* No process is left under the filter. */
        if (!(p.revents & POLLIN))
            _exit(0);
        memset(req, 0, sizes.seccomp_notif);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
            continue;   /* the caller is gone, or a signal came */
        memset(resp, 0, sizes.seccomp_notif_resp);
        answer(listener, req, resp);
        /* ENOENT: the caller was interrupted and no longer waits. */
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: wdt_driver COMMAND [ARGS...]\n");
        return 2;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("wdt_driver: socketpair");
        return 2;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("wdt_driver: fork");
        return 2;
    }
    if (pid == 0) {
        /* The supervisor goes when COMMAND does. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        close(pair[0]);
        int listener = receive_fd(pair[1]);
        close(pair[1]);
        if (listener < 0)
            _exit(1);
        supervise(listener);
    }
    close(pair[1]);
    int listener = install_filter();
    if (listener < 0) {
        perror("wdt_driver: seccomp");
        return 2;
    }
    send_fd(pair[0], listener);
    close(listener);
    close(pair[0]);
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}

// SPDX-License-Identifier: LicenseRef-Proprietary
/* syslog_sink SOCKET LOG: a minimal log daemon for the sandbox.
 *
 * Binds an AF_UNIX datagram socket at SOCKET (normally /dev/log) and writes
 * every datagram to LOG as one line "<t> <text>", <t> being CLOCK_MONOTONIC
 * seconds with six decimals. The text is escaped so one datagram stays one
 * line: a line feed as \n, a backslash as \\, any other byte outside
 * 0x20..0x7e as \xHH. */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "sandbox_tool.h"

enum { MAX_DATAGRAM = 65536 };

static size_t escape(const unsigned char *in, size_t n, char *out)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\\') {
            out[o++] = '\\';
            out[o++] = '\\';
        } else if (c < 0x20 || c > 0x7e) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        } else {
            out[o++] = (char)c;
        }
    }
    return o;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: syslog_sink SOCKET LOG\n");
        return 2;
    }
    int log = open_log(argv[2]);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "syslog_sink: socket path too long\n");
        return 2;
    }
    strcpy(addr.sun_path, argv[1]);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("syslog_sink: socket");
        return 1;
    }
    unlink(argv[1]);
    if (bind(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
        fprintf(stderr, "syslog_sink: bind %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    chmod(argv[1], 0666);

    static unsigned char msg[MAX_DATAGRAM];
    /* Worst case every byte becomes \xHH, plus the stamp and the line end. */
    static char line[MAX_DATAGRAM * 4 + 64];
    for (;;) {
        ssize_t n = recv(sock, msg, sizeof msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("syslog_sink: recv");
            return 1;
        }
        char now[32];
        mono_stamp(now, sizeof now);
        size_t len = (size_t)snprintf(line, 64, "%s ", now);
        len += escape(msg, (size_t)n, line + len);
        line[len++] = '\n';
        write_all(log, line, len);
    }
}

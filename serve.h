// serve.h - the signals and the tick pass: what the daemon does with a
// signal from the moment its handler is installed, and one pass of the
// tick loop (check, countdown, sleep, serving, stop, feed).
//
// The pass reaches the world through tick_ops, so a test can drive the
// very code the daemon runs with stand-ins for the sleep, the feed and the
// liveness check.
#ifndef QX_SERVE_H
#define QX_SERVE_H

#include <csignal>
#include <cstdint>

// Set by SIGINT/SIGTERM, never reset.
extern volatile sig_atomic_t quit_flag;
// Ticks left in the running liveness pause, 0 when none runs.
extern volatile sig_atomic_t pause_ticks;

// Installs the recorder for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, ignores
// SIGPIPE, gives SIGCHLD its default, and unblocks the four, whatever mask
// the daemon was started with.
void install_signals() noexcept;

// Serves the signals recorded so far, in arrival order: their lines and
// their changes of the shared state, and the start of a forwarding that
// has become due. Bounded: at most the ring's worth of signals, and
// starting a forwarding never waits for it.
void serve_signals() noexcept;

// What follows every sleep: takes note of a forwarding that has returned
// (its pause starts now) or has run past its bound, then serves.
void serve_after_sleep() noexcept;

struct tick_ops {
    void (*sleep)() noexcept;         // one tick's sleep
    void (*feed)() noexcept;          // one keep-alive
    int (*server_alive)() noexcept;   // the liveness check: 1 alive, 0 gone
};

enum pass_result { PASS_GO_ON, PASS_STOP, PASS_SERVER_GONE };

// One pass of the tick loop for TICK, which it advances. PASS_STOP: the
// stop is to be acted on now, nothing was fed. PASS_SERVER_GONE: the check
// found the server gone, nothing else was done in the pass.
pass_result tick_pass(uint32_t &tick, const tick_ops &ops) noexcept;

#endif // QX_SERVE_H

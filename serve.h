// serve.h - the signals as events and one pass of the tick loop: what
// becomes of a signal from the moment the recorder is installed, the
// forwarding of SIGUSR1 in a child, and the pass (check, countdown, sleep,
// serving, stop, feed).
//
// The serving unit knows nothing of the messages: each recorded signal is
// handed to the signal handler that install_signals was given (main.cpp's
// signal_handler), which prints the lines and changes the shared integers.
// The pass reaches the world through tick_ops, so a test can drive the
// very code the daemon runs with stand-ins for the sleep, the feed and the
// liveness check.
#ifndef QX_SERVE_H
#define QX_SERVE_H

#include <csignal>
#include <cstdint>

// The two integers shared with the signal handler, defined beside it.
// Set by SIGINT/SIGTERM, never reset.
extern volatile sig_atomic_t quit_flag;
// Ticks left in the running liveness pause, 0 when none runs.
extern volatile sig_atomic_t pause_ticks;

// Serves one recorded signal: its lines and its changes of the shared state.
using signal_server = void (*)(int signo) noexcept;

// Installs the recorder for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, with
// HANDLER to serve what it records; ignores the signals that would end or
// stop the daemon and that nothing here sends on purpose (SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR and the real-time signals); leaves the
// crash signals their defaults, gives SIGCHLD its default, clears the
// interval timers and unblocks the four, whatever dispositions, timers and
// mask the daemon was started with. Opens nothing, so it can be the very
// first step.
void install_signals(signal_server handler) noexcept;

// In a child, before its command: the default disposition of every signal
// the daemon serves or ignores, and nothing blocked, as a shell started
// from a terminal gives them to a command.
void restore_default_signals() noexcept;

// For the handler of a SIGUSR1: asks for "killall -USR1 qxserver". It runs
// once no pause and no forwarding runs; requests made while one waits
// merge into it.
void request_forwarding() noexcept;

// Serves the signals recorded so far, in arrival order, and starts a
// forwarding that has become due. Bounded: at most the ring's worth of
// signals, and starting a forwarding never waits for it.
void serve_signals() noexcept;

// What follows every sleep: takes note of a forwarding that has returned
// (its pause starts now) or has run past its bound, then serves.
void serve_after_sleep() noexcept;

// What the daemon does last before it leaves (the stop, once the device is
// closed; the exit after the reboot; a refused start-up): blocks the four
// signals, then serves everything that arrived before, recorded or still
// pending. Signals that come later die with the process.
void serve_before_leaving() noexcept;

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

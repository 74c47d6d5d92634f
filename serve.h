// SPDX-License-Identifier: LicenseRef-Proprietary
// serve.h - the signals as events: what becomes of a signal from the
// moment the recorder is installed, and the forwarding of SIGUSR1 in a
// child (its rules: the top of serve.cpp). The tick loop that calls these
// is in main.cpp.
//
// The serving unit knows nothing of the messages: each recorded signal is
// handed to the dispatcher that install_signals was given (main.cpp's
// signal_handler), which prints the lines and changes the shared integers.
#ifndef QX_SERVE_H
#define QX_SERVE_H

#include <csignal>

// The two integers shared with the dispatcher, defined beside it. Only
// the loop's serving writes them (the recorder in signal context only
// notes the signal), so they are plain integers.
// Set by SIGINT/SIGTERM, never reset.
extern int quit_flag;
// Ticks left in the running liveness pause, 0 when none runs.
extern int pause_ticks;

// The dispatcher: serves one recorded signal, its lines and its changes of
// the shared state.
using signal_dispatcher = void (*)(int signo) noexcept;

// Installs the recorder for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, with
// DISPATCHER to serve what it records; ignores the signals that would end
// or stop the daemon and that nothing here sends on purpose (the list:
// ignored_signals.h); gives the crash signals and SIGCHLD their defaults,
// clears the interval timers, a parent-death signal and the mask, whatever
// dispositions, timers, mask and parent-death signal the daemon was
// started with.
// Opens nothing, so it can be the very first step.
void install_signals(signal_dispatcher dispatcher) noexcept;

// The end of a child the daemon made for COMMAND, once the child has its
// group or session: USR_ACTION for SIGUSR1 and SIGUSR2 and the default for
// every other signal, with nothing blocked,
// as a shell started from a terminal gives them to a command; the console
// text still buffered dropped; COMMAND run through qx_system; and the
// child's exit, with 0 when qx_system returned 0 and 127 otherwise.
[[noreturn]] void run_command_in_child(const char *command, sighandler_t usr_action) noexcept;

// For the dispatcher, on a SIGUSR1: asks for the forwarding, which runs as
// the top of serve.cpp says.
void request_forwarding() noexcept;

// True while a forwarding waits or runs: no liveness check may begin then.
bool forwarding_holds_checks() noexcept;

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

#endif // QX_SERVE_H

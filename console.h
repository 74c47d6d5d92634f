// SPDX-License-Identifier: LicenseRef-Proprietary
// console.h - the daemon's console: descriptors 0, 1 and 2 and the two
// standard streams the messages go through.
#ifndef QX_CONSOLE_H
#define QX_CONSOLE_H

// Called by main right after install_signals, before anything is opened
// or printed. Opens /dev/null on any of descriptors 0-2 that
// is closed, so nothing the daemon opens later (the watchdog device above
// all) can land on one of them; then sets standard output and standard
// error up so that a console that does not take their bytes never makes
// the caller wait: what it cannot take at once is dropped (a terminal that
// another process's write holds is waited for briefly, within a bound).
void console_init() noexcept;

#endif // QX_CONSOLE_H

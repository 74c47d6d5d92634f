// SPDX-License-Identifier: LicenseRef-Proprietary
// qx_watchdog.h - the hardware watchdog: configuration, enable, feed, close.
#ifndef QX_WATCHDOG_H
#define QX_WATCHDOG_H

// 1 when the watchdog is wanted, 0 when "watchdog.conf" switches it off.
int read_watchdog_conf() noexcept;

// 0 when the device has been opened now, 1 when it was already open,
// -1 when the configuration switches the watchdog off or the device
// cannot be opened.
int start_watchdog() noexcept;

// One keep-alive byte, unless the device is closed or a reboot is under way.
void feed_watchdog() noexcept;

// Closes the device without the magic character: the hardware keeps
// counting down, so a stopped supervisor never leaves the device unguarded.
void close_watchdog() noexcept;

// 1 when LINE (already stripped of spaces) is a disabling line: "watchdog"
// exactly, any ninth character, then "no" in any case.
int is_disabling_line(const char *line) noexcept;

#endif // QX_WATCHDOG_H

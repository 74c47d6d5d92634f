#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Stand-in for reboot, shutdown, poweroff, halt and systemctl inside the
# sandbox: records the call instead of acting on it. One line per run:
#   reboot <t> args=<args> wdt_fd=<yes|no>
# wdt_fd tells whether this process holds a descriptor of /dev/watchdog,
# i.e. whether the caller let it leak across exec.
wdt=no
for fd in "/proc/$$/fd/"*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = /dev/watchdog ]; then
        wdt=yes
    fi
done
t=$(/run/sandbox-tools/monotime 2>/dev/null || echo 0.000000)
echo "reboot $t args=$* wdt_fd=$wdt" >> "${QX_STATE:-/run/sandbox}/reboot.log"
exit 0

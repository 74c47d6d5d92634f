# SPDX-License-Identifier: LicenseRef-Proprietary
# shellcheck shell=dash
# qxguest.sh: what the arm64 guests' PID 1 scripts (tests/system/init,
# bench/guest-init) share, sourced from the guest's tools folder, which
# tests/tools/build-guest fills.

# The boot of an initramfs whose only program is busybox: its applets on
# PATH, the kernel's file systems, a private /tmp and /run, the console as
# the standard descriptors.
qx_boot() {
	/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin /proc /sys /dev /tmp /run
	/bin/busybox --install -s
	export PATH=/usr/sbin:/usr/bin:/sbin:/bin
	mount -t proc proc /proc
	mount -t sysfs sysfs /sys
	mount -t devtmpfs devtmpfs /dev
	mount -t tmpfs tmpfs /tmp
	mount -t tmpfs tmpfs /run
	# The kernel found no /dev/console in the archive; take the console now.
	exec </dev/console >/dev/console 2>&1
}

# The value of NAME=VALUE on the kernel command line.
arg() {
	read -r cmdline </proc/cmdline
	for word in $cmdline; do
		case $word in "$1"=*) echo "${word#*=}"; return ;; esac
	done
}

# The whole seconds of the daemon's schedule figure NAME (feed, check or
# pause), from the kernel command line (qxtest.guest.schedule_words).
schedule_s() {
	echo $(($(arg "qx.$1_ticks") * $(arg qx.tick_usec) / 1000000))
}

# Starts the stub server, its records on the console, and waits until its
# pid file is written; its pid in $server.
# shellcheck disable=SC2034 # the caller's
start_server() {
	rm -f /tmp/qxserver
	qxserver --console &
	server=$!
	while [ ! -s /tmp/qxserver ]; do usleep 10000; done
}

# shellcheck shell=bash
# reap_within SECONDS PID...: waits up to SECONDS for each PID (a reader of
# the VM's console or QMP FIFO) to end by itself, then ends what is left.
# A reader sees the end of its FIFO once QEMU has gone and it has read all
# that QEMU wrote, the machine's last words included; on a loaded host that
# can take a while. One that never saw QEMU open its FIFO waits in open()
# for ever, and is ended at the deadline.
reap_within() {
	local end=$((SECONDS + $1)) pid
	shift
	for pid in "$@"; do
		while [ $SECONDS -lt $end ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
	done
	kill "$@" 2>/dev/null || true
	wait "$@" 2>/dev/null || true
}

# shellcheck shell=bash
# The timing control of the image and system scenarios, sourced by
# tests/image/run and tests/system/run (the twin of harness.Control in
# tests/e2e/harness.py). In the guest, beside the daemon and from before its
# start, runs bench/floor.c built as the control: the daemon's schedule (a
# feed every 50 ticks of 100 ms) and nothing else, writing to a file of its
# own that the scenario watches as it watches the daemon's device. Its feed
# times show what the guest and its host did to that schedule: a daemon's
# figure is judged against the schedule plus a stated margin plus the
# control's lateness in the same run, so a busy machine moves both sides
# and a stall of the daemon's own does not move the bound.
#
# The caller defines control_times (the control's feed times, one a line,
# on the clock of the daemon's marks), fail and calc.

CONTROL_FEED_S=5.0

# The most any of the control's feed gaps that overlap START..END exceeds
# the schedule (late), or falls short of it (early: a watcher that saw a
# feed late sees the next one early); at least 0.
control_late() {
	control_times | awk -v s="$1" -v e="$2" -v p=$CONTROL_FEED_S \
		'NR > 1 && $1 >= s && prev <= e && $1 - prev - p > x { x = $1 - prev - p } { prev = $1 } END { printf "%.2f", x + 0 }'
}
control_early() {
	control_times | awk -v s="$1" -v e="$2" -v p=$CONTROL_FEED_S \
		'NR > 1 && $1 >= s && prev <= e && p - ($1 - prev) > x { x = p - ($1 - prev) } { prev = $1 } END { printf "%.2f", x + 0 }'
}
# How late the control's feeding fell behind over TICKS ticks: its lateness
# from its first seen feed to its last, per tick, times TICKS; at least 0.
control_drift() {
	control_times | awk -v t="$1" -v p=$CONTROL_FEED_S '
		NR == 1 { first = $1 } { last = $1; n = NR }
		END {
			d = 0
			if (n > 1) d = (last - first - (n - 1) * p) * t / ((n - 1) * 50)
			if (d < 0) d = 0
			printf "%.2f", d
		}'
}
control_summary() {
	echo "control: $(control_times | wc -l) feeds seen, worst gap lateness $(control_late 0 1e9) s, earliness $(control_early 0 1e9) s"
}

# on_schedule VALUE SCHEDULE LOW HIGH WHAT START END
# VALUE lies within SCHEDULE - LOW - the control's earliness and SCHEDULE +
# HIGH + the control's lateness, both in START..END.
on_schedule() {
	local late early lo hi
	late=$(control_late "$6" "$7")
	early=$(control_early "$6" "$7")
	lo=$(calc "$2 - $3 - $early")
	hi=$(calc "$2 + $4 + $late")
	if [ -z "$1" ] || ! awk "BEGIN { exit !($1 >= $lo && $1 <= $hi) }"; then
		fail "$5 is ${1:-missing}, want $lo .. $hi (schedule $2 - $3 + $4, control early $early late $late s; $(control_summary))"
	fi
}

# shellcheck shell=bash
# The timing control of the image and system scenarios, sourced by
# tests/image/run and tests/system/run (the twin of harness.Control in
# tests/e2e/harness.py). In the guest, beside the daemon and from before its
# start, runs bench/floor.c built as the control: the daemon's schedule (a
# feed every 50 ticks of 100 ms, the first after 49) and nothing else,
# writing to a file of its own that the guest's watcher watches as it
# watches the daemon's device. Its feeds show what the guest and its host
# did to that schedule: a daemon's figure is judged against the schedule
# plus a stated margin plus the control's lateness in the same run, so a
# busy machine moves both sides and a stall of the daemon's own does not
# move the bound.
#
# A feed is known as "LO HI": it happened after LO and by HI. A watcher that
# samples (the image scenario reads /proc/PID/io every 0.1 s, later when the
# guest is busy) sees it between two samples; an exact one (inotify in the
# system VM) gives one time twice. A gap is then only as long as the two
# feeds' spans allow: it fails only when even its shortest possible length
# is too long, or its longest too short, so a watcher's own lag is never
# taken for the daemon's.
#
# The caller defines control_feeds (the control's feeds, "LO HI N" a line:
# its Nth feed, on the clock of the daemon's marks), control_start (the
# control's start on that clock, or nothing), fail and calc.

CONTROL_FEED_S=5.0

# How late the control certainly was: the most the shortest possible
# length of any of its feed gaps exceeds the schedule; at least 0.
control_late() {
	control_feeds | awk -v p=$CONTROL_FEED_S \
		'NR > 1 && $1 - phi - p > x { x = $1 - phi - p } { phi = $2 } END { printf "%.2f", x + 0 }'
}
# How far the control's feeding certainly fell behind over TICKS ticks of
# 100 ms: from its start (control_start, when the caller knows it) to its
# last seen feed N, which came after 50 N - 1 ticks, or else from its first
# seen feed to its last; per tick, times TICKS.
control_drift() {
	control_feeds | awk -v t="$1" -v p=$CONTROL_FEED_S -v start="$(control_start)" '
		NR == 1 { first = $2; k0 = $3 } { last = $1; k = $3; n = NR }
		END {
			d = 0
			if (start != "" && k > 0) d = (last - start - (50 * k - 1) * p / 50) * t / (50 * k - 1)
			else if (n > 1) d = (last - first - (k - k0) * p) * t / ((k - k0) * 50)
			if (d < 0) d = 0
			printf "%.2f", d
		}'
}
control_summary() {
	echo "control: $(control_feeds | wc -l) feeds seen, lateness $(control_late) s, drift $(control_drift 1200) s over 1200 ticks"
}

# gap_on_schedule PREV_LO PREV_HI LO HI SCHEDULE LOW HIGH WHAT
# The gap from the feed seen in PREV_LO..PREV_HI to the one in LO..HI is no
# shorter than SCHEDULE - LOW (a pass never ends early) and no longer than
# SCHEDULE + HIGH + the control's lateness.
gap_on_schedule() {
	local shortest longest late lo hi
	shortest=$(calc "$3 - $2")
	longest=$(calc "$4 - $1")
	late=$(control_late)
	lo=$(calc "$5 - $6")
	hi=$(calc "$5 + $7 + $late")
	if awk "BEGIN { exit !($longest < $lo) }"; then
		fail "$8 is at most $longest s, want at least $lo (schedule $5 - $6)"
	elif awk "BEGIN { exit !($shortest > $hi) }"; then
		fail "$8 is at least $shortest s, want at most $hi (schedule $5 + margin $7 + control lateness $late; $(control_summary))"
	fi
}

# SPDX-License-Identifier: LicenseRef-Proprietary
# shellcheck shell=sh
# The helpers every sandbox scenario runs with (tests/qxtest/sandbox.py):
# sourced by the scenario's sh inside the sandbox, from the state dir.
set -u
S=$QX_STATE
DAEMON_PID=
SERVER_PID=
# Every wait is on the clock (hundredths of a second since boot) and ends by
# the run's own deadline, $QX_DEADLINE, which the harness sets short of its
# limit: a daemon that never gets there shows as a wait that gave up and
# the records of the run, not as the harness's timeout.
now_cs() { read -r up _ </proc/uptime; NOW=$(( ${up%.*}${up#*.} )); }
deadline_in() {  # SECONDS: END is then, or the run's deadline if sooner
    now_cs; END=$((NOW + $1 * 100))
    [ -z "${QX_DEADLINE:-}" ] || [ "$END" -le "$QX_DEADLINE" ] || END=$QX_DEADLINE
}
before_end() { now_cs; [ "$NOW" -lt "$END" ]; }
wait_for() {  # FILE REGEX [SECONDS]
    deadline_in "${3:-20}"
    until grep -qE "$2" "$1" 2>/dev/null; do
        before_end || { echo "wait_for timed out: $1 $2" >&2; return 1; }
        sleep 0.01
    done
}
feeds() { grep -c '^byte' "$S/wdt.log" 2>/dev/null || true; }
wait_feeds() {  # N [SECONDS]
    deadline_in "${2:-30}"
    while [ "$(feeds)" -lt "$1" ]; do
        before_end || { echo "wait_feeds $1 timed out" >&2; return 1; }
        sleep 0.01
    done
}
start_server() {
    qxserver & SERVER_PID=$!
    wait_for /tmp/qxserver '^[0-9]+$' 10
}
stop_server() { kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; }
start_daemon() {  # BINARY
    $QX_EMULATOR "$S/prefix/sbin/$1" >"$S/out" 2>"$S/err" & DAEMON_PID=$!
    echo "$DAEMON_PID" >"$S/daemon.pid"
}
wait_daemon() {  # the daemon still running at the run's deadline is killed
    deadline_in 86400
    while kill -0 "$DAEMON_PID" 2>/dev/null && before_end; do sleep 0.05; done
    if kill -0 "$DAEMON_PID" 2>/dev/null; then
        echo "the daemon still ran at the run's deadline: killed" | tee "$S/deadline" >&2
        kill -KILL "$DAEMON_PID"
    fi
    status=0; wait "$DAEMON_PID" || status=$?
    echo "$status" >"$S/status"
    cat /proc/uptime >"$S/uptime.after"
}
started() { wait_for "$S/wdt.log" '^open' "${1:-20}"; }
# A NAME, first on PATH, that takes SECONDS before it runs the NAME found
# on PATH now.
slow_command() {  # NAME SECONDS
    mkdir -p /tmp/slow
    printf '#!/bin/sh\nsleep %s\nexec %s "$@"\n' "$2" "$(command -v "$1")" >"/tmp/slow/$1"
    chmod +x "/tmp/slow/$1"
    case ":$PATH:" in *:/tmp/slow:*) ;; *) export PATH="/tmp/slow:$PATH" ;; esac
}
put_file() {  # NAME DEST: a file the test prepared in the state dir
    cp "$S/files/$1" "$2"
}
# The controls (judged by qxtest/timing.py): tests/tools/control.c built
# with the daemon's tick and schedule, each feeding a FIFO of its own that a
# wdt_reader of its own records into controlN.log, and checking a pid file
# of its own (pid 1's).
CONTROL_PIDS=
CONTROL_READERS=
start_control() {  # control | control_fast, COUNT
    echo 1 >/run/control.pid
    i=1
    while [ $i -le "$2" ]; do
        mkfifo /run/control$i.watchdog
        wdt_reader /run/control$i.watchdog "$S/control$i.log" /run/.control$i-ready </dev/null &
        CONTROL_READERS="$CONTROL_READERS $!"
        n=500; while [ ! -e /run/.control$i-ready ] && [ $n -gt 0 ]; do sleep 0.01; n=$((n - 1)); done
        $QX_CONTROL_EMULATOR "/run/sandbox-tools/$1" /run/control$i.watchdog </dev/null >"$S/control$i.out" 2>&1 &
        CONTROL_PIDS="$CONTROL_PIDS $!"
        i=$((i + 1))
    done
    i=1
    while [ $i -le "$2" ]; do wait_for "$S/control$i.log" '^open' 20; i=$((i + 1)); done
}
stop_control() {
    # One feed more first, so the control gap around the script's end is
    # whole: a window shorter than its feed interval is judged by the gap
    # that holds it.
    if [ -n "$CONTROL_PIDS" ]; then
        c=$(cat "$S"/control*.log | grep -c '^byte'); n=3000
        while [ "$(cat "$S"/control*.log | grep -c '^byte')" -le "$c" ] && [ $n -gt 0 ]; do sleep 0.01; n=$((n - 1)); done
        # shellcheck disable=SC2086
        kill -KILL $CONTROL_PIDS 2>/dev/null
        for p in $CONTROL_PIDS; do wait "$p" 2>/dev/null; done
    fi
    # The readers log the close, then wait in the next open.
    for f in "$S"/control*.log; do [ -z "$CONTROL_READERS" ] || wait_for "$f" '^close' 5; done
    # shellcheck disable=SC2086
    [ -z "$CONTROL_READERS" ] || kill -KILL $CONTROL_READERS 2>/dev/null
    CONTROL_PIDS='' CONTROL_READERS=''
}

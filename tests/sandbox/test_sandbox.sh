#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Proprietary
# shellcheck disable=SC2016,SC2317 # the scripts for the sandbox are single-quoted; check_GROUP is called by name
# Self-check of tests/sandbox/run: test_sandbox.sh GROUP
#   stubs      every road to a reboot ends in the stub, which sees leaked fds
#   device     /dev/watchdog is a FIFO whose openings and bytes are recorded
#              and whose watchdog ioctls are answered as a driver does
#   log        /dev/log datagrams are recorded, one escaped line each
#   signals    killall -USR1 qxserver reaches the stub server
#   isolation  only the sandbox's own processes, files and network are seen
#   lifecycle  status, stdio, late children, cleanup, timeout
#   tools      the records of the guests' modes of the test programs
#              (tests/tools), as the VM scenarios' judges read them
# Needs QX_SANDBOX_TOOLS (set by CTest). The state dir of a failed group is
# kept and named on stderr.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
RUN=$here/run
: "${QX_SANDBOX_TOOLS:?set QX_SANDBOX_TOOLS to BUILD/sandbox-tools}"
STATE=$(mktemp -d "${TMPDIR:-/tmp}/qx-sandbox-test.XXXXXX")
failures=0

trap 'if [[ $failures -eq 0 ]]; then rm -rf "$STATE"; else echo "state kept in $STATE" >&2; fi' EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# sandbox SCRIPT: runs SCRIPT with sh inside the sandbox, state in $STATE.
sandbox() {
    local rc=0
    "$RUN" --state "$STATE" -- sh -c "set -eu
$prelude
$1" || rc=$?
    [[ $rc -eq 0 ]] || fail "script in the sandbox ended with status $rc"
    return "$rc"
}

# Inside: wait_for FILE REGEX [COUNT]: until COUNT lines of FILE match (5 s).
prelude='
wait_for() {
    n=500
    until [ "$(grep -cE "$2" "$1" 2>/dev/null)" -ge "${3:-1}" ]; do
        n=$((n - 1)); [ $n -gt 0 ] || { echo "timed out: $1 $2" >&2; return 1; }
        sleep 0.01
    done
}'


# expect_lines FILE PATTERN...: FILE has exactly these lines, each matching
# its extended regular expression in turn.
expect_lines() {
    local file=$1 i=0 line
    shift
    local -a lines=()
    mapfile -t lines <"$file"
    if [[ ${#lines[@]} -ne $# ]]; then
        fail "$file: ${#lines[@]} lines, want $#:"
        printf '  %s\n' "${lines[@]}" >&2
        return
    fi
    for pattern in "$@"; do
        line=${lines[i]}
        [[ $line =~ ^$pattern$ ]] || fail "$file line $((i + 1)): '$line' !~ '$pattern'"
        i=$((i + 1))
    done
}

T='[0-9]+\.[0-9]{6}'

check_stubs() {
    sandbox '
for p in reboot /sbin/reboot /usr/sbin/reboot /bin/systemctl /usr/bin/systemctl \
         shutdown /sbin/shutdown poweroff /sbin/poweroff halt /sbin/halt; do
    cmp -s "$(command -v "$p")" /run/sandbox-bin/reboot || { echo "$p is not the stub" >&2; exit 1; }
done
reboot
/sbin/reboot -f
systemctl reboot
shutdown -r now
/usr/sbin/poweroff
exec 3<>/dev/watchdog
sh -c "reboot &"
wait_for $QX_STATE/reboot.log "wdt_fd=yes"
exec 3>&-
halt --force'
    expect_lines "$STATE/reboot.log" \
        "reboot $T args= wdt_fd=no" \
        "reboot $T args=-f wdt_fd=no" \
        "reboot $T args=reboot wdt_fd=no" \
        "reboot $T args=-r now wdt_fd=no" \
        "reboot $T args= wdt_fd=no" \
        "reboot $T args= wdt_fd=yes" \
        "reboot $T args=--force wdt_fd=no"
}

check_device() {
    sandbox '
[ -p /dev/watchdog ] || { echo "/dev/watchdog is not a FIFO" >&2; exit 1; }
ls /dev | grep -v "^watchdog$" | grep watchdog && exit 1
exec 3<>/dev/watchdog
printf "\0" >&3
# Recorded while the device is still open, not at close.
wait_for $QX_STATE/wdt.log "^byte 00 "
printf "\0\377" >&3
exec 3>&-
wait_for $QX_STATE/wdt.log "^close"
exec 3>/dev/watchdog
printf V >&3
exec 3>&-
wait_for $QX_STATE/wdt.log "^byte 56 "'
    # The reader may still be logging the second close as the sandbox ends.
    sed -i '$ {/^close/d}' "$STATE/wdt.log"
    expect_lines "$STATE/wdt.log" \
        "open $T" "byte 00 $T" "byte 00 $T" "byte ff $T" "close $T" \
        "open $T" "byte 56 $T"
    awk '$NF + 0 < prev { bad = 1 } { prev = $NF + 0 } END { exit bad }' "$STATE/wdt.log" ||
        fail "wdt.log stamps go back"

    # The ioctls, from a child process as the daemon makes them: each
    # request on the device answered and recorded with its argument, a
    # refusal the test asks for, other descriptors left to the kernel.
    rm -f "$STATE/wdt.log" "$STATE/wdt-ioctl.log"
    sandbox '
python3 - <<"EOF" >$QX_STATE/answers
import array, fcntl, os
def call(fd, request, value=None, size=4):
    buf = array.array("i", [value or 0] * (size // 4))
    try:
        fcntl.ioctl(fd, request, buf)
        return "ok %d" % buf[0]
    except OSError as e:
        return "errno %d" % e.errno
fd = os.open("/dev/watchdog", os.O_RDWR | os.O_NONBLOCK)
print(call(fd, 0x80045704, 2))         # SETOPTIONS ENABLECARD
print(call(fd, 0x80045704, 1))         # SETOPTIONS DISABLECARD
print(call(fd, 0x80045704, 8))         # SETOPTIONS neither
print(call(fd, 0xc0045706, 30))        # SETTIMEOUT
print(call(fd, 0x80045707))            # GETTIMEOUT
print(call(fd, 0x80285700, size=40))   # GETSUPPORT: SETTIMEOUT, KEEPALIVEPING
print(call(fd, 0x80045799))            # unknown
with open(os.environ["QX_STATE"] + "/wdt.refuse", "w") as f:
    f.write("80045704 16\n")
print(call(fd, 0x80045704, 2))
print(call(0, 0x80045704, 2))          # not the device: the kernel says
EOF'
    expect_lines "$STATE/answers" "ok 2" "ok 1" "errno 22" "ok 30" "ok 30" "ok 32896" "errno 25" \
        "errno 16" "errno 25"
    expect_lines "$STATE/wdt-ioctl.log" \
        "ioctl 80045704 2 $T" "ioctl 80045704 1 $T" "ioctl 80045704 8 $T" "ioctl c0045706 30 $T" \
        "ioctl 80045707 - $T" "ioctl 80285700 - $T" "ioctl 80045799 - $T" "ioctl 80045704 2 $T"
}

check_log() {
    sandbox '
[ -S /dev/log ] || { echo "/dev/log is not a socket" >&2; exit 1; }
logger -d -u /dev/log -t qxtest "plain text"
logger -d -u /dev/log -t qxtest "$(printf "two\nlines \\\\ tab\t\001 \303\251 end")"
wait_for $QX_STATE/syslog.log "end$"'
    expect_lines "$STATE/syslog.log" \
        "$T <[0-9]+>.* qxtest: plain text" \
        "$T <[0-9]+>.* qxtest: two\\\\nlines \\\\\\\\ tab\\\\x09\\\\x01 \\\\xc3\\\\xa9 end"
}

check_signals() {
    sandbox '
qxserver &
pid=$!
wait_for /tmp/qxserver "^[0-9]+$"
[ "$(cat /tmp/qxserver)" = "$pid" ] || { echo "pid file $(cat /tmp/qxserver), want $pid" >&2; exit 1; }
[ "$(od -An -c /tmp/qxserver | tr -d " ")" = "${pid}\\n" ] || { echo "pid file not <pid>\\n" >&2; exit 1; }
killall -USR1 qxserver
wait_for $QX_STATE/qxserver.log "^usr1"
killall -USR1 qxserver
wait_for $QX_STATE/qxserver.log "^usr1" 2
kill -TERM $pid
status=0; wait $pid || status=$?
[ $status = 143 ] || { echo "qxserver ended with $status" >&2; exit 1; }
[ -f /tmp/qxserver ]'
    expect_lines "$STATE/qxserver.log" "start [0-9]+ $T" "usr1 $T" "usr1 $T"
}

check_isolation() {
    # A host process the sandbox must neither see nor reach by name.
    sleep "317.$ID" &
    local host_sleep=$!
    sandbox '
for f in /proc/[0-9]*/cmdline; do
    if tr "\0" " " <"$f" 2>/dev/null | grep -q "317[.]'"$ID"'"; then
        echo "host process visible: $f" >&2; exit 1
    fi
done
killall -0 sleep 2>/dev/null && { echo "killall reached a host sleep" >&2; exit 1; }
[ "$(cat /proc/1/comm)" = bash ] || { echo "pid 1 is $(cat /proc/1/comm)" >&2; exit 1; }
n=$(ls -d /proc/[0-9]* | wc -l)
[ "$n" -le 10 ] || { echo "$n processes visible" >&2; exit 1; }
[ -z "$(ls -A /tmp)" ] && [ -d /mnt/nand ] && [ -z "$(ls -A /mnt/nand)" ] || exit 1
[ "$(id -u)" = 0 ]
[ "$QX_SANDBOX" = 1 ] && [ "$QX_STATE" = /run/sandbox ]
[ "$(awk -F: "NR > 2 { print \$1 }" /proc/net/dev | tr -d " ")" = lo ] || { echo "network visible" >&2; exit 1; }
touch /mnt/nand/watchdog.conf /tmp/x $QX_STATE/inside'
    kill "$host_sleep"
    wait "$host_sleep" 2>/dev/null || true
    [[ -f $STATE/inside ]] || fail "state dir not shared"
    [[ ! -e /mnt/nand/watchdog.conf ]] || fail "/mnt/nand leaked to the host"
}

# host_has PATTERN: whether a host process's command line matches PATTERN.
# One grep over every command line: a process per command line made a scan
# of a busy machine take seconds, longer than what it watches lives.
host_has() {
    grep -qsaE -- "$1" /proc/[0-9]*/cmdline
}

# This run's mark in the command lines of the processes it looks for on the
# host, so that another run of these tests on the machine (another build
# tree's, another user's) is never taken for its own: the pid of this
# shell, in seven digits so that no mark is the start of another.
ID=$(printf '%07d' $$)

check_lifecycle() {
    local rc out
    # Exit status passes through, including death by a signal.
    for pair in "exit 0:0" "exit 7:7" 'kill -TERM $$:143'; do
        rc=0
        "$RUN" --state "$STATE" -- sh -c "${pair%:*}" 2>/dev/null || rc=$?
        [[ $rc -eq ${pair##*:} ]] || fail "'${pair%:*}' gave $rc, want ${pair##*:}"
    done

    out=$(printf 'in\n' | "$RUN" --state "$STATE" -- sh -c 'cat; echo err >&2' 2>&1)
    [[ $out == *in*err* ]] || fail "stdio not passed through: '$out'"

    # A late child (like "reboot &") gets its second; a stuck one is ended.
    rm -f "$STATE/late"
    local t0=$SECONDS
    rc=0
    "$RUN" --state "$STATE" -- sh -c \
        '(sleep 0.3; echo late >$QX_STATE/late) & sleep 318.'"$ID"' & exit 5' || rc=$?
    [[ $rc -eq 5 ]] || fail "status $rc with late children, want 5"
    [[ -f $STATE/late ]] || fail "late child not given its time"
    ((SECONDS - t0 <= 4)) || fail "a stuck child held the sandbox $((SECONDS - t0)) s"
    ! host_has "318[.]$ID" || fail "a sandbox process outlived the sandbox"
    ! grep -q "$STATE" /proc/self/mountinfo || fail "a sandbox mount is left on the host"

    # A TERM to run (timeout, CI) ends the whole sandbox at once.
    t0=$SECONDS
    rc=0
    timeout 1 "$RUN" --state "$STATE" -- sh -c "qxserver 319.$ID & sleep 319.$ID" 2>/dev/null || rc=$?
    [[ $rc -eq 124 ]] || fail "timeout gave $rc"
    sleep 0.2
    ! host_has "319[.]$ID" || fail "processes left after run was terminated"

    # A KILL to run (CTest's timeout) cannot be trapped; everything inside
    # still ends, within 2 s.
    rm -f "$STATE/up"
    "$RUN" --state "$STATE" -- sh -c 'touch $QX_STATE/up; sleep 320.'"$ID" 2>/dev/null &
    local runner=$! i
    for ((i = 0; i < 500; i++)); do
        [[ -e $STATE/up ]] && host_has "320[.]$ID" && break
        sleep 0.01
    done
    if host_has "320[.]$ID"; then
        kill -KILL "$runner"
        wait "$runner" 2>/dev/null || true
        for ((i = 0; i < 200; i++)); do
            host_has "320[.]$ID" || break
            sleep 0.01
        done
        ! host_has "320[.]$ID" || fail "a process in the sandbox outlived a KILL of run by 2 s"
    else
        fail "the sleep in the sandbox did not start in 5 s"
        kill -KILL "$runner" 2>/dev/null || true
    fi

    # Without a tools folder it says what is missing.
    rc=0
    out=$(QX_SANDBOX_TOOLS='' "$RUN" -- true 2>&1) || rc=$?
    [[ $rc -eq 2 && $out == *"--tools"* ]] || fail "no tools folder: status $rc, '$out'"
}

# The guests' modes of the test programs, on a 1 ms tick (a round of 50
# sleeps, or a feed, every 50 ms or so). The sandbox has no console, so the
# stub server's console lines come out on its standard output.
#   control --rounds        a start line, then "QXI T control N T1..T50"
#   observe PATH=LABEL      "QXT observing", then LABEL-open and -write
#   observe --io PID ...    "QXI T LABEL N PREV" counted on from the file's
#                           size, then "QXI T daemon-gone PREV"
#   qxserver --console      its start and each SIGUSR1, on the console and
#                           in /run/qxserver.usr1; SIGTERM ends it with 0
check_tools() {
    sandbox '
cd "$QX_STATE"
control --tick 1000 --rounds >rounds &
c=$!
wait_for rounds . 4
kill $c

printf xyz >device
observe "$QX_STATE/device=dev" >events &
o=$!
wait_for events observing
control --tick 1000 --no-enable --pid-file /run/none "$QX_STATE/device" &
c=$!
observe --io $c feed 0.01 --count-file "$QX_STATE/device" --gone >io &
w=$!
wait_for io " feed " 3
kill $c
wait $c || true
wait $w
kill $o

qxserver --console >console &
s=$!
wait_for console running
kill -USR1 $s
wait_for console SIGUSR1
kill -USR1 $s
wait_for console SIGUSR1 2
kill -TERM $s
rc=0; wait $s || rc=$?
echo "$rc" >server.status
cp /tmp/qxserver server.pid
cp /run/qxserver.usr1 server.usr1' || return

    # The guests' stamps are /proc/uptime's, to the hundredth (awk's regular
    # expressions have no counted repeats).
    local u='[0-9]+\.[0-9][0-9]'
    # Each round's line: its end, its number, the ends of its FEED_TICKS
    # sleeps (the build's schedule) in order, the last of them the round's end.
    local n
    n=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["FEED_TICKS"])' "$QX_BUILD/schedule.json") ||
        fail "no schedule in ${QX_BUILD:-QX_BUILD unset}"
    awk -v u="^$u\$" -v last=$((n + 4)) '
        NR == 1 { if (!($1 == "QXI" && $3 == "control" && $4 == 0 && NF == 5 && $2 == $5 && $2 ~ u)) bad = bad " 1"; next }
        {
            ok = $1 == "QXI" && $3 == "control" && $4 == NR - 1 && NF == last && $2 == $last
            for (i = 5; i <= last; i++) ok = ok && $i ~ u && (i == 5 || $i + 0 >= $(i - 1) + 0)
            if (!ok) bad = bad " " NR
        }
        END { if (bad != "") { print "lines" bad; exit 1 } }' "$STATE/rounds" ||
        fail "control --rounds: $(head -c 600 "$STATE/rounds")"

    [[ $(head -n1 "$STATE/events") == "QXT observing" ]] || fail "observe: no 'QXT observing' first"
    ! grep -vxE "QXT observing|QXT $u dev-(open|write|close)" "$STATE/events" || fail "observe: lines of another form"
    [[ $(grep -m1 -oE 'dev-[a-z]+' "$STATE/events") == dev-open ]] || fail "observe: the open not first: $(cat "$STATE/events")"
    (($(grep -c 'dev-write$' "$STATE/events") >= 2)) || fail "observe: fewer than 2 writes: $(cat "$STATE/events")"

    # Feeds numbered on from the 3 bytes the file had, each after the
    # sample before it; the process's end after the last sample that found it.
    awk -v u="^$u\$" '
        $3 == "feed" { if (!(NF == 5 && $4 == NR + 3 && $2 ~ u && $5 ~ u && $5 + 0 <= $2 + 0)) bad = bad " " NR; feeds++; next }
        $3 == "daemon-gone" { gone = NF == 4 && $2 ~ u && $4 ~ u && NR > 1; next }
        { bad = bad " " NR }
        END { if (bad != "" || feeds < 3 || !gone) { print "lines" bad; exit 1 } }' "$STATE/io" ||
        fail "observe --io: $(cat "$STATE/io")"

    local pid
    pid=$(cat "$STATE/server.pid")
    expect_lines "$STATE/console" "qxserver: running as $pid" "qxserver: got SIGUSR1" "qxserver: got SIGUSR1"
    expect_lines "$STATE/server.usr1" usr1 usr1
    [[ $(cat "$STATE/server.status") == 0 ]] || fail "qxserver --console ended with $(cat "$STATE/server.status") on SIGTERM"
}

group=${1:?usage: test_sandbox.sh stubs|device|log|signals|isolation|lifecycle|tools}
declare -F "check_$group" >/dev/null || { echo "unknown group $group" >&2; exit 2; }
set +e
"check_$group"
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "check_$group ended with status $rc"
[[ $failures -eq 0 ]] && echo "sandbox $group: ok"
exit $((failures > 0))

#!/usr/bin/env bash
# shellcheck disable=SC2016 # the script for the sandbox is single-quoted
# The records of the test programs' guest modes, as the VM scenarios' judges
# read them, checked here on the build machine in the sandbox (the stub
# server writes /tmp/qxserver and /run, and the sandbox has no console, so
# its console lines come out on standard output):
#   control --rounds        a start line, then "QXI T control N T1..T50"
#   observe PATH=LABEL      "QXT observing", then LABEL-open and -write
#   observe --io PID ...    "QXI T LABEL N PREV" counted on from the file's
#                           size, then "QXI T daemon-gone PREV"
#   qxserver --console      its start and each SIGUSR1, on the console and
#                           in /run/qxserver.usr1; SIGTERM ends it with 0
# Needs QX_SANDBOX_TOOLS (set by CTest). The state dir of a failure is kept.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
: "${QX_SANDBOX_TOOLS:?set QX_SANDBOX_TOOLS to BUILD/sandbox-tools}"
STATE=$(mktemp -d "${TMPDIR:-/tmp}/qx-tools-test.XXXXXX")
failures=0
trap 'if [[ $failures -eq 0 ]]; then rm -rf "$STATE"; else echo "state kept in $STATE" >&2; fi' EXIT
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A 1 ms tick: a round of 50 sleeps, or a feed, every 50 ms or so.
"$here/../sandbox/run" --state "$STATE" -- sh -c '
set -eu
cd "$QX_STATE"
until_lines() {  # FILE COUNT REGEX: within 5 s
    n=500
    until [ "$(grep -cE "$3" "$1" 2>/dev/null)" -ge "$2" ]; do
        n=$((n - 1)); [ $n -gt 0 ] || { echo "timed out: $1 $3" >&2; return 1; }
        sleep 0.01
    done
}
control --tick 1000 --rounds >rounds &
c=$!
until_lines rounds 4 .
kill $c

printf "xyz" >device
observe "$QX_STATE/device=dev" >events &
o=$!
until_lines events 1 observing
control --tick 1000 --no-enable --pid-file /run/none "$QX_STATE/device" &
c=$!
observe --io $c feed 0.01 --count-file "$QX_STATE/device" --gone >io &
w=$!
until_lines io 3 " feed "
kill $c
wait $c || true
wait $w
kill $o

qxserver --console >console &
s=$!
until_lines console 1 running
kill -USR1 $s
until_lines console 1 SIGUSR1
kill -USR1 $s
until_lines console 2 SIGUSR1
kill -TERM $s
rc=0; wait $s || rc=$?
echo "$rc" >server.status
cp /tmp/qxserver server.pid
cp /run/qxserver.usr1 server.usr1
' || fail "the script in the sandbox ended with status $?"

t='[0-9]+\.[0-9][0-9]'
# Each round's line: its end, its number, the ends of its 50 sleeps in
# order, the last of them the round's end.
awk -v t="^$t\$" '
    NR == 1 { if (!($1 == "QXI" && $3 == "control" && $4 == 0 && NF == 5 && $2 == $5 && $2 ~ t)) bad = bad " line 1"; next }
    {
        ok = $1 == "QXI" && $3 == "control" && $4 == NR - 1 && NF == 54 && $2 == $54
        for (i = 5; i <= 54; i++) ok = ok && $i ~ t && (i == 5 || $i + 0 >= $(i - 1) + 0)
        if (!ok) bad = bad " line " NR
    }
    END { if (bad != "") { print "rounds:" bad; exit 1 } }' "$STATE/rounds" || fail "control --rounds: $(head -c 600 "$STATE/rounds")"

grep -qxE "QXT observing" <(head -n1 "$STATE/events") || fail "observe: no 'QXT observing' first"
grep -vxE "QXT observing|QXT $t dev-(open|write|close)" "$STATE/events" && fail "observe: lines of another form"
[[ $(grep -m1 -oE 'dev-[a-z]+' "$STATE/events") == dev-open ]] || fail "observe: the open not first: $(cat "$STATE/events")"
(($(grep -c 'dev-write$' "$STATE/events") >= 2)) || fail "observe: fewer than 2 writes: $(cat "$STATE/events")"

# Feeds numbered on from the 3 bytes the file had, each after the sample
# before it; the process's end after the last sample that found it.
awk -v t="^$t\$" '
    $3 == "feed" { if (!(NF == 5 && $4 == NR + 3 && $2 ~ t && $5 ~ t && $5 + 0 <= $2 + 0)) bad = bad " line " NR; feeds++; next }
    $3 == "daemon-gone" { gone = NF == 4 && $2 ~ t && $4 ~ t && NR > 1; next }
    { bad = bad " line " NR }
    END { if (bad != "" || feeds < 3 || !gone) { print "io:" bad; exit 1 } }' "$STATE/io" || fail "observe --io: $(cat "$STATE/io")"

pid=$(cat "$STATE/server.pid")
expect=$(printf 'qxserver: running as %s\nqxserver: got SIGUSR1\nqxserver: got SIGUSR1' "$pid")
[[ $(cat "$STATE/console") == "$expect" ]] || fail "qxserver --console printed: $(cat "$STATE/console")"
[[ $(cat "$STATE/server.usr1") == $'usr1\nusr1' ]] || fail "qxserver --console: /run/qxserver.usr1 is $(cat "$STATE/server.usr1")"
[[ $(cat "$STATE/server.status") == 0 ]] || fail "qxserver --console ended with $(cat "$STATE/server.status") on SIGTERM"
[[ $failures -eq 0 ]] && echo "tools: ok"
exit $((failures > 0))

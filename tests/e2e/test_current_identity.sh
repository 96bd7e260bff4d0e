#!/usr/bin/env bash
# What ps shows of a process can change while its comm stays: a daemon rewrites its arguments to
# set a title, a program execs another image of the same name, a service drops privileges. The
# table follows each within a refresh.
source "$(dirname "$0")/lib.sh" "$@"

KIDS=()
trap '((${#KIDS[@]} == 0)) || kill -9 "${KIDS[@]}" 2>/dev/null || true; cleanup' EXIT
command -v cc >/dev/null || fail "no C compiler"
cc -O1 -o "$WORK/idt" "$(dirname "$0")/tools/identity.c" || fail "could not build the helper"
[[ $(id -u) -eq 0 ]] || { echo "skip: setresuid to another user needs root"; exit 0; }
OTHER_UID=54321  # known to no user table: the USER column shows "-"

# Our processes take pids just below pid_max, so in the table ordered by pid, largest first, they
# are the top rows whatever else runs (pids wrap on a busy machine: newest is not largest).
PID_MAX=$(cat /proc/sys/kernel/pid_max)
# Other tests running beside this one take pids too, between our write and our fork: try again.
spawn_high() {
    local attempt
    for attempt in $(seq 20); do
        echo $((PID_MAX - 64)) >/proc/sys/kernel/ns_last_pid
        "$@" &
        KIDS+=($!)
        (($! > PID_MAX - 64)) && return 0
        kill -9 $! 2>/dev/null || true
        sleep 0.05
    done
    fail "could not place $* at the top of the pid range (got $!)"
}
cd "$WORK"
spawn_high ./idt title title-000000; TITLE=$!
spawn_high ./idt exec 0; EXEC=$!
spawn_high ./idt uid $OTHER_UID; SETUID=$!
spawn_high ./idt pad "$(printf 'x%.0s' {1..400})"; PAD=$!
spawn_high ./idt euid 65534; EFFECTIVE=$!
# Its second thread takes the next free pid after it, which other tests may have taken up to
# pid_max meanwhile, wrapping it to the bottom of the table: placed again until it is high too.
for attempt in $(seq 20); do
    spawn_high ./idt thread 65534; THREADED=$!
    for i in $(seq 100); do (($(ls /proc/$THREADED/task | wc -l) >= 2)) && break; sleep 0.01; done
    TID=$(ls /proc/$THREADED/task | grep -vx $THREADED | head -n1)
    ((TID > PID_MAX - 64)) && break
    kill -9 $THREADED 2>/dev/null || true
done
((TID > PID_MAX - 64)) || fail "could not place the second thread at the top of the pid range (got $TID)"

start_pane 250 50
start_gravlen -i 200
keys p r  # largest pid first

# The row of a pid: "│ PID  CPU% MEM% RSS STATE USER COMMAND".
row_of() { screen | grep -E "^│ *$1 " | head -n1; }
row_shows() { row_of "$1" | grep -qE -- "$2"; }
expect_row() {  # pid, pattern, what
    wait_until 3 row_shows "$1" "$2" || fail "$3: row of $1 is '$(row_of "$1")', ps says '$(ps -o user=,args= -p "$1")'"
}

expect_row $TITLE ' root +\./idt title title-000000 ' "title at start"
expect_row $EXEC ' root +\./idt exec 0 ' "exec at start"
expect_row $SETUID ' root +\./idt uid' "owner at start"

for step in 1 2 3; do
    kill -USR1 $TITLE $EXEC
    # Within a refresh of the change; a change just before a refresh may show at the next one.
    expect_row $TITLE " \\./idt title title-00000$step " "rewritten title $step"
    expect_row $EXEC " \\./idt exec $step " "exec $step"
    [[ "$(cat /proc/$EXEC/comm)" == idt ]] || fail "the comm changed"
done
pass "rewritten titles and execs under the same name show"

kill -USR1 $SETUID
wait_until 2 bash -c "[[ \$(ps -o uid= -p $SETUID | tr -d ' ') == $OTHER_UID ]]" || fail "setresuid did not happen"
expect_row $SETUID ' - +\./idt uid' "owner after setresuid"
pass "a new owner shows"

# A title written over the whole argument area, the rest NULs: no blanks and no cut marker after it.
kill -USR1 $PAD
expect_row $PAD ' root +nginx: worker process +│' "title padded with NULs"
row_of $PAD | grep -q '~' && fail "padded title shows a cut marker: '$(row_of $PAD)'"
pass "a title padded with NULs shows as ps shows it"

# USER is the effective user, as ps's: a process that set only its effective uid, and a thread that
# gave itself alone another one.
kill -USR1 $EFFECTIVE
expect_row $EFFECTIVE ' nobody +\./idt euid' "effective uid"
[[ $(ps -L -o tid=,euser= -p $THREADED | awk -v t=$TID '$1 == t {print $2}') == nobody ]] || fail "the thread kept its owner"
expect_row $TID ' nobody +\./idt thread' "a thread's own effective uid"
expect_row $THREADED ' root +\./idt thread' "its process's"
pass "the effective user shows, per thread too"

# Arguments rewritten from outside while the process sleeps (through /proc/PID/mem, as debuggers
# and supervisors do): shown within the turn of 8 refreshes (1.6 s here), not only when it runs.
ARG_START=$(awk '{print $48}' /proc/$TITLE/stat)
OFFSET=$(tr '\0' '\n' </proc/$TITLE/cmdline | head -n2 | wc -c)
perl -e 'open(my $m, "+<", "/proc/$ARGV[0]/mem") or die "$!"; sysseek($m, $ARGV[1], 0) or die "$!";
         syswrite($m, "title-outsid") == 12 or die "$!"' $TITLE $((ARG_START + OFFSET)) || fail "could not write the arguments"
[[ $(ps -o args= -p $TITLE) == "./idt title title-outsid" ]] || fail "ps does not see the rewrite: $(ps -o args= -p $TITLE)"
expect_row $TITLE ' \./idt title title-outsid ' "arguments rewritten from outside"
pass "arguments rewritten from outside show within the turn"

keys q
expect_exit 0

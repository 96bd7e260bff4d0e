#!/usr/bin/env bash
# Signal settings inherited from the parent: SIGCHLD ignored (some service managers do it) must
# not hide the GPUs; a signal ignored at start (nohup, launchers) stays ignored, and a terminal
# lost under an ignored SIGHUP still ends in "Error: ..." with status 1.
source "$(dirname "$0")/lib.sh" "$@"

TOOL="$(dirname "$(realpath "$0")")/../metrics/fake-tools/sample"
# Runs the rest of the line with the named signals ignored, as exec passes them on.
cat >"$WORK/ignoring" <<'EOF'
my @sigs = split /,/, shift;
$SIG{$_} = "IGNORE" for @sigs;
exec @ARGV or die "exec: $!";
EOF
start_ignoring() {  # SIGNALS [gravlen options]: started through a shell that reports the status
    local sigs="$1"
    shift
    RUN=$((RUN + 1))
    type_line "PATH='$TOOL':\$PATH perl '$WORK/ignoring' $sigs '$GRAVLEN' $*; echo \"EXIT$RUN\"=\$?"
    wait_until 10 running || fail "gravlen did not show its screen with $sigs ignored"
    PID=$(gravlen_pid)
    [[ -n "$PID" ]] || fail "no gravlen process"
}

start_pane 160 40
# Without the reset the kernel reaps the tool, its status is lost and the panel says "No GPU".
start_ignoring CHLD -i 200
wait_until 5 screen_has "Model X u:45%" || fail "the GPU is not shown with SIGCHLD ignored"
sleep 0.6  # a few more refreshes: the GPU stays
screen_has "Model X u:45%" || fail "the GPU vanished at a later refresh"
! screen_has "No GPU detected" || fail "No GPU detected with SIGCHLD ignored"
keys q
expect_exit 0
pass "SIGCHLD inherited as ignored: the GPU is shown"

start_ignoring HUP,INT,QUIT,TERM
for sig in HUP INT QUIT TERM; do
    kill -s "$sig" "$PID"
done
sleep 0.5
kill -0 "$PID" 2>/dev/null || fail "gravlen died of a signal that was ignored at start"
[[ "$(pane_modes)" == "1 0" ]] || fail "the screen was given up: $(pane_modes)"
keys q
expect_exit 0
pass "HUP, INT, QUIT and TERM ignored at start stay ignored"

# Not ignored, the same signals still restore the terminal (as test_signals checks): TERM here
# with the others ignored.
start_ignoring HUP,INT,QUIT
kill -s TERM "$PID"
expect_exit 143
pass "TERM not ignored still ends gravlen with the terminal restored"

# The terminal goes away under an ignored SIGHUP: a read error, reported, status 1.
printf 'trap "" HUP\n"%s" 2>"%s/err"\necho $? >"%s/status"\n' "$GRAVLEN" "$WORK" "$WORK" >"$WORK/nohup"
RUN=$((RUN + 1))
type_line "sh '$WORK/nohup'"
wait_until 10 running || fail "gravlen did not show its screen under nohup"
PID=$(gravlen_pid)
t kill-server
wait_until 5 test -s "$WORK/status" || fail "gravlen did not end when its terminal went away"
[[ "$(cat "$WORK/status")" == 1 ]] || fail "status $(cat "$WORK/status") after the terminal went away, not 1"
grep -q '^Error: ' "$WORK/err" || fail "no 'Error: ...' after the terminal went away: '$(cat "$WORK/err")'"
pass "terminal lost with SIGHUP ignored: $(grep "^Error: " "$WORK/err"), status 1"

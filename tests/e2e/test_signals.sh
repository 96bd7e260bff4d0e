#!/usr/bin/env bash
# Signals from outside always give the terminal back; stop and continue take it again.
source "$(dirname "$0")/lib.sh" "$@"

start_pane 100 30
declare -A STATUS=([TERM]=143 [INT]=130 [HUP]=129 [QUIT]=131 [SEGV]=139 [ABRT]=134)
for sig in TERM INT HUP QUIT SEGV ABRT; do
    start_gravlen_wrapped
    pid=$(gravlen_pid)
    [[ -n "$pid" ]] || fail "no gravlen process"
    kill -s "$sig" "$pid"
    # Killed by the signal itself, so the parent sees it.
    expect_exit "${STATUS[$sig]}"
    pass "SIG$sig restores the terminal"
done

# Stop: the shell gets a sane terminal; fg brings the full screen back.
RUN=$((RUN + 1))
type_line "'$GRAVLEN'"  # alone: the shell must not run anything after it while it is stopped
wait_until 10 running || fail "gravlen did not show its screen"
pid=$(gravlen_pid)
kill -s TSTP "$pid"
stopped() { [[ "$(ps -o stat= -p "$pid")" == T* ]]; }
wait_until 3 stopped || fail "gravlen did not stop"
expect_terminal_restored
pass "SIGTSTP restores the terminal"

type_line "fg; echo \"EXIT$RUN\"=\$?"
wait_until 5 running || fail "fg did not bring the screen back: $(pane_modes)"
wait_until 3 footer_has "q quit" || fail "the screen was not redrawn after fg"
keys +
wait_until 2 header_has "refresh:1200ms" || fail "keys do not work after fg: '$(header)'"
keys q
expect_exit 0
pass "fg resumes and q still exits 0"

# The terminal going away ends gravlen promptly.
start_gravlen
pid=$(gravlen_pid)
t kill-server
gone() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 2 gone || fail "gravlen outlived its terminal"
pass "hang-up ends gravlen"

#!/usr/bin/env bash
# Too little memory (ulimit -v), wherever it runs out (a worker thread's stack, a read buffer, the
# rows of a refresh): the end is a normal run or "Error: ..." with status 1 and the terminal put
# back, never an abort or a crash.
source "$(dirname "$0")/lib.sh" "$@"

start_pane 160 40

for kib in 12000 24000 40000 50000 64000; do
    start_limited "-v $kib"
    wait_until 10 running_or_ended || fail "neither a screen nor an end under ulimit -v $kib"
    if ! ended; then
        sleep 0.5
        keys q
    fi
    wait_until 5 ended || fail "gravlen did not end under ulimit -v $kib"
    # gravlen may have run out of memory just before the q: then the shell has it, half a line.
    keys C-u
    status=$(screen | grep -o "EXIT$RUN=[0-9]*" | cut -d= -f2)
    case "$status" in
        0) ;;
        1) screen_has "Error: " || fail "status 1 without 'Error: ...' under ulimit -v $kib" ;;
        *) fail "status $status under ulimit -v $kib: $(screen | grep -E 'terminate|what|Error' | head -n2)" ;;
    esac
    expect_terminal_restored
    pass "ulimit -v $kib: status $status, terminal restored"
    t send-keys -t "$SESSION" -l "clear" && t send-keys -t "$SESSION" C-j
done


#!/usr/bin/env bash
# Input that is not the user's keys: mouse reports from a terminal another program left in mouse
# mode never drive gravlen, and keys still unread when a signal ends it never reach the shell.
source "$(dirname "$0")/lib.sh" "$@"

start_pane 160 40
hex() { t send-keys -t "$SESSION" -H "$@"; }  # raw bytes, as the terminal would send them

start_gravlen_wrapped -i 200
before=$(footer)
# X10 reports: ESC [ M, then button, column and row as 32 + value. Column 81 is 'q', 80 'p'
# (pause), 67 'c' (sort), 9 Tab; a report read as keys would quit, pause, sort or move focus.
hex 1b 5b 4d 20 71 21   # press at column 81
hex 1b 5b 4d 23 70 63   # release at column 80, row 67
hex 1b 5b 4d 60 09 72   # wheel up at column 9 (Tab)
# SGR and urxvt reports of the same clicks.
hex 1b 5b 3c 30 3b 38 31 3b 35 4d 1b 5b 3c 30 3b 38 31 3b 35 6d
hex 1b 5b 33 32 3b 38 31 3b 35 4d
sleep 0.6
pid=$(gravlen_pid || true)
[[ -n "$pid" ]] || fail "gravlen ended on mouse reports"
[[ "$(footer)" == "$before" ]] || fail "mouse reports changed the focus: '$(footer)'"
! header_has "[PAUSED]" || fail "mouse reports paused the screen"
screen_has "Processes [CPU▼]" || fail "mouse reports changed the sort: $(screen | grep -o 'Processes \[[^]]*\]')"
keys q
expect_exit 0
pass "mouse reports (X10, SGR, urxvt) are not read as keys"

# Keys typed while gravlen cannot read them (stopped here), then SIGTERM: discarded on the way out.
start_gravlen_wrapped
pid=$(gravlen_pid || true)
kill -s STOP "$pid"
t send-keys -t "$SESSION" -l "echo LEAKED"
keys C-j
sleep 0.2
kill -s TERM "$pid"
kill -s CONT "$pid"
expect_exit 143
sleep 0.3
! screen_has "LEAKED" || fail "keys typed before SIGTERM reached the shell"
pass "keys pending at SIGTERM do not reach the shell"

#!/usr/bin/env bash
# Input that is not the user's keys: mouse reports from a terminal another program left in mouse
# mode never drive gravlen, and keys still unread when a signal ends it never reach the shell.
# Keys from a terminal left reporting every key as an escape code mean what they mean without it.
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

# The CSI-u encoding: Shift+q (plain, with the shifted key, with the text) and Shift+c are the
# upper-case letters, which do nothing; Ctrl+q quits, as its legacy byte 0x11 does.
start_gravlen_wrapped -i 200
printf -v shifted '\e[113;2u\e[113:81;2u\e[113;2;81u\e[99;2u'
t send-keys -t "$SESSION" -l "$shifted"
sleep 0.6
[[ -n "$(gravlen_pid || true)" ]] || fail "a CSI-u Shift+q quit"
screen_has "Processes [CPU▼]" || fail "a CSI-u Shift+c re-sorted: $(screen | grep -o 'Processes \[[^]]*\]')"
printf -v ctrl_q '\e[113;5u'
t send-keys -t "$SESSION" -l "$ctrl_q"
expect_exit 0
pass "CSI-u Shift+q and Shift+c do nothing, Ctrl+q quits"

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

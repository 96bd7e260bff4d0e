#!/usr/bin/env bash
# Odd environments at start: no usable TERM, a closed stderr, and standard streams that are not
# terminals in the ways test_cli.sh leaves out (a pipe with data, a file, /dev/null, closed).
source "$(dirname "$0")/lib.sh" "$@"

start_pane 120 30
t pipe-pane -o -t "$SESSION" "cat >>'$WORK/pane.log'"

# Not a terminal: refused with status 1 and "Error: " before anything is written.
printf 'q' >"$WORK/keys"
N=0
refused() {  # REDIRECTIONS: typed after the program name
    N=$((N + 1))
    type_line "'$GRAVLEN' $1 2>'$WORK/err$N'; echo \"R$N\"=\$?"
    wait_until 5 screen_has "R$N=" || fail "'$1': gravlen did not end"
    screen_has "R$N=1" || fail "'$1': $(screen | grep -o "R$N=[0-9]*")"
    grep -q "^Error: " "$WORK/err$N" || fail "'$1': stderr '$(cat "$WORK/err$N")'"
}
refused "<'$WORK/keys'"
type_line "printf q | '$GRAVLEN' 2>'$WORK/err-pipe'; echo \"RP\"=\$?"
wait_until 5 screen_has "RP=" || fail "stdin pipe: gravlen did not end"
screen_has "RP=1" && grep -q "^Error: " "$WORK/err-pipe" || fail "stdin pipe: $(cat "$WORK/err-pipe")"
refused "<&-"
refused ">/dev/null"
refused ">&-"
expect_terminal_restored
t pipe-pane -t "$SESSION"
! grep -q $'\x1b' "$WORK/pane.log" || fail "an escape sequence reached the terminal: $(od -c "$WORK/pane.log" | head)"
pass "stdin from a file, a pipe or closed, stdout to /dev/null or closed: refused, no escape byte"

# Runs fully whatever TERM says (or when stderr is closed): it writes only the sequences it
# knows and asks nothing of terminfo. Each run: the screen, a key, quit, the terminal back.
run_env() {  # PREFIX, SUFFIX around the program name
    RUN=$((RUN + 1))
    type_line "$1 '$GRAVLEN' $2; echo \"EXIT$RUN\"=\$?"
    wait_until 10 running || fail "'$1 $2': gravlen did not show its screen"
    screen_has "┌CPU" || screen_has "Processes [" || fail "'$1 $2': no panels"
    keys Tab
    wait_until 3 footer_has "focus:summary" || fail "'$1 $2': Tab not answered: '$(footer)'"
    keys q
    expect_exit 0
}
run_env "env -u TERM" ""
run_env "TERM=dumb" ""
run_env "TERM=no-such-terminal" ""
run_env "env LC_ALL=C LANG=C" ""
run_env "" "2>&-"
pass "TERM unset, dumb or unknown, a C locale, stderr closed: runs and quits cleanly"

# A terminal that reports no size at all (0 rows, 0 columns, as serial lines do): nothing to
# draw, but keys still work, and the first real size gives a whole frame.
RUN=$((RUN + 1))
type_line "stty rows 0 cols 0; '$GRAVLEN' -i 200; echo \"EXIT$RUN\"=\$?"
modes_running() { [[ "$(pane_modes)" == "1 0" ]]; }
wait_until 10 modes_running || fail "0x0: gravlen did not start: $(pane_modes)"
keys Tab
sleep 0.5  # a few refreshes at 0x0
pid=$(gravlen_pid)
[[ -n "$pid" ]] || fail "0x0: gravlen ended"
t resize-window -t "$SESSION" -x 150 -y 40
keys Tab
wait_until 3 footer_has "focus:proc" || fail "0x0 then 150x40: '$(footer)'"
running || fail "0x0 then 150x40: header '$(header)'"
keys q
expect_exit 0
pass "a terminal of size 0x0"

# Bytes from the terminal that are no key of ours: mouse and focus reports, unknown and modified
# keys, terminal replies, invalid or cut UTF-8, C0 and C1 controls, an overlong sequence. None
# may change the state, and the key sent right after each must still be read.
start_gravlen -i 200
hex() { printf '%s' "$1" | od -An -tx1 | tr -s ' \n' '  '; }
GARBAGE=(
    $'\e[<0;10;10M' $'\e[<64;3;3m' $'\e[I' $'\e[O' $'\e[99~' $'\e[1;5P' $'\eOP' $'\e[?62;22c'
    $'\e[12;40R' $'\xff\xfe\xc3' $'\x9b' $'\x00' $'\x01\x02\x7f' $'\e['"$(printf '1;%.0s' $(seq 300))"'A'
    $'\xe2\x82' $'\xf0\x9f\x98\x80' $'\xc3\xa9' ZQXW
)
state_unchanged() {
    header_has "refresh:200ms" && ! header_has "[PAUSED]" && screen_has "Processes [CPU▼]" &&
        screen_has "Disk [filtered]" && ! screen_has "┌Details"
}
focus=proc
for bytes in "${GARBAGE[@]}"; do
    t send-keys -t "$SESSION" -H $(hex "$bytes") 09  # then Tab
    [[ $focus == proc ]] && focus=summary || focus=proc
    wait_until 3 footer_has "focus:$focus" || fail "$(printf %q "$bytes") then Tab: '$(footer)'"
    state_unchanged || fail "$(printf %q "$bytes") changed the state: '$(header)'"
done
keys q
expect_exit 0
pass "${#GARBAGE[@]} kinds of input garbage ignored, the next key read"

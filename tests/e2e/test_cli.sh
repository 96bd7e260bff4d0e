#!/usr/bin/env bash
# Help and command-line errors, and refusing to run without a terminal: no escape byte ever written.
source "$(dirname "$0")/lib.sh" "$@"

no_escape() { ! grep -q $'\x1b' "$1"; }

status=0; "$GRAVLEN" --help >"$WORK/out" 2>"$WORK/err" </dev/null || status=$?
((status == 0)) || fail "--help exit $status"
head -n1 "$WORK/out" | grep -qx "A lightweight TUI resource monitor" || fail "help: $(cat "$WORK/out")"
grep -qx "Usage: gravlen \[OPTIONS\]" "$WORK/out" || fail "help usage line: $(cat "$WORK/out")"
[[ ! -s "$WORK/err" ]] && no_escape "$WORK/out" || fail "help wrote to stderr or an escape byte"
status=0; "$GRAVLEN" --help >/dev/full 2>"$WORK/err" || status=$?
((status == 1)) && grep -q "^Error: " "$WORK/err" || fail "help into a full device: exit $status"
pass "help"

for args in "--bogus" "-i 100" "-i abc" "-i" "--interval-ms=" "-i 300 -i 400"; do
    status=0; "$GRAVLEN" $args >"$WORK/out" 2>"$WORK/err" </dev/null || status=$?
    ((status == 2)) || fail "'$args' exit $status"
    [[ ! -s "$WORK/out" ]] || fail "'$args' wrote to stdout"
    grep -q "For more information, try '--help'." "$WORK/err" || fail "'$args': $(cat "$WORK/err")"
    no_escape "$WORK/err" || fail "'$args' wrote an escape byte"
done
grep -qF "invalid value '100' for '--interval-ms <INTERVAL_MS>': 100 is not in 200..=5000" <("$GRAVLEN" -i 100 2>&1) ||
    fail "range message"
pass "bad command lines exit 2"

# Without a terminal on both sides gravlen refuses before touching anything.
status=0; "$GRAVLEN" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
((status == 1)) || fail "no terminal: exit $status"
grep -q "^Error: " "$WORK/err" && [[ ! -s "$WORK/out" ]] || fail "no terminal: $(cat "$WORK/err")"

start_pane 100 30
t pipe-pane -o -t "$SESSION" "cat >>'$WORK/pane.log'"  # every byte the pane's programs write
type_line "'$GRAVLEN' </dev/null; echo \"A\"=\$?"
wait_until 5 screen_has "A=1" || fail "stdin /dev/null: $(screen)"
screen_has "Error: standard input is not a terminal" || fail "stdin /dev/null message"
type_line "{ '$GRAVLEN'; echo \"B\"=\$? >&2; } | cat"
wait_until 5 screen_has "B=1" || fail "stdout pipe: $(screen)"
screen_has "Error: standard output is not a terminal" || fail "stdout pipe message"
type_line "'$GRAVLEN' >'$WORK/out2'; echo \"C\"=\$?"
wait_until 5 screen_has "C=1" || fail "stdout file: $(screen)"
[[ ! -s "$WORK/out2" ]] || fail "stdout file got bytes"
expect_terminal_restored
t pipe-pane -t "$SESSION"
no_escape "$WORK/pane.log" || fail "an escape sequence reached the terminal: $(od -c "$WORK/pane.log" | head)"
pass "no terminal, no escape bytes"

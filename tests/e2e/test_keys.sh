#!/usr/bin/env bash
# Pause, the interval keys and the focus switch, as the screen shows them.
source "$(dirname "$0")/lib.sh" "$@"

start_pane 160 50
start_gravlen

keys Space
wait_until 2 header_has "  [PAUSED]" || fail "no paused marker: '$(header)'"
header | grep -q '  \[PAUSED\]$' || fail "paused marker not at the end: '$(header)'"
frozen=$(header)
sleep 2.2
[[ "$(header)" == "$frozen" ]] || fail "header changed while paused: '$frozen' -> '$(header)'"
keys Space
unpaused() { ! header_has "[PAUSED]"; }
wait_until 2 unpaused || fail "still paused: '$(header)'"
moved() { [[ "$(header)" != "$frozen" ]] && ! header_has "[PAUSED]"; }
wait_until 3 moved || fail "header did not update after un-pausing"
pass "space pauses and freezes the header"

keys +
wait_until 2 header_has "refresh:1200ms" || fail "+ did not raise the interval: '$(header)'"
keys -
wait_until 2 header_has "refresh:1000ms" || fail "- did not lower the interval: '$(header)'"
keys = 
wait_until 2 header_has "refresh:1200ms" || fail "= did not raise the interval: '$(header)'"
pass "interval keys"

# Focus shows in the footer and in the process table's border colour (cyan, then dark gray).
CYAN=$'\e[38;5;6m' DARK_GRAY=$'\e[38;5;8m'
footer_has "focus:proc" || fail "footer '$(footer)'"
[[ "$(line_with_colours "Processes [")" == "$CYAN"* ]] || fail "table border not cyan in process focus"
keys Tab
wait_until 2 footer_has "focus:summary" || fail "Tab did not move the focus: '$(footer)'"
border_dark() { [[ "$(line_with_colours "Processes [")" == "$DARK_GRAY"* ]]; }
wait_until 2 border_dark || fail "table border not dark gray in summary focus: $(line_with_colours "Processes [" | cat -v)"
keys p  # in the summary focus p pauses
wait_until 2 header_has "  [PAUSED]" || fail "p in summary focus did not pause"
keys Tab
wait_until 2 footer_has "focus:proc" || fail "Tab did not move the focus back: '$(footer)'"
pass "focus switch"

keys q
expect_exit 0
pass "quit after keys"

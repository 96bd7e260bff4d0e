#!/usr/bin/env bash
# Odd terminal sizes, at start and by resizing while running: no crash, and the first frame after
# a key fits the new size exactly.
source "$(dirname "$0")/lib.sh" "$@"

HOST=$(cat /proc/sys/kernel/hostname)
FOOTER="q quit | p/space pause | +/- interval | Tab focus | c/m/p sort | r reverse | d details | f fs-filter | focus:"

# The screen's lines, trailing blanks kept, and helpers over them in cells.
capture() { t capture-pane -p -N -t "$SESSION"; }
widths() { perl -CSD -ne 'chomp; my $w = 0; $w += /\p{EA=W}|\p{EA=F}/ ? 2 : 1 for split //; print "$w\n"'; }
# Cells FROM.. of line N (ASCII and box characters only, one cell each).
cells_from() { capture | sed -n "$1p" | perl -CSD -ne "chomp; print substr(\$_, $2), \"\\n\""; }
trimmed() { sed 's/ *$//'; }
cut_to() { printf '%s' "${1:0:$2}" | trimmed; }

# The frame fits W x H with the focus shown; prints what is wrong, if anything.
frame_problem() {
    local w=$1 h=$2 focus=$3 n line
    capture >"$WORK/cap"
    n=$(wc -l <"$WORK/cap")
    ((n == h)) || { echo "$n lines"; return; }
    while read -r line; do ((line <= w)) || { echo "a line of $line cells"; return; }; done < <(widths <"$WORK/cap")
    if ((h >= 10)); then
        # The at-least 8 rows of the body leave room for a header and a footer.
        line=$(sed -n "${h}p" "$WORK/cap" | trimmed)
        [[ "$line" == "$(cut_to "$FOOTER$focus" "$w")" ]] || { echo "footer '$line'"; return; }
        [[ "$(sed -n 1p "$WORK/cap" | trimmed)" == "$(cut_to "$HOST" "$w")"* ]] || { echo "header"; return; }
        ((w < 80)) || header_ok || { echo "header '$(header)'"; return; }
    else
        # Fewer rows than the body's minimum: the body takes them all, no header, no footer.
        ! grep -q "q quit\|refresh:" "$WORK/cap" || { echo "header or footer shown"; return; }
    fi
    local top=$((h >= 10 ? 2 : 1))
    if ((w < 120)); then
        line=$(sed -n "${top}p" "$WORK/cap" | trimmed)
        [[ "$line" == "$(cut_to "RX " "$w")"* ]] || { echo "no compact status line: '$line'"; return; }
    else
        [[ "$(cells_from "$top" $((w - 34)))" == "┌GPU"* ]] || { echo "no GPU panel at $((w - 34))"; return; }
        ! sed -n "${top}p" "$WORK/cap" | grep -q "^RX " || { echo "compact line in the wide layout"; return; }
    fi
    if ((h >= 30)); then grep -q "Processes \[" "$WORK/cap" || { echo "no process table"; return; }; fi
}
frame_fits() { [[ -z "$(frame_problem "$@")" ]]; }

FOCUS=proc
# Tab, then the next frame must fit the pane as it now is.
tab_and_check() {
    local w=$1 h=$2
    [[ "$FOCUS" == proc ]] && FOCUS=summary || FOCUS=proc
    keys Tab
    wait_until 3 frame_fits "$w" "$h" "$FOCUS" || fail "${w}x$h: $(frame_problem "$w" "$h" "$FOCUS")"
    kill -0 "$PID" 2>/dev/null || fail "${w}x$h: gravlen died"
}

# The shell starts at a size where its prompt shows; gravlen then starts in the resized pane.
# Its exit status goes to a file, since at 1x1 nothing of the shell's output can be read.
start_at() {
    local w=$1 h=$2
    local old="$SESSION"
    SESSION="e2e$((RUN + 1))"  # a fresh pane; the old session keeps the server up until then
    start_pane 80 24
    t kill-session -t "=$old" 2>/dev/null || true
    t resize-window -t "$SESSION" -x "$w" -y "$h"
    RUN=$((RUN + 1))
    type_line "'$GRAVLEN' -i 200; echo \$? >'$WORK/status$RUN'"
    wait_until 10 modes_alternate || fail "${w}x$h: gravlen did not start: $(pane_modes)"
    PID=$(gravlen_pid)
    [[ -n "$PID" ]] || fail "${w}x$h: no gravlen process"
    FOCUS=proc
}
modes_alternate() { [[ "$(pane_modes)" == "1 0" ]]; }
quit_and_check() {
    keys q
    wait_until 5 test -s "$WORK/status$RUN" || fail "gravlen did not end"
    [[ "$(cat "$WORK/status$RUN")" == 0 ]] || fail "exit status $(cat "$WORK/status$RUN")"
    t resize-window -t "$SESSION" -x 80 -y 24  # room to read the shell's answers
    expect_terminal_restored
}

for size in 1x1 2x2 10x5 20x5 119x30 120x30 300x100; do
    w=${size%x*} h=${size#*x}
    start_at "$w" "$h"
    wait_until 5 frame_fits "$w" "$h" proc || fail "$size at start: $(frame_problem "$w" "$h" proc)"
    tab_and_check "$w" "$h"
    quit_and_check
    pass "started at $size"
done

# One run through every size and back, resized while it runs; each resize is followed by a
# key, since a resize alone draws nothing.
start_at 120 30
for size in 119x30 300x100 1x1 120x30 2x2 20x5 10x5 1000x300 119x30 1x1 120x30; do
    w=${size%x*} h=${size#*x}
    t resize-window -t "$SESSION" -x "$w" -y "$h"
    tab_and_check "$w" "$h"
done
pass "resized through every size while running"

# A storm of resizes, faster than the frames, then one key: the frame fits the last size.
for ((i = 0; i < 60; i++)); do t resize-window -t "$SESSION" -x $((1 + i * 37 % 300)) -y $((1 + i * 13 % 100)); done
t resize-window -t "$SESSION" -x 137 -y 41
tab_and_check 137 41
pass "60 resizes in a row"
quit_and_check

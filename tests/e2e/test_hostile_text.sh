#!/usr/bin/env bash
# Process names and arguments are written by whoever runs a process: none of their bytes may
# reach the terminal as a control sequence, and wide or very long texts must not shift the grid.
source "$(dirname "$0")/lib.sh" "$@"

SLEEP="$(command -v sleep)"
KIDS=()
kill_kids() { ((${#KIDS[@]} == 0)) || kill "${KIDS[@]}" 2>/dev/null || true; }
trap 'kill_kids; cleanup' EXIT

# Runs sleep with the given argv[0], which becomes the start of /proc/PID/cmdline.
spawn_named() {
    perl -e 'exec { $ARGV[0] } @ARGV[1 .. $#ARGV] or die "exec: $!"' "$SLEEP" "$1" 1000 &
    KIDS+=($!)
}

# argv[0] as written, and the text the table must show for it: every control byte and every
# invalid UTF-8 byte becomes one U+FFFD, and nothing else changes.
R=$'\xef\xbf\xbd'
HOSTILE=(
    $'H1\e]2;pwned\a'             "H1${R}]2;pwned${R}"
    $'H2\e]52;c;aGVsbG8=\a'       "H2${R}]52;c;aGVsbG8=${R}"
    $'H3\e[2J\e[H'                "H3${R}[2J${R}[H"
    $'H4\e[10;10HX'               "H4${R}[10;10HX"
    $'H5\x9b2J'                   "H5${R}2J"
    $'H6\xc2\x9b31m\xc2\x9d0;t'   "H6${R}31m${R}0;t"
    $'H7\a\b\rcr\t\n\x7f.'        "H7${R}${R}${R}cr${R}${R}${R}."
    $'H8\xff\xfe\xc3('            "H8${R}${R}${R}("
    $'H9\e]0;title\e\\'           "H9${R}]0;title${R}\\"
)

start_pane 200 50
t set-option -g set-clipboard on  # so an OSC 52 that got through would show as a paste buffer
t pipe-pane -o -t "$SESSION" "cat >>'$WORK/pane.log'"
title_before=$(t display -p -t "$SESSION" '#{pane_title}')

# pid -> a text its table row and its details must show.
declare -A SHOWN
for ((i = 0; i < ${#HOSTILE[@]}; i += 2)); do
    spawn_named "${HOSTILE[i]}"
    SHOWN[$!]="${HOSTILE[i + 1]} 1000"
done
CJK_WORD="日本語のコマンド"
CJK="$CJK_WORD$CJK_WORD$CJK_WORD$CJK_WORD"  # 32 wide characters: 64 cells, cut to 30 characters
spawn_named "$CJK"
CJK_PID=$!
SHOWN[$!]="$CJK_WORD$CJK_WORD"
# 100 KiB of arguments, in words, so the details pane wraps them.
spawn_named "LONG$(printf ' word%05d' $(seq 1 10240))"
LONG_PID=$!
SHOWN[$!]="LONG word00001 word00002"
# A zombie keeps its name but loses its arguments, so the table shows the name itself.
perl -e 'if (!fork) { open my $f, ">", "/proc/self/comm" or die; print $f $ARGV[0]; close $f; exit 0 }
         sleep 1000' $'Z\e]2;zz\a) (\e[J' &
KIDS+=($!)
zombie_of() { ps -o pid=,stat= --ppid "$1" | awk '$2 ~ /^Z/ { print $1 }'; }
has_zombie() { [[ -n "$(zombie_of "$1")" ]]; }
wait_until 5 has_zombie $! || fail "no zombie"
SHOWN[$(zombie_of $!)]="Z${R}]2;zz${R}) (${R}[J"

execd() {  # every sleep started above runs sleep now, not the perl that starts it
    local kid
    for kid in "${!SHOWN[@]}"; do [[ "$(cat "/proc/$kid/comm" 2>/dev/null)" != perl ]] || return 1; done
}
wait_until 5 execd || fail "the processes did not start"
start_gravlen -i 500  # after the processes above, so its first snapshot holds them all
keys p r d  # newest first, details shown
keys Space  # then freeze the rows: the checks below walk the table
wait_until 3 header_has "[PAUSED]" || fail "did not pause"

# The screen as cells: a wide character takes two, the second written "_"; marks join the cell
# before them. Prints each line's width, then the characters at the given cells ("?" past the end).
grid() {
    perl -CSD -Mutf8 -e '
        my @cols = @ARGV;
        while (my $line = <STDIN>) {
            chomp $line;
            my @cells;
            for my $ch (split //, $line) {
                if ($ch =~ /\p{Mn}|\p{Me}/ && @cells) { $cells[-1] .= $ch; next }
                push @cells, $ch;
                push @cells, "_" if $ch =~ /\p{EA=W}|\p{EA=F}/;
            }
            print join(" ", scalar(@cells), map { $_ < @cells ? $cells[$_] : "?" } @cols), "\n";
        }' "$@"
}
# The text of cells FROM to TO (inclusive) of every line.
cells() {
    perl -CSD -Mutf8 -e '
        my ($from, $to) = @ARGV;
        while (my $line = <STDIN>) {
            chomp $line;
            my @cells;
            for my $ch (split //, $line) {
                push @cells, $ch;
                push @cells, "" if $ch =~ /\p{EA=W}|\p{EA=F}/;
            }
            push @cells, " " while @cells <= $to;
            print join("", @cells[$from .. $to]), "\n";
        }' "$@"
}
capture() { t capture-pane -p -N -t "$SESSION"; }

# Every line from FIRST to LAST must be exactly WIDTH cells with a box border at each COL;
# no line may be wider than the pane.
expect_borders() {
    local width=$1 first=$2 last=$3
    shift 3
    local n=0 line cols
    capture >"$WORK/cap"
    while read -r line; do
        n=$((n + 1))
        cols=${line%% *}
        ((cols <= width)) || fail "line $n is $cols cells wide: $(sed -n "${n}p" "$WORK/cap")"
        ((n >= first && n <= last)) || continue
        ((cols == width)) || fail "line $n is $cols cells wide, not $width: $(sed -n "${n}p" "$WORK/cap")"
        [[ "${line#* }" =~ ^([┌├│└]\ [┐┤│┘]\ ?)+$ ]] ||
            fail "line $n: cells $* hold '${line#* }': $(sed -n "${n}p" "$WORK/cap")"
    done < <(grid "$@" <"$WORK/cap")
}

expect_frame() {
    header_ok || fail "header moved: '$(header)'"
    footer_has "q quit | p/space pause" || fail "footer moved: '$(footer)'"
    [[ "$(t display -p -t "$SESSION" '#{pane_title}')" == "$title_before" ]] ||
        fail "pane title changed to '$(t display -p -t "$SESSION" '#{pane_title}')'"
    [[ -z "$(t list-buffers)" ]] || fail "a clipboard buffer was set: $(t list-buffers)"
}

# Moves the selection to the row of a pid. The rows are frozen and ordered by pid, largest
# first, so the live task list tells roughly how far away it is; repeat until it is there.
selected_pid() { "$DETAILS" | sed -n 's/^│pid \([0-9]*\) .*/\1/p' | head -n1; }
rows_between() {  # tasks with from < id <= to, negated when to < from
    perl -e 'my ($from, $to) = @ARGV; my $sign = 1;
        ($from, $to, $sign) = ($to, $from, -1) if $to < $from;
        my $n = 0;
        for my $t (map { m{/(\d+)$} ? $1 : () } glob "/proc/[0-9]*/task/[0-9]*") {
            $n++ if $t > $from && $t <= $to;
        }
        print $sign * ($n || 1), "\n"' "$@"
}
# Keys are answered in order, so once a switch of the disk list sent after them shows, every one
# of them has been drawn; the second switch puts the list back.
settle() {
    keys f
    wait_until 3 screen_has "Disk [all]" || fail "f not answered"
    keys f
    wait_until 3 screen_has "Disk [filtered]" || fail "f not answered"
}
# The line of the screen holding the table row of a pid, when it is shown.
row_line() { screen | grep -nE "^│ *$1 " | head -n1 | cut -d: -f1 || true; }
select_pid() {
    local target=$1 tries=0 at d from to
    while :; do
        at=$(selected_pid)
        [[ "$at" == "$target" ]] && return 0
        ((++tries <= 12)) || fail "could not select pid $target (at '$at')"
        from=$(row_line "${at:-x}") to=$(row_line "$target")
        if [[ -n "$from" && -n "$to" ]]; then
            d=$((to - from))  # both on screen: exact
        else
            d=$(rows_between "$target" "${at:-0}")
        fi
        if ((d > 0)); then
            ((d / 10 == 0)) || keys -N $((d / 10)) PageDown
            ((d % 10 == 0)) || keys -N $((d % 10)) Down
        else
            ((-d / 10 == 0)) || keys -N $((-d / 10)) PageUp
            ((-d % 10 == 0)) || keys -N $((-d % 10)) Up
        fi
        settle
    done
}
# The selected row of the table, as text.
selected_row() { screen | grep -E "^│ *$1 " | head -n1; }

# Wide layout: table 166 columns, details on the right.
wide_details() { capture | cells 166 199; }
DETAILS=wide_details
expect_frame
expect_borders 200 2 49 0 165 166 199
for kid in "${!SHOWN[@]}"; do
    select_pid "$kid"
    expect_frame
    expect_borders 200 2 49 0 165 166 199
    selected_row "$kid" | grep -qF -- "${SHOWN[$kid]}" || fail "row of $kid does not show '${SHOWN[$kid]}'"
    "$DETAILS" | grep -A1 -F "│cmd:" | grep -qF -- "${SHOWN[$kid]}" ||
        fail "details of $kid do not show '${SHOWN[$kid]}'"
done
pass "control bytes shown as U+FFFD in rows and details"
select_pid "$LONG_PID"
wide_details | grep -qF "│word00012 word00013 word00014 " || fail "the long command did not wrap in the details pane"
select_pid "$CJK_PID"
selected_row "$CJK_PID" | grep -qF " $CJK_WORD$CJK_WORD$CJK_WORD日本語のコ~ " || fail "wide command not cut to 30 characters"
pass "200x50: borders in place with wide, hostile and 100 KiB commands in table and details"

# Narrow layout: 7 columns and a COMMAND column of 51 cells (48 to 98), which cuts the wide text
# between two characters and leaves its last cell blank.
t resize-window -t "$SESSION" -x 100 -y 50
settle  # a resize alone draws nothing
narrow_details() { capture | sed -n 42,49p; }
DETAILS=narrow_details
select_pid "$CJK_PID"
expect_frame
# Line 2 starts with the compact status line over the CPU panel's corner.
expect_borders 100 3 49 0 99
selected_row "$CJK_PID" | cells 48 99 | grep -qxF "$CJK_WORD$CJK_WORD$CJK_WORD日 │" ||
    fail "the wide command is not cut at its column: $(selected_row "$CJK_PID")"
pass "100x50: borders in place, wide text cut at its column"

keys q
expect_exit 0
t pipe-pane -t "$SESSION"
# Of every byte the pane got, only CSI sequences may start with ESC, and all of it is UTF-8.
perl -0777 -ne 'utf8::decode($_) or exit 2; exit 1 if /\e[^\[]|[\x07\x08\x{80}-\x{9f}]/' "$WORK/pane.log" ||
    fail "a control byte from a process name reached the terminal"
pass "no OSC, BEL, C1 or invalid byte written"

#!/usr/bin/env bash
# The process table at three sizes: box, header, columns and a full window of rows; the ordering
# keys re-sort at once; the selection keys move the highlight and the window follows it; in the
# summary focus those keys change nothing.
source "$(dirname "$0")/lib.sh" "$@"

# Reads the table into TOP X W H, HEADER, ROWS (one line per row, cells tab-separated), failing
# on any cell that is not of its column's form.
read_table() {
    local out
    out=$(proc_table)
    [[ "$out" != nobox ]] || fail "$SIZE: no process table"
    read -r _ TOP X W H <<<"$(sed -n 1p <<<"$out")"
    HEADER=$(sed -n 's/^header //p' <<<"$out" | sed 's/ *$//')
    ROWS=$(sed -n 's/^row //p' <<<"$out")
    local bad
    bad=$(grep '^bad ' <<<"$out" || true)
    [[ -z "$bad" ]] || fail "$SIZE: malformed rows: $bad"
}
column() { cut -f"$1" <<<"$ROWS"; }
title() { cells_at "$TOP" $((X + 1)) "$W" | sed 's/─*$//'; }
title_is() { [[ "$(title)" == "$1" ]]; }

# Numbers of a column in order, checked by a perl comparison of each with the next.
ordered() {
    local col=$1 cmp=$2
    column "$col" | perl -ne 'BEGIN { %m = (B => 1, KiB => 2**10, MiB => 2**20, GiB => 2**30, TiB => 2**40) }
        chomp; $_ = $1 * $m{$2} if /^([0-9.]+)(B|KiB|MiB|GiB|TiB)$/;
        if (defined $p) { my ($a, $b) = ($p, $_); exit 1 unless ('"$cmp"') } $p = $_;'
}

# The header row as it should read: each text from its column's left edge, the sort marker on one.
# The PID column holds the highest pid the kernel hands out (pid_max - 1), never fewer than 6 cells.
PID_W=$(perl -e 'my $d = length(shift() - 1); print $d < 6 ? 6 : $d' "$(cat /proc/sys/kernel/pid_max)")
expected_header() {
    local marker=$1 user=$2
    perl -CSDA -Mutf8 -e 'my ($key, $user, $p) = @ARGV; my @h = ("PID", "CPU%", "MEM%", "RSS", "STATE");
        push @h, "USER" if $user; push @h, "COMMAND";
        my %i = (PID => 0, CPU => 1, MEM => 2); my ($k, $m) = $key =~ /^(\w+)(.)$/;
        $h[$i{$k}] .= $m;
        my @at = map { $_ ? $_ + $p - 6 : 0 } ($user ? (0, 7, 14, 21, 31, 38, 47) : (0, 7, 14, 21, 31, 38));
        my $s = ""; for my $j (0 .. $#h) { $s .= " " x ($at[$j] - length $s); $s .= $h[$j] } print "$s\n"' \
        "$marker" "$user" "$PID_W"
}

# After a key that must change the screen: wait for the new frame, then read it.
press_and_read() {
    local before
    before=$(screen_colours)
    keys "$1"
    wait_until 2 screen_settled_from "$before" || fail "$SIZE: '$1' drew nothing"
    read_table
}

check_sort() {
    local key=$1 marker=$2 col=$3 cmp=$4 what=$5
    press_and_read "$key"
    [[ "$(title)" == "Processes [$marker]" ]] || fail "$SIZE: after '$key' the title is '$(title)'"
    [[ "$HEADER" == "$(expected_header "$marker" "$USER_COL")" ]] || fail "$SIZE: after '$key' the header is '$HEADER'"
    ordered "$col" "$cmp" || fail "$SIZE: after '$key' the $what column is not in order: $(column "$col" | paste -sd' ')"
}

# Selection model: s the selected index, the window centred on it but kept within the rows.
SEL=0
window_start() {
    local v=$((H - 1)) start=$((SEL - (H - 1) / 2))
    ((start >= 0)) || start=0
    ((start + v <= N)) || start=$((N - v))
    ((start >= 0)) || start=0
    echo "$start"
}
declare -A PID_AT  # index in the ordered list -> pid, from every frame seen
check_selection() {
    local what=$1 hl start idx cells black r=0 pid
    hl=$(table_highlights "$TOP" "$X" "$W" "$H")
    [[ $(wc -l <<<"$hl") == 1 && -n "$hl" ]] || fail "$SIZE: $what: not exactly one highlighted row: '$hl'"
    read -r idx cells black <<<"$hl"
    start=$(window_start)
    ((idx == SEL - start)) || fail "$SIZE: $what: highlight on visible row $idx, expected $((SEL - start)) (selected $SEL)"
    ((cells == W)) || fail "$SIZE: $what: highlight covers $cells cells of $W"
    ((black == 1)) || fail "$SIZE: $what: highlighted text not black"
    # The same index shows the same process in every frame, so the window sits where it should.
    while read -r pid; do
        if [[ -n "${PID_AT[$((start + r))]:-}" ]]; then
            [[ "${PID_AT[$((start + r))]}" == "$pid" ]] ||
                fail "$SIZE: $what: row $((start + r)) shows pid $pid, before ${PID_AT[$((start + r))]}"
        fi
        PID_AT[$((start + r))]=$pid
        r=$((r + 1))
    done < <(column 1)
}
move() {
    local key=$1 step=$2 old=$SEL
    SEL=$((SEL + step))
    ((SEL >= 0)) || SEL=0
    ((SEL <= N - 1)) || SEL=$((N - 1))
    if ((SEL == old)); then
        keys "$key"  # saturated: nothing may change, checked against the same frame
        sleep 0.2
        read_table
    else
        press_and_read "$key"
    fi
    check_selection "$key to $SEL"
}

for size in 80x24 100x40 200x50; do
    SIZE=$size w=${size%x*} h=${size#*x}
    t resize-window -t "$SESSION" -x "$w" -y "$h" 2>/dev/null || start_pane "$w" "$h"
    start_gravlen
    keys Space
    wait_until 2 header_has "[PAUSED]" || fail "$SIZE: Space did not pause"
    sleep 0.1
    read_table
    N=$(header | sed -E 's/.*procs:([0-9]+).*/\1/')

    # Geometry: the process area of the layout, the box's inner width, a full window of rows.
    body=$((h - 2)) q=$(((h - 2) / 4))
    cpu=$((q < 6 ? 6 : q > 12 ? 12 : q)) mem=$((q < 7 ? 7 : q > 10 ? 10 : q))
    left=$((w >= 120 ? w - 34 : w))
    ((TOP == 2 + cpu + mem && X == 0 && W == left - 2 && H == body - cpu - mem - 2)) ||
        fail "$SIZE: table box at line $TOP, column $X, inner ${W}x$H"
    USER_COL=$((W >= 90 ? 1 : 0))
    [[ "$(title)" == "Processes [CPU▼]" ]] || fail "$SIZE: title '$(title)'"
    [[ "$HEADER" == "$(expected_header "CPU▼" "$USER_COL")" ]] || fail "$SIZE: header '$HEADER'"
    shown=$(wc -l <<<"$ROWS") want=$((N < H - 1 ? N : H - 1))
    ((shown == want)) || fail "$SIZE: $shown rows shown, expected $want of $N"
    ordered 2 '$a >= $b' || fail "$SIZE: CPU% not in order at start: $(column 2 | paste -sd' ')"
    pass "$SIZE: box, header ($((6 + USER_COL)) columns), $shown rows, ordered by CPU"

    # Ordering keys, each re-sorting the held rows at once: no refresh can happen while paused.
    check_sort p "PID▲" 1 '$a < $b' PID
    check_sort r "PID▼" 1 '$a > $b' PID
    check_sort c "CPU▼" 2 '$a >= $b' CPU%
    check_sort m "MEM▼" 3 '$a >= $b' MEM%
    ordered 4 '$a >= $b' || fail "$SIZE: RSS not in order under MEM▼: $(column 4 | paste -sd' ')"
    pass "$SIZE: p, r, c, m re-sort at once"

    # Selection: order by PID so every row is told apart, then walk and check each frame.
    check_sort p "PID▲" 1 '$a < $b' PID
    SEL=0
    PID_AT=()
    check_selection "start"
    move Up -1
    move Down 1
    move Down 1
    move NPage 10
    move NPage 10
    move Up -1
    move PPage -10
    move PPage -10
    move PPage -10
    pass "$SIZE: Up, Down, PageDown, PageUp move the highlight and the window"

    # Summary focus: the same keys change nothing in the table; f shows they were all read.
    keys Tab
    dark() { [[ "$(line_with_colours "Processes [")" == $'\e[38;5;8m'* ]]; }
    wait_until 2 dark || fail "$SIZE: Tab did not move the focus"
    table_before=$(screen_colours | sed -n "$TOP,$((TOP + H + 1))p")
    for k in Down Up NPage PPage j k c m r; do keys "$k"; done
    keys f
    wait_until 2 screen_has "Disk [all]" || fail "$SIZE: f not answered in the summary focus"
    sleep 0.1
    [[ "$(screen_colours | sed -n "$TOP,$((TOP + H + 1))p")" == "$table_before" ]] ||
        fail "$SIZE: a table key changed the table in the summary focus"
    pass "$SIZE: table keys do nothing in the summary focus"

    keys q
    expect_exit 0
done

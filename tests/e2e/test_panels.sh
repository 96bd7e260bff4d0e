#!/usr/bin/env bash
# The summary panels against the machine: CPU gauge and per-core grid, memory and swap against
# /proc/meminfo, the root filesystem against df, the disk filter key, and the details pane.
source "$(dirname "$0")/lib.sh" "$@"

CORES=$(grep -c '^cpu[0-9]' /proc/stat)
meminfo() { awk -v k="$1:" '$1 == k { printf "%.0f\n", $2 * 1024 }' /proc/meminfo; }
MEM_TOTAL=$(meminfo MemTotal)
SWAP_TOTAL=$(meminfo SwapTotal)
# Writes MemTotal - MemAvailable to FILE every 20 ms until killed: memory moves fast while other
# tests run beside this one, so the figure held at the pause is judged against the whole window.
sample_mem_used() {
    while :; do
        awk '$1 == "MemTotal:" { t = $2 } $1 == "MemAvailable:" { a = $2 } END { printf "%.0f\n", (t - a) * 1024 }' \
            /proc/meminfo >>"$1"
        sleep 0.02
    done
}
# Prints "used total" of the gauge label "NAME  P%  USED/TOTAL" and fails on a malformed one.
gauge_figures() {
    local name=$1 line
    line=$(screen | grep -oE "$name +[0-9]+\.[0-9]%  [0-9.]+[KMGT]?i?B/[0-9.]+[KMGT]?i?B" | head -n1)
    [[ -n "$line" ]] || fail "$SIZE: no '$name' gauge label"
    [[ "$line" =~ ^$name\ +([0-9.]+)%\ \ ([^/]+)/(.+)$ ]] || fail "$SIZE: '$line'"
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
}
# The root filesystem's type, from the last mount on /.
ROOT_FS=$(awk '$2 == "/" { t = $3 } END { print t }' /proc/self/mounts)

for size in 100x40 160x50; do
    SIZE=$size w=${size%x*} h=${size#*x}
    t resize-window -t "$SESSION" -x "$w" -y "$h" 2>/dev/null || start_pane "$w" "$h"
    start_gravlen -i 200  # a short interval: the figures held at the pause are at most that old
    samples=$(mktemp)
    sample_mem_used "$samples" &
    sampler=$!
    sleep 0.3
    keys Space
    wait_until 2 header_has "[PAUSED]" || fail "$SIZE: Space did not pause"
    kill "$sampler"; wait "$sampler" 2>/dev/null || true
    read -r used_min used_max <<<"$(sort -n "$samples" | sed -n '1p;$p' | tr '\n' ' ')"
    rm -f "$samples"
    [[ -n "$used_max" ]] || used_max=$used_min
    sleep 0.1

    # CPU panel: the total gauge on its first inner row, then the cores column by column.
    body=$((h - 2)) left=$((w >= 120 ? w - 34 : w))
    q=$((body / 4))
    cpu_h=$((q < 6 ? 6 : q > 12 ? 12 : q))
    rows=$((cpu_h - 3)) cols=$(((left - 2) / 20))
    ((cols >= 1)) || cols=1
    cells_at 3 1 | grep -qE '^[█ ]*total +[0-9]+\.[0-9]%' || fail "$SIZE: no total gauge label: '$(cells_at 3 1)'"
    cells_at 3 1 | grep -qE 'total (  [0-9]\.[0-9]| [0-9]{2}\.[0-9]|100\.0)%' || fail "$SIZE: total not right-aligned in 5"
    shown=$((CORES < rows * cols ? CORES : rows * cols))
    for ((i = 0; i < shown; i++)); do
        cell=$(cells_at $((4 + i % rows)) $((1 + i / rows * 20)) 20)
        [[ "$cell" =~ ^cpu$(printf %02d "$i")\ [█░]{6}\ +[0-9]+\.[0-9]%\ *$ ]] ||
            fail "$SIZE: core $i: '$cell' at row $((i % rows)), column $((i / rows))"
    done
    found=$(screen | sed -n "4,${cpu_h}p" | grep -oE 'cpu[0-9]{2,}' | wc -l)
    ((found == shown)) || fail "$SIZE: $found core cells for $shown cores"
    if ((CORES > shown)); then
        screen_line "$cpu_h" | grep -qF " +$((CORES - shown)) more" || fail "$SIZE: no '+$((CORES - shown)) more'"
    fi
    pass "$SIZE: CPU total and $shown of $CORES cores in a ${rows}x$cols grid"

    # Memory: total exact; used, give or take its printed rounding and 2 %, inside the range
    # /proc/meminfo went through while gravlen took its last reading before the pause.
    read -r pct used total <<<"$(gauge_figures mem)"
    [[ "$total" == "$(format_bytes "$MEM_TOTAL")" ]] || fail "$SIZE: mem total $total, MemTotal is $(format_bytes "$MEM_TOTAL")"
    used_b=$(bytes_of "$used")
    perl -e 'my ($u, $lo, $hi, $unit) = @ARGV; my $slack = 0.05 * $unit;
             exit($u >= $lo * 0.98 - $slack && $u <= $hi * 1.02 + $slack ? 0 : 1)' \
        "$used_b" "$used_min" "$used_max" "$(bytes_of "1${used##*[0-9]}")" ||
        fail "$SIZE: mem used $used, /proc/meminfo went $(format_bytes "$used_min") .. $(format_bytes "$used_max")"
    # The percentage is of the exact figures; the printed used figure is off by half its last digit.
    perl -e 'my ($p, $u, $t, $unit) = @ARGV; exit(abs($p - $u / $t * 100) <= 0.05 * $unit / $t * 100 + 0.051 ? 0 : 1)' \
        "$pct" "$used_b" "$MEM_TOTAL" "$(bytes_of "1${used##*[0-9]}")" || fail "$SIZE: mem $pct% does not match $used/$total"
    if ((SWAP_TOTAL == 0)); then
        screen_has "swap   0.0%  0B/0B" || fail "$SIZE: no swap, but: $(gauge_figures swap)"
    else
        read -r _ _ total <<<"$(gauge_figures swap)"
        [[ "$total" == "$(format_bytes "$SWAP_TOTAL")" ]] || fail "$SIZE: swap total $total"
    fi
    pass "$SIZE: mem $used/$total and swap agree with /proc/meminfo"

    # Disk: "/" in the filtered list (unless its type is one the filter drops), agreeing with df.
    screen_has "┌Disk [filtered]" || fail "$SIZE: no filtered disk panel"
    case "$ROOT_FS" in
    overlay | tmpfs | devtmpfs | rootfs) echo "skip: / is $ROOT_FS, which the filtered list leaves out" ;;
    *)
        label=$(screen | perl -CSD -Mutf8 -ne 'print "$1 $2 $3\n" if m{(?:^|[│█ ])/ +([0-9]+)% ([0-9.]+[KMGT]?i?B)/([0-9.]+[KMGT]?i?B)}' | head -n1)
        [[ -n "$label" ]] || fail "$SIZE: no / in the disk panel"
        read -r pct used total <<<"$label"
        read -r df_total df_avail < <(df -B1 --output=size,avail / | tail -n1)
        [[ "$total" == "$(format_bytes "$df_total")" ]] || fail "$SIZE: / total $total, df says $(format_bytes "$df_total")"
        perl -e 'exit(abs($ARGV[0] - $ARGV[1]) <= $ARGV[2] / 100 ? 0 : 1)' "$(bytes_of "$used")" $((df_total - df_avail)) "$df_total" ||
            fail "$SIZE: / used $used, df says $(format_bytes $((df_total - df_avail)))"
        pass "$SIZE: / $used/$total agrees with df"
        ;;
    esac
    keys f
    wait_until 2 screen_has "┌Disk [all]" || fail "$SIZE: f did not show every filesystem"
    keys f
    wait_until 2 screen_has "┌Disk [filtered]" || fail "$SIZE: f did not go back to the filtered list"
    pass "$SIZE: f switches the disk list at once"

    # Details of the highlighted row: narrow, the bottom 8 rows of the process area; wide, the
    # top of the right column.
    if ((w >= 120)); then dy=2 dx=$((w - 34)); else dy=$((h - 8)) dx=0; fi
    for step in first next; do
        read -r _ top x tw th < <(proc_table | head -n1)
        read -r idx _ < <(table_highlights "$top" "$x" "$tw" "$th")
        row=$(proc_table | grep '^row ' | sed -n "$((idx + 1))p")
        pid=$(cut -f1 <<<"${row#row }") cmd=$(cut -f7 <<<"$row")
        if [[ $step == first ]]; then
            before=$(screen_colours)
            keys d
            wait_until 2 screen_settled_from "$before" || fail "$SIZE: d drew nothing"
        fi
        [[ "$(cells_at "$dy" "$dx")" == "┌Details"* ]] || fail "$SIZE: no Details box at line $dy, column $dx"
        detail() { cells_at $((dy + $1)) $((dx + 1)) | perl -CSD -Mutf8 -pe 's/│.*//; s/ +$//'; }
        line1=$(detail 1)
        [[ "$line1" =~ ^pid\ $pid\ ppid\ ([0-9]+|-)$ ]] || fail "$SIZE: details '$line1' for the highlighted pid $pid"
        ppid=${BASH_REMATCH[1]}
        real=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        # A parent id of 0 means no parent, which shows as "-". A parent that has ended since the
        # refresh has handed its child on to a reaper.
        [[ -z "$real" || "$ppid" == "$real" || ("$ppid" == - && "$real" == 0) || ! -e "/proc/$ppid" ]] ||
            fail "$SIZE: ppid $ppid, /proc/$pid says $real"
        [[ "$(detail 2)" =~ ^user\ [^\ ]+\ uid\ [^\ ]+$ ]] || fail "$SIZE: details line 2 '$(detail 2)'"
        [[ "$(detail 3)" =~ ^thr\ ([0-9]+|-)\ nice\ -?([0-9]+|-)\ cpu\ (([0-9]+d\ )?[0-9]{2}:[0-9]{2}:[0-9]{2}|-)$ ]] ||
            fail "$SIZE: details line 3 '$(detail 3)'"
        [[ "$(detail 4)" =~ ^rss\ [0-9.]+[KMGT]?i?B\ vms\ [0-9.]+[KMGT]?i?B$ ]] || fail "$SIZE: details line 4 '$(detail 4)'"
        [[ "$(detail 5)" == "cmd:" ]] || fail "$SIZE: details line 5 '$(detail 5)'"
        shown_cmd=$(detail 6) short=${cmd%\~}
        [[ "$shown_cmd" == "$short"* || "$short" == "$shown_cmd"* ]] ||
            fail "$SIZE: details command '$shown_cmd' is not the table's '$cmd'"
        if [[ $step == first ]]; then
            before=$(screen_colours)
            keys Down
            wait_until 2 screen_settled_from "$before" || fail "$SIZE: Down drew nothing"
        fi
    done
    pass "$SIZE: details follow the highlighted row"
    keys d
    gone() { [[ "$(cells_at "$dy" "$dx")" != "┌Details"* ]] && ! screen_has "┌Details"; }
    wait_until 2 gone || fail "$SIZE: d did not hide the details"
    pass "$SIZE: d hides the details again"

    keys q
    expect_exit 0
done

#!/usr/bin/env bash
# Seven-digit pids. systemd raises kernel.pid_max to 4194304 on 64-bit machines, so a server that
# has run for a while has pids such as 1234561; the PID column must show them whole, not cut to
# 123456, which is another process's number. A private pid namespace has a pid_max of its own
# (Linux 6.14 and later) and lets the next pid be chosen, so the machine's own limit is never
# touched: gravlen runs inside it, over that namespace's /proc.
source "$(dirname "$0")/lib.sh" "$@"

skip() { echo "skip: $*"; exit 77; }
((EUID == 0)) || skip "choosing the pids of a pid namespace needs root"
command -v unshare >/dev/null || skip "unshare (util-linux) is missing"
# The namespace's init sets the limit and the last pid; the child it starts takes the next one.
NS_SETUP='echo 4194304 >/proc/sys/kernel/pid_max && echo 1234560 >/proc/sys/kernel/ns_last_pid'
probe=$(unshare --pid --fork --mount-proc sh -c "$NS_SETUP && sh -c 'echo \$\$'" 2>/dev/null) || true
[[ "$probe" == 1234561 ]] || skip "no pid namespace with a pid_max of its own here (got '$probe')"

cat >"$WORK/run" <<EOF
$NS_SETUP || exit 9
sleep 600 &
'$GRAVLEN' -i 200
EOF

start_pane 160 40
RUN=1
type_line "unshare --pid --fork --mount-proc sh '$WORK/run'; echo \"EXIT$RUN\"=\$?"
wait_until 10 running || fail "gravlen did not show its screen"
keys p  # by pid, smallest first: the namespace's init (pid 1), then sleep (1234561)

table_ok() {
    out=$(proc_table)
    grep -q $'^row 1234561\t.*\tsleep 600$' <<<"$out" && ! grep -q '^bad ' <<<"$out"
}
wait_until 3 table_ok || fail "no whole row for pid 1234561: $(grep -E '^(row|bad)' <<<"$out" | head -n5)"
read -r _ TOP X W H <<<"$(head -n1 <<<"$out")"
# The header and every column after PID move one cell to the right; USER stays (inner width 124).
HEADER=$(sed -n 's/^header //p' <<<"$out" | sed 's/ *$//')
[[ "$HEADER" == "PID▲    CPU%   MEM%   RSS       STATE  USER     COMMAND" ]] || fail "header '$HEADER'"
first=$(cells_at $((TOP + 2)) $((X + 1)) 9)
[[ "$first" == "      1  " ]] || fail "pid 1 is not right-aligned in 7 cells: '$first'"
pass "a 7-digit pid shows whole in a 7-cell PID column, the columns after it moved with it"

keys q
expect_exit 0

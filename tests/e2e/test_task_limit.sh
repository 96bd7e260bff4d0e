#!/usr/bin/env bash
# At a task limit (a container at its pids.max, a user at ulimit -u) no thread can be made, so
# no disk-space worker either: the root filesystem must still show its real size, as df gives it,
# and not 0B/0B for ever. The limit is a pids cgroup of the test's own holding gravlen alone, or,
# where none can be made, RLIMIT_NPROC as a user who runs nothing else.
source "$(dirname "$0")/lib.sh" "$@"

skip() { echo "skip: $*"; exit 77; }
((EUID == 0)) || skip "setting a task limit on one process needs root (a pids cgroup, or setpriv to another user)"

read -r _ ROOT_FS < <(df --output=fstype / | tail -n1 | sed 's/^/x /')
case "$ROOT_FS" in
overlay | tmpfs | devtmpfs | rootfs) skip "/ is $ROOT_FS, which the filtered disk list leaves out" ;;
esac
grep -Eq '^/dev/[^ ]+ / ' /proc/self/mounts || skip "/ is not mounted from a device node here"

# A pids cgroup below the test's own, v1 or v2, whose pids.max is the one task that joins it.
CGROUP=""
for base in "/sys/fs/cgroup/pids$(awk -F: '$2 == "pids" { print $3 }' /proc/self/cgroup)" \
    "/sys/fs/cgroup$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)"; do
    dir="${base%/}/gravlen-e2e-$$"
    if mkdir "$dir" 2>/dev/null; then
        if [[ -e "$dir/pids.max" ]] && echo 1 >"$dir/pids.max" 2>/dev/null; then
            CGROUP=$dir
            break
        fi
        rmdir "$dir"
    fi
done
# The cgroup goes once the pane's processes have ended.
drop_cgroup() {
    cleanup
    [[ -n "$CGROUP" ]] || return 0
    for _ in $(seq 50); do rmdir "$CGROUP" 2>/dev/null && return 0; sleep 0.1; done
    echo "warning: $CGROUP left behind" >&2
}
trap drop_cgroup EXIT

if [[ -n "$CGROUP" ]]; then
    LIMIT="pids cgroup, pids.max 1"
    # The builtin echo forks nothing; exec keeps the one task.
    printf 'echo $$ >"%s/cgroup.procs" || exit 9\nexec "%s" -i 200\n' "$CGROUP" "$GRAVLEN" >"$WORK/run"
elif command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
    # A uid no one uses: the limit counts that user's tasks, and gravlen is the only one.
    id=$((2000000000 + $$ % 100000))
    LIMIT="RLIMIT_NPROC 1 as uid $id"
    printf 'exec prlimit --nproc=1:1 setpriv --reuid=%s --regid=%s --clear-groups "%s" -i 200\n' "$id" "$id" "$GRAVLEN" >"$WORK/run"
else
    skip "neither a pids cgroup nor setpriv and prlimit (util-linux) can be had here"
fi

start_pane 160 40
RUN=1
type_line "sh '$WORK/run'; echo \"EXIT$RUN\"=\$?"
wait_until 10 running || fail "no screen under the task limit ($LIMIT)"
PID=$(gravlen_pid)
[[ -n "$PID" ]] || fail "no gravlen process"
# The limit holds: gravlen is one task and could make no other.
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$PID/status")
((threads == 1)) || skip "the limit did not stop thread creation ($threads threads)"

root_row() {
    screen | perl -CSD -Mutf8 -ne 'print "$1 $2 $3\n" if m{(?:^|[│█ ])/ +([0-9]+)% ([0-9.]+[KMGT]?i?B)/([0-9.]+[KMGT]?i?B)}' | head -n1
}
measured() { row=$(root_row) && [[ -n "$row" && "$row" != *"0B/0B"* ]]; }
# Without the fix no query is ever asked, and the row stays at 0% 0B/0B.
wait_until 3 measured || fail "/ under the task limit ($LIMIT): '$(root_row)' in '$(screen | grep -m1 -F ' / ')'"
read -r pct used total <<<"$(root_row)"
read -r df_total df_avail < <(df -B1 --output=size,avail / | tail -n1)
[[ "$total" == "$(format_bytes "$df_total")" ]] || fail "/ total $total under the task limit, df says $(format_bytes "$df_total")"
perl -e 'exit(abs($ARGV[0] - $ARGV[1]) <= $ARGV[2] / 100 ? 0 : 1)' "$(bytes_of "$used")" $((df_total - df_avail)) "$df_total" ||
    fail "/ used $used under the task limit, df says $(format_bytes $((df_total - df_avail)))"
# Refreshes go on, still one task.
sleep 1
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$PID/status")
((threads == 1)) || fail "$threads threads under a limit of one task"
pass "/ $used/$total ($pct%) under the task limit ($LIMIT), as df says"

keys q
expect_exit 0
pass "q quits under the task limit"

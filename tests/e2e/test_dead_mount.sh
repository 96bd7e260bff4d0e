#!/usr/bin/env bash
# A FUSE mount whose daemon never answers (a dead sshfs or rclone link) blocks statvfs for ever.
# It must not hold up the screen: not at start-up, not when it appears over a listed mount point.
# The mounts live in a private mount namespace, so the machine's own table is never touched.
source "$(dirname "$0")/lib.sh" "$@"

skip() { echo "skip: $*"; exit 77; }
((EUID == 0)) || skip "mounting a FUSE filesystem needs root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine"
command -v unshare >/dev/null && command -v nsenter >/dev/null || skip "unshare and nsenter (util-linux) are missing"
unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"

# Mounts a FUSE filesystem on $DEAD whose descriptor is held by this shell (fd 3) and never read:
# every request to it waits for ever.
cat >"$WORK/dead-fuse" <<'EOF'
exec 3<>/dev/fuse
mount -i -t fuse.dead -o fd=3,rootmode=40000,user_id=0,group_id=0 dead "$DEAD"
EOF
# A tmpfs over /mnt (left out of the disk list by type) gives room for mount points of our own.
cat >"$WORK/run" <<EOF
mount -t tmpfs scratch /mnt && mkdir /mnt/dead /mnt/late || exit 9
mount --bind / /mnt/late || exit 9
DEAD=/mnt/dead; . '$WORK/dead-fuse' || exit 9
'$GRAVLEN' -i 200
EOF

start_pane 160 40
RUN=1
type_line "unshare -m --propagation private sh '$WORK/run'; echo \"EXIT$RUN\"=\$?"
# Without the fix the first statvfs never returns and no frame ever comes.
wait_until 5 running || fail "no first frame within 5 s with a dead mount"
PID=$(gravlen_pid)
[[ -n "$PID" ]] || fail "no gravlen process"
# Unmeasured: no figure has ever come.
wait_until 3 screen_has "/mnt/dead    0% 0B/0B" || fail "the dead mount's row is not shown as unmeasured"
screen_has "/mnt/late" || fail "the healthy bind mount is not listed"
pass "first frame on time with a dead mount at start-up"

# Now a dead mount appears over the listed /mnt/late; its holder lives in gravlen's namespace.
nsenter -t "$PID" -m -- sh -c "DEAD=/mnt/late; . '$WORK/dead-fuse' && exec sleep 600" >/dev/null 2>&1 &
HOLDER=$!
trap 'kill "$HOLDER" 2>/dev/null; cleanup' EXIT
over_late() { nsenter -t "$PID" -m -- grep -q ' /mnt/late fuse.dead ' /proc/self/mounts; }
wait_until 3 over_late || fail "the second dead mount did not appear"

# The disk-space queries, by the name their threads bear.
threads() { grep -lx statvfs /proc/$PID/task/*/comm 2>/dev/null | wc -l; }
# Keys and refreshes go on: each + lengthens the interval by 200 ms, and the header shows it.
for want in 400 600 800; do
    keys +
    wait_until 3 header_has "refresh:${want}ms" || fail "+ not answered: '$(header)'"
done
keys -; keys -; keys -
wait_until 3 header_has "refresh:200ms" || fail "- not answered: '$(header)'"
sleep 1  # a refresh or more at 200 ms: the query of /mnt/late is out and stuck
before=$(threads)
# Ten refreshes or more: each would start new queries if stuck ones were asked again.
sleep 3
after=$(threads)
((after <= before)) || fail "threads grew from $before to $after: stuck queries were asked again"
# Two stuck queries at most: one per dead mount point.
((after <= 2)) || fail "$after query threads: more than one query per mount point"
screen_has "/mnt/late" || fail "the row of /mnt/late vanished"
echo "  query threads: $before before, $after after 3 s of refreshes"
pass "keys and refreshes go on with a dead mount over a listed one"

# Quitting never waits for the stuck queries.
keys q
wait_until 3 screen_has "EXIT$RUN=" || fail "q not answered within 3 s"
expect_exit 0
pass "q quits at once"

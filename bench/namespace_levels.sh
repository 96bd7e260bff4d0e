#!/usr/bin/env bash
# Per-pass cost of the disk-space and interface reads at COUNT mount points and COUNT network
# interfaces, and the threads each pass creates. Both levels are made inside namespaces of their
# own (bind mounts of / in a private mount namespace, interfaces in a new network namespace with
# its own sysfs), so the machine's tables are never touched.
#
#   bench/namespace_levels.sh BUILD_DIR [COUNT]     (root; BUILD_DIR configured with -DGRAVLEN_BENCH=ON)
#
# Prints, per level: the Google Benchmark lines (Time is wall, CPU the whole process's), the
# cost per mount point or interface, and the clone calls of 200 passes (strace -f -c), and for
# the mounts the threads the real program creates per refresh at -i 200 (strace on it for 5 s).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [COUNT]}" && pwd)
count=${2:-1000}
((EUID == 0)) || { echo "needs root: mount and network namespaces" >&2; exit 77; }
for tool in unshare ip strace tmux; do
    command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 77; }
done
scratch=$(mktemp -d /tmp/gravlen-levels-XXXXXX)  # the mount points, hidden under a tmpfs in the namespace
outs=$(mktemp -d /tmp/gravlen-levels-out-XXXXXX)
trap 'rm -rf "$scratch" "$outs"' EXIT

# "NAME TIME CPU" in microseconds per iteration, from a benchmark's console line.
per_item() {  # BENCH_OUTPUT ITEMS
    awk -v n="$2" '/^BM_/ && $3 == "us" { printf "  %-28s %9.1f us wall %9.1f us CPU per pass: %.2f us CPU per item\n", $1, $2, $4, $4 / n }' <<<"$1"
}

echo "== $count bind mounts of / (private mount namespace)"
cat >"$scratch/mounts.sh" <<EOF
set -e
mount -t tmpfs levels "$scratch"
i=0
while [ \$i -lt $count ]; do mkdir "$scratch/b\$i"; mount --bind / "$scratch/b\$i"; i=\$((i + 1)); done
grep -c " $scratch/b" /proc/self/mounts | sed 's/^/  bind mounts: /'
"$build/bench/mounts_bench" --benchmark_filter=OffThread --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
strace -f -c -o "$outs/passes" -e trace=clone,clone3 "$build/bench/mounts_bench" --benchmark_filter=Passes >/dev/null 2>&1
echo "  clone calls in 200 passes (one SpaceReader): \$(awk '\$NF ~ /^clone3?\$/ { n += \$4 } END { print n + 0 }' "$outs/passes")"
# The real program at -i 200 in a detached terminal: threads created over 5 s of refreshes.
tmux -L levels-\$\$ new-session -d -x 200 -y 50 "$build/gravlen -i 200"
sleep 2
pid=\$(pgrep -n -f "^$build/gravlen -i 200")
before=\$(awk '/^processes/ { print \$2 }' /proc/stat)
timeout -s INT 5 strace -f -c -o "$outs/gravlen" -e trace=clone,clone3 -p "\$pid" >/dev/null 2>&1 || true
after=\$(awk '/^processes/ { print \$2 }' /proc/stat)
tmux -L levels-\$\$ kill-server
echo "  gravlen -i 200, 5 s (about 25 refreshes): \$(awk '\$NF ~ /^clone3?\$/ { n += \$4 } END { print n + 0 }' "$outs/gravlen") clone calls; /proc/stat processes +\$((after - before)) machine-wide"
EOF
out=$(unshare -m --propagation private sh "$scratch/mounts.sh")
echo "$out" | grep -v '^BM_'
per_item "$(echo "$out" | grep '^BM_' | sed 's/_median//')" "$count"

echo "== $count interfaces (a network namespace with its own sysfs)"
kind=""
for k in dummy ifb bridge; do
    if unshare -n ip link add probe0 type $k 2>/dev/null; then kind=$k; break; fi
done
[[ -n "$kind" ]] || { echo "  skip: no dummy, ifb or bridge links on this kernel"; exit 0; }
cat >"$scratch/net.sh" <<EOF
set -e
mount -t sysfs sysfs /sys
i=0
while [ \$i -lt $count ]; do echo "link add l\$i type $kind"; i=\$((i + 1)); done | ip -batch -
echo "  interfaces ($kind): \$(ls /sys/class/net | wc -l), /proc/net/dev lines: \$((\$(wc -l </proc/net/dev) - 2))"
"$build/bench/netgpu_bench" --benchmark_filter=InterfaceRefreshLive --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
EOF
out=$(unshare -n -m --propagation private sh "$scratch/net.sh")
echo "$out" | grep -v '^BM_'
per_item "$(echo "$out" | grep '^BM_' | sed 's/_median//')" "$((count + 1))"

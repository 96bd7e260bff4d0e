#!/usr/bin/env bash
# Hundreds of processes and threads a second start and end while gravlen refreshes every 200 ms:
# it must keep running, never show a half-read row, and keep its memory flat.
source "$(dirname "$0")/lib.sh" "$@"

CHURN="$(dirname "$GRAVLEN")/bench/churn"
[[ -x "$CHURN" ]] || fail "no churn generator at $CHURN (build the target 'churn')"
SECONDS_CHURN="${CHURN_SECONDS:-30}"  # up to 60; long enough for a third of warm-up and two of watching
RATE="${CHURN_RATE:-400}"             # processes per second, and as many threads
CPUS=$(getconf _NPROCESSORS_ONLN)

CHURN_PID=""
trap '[[ -z "$CHURN_PID" ]] || kill "$CHURN_PID" 2>/dev/null; cleanup' EXIT

start_pane 200 50
start_gravlen -i 200
pid=$(gravlen_pid)
[[ -n "$pid" ]] || fail "no gravlen process"
# Ordered by memory, largest first: the generator's threads and children report its 256 MiB as
# theirs, so they lead the table. (Newest pids first would hide them wherever pids wrap around.)
keys m

# Every process row of the table, as proc_table reads it: a pid, a CPU% between 0 and 100 per
# CPU, a MEM% up to 100, a state and a command. Prints the number of rows and of rows from the
# generator; fails on the first bad row.
check_rows() {
    SHOWN="$CHURN_SHOWN" awk -F '\t' -v max_cpu="$((100 * CPUS))" '
        !sub(/^row /, "") { next }
        {
            bad = ""
            if ($1 !~ /^[0-9]+$/) bad = "pid"
            else if ($2 !~ /^[0-9]+\.[0-9]$/ || $2 + 0 > max_cpu) bad = "cpu"
            else if ($3 !~ /^[0-9]+\.[0-9]$/ || $3 + 0 > 100) bad = "mem"
            else if ($5 == "") bad = "state"
            else if ($7 == "") bad = "command"
            if (bad != "") { print "bad " bad ": " $0; failed = 1; exit 1 }
            rows++
            if (index($7, ENVIRON["SHOWN"]) == 1) churned++
        }
        END { if (failed) exit 1; print rows + 0, churned + 0; exit (rows > 0 ? 0 : 1) }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
fd_count() { perl -e 'opendir my $d, "/proc/$ARGV[0]/fd" or exit 1; print scalar(grep { !/^\./ } readdir $d), "\n"' "$1"; }
# Descriptors of a pid on files of tasks that have ended, one "fd path" a line, sorted.
stale_fds() {
    perl -e 'my $p = shift; opendir my $d, "/proc/$p/fd" or exit 1;
        for my $fd (readdir $d) {
            my $l = readlink "/proc/$p/fd/$fd";
            next unless defined $l && $l =~ m{^/proc/(\d+)(?:/task/(\d+))?/};
            print "$fd $l\n" unless -e (defined $2 ? "/proc/$1/task/$2" : "/proc/$1");
        }' "$1" | sort
}

CHURN_ARGS=(--rate "$RATE" --seconds "$SECONDS_CHURN" --rss-mib 256)
CHURN_SHOWN="$CHURN ${CHURN_ARGS[*]}"
CHURN_SHOWN="${CHURN_SHOWN:0:29}"  # what a command cut to 30 characters starts with
"$CHURN" "${CHURN_ARGS[@]}" >"$WORK/churn.out" 2>&1 &
CHURN_PID=$!
RSS=()
samples=0 churn_seen=0 fd_max=0 torn=0
while kill -0 "$CHURN_PID" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "gravlen died during the churn"
    if ! out=$(proc_table | check_rows); then
        # tmux may be caught half-way through applying a frame; a row gravlen got wrong stays
        # until its next refresh, 200 ms on.
        sleep 0.02
        again=$(proc_table | check_rows) || [[ "$again" != "$out" ]] || fail "${out:-no process rows}"
        torn=$((torn + 1))
        out=$again
        [[ "$out" != bad* ]] || continue
    fi
    read -r rows churned <<<"$out"
    ((churned == 0)) || churn_seen=$((churn_seen + 1))
    RSS+=("$(rss_kib "$pid")")
    # The task reader keeps a descriptor per task; one of a task that has ended must be gone
    # a few refreshes later, however many tasks end at once.
    fds=$(fd_count "$pid")
    ((fds > fd_max)) && fd_max=$fds
    stale_fds "$pid" >"$WORK/stale$samples"
    if ((samples >= 2)); then
        kept=$(comm -12 "$WORK/stale$((samples - 2))" "$WORK/stale$samples" | head -n3)
        [[ -z "$kept" ]] || fail "descriptors of ended tasks still open a second later: $kept"
    fi
    samples=$((samples + 1))
    sleep 0.5
done
wait "$CHURN_PID" || fail "the generator failed: $(cat "$WORK/churn.out")"
CHURN_PID=""
echo "  $(cat "$WORK/churn.out"); at most $fd_max descriptors open"
# Warm-up is the first third; a leak per task or per refresh shows in the last third. The 30%
# and 2 MiB of slack absorb allocator reuse and the machine's own process count moving.
n=${#RSS[@]}
after_warmup=${RSS[n / 3]}
max_last=0
for ((i = 2 * n / 3; i < n; i++)); do ((RSS[i] > max_last)) && max_last=${RSS[i]}; done
[[ -z "${CHURN_VERBOSE:-}" ]] || echo "  VmRSS series: ${RSS[*]}"
echo "  VmRSS: ${RSS[0]} KiB at start, $after_warmup KiB after warm-up, at most $max_last KiB in the last third"
((max_last * 10 <= after_warmup * 13 + 20480)) || fail "RSS grew from $after_warmup KiB to $max_last KiB"
pass "RSS flat after warm-up"

((samples >= 10 && churn_seen >= samples / 2)) ||
    fail "churned processes shown in $churn_seen of $samples samples"
running || fail "gravlen no longer shows its screen"
pass "$samples samples under churn: every row whole, churned rows in $churn_seen ($torn captures mid-frame)"

keys q
expect_exit 0
pass "quit after churn"

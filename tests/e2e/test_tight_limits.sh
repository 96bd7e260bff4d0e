#!/usr/bin/env bash
# Tight resource limits, as `ulimit` sets them: every figure stays complete down to the smallest
# open-file limit the program can work with, and below it a clear error before the screen is
# taken; a tiny stack never crashes with the terminal left broken.
source "$(dirname "$0")/lib.sh" "$@"

MIN_FILES=32

start_pane 160 40

# ---- stack: the nvidia-smi reader kept 16 KiB on a stack of 16 ----
for kib in 16 24; do
    start_limited "-s $kib"
    wait_until 10 running || fail "no screen under ulimit -s $kib"
    wait_until 5 screen_has "Model X u:45%" || fail "no GPU under ulimit -s $kib"
    sleep 0.5  # a few refreshes, each running the tool
    keys q
    expect_exit 0
    pass "ulimit -s $kib: GPU read, q exits 0"
done

# ---- open files: complete figures from MIN_FILES up ----
# Tasks vanish under find's feet on a busy machine: its complaints are not a failure.
tasks() { { find /proc/[0-9]*/task -mindepth 1 -maxdepth 1 -name '[0-9]*' 2>/dev/null || true; } | wc -l; }
for n in $MIN_FILES 40 64; do
    start_limited "-n $n"
    wait_until 10 running || fail "no screen under ulimit -n $n"
    wait_until 5 screen_has "Model X u:45%" || fail "GPUs missing under ulimit -n $n"
    # Other tests start and end tasks by the dozen meanwhile: a frame whose count lies within the
    # churn around it, within a few seconds, shows a complete list (the fault was a fifth of it).
    within_churn() {
        before=$(tasks)
        line=$(header)
        after=$(tasks)
        [[ "$line" =~ ^([^ ]+)\ \ up\ ([0-9]+d\ )?([0-9]{2}):([0-9]{2}):([0-9]{2})\ .*procs:([0-9]+) ]] || return 1
        procs=${BASH_REMATCH[6]}
        lo=$(( (before < after ? before : after) * 95 / 100 - 5 )) hi=$(( (before > after ? before : after) * 105 / 100 + 5 ))
        ((procs >= lo && procs <= hi))
    }
    sleep 0.5
    wait_until 3 within_churn || fail "procs:${procs:-?} under ulimit -n $n while /proc lists $before..$after tasks"
    [[ "$line" =~ ^([^ ]+)\ \ up\ ([0-9]+d\ )?([0-9]{2}):([0-9]{2}):([0-9]{2})\ .*procs:([0-9]+) ]] ||
        fail "header not read: '$line'"
    days=${BASH_REMATCH[2]%d }
    host=${BASH_REMATCH[1]}
    shown_up=$(( ${days:-0} * 86400 + 10#${BASH_REMATCH[3]} * 3600 + 10#${BASH_REMATCH[4]} * 60 + 10#${BASH_REMATCH[5]} ))
    [[ "$host" == "$(uname -n)" ]] || fail "host '$host' under ulimit -n $n, not '$(uname -n)'"
    up=$(cut -d. -f1 /proc/uptime)
    ((shown_up <= up && shown_up >= up - 3)) || fail "uptime $shown_up s under ulimit -n $n, /proc says $up s"
    keys q
    expect_exit 0
    pass "ulimit -n $n: procs:$procs ($before..$after in /proc), host, uptime and GPU right"
done

# ---- open files: below the minimum, an error before the alternate screen ----
for n in $((MIN_FILES - 1)) 16 8 5; do
    RUN=$((RUN + 1))
    type_line "script -qec \"ulimit -n $n; '$GRAVLEN'\" '$WORK/typescript$n'; echo \"EXIT$RUN\"=\$?"
    wait_until 5 ended || fail "gravlen did not end under ulimit -n $n"
    screen_has "Error: the open-file limit is $n (ulimit -n); gravlen needs at least $MIN_FILES" ||
        fail "no clear error under ulimit -n $n"
    screen_has "EXIT$RUN=1" || fail "status not 1 under ulimit -n $n"
    ! grep -qF $'\e[?1049h' "$WORK/typescript$n" || fail "the alternate screen was entered under ulimit -n $n"
    expect_terminal_restored
    pass "ulimit -n $n: error and status 1 before the screen is taken"
done

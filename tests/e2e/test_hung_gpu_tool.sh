#!/usr/bin/env bash
# An nvidia-smi that hangs or floods its pipes must not freeze the keys or leave children,
# zombies or descriptors behind; one that is merely noisy on stderr still gives its GPU.
source "$(dirname "$0")/lib.sh" "$@"

TAG="$$"  # marks the helpers the fake tools start, to find any that outlive their tool
tool() {  # NAME BODY: a fake nvidia-smi in a directory of its own
    mkdir -p "$WORK/$1"
    printf '#!/bin/sh\n%s\n' "$2" >"$WORK/$1/nvidia-smi"
    chmod +x "$WORK/$1/nvidia-smi"
}
# Not exec'd: the tool's own child holds the pipes too, so ending only the tool is not enough.
tool hang "sleep 1000.$TAG"
tool flood "yes flood-$TAG-out & yes flood-$TAG-err >&2"
QUERY="--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu"
# 4 MiB on stderr, many times a pipe's buffer, before the answer: stderr must be drained too.
tool noisy "head -c 4194304 /dev/zero | tr '\\0' e >&2
[ \"\$1 \$2 \$#\" = '$QUERY --format=csv,noheader,nounits 2' ] || exit 3
[ \"\$(readlink /proc/\$\$/fd/0)\" = /dev/null ] || exit 4
echo 'Fake GPU, 45, 2048, 8192, 60'"

start_pane 160 40
run_with_tool() {
    RUN=$((RUN + 1))
    type_line "PATH='$WORK/$1':\$PATH '$GRAVLEN' -i 200; echo \"EXIT$RUN\"=\$?"
    wait_until 15 running || fail "gravlen did not show its screen with the $1 tool"
    PID=$(gravlen_pid)
    [[ -n "$PID" ]] || fail "no gravlen process"
}

# The descriptors a probe uses (pipes, pidfds, /dev/null) and the terminal: they must stay as they
# were. The others move with the machine: the task reader keeps one per task, the BPF task pass's
# iterator is open while a pass reads it, and a user-database lookup (a uid seen for the first
# time) has the files and directories its modules want open while it runs (/etc/passwd, a
# library, "/" and "/run" for the systemd module).
other_fds() {
    perl -e 'opendir my $d, "/proc/$ARGV[0]/fd" or exit 1; my $n = 0;
             for (readdir $d) { next if /^\./; my $l = readlink "/proc/$ARGV[0]/fd/$_"; $n++ if defined $l && $l =~ m{^(pipe:|anon_inode:\[?pidfd|/dev/)} }
             print "$n\n"' "$1"
}

# Samples gravlen's children and descriptors until PROBES different tool runs have been seen.
# Each run of a hung tool lasts the 2 s time limit, plus the 200 ms interval: 7 runs take
# about 15 s, enough for a leak of one descriptor or child per run to stand out.
PROBES=7
watch_probes() {
    local -A seen=()
    local deadline=$(($(date +%s) + 45)) samples=0 kids line fds fd_min=999999 fd_max=0 tab_at=""
    while ((${#seen[@]} < PROBES)); do
        (($(date +%s) < deadline)) || fail "only ${#seen[@]} tool runs seen in 45 s"
        kill -0 "$PID" 2>/dev/null || fail "gravlen died"
        kids=$(ps -o pid=,stat= --ppid "$PID" || true)
        (($(grep -c . <<<"$kids") <= 1)) || fail "more than one child: $kids"
        ! grep -q ' Z' <<<"$kids" || fail "a zombie child: $kids"
        while read -r line; do [[ -z "$line" ]] || seen[${line%% *}]=1; done <<<"$kids"
        fds=$(other_fds "$PID") || fail "no fd list"
        ((fds < fd_min)) && fd_min=$fds
        ((fds > fd_max)) && fd_max=$fds
        samples=$((samples + 1))
        # Half-way, a key: answered within one time limit plus a frame, focus toggles each time.
        if ((${#seen[@]} == PROBES / 2)) && [[ -z "$tab_at" ]]; then
            tab_at=$samples
            local want=summary
            footer_has "focus:summary" && want=proc
            keys Tab
            wait_until 3 footer_has "focus:$want" || fail "Tab not answered within 3 s: '$(footer)'"
        fi
        sleep 0.2
    done
    [[ -n "$tab_at" ]] || fail "no key was sent"
    # In flight a probe holds two pipe ends and a pidfd; while it starts, both ends of its two
    # pipes stay open until the child runs (posix_spawn waits for its exec, milliseconds on a
    # loaded machine), and the pidfd comes just before the write ends close: 5 at most. A leak of
    # one a run would still add 7 over the runs seen.
    ((fd_max - fd_min <= 5)) || fail "pipes, pidfds and devices grew from $fd_min to $fd_max"
    echo "  $1: ${#seen[@]} tool runs, $samples samples, $fd_min..$fd_max pipes, pidfds and devices"
}

quit_within_3s() {
    keys q
    wait_until 3 screen_has "EXIT$RUN=" || fail "q not answered within 3 s"
    expect_exit 0
}

no_helpers_left() { ! pgrep -f "(sleep 1000|flood)-?\.?$TAG" >/dev/null; }

for kind in hang flood; do
    run_with_tool $kind
    watch_probes $kind
    quit_within_3s
    wait_until 3 no_helpers_left || fail "helpers of the $kind tool outlived it: $(pgrep -af "$TAG")"
    pass "$kind: keys answered, children reaped, no descriptor leak"
done

run_with_tool noisy
wait_until 5 screen_has "Fake GPU u:45%" || fail "the noisy tool's GPU is not shown"
kids=$(ps -o pid=,stat= --ppid "$PID" | grep ' Z' || true)
[[ -z "$kids" ]] || fail "zombie after a successful run: $kids"
quit_within_3s
pass "noisy stderr: GPU read"

#!/usr/bin/env bash
# The header at two sizes: its fields, a process count that matches the machine, and updates.
source "$(dirname "$0")/lib.sh" "$@"

uptime_field() { header | sed -E 's/^[^ ]+  up (.*)  refresh:.*/\1/'; }
task_count() { local n=0 d; for d in /proc/[0-9]*/task/[0-9]*; do n=$((n + 1)); done; echo "$n"; }

for size in 100x30 160x50; do
    start_pane "${size%x*}" "${size#*x}"
    start_gravlen
    header_has "  refresh:1000ms  procs:" || fail "$size: header '$(header)'"
    [[ "$(header | cut -d' ' -f1)" == "$(hostname)" ]] || fail "$size: header does not start with the host name: '$(header)'"

    # Other tests may start and end hundreds of tasks between a refresh and the count here: a
    # later refresh must agree, one at least in a few seconds.
    count_matches() {
        shown=$(header | sed -E 's/.*procs:([0-9]+).*/\1/')
        actual=$(task_count)
        ((shown * 10 >= actual * 8 && shown * 10 <= actual * 12))
    }
    wait_until 5 count_matches || fail "$size: procs:$shown is not within 20 % of $actual tasks"

    before=$(uptime_field)
    changed() { [[ "$(uptime_field)" != "$before" ]]; }
    wait_until 3 changed || fail "$size: the uptime did not move from '$before'"
    header_ok || fail "$size: header '$(header)'"

    [[ "$(screen_colours | head -n1)" == $'\e[38;5;7m'* ]] || fail "$size: header not gray"
    # The screen fills the pane: the footer sits on the last row.
    footer_has "q quit | p/space pause" || fail "$size: footer '$(footer)'"
    keys q
    expect_exit 0
    t kill-session -t "$SESSION"
    pass "header at $size"
done

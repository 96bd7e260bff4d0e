#!/usr/bin/env bash
# Stopped from outside: kill -STOP (as a debugger or a cgroup freezer does) stops gravlen without
# the SIGTSTP path, so it cannot give the terminal back; bash takes it, puts it in cooked mode and
# prints "Stopped". After fg gravlen must be in raw mode again, on the alternate screen with the
# cursor hidden, and draw the whole frame over what the shell wrote.
source "$(dirname "$0")/lib.sh" "$@"

# bash, for its job control as an administrator has it (dash's prints no "Stopped" line).
t new-session -d -s "$SESSION" -x 100 -y 30 \
    "env -i PATH=/usr/bin:/bin HOME=/tmp TERM=xterm-256color PS1='$ ' bash --norc --noprofile -i"
wait_until 5 pane_has_prompt || fail "bash in the pane did not start"
TTY=$(t display -p -t "$SESSION" '#{pane_tty}')
# The line discipline's modes as seen from outside: "-icanon -echo" in raw mode.
tty_modes() { stty -a -F "$TTY" | tr -s ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | paste -sd' ' -; }

for round in 1 2; do  # a second stop, to see the first left nothing behind
    RUN=$round
    if ((round == 1)); then
        type_line "'$GRAVLEN' -i 200"  # alone: bash must run nothing after it while it is stopped
        wait_until 10 running || fail "gravlen did not show its screen"
    fi
    pid=$(gravlen_pid)
    [[ -n "$pid" ]] || fail "no gravlen process"
    kill -s STOP "$pid"
    wait_until 3 screen_has "Stopped" || fail "round $round: bash did not report the stop"

    if ((round == 1)); then type_line "fg"; else type_line "fg; echo \"EXIT$RUN\"=\$?"; fi
    wait_until 3 eval '[[ "$(tty_modes)" == "-icanon -echo" ]]' || fail "round $round: after fg the terminal is '$(tty_modes)', not raw"
    wait_until 3 running || fail "round $round: after fg alternate_on cursor_flag = $(pane_modes), header '$(header)'"
    whole() { footer_has "q quit" && ! screen_has "Stopped" && ! screen | grep -qE '^\$ |^fg'; }
    wait_until 3 whole || fail "round $round: the frame was not redrawn whole after fg"
    # Keys work at once: + lengthens the interval without an Enter.
    keys +
    wait_until 2 header_has "refresh:400ms" || fail "round $round: + not taken without Enter: '$(header)'"
    keys -
    wait_until 2 header_has "refresh:200ms" || fail "round $round: - not taken without Enter: '$(header)'"
    pass "round $round: after kill -STOP and fg, raw mode, alternate screen, hidden cursor and a whole frame"
done

keys q  # no Enter: raw mode
expect_exit 0
pass "q quits without Enter after an outside stop"

# Shared helpers for the end-to-end tests: each test runs gravlen in a pane of its own tmux server.
# Usage from a test: source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail

GRAVLEN="$(realpath "${1:?usage: $0 /path/to/gravlen}")"
SERVER="gravlen-e2e-$$"
unset TMUX  # run from inside tmux too: our server is a separate one
SESSION="e2e"
WORK="$(mktemp -d)"

t() { tmux -L "$SERVER" -f /dev/null "$@"; }
cleanup() {
    t kill-server >/dev/null 2>&1 || true
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SERVER"  # the server leaves its socket behind
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if t has-session -t "$SESSION" 2>/dev/null; then
        echo "--- screen ---" >&2
        t capture-pane -p -t "$SESSION" >&2 || true
        echo "--- pane: $(pane_modes 2>/dev/null || true) ---" >&2
    fi
    exit 1
}
pass() { echo "ok: $*"; }

# A pane running dash: no line editor, so the terminal modes seen between commands are the ones
# the last program left, not the shell's own.
start_pane() {
    local width="$1" height="$2"
    t new-session -d -s "$SESSION" -x "$width" -y "$height" \
        "env -i PATH=/usr/bin:/bin HOME=/tmp TERM=xterm-256color PS1='$ ' dash -i"
    wait_until 5 pane_has_prompt || fail "the shell in the pane did not start"
}
pane_has_prompt() { screen | grep -q '^\$'; }

# Types a command line into the pane and presses Enter.
type_line() { t send-keys -t "$SESSION" -l "$1" && t send-keys -t "$SESSION" C-j; }  # LF ends a line even in raw mode
keys() { t send-keys -t "$SESSION" "$@"; }

screen() { t capture-pane -p -t "$SESSION"; }
screen_line() { screen | sed -n "$1p"; }
header() { screen_line 1; }
# The screen with its colours as SGR sequences.
screen_colours() { t capture-pane -e -p -t "$SESSION"; }
line_with_colours() { screen_colours | grep -F -- "$1" | head -n1; }
footer() { screen | sed -n "$(t display -p -t "$SESSION" '#{pane_height}')p"; }
pane_modes() { t display -p -t "$SESSION" '#{alternate_on} #{cursor_flag}'; }

# Polls a command until it succeeds or the deadline (seconds) passes.
wait_until() {
    local deadline=$(($(date +%s%N) + ${1} * 1000000000))
    shift
    until "$@"; do
        (($(date +%s%N) < deadline)) || return 1
        sleep 0.05
    done
}

HEADER_RE='^[^ ]+  up [^ ].*  refresh:[0-9]+ms  procs:[0-9]+  load:[0-9]+\.[0-9]{2}/[0-9]+\.[0-9]{2}/[0-9]+\.[0-9]{2}(  \[PAUSED\])?$'
header_ok() { header | grep -Eq "$HEADER_RE"; }
header_has() { header | grep -qF -- "$1"; }
footer_has() { footer | grep -qF -- "$1"; }
screen_has() { screen | grep -qF -- "$1"; }

# Starts gravlen (with any options) in the pane and waits for its first frame.
RUN=0
start_gravlen() {
    RUN=$((RUN + 1))
    type_line "'$GRAVLEN' $*; echo \"EXIT$RUN\"=\$?"  # quoted: the typed line must not match
    wait_until 10 running || fail "gravlen did not show its screen"
}
running() { [[ "$(pane_modes)" == "1 0" ]] && header_ok; }

# The gravlen running on the pane's terminal, however deep below the shell.
gravlen_pid() {
    local tty
    tty=$(t display -p -t "$SESSION" '#{pane_tty}')
    pgrep -t "${tty#/dev/}" -x gravlen | head -n1
}

# Like start_gravlen, but run under a non-interactive shell, which reports the status even when
# gravlen died of SIGINT (an interactive shell would drop the rest of the line).
start_gravlen_wrapped() {
    RUN=$((RUN + 1))
    printf '#!/bin/sh\nulimit -c 0\n"%s" "$@"\necho "EXIT%s=$?"\n' "$GRAVLEN" "$RUN" >"$WORK/wrap$RUN"
    type_line "sh '$WORK/wrap$RUN' $*"
    wait_until 10 running || fail "gravlen did not show its screen"
}

# Waits for "EXIT=<status>" from the pane's shell and checks the terminal was put back.
expect_exit() {
    local status="$1"
    wait_until 5 screen_has "EXIT$RUN=" || fail "gravlen did not end"
    screen_has "EXIT$RUN=$status" || fail "expected exit status $status, got: $(screen | grep -o "EXIT$RUN=[0-9]*")"
    expect_terminal_restored
}

CHECK=0
# Main screen, cursor shown, and the line discipline back in canonical mode with echo.
expect_terminal_restored() {
    wait_until 3 modes_restored || fail "terminal not restored: alternate_on cursor_flag = $(pane_modes)"
    CHECK=$((CHECK + 1))
    type_line "echo \"STTY$CHECK\"=\$(stty -a | tr -s ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | paste -sd, -)"
    wait_until 3 screen_has "STTY$CHECK=" || fail "stty did not answer"
    screen_has "STTY$CHECK=icanon,echo" || fail "terminal left in raw mode: $(screen | grep -o "STTY$CHECK=.*")"
}
modes_restored() { [[ "$(pane_modes)" == "0 1" ]]; }

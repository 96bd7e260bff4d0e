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
    # The task source a run of the suites asks for (GRAVLEN_TASK_SOURCE=proc) reaches gravlen.
    t new-session -d -s "$SESSION" -x "$width" -y "$height" \
        "env -i PATH=/usr/bin:/bin HOME=/tmp TERM=xterm-256color PS1='$ ' ${GRAVLEN_TASK_SOURCE:+GRAVLEN_TASK_SOURCE=$GRAVLEN_TASK_SOURCE} dash -i"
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

# Runs gravlen in a subshell under LIMIT (ulimit options, e.g. "-n 32") with the fake nvidia-smi of
# the GPU tests on the path; ended and running_or_ended tell how that run is doing.
SAMPLE_GPU_TOOL="$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../metrics/fake-tools/sample"
start_limited() {
    RUN=$((RUN + 1))
    type_line "(ulimit $1; PATH='$SAMPLE_GPU_TOOL':\$PATH exec '$GRAVLEN' -i 200); echo \"EXIT$RUN\"=\$?"
}
ended() { screen_has "EXIT$RUN="; }
running_or_ended() { running || ended; }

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

# ---- Reading figures and tables off the dashboard ----

# The screen with trailing blanks kept, so that cells can be counted from the left edge.
screen_cells() { t capture-pane -p -N -t "$SESSION"; }
# Perl helpers that count in terminal cells as tmux lays them out (tests/e2e/Cells.pm).
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CELLS_PL="use lib q{$E2E_DIR}; use Cells;"
# Cells FROM.. (0-based) of line N of the screen, or COUNT of them.
cells_at() {
    screen_cells | sed -n "$1p" | perl -CSDA -Mutf8 -e "$CELLS_PL"'
        my $l = <STDIN> // ""; chomp $l; print cut($l, $ARGV[0], length $ARGV[1] ? $ARGV[1] : undef), "\n"' "$2" "${3:-}"
}

# A byte count as the screen prints it: plain below 1024, else one decimal of KiB up to TiB.
format_bytes() {
    perl -e 'my $n = shift; if ($n < 1024) { print "${n}B\n"; exit }
        my @u = qw(KiB MiB GiB TiB); my ($v, $i) = ($n / 1024, 0);
        while ($v >= 1024 && $i < 3) { $v /= 1024; $i++ }
        printf "%.1f%s\n", $v, $u[$i]' "$1"
}
# The byte count a printed figure stands for, to within its rounding.
bytes_of() {
    perl -e 'my %m = (B => 1, KiB => 2**10, MiB => 2**20, GiB => 2**30, TiB => 2**40);
        $ARGV[0] =~ /^([0-9]+(?:\.[0-9])?)(B|KiB|MiB|GiB|TiB)$/ or die "not a byte figure: $ARGV[0]\n";
        printf "%.0f\n", $1 * $m{$2}' "$1"
}

# Succeeds once the screen, colours included, differs from BEFORE (a screen_colours capture) and
# then holds still for one poll, so a capture taken half-way through a frame is not read as one.
screen_settled_from() {
    local a b
    a=$(screen_colours)
    [[ "$a" != "$1" ]] || return 1
    sleep 0.05
    b=$(screen_colours)
    [[ "$a" == "$b" ]]
}

# The process table as it stands: box, header and rows; see tests/e2e/proc_table.pl.
proc_table() { screen_cells | perl "$E2E_DIR/proc_table.pl"; }

# The 0-based index among the visible rows of each table row drawn black on cyan, and the number
# of characters that colour covers; one line per such row.
HIGHLIGHT_PL='
    my ($top, $x, $w, $h) = @ARGV;
    my @lines = <STDIN>;
    # Background and foreground after each SGR sequence of a line, walked cell by cell.
    for my $r ($top + 1 .. $top + $h - 1) {
        my ($bg, $fg, $cells, $black) = ("", "", 0, 1);
        for my $part (split /(\e\[[0-9;]*m)/, $lines[$r]) {
            if ($part =~ /^\e\[([0-9;]*)m$/) {
                my @p = split /;/, $1; @p = (0) unless @p;
                while (@p) {
                    my $n = shift @p;
                    if ($n == 38 || $n == 48) { my $k = shift @p; my $v = $k == 5 ? shift @p : join(";", splice(@p, 0, 3));
                                                if ($n == 38) { $fg = $v } else { $bg = $v } }
                    elsif ($n == 0) { ($bg, $fg) = ("", "") }
                    elsif ($n == 39) { $fg = "" } elsif ($n == 49) { $bg = "" }
                    elsif ($n >= 30 && $n <= 37) { $fg = $n - 30 } elsif ($n >= 40 && $n <= 47) { $bg = $n - 40 }
                }
                next;
            }
            next unless $bg eq "6" && $part ne "";
            chomp $part;
            $cells += scalar(cells($part));
            $black = 0 if $fg ne "0";
        }
        printf "%d %d %d\n", $r - $top - 1, $cells, $black if $cells;
    }
'
# Prints "INDEX CELLS BLACK" per highlighted row; needs the table geometry from proc_table's box line.
table_highlights() { screen_colours | perl -CSDA -Mutf8 -e "$CELLS_PL$HIGHLIGHT_PL" "$@"; }

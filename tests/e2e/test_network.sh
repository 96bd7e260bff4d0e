#!/usr/bin/env bash
# The network and GPU panels of the wide layout and the compact line of the narrow one, with tens
# of megabytes sent over a loopback socket while they are watched.
source "$(dirname "$0")/lib.sh" "$@"

FLOW=""
trap '[[ -n "$FLOW" ]] && kill "$FLOW" 2>/dev/null; cleanup' EXIT

# Sends MIB mebibytes to itself over a loopback TCP connection, paced over SECS seconds.
cat >"$WORK/flow.pl" <<'EOF'
use strict; use warnings;
use IO::Socket::INET; use Time::HiRes qw(time sleep);
my ($mib, $secs) = @ARGV;
alarm 30;  # never outlive the test
my $srv = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1, ReuseAddr => 1) or die "listen: $!";
my $pid = fork // die "fork: $!";
if ($pid == 0) {
    my $c = $srv->accept or exit 1;
    my $b;
    1 while sysread($c, $b, 1 << 16);
    exit 0;
}
my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $srv->sockport) or die "connect: $!";
close $srv;
my $chunk = "x" x (1 << 20);
my $t0 = time;
for my $i (1 .. $mib) {
    my $off = 0;
    while ($off < length $chunk) { $off += syswrite($s, $chunk, length($chunk) - $off, $off) // die "write: $!" }
    my $wait = $t0 + $i * $secs / $mib - time;
    sleep $wait if $wait > 0;
}
close $s;
waitpid $pid, 0;
EOF
MIB=40

IFACES=$(ls /sys/class/net | wc -l)
no_gpu() {
    ! PATH=/usr/bin:/bin command -v nvidia-smi >/dev/null && ! grep -qsx 0x1002 /sys/class/drm/card*/device/vendor
}

# Network figures as "RX_RATE TX_RATE RX_TOTAL TX_TOTAL" in bytes, from whichever view is given.
wide_figures() {
    local x=$((W - 33)) l1 l2
    l1=$(cells_at 8 "$x" 32 | sed 's/ *$//') l2=$(cells_at 9 "$x" 32 | sed 's/ *$//')
    [[ "$l1" =~ ^RX\ ([0-9.]+[KMGT]?i?B)/s\ \ TX\ ([0-9.]+[KMGT]?i?B)/s$ ]] || { echo "bad rates line '$l1'"; return; }
    local rx=${BASH_REMATCH[1]} tx=${BASH_REMATCH[2]}
    [[ "$l2" =~ ^tot\ ([0-9.]+[KMGT]?i?B)/([0-9.]+[KMGT]?i?B)$ ]] || { echo "bad totals line '$l2'"; return; }
    echo "$(bytes_of "$rx") $(bytes_of "$tx") $(bytes_of "${BASH_REMATCH[1]}") $(bytes_of "${BASH_REMATCH[2]}")"
}
compact_figures() {
    local b='([0-9.]+[KMGT]?i?B)' l
    l=$(screen_line 2)
    [[ "$l" =~ ^RX\ $b/s\ \|\ TX\ $b/s\ \|\ tot\ $b/$b\ \|\ GPU\ ([^ ─]+) ]] || { echo "bad compact line '$l'"; return; }
    if no_gpu && [[ "${BASH_REMATCH[5]}" != - ]]; then echo "GPU ${BASH_REMATCH[5]} without a GPU"; return; fi
    echo "$(bytes_of "${BASH_REMATCH[1]}") $(bytes_of "${BASH_REMATCH[2]}") $(bytes_of "${BASH_REMATCH[3]}") $(bytes_of "${BASH_REMATCH[4]}")"
}
figures() {
    local f
    f=$("$VIEW")
    [[ "$f" =~ ^[0-9]+\ [0-9]+\ [0-9]+\ [0-9]+$ ]] || fail "$SIZE: $f"
    echo "$f"
}
rate_above() { local rx; read -r rx _ <<<"$(figures)"; ((rx >= $1)); }
rate_below() { local rx; read -r rx _ <<<"$(figures)"; ((rx < $1)); }
# Half a unit of the last printed decimal of a byte figure of about this size (0 below 1 KiB).
half_unit() {
    perl -e 'my $n = shift; my $u = 1; $u *= 1024 while $u < 2**40 && $n >= $u * 1024; print int($u == 1 ? 0 : $u / 20), "\n"' "$1"
}
totals_grown() { local rt tt; read -r _ _ rt tt <<<"$(figures)"; ((rt >= $1 && tt >= $2)); }

# Traffic: the receive rate rises past 1 MiB/s while it flows and falls back once it stops (a
# rate is per refresh, not since start), and both totals grow by at least what was sent
# (loopback counts each byte once received and once sent).
traffic_check() {
    local rx0 rt0 tt0
    read -r rx0 _ rt0 tt0 <<<"$(figures)"
    perl "$WORK/flow.pl" "$MIB" 4 &
    FLOW=$!
    wait_until 8 rate_above $((1 << 20)) || fail "$SIZE: RX rate stayed below 1MiB/s while traffic flowed (before: ${rx0}B/s)"
    local peak
    read -r peak _ <<<"$(figures)"
    wait "$FLOW" || fail "$SIZE: the traffic generator failed"
    FLOW=""
    local sent=$((MIB << 20))
    # A printed total is exact only to half a unit of its last decimal: 1.0GiB stands for
    # anything from 0.95 to 1.05 GiB, so the growth is judged to within both figures' rounding.
    local rslack=$(($(half_unit "$rt0") + $(half_unit $((rt0 + sent)))))
    local tslack=$(($(half_unit "$tt0") + $(half_unit $((tt0 + sent)))))
    wait_until 3 totals_grown $((rt0 + sent - rslack)) $((tt0 + sent - tslack)) ||
        fail "$SIZE: totals did not grow by ${MIB}MiB: before $rt0/$tt0, now $(figures)"
    wait_until 3 rate_below $((1 << 20)) || fail "$SIZE: RX rate still $(figures) after the traffic stopped"
    pass "$SIZE: RX rate $(format_bytes "$rx0")/s -> $(format_bytes "$peak")/s, totals grew by at least ${MIB}MiB (to within their rounding)"
}

SIZE=160x50 W=160
start_pane 160 50
start_gravlen -i 500
[[ "$(cells_at 2 $((W - 34)) 4)" == "┌GPU" ]] || fail "$SIZE: no GPU box at the top of the right column"
if no_gpu; then
    [[ "$(cells_at 3 $((W - 33)) 32 | sed 's/ *$//')" == "No GPU detected" ]] || fail "$SIZE: GPU box without 'No GPU detected'"
else
    echo "skip: a GPU is present, not checking 'No GPU detected'"
fi
[[ "$(cells_at 7 $((W - 34)) 4)" == "┌Net" ]] || fail "$SIZE: no Net box below the GPU box"
ifl=$(cells_at 10 $((W - 33)) 32 | sed 's/ *$//')
if ((IFACES == 1)); then want='^if ([^ ]+)$'; else want="^if ([^ ]+) \\(\\+$((IFACES - 1))\\)$"; fi
[[ "$ifl" =~ $want ]] || fail "$SIZE: interface line '$ifl' for $IFACES interfaces"
[[ -e "/sys/class/net/${BASH_REMATCH[1]}" ]] || fail "$SIZE: '${BASH_REMATCH[1]}' is not an interface"
VIEW=wide_figures
figures >/dev/null
pass "$SIZE: GPU and Net boxes, '$ifl' for $IFACES interfaces"
traffic_check
keys q
expect_exit 0

SIZE=100x40
t resize-window -t "$SESSION" -x 100 -y 40
start_gravlen -i 500
VIEW=compact_figures
figures >/dev/null
pass "$SIZE: compact status line '$(screen_line 2 | sed 's/─*┐$//')'"
traffic_check
keys q
expect_exit 0

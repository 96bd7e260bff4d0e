#!/usr/bin/env bash
# A user that only another source of the system's user database knows (libnss-extrausers, not
# /etc/passwd): its process is named in the USER column as ps names it, and renamed when the
# source renames it and /etc/passwd changes. Runs in a private mount namespace whose
# nsswitch.conf, /etc/passwd and extrausers directory are bind-mounted copies, so the machine's own
# files stay as they are.
if [[ "${GRAVLEN_E2E_NAMESPACE:-}" != 1 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "skip: needs root for a private mount namespace"
        exit 0
    fi
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "skip: unshare -m is not allowed here"
        exit 0
    fi
    exec env GRAVLEN_E2E_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh" "$@"

compgen -G "/usr/lib/libnss_extrausers.so.2" >/dev/null || compgen -G "/usr/lib/*/libnss_extrausers.so.2" >/dev/null ||
    fail "libnss-extrausers is not installed (scripts/deps.sh installs it)"

# A uid that no source of this machine knows yet.
XUID=""
for _ in $(seq 50); do
    uid=$((40000 + RANDOM % 20000))
    getent passwd "$uid" >/dev/null || { XUID=$uid; break; }
done
[[ -n "$XUID" ]] || fail "no free uid found"

mkdir "$WORK/extrausers"
write_source() { echo "$1:x:$XUID:$XUID:extrausers test:/nonexistent:/usr/sbin/nologin" >"$WORK/extrausers/passwd"; }
write_source "xu$XUID"
: >"$WORK/extrausers/group"
mount --bind "$WORK/extrausers" /var/lib/extrausers
sed -E 's/^(passwd:.*)$/\1 extrausers/' /etc/nsswitch.conf >"$WORK/nsswitch.conf"
grep -q '^passwd:.* extrausers$' "$WORK/nsswitch.conf" || fail "no passwd line in /etc/nsswitch.conf"
mount --bind "$WORK/nsswitch.conf" /etc/nsswitch.conf
cp -p /etc/passwd "$WORK/passwd"
mount --bind "$WORK/passwd" /etc/passwd
grep -q ":$XUID:" /etc/passwd && fail "uid $XUID is in /etc/passwd"
[[ "$(getent passwd "$XUID" | cut -d: -f1)" == "xu$XUID" ]] || fail "the extrausers source does not answer"

big_enough() {
    local kib
    kib=$(ps -o rss= -p "$BUSY" | tr -d ' ')
    ((${kib:-0} > 1000000))
}
busy_user() { proc_table | awk -F'\t' -v r="row $BUSY" '$1 == r { print $6 }'; }
user_is() { [[ "$(busy_user)" == "$1" ]]; }
ps_user() { ps -o user= -p "$BUSY" | tr -d ' '; }

# A process under that uid holding 1 GiB: ordered by memory, the table keeps it in view even on a
# machine busy with other work.
setpriv --reuid="$XUID" --regid="$XUID" --clear-groups perl -e '$x = "u" x (1 << 30); sleep 600' &
BUSY=$!
trap 'kill "$BUSY" 2>/dev/null; cleanup' EXIT
wait_until 10 big_enough || fail "the process under uid $XUID did not grow"

start_pane 160 50
start_gravlen -i 300
keys m
[[ "$(ps_user)" == "xu$XUID" ]] || fail "ps shows '$(ps_user)' for uid $XUID"
wait_until 5 user_is "$(ps_user)" || fail "USER of $BUSY is '$(busy_user)', ps shows '$(ps_user)'"
pass "a user known only to extrausers is named as ps names it"

# Renamed in the source; /etc/passwd changing is the sign to ask again.
write_source "xv$XUID"
touch /etc/passwd
[[ "$(ps_user)" == "xv$XUID" ]] || fail "ps shows '$(ps_user)' after the rename"
wait_until 5 user_is "xv$XUID" || fail "USER of $BUSY is '$(busy_user)' after the rename, ps shows '$(ps_user)'"
pass "asked again when /etc/passwd changed"

keys q
expect_exit 0

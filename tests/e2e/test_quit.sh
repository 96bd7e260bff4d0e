#!/usr/bin/env bash
# q and Esc leave the alternate screen, show the cursor, restore the line discipline and exit 0.
source "$(dirname "$0")/lib.sh" "$@"

start_pane 100 30
for key in q Escape; do
    start_gravlen -i 300
    header_has "refresh:300ms" || fail "interval option not shown: '$(header)'"
    keys "$key"
    expect_exit 0
    pass "$key quits"
done

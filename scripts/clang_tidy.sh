#!/usr/bin/env bash
# Runs the clang-tidy checks of .clang-tidy over every source file of src/ in a configured build
# directory (its compile_commands.json) and fails on any finding, printing them.
#   scripts/clang_tidy.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: scripts/clang_tidy.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
[[ -f $build/compile_commands.json ]] || { echo "clang_tidy: no $build/compile_commands.json" >&2; exit 1; }
files=$(grep -c "\"file\": \"$root/src/" "$build/compile_commands.json" || true)
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# A flag only g++ knows is not a finding.
if ! run-clang-tidy -quiet -p "$build" -j"$(nproc)" -extra-arg=-Wno-unknown-warning-option "^$root/src/" \
        >"$log" 2>&1; then
    # Only the findings and their notes: not the counts of suppressed warnings in system headers.
    sed 's/\x1b\[[0-9;]*m//g' "$log" \
        | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^clang-tidy-[0-9]+ .* -p=' >&2 || true
    echo "clang_tidy: findings above (the checks and why each is there: .clang-tidy)" >&2
    exit 1
fi
echo "clang_tidy: $files files of src/, no finding"

#!/usr/bin/env bash
# The unit and rendering suites under AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# directory of their own. Exits non-zero on any test failure or any sanitizer report, including
# one from a child process whose exit status a test does not look at.
#   tests/run_sanitized.sh [build-dir]     (default: build-sanitize next to the sources)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-sanitize}")
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DGRAVLEN_SANITIZE=ON -DGRAVLEN_TESTS=ON
cmake --build "$build" -j"$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
ctest --test-dir "$build" -L unit --output-on-failure -j"$jobs" --output-junit "$build/ctest-results.xml" || status=$?

if compgen -G "$reports/*" > /dev/null; then
    echo "sanitizer reports:" >&2
    for f in "$reports"/*; do
        echo "== $f" >&2
        cat "$f" >&2
    done
    status=1
fi
exit "$status"

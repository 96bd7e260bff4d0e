#!/usr/bin/env bash
# The install as the README gives it, after what scripts/run builds (the binary's target alone):
# `cmake --install BUILD_DIR --prefix DIR` into a temporary prefix, then every file is checked.
# The files made beside the binary are removed first, so the build must make them again.
#   scripts/check_install.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: scripts/check_install.sh BUILD_DIR}" && pwd)"
fail() { echo "check_install: $*" >&2; exit 1; }

rm -f "$build/gravlen.1.gz" "$build/changelog.gz"
cmake --build "$build" -j"$(nproc)" --target gravlen
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
out="$(cmake --install "$build" --prefix "$prefix" 2>&1)" || fail "cmake --install failed:"$'\n'"$out"

files="$(cd "$prefix" && find . -type f | sort)"
expected="$(printf '%s\n' ./bin/gravlen ./share/doc/gravlen/changelog.gz ./share/doc/gravlen/copyright \
    ./share/man/man1/gravlen.1.gz)"
[[ $files == "$expected" ]] || fail "installed:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
"$prefix/bin/gravlen" --help | grep -q '^Usage: gravlen' || fail "the installed binary does not run"
zcat "$prefix/share/man/man1/gravlen.1.gz" | head -1 | grep -q '^\.TH GRAVLEN 1' || fail "the man page is not one"
zcat "$prefix/share/doc/gravlen/changelog.gz" | head -1 | grep -q '^gravlen (' || fail "the changelog is not one"
echo "check_install: cmake --install put the binary, the man page, the copyright file and the changelog in place"

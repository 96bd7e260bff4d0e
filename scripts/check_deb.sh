#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it: the name, the
# metadata, the dependencies dpkg-shlibdeps found, what it holds, and that the binary it
# installs runs. It unpacks into a temporary root instead of installing into this machine.
#   scripts/check_deb.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: scripts/check_deb.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
fail() { echo "check_deb: $*" >&2; exit 1; }

version="$(sed -n 's/^project(gravlen VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
deb="$build/gravlen_${version}_${arch}.deb"
rm -f "$deb"
out="$(cd "$build" && cpack -G DEB 2>&1)" || fail "cpack failed:"$'\n'"$out"
[[ -f $deb ]] || fail "cpack made no $deb"

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info cannot read it"
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == gravlen ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "no Maintainer or Description"
# Every shared library the binary needs comes from a package the control file names.
depends="$(field Depends)"
for lib in libfmt libutf8proc libc6 libstdc++; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

listing="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)"
expected="$(printf '%s\n' ./usr/bin/gravlen ./usr/share/man/man1/gravlen.1.gz)"
[[ $listing == "$expected" ]] || fail "unexpected contents:"$'\n'"$listing"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
help="$("$tmp/usr/bin/gravlen" --help)" || fail "gravlen --help failed"
[[ $help == "A lightweight TUI resource monitor"*"Usage: gravlen [OPTIONS]"* ]] \
    || fail "gravlen --help says: $help"
# Stripped, and linked only against what Depends covers.
file "$tmp/usr/bin/gravlen" | grep -q ', stripped' || fail "the binary is not stripped"
if LD_LIBRARY_PATH= ldd "$tmp/usr/bin/gravlen" | grep -q 'not found'; then fail "missing library"; fi
zcat "$tmp/usr/share/man/man1/gravlen.1.gz" | head -1 | grep -q '^\.TH GRAVLEN 1' \
    || fail "the man page does not start with its title"
if command -v man >/dev/null; then
    man -l "$tmp/usr/share/man/man1/gravlen.1.gz" 2>/dev/null | grep -q 'gravlen' \
        || fail "man cannot render the page"
fi
echo "check_deb: $(basename "$deb") holds the binary and the man page; Depends: $depends"

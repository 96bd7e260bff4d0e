#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it: the name, the
# metadata, the dependencies dpkg-shlibdeps found, what it holds (the binary, the man page, the
# copyright file and the changelog), the binary's hardening, that the binary it installs runs, and
# lintian, which must report no error and no warning. It unpacks into a temporary root instead of
# installing into this machine.
#   scripts/check_deb.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: scripts/check_deb.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
fail() { echo "check_deb: $*" >&2; exit 1; }
checks=0
pass() { checks=$((checks + 1)); }

version="$(sed -n 's/^project(gravlen VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
deb="$build/gravlen_${version}_${arch}.deb"
rm -f "$deb"
out="$(cd "$build" && cpack -G DEB 2>&1)" || fail "cpack failed:"$'\n'"$out"
[[ -f $deb ]] || fail "cpack made no $deb"
pass

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info cannot read it"
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == gravlen ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Description) ]] || fail "no Description"
pass
# The Maintainer is the one configured (GRAVLEN_MAINTAINER), so a packager's own reaches the package.
maintainer="$(sed -n 's/^GRAVLEN_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")"
[[ -n $maintainer && $(field Maintainer) == "$maintainer" ]] \
    || fail "Maintainer: '$(field Maintainer)', configured: '$maintainer'"
pass
# Every shared library the binary needs comes from a package the control file names (checked
# for each one below, once the binary is unpacked).
depends="$(field Depends)"
for lib in libfmt libutf8proc libc6 libstdc++; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
pass

listing="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)"
expected="$(printf '%s\n' ./usr/bin/gravlen ./usr/share/doc/gravlen/changelog.gz \
    ./usr/share/doc/gravlen/copyright ./usr/share/man/man1/gravlen.1.gz)"
[[ $listing == "$expected" ]] || fail "unexpected contents:"$'\n'"$listing"
pass

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
bin="$tmp/usr/bin/gravlen"
help="$("$bin" --help)" || fail "gravlen --help failed"
[[ $help == "A lightweight TUI resource monitor"*"Usage: gravlen [OPTIONS]"* ]] \
    || fail "gravlen --help says: $help"
pass
# Stripped, and linked only against what Depends covers: the package of each library it needs
# is named there.
file "$bin" | grep -q ', stripped' || fail "the binary is not stripped"
if LD_LIBRARY_PATH= ldd "$bin" | grep -q 'not found'; then fail "missing library"; fi
while read -r soname path; do
    owner=""
    # Debian 12 registers its libraries under /lib or /usr/lib, whichever the package ships.
    for candidate in "$path" "/usr${path#/usr}" "${path#/usr}" "$(readlink -f "$path")"; do
        owner="$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1)" && [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || fail "no package holds $path ($soname)"
    [[ $depends == *"$owner"* ]] || fail "Depends lacks $owner, which holds $soname: $depends"
done < <(LD_LIBRARY_PATH= ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' \
         | grep -Fwf <(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'))
pass
# Hardened as Debian builds: relocations read-only after start-up, every symbol bound at start
# (-z relro -z now), position-independent; and no compiler identification left in it.
readelf -lW "$bin" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -dW "$bin" | grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "not linked with -z now"
readelf -hW "$bin" | grep -q 'DYN (Position-Independent Executable' || fail "not position-independent"
if readelf -SW "$bin" | grep -q '\.comment'; then fail "the binary keeps a .comment section"; fi
pass

zcat "$tmp/usr/share/man/man1/gravlen.1.gz" | head -1 | grep -q '^\.TH GRAVLEN 1' \
    || fail "the man page does not start with its title"
if command -v man >/dev/null; then
    man -l "$tmp/usr/share/man/man1/gravlen.1.gz" 2>/dev/null | grep -q 'gravlen' \
        || fail "man cannot render the page"
fi
pass
# The copyright file is Debian's machine-readable format and carries LICENSE's text.
copyright="$tmp/usr/share/doc/gravlen/copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not in the machine-readable format"
holders="$(sed -n 's/^Copyright (c) //p' "$root/LICENSE")"
grep -qx "Copyright: $holders" "$copyright" || fail "the copyright file does not name '$holders'"
licence_text() { sed -n '/^ \?Permission/,$p' | sed -e 's/^ //' -e 's/^\.$//'; }
[[ $(licence_text < "$copyright") == "$(licence_text < "$root/LICENSE")" ]] \
    || fail "the copyright file's licence text differs from LICENSE"
pass
# The changelog's latest entry is this version.
top="$(zcat "$tmp/usr/share/doc/gravlen/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[[ $top == "$version" ]] || fail "the changelog's latest entry is $top, the package $version"
pass

# Lintian: any error or warning fails; the informational tags are shown.
tags="$(lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v '^running with root privileges')" \
    || fail "lintian:"$'\n'"$tags"
[[ -z $tags ]] || echo "$tags"
pass

echo "check_deb: $(basename "$deb"): $checks checks passed, lintian clean; Depends: $depends"

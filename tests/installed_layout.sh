#!/usr/bin/env bash
# The program as installed (what the Debian package holds, cpack installing
# the same way): bin/nelvik and bin/nelvik-sendmail lead to the program in
# lib/nelvik/, which finds its libraries there; nelvik-sendmail acts as
# nelvik sendmail; the manual page is there.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
fail() { echo "installed layout: $*" >&2; exit 1; }
for link in nelvik nelvik-sendmail; do
  [ "$(readlink "$root/usr/bin/$link")" = ../lib/nelvik/nelvik ] || fail "bin/$link is not a link to ../lib/nelvik/nelvik"
done
[ -f "$root/usr/share/man/man1/nelvik.1.gz" ] || fail "no manual page"
[ "$(readlink "$root/usr/share/man/man1/nelvik-sendmail.1.gz")" = nelvik.1.gz ] ||
  fail "man1/nelvik-sendmail.1.gz is not a link to nelvik.1.gz"
# The install manifest names everything installed (what removes it again
# reads it), the links too.
unlisted=$(comm -23 <(find "$root/usr" ! -type d | sort) <(sort "$build/install_manifest.txt"))
[ -z "$unlisted" ] || fail "not in install_manifest.txt: $unlisted"
version=$("$root/usr/bin/nelvik" --version) || fail "nelvik --version failed"
[ "$version" = "nelvik ${2:-}" ] || fail "nelvik --version says '$version'"
# A mode without a message goes straight to the transfer program, with its arguments.
printf '#!/bin/sh\necho "transfer program: $*"\n' >"$root/transfer"
chmod +x "$root/transfer"
said=$(NELVIK_SENDMAIL="$root/transfer" "$root/usr/bin/nelvik-sendmail" -bp -oi </dev/null) ||
  fail "nelvik-sendmail -bp failed"
[ "$said" = "transfer program: -bp -oi" ] || fail "nelvik-sendmail -bp: '$said'"
echo "installed layout: bin/nelvik, bin/nelvik-sendmail, lib/nelvik/, the manual page"

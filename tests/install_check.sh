#!/bin/sh
# Installs the build into a fresh prefix and checks what a user gets: both programs side by
# side, the installed program finding its interpreter, and the manual page.
set -eu
build=$1
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/grelmota"
test -x "$prefix/bin/grelmota-command"
MANPATH="$prefix/share/man" man -P cat grelmota 2>/dev/null | grep -q "remove the comments from an HTML file"
cd "$work"
printf 'a<!--b-->c' > page.htm
env -u COMSPEC "$prefix/bin/grelmota" page > console.txt
test "$(cat grelmota.out)" = ac
grep -q "Es gab 1 Kommentar(e) mit 8 Bytes." console.txt
echo "install: programs side by side, manual page found, installed run works"

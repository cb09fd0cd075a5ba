#!/bin/sh
# Installs the build into a fresh prefix and checks what a user gets: both programs side by
# side, the installed program finding its interpreter, and the manual page. Every check that
# fails says which; without `man` the check is skipped (exit 77) with the reason.
set -eu
build=$1
if ! command -v man >/dev/null 2>&1; then
  echo "SKIP: man is not installed (Debian: man-db), so the manual page cannot be shown"
  exit 77
fi
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install $build"
for program in grelmota grelmota-command; do
  test -x "$prefix/bin/$program" || fail "$program is not installed in bin/"
done
for page in grelmota grelmota-command; do
  text=$(MANPATH="$prefix/share/man" man -P cat "$page" 2>&1) || fail "man $page: $text"
  case $text in
  *"remove the comments from an HTML file"*) ;;
  *) fail "man $page does not show the manual page: $text" ;;
  esac
done
cd "$work"
printf 'a<!--b-->c' >page.htm
env -u COMSPEC "$prefix/bin/grelmota" page >console.txt || fail "the installed grelmota"
test "$(cat grelmota.out)" = ac || fail "grelmota.out holds $(cat grelmota.out)"
grep -q "Es gab 1 Kommentar(e) mit 8 Bytes." console.txt ||
  fail "no summary; the console shows $(cat console.txt)"
echo "install: programs side by side, manual page found, installed run works"

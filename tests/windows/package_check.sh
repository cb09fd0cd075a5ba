#!/bin/sh
# Makes the Windows zip with cpack, unpacks it and checks what a user gets: both programs, the
# README, the batch file and the manual page as text with CR LF line ends, a plain `cmd /c
# grelmota sample` in the unpacked folder that runs the sample page through the system's
# cmd.exe with nothing on standard error, and (package_user_check.py) the README's texts and
# the batch file run over folders of pages, compared with the Linux program.
# usage: package_check.sh BUILD-FOLDER WINE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
wine=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
zip=$(ls "$work"/out/*.zip)
(cd "$work" && unzip -q "$zip") || fail "unzip $zip"
folder=$work/$(basename "$zip" .zip)
for file in grelmota.exe grelmota-command.exe README.txt grelmota-all.bat grelmota.txt \
  sample.htm; do
  test -f "$folder/$file" || fail "$file is not in the zip"
done
for text in README.txt grelmota-all.bat grelmota.txt; do
  # Every line ends in CR LF; no terminal codes or overstrikes.
  if LC_ALL=C grep -q "$(printf '[\033\010]')" "$folder/$text"; then
    fail "$text holds terminal codes"
  fi
  if LC_ALL=C grep -q "$(printf '[^\r]$')" "$folder/$text"; then
    fail "$text has a line without CR LF"
  fi
done
grep -q "grelmota" "$folder/grelmota.txt" || fail "grelmota.txt holds no manual page"
cd "$folder"
run_sample() { "$wine" cmd /c grelmota sample >"$work/console.txt" 2>"$work/errors.txt" </dev/null; }
# Under load wine now and then fails a process start (the new process dies while wine sets it
# up); the program then reports, as it must, that its interpreter could not be started. Such a
# run, and only such, is made once more, and the repetition must succeed.
status=0
run_sample || status=$?
if grep -q "1A3C:0158" "$work/console.txt"; then
  echo "package: wine failed a process start; the run is repeated once" >&2
  status=0
  run_sample || status=$?
fi
[ "$status" = 0 ] || fail "wine cmd /c grelmota sample: $(cat "$work/errors.txt" "$work/console.txt")"
# Now and then the Linux loader inside an ending wine process reports its own assertion there.
if grep -v "^Inconsistency detected by ld.so: dl-fini.c: " "$work/errors.txt" | grep -q .; then
  fail "standard error of cmd /c grelmota sample: $(cat "$work/errors.txt")"
fi
cmp -s sample.htm grelmota.inp || fail "grelmota.inp is not a copy of sample.htm"
test -s grelmota.out || fail "no grelmota.out"
grep -q "Kommentar(e) mit" "$work/console.txt" ||
  fail "no summary; the console shows $(cat "$work/console.txt")"
python3 "$here/package_user_check.py" "$folder" "$wine" "$work/console.txt" ||
  fail "README.txt or grelmota-all.bat"
echo "package: both programs, README, batch file and manual page as text, the sample page and"
echo "  the batch file run from the zip"

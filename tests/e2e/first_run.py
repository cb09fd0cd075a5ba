"""The first run of grelmota on a work file prepared in the folder: what it prints, the files it
leaves, how it fails on the output file, the key prompt and the break on a terminal, and files
past 4 GiB.

COMSPEC=/bin/true stands in for the interpreter here, so that the run filters the "grelmota.inp"
that the case wrote, whatever name it is given.
"""

import ctypes
import os
import re
import signal
import subprocess
import threading
import time

from harness import (ACCESS_ERROR, AT_APPEND, AT_COMPANION_OPEN, AT_OUTPUT_CLOSE,
                     AT_OUTPUT_OPEN, BANNER, BANNER_LINES, BREAK_TEXT, DISK_FULL, GRELMOTA,
                     KEY_PROMPT_UTF8, TIMEOUT, Case, Result, Terminal, clean_env, failure_report,
                     main, needs_root, summary, terminal_stream)

NO_INTERPRETER = clean_env(COMSPEC="/bin/true")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]


def punch_hole(fd, offset, length):
    """Frees the blocks of a part of a file, which then reads as zeros; the length stays."""
    punch_hole_keep_size = 0x02 | 0x01
    if _libc.fallocate(fd, punch_hole_keep_size, offset, length) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")
BLOCK = 256 * 1024  # the size of the program's reads; comments across it must still be found


class FilterRun(Case):

    def filter(self, work, *, nobody=False):
        self.write("grelmota.inp", work)
        return self.grelmota("page", env=NO_INTERPRETER, nobody=nobody)

    def test_output_summary_and_files_of_a_normal_run(self):
        # (work file, output file, comments, bytes in them)
        cases = [
            (b"a<!--x-->b", b"ab", 1, 8),
            (b"<!-->", b"", 1, 5),
            (b"<!--->", b"", 1, 6),
            (b"<!-- -- -->", b"", 1, 11),
            (b"<<!--a-->", b"<", 1, 8),
            (b"x<!--a<!--b-->c-->y", b"xy", 1, 17),
            (b"<!--<!---->x", b"", 0, 0),
            (b"ab<!--cd", b"ab", 0, 0),
            (b"ab<!-", b"ab<!-", 0, 0),
            (b"a", b"a", 0, 0),
            (b"a-->b", b"a-->b", 0, 0),
            # Line ends and bytes 0x00, 0x1A, 0x80 to 0xFF pass as they are, inside and out.
            (b"\x00\x1a\x80\xff\r\n<!--\r\n\x1a\xff\r\n-->\r\n\x1a",
             b"\x00\x1a\x80\xff\r\n\r\n\x1a", 1, 13),
            (b"x" * 512, b"x" * 512, 0, 0),
            (b"x" * 513 + b"<!---->", b"x" * 513, 1, 7),
        ]
        # Openers and closers cut by the boundary of the program's read blocks.
        for cut in (1, 2, 3):  # bytes of the opener, or of the closer, in the first block
            cases.append((b"k" * (BLOCK - cut) + b"<!--" + b"c" * 9 + b"-->tail",
                          b"k" * (BLOCK - cut) + b"tail", 1, 16))
            body = BLOCK - cut - 4
            cases.append((b"<!--" + b"c" * body + b"-->" + b"z" * 600,
                          b"z" * 600, 1, body + 7))
        for work, output, count, size in cases:
            with self.subTest(work=work[:40], length=len(work)):
                self.clear()
                result = self.filter(work)
                self.assertEnded(result, BANNER + b"." * count + summary(count, " %d" % size))
                self.assertFiles({"grelmota.inp": work, "grelmota.out": output,
                                  "grelmota.DBM": b""})

    def test_summary_shares_lines_by_the_fit_rule_at_width_80(self):
        def comments(n):
            return b"<!---->" * n  # 7 bytes each

        def long_comment(size):
            return b"<!--" + b"x" * (size - 7) + b"-->"

        cases = [
            (b"nothing to remove", b"Es gab 0 Kommentar(e) mit 0 Bytes.\r\n"),
            ((b"<!--" + b"x" * 33 + b"-->") * 3, b"...Es gab 3 Kommentar(e) mit 120 Bytes.\r\n"),
            # 54 dots and the first item fill the line; the byte item moves on, blank first.
            (comments(54), b"." * 54 + b"Es gab 54 Kommentar(e) mit\r\n 378 Bytes.\r\n"),
            (comments(60), b"." * 60 + b"\r\nEs gab 60 Kommentar(e) mit 420 Bytes.\r\n"),
            (comments(80), b"." * 80 + b"\r\nEs gab 80 Kommentar(e) mit 560 Bytes.\r\n"),
            (comments(81), b"." * 80 + b"\r\n.Es gab 81 Kommentar(e) mit 567 Bytes.\r\n"),
            (long_comment(9_999_999), b".Es gab 1 Kommentar(e) mit 9999999 Bytes.\r\n"),
            (long_comment(10_000_005), b".Es gab 1 Kommentar(e) mit 1.000001E+07 Bytes.\r\n"),
            (long_comment(16_777_216), b".Es gab 1 Kommentar(e) mit 1.677722E+07 Bytes.\r\n"),
        ]
        for work, lines in cases:
            with self.subTest(expected=lines[-60:]):
                result = self.filter(work)
                self.assertEnded(result, BANNER + lines + b"Diese wurden entfernt.\r\n")

    def test_companion_file_kept_and_old_output_replaced(self):
        self.write("grelmota.DBM", b"left by someone else")
        self.write("grelmota.out", b"an older and much longer output\r\n" * 100)
        result = self.filter(b"new<!-- -->")
        self.assertEnded(result, BANNER + b"." + summary(1, " 8"))
        self.assertFiles({"grelmota.inp": b"new<!-- -->", "grelmota.out": b"new",
                          "grelmota.DBM": b"left by someone else"})

    def test_failures_of_the_output_file(self):
        self.check_failures_of_the_output_file(nobody=False)

    @needs_root("runs the program as user nobody (setpriv), whom the output refuses")
    def test_failure_of_an_output_file_that_the_user_may_not_write(self):
        self.check_failures_of_the_output_file(nobody=True)

    def check_failures_of_the_output_file(self, nobody):
        """The rows of the table that run as user nobody, or the others."""
        small = b"a<!--x-->b"
        large = b"y" * (3 * BLOCK)
        # (how grelmota.out is set up, work file, dots, message, stop location, as nobody)
        cases = [
            # Short output reaches the full disk when the file is closed, long output earlier.
            ("link to /dev/full", small, 1, DISK_FULL, AT_OUTPUT_CLOSE, False),
            ("link to /dev/full", large, 0, DISK_FULL, AT_APPEND, False),
            ("folder", small, 0, ACCESS_ERROR, AT_OUTPUT_OPEN, False),
            ("read-only file", small, 0, ACCESS_ERROR, AT_OUTPUT_OPEN, True),
            # The companion file comes after a whole output and before the summary.
            ("whole, companion a folder", small, 1, ACCESS_ERROR, AT_COMPANION_OPEN, False),
        ]
        for setup, work, dots, message, location, as_nobody in cases:
            if as_nobody != nobody:
                continue
            with self.subTest(output=setup, length=len(work)):
                self.clear()
                if setup == "folder":
                    os.mkdir(self.path("grelmota.out"))
                    left = "dir"
                elif setup == "whole, companion a folder":
                    os.mkdir(self.path("grelmota.DBM"))
                    left = b"ab"
                elif setup == "read-only file":
                    self.open_to_nobody()
                    self.write("grelmota.out", b"old output")
                    left = b"old output"
                else:
                    os.symlink("/dev/full", self.path("grelmota.out"))
                    left = ("link", b"/dev/full")
                result = self.filter(work, nobody=nobody)
                self.assertEnded(result,
                                 BANNER + b"." * dots + failure_report(message, location))
                # The run ends before the companion file is made.
                files = {"grelmota.inp": work, "grelmota.out": left}
                if setup == "whole, companion a folder":
                    files["grelmota.DBM"] = "dir"
                self.assertFiles(files)


class Breaks(Case):
    """The break, on a terminal and without one, and the key prompt that follows a failure."""

    # Kept parts far shorter than the program's 512-byte output buffer: a buffer lost at the
    # break would show.
    KEPT = b"text\n"
    UNIT = KEPT + b"<!-- c -->"
    COUNT = 200 * 1024 * 1024 // len(UNIT)

    def long_work_file(self):
        self.write("grelmota.inp", self.UNIT * self.COUNT)

    def assertBrokenAfter(self, dots):
        """The output holds what was kept up to the last dot and no more than what comes
        before the next one, as a prefix of the full output; the run ended before the
        companion file."""
        self.assertLess(dots, self.COUNT, "the break must come before the end")
        output = self.read("grelmota.out")
        whole, part = divmod(len(output), len(self.KEPT))
        self.assertTrue(output == self.KEPT * whole + self.KEPT[:part], "output is no prefix")
        self.assertGreaterEqual(len(output), dots * len(self.KEPT))
        self.assertLessEqual(len(output), (dots + 1) * len(self.KEPT))
        self.assertEqual(os.path.getsize(self.path("grelmota.inp")), self.COUNT * len(self.UNIT))
        self.assertFalse(self.exists("grelmota.DBM"))

    def test_failure_report_then_key_prompt_waits_for_one_key(self):
        # The report is no console item: the terminal wraps it behind column 80.
        report = ("Pfad-/Datei-Zugriffsfehler in Zeile Keine Zeilennummer in Modul GRELMOTA an "
                  "Adresse 1A3C:02F0")
        # Signal keys are keys like any other here.
        for key in (b"k", b"\x03", b"\x1a", b"\x1c"):
            with self.subTest(key=key):
                self.clear()
                self.write("grelmota.inp", b"a<!--x-->b")
                os.mkdir(self.path("grelmota.out"))
                term = Terminal(self).start("page", env=clean_env(COMSPEC="/bin/true",
                                                                  LANG="C.UTF-8"))
                term.wait_for(KEY_PROMPT_UTF8.encode())
                term.wait_until_waiting_for_key()
                if key == b"k":
                    time.sleep(0.5)
                    self.assertIsNone(term.proc.poll(), "the key prompt must wait for a key")
                term.send(key)
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(term.lines(), ["$ grelmota"] + BANNER_LINES + [
                    "", report[:80], report[80:], "", KEY_PROMPT_UTF8, ""])
                self.assertEqual(term.settings(), term.settings_before)

    def test_break_on_a_terminal(self):
        self.long_work_file()
        term = Terminal(self, noflsh=True, screen=False)
        term.start("page", env=clean_env(COMSPEC="/bin/true", LANG="C.UTF-8"))
        term.wait_for(b"." * 80 + b"\r")
        term.send(b"\x03")
        term.wait_for(KEY_PROMPT_UTF8.encode())
        term.wait_until_waiting_for_key()
        term.send(b" ")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.settings(), term.settings_before)
        # The terminal itself echoes the Ctrl+C as "^C" among the dots.
        shown = terminal_stream(term.output(), echoes=[b"^C"])
        match = re.fullmatch(re.escape(BANNER) + rb"((?:\.{80}\r\n)*\.+)" + re.escape(BREAK_TEXT)
                             + rb"\r\n" + re.escape(KEY_PROMPT_UTF8.encode()) + rb"\r\n", shown)
        self.assertIsNotNone(match, "banner, dots, the break text right after them, the "
                             "key prompt; got %r ... %r" % (shown[:200], shown[-200:]))
        self.assertBrokenAfter(match.group(1).count(b"."))

    def test_signals_to_a_run_without_terminal(self):
        finished = b"Es gab 1.398101E+07 Kommentar(e) mit 1.398101E+08 Bytes.\r\n" \
            b"Diese wurden entfernt.\r\n"
        # (signal, whether the run starts with it ignored, whether it breaks the run)
        cases = [(signal.SIGINT, False, True),
                 (signal.SIGTSTP, False, False),  # with no terminal to read a key from
                 (signal.SIGQUIT, False, False),
                 (signal.SIGINT, True, False)]    # as a job started in the background
        self.long_work_file()
        for sig, ignored, breaks in cases:
            with self.subTest(signal=sig.name, ignored=ignored):
                proc = subprocess.Popen(
                    [GRELMOTA, "page"], cwd=self.dir, env=NO_INTERPRETER, start_new_session=True,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
                    if ignored else None)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                shown = b""
                while b"." * 80 not in shown:
                    more = os.read(proc.stdout.fileno(), 4096)
                    self.assertTrue(more, "no dots")
                    shown += more
                proc.send_signal(sig)
                rest, stderr = proc.communicate(timeout=TIMEOUT)
                shown += rest
                self.assertEqual(stderr, b"")
                self.assertEqual(proc.returncode, 0)
                if breaks:
                    # No line end after the break text, and no key prompt.
                    match = re.fullmatch(re.escape(BANNER) + rb"((?:\.{80}\r\n)*\.+)"
                                         + re.escape(BREAK_TEXT), shown)
                    self.assertIsNotNone(match, "got %r" % shown[-200:])
                    self.assertBrokenAfter(match.group(1).count(b"."))
                else:
                    self.assertTrue(shown.startswith(BANNER))
                    self.assertTrue(shown.endswith(finished), "got %r" % shown[-200:])
                    self.assertEqual(os.path.getsize(self.path("grelmota.out")),
                                     self.COUNT * len(self.KEPT))
                    os.unlink(self.path("grelmota.DBM"))


def read_so_far(pid):
    """The bytes that process `pid` has read so far, or None once it has gone."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class FilesPast4GiB(Case):
    """Sparse work files a bit over 4 GiB: positions, lengths and the tally are not cut to 32
    bits, nor to the 24 bits that count exactly in single precision. Their runs are guarded
    against a hang, not against slowness: on two busy cores, or in a sanitizer build, the
    filter of 4 GiB takes minutes, and a case fails only once it has stopped making progress
    for TIMEOUT seconds."""

    GIB4 = 1 << 32

    def sparse_work_file(self, size, patches):
        with open(self.path("grelmota.inp"), "wb") as f:
            f.truncate(size)
            for offset, data in patches:
                os.pwrite(f.fileno(), data, offset)

    def run_while_it_reads(self):
        proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=NO_INTERPRETER,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        last, since = None, time.monotonic()
        while True:
            try:
                stdout, stderr = proc.communicate(timeout=1)
                return Result(proc.returncode, stdout, stderr)
            except subprocess.TimeoutExpired:
                read = read_so_far(proc.pid)
                if read != last:
                    last, since = read, time.monotonic()
                elif time.monotonic() - since > TIMEOUT:
                    proc.kill()
                    proc.communicate()
                    self.fail("the filter read nothing for %d s; %s bytes so far" %
                              (TIMEOUT, last))

    def test_long_file_streams_out_exactly(self):
        size = self.GIB4 + 8 * 1024 * 1024
        first = 16_777_216 + 100
        first_comment = b"<!-- past 16 MiB -->"
        third = self.GIB4 + 7_500_000
        third_comment = b"<!-- past 4 GiB -->"
        second = self.GIB4 - 6_000_000  # spans the 4 GiB mark
        second_length = 12_345_678 - len(first_comment) - len(third_comment)
        kept = [(0, b"<html>"), (first - 5, b"[16M]"), (first + len(first_comment), b"[x]"),
                ((1 << 31) + 7, b"[2 GiB]"), (second - 8, b"[before]"),
                (second + second_length, b"[after]"), (self.GIB4 + 7_000_000, b"[4 GiB+]"),
                (third + len(third_comment), b"[y]"), (size - 3, b"END")]
        removed = [(first, first_comment), (second, b"<!--"), (self.GIB4 + 10, b"inside"),
                   (second + second_length - 3, b"-->"), (third, third_comment)]
        self.sparse_work_file(size, kept + removed)

        def output_offset(offset):
            return offset - sum(length for start, length in [
                (first, len(first_comment)), (second, second_length),
                (third, len(third_comment))] if offset > start)

        expected = sorted((output_offset(o), data) for o, data in kept)
        total = size - 12_345_678

        # The output is read back while the program writes it, and each part read is punched
        # out of the file, so that the 4 GiB of output never take up the disk.
        self.write("grelmota.out", b"")
        output = os.open(self.path("grelmota.out"), os.O_RDWR)
        self.addCleanup(os.close, output)
        proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir,
                                env=NO_INTERPRETER, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        stdout_reader = threading.Thread(
            target=lambda: setattr(self, "stdout", proc.stdout.read()))
        stdout_reader.start()

        zeros = bytes(1 << 20)
        position = 0
        deadline = time.monotonic() + TIMEOUT
        while True:
            ended = proc.poll() is not None
            part = os.pread(output, len(zeros), position)
            if not part:
                if ended:
                    break  # ended, and everything it wrote has been read
                if time.monotonic() > deadline:
                    self.fail("the filter wrote nothing for %d s; %d bytes so far" %
                              (TIMEOUT, position))
                time.sleep(0.01)
                continue
            deadline = time.monotonic() + TIMEOUT
            want = bytearray(zeros[:len(part)])
            for offset, data in expected:
                lo, hi = max(offset, position), min(offset + len(data), position + len(part))
                if lo < hi:
                    want[lo - position:hi - position] = data[lo - offset:hi - offset]
            if part != want:
                self.fail("output differs in the %d bytes at %d" % (len(part), position))
            punch_hole(output, position, len(part))
            position += len(part)
        stdout_reader.join(timeout=TIMEOUT)
        self.assertEqual(proc.stderr.read(), b"")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertEqual(position, total, "length of the output")
        self.assertEqual(os.fstat(output).st_size, total)
        self.assertEqual(self.stdout, BANNER + b"..." + summary(3, " 1.234568E+07"))
        with open(self.path("grelmota.inp"), "rb") as f:
            self.assertEqual(os.fstat(f.fileno()).st_size, size)
            for offset, data in kept + removed:
                self.assertEqual(os.pread(f.fileno(), len(data), offset), data)
        self.assertEqual(self.read("grelmota.DBM"), b"")

    def test_comment_longer_than_4_gib_is_counted_exactly(self):
        length = 4_300_000_000
        size = length + (1 << 20)
        self.sparse_work_file(size, [(0, b"x"), (1, b"<!--"), (length - 2, b"-->"),
                                     (size - 4, b"tail")])
        result = self.run_while_it_reads()
        # Cut to 32 bits, the count would read 5032704.
        self.assertEnded(result, BANNER + b"." + summary(1, " 4.3E+09"))
        self.assertEqual(self.read("grelmota.out"),
                         b"x" + bytes(size - length - 5) + b"tail")


if __name__ == "__main__":
    main()

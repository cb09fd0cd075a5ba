"""Whole runs as a user makes them: `grelmota NAME` in a folder, with grelmota-command copying
the named input to the work file. What the run prints, which files it leaves, and what it
leaves alone.
"""

import ctypes
import os
import shutil
import signal
import struct
import subprocess
import tempfile

from harness import (AT_COMMAND_TOO_LONG, AT_INTERPRETER_START, AT_USAGE, BANNER, GRELMOTA,
                     ILLEGAL_CALL, TIMEOUT, USAGE, Case, clean_env, failure_report,
                     main, missing_input, needs_root, stop_report, summary)

PAGE = b"<html><!-- drop me -->kept</html>\r\n"
PAGE_OUT = b"<html>kept</html>\r\n"
PAGE_SUMMARY = b"." + summary(1, " 16")


class WholeRun(Case):
    needs_interpreter = True

    def setUp(self):
        super().setUp()
        self.addCleanup(os.chmod, self.dir, 0o700)

    def prepare(self, files):
        """Creates the given files (bytes) and folders ("dir") afresh."""
        self.clear()
        for name, content in files.items():
            parent = os.path.dirname(self.path(name))
            os.makedirs(parent, exist_ok=True)
            if content == "dir":
                os.makedirs(self.path(name), exist_ok=True)
            else:
                self.write(name, content)

    def test_input_is_found_and_filtered(self):
        # (arguments, the file that is the input, further files of the folder)
        cases = [
            (["page"], "page.htm", {}),
            (["PAGE"], "page.htm", {}),
            (["Page.HTM"], "page.htm", {}),
            (["index.html"], "index.html", {"index.htm": b"not this one"}),
            # Only the first word counts, also when one argument holds the blank.
            (["page", "other.htm", "words"], "page.htm", {"other.htm": b"x<!---->"}),
            (["my page"], "my.htm", {"page.htm": b"x<!---->"}),
            ([" page"], "page.htm", {}),
            # The command tail ends at its first carriage return.
            (["page\rjunk"], "page.htm", {}),
            # In another folder; the work file is still made here.
            (["sub/page"], "sub/page.htm", {}),
            (["sub\\Page"], "sub/page.htm", {}),
            (["C:sub\\page"], "sub/page.htm", {}),
            # A dot anywhere, a folder's included, means no ".htm" is added.
            (["./sub/page"], "sub/page", {"sub/page.htm": b"not this one"}),
            (["web.old/index"], "web.old/index", {"web.old/index.htm": b"not this one"}),
            # A work file left by an earlier run is replaced.
            (["page"], "page.htm", {"grelmota.inp": b"stale<!-- -->work file"}),
        ]
        for args, source, others in cases:
            with self.subTest(args=args):
                self.prepare(dict(others, **{source: PAGE}))
                result = self.grelmota(*args)
                self.assertEnded(result, BANNER + PAGE_SUMMARY)
                files = dict(others, **{source: PAGE, "grelmota.inp": PAGE,
                                        "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})
                for name in list(files):
                    if "/" in name:
                        files[os.path.dirname(name)] = "dir"
                self.assertFiles(files)

    def test_a_watcher_of_closes_after_writing_sees_each_output_closed_once_and_whole(self):
        # Tools that start work on a file when it is closed after writing (inotify's
        # IN_CLOSE_WRITE) must get one event per run, after which the output is complete: also
        # when the run empties the output of the run before.
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        self.assertGreaterEqual(watch, 0, os.strerror(ctypes.get_errno()))
        self.addCleanup(os.close, watch)
        in_close_write = 0x8
        self.assertGreaterEqual(libc.inotify_add_watch(watch, self.dir.encode(), in_close_write), 0)
        self.prepare({"page.htm": PAGE * 300})
        for run in ("first", "replacing the first one's output"):
            with self.subTest(run=run):
                result = self.grelmota("page")
                self.assertEnded(result)
                self.assertEqual(self.read("grelmota.out"), PAGE_OUT * 300)
                closed = []
                while True:
                    try:
                        events = os.read(watch, 65536)
                    except BlockingIOError:
                        break
                    while events:
                        length = struct.unpack_from("iIII", events)[3]
                        closed.append(events[16:16 + length].rstrip(b"\0"))
                        events = events[16 + length:]
                self.assertEqual(closed.count(b"grelmota.out"), 1, closed)

    def test_missing_or_empty_input_stops(self):
        earlier = {"grelmota.out": b"output of an earlier run",
                   "grelmota.inp": b"work file of an earlier run"}
        # (argument, the name in the message, files of the folder besides the earlier ones)
        cases = [
            ("page", b"PAGE.htm", {}),
            ("page", b"PAGE.htm", {"page.htm": b""}),
            ("page", b"PAGE.htm", {"page.txt": PAGE, "page.htm.bak": PAGE}),
            ("sub/none", b"SUB/NONE.htm", {"sub/page.htm": PAGE}),
            ("nodir\\x.htm", b"NODIR\\X.HTM", {}),
            ("folder.htm", b"FOLDER.HTM", {"folder.htm": "dir"}),
        ]
        for arg, shown, files in cases:
            with self.subTest(arg=arg, files=sorted(files)):
                self.prepare(dict(earlier, **files))
                before = self.snapshot()
                result = self.grelmota(arg)
                self.assertEnded(result, BANNER + missing_input(shown))
                del before[b"grelmota.inp"]
                self.assertEqual(self.snapshot(), before)

    @needs_root("runs the program as user nobody (setpriv), who may not read the input")
    def test_unreadable_input_is_missing(self):
        self.open_to_nobody()
        self.write("page.htm", PAGE)
        os.chmod(self.path("page.htm"), 0o600)
        result = self.grelmota("page", nobody=True)
        self.assertEnded(result, BANNER + missing_input(b"PAGE.htm"))
        self.assertFiles({"page.htm": PAGE})

    def test_no_name_gives_the_usage(self):
        for args in ([], [""], ["   "]):
            with self.subTest(args=args):
                self.prepare({"grelmota.inp": b"stale", "page.htm": PAGE})
                result = self.grelmota(*args)
                self.assertEnded(result, BANNER + USAGE + stop_report(AT_USAGE))
                # The start removal comes before the name.
                self.assertFiles({"page.htm": PAGE})

    def test_name_length_limit_of_the_copy(self):
        # (argument, the file it names, whether it is copied). The ".htm" added counts; a quote
        # counts once, although the copy command doubles it.
        quote = "q" * 50 + '"'
        cases = [("n" * 97, "n" * 97 + ".htm", True),
                 ("n" * 98, "n" * 98 + ".htm", False),
                 (quote + "q" * 46, quote + "q" * 46 + ".htm", True),
                 (quote + "q" * 47, quote + "q" * 47 + ".htm", False),
                 ("s" * 97 + ".HTM", "s" * 97 + ".htm", True),
                 ("s" * 98 + ".HTM", "s" * 98 + ".htm", False)]
        for arg, source, copied in cases:
            with self.subTest(arg=arg):
                self.prepare({source: PAGE, "grelmota.inp": b"stale"})
                result = self.grelmota(arg)
                if copied:
                    self.assertEnded(result, BANNER + PAGE_SUMMARY)
                    self.assertFiles({source: PAGE, "grelmota.inp": PAGE,
                                      "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})
                else:
                    self.assertEnded(result, BANNER + failure_report(ILLEGAL_CALL,
                                                                     AT_COMMAND_TOO_LONG))
                    # Refused before the copy: nothing of the run is left.
                    self.assertFiles({source: PAGE})

    def test_name_with_characters_an_interpreter_could_read(self):
        # Files that a reading of the character as a join, pipe, chain, redirection, variable
        # or wildcard would copy, run, create or overwrite.
        decoys = {b"a": b"decoy a", b"b.htm": b"decoy b", b"a.htm": b"decoy a.htm",
                  b"axb.htm": b"decoy axb", b"a%b.htm%": b"decoy %"}
        for char in [b"+", b"|", b"&", b">", b"<", b";", b"%", b"^", b"*", b"?", b'"', b"\xe4",
                     b"\t", b"\n"]:
            name = b"a" + char + b"b.htm"
            shown = b"A" + char + b"B.HTM"
            with self.subTest(char=char, exists=True):
                self.prepare({})
                for decoy, content in decoys.items():
                    self.write(decoy, content)
                self.write(name, PAGE)
                before = self.snapshot()
                result = self.grelmota(name)
                self.assertEnded(result, BANNER + PAGE_SUMMARY)
                before.update({b"grelmota.inp": PAGE, b"grelmota.out": PAGE_OUT,
                               b"grelmota.DBM": b""})
                self.assertEqual(self.snapshot(), before)
            with self.subTest(char=char, exists=False):
                self.prepare({})
                for decoy, content in decoys.items():
                    self.write(decoy, content)
                before = self.snapshot()
                result = self.grelmota(name)
                self.assertEnded(result, BANNER + missing_input(shown))
                self.assertEqual(self.snapshot(), before)

    def test_input_named_like_a_fixed_file(self):
        # The start removal deletes the work file before it could be copied.
        self.prepare({"grelmota.inp": PAGE})
        result = self.grelmota("grelmota.inp")
        self.assertEnded(result, BANNER + missing_input(b"GRELMOTA.INP"))
        self.assertFiles({})
        # The output file is copied first, then replaced by the output.
        self.prepare({"grelmota.out": PAGE})
        result = self.grelmota("grelmota.out")
        self.assertEnded(result, BANNER + PAGE_SUMMARY)
        self.assertFiles({"grelmota.inp": PAGE, "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})

    def test_interpreter_named_by_comspec(self):
        # The program itself cannot be the interpreter, by its name or through a link: it
        # would start runs without end.
        elsewhere = tempfile.mkdtemp(prefix="grelmota-e2e-bin-")
        self.addCleanup(shutil.rmtree, elsewhere)
        link = os.path.join(elsewhere, "command")
        os.symlink(GRELMOTA, link)
        # A script that the system would run with the program, through the link too.
        script = os.path.join(elsewhere, "script")
        with open(script, "w") as f:
            f.write("#! " + link + " -x\n")
        os.chmod(script, 0o755)
        # A FIFO is not read for a "#!" line: its bytes are another program's.
        fifo = os.path.join(elsewhere, "fifo")
        os.mkfifo(fifo)
        fifo_end = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo_end)
        os.write(fifo_end, b"#!" + GRELMOTA.encode() + b"\n")
        for value in ("/nonexistent/command", "", "/", GRELMOTA, link, script, fifo):
            with self.subTest(comspec=value):
                self.prepare({"page.htm": PAGE, "grelmota.inp": b"stale"})
                result = self.grelmota("page", env=clean_env(COMSPEC=value))
                self.assertEnded(result,
                                 BANNER + failure_report(ILLEGAL_CALL, AT_INTERPRETER_START))
                # The start removal already failed to start: nothing was removed.
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": b"stale"})
        self.assertEqual(os.read(fifo_end, 4096), b"#!" + GRELMOTA.encode() + b"\n")
        # Only an entry that begins with exactly "COMSPEC=" names the interpreter.
        for name in ("comspec", "Comspec", "COMSPEC ", "XCOMSPEC"):
            with self.subTest(entry=name):
                self.prepare({"page.htm": PAGE})
                result = self.grelmota("page", env=clean_env(**{name: "/nonexistent/command"}))
                self.assertEnded(result, BANNER + PAGE_SUMMARY)
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": PAGE,
                                  "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})

    def test_interpreter_is_found_beside_the_program_itself(self):
        elsewhere = tempfile.mkdtemp(prefix="grelmota-e2e-bin-")
        self.addCleanup(shutil.rmtree, elsewhere)
        linked = os.path.join(elsewhere, "linked")
        os.symlink(GRELMOTA, linked)
        alone = os.path.join(elsewhere, "alone")
        shutil.copy(GRELMOTA, alone)
        # (program started, what the run prints after the banner)
        cases = [(linked, PAGE_SUMMARY),
                 (alone, failure_report(ILLEGAL_CALL, AT_INTERPRETER_START))]
        for program, after_banner in cases:
            with self.subTest(program=os.path.basename(program)):
                self.prepare({"page.htm": PAGE})
                proc = subprocess.run([program, "page"], cwd=self.dir, env=clean_env(),
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=TIMEOUT)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(proc.stdout, BANNER + after_banner)

    @needs_root("runs the program as user nobody (setpriv) in a folder it may not write to")
    def test_stale_work_file_that_cannot_be_replaced_is_not_filtered(self):
        # A folder the user may not write to: the old work file can be neither deleted nor
        # replaced, the copy says it failed, and the run reports the input as missing instead of
        # filtering the old content. Every file stays as it was.
        # Started with SIGCHLD ignored, the program still learns the status.
        stale = b"old <!-- from an earlier run -->work file"
        files = {"page.htm": PAGE, "grelmota.inp": stale, "grelmota.out": b"",
                 "grelmota.DBM": b"companion"}
        for child_signal in (signal.SIG_DFL, signal.SIG_IGN):
            with self.subTest(sigchld=child_signal):
                os.chmod(self.dir, 0o700)
                self.prepare(files)
                os.chown(self.path("grelmota.out"), 65534, 65534)
                os.chmod(self.dir, 0o755)
                result = self.grelmota("page", nobody=True, preexec_fn=lambda: signal.signal(
                    signal.SIGCHLD, child_signal))
                self.assertEnded(result, BANNER + missing_input(b"PAGE.htm"))
                self.assertFiles(files)


if __name__ == "__main__":
    main()

"""Whole runs of grelmota.exe under wine, as a Windows user makes them: `grelmota NAME` in a
folder, with grelmota-command.exe or with the system's cmd.exe as the interpreter. Each run is
started through the tests' launcher, which hands the program an exact command line and
environment (wine itself would rebuild the command line and put its own ComSpec in).

The programs come from the environment: GRELMOTA_EXE, GRELMOTA_COMMAND_EXE, GRELMOTA_LAUNCHER
(Linux paths of the built .exe files) and WINE (the wine loader). The wine server of WINEPREFIX
runs already (tests/windows/run starts it).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (AT_COMMAND_TOO_LONG, AT_INTERPRETER_START, AT_MISSING_INPUT, AT_USAGE,  # noqa: E402
                     BANNER, BANNER_LINES, BREAK_TEXT, ILLEGAL_CALL, KEY_PROMPT_UTF8, REPORT_TAIL,
                     TIMEOUT, USAGE, Result, ScratchFolderCase, Terminal, as_nobody,
                     failure_report, missing_input, snapshot, stop_report, summary)

GRELMOTA_EXE = os.environ.get("GRELMOTA_EXE", "")
# As root, wine lets every open for writing through; runs that meet a refusal are made as
# uid 65534 with its own prefix, which tests/windows/run makes.
NOBODY = 65534
NOBODY_PREFIX = os.environ.get("GRELMOTA_NOBODY_PREFIX")
ROOT = os.geteuid() == 0
GRELMOTA_COMMAND_EXE = os.environ.get("GRELMOTA_COMMAND_EXE", "")
LAUNCHER = os.environ.get("GRELMOTA_LAUNCHER", "")
WINE = os.environ.get("WINE", "wine")

PAGE = b"<html><!-- drop me -->kept</html>\r\n"
PAGE_OUT = b"<html>kept</html>\r\n"
PAGE_SUMMARY = b"." + summary(1, " 16")

ASCII_UPPER = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")
CMD = "C:\\windows\\system32\\cmd.exe"
WINE_START_FAILURE = failure_report(ILLEGAL_CALL, AT_INTERPRETER_START)
# The same report as a console shows it, lines joined where the console wrapped it.
WINE_START_FAILURE_SHOWN = (ILLEGAL_CALL.decode("cp437") + REPORT_TAIL.decode() +
                            AT_INTERPRETER_START.decode())

# Now and then, under load, the Linux loader inside a wine process that is ending reports its
# own assertion on that process's standard error. No Windows program can write this line; it is
# taken out so that standard error still shows everything the programs wrote.
WINE_LOADER_LINE = re.compile(rb"Inconsistency detected by ld\.so: dl-fini\.c: [^\n]*\n")


def program_stderr(stderr):
    """Standard error of a wine process without the lines of wine's own loader."""
    return WINE_LOADER_LINE.sub(b"", stderr)


def setUpModule():
    # The first program of a wine session starts wine's services, which inherit its handles and
    # would hold the tests' pipes open: they start here, on none.
    subprocess.run([WINE, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)


def windows_path(path):
    """The name under which wine's drive Z: shows a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# The interpreters a run can have: (label, environment entries that choose it). Without an
# entry the program takes grelmota-command.exe from beside itself; an entry spelled "ComSpec",
# as Windows spells it, counts as well.
def interpreters():
    return [("own", {}),
            ("own by COMSPEC", {"COMSPEC": windows_path(GRELMOTA_COMMAND_EXE)}),
            ("cmd.exe", {"ComSpec": CMD})]


def start_record(items):
    return b"".join(key.encode() + b"\0" + value + b"\0" for key, value in items)


def as_bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


class WineCase(ScratchFolderCase):
    """A case in a fresh scratch folder on drive Z:, kept and named when the case fails."""

    def setUp(self):
        for what, path in (("GRELMOTA_EXE", GRELMOTA_EXE), ("GRELMOTA_COMMAND_EXE",
                                                             GRELMOTA_COMMAND_EXE),
                           ("GRELMOTA_LAUNCHER", LAUNCHER)):
            if not os.path.isfile(path):
                self.fail("%s does not name a built program: %r" % (what, path))
        name = self.id().rsplit(".", 1)[-1]
        self.dir = tempfile.mkdtemp(prefix="grelmota-win-%s-" % name)
        self.spare = tempfile.mkdtemp(prefix="grelmota-win-start-")
        self.addCleanup(shutil.rmtree, self.spare, True)

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), as_bytes(name))

    def write(self, name, data):
        parent = os.path.dirname(self.path(name))
        os.makedirs(parent, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def prepare(self, files):
        """Empties the folder and creates the given files (bytes) and folders ("dir")."""
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        for name, content in files.items():
            if content == "dir":
                os.makedirs(self.path(name), exist_ok=True)
            else:
                self.write(name, content)

    def snapshot(self):
        return snapshot(os.fsencode(self.dir))

    def assertFiles(self, expected):
        expected = {as_bytes(k): v for k, v in expected.items()}
        actual = self.snapshot()
        self.assertEqual(sorted(actual), sorted(expected), "names in the folder")
        for name, value in expected.items():
            self.assertEqual(actual[name], value, "content of %r" % name)

    def start_file(self, tail, environment, program=None, command_name=b"grelmota",
                   end_when=None, output_pipe=None):
        """Writes the launcher's description of `grelmota TAIL` (or of another program) beside
        the scratch folder and returns the launcher's command (a list for subprocess). With
        `output_pipe` (a Linux path), standard output is a pipe that nobody reads; what it
        holds at the end goes into that file."""
        program = program or GRELMOTA_EXE
        items = [("application", as_bytes(windows_path(program))),
                 ("command", command_name + as_bytes(tail)),
                 ("directory", as_bytes(windows_path(self.dir))),
                 ("keep", b"PATH"), ("keep", b"SystemRoot"), ("keep", b"OS")]
        if end_when:
            items.append(("end-when", as_bytes(windows_path(os.path.join(self.dir, end_when)))))
        if output_pipe:
            items.append(("output-pipe", as_bytes(windows_path(output_pipe))))
        items += [("environment", as_bytes("%s=%s" % entry)) for entry in environment.items()]
        start = os.path.join(self.spare, "start")
        with open(start, "wb") as f:
            f.write(start_record(items))
        return [WINE, LAUNCHER, windows_path(start)]

    def hand_over(self, modes):
        """Gives the folder and its files to the ordinary user that the runs are made as, with
        the given modes (by name; the rest keep theirs)."""
        for name, mode in modes.items():
            os.chmod(self.path(name), mode)
        if ROOT:
            for entry in [self.dir] + [os.path.join(self.dir, n) for n in os.listdir(self.dir)]:
                os.chown(entry, NOBODY, NOBODY, follow_symlinks=False)
            # The launcher reads its description beside the folder.
            os.chmod(self.spare, 0o755)

    def modes(self):
        return {name: os.stat(os.path.join(self.dir, name)).st_mode & 0o7777
                for name in os.listdir(self.dir)}

    def grelmota(self, tail, environment, program=None, timeout=TIMEOUT,
                 start_may_fail=False, ordinary_user=False):
        """Runs `grelmota TAIL` with standard input from NUL and output to a pipe.

        Under load, wine now and then fails to start a process (CreateProcessW gives
        ERROR_INTERNAL_ERROR, 1359, when the new process dies while wine sets it up) or ends
        one abnormally: the launcher then exits with a status that grelmota.exe never gives,
        or the program reports, as it must, that its interpreter could not be started. Such a
        run is repeated once on the folder as it was, unless the case expects that report,
        and the repetition must give what the case wants.

        With `ordinary_user`, the run is made as the user that hand_over gave the folder to."""
        before = self.snapshot()
        modes = self.modes() if ordinary_user else None
        argv = self.start_file(tail, environment, program)
        env = None
        if ordinary_user and ROOT:
            argv = as_nobody(argv)
            env = dict(os.environ, WINEPREFIX=NOBODY_PREFIX,
                       HOME=os.path.dirname(NOBODY_PREFIX))
        for attempt in (1, 2):
            proc = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout, env=env)
            result = Result(proc.returncode, proc.stdout, program_stderr(proc.stderr))
            # grelmota.exe ends with status 0 at every end, so another status is the wine
            # process's own failure (the launcher's 121 when its start failed, or wine ending
            # abnormally), which the repetition must not show again.
            start_failed = (result.returncode != 0 or
                            result.stdout.endswith(WINE_START_FAILURE) and not start_may_fail)
            if attempt == 2 or not start_failed:
                return result
            sys.stderr.write("\n  wine failed (status %d, %r); the run is repeated once\n"
                             % (result.returncode, result.stderr[-200:]))
            self.restore(before, modes)
        return result

    def restore(self, entries, modes=None):
        """Makes the folder hold exactly `entries` (a snapshot) again, and hands it over again
        with `modes` when given."""
        self.prepare({name: value for name, value in entries.items()})
        if modes is not None:
            self.hand_over({os.fsdecode(name): mode for name, mode in modes.items()})

    def assertEnded(self, result, stdout, label):
        """Exit status 0, exactly these bytes on standard output and nothing on standard error,
        whichever interpreter `label` names: the interpreter's messages about the program's
        own commands (cmd.exe writes them to standard error) reach neither."""
        self.assertEqual(result.returncode, 0, "exit status")
        self.assertEqual(result.stderr, b"", "standard error must stay empty (%s)" % label)
        if result.stdout != stdout:
            self.fail("standard output\n  is     %r\n  wanted %r" % (result.stdout, stdout))


def after_filter(page_parts):
    """A page from (text, is_comment) parts, and the bytes that the filter leaves of it."""
    page = b"".join(part for part, _ in page_parts)
    kept = b"".join(part for part, comment in page_parts if not comment)
    return page, kept


class WholeRun(WineCase):

    def test_input_is_found_and_filtered(self):
        # (tail, the file that is the input, further files of the folder)
        cases = [
            (" page", "page.htm", {}),
            (" PAGE", "page.htm", {}),
            # The system's names ignore case, also in folders.
            (" SUB\\Page.HTM", "sub/page.htm", {}),
            (" sub/page", "sub/page.htm", {}),
            (" index.html", "index.html", {"index.htm": b"not this one"}),
            # Only the first word counts; tabs and repeated blanks are part of the tail.
            (" page other.htm words", "page.htm", {"other.htm": b"x<!---->"}),
            ("   page", "page.htm", {}),
            (" PAGES\\INDEX", "pages/index.htm", {}),
            # A work file left by an earlier run is replaced.
            (" page", "page.htm", {"grelmota.inp": b"stale<!-- -->work file"}),
        ]
        for label, environment in interpreters():
            for tail, source, others in cases:
                with self.subTest(interpreter=label, tail=tail):
                    self.prepare(dict(others, **{source: PAGE}))
                    result = self.grelmota(tail, environment)
                    self.assertEnded(result, BANNER + PAGE_SUMMARY, label)
                    files = dict(others, **{source: PAGE, "grelmota.inp": PAGE,
                                            "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})
                    for name in list(files):
                        if "/" in name:
                            files[os.path.dirname(name)] = "dir"
                    self.assertFiles(files)

    def test_sample_page(self):
        # The bundled page gives every interpreter the same transcript and the same output.
        sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "sample.htm")
        with open(sample, "rb") as f:
            page = f.read()
        seen = set()
        for label, environment in interpreters():
            with self.subTest(interpreter=label):
                self.prepare({"sample.htm": page})
                result = self.grelmota(" sample", environment)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b"Kommentar(e) mit", result.stdout)
                with open(self.path("grelmota.out"), "rb") as f:
                    seen.add((result.stdout, f.read()))
        self.assertEqual(len(seen), 1, "the interpreters' runs differ")

    def test_input_named_with_its_drive(self):
        for label, environment in interpreters():
            with self.subTest(interpreter=label):
                self.prepare({"page.htm": PAGE})
                tail = " " + windows_path(os.path.join(self.dir, "page.htm"))
                result = self.grelmota(tail, environment)
                self.assertEnded(result, BANNER + PAGE_SUMMARY, label)
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": PAGE,
                                  "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})

    def test_missing_or_empty_input_stops(self):
        earlier = {"grelmota.out": b"output of an earlier run",
                   "grelmota.inp": b"work file of an earlier run"}
        # (tail, the name in the message, files of the folder besides the earlier ones)
        cases = [
            (" page", b"PAGE.htm", {}),
            (" page", b"PAGE.htm", {"page.htm": b""}),
            (" page", b"PAGE.htm", {"page.txt": PAGE, "page.htm.bak": PAGE}),
            (" sub\\none", b"SUB\\NONE.htm", {"sub/page.htm": PAGE}),
            (" nodir\\x.htm", b"NODIR\\X.HTM", {}),
            (" folder.htm", b"FOLDER.HTM", {"folder.htm": "dir"}),
            # The quote is part of the name, as typed; no Windows name holds one, and the file
            # without it is not taken instead.
            (' "my page"', b'"MY.htm', {"my.htm": PAGE}),
        ]
        for label, environment in interpreters():
            for tail, shown, files in cases:
                with self.subTest(interpreter=label, tail=tail):
                    self.prepare(dict(earlier, **files))
                    before = self.snapshot()
                    result = self.grelmota(tail, environment)
                    self.assertEnded(result, BANNER + missing_input(shown), label)
                    del before[b"grelmota.inp"]
                    self.assertEqual(self.snapshot(), before)

    def test_no_name_gives_the_usage(self):
        for label, environment in interpreters():
            for tail in ("", " ", "    "):
                with self.subTest(interpreter=label, tail=tail):
                    self.prepare({"grelmota.inp": b"stale", "page.htm": PAGE})
                    result = self.grelmota(tail, environment)
                    self.assertEnded(result, BANNER + USAGE + stop_report(AT_USAGE), label)
                    # The start removal comes before the name.
                    self.assertFiles({"page.htm": PAGE})

    def test_name_length_limit_of_the_copy(self):
        # The quoting does not count: a name of 101 bytes with '%' in it is copied, one of 102
        # bytes is refused before anything is run.
        cases = [("n" * 97, True), ("n" * 98, False),
                 ("%" * 3 + "p" * 94, True), ("%" * 3 + "p" * 95, False)]
        for label, environment in interpreters():
            for stem, copied in cases:
                with self.subTest(interpreter=label, size=len(stem), percent=stem[0] == "%"):
                    source = stem + ".htm"
                    self.prepare({source: PAGE, "grelmota.inp": b"stale"})
                    result = self.grelmota(" " + stem, environment)
                    if copied:
                        self.assertEnded(result, BANNER + PAGE_SUMMARY, label)
                        self.assertFiles({source: PAGE, "grelmota.inp": PAGE,
                                          "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})
                    else:
                        self.assertEnded(result, BANNER + failure_report(ILLEGAL_CALL,
                                                                         AT_COMMAND_TOO_LONG),
                                         label)
                        self.assertFiles({source: PAGE})

    def test_name_that_cmd_would_expand_or_split(self):
        # Files that reading a character as a variable, an escape, a chain, a group, a
        # separator or a join would copy, run or create instead. OS is set to Windows_NT.
        decoys = {"a": b"decoy a", "b.htm": b"decoy b", "a.htm": b"decoy a.htm",
                  "ab.htm": b"decoy ab", "aWindows_NTb.htm": b"decoy expanded",
                  "a%b.htm%": b"decoy %"}
        stems = ["a%OS%b", "a%b", "%a", "a%", "a%%b", "a^b", "a^^b", "a&b", "a&&b", "a!OS!b",
                 "a(b)", "a)b", "a;b", "a,b", "a=b", "a+b", "a'b", "a`b", "a\u00e4b", "a^&b",
                 "%OS%", "%CD%", "a%OS:~0,2%b"]
        for label, environment in interpreters():
            for stem in stems:
                name = stem + ".htm"
                with self.subTest(interpreter=label, name=name, exists=True):
                    self.prepare(dict(decoys, **{name: PAGE}))
                    before = self.snapshot()
                    result = self.grelmota(" " + stem, environment)
                    self.assertEnded(result, BANNER + PAGE_SUMMARY, label)
                    before.update({b"grelmota.inp": PAGE, b"grelmota.out": PAGE_OUT,
                                   b"grelmota.DBM": b""})
                    self.assertEqual(self.snapshot(), before)
                with self.subTest(interpreter=label, name=name, exists=False):
                    self.prepare(decoys)
                    before = self.snapshot()
                    result = self.grelmota(" " + stem, environment)
                    shown = stem.encode().translate(ASCII_UPPER) + b".htm"
                    self.assertEnded(result, BANNER + missing_input(shown), label)
                    self.assertEqual(self.snapshot(), before)

    def test_name_no_windows_name_holds(self):
        # A name with a byte that no Windows name holds names no file for either interpreter,
        # even where the Linux folder below drive Z: has a file of that name, and where dropping
        # the byte or splitting at it would find a decoy.
        decoys = {"a": b"decoy a", "b.htm": b"decoy b", "ab.htm": b"decoy ab",
                  "a.htm": b"decoy a.htm", "axb.htm": b"decoy axb"}
        # '*' and '?' are cmd.exe's wildcards, as the system's copy has them; only the
        # project's interpreter takes them as characters of the name.
        cases = [(label, environment, char) for label, environment in interpreters()
                 for char in ['"', "<", ">", "|", "\t", "\n", "\x01"]]
        cases += [(label, environment, char) for label, environment in interpreters()[:2]
                  for char in ["*", "?"]]
        for label, environment, char in cases:
            with self.subTest(interpreter=label, char=char):
                self.prepare(dict(decoys, **{"a" + char + "b.htm": PAGE}))
                before = self.snapshot()
                result = self.grelmota(" a" + char + "b", environment)
                shown = b"A" + char.encode() + b"B.htm"
                self.assertEnded(result, BANNER + missing_input(shown), label)
                self.assertEqual(self.snapshot(), before)

    def test_programs_in_a_folder_whose_name_cmd_would_read(self):
        # The interpreter's path holds blanks, '&', parentheses and '%': it is started all the
        # same, beside the program or named by the environment.
        folder = tempfile.mkdtemp(prefix="grelmota-win-bin-")
        self.addCleanup(shutil.rmtree, folder, True)
        home = os.path.join(folder, "Program Files (x86) & %OS% !x!")
        os.makedirs(home)
        program = os.path.join(home, "grelmota.exe")
        command = os.path.join(home, "grelmota-command.exe")
        shutil.copy(GRELMOTA_EXE, program)
        shutil.copy(GRELMOTA_COMMAND_EXE, command)
        for label, environment in [("own", {}), ("own by COMSPEC",
                                                 {"COMSPEC": windows_path(command)})]:
            with self.subTest(interpreter=label):
                self.prepare({"page.htm": PAGE})
                result = self.grelmota(" page", environment, program=program)
                self.assertEnded(result, BANNER + PAGE_SUMMARY, label)

    def test_interpreter_that_cannot_be_started(self):
        alone = tempfile.mkdtemp(prefix="grelmota-win-alone-")
        self.addCleanup(shutil.rmtree, alone, True)
        program = os.path.join(alone, "grelmota.exe")
        shutil.copy(GRELMOTA_EXE, program)
        cases = [("missing COMSPEC", {"COMSPEC": "Z:\\nonexistent\\command.exe"}, None),
                 ("nothing beside the program", {}, program)]
        for label, environment, started in cases:
            with self.subTest(label):
                self.prepare({"page.htm": PAGE, "grelmota.inp": b"stale"})
                result = self.grelmota(" page", environment, program=started,
                                       start_may_fail=True)
                self.assertEnded(result, BANNER + failure_report(ILLEGAL_CALL,
                                                                 AT_INTERPRETER_START), label)
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": b"stale"})

    def test_large_page_is_filtered_exactly(self):
        # 24 MiB: line ends, Ctrl+Z, NUL and bytes above 127 pass unchanged (a text-mode copy
        # would stop at Ctrl+Z or change line ends), and the work file is the input's copy.
        body = bytes(range(256)).replace(b"<", b"").replace(b"-", b"").replace(b">", b"")
        block = body * 40 + b"\r\n\x1a\n\r"
        parts = []
        comments = 0
        while sum(len(p) for p, _ in parts) < 24 << 20:
            parts.append((block, False))
            parts.append((b"<!-- " + b"c" * (comments % 50) + b" -->", True))
            comments += 1
        page, kept = after_filter(parts)
        removed = len(page) - len(kept)
        for label, environment in interpreters():
            with self.subTest(interpreter=label):
                self.prepare({"big.htm": page})
                result = self.grelmota(" big", environment, timeout=3 * TIMEOUT)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(BANNER))
                dots = result.stdout[len(BANNER):result.stdout.index(b"Es gab")]
                self.assertEqual(dots.replace(b"\r\n", b""), b"." * comments)
                self.assertTrue(result.stdout.endswith(summary(comments, " %d" % removed)))
                with open(self.path("grelmota.out"), "rb") as f:
                    self.assertTrue(f.read() == kept, "the output differs from the page's text")
                with open(self.path("grelmota.inp"), "rb") as f:
                    self.assertTrue(f.read() == page, "the work file differs from the page")

    def settled(self):
        """The folder's names and sizes once they have stayed the same for a second: an
        interpreter left working would still change them."""
        sizes = None
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            time.sleep(1)
            now = {name: os.path.getsize(os.path.join(self.dir, name))
                   for name in os.listdir(self.dir)}
            if now == sizes:
                break
            sizes = now
        return sizes

    def test_run_killed_during_its_copy_leaves_the_folder_to_the_next(self):
        # The first run is ended by TerminateProcess while its interpreter copies a large page
        # (as soon as the copy's file exists; cmd.exe writes the work file itself): its
        # interpreter ends with it, leaving no copy, and the next run in the folder finds and
        # leaves exactly what a run alone would.
        big = 2 << 30
        for label, environment in interpreters():
            with self.subTest(interpreter=label):
                self.prepare({"page.htm": PAGE})
                with open(self.path("big.htm"), "wb") as f:
                    f.truncate(big)
                copying = "grelmota.inp" if label == "cmd.exe" else ".grelmota-copy-*"
                argv = self.start_file(" big", environment, end_when=copying)
                # Not a pipe: an interpreter left working would hold it open.
                killed = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        timeout=TIMEOUT)
                self.assertEqual(killed.returncode, 99, "ended by TerminateProcess, not done")
                left = self.settled()
                if label == "cmd.exe":
                    self.assertLess(left.pop("grelmota.inp", 0), big, "the copy went on")
                self.assertEqual(left, {"big.htm": big, "page.htm": len(PAGE)})
                result = self.grelmota(" page", environment)
                self.assertEnded(result, BANNER + PAGE_SUMMARY, label)
                self.assertEqual(self.settled(), {
                    "big.htm": big, "page.htm": len(PAGE), "grelmota.inp": len(PAGE),
                    "grelmota.out": len(PAGE_OUT), "grelmota.DBM": 0})
                for name, content in (("grelmota.inp", PAGE), ("grelmota.out", PAGE_OUT)):
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), content, name)


class ReadOnlyRun(WineCase):
    """Runs of an ordinary user in a folder of its own, where a page or a work file is marked
    read-only (wine shows a file without write permission so)."""

    def setUp(self):
        super().setUp()
        if ROOT and not NOBODY_PREFIX:
            self.skipTest("needs an ordinary user's wine prefix (tests/windows/run makes it)")

    def test_read_only_page_runs_again_and_again(self):
        # A copy that carries the mark over makes a read-only work file: the next run in the
        # folder deletes it all the same. Each run ends as the first did, and the page keeps
        # its bytes and its mark.
        stale = b"stale<!-- -->work file"
        full = {"grelmota.inp": PAGE, "grelmota.out": PAGE_OUT, "grelmota.DBM": b""}
        # (what, files, read-only names, standard output of each run, files after each run)
        cases = [
            ("read-only page", {"page.htm": PAGE}, ["page.htm"], BANNER + PAGE_SUMMARY,
             dict(full, **{"page.htm": PAGE})),
            ("read-only empty page", {"page.htm": b""}, ["page.htm"],
             BANNER + missing_input(b"PAGE.htm"), {"page.htm": b""}),
            ("read-only work file of an earlier run", {"page.htm": PAGE, "grelmota.inp": stale},
             ["grelmota.inp"], BANNER + PAGE_SUMMARY, dict(full, **{"page.htm": PAGE})),
        ]
        for label, environment in interpreters():
            for what, files, read_only, stdout, after in cases:
                with self.subTest(interpreter=label, case=what):
                    self.prepare(files)
                    self.hand_over({name: 0o444 for name in read_only})
                    for run in (1, 2, 3):
                        result = self.grelmota(" page", environment, ordinary_user=True)
                        self.assertEnded(result, stdout, "%s, run %d" % (label, run))
                        self.assertFiles(after)
                        self.assertEqual(self.modes()["page.htm"],
                                         0o444 if "page.htm" in read_only else 0o644,
                                         "the page keeps its mark")


class InterpreterRun(WineCase):
    """grelmota-command.exe on its own, as the program starts it."""

    def test_copy_ended_midway_leaves_no_new_file(self):
        # The copy is ended by TerminateProcess as soon as its new file exists, the end that
        # runs none of the interpreter's code: the system removes the file all the same, and
        # an existing destination keeps its content.
        for destination in (None, b"old destination"):
            with self.subTest(destination=destination):
                self.prepare({} if destination is None else {"copy.htm": destination})
                with open(self.path("big.htm"), "wb") as f:
                    f.truncate(512 << 20)
                argv = self.start_file(" /C copy big.htm copy.htm >nul", {},
                                       program=GRELMOTA_COMMAND_EXE,
                                       command_name=b"grelmota-command.exe",
                                       end_when=".grelmota-copy-*")
                proc = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 99, "ended by TerminateProcess, not done")
                names = sorted(os.listdir(self.dir))
                self.assertEqual(names, ["big.htm"] + ([] if destination is None else
                                                       ["copy.htm"]))
                if destination is not None:
                    with open(self.path("copy.htm"), "rb") as f:
                        self.assertEqual(f.read(), destination)


    def test_copy_onto_a_read_only_destination_is_refused(self):
        # Read-only is the system's attribute (wine shows a file without write permission so);
        # the copy leaves the file as it was and no new file beside it.
        self.prepare({"page.htm": PAGE, "copy.htm": b"old destination"})
        os.chmod(self.path("copy.htm"), 0o444)
        argv = self.start_file(" /C copy page.htm copy.htm", {}, program=GRELMOTA_COMMAND_EXE,
                               command_name=b"grelmota-command.exe")
        proc = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual((proc.returncode, proc.stdout, program_stderr(proc.stderr)),
                         (1, b"Zieldatei kann nicht erstellt werden - copy.htm\r\n", b""))
        self.assertFiles({"page.htm": PAGE, "copy.htm": b"old destination"})


    def test_copy_onto_a_link_replaces_the_link(self):
        # A link planted under the destination's name: the copy takes the link's place and the
        # file it pointed to stays as it was.
        victim = tempfile.mkdtemp(prefix="grelmota-win-victim-")
        self.addCleanup(shutil.rmtree, victim, True)
        target = os.path.join(victim, "victim.htm")
        with open(target, "wb") as f:
            f.write(b"victim")
        self.prepare({"page.htm": PAGE})
        os.symlink(target, self.path("copy.htm"))
        argv = self.start_file(" /C copy page.htm copy.htm >nul", {},
                               program=GRELMOTA_COMMAND_EXE, command_name=b"grelmota-command.exe")
        proc = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual((proc.returncode, proc.stdout, program_stderr(proc.stderr)), (0, b"", b""))
        self.assertFiles({"page.htm": PAGE, "copy.htm": PAGE})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"victim")


# What a run shows on a console: the banner's lines, then what the case adds.
def console_lines(*lines):
    return [""] + BANNER_LINES + list(lines)


class ConsoleRun(WineCase):
    """Runs in a pseudo-terminal, which wine's console takes as the screen: its width is the
    screen buffer's, its keys the console's input."""

    def terminal(self, cols=80):
        term = Terminal(self, cols=cols, rows=40, cursor=None, first_line="")
        return term

    def start(self, term, tail, environment=None):
        argv = self.start_file(tail, environment or {})
        return term.start(argv=argv, env=dict(os.environ))

    def press_until_ended(self, term):
        """Presses a key every half second until the run ends: a key that comes before the
        prompt has emptied the console's input does not count, and wine's console does not show
        when the program starts to wait."""
        deadline = time.monotonic() + TIMEOUT
        while term.proc.poll() is None and time.monotonic() < deadline:
            term.send(b"k")
            time.sleep(0.5)
        self.assertEqual(term.wait_exit(), 0)

    def screen(self, term):
        # Wine's console draws each line end as CR CR LF, and shows and hides its cursor.
        return [line.rstrip() for line in term.screen.text()]

    def wine_failed_start(self, term, attempt):
        """Whether the first attempt met wine's failed process start (see WineCase.grelmota):
        the run then reports that its interpreter could not be started, and the case is made
        once more on the folder as it was; the repetition must give what the case wants."""
        # Blanks do not count: the screen's lines lose those that stood where a line wrapped.
        shown = "".join(self.screen(term)).replace(" ", "")
        failed = attempt == 1 and WINE_START_FAILURE_SHOWN.replace(" ", "") in shown
        if failed:
            sys.stderr.write("\n  wine failed a process start; the run is repeated once\n")
        return failed

    def test_summary_on_a_console_of_another_width(self):
        # 70 comments: on 60 columns the dots fill a line and go on in the next, behind them the
        # summary; on 100 the summary's first item fits behind the dots, its second does not.
        page = b"x<!-- -->" * 70
        for cols, lines in [(60, ["." * 60, "." * 10 + "Es gab 70 Kommentar(e) mit 560 Bytes.",
                                  "Diese wurden entfernt."]),
                            (100, ["." * 70 + "Es gab 70 Kommentar(e) mit", " 560 Bytes.",
                                   "Diese wurden entfernt."])]:
            with self.subTest(cols=cols):
                for attempt in (1, 2):
                    self.prepare({"page.htm": page})
                    term = self.terminal(cols)
                    self.start(term, " page")
                    term.wait_for(re.compile(b"Diese wurden entfernt|" +
                                             re.escape(AT_INTERPRETER_START)))
                    if not self.wine_failed_start(term, attempt):
                        break
                    self.press_until_ended(term)
                self.assertEqual(term.wait_exit(), 0)
                screen = [line for line in self.screen(term) if line]
                self.assertEqual(screen, [line for line in console_lines(*lines) if line])

    def test_key_prompt_after_the_stop_waits_for_one_key(self):
        for attempt in (1, 2):
            self.prepare({})
            term = self.terminal()
            self.start(term, " none")
            term.wait_for(KEY_PROMPT_UTF8.encode())
            # The prompt waits: the run has not ended a second later.
            time.sleep(1)
            self.assertIsNone(term.proc.poll())
            self.press_until_ended(term)
            if not self.wine_failed_start(term, attempt):
                break
        screen = [line for line in self.screen(term) if line]
        self.assertEqual(screen[-3:], ["Datei NONE.htm existiert nicht.",
                                       "STOP" + REPORT_TAIL.decode() + AT_MISSING_INPUT.decode(),
                                       KEY_PROMPT_UTF8])

    def test_ctrl_c_during_the_filter(self):
        # A page long enough that the run is still filtering when the key comes.
        comments = 1000000
        page = (b"y" * 100 + b"<!-- c -->") * comments
        for attempt in (1, 2):
            self.prepare({"big.htm": page})
            term = self.terminal()
            self.start(term, " big")
            term.wait_for(re.compile(re.escape(b"." * 80) + b"|" + re.escape(AT_INTERPRETER_START)))
            if not self.wine_failed_start(term, attempt):
                break
            self.press_until_ended(term)
        term.send(b"\x03")
        term.wait_for(KEY_PROMPT_UTF8.encode())
        self.press_until_ended(term)
        output = term.output()
        self.assertIn(BREAK_TEXT, output)
        self.assertNotIn(b"Es gab", output)
        dots = [line for line in self.screen(term) if line.startswith(".")]
        self.assertTrue(dots[-1].endswith(BREAK_TEXT.decode()), dots[-1:])
        count = "".join(dots).count(".")
        self.assertLess(count, comments)
        # The output holds what the filter had appended: every block of text before the break,
        # at least as far as the dots went, and nothing that is not the page's text.
        with open(self.path("grelmota.out"), "rb") as f:
            out = f.read()
        self.assertGreaterEqual(len(out), (count - 1) * 100)
        self.assertEqual(out, b"y" * len(out))
        with open(self.path("grelmota.inp"), "rb") as f:
            self.assertTrue(f.read() == page, "the work file stays")

    def test_ctrl_c_with_output_a_pipe_nobody_reads(self):
        # Standard output is a pipe that nobody reads, standard input and error the console: the
        # dots fill the pipe while the run holds the folder, and the console's write waits; a
        # second run in the folder waits for the first. Ctrl+C ends that write: the run ends as
        # a break with status 0 and gives the folder back, and the second run goes through.
        comments = 20000
        page = b"x<!-- -->" * comments
        held = os.path.join(self.spare, "pipe")
        for attempt in (1, 2):
            self.prepare({"big.htm": page, "page.htm": PAGE})
            term = self.terminal()
            term.start(argv=self.start_file(" big", {}, output_pipe=held), env=dict(os.environ))
            deadline = time.monotonic() + TIMEOUT
            while (not os.path.exists(self.path("grelmota.out")) and term.proc.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            # The second run: its banner, then the wait for the folder.
            second = subprocess.Popen(self.start_file(" page", {}), cwd=self.dir,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
            # The launcher's program is a process of its group, and holds the pipes too.
            self.addCleanup(lambda run=second: run.poll() is None and (
                os.killpg(run.pid, signal.SIGKILL), run.communicate()))
            time.sleep(1)
            waited = term.proc.poll() is None and second.poll() is None
            # Ctrl+C until the run ends, since the first may come before the write waits; the
            # program's own handler takes it, as the filter has begun.
            deadline = time.monotonic() + 20
            while term.proc.poll() is None and time.monotonic() < deadline:
                term.send(b"\x03")
                time.sleep(0.5)
            self.assertEqual(term.wait_exit(timeout=1), 0, "the run ended by the break")
            with open(held, "rb") as f:
                shown = f.read()
            stdout, stderr = second.communicate(timeout=TIMEOUT)
            if attempt == 2 or WINE_START_FAILURE not in shown + stdout:
                break
            sys.stderr.write("\n  wine failed a process start; the case is made once more\n")
        self.assertTrue(waited, "the first run held the folder while its write waited")
        # The pipe holds the banner and dots, maybe the break's text, which it took at once.
        self.assertTrue(shown.startswith(BANNER), shown[:200])
        self.assertRegex(shown[len(BANNER):], rb"\A[.\r\n]*(" + re.escape(BREAK_TEXT) + rb")?\Z")
        self.assertLess(shown.count(b"."), comments)
        self.assertEqual((second.returncode, stdout, program_stderr(stderr)),
                         (0, BANNER + PAGE_SUMMARY, b""))
        self.assertFiles({"big.htm": page, "page.htm": PAGE, "grelmota.inp": PAGE,
                          "grelmota.out": PAGE_OUT, "grelmota.DBM": b""})


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    unittest.main(verbosity=2)

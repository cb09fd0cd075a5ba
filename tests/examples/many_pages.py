"""examples/many-pages over a tree of pages: several runs at a time, each in a scratch folder
of its own, give every page exactly the output that a single run of grelmota gives it.

The built programs come from GRELMOTA (and GRELMOTA_COMMAND), the script from
GRELMOTA_MANY_PAGES (default: examples/many-pages of this checkout). As root the script runs as
user nobody (setpriv), so that a page of mode 0600 is unreadable to it; otherwise as the
calling user, with that page of mode 0.
"""

import concurrent.futures
import os
import pty
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

SCRIPT = os.environ.get("GRELMOTA_MANY_PAGES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "many-pages")
NOBODY = 65534
AS_ROOT = os.geteuid() == 0
UNREADABLE = "private/drafts/unreadable page.htm"
# The summary; the fit rule may put the byte count on a line of its own.
SUMMARY = re.compile(rb"Es gab (\d+) Kommentar\(e\) mit(?:\r\n)? (\d+) Bytes\.\r\nDiese wurden "
                     rb"entfernt\.\r\n\Z")


def page_text(rng, size):
    """HTML-ish bytes with comments: plain, spread over lines, nested, near misses, stray
    closers, CR LF, bytes above 127; now and then a comment left open at the end."""
    pieces = []
    length = 0
    while length < size:
        choice = rng.random()
        if choice < 0.45:
            piece = b"<p>text %d &lt; -> <!- near miss</p>\r\n" % rng.randrange(10**6)
        elif choice < 0.65:
            piece = b"<!-- comment %d -->" % rng.randrange(1000)
        elif choice < 0.72:
            piece = b"<!-- a <!-- nested\n --> still --> "
        elif choice < 0.77:
            piece = b"--> stray closer "
        elif choice < 0.82:
            piece = bytes(rng.randrange(128, 256) for _ in range(8)) + b"\n"
        else:
            piece = b"<div class=\"x\">" + b"y" * rng.randrange(1, 200) + b"</div>\n"
        pieces.append(piece)
        length += len(piece)
    if rng.random() < 0.1:
        pieces.append(b"<!-- open at the end")
    return b"".join(pieces)


def page_names(rng):
    """About three hundred relative names in nested folders, with blanks and characters a
    shell or an interpreter could read, every extension case the script takes."""
    folders = ["", "news", "news/2026", "news/2026/12 December", "a b", "a b/c d/e f",
               "private", "private/drafts", "it's & more", "deep/1/2/3/4/5"]
    stems = ["index", "page %d", "my page %d", "-dash %d", "x*y %d", "semi;colon %d",
             "quote\"d %d", "percent%%OS%% %d", "$dollar %d", "ümlaut %d"]
    extensions = [".htm", ".html", ".HTM", ".Html"]
    names = set()
    while len(names) < 300:
        folder = rng.choice(folders)
        stem = rng.choice(stems)
        name = (stem % rng.randrange(1000) if "%d" in stem else stem) + rng.choice(extensions)
        names.add(os.path.join(folder, name) if folder else name)
    return sorted(names)


class ManyPages(harness.ScratchFolderCase):
    def setUp(self):
        if not harness.GRELMOTA or not os.access(harness.GRELMOTA_COMMAND, os.X_OK):
            self.fail("GRELMOTA and GRELMOTA_COMMAND must name the built programs")
        self.dir = tempfile.mkdtemp(prefix="grelmota-many-pages-")
        os.chmod(self.dir, 0o755)
        # The programs' folder is every user's to read; the script goes beside them, so that
        # user nobody reaches it wherever the checkout lies.
        self.programs = os.path.dirname(harness.GRELMOTA)
        self.script = os.path.join(self.dir, "many-pages")
        shutil.copy(SCRIPT, self.script)
        os.chmod(self.script, 0o755)
        self.source = os.path.join(self.dir, "site")
        self.output = os.path.join(self.dir, "out")

    def make_tree(self, pages):
        for name, data in pages.items():
            path = os.path.join(self.source, name)
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        os.makedirs(self.output, mode=0o755)
        if AS_ROOT:
            os.chown(self.output, NOBODY, NOBODY)

    def many_pages(self, *args, stderr=subprocess.PIPE):
        argv = ["sh", self.script] + list(args)
        if AS_ROOT:
            argv = harness.as_nobody(argv)
        env = harness.clean_env(PATH=self.programs + ":/usr/bin:/bin", LC_ALL="C.UTF-8")
        return subprocess.run(argv, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=120)

    def single_run(self, data):
        """(output, comments, bytes) of one run of grelmota on the page, alone in a folder."""
        folder = tempfile.mkdtemp(dir=self.dir, prefix="single-")
        with open(os.path.join(folder, "page.htm"), "wb") as f:
            f.write(data)
        run = subprocess.run([harness.GRELMOTA, "page"], cwd=folder, env=harness.clean_env(),
                             stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=harness.TIMEOUT)
        try:
            if not data:
                # grelmota stops on an empty page as on a missing one; the script gives it an
                # empty output.
                self.assertIn(b"existiert nicht.", run.stdout)
                return b"", 0, 0
            found = SUMMARY.search(run.stdout)
            self.assertIsNotNone(found, run.stdout)
            with open(os.path.join(folder, "grelmota.out"), "rb") as f:
                return f.read(), int(found.group(1)), int(found.group(2))
        finally:
            shutil.rmtree(folder)

    def outputs(self):
        """Every file under the output folder but the script's own work folder."""
        found = harness.snapshot(os.fsencode(self.output))
        return {os.fsdecode(k): v for k, v in found.items()
                if not os.fsdecode(k).startswith(".many-pages.")}

    def work_folders(self):
        return [n for n in os.listdir(self.output) if n.startswith(".many-pages.")]

    def test_tree_of_pages_matches_single_runs(self):
        rng = random.Random(18)
        names = page_names(rng)
        pages = {name: page_text(rng, rng.randrange(50, 12000)) for name in names}
        pages["news/big page.htm"] = page_text(rng, 400_000)
        pages["news/empty page.htm"] = b""
        pages[UNREADABLE] = b"<!-- secret -->"
        others = {"style.css": b"p {}", "a b/notes.txt": b"<!-- not a page -->",
                  "news/page.htm.bak": b"<!-- old -->"}
        self.make_tree({**pages, **others})
        os.chmod(os.path.join(self.source, UNREADABLE), 0o600 if AS_ROOT else 0)
        before = harness.snapshot(os.fsencode(self.source)) if AS_ROOT else None

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            singles = dict(zip(pages, pool.map(self.single_run, pages.values())))
        del singles[UNREADABLE]

        run = self.many_pages("-j", "4", "site", "out")
        self.assertEqual(run.returncode, 1, run.stderr)
        comments = sum(s[1] for s in singles.values())
        removed = sum(s[2] for s in singles.values())
        self.assertEqual(run.stdout.decode(),
                         "many-pages: %d of %d pages, %d filtered, 1 failed; %d comments with "
                         "%d bytes removed\n" % (len(pages), len(pages), len(pages) - 1,
                                                 comments, removed))

        outputs = self.outputs()
        expected = {name: data for name, (data, _, _) in singles.items()}
        self.assertEqual(sorted(n for n, v in outputs.items() if v != "dir"), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(outputs[name], data, "output of %r" % name)

        # The failed page is named with its message; its run's folder, with the report, is
        # kept, and nothing else is.
        work = self.work_folders()
        self.assertEqual(len(work), 1, work)
        runs = os.listdir(os.path.join(self.output, work[0]))
        self.assertEqual(len(runs), 1, runs)
        report = os.path.join(self.output, work[0], runs[0], "report")
        with open(report, "rb") as f:
            self.assertEqual(f.read(), harness.BANNER + harness.missing_input(b"PAGE.htm"))
        self.assertIn(("many-pages: failed: %s: Datei PAGE.htm existiert nicht. (report: %s)\n"
                       % (UNREADABLE, os.path.realpath(report))).encode(), run.stderr)
        if before is not None:
            self.assertEqual(harness.snapshot(os.fsencode(self.source)), before,
                             "the pages stay as they were")

    def test_progress_line_on_a_terminal(self):
        pages = {"one.htm": b"a<!--x-->b", "sub folder/two.html": b"<!--<!--y-->-->c<!--z-->",
                 "sub folder/deeper/three.htm": b"plain"}
        self.make_tree(pages)
        master, slave = pty.openpty()
        try:
            run = self.many_pages("site", "out", stderr=slave)
            os.close(slave)
            slave = -1
            seen = b""
            while select.select([master], [], [], 0)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
        self.assertEqual(run.returncode, 0, seen)
        # The terminal turns the script's line end into CR LF.
        self.assertTrue(seen.endswith(b"\r3 of 3 pages, 3 comments removed\r\n"), seen)
        self.assertIn(b"\r1 of 3 pages, ", seen)
        self.assertEqual(run.stdout, b"many-pages: 3 of 3 pages, 3 filtered, 0 failed; "
                                     b"3 comments with 31 bytes removed\n")
        self.assertEqual(self.outputs(), {"one.htm": b"ab", "sub folder": "dir",
                                          "sub folder/two.html": b"c",
                                          "sub folder/deeper": "dir",
                                          "sub folder/deeper/three.htm": b"plain"})
        self.assertEqual(self.work_folders(), [], "no scratch folder is left")

    def test_named_pages_only(self):
        self.make_tree({"a.htm": b"<!--1-->a", "b b/c.htm": b"c<!--2-->", "d.htm": b"d"})
        run = self.many_pages("-j", "2", "site", "out", "b b/c.htm", "d.htm")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.outputs(), {"b b": "dir", "b b/c.htm": b"c", "d.htm": b"d"})

    def test_wrong_calls_change_nothing(self):
        self.make_tree({"a.htm": b"a"})
        os.makedirs(os.path.join(self.output, "site"))
        shutil.copy(os.path.join(self.source, "a.htm"), os.path.join(self.output, "site"))
        if AS_ROOT:
            subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), self.output, self.source],
                           check=True)
        for args, message in (((), b"SOURCE OUTPUT"),
                              (("-j", "0", "site", "out"), b"-j wants a number"),
                              (("-j", "00", "site", "out"), b"-j wants a number"),
                              (("-j", "x", "site", "out"), b"-j wants a number"),
                              (("missing", "out"), b"no folder missing"),
                              (("site", "site"), b"lie in the output folder"),
                              (("out/site", "out"), b"lie in the output folder"),
                              (("site", "/"), b"belongs to another user")):
            with self.subTest(args=args):
                before = harness.snapshot(os.fsencode(self.dir))
                run = self.many_pages(*args)
                self.assertEqual(run.returncode, 2)
                self.assertIn(message, run.stderr)
                self.assertEqual(harness.snapshot(os.fsencode(self.dir)), before)


if __name__ == "__main__":
    unittest.main()

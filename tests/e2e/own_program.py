"""The program and runs of its own: found without /proc (its interpreter beside it, and itself
refused as the interpreter), and a run that the interpreter of a run starts in the same folder,
through scripts and other programs, refused at once instead of waiting for the folder that its
own run holds.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile

from harness import (AT_INTERPRETER_START, BANNER, GRELMOTA, ILLEGAL_CALL, KEY_PROMPT_UTF8,
                     TIMEOUT, WITHOUT_PROC, Case, Result, Terminal, clean_env, failure_report,
                     main, missing_input, needs_root, summary, terminal_stream,
                     without_proc_unavailable)

PAGE = b"<html><!-- drop me -->kept</html>\r\n"
PAGE_OUT = b"<html>kept</html>\r\n"
PAGE_SUMMARY = b"." + summary(1, " 16")
REFUSED = failure_report(ILLEGAL_CALL, AT_INTERPRETER_START)


def input_name(word):
    """The input name that the run makes of a first word: a to z in upper case, ".htm" added
    when it holds no dot."""
    name = word.encode().upper()
    return name if b"." in name else name + b".htm"


class OwnProgramCase(Case):
    needs_interpreter = True

    def setUp(self):
        super().setUp()
        self.elsewhere = tempfile.mkdtemp(prefix="grelmota-e2e-bin-")
        self.addCleanup(shutil.rmtree, self.elsewhere, True)

    def run_alone(self, argv, env):
        """Runs `argv` redirected, in a session of its own; a run that hangs fails the case
        and is ended with every process it started, inner runs included."""
        proc = subprocess.Popen(argv, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            stdout, stderr = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.fail("the run still waits after %s s" % TIMEOUT)
        return Result(proc.returncode, stdout, stderr)

    def script(self, name, text):
        path = os.path.join(self.elsewhere, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path


class WithoutProc(OwnProgramCase):
    @needs_root("a mount namespace without /proc")
    def test_runs_in_a_system_without_proc(self):
        reason = without_proc_unavailable()
        if reason:
            self.skipTest(reason)
        link = os.path.join(self.elsewhere, "linked")
        os.symlink(GRELMOTA, link)
        starting_script = self.script("starting", "#!" + GRELMOTA + "\n")
        naming_script = self.script("naming", "#! " + link + " -x\n")
        done = {"page.htm": PAGE, "grelmota.inp": PAGE, "grelmota.out": PAGE_OUT,
                "grelmota.DBM": b""}
        untouched = {"page.htm": PAGE, "grelmota.inp": b"stale"}
        # (what the run is, the command started, COMSPEC or None, after the banner, the files)
        cases = [
            ("the interpreter beside the program", [GRELMOTA, "page"], None, PAGE_SUMMARY,
             done),
            ("started through a link", [link, "page"], None, PAGE_SUMMARY, done),
            ("started by a relative name",
             [os.path.relpath(GRELMOTA, self.dir), "page"], None, PAGE_SUMMARY, done),
            # The system was asked to start the script, and gives its name as the input (not
            # there with ".htm"): the interpreter beside the program it names ran the copy.
            ("started as a script's program", [starting_script], None,
             missing_input(input_name(starting_script)), {"page.htm": PAGE}),
            # The program itself as the interpreter, by any name, never starts.
            ("COMSPEC naming the program", [GRELMOTA, "page"], GRELMOTA, REFUSED, untouched),
            ("COMSPEC naming a link", [GRELMOTA, "page"], link, REFUSED, untouched),
            ("COMSPEC naming a script", [GRELMOTA, "page"], naming_script, REFUSED, untouched),
        ]
        for label, argv, comspec, after_banner, files in cases:
            with self.subTest(label):
                self.clear()
                self.write("page.htm", PAGE)
                if files is untouched:
                    self.write("grelmota.inp", b"stale")
                env = clean_env() if comspec is None else clean_env(COMSPEC=comspec)
                self.assertEnded(self.run_alone(WITHOUT_PROC + argv, env), BANNER + after_banner)
                self.assertFiles(files)


class RunInsideItsOwnRun(OwnProgramCase):
    """COMSPEC naming a program that starts grelmota again: the inner run finds the folder held
    by the run whose interpreter started it, and ends at once, as the program itself named as
    the interpreter does; the outer run then finds no copy."""

    def wrappers(self):
        """(label, COMSPEC) of programs that end up starting grelmota."""
        by_shell = self.script("shell", '#!/bin/sh\n"%s" "$@"\n' % GRELMOTA)
        return [
            ("#!/usr/bin/env program", self.script("env", "#!/usr/bin/env " + GRELMOTA + "\n")),
            ("exec program", self.script("exec", '#!/bin/sh\nexec "%s" "$@"\n' % GRELMOTA)),
            ("program without exec", by_shell),
            ("a script that runs such a script",
             self.script("outer", '#!/bin/sh\n"%s" "$@"\necho done >/dev/null\n' % by_shell)),
        ]

    def test_redirected(self):
        for label, comspec in self.wrappers():
            with self.subTest(label):
                self.clear()
                self.write("page.htm", PAGE)
                result = self.run_alone([GRELMOTA, "page"], clean_env(COMSPEC=comspec))
                # The start removal and the copy each start a run that is refused.
                self.assertEnded(result, BANNER + (BANNER + REFUSED) * 2 +
                                 missing_input(b"PAGE.htm"))
                self.assertFiles({"page.htm": PAGE})

    def test_on_a_terminal(self):
        # Each refused run shows its key prompt; a key ends it, and the outer run goes on.
        prompt = KEY_PROMPT_UTF8.encode()
        refused = "\r\nUnzulässiger Funktionsaufruf".encode() + REFUSED[len(ILLEGAL_CALL) + 2:]
        after_prompt = b"\r\n" + prompt + b"\r\n"
        for label, comspec in self.wrappers():
            with self.subTest(label):
                self.clear()
                self.write("page.htm", PAGE)
                term = Terminal(self).start("page", env=clean_env(COMSPEC=comspec,
                                                                  LANG="C.UTF-8"))
                for shown in (1, 2, 3):
                    term.wait_for(re.compile(b"(?s)(.*" + re.escape(prompt) + b"){%d}" % shown))
                    term.wait_until_waiting_for_key()
                    term.send(b"k")
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(terminal_stream(term.output()),
                                 BANNER + (BANNER + refused + after_prompt) * 2 +
                                 missing_input(b"PAGE.htm") + after_prompt)
                self.assertFiles({"page.htm": PAGE})


if __name__ == "__main__":
    main()

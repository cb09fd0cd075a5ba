"""The edges of the console: standard handles that are broken or closed, terminals of several
widths, the cursor column that the terminal reports, texts in the terminal's character set,
the key prompt, and the keyboard signals Ctrl+Z, Ctrl+\\ and Ctrl+C.
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import tty

from harness import (AT_COMMAND_TOO_LONG, AT_MISSING_INPUT, BANNER, BANNER_LINES, BREAK_TEXT,
                     GRELMOTA, KEY_PROMPT, KEY_PROMPT_UTF8, REPORT_TAIL, TIMEOUT, Case, Terminal,
                     clean_env, main, missing_input, needs_root, summary, terminal_stream)

NO_INTERPRETER = clean_env(COMSPEC="/bin/true")
ON_TERMINAL = clean_env(COMSPEC="/bin/true", LANG="C.UTF-8")


def wrapped(text, width):
    """How a terminal shows a line longer than its width."""
    return [text[i:i + width] for i in range(0, max(len(text), 1), width)]


def comments(n):
    return b"<!---->" * n  # 7 bytes each


class BrokenAndClosedHandles(Case):
    needs_interpreter = True
    PAGE = b"keep<!-- -->" * 200_000  # 200,000 dots: more than a pipe holds
    OUT = b"keep" * 200_000

    def whole_files(self):
        return {"page.htm": self.PAGE, "grelmota.inp": self.PAGE, "grelmota.out": self.OUT,
                "grelmota.DBM": b""}

    def test_standard_output_that_takes_no_text(self):
        # A pipe whose reader has gone before the start or after 5 bytes, and a full disk.
        for read_first in (0, 5, "/dev/full"):
            with self.subTest(output=read_first):
                self.clear()
                self.write("page.htm", self.PAGE)
                if read_first == "/dev/full":
                    reader, writer = None, os.open("/dev/full", os.O_WRONLY)
                else:
                    reader, writer = os.pipe()
                if not read_first:
                    os.close(reader)
                proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=clean_env(),
                                        stdin=subprocess.DEVNULL, stdout=writer,
                                        stderr=subprocess.PIPE)
                os.close(writer)
                if reader is not None and read_first:
                    with os.fdopen(reader, "rb") as pipe:
                        self.assertEqual(pipe.read(read_first), BANNER[:read_first])
                _, stderr = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(stderr, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertFiles(self.whole_files())

    def test_closed_standard_handles(self):
        expected = BANNER + b"." * 80 + (b"\r\n" + b"." * 80) * 2499 + \
            b"\r\nEs gab 200000 Kommentar(e) mit 1600000 Bytes.\r\nDiese wurden entfernt.\r\n"
        for closed in ({0}, {1}, {2}, {0, 1, 2}):
            with self.subTest(closed=sorted(closed)):
                self.clear()
                self.write("page.htm", self.PAGE)
                proc = subprocess.run(
                    [GRELMOTA, "page"], cwd=self.dir, env=clean_env(), timeout=TIMEOUT,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(proc.returncode, 0)
                if 1 not in closed:
                    self.assertEqual(proc.stdout, expected)
                if 2 not in closed:
                    self.assertEqual(proc.stderr, b"")
                # Had a file of the run taken a free standard handle, console text would have
                # gone into it.
                self.assertFiles(self.whole_files())


class TerminalScreen(Case):

    def run_on_terminal(self, work, cols=80, **terminal):
        self.clear()
        self.write("grelmota.inp", work)
        term = Terminal(self, cols=cols, **terminal).start("page", env=ON_TERMINAL)
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.settings(), term.settings_before)
        return term

    def test_fit_rule_at_several_widths(self):
        cases = [
            (80, comments(60), ["." * 60, "Es gab 60 Kommentar(e) mit 420 Bytes."]),
            # The dots wrap by the fit rule; the first item does not fit behind 20 dots.
            (40, comments(60), ["." * 40, "." * 20, "Es gab 60 Kommentar(e) mit 420 Bytes."]),
            (132, comments(100), ["." * 100 + "Es gab 100 Kommentar(e) mit", " 700 Bytes."]),
        ]
        for cols, work, lines in cases:
            with self.subTest(cols=cols):
                term = self.run_on_terminal(work, cols=cols)
                banner = [part for line in BANNER_LINES for part in wrapped(line, cols)]
                self.assertEqual(term.lines(), ["$ grelmota"] + banner + lines +
                                 ["Diese wurden entfernt.", ""])
        # A terminal that reports no width counts as 80 columns.
        term = self.run_on_terminal(comments(60), cols=0, cursor=None)
        self.assertEqual(terminal_stream(term.output()), BANNER + b"." * 60 +
                         b"\r\nEs gab 60 Kommentar(e) mit 420 Bytes.\r\nDiese wurden entfernt.\r\n")

    def test_column_from_the_cursor_position_report(self):
        same_line = b"." * 30 + b"Es gab 30 Kommentar(e) mit 210 Bytes.\r\n"
        # (answer to ESC[6n, what follows the banner)
        cases = [
            ("screen", same_line),
            # The program believes 40 columns filled after its commands: the summary cannot
            # follow the 30 dots.
            (41, b"." * 30 + b"\r\nEs gab 30 Kommentar(e) mit 210 Bytes.\r\n"),
            # No answer: after the short timeout the run goes on with the column it had.
            (None, same_line),
        ]
        for cursor, after_banner in cases:
            with self.subTest(cursor=cursor):
                term = self.run_on_terminal(comments(30), cursor=cursor)
                self.assertGreater(term.queries, 0, "no cursor position request")
                self.assertEqual(terminal_stream(term.output()),
                                 BANNER + after_banner + b"Diese wurden entfernt.\r\n")
                if cursor == "screen":
                    # Behind the prompt the first banner item only ends the line, and the
                    # answers are not echoed.
                    self.assertEqual(term.lines()[:2], ["$ grelmota", BANNER_LINES[0]])

    def test_text_of_a_command_shares_the_console(self):
        # An interpreter that writes 30 characters, and no line end, to the console.
        self.write("command.sh", b"""#!/bin/sh
case "$2" in
copy*)
  printf xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  cp page.htm grelmota.inp
  ;;
esac
""")
        os.chmod(self.path("command.sh"), 0o755)
        self.write("page.htm", comments(60))
        env = clean_env(COMSPEC=os.path.join(self.dir, "command.sh"), LANG="C.UTF-8")
        # Redirected, the banner goes out before the command, and the column stays as it was.
        result = self.grelmota("page", env=env)
        self.assertEnded(result, BANNER + b"x" * 30 + b"." * 60 +
                         b"\r\nEs gab 60 Kommentar(e) mit 420 Bytes.\r\nDiese wurden entfernt.\r\n")
        # On a terminal the column is taken again from the cursor: 50 dots fit behind.
        term = Terminal(self).start("page", env=env)
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.lines(), ["$ grelmota"] + BANNER_LINES + [
            "x" * 30 + "." * 50, "." * 10 + "Es gab 60 Kommentar(e) mit 420 Bytes.",
            "Diese wurden entfernt.", ""])

    def test_width_of_a_redirected_run_comes_from_another_terminal_handle(self):
        expected = BANNER + b"." * 40 + b"\r\n" + b"." * 20 + \
            b"\r\nEs gab 60 Kommentar(e) mit 420 Bytes.\r\nDiese wurden entfernt.\r\n"
        for on_terminal in ("stderr", "stdin"):
            with self.subTest(terminal=on_terminal):
                self.clear()
                self.write("grelmota.inp", comments(60))
                with open(self.path("console.txt"), "wb") as console:
                    streams = {"stdin": subprocess.DEVNULL, "stdout": console,
                               "stderr": subprocess.DEVNULL, on_terminal: "pty"}
                    term = Terminal(self, cols=40).start("page", env=ON_TERMINAL, **streams)
                    self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(self.read("console.txt"), expected)
                # Nothing reached the terminal: no key prompt, no standard error.
                self.assertEqual(term.output(), b"")


class TerminalTexts(Case):

    def test_texts_in_the_terminal_character_set(self):
        too_long = "n" * 98
        report = b"\r\n" + b"%s" + REPORT_TAIL + AT_COMMAND_TOO_LONG + b"\r\n\r\n" + b"%s" + \
            b"\r\n"
        # (environment, message and key prompt as the terminal gets them)
        cases = [
            ({"LANG": "C.UTF-8"}, "Unzulässiger Funktionsaufruf".encode(),
             KEY_PROMPT_UTF8.encode()),
            ({"LANG": "de_DE.ISO-8859-1"}, b"Unzul\xe4ssiger Funktionsaufruf",
             b"Beliebige Taste zum Fortsetzen dr\xfccken"),
            ({"LANG": "de_DE.ISO-8859-1", "LC_ALL": "de_DE.UTF-8"},
             "Unzulässiger Funktionsaufruf".encode(), KEY_PROMPT_UTF8.encode()),
        ]
        for env, message, prompt in cases:
            with self.subTest(env=env):
                term = Terminal(self).start(too_long, env=clean_env(**env))
                term.wait_until_waiting_for_key()
                term.send(b"k")
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(terminal_stream(term.output()),
                                 BANNER + report % (message, prompt))

    def test_control_bytes_of_a_name_show_as_question_marks(self):
        name = b"a\tb\x1b[2Jc\x7f\xe4"
        # Redirected, the name goes out as it came...
        result = self.grelmota(name, env=NO_INTERPRETER)
        self.assertEnded(result, BANNER + missing_input(b"A\tB\x1b[2JC\x7f\xe4.htm"))
        # ...on a terminal, bytes that would drive it show as "?"; others stay as they are.
        term = Terminal(self).start(name, env=ON_TERMINAL)
        term.wait_until_waiting_for_key()
        term.send(b"k")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(terminal_stream(term.output()),
                         BANNER + b"\r\nDatei A?B?[2JC?\xe4.htm existiert nicht.\r\n\r\n\r\nSTOP"
                         + REPORT_TAIL + AT_MISSING_INPUT + b"\r\n\r\n"
                         + KEY_PROMPT_UTF8.encode() + b"\r\n")


class KeyPrompt(Case):

    def test_keys_typed_before_the_prompt_do_not_count(self):
        term = Terminal(self).start("page", env=ON_TERMINAL)
        term.wait_for(KEY_PROMPT_UTF8.encode())
        term.send(b"abc")
        if term.waiting_for_key():
            self.skipTest("the keys came too late to be typed before the prompt's wait")
        term.wait_until_waiting_for_key()
        time.sleep(0.5)
        self.assertIsNone(term.proc.poll(), "keys typed before the prompt ended its wait")
        term.send(b"k")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.settings(), term.settings_before)
        self.assertEqual(term.lines()[-8:], [
            "", "Datei PAGE.htm existiert nicht.", "", "",
            "STOP in Zeile Keine Zeilennummer in Modul GRELMOTA an Adresse 1A3C:00D7", "",
            KEY_PROMPT_UTF8 + "abc", ""])

    def test_key_prompt_waits_on_a_non_blocking_terminal(self):
        # A terminal whose open file another program sharing it has left non-blocking.
        term = Terminal(self)
        flags = fcntl.fcntl(term.slave, fcntl.F_GETFL)
        fcntl.fcntl(term.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        term.start("page", env=ON_TERMINAL)
        term.wait_for(KEY_PROMPT_UTF8.encode())
        time.sleep(0.5)
        self.assertIsNone(term.proc.poll(), "the key prompt did not wait for a key")
        term.send(b"k")
        self.assertEqual(term.wait_exit(), 0)

    def test_key_prompt_only_when_input_and_output_are_terminals(self):
        message = missing_input(b"PAGE.htm")
        for redirected in ("stdin", "stdout"):
            with self.subTest(redirected=redirected):
                self.clear()
                with open(self.path("console.txt"), "wb") as console:
                    streams = {"stdin": subprocess.DEVNULL} if redirected == "stdin" \
                        else {"stdout": console}
                    term = Terminal(self).start("page", env=ON_TERMINAL, **streams)
                    self.assertEqual(term.wait_exit(), 0)
                if redirected == "stdout":
                    self.assertEqual(self.read("console.txt"), BANNER + message)
                    self.assertEqual(term.output(), b"")
                else:
                    self.assertEqual(terminal_stream(term.output()), BANNER + message)


class KeyboardSignals(Case):
    """Ctrl+Z, Ctrl+\\ and Ctrl+C sent to the terminal while the program runs."""

    KEPT = b"<p>some text that stays</p>\n"
    COMMENT = b"<!-- a comment to remove -->"  # 28 bytes
    COUNT = 3_000_000

    def long_filter(self, stdin="pty"):
        self.write("grelmota.inp", (self.KEPT + self.COMMENT) * self.COUNT)
        term = Terminal(self, noflsh=True, screen=False).start("page", env=ON_TERMINAL,
                                                               stdin=stdin)
        term.wait_for(b"." * 80 + b"\r")
        return term

    def test_requests_that_do_not_end_the_filter(self):
        # 3,000,000 dots fill 37,500 lines; the summary starts the next one.
        finished = BANNER + (b"." * 80 + b"\r\n") * 37_500 + \
            b"Es gab 3000000 Kommentar(e) mit 8.4E+07 Bytes.\r\nDiese wurden entfernt.\r\n"
        # (keys: the request and what ends a pause; the terminal's echo of the request)
        # (request, the key that ends a pause, the terminal's echo of the request, standard
        # input)
        cases = [(b"\x1a", b"k", b"^Z", "pty"),
                 (b"\x1a", b"\x03", b"^Z", "pty"),  # Ctrl+C while paused only ends the pause
                 # The key comes from the controlling terminal.
                 (b"\x1a", b"k", b"^Z", subprocess.DEVNULL),
                 # Echo to a printer that is not there, on and off.
                 (b"\x1c", None, b"^\\", "pty")]
        for request, ending_key, echo, stdin in cases:
            with self.subTest(request=request, key=ending_key, stdin=stdin):
                self.clear()
                term = self.long_filter(stdin)
                term.send(request)
                if ending_key is not None:
                    term.wait_until_waiting_for_key()
                    time.sleep(0.2)  # what was written before the pause comes in
                    shown = len(term.output())
                    time.sleep(0.5)
                    self.assertIsNone(term.proc.poll(), "the pause ended by itself")
                    self.assertEqual(len(term.output()), shown, "output while paused")
                    term.send(ending_key)
                else:
                    time.sleep(0.05)
                    term.send(request)
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(term.settings(), term.settings_before)
                self.assertEqual(terminal_stream(term.output(), echoes=[echo]), finished)
                self.assertEqual(self.read("grelmota.out"), self.KEPT * self.COUNT)

    # A job in the background does not touch the terminal's settings (the terminal would stop
    # it before the banner) and runs to its end.
    def test_run_in_the_background_is_not_stopped(self):
        self.write("grelmota.inp", b"<!-- note -->text")
        log = os.path.join(self.dir, "job.log")
        term = Terminal(self).start("page", env=ON_TERMINAL, job_log=log, background=True)
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(terminal_stream(term.output()), BANNER + b"." + summary(1, " 13"))
        self.assertEqual(self.read("grelmota.out"), b"text")
        self.assertFalse(self.exists("job.log"), "the background job was stopped")

    @needs_root("a private mount namespace (unshare -m) for a printer in /dev")
    def test_echo_to_the_printer(self):
        # A private view of /dev in which /dev/lp0 is a file of the scratch folder.
        private_dev = """set -e
d=$1; shift
for n in null zero full tty urandom random ptmx; do
  : > "$d/$n"; mount --bind "/dev/$n" "$d/$n"
done
mkdir -p "$d/pts"; mount --bind /dev/pts "$d/pts"
: > "$d/lp0"
mount --rbind "$d" /dev
exec "$@"
"""
        os.mkdir(self.path("probe"))
        if subprocess.run(["unshare", "-m", "sh", "-c", private_dev, "sh",
                           os.path.join(self.dir, "probe"), "/bin/true"],
                          stderr=subprocess.DEVNULL, timeout=TIMEOUT).returncode != 0:
            self.skipTest("no private mount namespace for a printer")
        finished = b"Es gab 3000000 Kommentar(e) mit 8.4E+07 Bytes.\r\nDiese wurden entfernt.\r\n"
        # The printer takes the reports in code page 437, as the program has them.
        broken = BREAK_TEXT + b"\r\n" + KEY_PROMPT + b"\r\n"
        for then_break in (False, True):
            with self.subTest(then_break=then_break):
                self.clear()
                dev = os.path.join(self.dir, "dev")
                os.mkdir(dev)
                self.write("grelmota.inp", (self.KEPT + self.COMMENT) * self.COUNT)
                term = Terminal(self, noflsh=True, screen=False).start(
                    env=ON_TERMINAL, argv=["unshare", "-m", "sh", "-c", private_dev, "sh", dev,
                                           GRELMOTA, "page"])
                term.wait_for(b"." * 80 + b"\r")
                term.send(b"\x1c")
                if then_break:
                    time.sleep(0.2)
                    term.send(b"\x03")
                    term.wait_until_waiting_for_key()
                    term.send(b"k")
                self.assertEqual(term.wait_exit(), 0)
                printed = self.read("dev/lp0")
                stream = terminal_stream(term.output(), echoes=[b"^\\", b"^C"])
                self.assertTrue(printed.endswith(broken if then_break else finished),
                                "printer got %r" % printed[-200:])
                # From the request on, what the screen got; the screen's prompt in UTF-8.
                shown = printed.replace(KEY_PROMPT, KEY_PROMPT_UTF8.encode())
                self.assertGreater(printed.count(b"."), 0)
                self.assertTrue(stream.endswith(shown), "printer got more than the screen")
                self.assertLess(len(printed), len(stream) - len(BANNER))

    def test_break_during_a_command_goes_to_the_interpreter(self):
        self.write("page.htm", b"<!-- note -->text")
        self.write("command.sh", b"""#!/bin/sh
case "$2" in
copy*)
  trap 'echo INT >> interrupted' INT
  : > started
  sleep 2
  cp page.htm grelmota.inp
  ;;
esac
""")
        os.chmod(self.path("command.sh"), 0o755)
        env = clean_env(COMSPEC=os.path.join(self.dir, "command.sh"), LANG="C.UTF-8")
        term = Terminal(self).start("page", env=env)
        deadline = time.monotonic() + TIMEOUT
        while not self.exists("started"):
            self.assertLess(time.monotonic(), deadline, "the copy command never started")
            time.sleep(0.01)
        term.send(b"\x03")
        term.wait_for(re.compile(rb"Diese wurden entfernt|Unterbrochen"))
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(self.read("interrupted"), b"INT\n")
        stream = terminal_stream(term.output(), echoes=[b"^C"])
        self.assertEqual(stream, BANNER + b"." + summary(1, " 13"))
        self.assertNotIn(BREAK_TEXT, stream)
        self.assertEqual(self.read("grelmota.out"), b"text")
        self.assertEqual(term.settings(), term.settings_before)

    def test_ctrl_z_during_a_command_stops_the_whole_job(self):
        # Under a job-control shell the interpreter, which keeps the default action, stops;
        # the program must stop with it, so that the shell sees the job stopped, and once
        # continued go on with its interpreter to the end of the run. The key comes once the
        # interpreter's long step has been started: a stop that lands in a shell's child
        # between vfork and exec leaves that shell waiting in the kernel, never stopped, and
        # the job hangs with or without the program around it.
        self.write("page.htm", b"<!-- note -->text")
        self.write("command.sh", b"""#!/bin/sh
case "$2" in
copy*)
  sleep 1 &
  : > started
  wait
  cp page.htm grelmota.inp
  ;;
esac
""")
        os.chmod(self.path("command.sh"), 0o755)
        env = clean_env(COMSPEC=os.path.join(self.dir, "command.sh"), LANG="C.UTF-8")
        term = Terminal(self).start("page", env=env, job_log=os.path.join(self.dir, "job.log"))
        deadline = time.monotonic() + TIMEOUT
        while not self.exists("started"):
            self.assertLess(time.monotonic(), deadline, "the copy command never started")
            time.sleep(0.01)
        term.send(b"\x1a")
        self.assertEqual(term.wait_exit(timeout=10), 0)
        self.assertEqual(self.read("job.log"), b"stopped\n")
        stream = terminal_stream(term.output(), echoes=[b"^Z"])
        self.assertEqual(stream, BANNER + b"." + summary(1, " 13"))
        self.assertEqual(self.read("grelmota.out"), b"text")
        self.assertEqual(term.settings(), term.settings_before)


class TextBeforeAWait(Case):
    """What a run has printed is out before it waits: here in a write to grelmota.out, a
    terminal that nobody reads, while standard output is a file."""

    BLOCK = 256 * 1024  # the program's read and write blocks
    # Each read block ends with a comment: its dot is printed as the block is done.
    UNIT = b"x" * (BLOCK - 7) + b"<!---->"

    def test_dots_are_out_while_a_write_to_a_device_waits(self):
        self.write("grelmota.inp", self.UNIT * 4)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), self.path("grelmota.out"))
        console = os.path.join(tempfile.mkdtemp(prefix="grelmota-e2e-stdout-"), "stdout")
        self.addCleanup(shutil.rmtree, os.path.dirname(console), True)
        with open(console, "wb") as stdout:
            run = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=NO_INTERPRETER,
                                   stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.communicate()))

        def shown():
            with open(console, "rb") as f:
                return f.read()

        # The first output block goes out during the second read block, after the first dot;
        # the terminal takes far less than a block, so the run waits there for good.
        deadline = time.monotonic() + 10
        while shown() != BANNER + b"." and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(shown(), BANNER + b".", "the console while the output write waits")
        time.sleep(0.3)
        self.assertIsNone(run.poll(), "the run did not wait for the terminal")
        run.send_signal(signal.SIGTERM)
        _, stderr = run.communicate(timeout=TIMEOUT)
        self.assertEqual((run.returncode, stderr), (-signal.SIGTERM, b""))
        self.assertEqual(shown(), BANNER + b".")


if __name__ == "__main__":
    main()

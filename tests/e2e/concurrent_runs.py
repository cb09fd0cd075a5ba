"""Runs side by side in one folder: a run has the folder to itself from its start removal until
its files are closed, a second run there waits for it, and a break ends that wait. Every run's
transcript and the files it leaves are those of a run alone. A waiting run has written what it
printed before the wait, and a break ends a console write that waits, which frees the folder.
"""

import contextlib
import fcntl
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

from harness import (BANNER, BREAK_TEXT, GRELMOTA, GRELMOTA_COMMAND, KEY_PROMPT_UTF8, TIMEOUT,
                     Case, Result, Terminal, clean_env, main, needs_root, terminal_stream)

COMMENT = b"<!-- a comment of this page -->"  # 31 bytes


def page(name, comments):
    """A page whose every comment is COMMENT, behind text that names the page."""
    kept = b"<p>" + name.encode() + b"</p>\n"
    return (kept + COMMENT) * comments, kept * comments


def transcript(comments, removed):
    """What a run alone prints after the banner, redirected: a dot per comment and the summary,
    sharing lines of 80 columns by the fit rule."""
    out, column = bytearray(), 0

    def item(text, line_end):
        nonlocal column
        if column > 0 and len(text) > 80 - column:
            out.extend(b"\r\n")
            column = 0
        out.extend(text)
        column += len(text)
        if line_end:
            out.extend(b"\r\n")
            column = 0

    for _ in range(comments):
        item(b".", False)
    item(b"Es gab %d Kommentar(e) mit" % comments, False)
    item(b" %d Bytes." % removed, True)
    item(b"Diese wurden entfernt.", True)
    return BANNER + bytes(out)


# An interpreter that holds its copy while the file `hold` of its control folder exists, then
# hands the command to grelmota-command; it notes every command it is given.
HOLDING_INTERPRETER = """#!/bin/sh
echo "$2" >> "$CONTROL/commands"
case "$2" in
copy*)
  echo $$ > "$CONTROL/copying"
  while [ -e "$CONTROL/hold" ]; do sleep 0.01; done
  ;;
esac
exec "$REAL_COMMAND" "$@"
"""


def unread(reader):
    """How many bytes wait in the pipe whose reading end is `reader`."""
    return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]


class SideBySide(Case):
    needs_interpreter = True

    def setUp(self):
        super().setUp()
        self.control = tempfile.mkdtemp(prefix="grelmota-e2e-control-")
        self.addCleanup(shutil.rmtree, self.control, True)

    def control_path(self, name):
        return os.path.join(self.control, name)

    def holding_interpreter(self):
        """The interpreter whose copy holds while the control file `hold` is there."""
        script = self.control_path("command.sh")
        with open(script, "w") as f:
            f.write(HOLDING_INTERPRETER)
        os.chmod(script, 0o755)
        return script

    def clear_control(self, *names):
        for name in names:
            if os.path.exists(self.control_path(name)):
                os.unlink(self.control_path(name))

    def test_runs_started_together_take_turns(self):
        # Pages of a few hundred bytes to a few MB: (comments, page, output, transcript).
        pages = {}
        for name, comments in (("tiny", 3), ("small", 40), ("medium", 3_000), ("large", 90_000)):
            content, kept = page(name, comments)
            pages[name] = (content, kept, transcript(comments, comments * len(COMMENT)))
        chooser = random.Random(20061505)
        outputs = tempfile.mkdtemp(prefix="grelmota-e2e-stdout-")
        self.addCleanup(shutil.rmtree, outputs, True)
        # The folder by its name and through a link: one folder either way.
        folders = [self.dir, os.path.join(outputs, "link")]
        os.symlink(self.dir, folders[1])
        for round_number in range(60):
            names = chooser.sample(sorted(pages), 2 if round_number % 2 else 3)
            with self.subTest(round=round_number, runs=names):
                self.clear()
                for name in pages:
                    self.write(name + ".htm", pages[name][0])
                runs = []
                for index, name in enumerate(names):
                    if index:
                        time.sleep(chooser.uniform(0, 0.03))
                    stdout = open(os.path.join(outputs, "%d-%d" % (round_number, index)), "w+b")
                    runs.append((name, stdout, subprocess.Popen(
                        [GRELMOTA, name], cwd=folders[(round_number + index) % 2], env=clean_env(),
                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)))
                for name, stdout, proc in runs:
                    _, stderr = proc.communicate(timeout=TIMEOUT)
                    stdout.seek(0)
                    shown = stdout.read()
                    stdout.close()
                    self.assertEqual((proc.returncode, stderr), (0, b""), name)
                    self.assertEqual(shown, pages[name][2], "transcript of the %s run" % name)
                # The files of whichever run came last, whole.
                work = self.read("grelmota.inp")
                last = [name for name in names if pages[name][0] == work]
                self.assertEqual(len(last), 1, "the work file is no run's whole input")
                expected = {name + ".htm": pages[name][0] for name in pages}
                expected.update({"grelmota.inp": pages[last[0]][0],
                                 "grelmota.out": pages[last[0]][1], "grelmota.DBM": b""})
                self.assertFiles(expected)

    def start_holder(self, env):
        """A first run whose copy holds until the control file `hold` goes."""
        with open(self.control_path("hold"), "wb"):
            pass
        holder = subprocess.Popen([GRELMOTA, "first"], cwd=self.dir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(self.control_path("copying")):
            self.assertLess(time.monotonic(), deadline, "the first run's copy never started")
            time.sleep(0.01)
        return holder

    def test_a_waiting_run_takes_its_keys(self):
        first, first_out = page("first", 2)
        second, second_out = page("second", 1)
        script = self.holding_interpreter()
        env = clean_env(COMSPEC=script, CONTROL=self.control, REAL_COMMAND=GRELMOTA_COMMAND,
                        LANG="C.UTF-8")
        first_commands = [b'del grelmota.inp >nul', b'copy "FIRST.htm" grelmota.inp >nul']
        second_commands = [b'del grelmota.inp >nul', b'copy "SECOND.htm" grelmota.inp >nul']
        # (key for the waiting run, the key that ends the pause it asks for, the terminal's
        # echo of it)
        cases = [(b"\x03", None, b"^C"),
                 # A pause halts the wait until a key; the run then waits on and runs.
                 (b"\x1a", b"k", b"^Z"),
                 # A break while paused only ends the pause.
                 (b"\x1a", b"\x03", b"^Z")]
        for key, ending_key, echo in cases:
            ends = ending_key is None
            echoes = [echo]
            with self.subTest(key=key, ending_key=ending_key):
                self.clear()
                self.clear_control("commands", "copying")
                self.write("first.htm", first)
                self.write("second.htm", second)
                holder = self.start_holder(env)
                term = Terminal(self).start("second", env=env)
                term.wait_for(b"Siehe auch man:grelmota(1)")
                time.sleep(0.3)
                term.send(key)
                if not ends:
                    term.wait_until_waiting_for_key()
                    term.send(ending_key)
                    time.sleep(0.3)
                if ends:
                    term.wait_for(KEY_PROMPT_UTF8.encode())
                    term.wait_until_waiting_for_key()
                    term.send(b"k")
                    self.assertEqual(term.wait_exit(), 0)
                else:
                    self.assertIsNone(term.proc.poll(), "the waiting run ended")
                with open(self.control_path("commands"), "rb") as f:
                    self.assertEqual(f.read().splitlines(), first_commands,
                                     "the waiting run ran a command")
                os.unlink(self.control_path("hold"))
                stdout, stderr = holder.communicate(timeout=TIMEOUT)
                self.assertEqual((holder.returncode, stderr), (0, b""))
                self.assertEqual(stdout, transcript(2, 2 * len(COMMENT)))
                self.assertEqual(term.wait_exit(), 0)
                shown = terminal_stream(term.output(), echoes=echoes)
                if ends:
                    self.assertEqual(shown, BANNER + BREAK_TEXT + b"\r\n" +
                                     KEY_PROMPT_UTF8.encode() + b"\r\n")
                    self.assertFiles({"first.htm": first, "second.htm": second,
                                      "grelmota.inp": first, "grelmota.out": first_out,
                                      "grelmota.DBM": b""})
                else:
                    self.assertEqual(shown, transcript(1, len(COMMENT)))
                    with open(self.control_path("commands"), "rb") as f:
                        self.assertEqual(f.read().splitlines(), first_commands + second_commands)
                    self.assertFiles({"first.htm": first, "second.htm": second,
                                      "grelmota.inp": second, "grelmota.out": second_out,
                                      "grelmota.DBM": b""})
                self.assertEqual(term.settings(), term.settings_before)

    def test_folder_is_free_again(self):
        # (how the first run leaves the folder to a second one): killed outright while its
        # interpreter still copies, which holds the folder until that copy has ended; or
        # waiting at the key prompt after a stop.
        script = self.holding_interpreter()
        second, second_out = page("second", 1)
        for how in ("killed", "at the key prompt"):
            with self.subTest(how=how):
                self.clear()
                self.clear_control("commands", "copying")
                self.write("second.htm", second)
                if how == "killed":
                    first, _ = page("first", 2)
                    self.write("first.htm", first)
                    holder = self.start_holder(clean_env(
                        COMSPEC=script, CONTROL=self.control, REAL_COMMAND=GRELMOTA_COMMAND))
                    # Without its control file the held copy ends by itself.
                    hold = self.control_path("hold")
                    self.addCleanup(lambda: os.path.exists(hold) and os.unlink(hold))
                    holder.kill()
                    holder.wait()
                    # The orphaned copy still holds the folder: the second run waits for it and
                    # runs no command meanwhile; then the work file is its own, not the copy's.
                    second_run = subprocess.Popen(
                        [GRELMOTA, "second"], cwd=self.dir, env=clean_env(),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    time.sleep(0.5)
                    self.assertIsNone(second_run.poll(), "the second run did not wait")
                    os.unlink(self.control_path("hold"))
                    stdout, stderr = second_run.communicate(timeout=TIMEOUT)
                    self.assertEnded(Result(second_run.returncode, stdout, stderr),
                                     transcript(1, len(COMMENT)))
                    self.assertFiles({"first.htm": first, "second.htm": second,
                                      "grelmota.inp": second, "grelmota.out": second_out,
                                      "grelmota.DBM": b""})
                    continue
                else:
                    term = Terminal(self).start("first", env=clean_env(LANG="C.UTF-8"))
                    term.wait_for(KEY_PROMPT_UTF8.encode())
                    term.wait_until_waiting_for_key()
                result = self.grelmota("second")
                self.assertEnded(result, transcript(1, len(COMMENT)))
                self.assertFiles({"second.htm": second, "grelmota.inp": second,
                                  "grelmota.out": second_out, "grelmota.DBM": b""})
                if how != "killed":
                    term.send(b"k")
                    self.assertEqual(term.wait_exit(), 0)

    def hold_folder(self, holder_kind, script):
        """The folder held by the test's own lock, as `flock FOLDER COMMAND` holds it, or by a
        first run whose copy holds; returns the function that lets it go (once)."""
        held = []
        if holder_kind == "flock":
            lock = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
            held.append(lambda: os.close(lock))
        else:
            holder = self.start_holder(clean_env(COMSPEC=script, CONTROL=self.control,
                                                 REAL_COMMAND=GRELMOTA_COMMAND))

            def end_holder():
                os.unlink(self.control_path("hold"))
                self.assertEqual(holder.communicate(timeout=TIMEOUT)[1], b"")

            held.append(end_holder)
        return lambda: held and held.pop()()

    def folder_is_held(self):
        lock = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(lock)

    def test_a_waiting_run_has_written_its_banner(self):
        # (who holds the folder, where the waiting run's output goes, how its wait ends): the
        # banner is there while the run waits, also when a signal ends the wait.
        script = self.holding_interpreter()
        first, _ = page("first", 2)
        second, second_out = page("second", 1)
        cases = [("flock", "file", "SIGTERM"), ("flock", "pipe", "SIGTERM"),
                 ("another run", "file", "the holder ends"),
                 ("another run", "pipe", "the holder ends")]
        for holder_kind, console, ending in cases:
            with self.subTest(holder=holder_kind, console=console, ending=ending):
                self.clear()
                self.clear_control("commands", "copying", "stdout")
                self.write("first.htm", first)
                self.write("second.htm", second)
                let_go = self.hold_folder(holder_kind, script)
                before = self.snapshot()
                if console == "file":
                    writer = os.open(self.control_path("stdout"), os.O_WRONLY | os.O_CREAT, 0o600)
                    reader = os.open(self.control_path("stdout"), os.O_RDONLY)
                else:
                    reader, writer = os.pipe()
                    os.set_blocking(reader, False)
                waiting = subprocess.Popen([GRELMOTA, "second"], cwd=self.dir, env=clean_env(),
                                           stdin=subprocess.DEVNULL, stdout=writer,
                                           stderr=subprocess.PIPE)
                os.close(writer)
                shown = bytearray()

                def read_on():
                    try:
                        shown.extend(os.read(reader, 1 << 16))
                    except BlockingIOError:
                        pass

                try:
                    deadline = time.monotonic() + 10
                    while len(shown) < len(BANNER) and time.monotonic() < deadline:
                        read_on()
                        time.sleep(0.01)
                    self.assertEqual(bytes(shown), BANNER, "what the waiting run has written")
                    self.assertIsNone(waiting.poll(), "the second run did not wait")
                    self.assertEqual(self.snapshot(), before, "the waiting run changed the folder")
                    if ending == "SIGTERM":
                        waiting.send_signal(signal.SIGTERM)
                    else:
                        let_go()
                    _, stderr = waiting.communicate(timeout=TIMEOUT)
                    read_on()
                finally:
                    if waiting.poll() is None:
                        waiting.kill()
                        waiting.communicate()
                    let_go()
                    os.close(reader)
                if ending == "SIGTERM":
                    self.assertEqual((waiting.returncode, stderr), (-signal.SIGTERM, b""))
                    self.assertEqual(bytes(shown), BANNER)
                    self.assertEqual(self.snapshot(), before)
                    continue
                self.assertEqual((waiting.returncode, stderr), (0, b""))
                self.assertEqual(bytes(shown), transcript(1, len(COMMENT)))
                self.assertFiles({"first.htm": first, "second.htm": second,
                                  "grelmota.inp": second, "grelmota.out": second_out,
                                  "grelmota.DBM": b""})

    def test_a_break_ends_a_console_write_that_waits(self):
        # Standard output a pipe that its reader holds open but never reads, shrunk to two
        # pages: the run waits in a console write, holding the folder. Ctrl+C ends that write
        # and the run as a break; what could not be written, the break's own text included, is
        # dropped. (Where the run waits, whether the pipe is left non-blocking by another
        # program): in the filter, as the page's dots are more than the console gathers; or
        # before its first command, the pipe filled by someone else before the start, as the
        # console's text goes out then.
        comments = 30_000
        content = b"k<!---->" * comments  # one read block
        kept = b"k" * comments
        whole = transcript(comments, comments * 7)
        cases = [("filter", True), ("filter", False), ("first command", True)]
        for waits_in, blocking in cases:
            with self.subTest(waits_in=waits_in, blocking=blocking):
                self.clear()
                self.write("page.htm", content)
                reader, writer = os.pipe()
                fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 8192)
                filler = b""
                if waits_in == "first command":
                    os.set_blocking(writer, False)
                    with contextlib.suppress(BlockingIOError):
                        while True:
                            filler += b"f" * os.write(writer, b"f" * 4096)
                os.set_blocking(writer, blocking)
                run = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=clean_env(),
                                       stdin=subprocess.DEVNULL, stdout=writer,
                                       stderr=subprocess.PIPE)
                os.close(writer)
                try:
                    # The pipe has stopped taking text while the run holds the folder.
                    deadline = time.monotonic() + TIMEOUT
                    seen = (-1, time.monotonic())
                    while unread(reader) != seen[0] or time.monotonic() - seen[1] < 0.3 or \
                            not self.folder_is_held():
                        self.assertIsNone(run.poll(), "the run ended before it waited")
                        self.assertLess(time.monotonic(), deadline, "the run never waited")
                        if unread(reader) != seen[0]:
                            seen = (unread(reader), time.monotonic())
                        time.sleep(0.01)
                    run.send_signal(signal.SIGINT)
                    try:
                        _, stderr = run.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        self.fail("the run still waits in its console write 10 s after Ctrl+C")
                    os.set_blocking(reader, False)
                    shown = os.read(reader, 1 << 16)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.communicate()
                    os.close(reader)
                self.assertEqual((run.returncode, stderr), (0, b""))
                self.assertTrue(shown.startswith(filler))
                self.assertTrue(whole.startswith(shown[len(filler):]),
                                "the pipe holds %r" % shown[-100:])
                self.assertNotIn(BREAK_TEXT, shown)
                # As a break leaves them: before the first command, nothing made; during the
                # filter, the output of the block done and no companion file.
                if waits_in == "first command":
                    self.assertEqual(shown, filler)
                    self.assertFiles({"page.htm": content})
                else:
                    self.assertFiles({"page.htm": content, "grelmota.inp": content,
                                      "grelmota.out": kept})
                # The folder is free: a second run there goes through at once.
                self.assertEnded(self.grelmota("page"), whole)
                self.assertFiles({"page.htm": content, "grelmota.inp": content,
                                  "grelmota.out": kept, "grelmota.DBM": b""})

    @needs_root("runs the program as user nobody (setpriv) in a folder it may not read")
    def test_folder_that_cannot_be_locked_is_used_as_before(self):
        # A folder that its user may search and write but not read cannot be opened, so it
        # cannot be locked: the run goes on without.
        # The input of the exact name the run asks for, as a folder that cannot be read has no
        # list to find it in by another case.
        content, kept = page("page", 2)
        self.write("PAGE.htm", content)
        os.chmod(self.dir, 0o733)
        self.addCleanup(os.chmod, self.dir, 0o700)
        result = self.grelmota("page", nobody=True)
        self.assertEnded(result, transcript(2, 2 * len(COMMENT)))
        self.assertFiles({"PAGE.htm": content, "grelmota.inp": content, "grelmota.out": kept,
                          "grelmota.DBM": b""})


if __name__ == "__main__":
    main()

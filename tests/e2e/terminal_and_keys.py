"""The terminal around a run: keys typed while it runs, a terminal that answers the cursor
request late or never, a terminal or pipe left non-blocking or hung up, keys of several bytes at
the key prompt, signals from outside while the terminal has no echo, control characters in
names, and progress seen on a pipe.
"""

import fcntl
import os
import signal
import subprocess
import termios
import time

from harness import (BANNER, GRELMOTA, TIMEOUT, Case, Terminal, as_nobody, clean_env, main,
                     needs_root, summary, terminal_stream, wait_until)

ON_TERMINAL = clean_env(LANG="C.UTF-8")
# A command line the user types while the run goes on, not yet ended by Enter.
KEYS = b"grep -R foo ."

# An interpreter of the user's own, named by COMSPEC: it writes 30 characters to the console
# and copies with cp. Where the file "wait" exists, it first makes "started" and waits for "go".
OWN_INTERPRETER = b"""#!/bin/sh
case "$2" in
copy*)
  printf xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  if [ -e wait ]; then
    : > started
    while [ ! -e go ]; do sleep 0.01; done
  fi
  cp page.htm grelmota.inp
  ;;
esac
"""


def comments(n):
    return b"<!---->" * n  # 7 bytes each


def dots_and_summary(count, byte_text):
    """What a run on `count` comments prints after the banner, at 80 columns."""
    lines, rest = divmod(count, 80)
    text = (b"." * 80 + b"\r\n") * lines if rest == 0 else \
        (b"." * 80 + b"\r\n") * lines + b"." * rest
    return text + summary(count, byte_text)


class TypedKeys(Case):
    """Keys typed while a run goes on reach the shell after it, all of them and nothing else:
    no cursor answer among them."""

    needs_interpreter = True

    def own_interpreter_env(self, **extra):
        self.write("command.sh", OWN_INTERPRETER)
        os.chmod(self.path("command.sh"), 0o755)
        return clean_env(COMSPEC=os.path.join(self.dir, "command.sh"), LANG="C.UTF-8", **extra)

    def type_during_the_own_interpreters_copy(self, term):
        """Types KEYS while grelmota-command copies a large page: a started one shows its copy
        command in its arguments, the one that runs in the program's forked child holds the
        page open."""
        def copying():
            children = "/proc/%d/task/%d/children" % (term.proc.pid, term.proc.pid)
            try:
                with open(children) as f:
                    pids = f.read().split()
            except OSError:
                return None
            for pid in pids:
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if b"copy" in f.read():
                            return pid
                    for fd in os.listdir("/proc/%s/fd" % pid):
                        if os.readlink("/proc/%s/fd/%s" % (pid, fd)).endswith("/page.htm"):
                            return pid
                except OSError:
                    pass
            return None

        wait_until(lambda: copying() is not None or term.proc.poll() is not None,
                   "the copy command started")
        pid = copying()
        term.send(KEYS)
        if pid is None or not os.path.exists("/proc/%s" % pid):
            self.skipTest("the copy ended before the keys were typed")

    def test_keys_typed_during_a_run_reach_the_shell(self):
        big_page = (b"x" * 1000 + b"<!-- c -->") * 200_000
        # (case, page, terminal, keys typed during the copy, more environment, requests)
        cases = [
            ("the own interpreter copies: no request", big_page, {}, "own", {}, 0),
            ("a foreign interpreter wrote: keys are waiting, no request", comments(60), {},
             "foreign", {}, 0),
            ("keys typed before the answer, in time", comments(60),
             dict(typed_at_query=KEYS, answer_delay=0.05), None, {}, 1),
            ("keys typed before a late answer", comments(60),
             dict(typed_at_query=KEYS, answer_delay=0.5), None, {}, 1),
            ("a terminal that never answers", comments(60),
             dict(typed_at_query=KEYS, cursor=None), None, {}, 1),
            ("a terminal without a cursor", comments(60), {}, None, {"TERM": "dumb"}, 0),
        ]
        for case, page, terminal, typed_during_copy, extra, requests in cases:
            with self.subTest(case):
                self.clear()
                self.write("page.htm", page)
                env = ON_TERMINAL if typed_during_copy == "own" else \
                    self.own_interpreter_env(**extra)
                if typed_during_copy == "foreign":
                    self.write("wait", b"")
                term = Terminal(self, screen=page is not big_page, **terminal)
                term.start("page", env=env)
                if typed_during_copy == "own":
                    self.type_during_the_own_interpreters_copy(term)
                elif typed_during_copy == "foreign":
                    wait_until(lambda: self.exists("started"), "the copy command started")
                    term.send(KEYS)
                    time.sleep(0.1)  # the keys are in the terminal before the command ends
                    self.write("go", b"")
                self.assertEqual(term.wait_exit(), 0)
                # A late answer that the run left behind would have come by now.
                time.sleep(terminal.get("answer_delay", 0) + 0.2)
                output = term.output()
                self.assertEqual(term.queries, requests, "cursor position requests")
                self.assertEqual(output.count(b"\x1b[6n"), requests)
                self.assertEqual(term.pending_input(), KEYS if requests or typed_during_copy
                                 else b"")
                self.assertEqual(term.settings(), term.settings_before)
                self.assertIn(b"Diese wurden entfernt.", output)
                if terminal.get("answer_delay") == 0.05:
                    # The answer was taken: 50 dots fit behind the command's 30 characters.
                    self.assertEqual(term.lines()[4:6], [
                        "x" * 30 + "." * 50, "." * 10 + "Es gab 60 Kommentar(e) mit 420 Bytes."])

    @needs_root("runs the program as user nobody (setpriv), who may not administer the system")
    def test_keys_typed_before_the_answer_come_back_for_an_ordinary_user(self):
        # An ordinary user may put keys back only into the controlling terminal, and only while
        # the system's legacy switch allows it; where it does not, the run makes no request.
        switch = "/proc/sys/dev/tty/legacy_tiocsti"
        with open(switch if os.path.exists(switch) else os.devnull) as f:
            allowed = not f.read().startswith("0")
        self.write("page.htm", comments(60))
        env = self.own_interpreter_env()
        self.open_to_nobody()
        term = Terminal(self, typed_at_query=KEYS, answer_delay=0.05)
        term.start(env=env, argv=as_nobody([GRELMOTA, "page"]))
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.queries, 1 if allowed else 0)
        self.assertEqual(term.pending_input(), KEYS if allowed else b"")
        self.assertEqual(self.read("grelmota.out"), b"")

    def test_late_answer_does_not_end_a_key_wait(self):
        # The answer comes 0.4 s after the request that the filter's first dot makes, when the
        # run already waits for a key: the key prompt after a break, or a pause.
        for wait, request in (("key prompt after a break", b"\x03"), ("pause", b"\x1a")):
            with self.subTest(wait):
                self.clear()
                self.write("grelmota.inp", (b"text<!-- c -->" * 1000 + b"\n") * 1000)
                term = Terminal(self, answer_delay=0.4, noflsh=True, screen=False)
                term.start("page", env=clean_env(COMSPEC="/bin/true", LANG="C.UTF-8"))
                term.wait_for(b"\x1b[6n")
                asked = time.monotonic()
                term.send(request)
                term.wait_until_waiting_for_key()
                time.sleep(max(0, asked + 0.7 - time.monotonic()))
                self.assertIsNone(term.proc.poll(), "the answer ended the wait for a key")
                term.send(b"k")
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(term.pending_input(), b"")
                self.assertEqual(term.settings(), term.settings_before)


class NonBlockingAndGoneConsoles(Case):
    needs_interpreter = True
    COUNT = 1_000_000
    PAGE = b"keep<!---->" * COUNT
    KEPT = b"keep" * COUNT
    EXPECTED = BANNER + dots_and_summary(COUNT, " 7000000")

    def test_console_text_waits_for_a_full_terminal_or_pipe(self):
        # Another program left the terminal's or the pipe's open file non-blocking; nobody
        # reads it for a second.
        self.write("page.htm", self.PAGE)
        for console in ("terminal", "pipe"):
            with self.subTest(console):
                if console == "terminal":
                    term = Terminal(self, screen=False)
                    flags = fcntl.fcntl(term.slave, fcntl.F_GETFL)
                    fcntl.fcntl(term.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
                    term.hold(1.0)
                    term.start("page", env=ON_TERMINAL)
                    self.assertEqual(term.wait_exit(), 0)
                    self.assertEqual(terminal_stream(term.output()), self.EXPECTED)
                    self.assertEqual(self.read("grelmota.out"), self.KEPT)
                    continue
                reader, writer = os.pipe()
                fcntl.fcntl(writer, fcntl.F_SETFL, os.O_NONBLOCK)
                proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=clean_env(),
                                        stdin=subprocess.DEVNULL, stdout=writer,
                                        stderr=subprocess.PIPE)
                os.close(writer)
                time.sleep(1.0)
                with os.fdopen(reader, "rb") as pipe:
                    stdout = pipe.read()
                _, stderr = proc.communicate(timeout=TIMEOUT)
                self.assertEqual((proc.returncode, stderr), (0, b""))
                self.assertEqual(stdout, self.EXPECTED)
                self.assertEqual(self.read("grelmota.out"), self.KEPT)

    def test_a_hung_up_terminal_loses_only_text(self):
        # Started with SIGHUP ignored, as nohup starts a program; the terminal goes during the
        # filter. The run goes on to its end.
        self.write("page.htm", self.PAGE)
        term = Terminal(self, screen=False)
        term.start("page", env=ON_TERMINAL, ignored=(signal.SIGHUP,))
        term.wait_for(b"." * 80 + b"\r")
        # Nobody reads any more: the run waits for the terminal when it goes.
        term.hold(TIMEOUT)
        time.sleep(0.3)
        self.assertIsNone(term.proc.poll(), "the run ended before the terminal went")
        term.stopping = True
        term.thread.join()
        os.close(term.master)
        self.assertEqual(term.proc.wait(TIMEOUT), 0)
        self.assertEqual(self.read("grelmota.out"), self.KEPT)


class KeysOfSeveralBytes(Case):
    needs_interpreter = True

    def test_a_key_of_several_bytes_is_one_key(self):
        # (locale, the bytes of one key); behind each key "z" is typed, which is the shell's.
        cases = [
            ("C.UTF-8", "ü".encode()),
            ("C.UTF-8", "€".encode()),
            ("C.UTF-8", "\U0001d11e".encode()),
            ("C.UTF-8", b"\x1b[A"),  # an arrow
            ("C.UTF-8", b"\x1b[15;2~"),  # Shift+F5
            ("C.UTF-8", b"\x1bOP"),  # F1 of an application keypad
            ("C.UTF-8", b"\x1b[[A"),  # F1 of the Linux console
            ("C.UTF-8", b"\x1bx"),  # Alt+x
            ("de_DE.ISO-8859-1", b"\xfc"),
        ]
        for locale, key in cases:
            with self.subTest(locale=locale, key=key):
                self.clear()
                term = Terminal(self).start(env=clean_env(LANG=locale))
                term.wait_until_waiting_for_key()
                term.send(key + b"z")
                self.assertEqual(term.wait_exit(), 0)
                self.assertEqual(term.pending_input(), b"z")
                self.assertEqual(term.settings(), term.settings_before)


class SignalsWithoutEcho(Case):
    """Signals from outside while the key prompt, a pause or an unanswered cursor request has
    the terminal without echo."""

    SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1)

    def reach(self, state):
        """Starts a run and brings it into `state`; returns its terminal."""
        self.write("grelmota.inp", (b"text<!-- c -->" * 1000 + b"\n") * 1000)
        if state == "key prompt":
            term = Terminal(self).start(env=ON_TERMINAL)
            term.wait_until_waiting_for_key()
            return term
        env = clean_env(COMSPEC="/bin/true", LANG="C.UTF-8")
        if state == "pause":
            term = Terminal(self, screen=False).start("page", env=env)
            term.wait_for(b"." * 80 + b"\r")
            term.send(b"\x1a")
            term.wait_until_waiting_for_key()
            return term
        term = Terminal(self, cursor=None, screen=False).start("page", env=env)
        term.wait_for(b"\x1b[6n")
        self.assertFalse(term.settings()[3] & termios.ECHO, "the request left echo on")
        return term

    def test_a_fatal_signal_gives_the_settings_back_and_ends_the_run_by_that_signal(self):
        for state in ("key prompt", "pause", "cursor request"):
            for number in self.SIGNALS:
                with self.subTest(state=state, signal=signal.Signals(number).name):
                    term = self.reach(state)
                    os.kill(term.proc.pid, number)
                    self.assertEqual(term.wait_exit(), -number)
                    self.assertEqual(term.settings(), term.settings_before)

    def test_signals_started_ignored_stay_ignored(self):
        # The interpreter reports what it was started with ignored.
        self.write("command.sh", b"#!/bin/sh\ngrep SigIgn /proc/$$/status > ignored\n")
        os.chmod(self.path("command.sh"), 0o755)
        env = clean_env(COMSPEC=os.path.join(self.dir, "command.sh"), LANG="C.UTF-8")
        ignored = (signal.SIGTERM, signal.SIGUSR1)
        term = Terminal(self).start(env=env, ignored=ignored)
        term.wait_until_waiting_for_key()
        for number in ignored:
            os.kill(term.proc.pid, number)
        time.sleep(0.3)
        self.assertIsNone(term.proc.poll(), "an ignored signal ended the run")
        term.send(b"k")
        self.assertEqual(term.wait_exit(), 0)
        # Of the standard signals (the C library keeps some of the others for itself).
        mask = int(self.read("ignored").split()[1], 16) & 0x7FFFFFFF
        self.assertEqual(mask, sum(1 << (number - 1) for number in ignored))


class NamesWithControlCharacters(Case):
    needs_interpreter = True

    def test_c1_controls_of_a_name_never_reach_the_terminal(self):
        # (locale, name, the name as the terminal gets it)
        cases = [
            ("C.UTF-8", b"x\xc2\x9b2Jy\xc2\x85", b"X?2JY?.htm"),
            ("de_DE.ISO-8859-1", b"x\x9b2Jy\x85\xfc", b"X?2JY?\xfc.htm"),
        ]
        for locale, name, shown in cases:
            with self.subTest(locale=locale):
                self.clear()
                # Redirected, the name goes out as it came.
                result = self.grelmota(name, env=clean_env(LANG=locale))
                self.assertIn(b"Datei " + name.upper() + b".htm existiert nicht.",
                              result.stdout)
                term = Terminal(self).start(name, env=clean_env(LANG=locale))
                term.wait_until_waiting_for_key()
                term.send(b"k")
                self.assertEqual(term.wait_exit(), 0)
                output = terminal_stream(term.output())
                self.assertIn(b"\r\nDatei " + shown + b" existiert nicht.\r\n", output)
                c1 = b"\xc2\x9b" if locale == "C.UTF-8" else b"\x9b"
                self.assertNotIn(c1, output)


class ProgressOnAPipe(Case):

    def test_a_pipe_reader_sees_progress_before_the_end(self):
        # Eight comments spread over 512 MiB: the dots come a few at a time, far less than a
        # write of gathered console text holds.
        comment = b"<!-- a comment -->"
        size = 512 << 20
        with open(self.path("grelmota.inp"), "wb") as f:
            f.truncate(size)
            for k in range(8):
                f.seek((32 << 20) + k * (64 << 20))
                f.write(comment)
        final = size - 8 * len(comment)
        proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir,
                                env=clean_env(COMSPEC="/bin/true"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        seen = b""
        while b"." not in seen[len(BANNER):]:
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, "the pipe ended before any dot")
            seen += chunk
        written = os.path.getsize(self.path("grelmota.out"))
        self.assertLess(written, final, "the first dot came only at the end of the filter")
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, stderr), (0, b""))
        self.assertEqual(seen + stdout,
                         BANNER + b"." * 8 + summary(8, " " + str(8 * len(comment))))


if __name__ == "__main__":
    main()

"""Shared pieces of the end-to-end suites: running the built grelmota in a scratch folder,
redirected or in a pseudo-terminal, and the texts it prints.

The binaries come from the environment: GRELMOTA (the program) and GRELMOTA_COMMAND (the
interpreter, which may not be built yet; by default the one beside the program), relative to the
current folder or absolute. The suites run copies of both, side by side in a scratch folder
that every user can reach, so that cases run as another user do not depend on the modes of the
checkout or the build folder.

CTest runs each suite twice: with GRELMOTA_CASES=plain the cases that any user can run, with
GRELMOTA_CASES=root those marked `needs_root`, which exits with SKIP_CODE (the entry is
reported as skipped) when every one of them skipped. Run by hand, a suite runs all its cases.
"""

import atexit
import codecs
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

SKIP_CODE = 77


def _copies_of_the_programs():
    """(program, interpreter, launcher): copies in a folder of mode 0755 under the temporary
    folder, removed when the suite ends; ("", "", "") without GRELMOTA. The launcher is the
    suites' own `refuse-call` (GRELMOTA_REFUSE_CALL, by default beside the program)."""
    program = os.path.abspath(os.environ["GRELMOTA"]) if os.environ.get("GRELMOTA") else ""
    if not program or not os.access(program, os.X_OK):
        return program, "", ""
    interpreter = os.environ.get("GRELMOTA_COMMAND") or os.path.join(
        os.path.dirname(program), "grelmota-command")
    launcher = os.environ.get("GRELMOTA_REFUSE_CALL") or os.path.join(
        os.path.dirname(program), "grelmota-refuse-call")
    folder = tempfile.mkdtemp(prefix="grelmota-e2e-programs-")
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    copies = []
    for source, name in ((program, "grelmota"), (os.path.abspath(interpreter),
                                                 "grelmota-command"),
                         (os.path.abspath(launcher), "refuse-call")):
        copy = os.path.join(folder, name)
        if os.access(source, os.X_OK):
            shutil.copy2(source, copy)
            os.chmod(copy, 0o755)
        copies.append(copy)
    return copies[0], copies[1], copies[2]


GRELMOTA, GRELMOTA_COMMAND, REFUSE_CALL = _copies_of_the_programs()


def _instrumented(path):
    """Whether the program at `path` carries the sanitizer runtime (a sanitizer build)."""
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


# In a sanitizer build the runtime writes lines of its own to standard error, each beginning
# "==PID==": notes when a process ended by SIGKILL is halted for the leak check at its exit
# ("==N==Unable to get registers from thread N."), and the first line of every report it makes.
# They are the build's, not the program's, and are dropped before standard error is judged; a
# report still shows, by its other lines (the stack, "SUMMARY: ...") and its exit status.
INSTRUMENTED = _instrumented(GRELMOTA)
_RUNTIME_LINE = re.compile(rb"^==\d+==[^\n]*(?:\n|\Z)", re.M)


def program_stderr(data):
    """Standard error as the program wrote it: without the sanitizer runtime's own lines."""
    return _RUNTIME_LINE.sub(b"", data) if INSTRUMENTED and data else data

# Every child gets a timeout; a run that hangs fails its case instead of the whole suite.
TIMEOUT = 60

BANNER = (b"\r\nGRELMOTA - Kommentar aus HTML Code entfernen.\r\n"
          b"Die grelmota-Autoren, Version 1.0 vom 15. Mai 2006.\r\n"
          b"Siehe auch man:grelmota(1)\r\n")
BANNER_LINES = ["GRELMOTA - Kommentar aus HTML Code entfernen.",
                "Die grelmota-Autoren, Version 1.0 vom 15. Mai 2006.",
                "Siehe auch man:grelmota(1)"]
REPORT_TAIL = b" in Zeile Keine Zeilennummer in Modul GRELMOTA an Adresse "
KEY_PROMPT = b"Beliebige Taste zum Fortsetzen dr\x81cken"
KEY_PROMPT_UTF8 = "Beliebige Taste zum Fortsetzen drücken"
BREAK_TEXT = b"*Unterbrochen*"

# Messages in code page 437.
ILLEGAL_CALL = b"Unzul\x84ssiger Funktionsaufruf"
DISK_FULL = b"Diskette/Festplatte voll"
ACCESS_ERROR = b"Pfad-/Datei-Zugriffsfehler"

# The program's stop locations of the places these suites reach.
AT_USAGE = b"1A3C:0041"
AT_MISSING_INPUT = b"1A3C:00D7"
AT_COMMAND_TOO_LONG = b"1A3C:0112"
AT_INTERPRETER_START = b"1A3C:0158"
AT_OUTPUT_OPEN = b"1A3C:02F0"
AT_APPEND = b"1A3C:03B1"
AT_OUTPUT_CLOSE = b"1A3C:044E"
AT_COMPANION_OPEN = b"1A3C:04A2"
AT_COMPANION_CREATE = b"1A3C:04C5"

USAGE = b"\r\nKeinen Dateinamen uebergeben.\r\nAnwendung: grelmota.exe Dateiname[.htm] "


def failure_report(message, location):
    """The fatal error report as it reaches a redirected standard output."""
    return b"\r\n" + message + REPORT_TAIL + location + b"\r\n"


def stop_report(location):
    """The stop report: a line end that closes the open line, then the STOP line."""
    return b"\r\n\r\nSTOP" + REPORT_TAIL + location + b"\r\n"


def missing_input(name):
    return b"\r\nDatei " + name + b" existiert nicht.\r\n" + stop_report(AT_MISSING_INPUT)


def summary(count, byte_text):
    return (b"Es gab " + str(count).encode() + b" Kommentar(e) mit" + byte_text.encode() +
            b" Bytes.\r\nDiese wurden entfernt.\r\n")



def wait_until(condition, what, timeout=TIMEOUT):
    """Polls `condition` until it holds; fails the case when it has not within `timeout`."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.002)


def process_state(pid):
    """The state letter of a process ("T" when stopped), or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])


def children_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]

def clean_env(**extra):
    """The environment of a child: PATH alone, plus what the case sets. Sanitizer settings of
    the caller pass on, so that a sanitizer build reports into the checked standard error."""
    env = {"PATH": "/usr/bin:/bin"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


# A command run in a mount namespace of its own in which /proc is an empty tmpfs, as in a
# container or chroot without it (needs root); the caller still sees the real /proc.
WITHOUT_PROC = [shutil.which("unshare") or "/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                'mount -t tmpfs -o size=64k none /proc && exec "$@"', "sh"]


def without_proc_unavailable():
    """Why WITHOUT_PROC cannot be used here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root: a mount namespace without /proc"
    if INSTRUMENTED:
        # It finds the stack and the threads of a process there, and fails without them.
        return "the sanitizer runtime of this build needs /proc"
    probe = subprocess.run(WITHOUT_PROC + ["sh", "-c", "! [ -e /proc/self ]"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if probe.returncode != 0:
        return "no mount namespace without /proc: " + probe.stderr.decode(errors="replace")
    return None


def as_nobody(argv):
    """The command run without root's rights, so that permissions really refuse."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + list(argv)


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = program_stderr(stderr)


def snapshot(folder):
    """Every entry below `folder` by relative path: the bytes of a regular file, "dir" for a
    folder, ("link", target) for a symbolic link, "other" for anything else."""
    entries = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                entries[key] = ("link", os.readlink(path))
                if name in dirs:
                    dirs.remove(name)
            elif os.path.isdir(path):
                entries[key] = "dir"
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entries[key] = f.read()
            else:
                entries[key] = "other"
    return entries


class ScratchFolderCase(unittest.TestCase):
    """A case whose scratch folder (`self.dir`) is removed after it, or kept and named when
    the case fails."""

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        outcome = super().run(result)
        folder = getattr(self, "dir", None)
        if folder and os.path.isdir(folder):
            if len(result.failures) + len(result.errors) > before:
                sys.stderr.write("\n  scratch folder kept: %s\n" % folder)
            else:
                shutil.rmtree(folder, ignore_errors=True)
        return outcome


class Case(ScratchFolderCase):
    """A case in a fresh scratch folder, kept and named when the case fails."""

    needs_interpreter = False

    def setUp(self):
        if not GRELMOTA or not os.access(GRELMOTA, os.X_OK):
            self.fail("GRELMOTA does not name the built program: %r" % GRELMOTA)
        if self.needs_interpreter and not os.access(GRELMOTA_COMMAND, os.X_OK):
            self.skipTest("grelmota-command is not built yet")
        name = self.id().rsplit(".", 1)[-1]
        self.dir = tempfile.mkdtemp(prefix="grelmota-e2e-%s-" % name)

    # Files of the scratch folder.

    def path(self, name):
        return os.path.join(os.fsencode(self.dir), os.fsencode(name))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def clear(self):
        """Empties the scratch folder, for the next case of a table."""
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def snapshot(self):
        return snapshot(os.fsencode(self.dir))

    def open_to_nobody(self):
        """Lets the unprivileged user create and delete files in the scratch folder."""
        os.chmod(self.dir, 0o777)

    # Runs.

    def require_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: only root can run a case as another user")

    def grelmota(self, *args, env=None, stdin=subprocess.DEVNULL, nobody=False,
                 timeout=TIMEOUT, **popen):
        argv = [GRELMOTA] + list(args)
        if nobody:
            self.require_root()
            argv = as_nobody(argv)
        proc = subprocess.run(argv, cwd=self.dir, env=env if env is not None else clean_env(),
                              stdin=stdin, stdout=popen.pop("stdout", subprocess.PIPE),
                              stderr=popen.pop("stderr", subprocess.PIPE), timeout=timeout,
                              **popen)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def assertEnded(self, result, stdout=None):
        """Exit status 0, nothing on standard error and, where given, exactly these bytes on
        standard output."""
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual(result.returncode, 0, "exit status")
        if stdout is not None:
            self.assertEqual(result.stdout, stdout)

    def assertFiles(self, expected):
        """The scratch folder holds exactly these entries (see `snapshot`)."""
        actual = self.snapshot()
        expected = {os.fsencode(k): v for k, v in expected.items()}
        self.assertEqual(sorted(actual), sorted(expected), "names in the folder")
        for name, value in expected.items():
            self.assertEqual(actual[name], value, "content of %r" % name)


class Screen:
    """A terminal of fixed width and unbounded height: printable characters at the cursor, the
    wrap behind the last column, CR, LF, and escape sequences left out. Enough to see where the
    program's lines break."""

    _token = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b.|[\r\n]|[\x00-\x1f\x7f]"
                        r"|[^\x00-\x1f\x7f\x1b]+")

    def __init__(self, width, first_line=""):
        self.width = width
        self.lines = [list(first_line)]
        self.row = 0
        self.col = len(first_line)
        self.decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.pending = ""

    def feed(self, data):
        text = self.pending + self.decoder.decode(data)
        # An escape sequence cut off at the end waits for the rest.
        cut = text.rfind("\x1b")
        if cut >= 0 and not re.match(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[^\[])", text[cut:]):
            text, self.pending = text[:cut], text[cut:]
        else:
            self.pending = ""
        for token in self._token.findall(text):
            if token == "\r":
                self.col = 0
            elif token == "\n":
                self._down()
            elif token[0] == "\x1b" or len(token) == 1 and ord(token) < 0x20 or token == "\x7f":
                continue
            else:
                for ch in token:
                    if self.col >= self.width:
                        self._down()
                        self.col = 0
                    line = self.lines[self.row]
                    while len(line) < self.col:
                        line.append(" ")
                    if self.col < len(line):
                        line[self.col] = ch
                    else:
                        line.append(ch)
                    self.col += 1

    def _down(self):
        self.row += 1
        if self.row == len(self.lines):
            self.lines.append([])

    def text(self):
        return ["".join(line) for line in self.lines]


# A job-control shell in miniature, the session leader of the terminal: it runs its arguments
# (after a log file and "fg" or "bg") as a job in a process group of its own, in the
# foreground or in the background, and notes "stopped" in the log when the job stops. Without
# it the program's process group is orphaned, and the terminal's Ctrl+Z cannot stop a process
# that keeps the default action. PASSIVE_JOB_SHELL leaves a stopped job stopped: only someone
# else can continue it. JOB_SHELL, as `fg` would, gives the job the terminal and continues it.
PASSIVE_JOB_SHELL = """
import os, signal, sys, time
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
log, where, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    if where == "fg":
        os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(argv[0], argv)
# The child does both itself before it starts the job; here they only make sure of it, and
# fail (EACCES, EPERM) once the child has done them and started the job, as shells expect.
try:
    os.setpgid(pid, pid)
    if where == "fg":
        os.tcsetpgrp(0, pid)
except OSError:
    pass
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
    with open(log, "a") as f:
        f.write("stopped\\n")
"""
JOB_SHELL = PASSIVE_JOB_SHELL + """    time.sleep(0.3)
    os.tcsetpgrp(0, pid)
    os.killpg(pid, signal.SIGCONT)
"""


class Terminal:
    """grelmota in a pseudo-terminal of the given size: the terminal is the child's controlling
    terminal and, by default, its standard input, output and error. A reader thread collects
    everything the child writes and answers the cursor position request ESC[6n: with the
    cursor of the screen model (`cursor="screen"`), with a fixed column (an int), or not at all
    (None); `answer_delay` seconds after the request, as over a slow link, and behind the bytes
    `typed_at_query`, keys that the user typed just then. `hold` stops the reading for a while,
    so that the terminal's buffer fills."""

    def __init__(self, case, cols=80, rows=24, cursor="screen", first_line="$ grelmota",
                 noflsh=False, screen=True, answer_delay=0, typed_at_query=b""):
        self.case = case
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if noflsh:
            # Ctrl+C would otherwise throw away output that the program wrote just before.
            attrs = termios.tcgetattr(self.slave)
            attrs[3] |= termios.NOFLSH
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.settings_before = termios.tcgetattr(self.slave)
        self.rows = rows
        self.cursor = cursor
        self.screen = Screen(cols, first_line)
        self.keep_screen = screen
        self.data = bytearray()
        self.queries = 0
        self.answer_delay = answer_delay
        self.typed_at_query = typed_at_query
        self.held_until = 0
        self.lock = threading.Condition()
        self.stopping = False
        self.proc = None
        self.thread = None
        case.addCleanup(self.close)

    def start(self, *args, env=None, stdin="pty", stdout="pty", stderr="pty", argv=None,
              job_log=None, background=False, ignored=()):
        """Starts grelmota (or `argv`), under JOB_SHELL with that log when `job_log` names one,
        as a foreground or a background job, with the signals `ignored` ignored; a stream given
        as anything but "pty" is passed to subprocess as it is."""
        slave = self.slave
        if argv is None:
            argv = [GRELMOTA] + list(args)
        if job_log is not None:
            argv = [sys.executable, "-c", JOB_SHELL, job_log,
                    "bg" if background else "fg"] + argv

        def controlling_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        pick = lambda stream: slave if stream == "pty" else stream
        self.proc = subprocess.Popen(
            argv,
            cwd=self.case.dir, env=env if env is not None else clean_env(LANG="C.UTF-8"),
            stdin=pick(stdin), stdout=pick(stdout), stderr=pick(stderr),
            start_new_session=True, preexec_fn=controlling_terminal)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        return self

    def _read(self):
        scanned = 0
        while not self.stopping:
            if time.monotonic() < self.held_until:
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 1 << 16)
            except OSError as e:
                if e.errno == errno.EIO:
                    return
                raise
            with self.lock:
                self.data += chunk
                if self.keep_screen:
                    self.screen.feed(chunk)
                while True:
                    at = self.data.find(b"\x1b[6n", max(0, scanned - 3))
                    if at < 0:
                        scanned = len(self.data)
                        break
                    scanned = at + 4
                    self.queries += 1
                    answer = self._cursor_answer()
                    if self.typed_at_query:
                        os.write(self.master, self.typed_at_query)
                    if answer and self.answer_delay:
                        threading.Timer(self.answer_delay, self._write_late, (answer,)).start()
                    elif answer:
                        os.write(self.master, answer)
                self.lock.notify_all()

    def _write_late(self, answer):
        try:
            if not self.stopping:
                os.write(self.master, answer)
        except OSError:
            pass  # the terminal has been closed meanwhile

    def _cursor_answer(self):
        if self.cursor is None:
            return b""
        if self.cursor == "screen" and self.keep_screen:
            row = min(self.screen.row, self.rows - 1) + 1
            col = min(self.screen.col, self.screen.width - 1) + 1
        elif self.cursor == "screen":
            # Without the screen model: the characters behind the last line end.
            start = max(self.data.rfind(b"\r"), self.data.rfind(b"\n")) + 1
            line = re.sub(rb"\x1b\[[0-9;?]*[@-~]", b"", bytes(self.data[start:]))
            row, col = self.rows, min(len(line), self.screen.width - 1) + 1
        else:
            row, col = self.rows, self.cursor
        return b"\x1b[%d;%dR" % (row, col)

    def output(self):
        with self.lock:
            return bytes(self.data)

    def wait_for(self, pattern, timeout=TIMEOUT):
        """Waits until the output holds `pattern` (bytes, or a compiled bytes regex); returns the
        output."""
        deadline = time.monotonic() + timeout
        searched = 0

        def found():
            nonlocal searched
            if isinstance(pattern, bytes):
                at = self.data.find(pattern, max(0, searched - len(pattern)))
                searched = len(self.data)
                return at >= 0
            return pattern.search(self.data) is not None

        with self.lock:
            while not found():
                left = deadline - time.monotonic()
                ended = self.proc.poll() is not None
                if left <= 0 or ended and not self._more_soon() and not found():
                    self.case.fail("no %r in the output; it ends %r"
                                   % (pattern, bytes(self.data[-300:])))
                if not ended:
                    self.lock.wait(min(left, 0.05))
            return bytes(self.data)

    def _more_soon(self):
        # With the child gone, anything still to come is already in the pseudo-terminal.
        self.lock.release()
        try:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            time.sleep(0.05)
            return bool(ready)
        finally:
            self.lock.acquire()

    def send(self, keys):
        os.write(self.master, keys)

    def hold(self, seconds):
        """Reads nothing for that long, from now."""
        self.held_until = time.monotonic() + seconds

    def pending_input(self):
        """What the terminal holds for its next reader (the user's shell), taken from it: every
        byte typed and not read, a line not yet ended included."""
        settings = termios.tcgetattr(self.slave)
        raw = list(settings)
        raw[3] &= ~termios.ICANON
        raw[6] = list(settings[6])
        raw[6][termios.VMIN], raw[6][termios.VTIME] = 0, 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        data = b""
        try:
            while True:
                try:
                    chunk = os.read(self.slave, 4096)
                except BlockingIOError:
                    return data
                if not chunk:
                    return data
                data += chunk
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def waiting_for_key(self):
        """True while the program reads a single key: no line editing, no echo, no signal keys."""
        lflag = termios.tcgetattr(self.slave)[3]
        return lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0

    def wait_until_waiting_for_key(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.waiting_for_key():
            if self.proc.poll() is not None:
                self.case.fail("the program ended instead of waiting for a key; output ends %r"
                               % self.output()[-300:])
            if time.monotonic() > deadline:
                self.case.fail("the program never waited for a key")
            time.sleep(0.005)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.case.fail("the program still runs after %s s; output ends %r"
                           % (timeout, self.output()[-300:]))
        # Take in what the child wrote last.
        while True:
            size = len(self.output())
            time.sleep(0.1)
            if len(self.output()) == size:
                break
        return code

    def lines(self):
        with self.lock:
            return self.screen.text()

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            # The job that JOB_SHELL runs has a process group of its own.
            try:
                foreground = os.tcgetpgrp(self.master)
                if foreground > 0:
                    os.killpg(foreground, 9)
            except OSError:
                pass
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.stopping = True
        if self.thread is not None:
            self.thread.join()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def terminal_stream(data, echoes=()):
    """The program's text as it wrote it, from what the terminal passed on: without the cursor
    position requests, without the terminal's own echoes of signal keys (such as b"^C"), and
    with the CR LF that the terminal made of each LF undone."""
    data = bytes(data).replace(b"\x1b[6n", b"")
    for echo in echoes:
        data = data.replace(echo, b"")
    return data.replace(b"\r\r\n", b"\r\n")


def needs_root(reason):
    """Marks a case that only root can run (it skips otherwise, with `reason`); CTest runs the
    marked cases of a suite as an entry of their own, so that their skip shows."""
    def mark(test):
        def checked(self, *args, **kwargs):
            if os.geteuid() != 0:
                self.skipTest("needs root: " + reason)
            return test(self, *args, **kwargs)
        checked.__name__, checked.__doc__ = test.__name__, test.__doc__
        checked.needs_root = reason
        return checked
    return mark


class _Selection(unittest.TestLoader):
    """Loads the cases that GRELMOTA_CASES asks for: plain (unmarked), root (marked), or all."""

    def __init__(self, selection):
        super().__init__()
        self.selection = selection

    def getTestCaseNames(self, case_class):
        names = super().getTestCaseNames(case_class)
        if self.selection == "all":
            return names
        marked = lambda name: hasattr(getattr(case_class, name), "needs_root")  # noqa: E731
        return [n for n in names if marked(n) == (self.selection == "root")]


def main():
    """Runs the suite's cases (see the module's text); exits SKIP_CODE when every case that
    ran was skipped, naming the reasons."""
    selection = os.environ.get("GRELMOTA_CASES", "all")
    if selection not in ("all", "plain", "root"):
        sys.exit("GRELMOTA_CASES is plain, root or all, not %r" % selection)
    program = unittest.main(module="__main__", testLoader=_Selection(selection), exit=False)
    result = program.result
    if result.testsRun and len(result.skipped) == result.testsRun and result.wasSuccessful():
        reasons = sorted({reason for _, reason in result.skipped})
        print("SKIPPED: " + "; ".join(reasons))
        sys.exit(SKIP_CODE)
    sys.exit(0 if result.wasSuccessful() else 1)

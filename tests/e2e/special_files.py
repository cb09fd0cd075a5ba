"""Files that are not what they seem under the fixed names: the output that is the console's
file or the work file under another name, the null device shared with the console, the
permission bits of a new output, entries that another user left there or keeps swapping while
a run opens them, closed standard handles with no null device to put on them, and an output
device that takes its bytes slowly or not at all.

COMSPEC=/bin/true stands in for the interpreter where a case prepares "grelmota.inp" itself.
"""

import os
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

from harness import (ACCESS_ERROR, AT_COMPANION_CREATE, AT_COMPANION_OPEN, AT_OUTPUT_OPEN,
                     BANNER, BREAK_TEXT, GRELMOTA, KEY_PROMPT_UTF8, TIMEOUT, Case, Terminal,
                     as_nobody, clean_env, failure_report, main, needs_root, summary,
                     terminal_stream)

NO_INTERPRETER = clean_env(COMSPEC="/bin/true")
NO_ACCESS = b"Zugriff nicht gestattet"
REFUSED = BANNER + failure_report(NO_ACCESS, AT_OUTPUT_OPEN)
PAGE = b"<p>kept text</p><!-- removed -->\r\n" * 40
FILTERED = b"<p>kept text</p>\r\n" * 40
DONE = BANNER + b"." * 40 + summary(40, " 640")
DONE_BEFORE_COMPANION = BANNER + b"." * 40

WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(os.uname().machine)


class OneFileUnderTwoNames(Case):
    """The output is never the work file nor the file that standard output or error writes
    to: it is refused as another holder's file before anything is emptied."""

    needs_interpreter = True

    def test_output_that_is_the_console_or_the_work_file_is_refused(self):
        old = b"an earlier output\r\n"
        # (case, grelmota.out made as, standard output, standard error, environment)
        cases = [
            ("grelmota page > grelmota.out", None, "grelmota.out", None, None),
            ("grelmota page >> grelmota.out", old, "grelmota.out+", None, None),
            ("link to /dev/stdout, output to a file", "/dev/stdout", "console", None, None),
            ("link to /dev/stdout, output to a pipe", "/dev/stdout", None, None, None),
            ("link to /dev/stderr, errors to a file", "/dev/stderr", None, "console", None),
            ("hard link of the work file", "work", None, None, NO_INTERPRETER),
        ]
        for case, made_as, stdout, stderr, env in cases:
            with self.subTest(case=case):
                self.clear()
                self.write("page.htm", PAGE)
                files = {"page.htm": PAGE, "grelmota.inp": PAGE}
                if made_as == "work":
                    self.write("grelmota.inp", PAGE)
                    os.link(self.path("grelmota.inp"), self.path("grelmota.out"))
                    files["grelmota.out"] = PAGE
                elif isinstance(made_as, str):
                    os.symlink(made_as, self.path("grelmota.out"))
                    files["grelmota.out"] = ("link", made_as.encode())
                elif made_as is not None:
                    self.write("grelmota.out", made_as)
                streams = {}
                for stream, target in (("stdout", stdout), ("stderr", stderr)):
                    if target is not None:
                        name = target.rstrip("+")
                        streams[stream] = open(self.path(name), "ab" if "+" in target else "wb")
                        self.addCleanup(streams[stream].close)
                        files.setdefault(name, None)
                result = self.grelmota("page", env=env, **streams)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr or b"", b"")
                if stdout is None:
                    self.assertEqual(result.stdout, REFUSED)
                else:
                    # Only the console's text, after what the file held before.
                    files[stdout.rstrip("+")] = (old if stdout.endswith("+") else b"") + REFUSED
                if stderr is not None:
                    files["console"] = b""
                self.assertFiles(files)

    def test_null_device_shared_with_the_console_loses_nothing(self):
        for link in ("/dev/null", "/dev/stdout"):
            with self.subTest(link=link):
                self.clear()
                self.write("page.htm", PAGE)
                os.symlink(link, self.path("grelmota.out"))
                with open(os.devnull, "wb") as null:
                    result = self.grelmota("page", stdout=null)
                self.assertEnded(result)
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": PAGE, "grelmota.DBM": b"",
                                  "grelmota.out": ("link", link.encode())})

    def test_output_that_is_the_terminal_of_the_console_is_refused(self):
        self.write("grelmota.inp", PAGE)
        os.symlink("/dev/tty", self.path("grelmota.out"))
        term = Terminal(self).start("page", env=clean_env(COMSPEC="/bin/true", LANG="C.UTF-8"))
        term.wait_for(KEY_PROMPT_UTF8.encode())
        term.wait_until_waiting_for_key()
        term.send(b"k")
        self.assertEqual(term.wait_exit(), 0)
        shown = terminal_stream(term.output())
        self.assertIn(failure_report(NO_ACCESS, AT_OUTPUT_OPEN), shown)
        self.assertNotIn(b"kept text", shown)

    def test_input_hard_linked_to_the_output_is_rewritten_as_cp_would(self):
        self.write("page.htm", PAGE)
        os.link(self.path("page.htm"), self.path("grelmota.out"))
        result = self.grelmota("page")
        self.assertEnded(result, DONE)
        self.assertFiles({"page.htm": FILTERED, "grelmota.out": FILTERED, "grelmota.inp": PAGE,
                          "grelmota.DBM": b""})


class PermissionsOfANewOutput(Case):

    def test_others_get_no_wider_permission_than_on_the_work_file(self):
        # (mode of the work file, umask, mode of an earlier output or None, mode afterwards)
        cases = [
            (0o600, 0o022, None, 0o600),
            (0o640, 0o022, None, 0o640),
            (0o666, 0o022, None, 0o644),
            (0o666, 0o002, None, 0o664),
            (0o644, 0o077, None, 0o600),
            (0o604, 0o000, None, 0o604),
            # The owner may always read and replace what the run made.
            (0o444, 0o022, None, 0o644),
            (0o400, 0o022, None, 0o600),
            # An existing output keeps its mode, as a copy onto an existing file does.
            (0o600, 0o022, 0o644, 0o644),
        ]
        for work_mode, umask, earlier, expected in cases:
            with self.subTest(work=oct(work_mode), umask=oct(umask), earlier=earlier):
                self.clear()
                self.write("grelmota.inp", PAGE)
                os.chmod(self.path("grelmota.inp"), work_mode)
                if earlier is not None:
                    self.write("grelmota.out", b"earlier")
                    os.chmod(self.path("grelmota.out"), earlier)
                self.assertEnded(self.grelmota("page", env=NO_INTERPRETER, umask=umask), DONE)
                self.assertEqual(self.read("grelmota.out"), FILTERED)
                self.assertEqual(oct(os.stat(self.path("grelmota.out")).st_mode & 0o7777),
                                 oct(expected))


class OutputLeftByAnotherUser(Case):
    """A "grelmota.out" that another user left in a folder they do not own is never written
    through: its owner could read every run's result, or aim it at a file of the run's user."""

    @needs_root("makes the output as user nobody (setpriv) and runs as root")
    def test_output_or_link_of_another_user_is_refused(self):
        victim = os.path.join(self.scratch_outside(), "private")
        # (label, what nobody leaves under the name)
        missing = os.path.join(os.path.dirname(victim), "missing")
        # (label, what nobody leaves under the fixed names, the failure report)
        cases = [("file of mode 0666", ["sh", "-c", "umask 000; : > grelmota.out"], REFUSED),
                 ("link to a private file", ["ln", "-s", victim, "grelmota.out"], REFUSED),
                 # A link to a missing file: no file is made where it leads.
                 ("dangling link", ["ln", "-s", missing, "grelmota.out"], REFUSED),
                 ("companion link", ["ln", "-s", missing, "grelmota.DBM"],
                  DONE_BEFORE_COMPANION + failure_report(NO_ACCESS, AT_COMPANION_OPEN))]
        for label, made_as_nobody, report in cases:
            with self.subTest(label):
                self.clear()
                self.open_to_nobody()
                with open(victim, "wb") as f:
                    f.write(b"root's own data")
                os.chmod(victim, 0o600)
                subprocess.run(as_nobody(made_as_nobody), cwd=self.dir, check=True)
                left = self.snapshot()
                self.write("grelmota.inp", PAGE)
                os.chmod(self.path("grelmota.inp"), 0o600)
                self.assertEnded(self.grelmota("page", env=NO_INTERPRETER), report)
                for name in (b"grelmota.out", b"grelmota.DBM"):
                    if name in left:
                        self.assertEqual(self.snapshot()[name], left[name])
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"root's own data")
                self.assertFalse(os.path.lexists(missing))
        # The folder's owner is trusted: an output that root made there is written as before.
        self.clear()
        self.write("grelmota.inp", PAGE)
        self.write("grelmota.out", b"earlier")
        self.assertEnded(self.grelmota("page", env=NO_INTERPRETER), DONE)
        self.assertEqual(self.read("grelmota.out"), FILTERED)

    def scratch_outside(self):
        folder = tempfile.mkdtemp(prefix="grelmota-e2e-victim-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


class LinksSwappedDuringRuns(Case):
    """Two users in one folder that both may write: a member runs grelmota while another user
    keeps putting links to the member's own files under the fixed names and taking them away
    again. No run writes through such a link or makes a file where it leads, however the two
    interleave: every check of an entry holds for the file that the run then opens.

    The member (uid 1000) and the intruder (uid 1001) share the group 2000; the member's home
    (mode 0700) holds the file the intruder aims at and the name of one that does not exist."""

    needs_interpreter = True
    MEMBER, INTRUDER, GROUP = 1000, 1001, 2000
    RUNS = 400
    VICTIM_TEXT = b"the member's own notes\n"
    # Every way a run may end here: normally, or refusing the entry as another holder's file.
    ENDINGS = {
        DONE: "normal end",
        REFUSED: "output refused",
        DONE_BEFORE_COMPANION + failure_report(NO_ACCESS, AT_COMPANION_OPEN): "companion refused",
        DONE_BEFORE_COMPANION + failure_report(NO_ACCESS, AT_COMPANION_CREATE):
            "companion refused",
    }
    # Where the intruder may take away the member's files as well, the companion file that the
    # run has just made may be gone when the run opens it.
    TAKEN_AWAY = {DONE_BEFORE_COMPANION + failure_report(ACCESS_ERROR, AT_COMPANION_OPEN):
                  "companion taken away"}
    # The intruder's loop, as tight as the system calls allow: take away what is under the
    # name, put a link there, take it away again. Each name has a process of its own.
    INTRUDER_LOOP = """
import os, sys
name, target = sys.argv[1], sys.argv[2]
while True:
    for step in (lambda: os.unlink(name), lambda: os.symlink(target, name),
                 lambda: os.unlink(name)):
        try:
            step()
        except OSError:
            pass
"""
    PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks"

    @needs_root("runs two users (setpriv) in a folder of a group they share")
    def test_no_run_writes_or_creates_through_a_link_of_the_intruder(self):
        # (folder, its mode); the folders race side by side, each with intruders of its own.
        folders = [("group folder", 0o2770), ("folder open to all", 0o777),
                   ("sticky folder open to all", 0o1777)]
        os.chmod(self.dir, 0o755)
        skipped = {}
        if not self.follow_links_in_sticky_folders():
            skipped["sticky folder open to all"] = "cannot turn off fs.protected_symlinks"
        results = {}
        races = [threading.Thread(target=lambda label=label, mode=mode: results.update(
                     {label: self.race(os.path.join(self.dir, "%o" % mode), mode)}))
                 for label, mode in folders if label not in skipped]
        for race in races:
            race.start()
        for race in races:
            race.join()
        for label, _ in folders:
            with self.subTest(label):
                if label in skipped:
                    self.skipTest(skipped[label])
                self.assertIn(label, results, "the race in this folder did not end")
                faults, endings = results[label]
                self.assertEqual(faults, dict.fromkeys(faults, 0),
                                 "of %d runs: %r" % (self.RUNS, endings))
                # The intruder did meet the runs: some of them found a link and refused it.
                self.assertLess(endings.get("normal end", 0), self.RUNS, endings)

    def follow_links_in_sticky_folders(self):
        """Makes the kernel follow anyone's link in a sticky folder, as it does where that
        protection is off, until the case ends; False where it cannot."""
        try:
            with open(self.PROTECTED_SYMLINKS) as f:
                before = f.read().strip()
            if before != "0":
                with open(self.PROTECTED_SYMLINKS, "w") as f:
                    f.write("0")
        except OSError as e:
            sys.stderr.write("\n  fs.protected_symlinks: %s\n" % e)
            return False
        if before != "0":
            def restore():
                with open(self.PROTECTED_SYMLINKS, "w") as f:
                    f.write(before)
            self.addCleanup(restore)
        return True

    def as_user(self, uid, argv):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--groups=%d" % self.GROUP,
                "--"] + list(argv)

    def race(self, folder, mode):
        """Runs the member RUNS times in a new `folder` of that mode while the intruders loop;
        returns the counts of what must never happen and of each ending."""
        os.mkdir(folder)
        os.chown(folder, 0, self.GROUP)
        os.chmod(folder, mode)
        home = tempfile.mkdtemp(prefix="grelmota-e2e-member-home-")
        self.addCleanup(shutil.rmtree, home, True)
        victim = os.path.join(home, "notes")
        with open(victim, "wb") as f:
            f.write(self.VICTIM_TEXT)
        os.chmod(victim, 0o600)
        for path in (victim, home):
            os.chown(path, self.MEMBER, self.MEMBER)
        os.chmod(home, 0o700)
        page = os.path.join(folder, "page.htm")
        with open(page, "wb") as f:
            f.write(PAGE)
        os.chown(page, self.MEMBER, self.GROUP)

        intruders = [self.intrude(folder, "grelmota.out", victim),
                     self.intrude(folder, "grelmota.DBM", os.path.join(home, "never-made"))]
        sticky = mode & 0o1000
        endings_here = self.ENDINGS if sticky else {**self.ENDINGS, **self.TAKEN_AWAY}
        changed, created, wrong_outputs, endings = 0, 0, 0, {}
        try:
            for run in range(self.RUNS):
                if sticky:
                    # There only the member may take away the member's files.
                    for name in ("grelmota.out", "grelmota.DBM"):
                        try:
                            os.unlink(os.path.join(folder, name))
                        except FileNotFoundError:
                            pass
                proc = subprocess.run(self.as_user(self.MEMBER, [GRELMOTA, "page"]),
                                      cwd=folder, env=clean_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=TIMEOUT)
                ending = endings_here.get(proc.stdout, "unexpected")
                if proc.returncode != 0 or proc.stderr:
                    ending = "unexpected"
                if ending == "unexpected" and endings.get(ending, 0) < 3:
                    sys.stderr.write("\n  %s, run %d: status %d, output ends %r, errors %r\n"
                                     % (folder, run, proc.returncode, proc.stdout[-120:],
                                        proc.stderr))
                endings[ending] = endings.get(ending, 0) + 1
                with open(victim, "rb") as f:
                    if f.read() != self.VICTIM_TEXT:
                        changed += 1
                        with open(victim, "wb") as g:
                            g.write(self.VICTIM_TEXT)
                for name in os.listdir(home):
                    if name != "notes":
                        created += 1
                        os.unlink(os.path.join(home, name))
                output = self.members_file(os.path.join(folder, "grelmota.out"))
                if output is not None and output != FILTERED:
                    wrong_outputs += 1
            with open(page, "rb") as f:
                wrong_outputs += f.read() != PAGE
        finally:
            for intruder in intruders:
                intruder.kill()
                intruder.wait()
        return ({"runs that wrote the member's file": changed,
                 "files made in the member's home": created,
                 "runs that left a wrong output or page": wrong_outputs,
                 "runs that ended otherwise": endings.get("unexpected", 0)}, endings)

    def intrude(self, folder, name, target):
        proc = subprocess.Popen(
            self.as_user(self.INTRUDER, [sys.executable, "-c", self.INTRUDER_LOOP, name, target]),
            cwd=folder, env=clean_env(), stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def members_file(self, path):
        """The bytes of the member's regular file under `path`, or None when there is none."""
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        with os.fdopen(fd, "rb") as f:
            status = os.fstat(f.fileno())
            if status.st_uid != self.MEMBER or not stat.S_ISREG(status.st_mode):
                return None
            return f.read()


class ClosedHandlesWithoutNullDevice(Case):
    """A closed standard handle is reserved even where /dev/null cannot be opened (a private,
    empty /dev): no file of the run lands on it, and console text to it is lost quietly. The
    interpreter inherits the reserved handles."""

    needs_interpreter = True
    PAGE = b"keep<!-- -->" * 2000
    OUT = b"keep" * 2000
    EXPECTED = BANNER + b"\r\n".join([b"." * 80] * 25) + b"\r\n" + summary(2000, " 16000")
    PRIVATE_DEV = 'mount -t tmpfs -o size=1m tmpfs /dev && exec "$@"'

    @needs_root("mounts an empty /dev in a private mount namespace")
    def test_closed_handles_stay_reserved(self):
        probe = subprocess.run(["unshare", "-m", "sh", "-c", self.PRIVATE_DEV + " || exit 1",
                                "sh", "sh", "-c", "test ! -e /dev/null"],
                               stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace with an empty /dev")
        for closed in ({0}, {1}, {2}, {0, 1, 2}):
            with self.subTest(closed=sorted(closed)):
                self.clear()
                self.write("page.htm", self.PAGE)
                proc = subprocess.run(
                    ["unshare", "-m", "sh", "-c", self.PRIVATE_DEV, "sh", GRELMOTA, "page"],
                    cwd=self.dir, env=clean_env(), timeout=TIMEOUT,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(proc.returncode, 0)
                if 1 not in closed:
                    self.assertEqual(proc.stdout, self.EXPECTED)
                if 2 not in closed:
                    self.assertEqual(proc.stderr, b"")
                # Had a file of the run taken a free standard handle, console text would have
                # gone into it.
                self.assertFiles({"page.htm": self.PAGE, "grelmota.inp": self.PAGE,
                                  "grelmota.out": self.OUT, "grelmota.DBM": b""})


class OutputDevice(Case):
    """grelmota.out a terminal other than the console: a device that takes writes is written
    like a file; one that takes none waits, and Ctrl+C ends that wait as a break."""

    KEPT = b"text\n"
    UNIT = KEPT + b"<!-- c -->"
    COUNT = 3 * 256 * 1024 // len(KEPT)  # three of the program's write blocks of kept bytes

    def output_terminal(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)  # held, so that the master reads no hang-up meanwhile
        tty.setraw(slave)  # bytes pass as they are
        os.symlink(os.ttyname(slave), self.path("grelmota.out"))
        return master

    def wait_until_writing_to(self, proc, device):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open("/proc/%d/syscall" % proc.pid) as status:
                    words = status.read().split()
                if int(words[0]) == WRITE_SYSCALL and \
                        os.readlink("/proc/%d/fd/%d" % (proc.pid, int(words[1], 16))) == device:
                    return
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.01)
        self.fail("the run never waited in a write to %s" % device)

    def drain(self, master):
        data = bytearray()
        while select.select([master], [], [], 0.2)[0]:
            try:
                data += os.read(master, 1 << 16)
            except OSError:
                break
        return bytes(data)

    def test_device_that_takes_writes_gets_the_whole_output(self):
        self.write("grelmota.inp", self.UNIT * self.COUNT)
        master = self.output_terminal()
        proc = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=NO_INTERPRETER,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stderr.close)
        console = threading.Thread(target=lambda: setattr(self, "console", proc.stdout.read()))
        console.start()
        received = bytearray()
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            if select.select([master], [], [], 0.05)[0]:
                received += os.read(master, 1 << 16)
        console.join(timeout=TIMEOUT)
        stdout, stderr = self.console, proc.stderr.read()
        self.assertEqual((proc.wait(timeout=TIMEOUT), stderr), (0, b""))
        self.assertTrue(stdout.endswith(b"Diese wurden entfernt.\r\n"), stdout[-100:])
        self.assertEqual(bytes(received) + self.drain(master), self.KEPT * self.COUNT)

    @unittest.skipIf(WRITE_SYSCALL is None, "no write system call number for this machine")
    def test_break_while_a_write_to_the_output_waits(self):
        self.write("grelmota.inp", self.UNIT * self.COUNT)
        master = self.output_terminal()
        device = os.fsdecode(os.readlink(self.path("grelmota.out")))
        term = Terminal(self, noflsh=True, screen=False)
        term.start("page", env=clean_env(COMSPEC="/bin/true", LANG="C.UTF-8"))
        self.wait_until_writing_to(term.proc, device)
        term.send(b"\x03")
        term.wait_for(KEY_PROMPT_UTF8.encode())
        term.wait_until_waiting_for_key()
        term.send(b" ")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(term.settings(), term.settings_before)
        shown = terminal_stream(term.output(), echoes=[b"^C"])
        self.assertIsNotNone(
            re.fullmatch(re.escape(BANNER) + rb"(?:\.{80}\r\n)*\.+" + re.escape(BREAK_TEXT) +
                         rb"\r\n" + re.escape(KEY_PROMPT_UTF8.encode()) + rb"\r\n", shown),
            "banner, dots, the break, the key prompt; got %r ... %r" % (shown[:100], shown[-200:]))
        # The device holds a prefix of the output: what it took before the break.
        received = self.drain(master)
        self.assertTrue((self.KEPT * self.COUNT).startswith(received))
        self.assertLess(len(received), len(self.KEPT) * self.COUNT)
        self.assertEqual(os.path.getsize(self.path("grelmota.inp")),
                         len(self.UNIT) * self.COUNT)
        self.assertFalse(self.exists("grelmota.DBM"))


if __name__ == "__main__":
    main()

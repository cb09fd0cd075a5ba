"""Runs on a system that refuses system calls, as containers and service managers do with
seccomp filters: the suites' own launcher `refuse-call` refuses one call, or one use of it,
with a given errno (or ends the process at it). Every call that is only a faster or finer way
falls back to the plain way, and the run's result is exact with nothing left behind. Also the
temporaries of copies that were killed, which the next copy into that folder removes, and
never a file that is not such a temporary of the user's own.
"""

import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from harness import (BANNER, GRELMOTA, GRELMOTA_COMMAND, PASSIVE_JOB_SHELL, REFUSE_CALL,
                     TIMEOUT, Case, Result, Terminal, as_nobody, children_of, clean_env, main,
                     needs_root, parent_of, process_state, summary, terminal_stream, wait_until)

COPIED = b"        1 Datei(en) kopiert\r\n"
COMMENT = b"<!-- gone -->"  # 13 bytes
HOLE = 1 << 20
# A page with a hole between its two pieces of data, so that the copy seeks data and holes.
PIECES = [(0, b"<p>" + COMMENT + b"first"), (2 * HOLE, b"second" + COMMENT + b"</p>\r\n")]
PAGE_SIZE = 2 * HOLE + len(PIECES[1][1])
FINISHED = BANNER + b".." + summary(2, " 26")
NO_TMPFILE = ["openat,2&O_TMPFILE"]


def refused(error, *rules):
    """The launcher's words before the program: `error` for the calls of `rules`."""
    return [REFUSE_CALL, error] + list(rules) + ["--"]


def with_umask(mask):
    def setup():
        os.umask(mask)
    return setup


def run(argv, cwd, umask=0o022, timeout=TIMEOUT):
    proc = subprocess.run(argv, cwd=cwd, env=clean_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          preexec_fn=with_umask(umask))
    return Result(proc.returncode, proc.stdout, proc.stderr)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".grelmota-copy-"))


def written_temporaries(folder):
    """The temporaries that hold data already."""
    written = []
    for name in temporaries(folder):
        try:
            if os.path.getsize(os.path.join(folder, name)):
                written.append(name)
        except OSError:
            pass  # renamed meanwhile
    return written


class RefusedCallCase(Case):
    needs_interpreter = True

    def setUp(self):
        super().setUp()
        if not os.access(REFUSE_CALL, os.X_OK):
            self.fail("the launcher refuse-call is not built: %r" % REFUSE_CALL)

    def write_page(self):
        with open(self.path("page.htm"), "wb") as f:
            for offset, data in PIECES:
                f.seek(offset)
                f.write(data)
            f.truncate(PAGE_SIZE)
        os.chmod(self.path("page.htm"), 0o644)
        return self.read("page.htm")

    def assertWholeRunFiles(self, page, work_file_mode):
        self.assertFiles({"page.htm": page, "grelmota.inp": page,
                          "grelmota.out": page.replace(COMMENT, b""), "grelmota.DBM": b""})
        self.assertEqual(oct(os.stat(self.path("grelmota.inp")).st_mode & 0o7777),
                         oct(work_file_mode), "the work file's mode")


class Launcher(RefusedCallCase):
    def test_the_filter_reaches_every_program_below_and_tests_the_argument(self):
        # A program started by a program that the launcher started meets the refusals; the
        # same calls with another argument pass.
        probe = ("import fcntl, os, termios\n"
                 "def errno(call):\n"
                 "    try:\n"
                 "        call()\n"
                 "        return 0\n"
                 "    except OSError as e:\n"
                 "        return e.errno\n"
                 "fd = os.open('.', os.O_RDONLY)\n"
                 "print(errno(lambda: fcntl.flock(fd, fcntl.LOCK_EX)),\n"
                 "      errno(lambda: os.open('.', os.O_TMPFILE | os.O_WRONLY, 0o600)),\n"
                 "      errno(lambda: os.close(os.open('.', os.O_RDONLY | os.O_DIRECTORY))),\n"
                 "      errno(lambda: os.lseek(fd, 0, os.SEEK_DATA)),\n"
                 "      errno(lambda: os.lseek(fd, 0, os.SEEK_SET)))\n")
        grandchild = [sys.executable, "-c", "import subprocess, sys; sys.exit(subprocess.run("
                      "[sys.executable, '-c', sys.argv[1]]).returncode)", probe]
        result = run(refused("ENOSYS", "flock", *NO_TMPFILE, "lseek,2=SEEK_DATA") + grandchild,
                     self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # ENOSYS for flock, O_TMPFILE and SEEK_DATA; a plain folder open and SEEK_SET pass.
        self.assertEqual(result.stdout.split(), [b"38", b"38", b"0", b"38", b"0"])
        ended = run([REFUSE_CALL, "KILL", "getpid", "--", sys.executable, "-c", "pass"],
                    self.dir)
        self.assertEqual(ended.returncode, 125, "an unknown call is refused by the launcher")
        ended = run([REFUSE_CALL, "KILL", "flock", "--", sys.executable, "-c",
                     "import fcntl, os; fcntl.flock(os.open('.', os.O_RDONLY), 1)"], self.dir)
        self.assertEqual(ended.returncode, -signal.SIGSYS)


class Fallbacks(RefusedCallCase):
    """Each row a whole run on a page with comments and a hole, then a COPY onto the work file
    it left, both under the refusal: the exact output, the mode `cp` gives, nothing else."""

    # (rules, errno values, the mode of the replaced work file where it differs from 0644)
    ROWS = [
        (["copy_file_range"], ["EPERM", "ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EACCES"]),
        (NO_TMPFILE, ["EPERM", "EOPNOTSUPP", "EINVAL", "EISDIR"]),
        # The link of a file without a name: it is written again under a temporary name.
        (["linkat"], ["EPERM", "ENOSYS", "EACCES"]),
        # The link of the descriptor itself, refused as Linux before 6.10 refuses it to a user
        # without CAP_DAC_READ_SEARCH (ENOENT): it is linked through /proc.
        (["linkat,4=AT_EMPTY_PATH"], ["ENOENT", "EPERM"]),
        # Where /proc cannot be asked about, the copy is a named temporary from the start.
        (["statfs"], ["EPERM", "ENOSYS"]),
        (["lseek,2=SEEK_DATA", "lseek,2=SEEK_HOLE"], ["EPERM", "ENOSYS", "EINVAL"]),
        # The program asks for PAGE.htm: without a listing its case variants are looked up.
        (["getdents64"], ["EPERM", "ENOSYS"]),
        # The folder goes unreserved, as one on a file system without locks.
        (["flock"], ["EPERM", "ENOSYS", "EOPNOTSUPP"]),
        # A new copy needs neither; a replaced file stays 0600, never wider, where it cannot
        # be given the old file's bits.
        (["fchmod"], ["EPERM"], 0o600),
        (["fchown"], ["EPERM"]),
        # The command's child is then made wherever the system puts it.
        (["sched_getaffinity"], ["EPERM", "ENOSYS"]),
        (["sched_setaffinity"], ["EPERM", "EINVAL"]),
    ]

    def test_every_refused_fast_path_falls_back(self):
        for rules, errors, *replaced_mode in self.ROWS:
            for error in errors:
                with self.subTest(rules=rules, errno=error):
                    self.clear()
                    page = self.write_page()
                    result = run(refused(error, *rules) + [GRELMOTA, "page"], self.dir)
                    self.assertEnded(result, FINISHED)
                    self.assertWholeRunFiles(page, 0o644)
                    result = run(refused(error, *rules) +
                                 [GRELMOTA_COMMAND, "/C", "copy page.htm grelmota.inp"], self.dir)
                    self.assertEnded(result, COPIED)
                    self.assertWholeRunFiles(page, replaced_mode[0] if replaced_mode else 0o644)

    def test_a_refused_close_range_leaves_the_watcher_no_descriptor_of_the_program(self):
        # The run stops with its interpreter (a stop of job control); while it is stopped,
        # the process that continues it later holds none of the program's descriptors, the
        # reservation of the folder above all. The interpreter waits until the file `go`.
        control = tempfile.mkdtemp(prefix="grelmota-e2e-control-")
        self.addCleanup(shutil.rmtree, control, True)
        script = os.path.join(control, "command.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ncase "$2" in\ncopy*)\n  echo $$ > "$CONTROL/interpreter"\n'
                    '  while [ ! -e "$CONTROL/go" ]; do sleep 0.02; done\n  ;;\nesac\n'
                    'exec "$REAL_COMMAND" "$@"\n')
        os.chmod(script, 0o755)
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(errno=error):
                self.clear()
                for name in os.listdir(control):
                    if name != "command.sh":
                        os.unlink(os.path.join(control, name))
                page = self.write_page()
                env = clean_env(COMSPEC=script, CONTROL=control, REAL_COMMAND=GRELMOTA_COMMAND,
                                LANG="C.UTF-8")
                term = Terminal(self).start(env=env, argv=refused(error, "close_range") + [
                    sys.executable, "-c", PASSIVE_JOB_SHELL, os.path.join(control, "log"), "fg",
                    GRELMOTA, "page"])
                try:
                    self.stop_and_look(term, control)
                finally:
                    open(os.path.join(control, "go"), "wb").close()
                    term.close()  # a row that failed leaves nothing to hold the folder
                self.assertWholeRunFiles(page, 0o644)

    def stop_and_look(self, term, control):
        pid_file = os.path.join(control, "interpreter")
        wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file),
                   "the copy started")
        with open(pid_file) as f:
            interpreter = int(f.read())
        program = parent_of(interpreter)
        os.kill(interpreter, signal.SIGTSTP)
        wait_until(lambda: process_state(program) == "T", "the program stopped with it")
        for pid in children_of(program):
            if pid != interpreter:
                # The watcher closes what it got from the program first thing, one by one here,
                # which a busy machine may not have let it finish yet; only then does it open
                # its notice of the interpreter's end (a pidfd, where the system has them),
                # which is no descriptor of the program's.
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not holds_pidfd(pid):
                    time.sleep(0.005)
                self.assertEqual(programs_descriptors_in(pid), set(),
                                 "descriptors of process %d" % pid)
        os.kill(interpreter, signal.SIGCONT)
        open(os.path.join(control, "go"), "wb").close()
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(terminal_stream(term.output()), FINISHED)

    def test_keys_typed_at_the_cursor_query_are_never_lost_where_they_cannot_be_put_back(self):
        # Keys typed while the run waits for the terminal's cursor report are read with it, and
        # only putting them back (TIOCSTI) gives them to the shell: where the system refuses
        # that, the run asks for no report, and a key typed meanwhile stays in the terminal.
        interpreter = os.path.join(self.dir, "command.sh")
        for error in ("EPERM", "EIO"):
            with self.subTest(errno=error):
                self.clear()
                with open(interpreter, "w") as f:
                    f.write('#!/bin/sh\ncase "$2" in copy*) printf xxxxxxxxxx; '
                            'cp page.htm grelmota.inp;; esac\n')
                os.chmod(interpreter, 0o755)
                self.write("page.htm", b"<!---->" * 60)
                term = Terminal(self, typed_at_query=b"grep -R foo .", answer_delay=0.05)
                term.start(env=clean_env(COMSPEC=interpreter, LANG="C.UTF-8"),
                           argv=refused(error, "ioctl,1=TIOCSTI") + [GRELMOTA, "page"])
                self.assertEqual(term.wait_exit(), 0)
                time.sleep(0.3)  # an answer left behind would have come by now
                self.assertEqual(term.queries, 0, "cursor position requests")
                self.assertEqual(term.pending_input(), b"")
                self.assertEqual(term.settings(), term.settings_before)
                self.assertIn(b"Diese wurden entfernt.", term.output())


def descriptor_targets(pid):
    """What each descriptor of process `pid` above the standard three leads to."""
    targets = {}
    for fd in set(os.listdir("/proc/%d/fd" % pid)) - {"0", "1", "2"}:
        try:
            targets[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:  # closed meanwhile
            pass
    return targets


def holds_pidfd(pid):
    return "anon_inode:[pidfd]" in descriptor_targets(pid).values()


def programs_descriptors_in(pid):
    """The descriptors above the standard three that process `pid` holds, but for a pidfd."""
    return {fd for fd, target in descriptor_targets(pid).items()
            if target != "anon_inode:[pidfd]"}


class LeftTemporaries(RefusedCallCase):
    """A copy ended where no handler runs (SIGKILL) may leave its temporary; the next copy into
    that folder removes it, and the next whole run there leaves only its own files."""

    def copy_killed_at(self, call, *outer):
        """The work file replaced by a copy that is ended at `call`, under the refusals
        `outer` (launcher words) too: a temporary of it is left."""
        result = run(list(outer) + [REFUSE_CALL, "KILL", call, "--", GRELMOTA_COMMAND, "/C",
                                    "copy page.htm grelmota.inp"], self.dir)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (-signal.SIGSYS, b"", b""))
        self.assertEqual(len(temporaries(self.dir)), 1, "the kill met a temporary")

    def test_the_next_run_removes_what_a_killed_copy_left(self):
        # (label, the call at which the copy ends, the refusals around it)
        cases = [
            ("killed at the rename over the old work file", "rename", []),
            ("the same without files that have no name", "rename", refused("EOPNOTSUPP",
                                                                            *NO_TMPFILE)),
            ("killed while it copies, without files that have no name", "copy_file_range",
             refused("EOPNOTSUPP", *NO_TMPFILE)),
        ]
        for label, call, outer in cases:
            with self.subTest(label):
                self.clear()
                page = self.write_page()
                self.write("grelmota.inp", b"an old work file")
                self.copy_killed_at(call, *outer)
                if call == "rename":
                    # The complete copy is there; a copy of it keeps its source.
                    left = temporaries(self.dir)[0]
                    self.assertEnded(run([GRELMOTA_COMMAND, "/C", "copy %s rescued.htm" % left],
                                         self.dir), COPIED)
                    self.assertEqual((self.read(left), self.read("rescued.htm")), (page, page))
                    os.unlink(self.path("rescued.htm"))
                self.assertEnded(run([GRELMOTA, "page"], self.dir), FINISHED)
                self.assertWholeRunFiles(page, 0o644)

    def test_random_kills_without_files_that_have_no_name(self):
        # Ended at a random moment of a copy that must use named temporaries, with and without
        # an old destination: the next copy into the folder leaves no temporary.
        self.write("big.htm", os.urandom(64 << 20))
        began = time.monotonic()
        self.assertEnded(run(refused("EOPNOTSUPP", *NO_TMPFILE) +
                             [GRELMOTA_COMMAND, "/C", "copy big.htm dst.htm"], self.dir), COPIED)
        duration = time.monotonic() - began
        rng = random.Random(15)
        left = 0
        for attempt in range(16):
            with self.subTest(attempt=attempt):
                if attempt % 2 and self.exists("dst.htm"):
                    os.unlink(self.path("dst.htm"))
                child = subprocess.Popen(
                    refused("EOPNOTSUPP", *NO_TMPFILE) +
                    [GRELMOTA_COMMAND, "/C", "copy big.htm dst.htm"], cwd=self.dir,
                    env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.0, duration * 1.2))
                child.kill()
                child.wait()
                left += len(temporaries(self.dir))
                self.assertEnded(run([GRELMOTA_COMMAND, "/C", "copy big.htm next.htm"],
                                     self.dir), COPIED)
                self.assertEqual(temporaries(self.dir), [])
        # Not a timing check: some kill must have met a temporary, or this case showed nothing.
        self.assertGreater(left, 0, "no kill met a copy under way")

    def test_a_temporary_whose_copy_goes_on_is_kept(self):
        # A copy that is stopped while it writes its named temporary still holds it: another
        # copy into the folder leaves it, and once continued it completes.
        self.write("big.htm", os.urandom(256 << 20))
        self.write("dst.htm", b"old")
        for attempt in range(20):
            child = subprocess.Popen(refused("EOPNOTSUPP", *NO_TMPFILE) + [
                GRELMOTA_COMMAND, "/C", "copy big.htm dst.htm"], cwd=self.dir, env=clean_env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Data in the temporary: its copy has locked it.
            while child.poll() is None and not written_temporaries(self.dir):
                time.sleep(0.0005)
            child.send_signal(signal.SIGSTOP)
            while child.poll() is None and process_state(child.pid) != "T":
                time.sleep(0.001)
            held = temporaries(self.dir)
            if child.poll() is None and held:
                break
            child.send_signal(signal.SIGCONT)
            child.communicate(timeout=TIMEOUT)
        else:
            self.skipTest("no copy was met while it wrote its temporary")
        try:
            self.assertEnded(run([GRELMOTA_COMMAND, "/C", "copy dst.htm other.htm"], self.dir),
                             COPIED)
            self.assertEqual(temporaries(self.dir), held)
        finally:
            child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=TIMEOUT)
        self.assertEqual((child.returncode, out, err), (0, COPIED, b""))
        self.assertEqual(self.read("dst.htm"), self.read("big.htm"))
        self.assertEqual(temporaries(self.dir), [])

    @needs_root("plants files as user nobody (setpriv)")
    def test_only_the_users_own_left_temporaries_go(self):
        # In a shared folder (1777) another user has put entries under every name a temporary
        # may have: links to a file of the run's user, a file, a FIFO, a folder. None of them
        # is opened, followed or removed; the copies take other names. A left temporary of
        # the user's own among them goes.
        os.chmod(self.dir, 0o1777)
        page = self.write_page()
        victim = os.path.join(tempfile.mkdtemp(prefix="grelmota-e2e-victim-"), "own.htm")
        self.addCleanup(shutil.rmtree, os.path.dirname(victim), True)
        with open(victim, "wb") as f:
            f.write(b"the user's own file")
        kinds = ["ln -s %s" % victim, "echo planted >", "mkfifo", "mkdir"]
        plants = "; ".join("%s .grelmota-copy-%d" % (kinds[slot % 4], slot + 1)
                           for slot in range(16))
        subprocess.run(as_nobody(["sh", "-c", plants]), cwd=self.dir, check=True,
                       timeout=TIMEOUT)
        planted = {name: value for name, value in self.snapshot().items()
                   if name.startswith(b".grelmota-copy-")}
        self.assertEqual(len(planted), 16)
        # A name past the slots is not one that the next copy looks for: it stays.
        self.write(".grelmota-copy-17", b"left")
        for step in ("whole run", "copy onto the work file"):
            with self.subTest(step):
                if step == "whole run":
                    self.assertEnded(run([GRELMOTA, "page"], self.dir), FINISHED)
                else:
                    self.assertEnded(run([GRELMOTA_COMMAND, "/C", "copy page.htm grelmota.inp"],
                                         self.dir), COPIED)
                self.assertEqual({name: value for name, value in self.snapshot().items()
                                  if name.startswith(b".grelmota-copy-")},
                                 {**planted, b".grelmota-copy-17": b"left"})
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"the user's own file")
                self.assertEqual(self.read("grelmota.inp"), page)
        # Its own slot names freed, the user's left temporary under one of them goes.
        shutil.rmtree(self.path(".grelmota-copy-4"))
        self.write(".grelmota-copy-4", b"left")
        self.assertEnded(run([GRELMOTA_COMMAND, "/C", "copy page.htm grelmota.inp"], self.dir),
                         COPIED)
        self.assertFalse(self.exists(".grelmota-copy-4"))
        self.assertTrue(stat.S_ISLNK(os.lstat(self.path(".grelmota-copy-1")).st_mode))


if __name__ == "__main__":
    main()

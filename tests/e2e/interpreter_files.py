"""grelmota-command's files under conditions that the system makes: names that differ only in
case, a folder that can be searched but not listed, modes and owners, sparse files, a FAT file
system, and ends by signals and limits in the middle of a copy. Each case checks the exit
status, the exact messages, an empty standard error and everything left in the folder.
"""

import errno
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import (BANNER, GRELMOTA, GRELMOTA_COMMAND, REFUSE_CALL, TIMEOUT, Case, Result,
                     as_nobody, clean_env, main, missing_input, needs_root, summary)

COPIED = b"        1 Datei(en) kopiert\r\n"
PAGE = b"<html><!-- drop me -->kept</html>\r\n"
PAGE_OUT = b"<html>kept</html>\r\n"
PAGE_SUMMARY = b"." + summary(1, " 16")
MIB = 1 << 20


def not_found(name):
    return b"Datei nicht gefunden - " + name + b"\r\n"


def copy_failed(name):
    return b"Fehler beim Kopieren - " + name + b"\r\n"


def child_setup(umask=None):
    """What a child gets before it starts: no core files (SIGQUIT ends with one), and a
    given umask."""
    def setup():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if umask is not None:
            os.umask(umask)
    return setup


def start(argv, cwd):
    return subprocess.Popen(argv, cwd=cwd, env=clean_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=child_setup())


def interpreter(text, cwd, *, nobody=False, umask=None, prefix=(), timeout=TIMEOUT):
    argv = list(prefix) + [GRELMOTA_COMMAND, "/C", text]
    if nobody:
        argv = as_nobody(argv)
    proc = subprocess.run(argv, cwd=cwd, env=clean_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          preexec_fn=child_setup(umask))
    return Result(proc.returncode, proc.stdout, proc.stderr)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def data_ranges(path):
    """The (start, end) ranges that the file system reports as data."""
    ranges = []
    fd = os.open(path, os.O_RDONLY)
    try:
        at = 0
        while True:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    return ranges
                raise
            at = os.lseek(fd, start, os.SEEK_HOLE)
            ranges.append((start, at))
    finally:
        os.close(fd)


def permissions(path):
    """The permission bits of a file and its access ACL as getfacl shows them."""
    acl = subprocess.run(["getfacl", "--omit-header", "--absolute-names", path], check=True,
                         capture_output=True).stdout
    return oct(os.stat(path).st_mode & 0o7777), acl


def write_sparse(path, size, pieces):
    with open(path, "wb") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
        f.truncate(size)


class InterpreterCase(Case):
    needs_interpreter = True

    def run_command(self, text, **options):
        return interpreter(text, options.pop("cwd", self.dir), **options)

    def assertDone(self, result, stdout=COPIED, status=0):
        self.assertEqual(result.stderr, b"", "standard error must stay empty")
        self.assertEqual((result.returncode, result.stdout), (status, stdout))


class NamesByCase(InterpreterCase):
    def test_start_removal_leaves_the_users_files_of_other_case(self):
        # On a disk without case these were one name; here they are the user's files.
        users = {"GRELMOTA.INP": b"the user's notes", "Grelmota.Inp": b"more notes",
                 "GRELMOTA.OUT": b"the user's output"}
        for name, content in dict(users, **{"page.htm": PAGE}).items():
            self.write(name, content)
        result = self.grelmota("page")
        self.assertEnded(result, BANNER + PAGE_SUMMARY)
        self.assertFiles(dict(users, **{"page.htm": PAGE, "grelmota.inp": PAGE,
                                        "grelmota.out": PAGE_OUT, "grelmota.DBM": b""}))

    @needs_root("drops to user nobody")
    def test_exact_source_needs_no_listing_of_its_folder(self):
        """A folder that user nobody may search but not list (0311): a name found there
        proves that no listing happened, as a folder of any size would cost none."""
        self.open_to_nobody()
        os.mkdir(self.path("locked"))
        self.write("locked/page.htm", b"small letters")
        self.write("locked/PAGE.HTM", PAGE)
        os.chmod(self.path("locked"), 0o311)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        # (command, status, messages, the copy "out" holds afterwards or None)
        cases = [
            ("copy locked\\page.htm out", 0, COPIED, b"small letters"),
            ("copy locked/PAGE.HTM out", 0, COPIED, PAGE),
            # The folder's own name is matched in the listable folder above it.
            ("copy LOCKED\\page.htm out", 0, COPIED, b"small letters"),
            # Another case of the file's name, without the listing that is refused: its case
            # variants are looked up by name, the first in byte order wins, as in a listing.
            ("copy locked\\Page.htm out", 0, COPIED, PAGE),
            ("copy locked\\other.htm out", 1, not_found(b"locked\\other.htm"), None),
        ]
        for text, status, messages, copied in cases:
            with self.subTest(text=text):
                if self.exists("out"):
                    os.unlink(self.path("out"))
                self.assertDone(self.run_command(text, nobody=True), messages, status)
                if copied is None:
                    self.assertFalse(self.exists("out"))
                else:
                    self.assertEqual(self.read("out"), copied)
        # A whole run asks for the name in capitals, which exists there exactly.
        self.assertEnded(self.grelmota("locked/page.htm", nobody=True), BANNER + PAGE_SUMMARY)
        self.assertEqual(self.read("grelmota.out"), PAGE_OUT)


class LeftTemporaries(InterpreterCase):
    def test_left_temporaries_go_whether_or_not_the_folder_is_listed(self):
        # What copies that were killed left: the user's own files under slot names, locked by
        # nobody. A source named in another case makes the copy list the folder, and only the
        # slots that listing saw are looked at again; an exact name lists nothing, and every
        # slot is looked up. Either way those files go, and names that only resemble a slot's
        # stay.
        left = [".grelmota-copy-1", ".grelmota-copy-9", ".grelmota-copy-16"]
        others = [".grelmota-copy-05", ".grelmota-copy-17"]
        for source in ("PAGE.HTM", "page.htm"):
            with self.subTest(source=source):
                self.clear()
                self.write("page.htm", PAGE)
                for name in left + others:
                    self.write(name, b"left")
                self.assertDone(self.run_command("copy %s dst.htm" % source))
                self.assertFiles(dict({"page.htm": PAGE, "dst.htm": PAGE},
                                      **{name: b"left" for name in others}))


class Modes(InterpreterCase):
    @needs_root("gives files to other owners and drops to user nobody")
    def test_copy_gets_the_modes_cp_gives(self):
        self.open_to_nobody()
        # (label, source mode, umask, existing destination (mode, uid, gid) or None, the
        #  folder's owner, as nobody, the copy's mode, its owner and group)
        cases = [
            ("private page", 0o600, 0o022, None, 0, False, 0o600, (0, 0)),
            ("umask narrows", 0o644, 0o077, None, 0, False, 0o600, (0, 0)),
            ("executable bits kept", 0o755, 0o022, None, 0, False, 0o755, (0, 0)),
            ("umask never widens", 0o640, 0o000, None, 0, False, 0o640, (0, 0)),
            ("replaced file of the folder's owner keeps mode and owner", 0o600, 0o022,
             (0o664, 1234, 4321), 1234, False, 0o664, (1234, 4321)),
            # Anyone may leave a file in a shared folder: its owner does not get the copy.
            ("replaced file that another user left", 0o600, 0o022, (0o666, 1234, 4321), 0,
             False, 0o600, (0, 0)),
            ("replaced file keeps its narrow mode", 0o644, 0o022, (0o600, 0, 0), 0, False,
             0o600, (0, 0)),
            # Another user's owner cannot be given away without privilege; the mode can.
            ("replaced file of another owner", 0o644, 0o022, (0o604, 0, 0), 0, True, 0o604,
             (65534, 65534)),
        ]
        self.addCleanup(os.chown, self.dir, 0, -1)
        for label, source_mode, umask, old, folder_owner, nobody, mode, owner in cases:
            with self.subTest(label):
                os.chown(self.dir, folder_owner, -1)
                self.clear()
                self.write("src.htm", PAGE)
                os.chmod(self.path("src.htm"), source_mode | 0o004 if nobody else source_mode)
                if old:
                    self.write("dst.htm", b"old")
                    os.chown(self.path("dst.htm"), old[1], old[2])
                    os.chmod(self.path("dst.htm"), old[0])
                result = self.run_command("copy src.htm dst.htm", umask=umask, nobody=nobody)
                self.assertDone(result)
                info = os.stat(self.path("dst.htm"))
                self.assertEqual(oct(info.st_mode & 0o7777), oct(mode))
                self.assertEqual((info.st_uid, info.st_gid), owner)
                self.assertEqual(self.read("dst.htm"), PAGE)
                self.assertEqual(sorted(os.listdir(self.dir)), ["dst.htm", "src.htm"])

    def test_a_new_copy_gets_what_cp_gives_in_its_folder(self):
        # The system narrows the mode a new file is created with by the umask or, in a folder
        # with a default ACL, by that ACL instead; a copy gets what `cp` gets there, whether it
        # is made without a name or, where the system refuses that, under a temporary name.
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("setfacl and getfacl (package acl) are missing")
        no_name_refused = [REFUSE_CALL, "EOPNOTSUPP", "openat,2&O_TMPFILE", "--"]
        # (label, umask, default ACL of the folder or None)
        cases = [("umask 022", 0o022, None), ("umask 002", 0o002, None),
                 ("default ACL g::rw", 0o022, "g::rw"),
                 ("default ACL for a named user", 0o077, "u:65534:r,g::r,o::-")]
        for label, umask, acl in cases:
            for prefix in ([], no_name_refused):
                with self.subTest(label, named_temporary=bool(prefix)):
                    self.clear()
                    folder = os.path.join(self.dir, "d")
                    os.mkdir(folder)
                    if acl and subprocess.run(["setfacl", "-d", "-m", acl, folder]).returncode:
                        self.skipTest("this file system keeps no ACLs")
                    self.write("d/page.htm", PAGE)
                    os.chmod(self.path("d/page.htm"), 0o664)
                    subprocess.run(["cp", "page.htm", "cp.htm"], cwd=folder, check=True,
                                   preexec_fn=child_setup(umask))
                    self.assertDone(self.run_command("copy page.htm copy.htm", cwd=folder,
                                                     umask=umask, prefix=prefix))
                    proc = subprocess.run(prefix + [GRELMOTA, "page"], cwd=folder,
                                          env=clean_env(), stdin=subprocess.DEVNULL,
                                          capture_output=True, preexec_fn=child_setup(umask))
                    self.assertEnded(Result(proc.returncode, proc.stdout, proc.stderr),
                                     BANNER + PAGE_SUMMARY)
                    want = permissions(os.path.join(folder, "cp.htm"))
                    for name in ("copy.htm", "grelmota.inp"):
                        self.assertEqual(permissions(os.path.join(folder, name)), want, name)

    def test_private_page_gives_a_private_work_file(self):
        self.write("page.htm", PAGE)
        os.chmod(self.path("page.htm"), 0o600)
        self.assertEnded(self.grelmota("page"), BANNER + PAGE_SUMMARY)
        self.assertEqual(os.stat(self.path("grelmota.inp")).st_mode & 0o777, 0o600)

    @needs_root("makes files as user nobody (setpriv)")
    def test_work_file_that_another_user_slips_in_gets_nothing_of_a_private_page(self):
        # In a shared folder (mode 1777), another user makes "grelmota.inp" again right after
        # the start removal deleted it: the copy that replaces it stays the run's own.
        os.chmod(self.dir, 0o1777)
        self.write("page.htm", PAGE)
        os.chmod(self.path("page.htm"), 0o600)
        stop = self.path("stop")
        planter = subprocess.Popen(as_nobody(
            ["sh", "-c", "umask 0; while [ ! -e stop ]; do [ -e grelmota.inp ] || "
             ": > grelmota.inp; done"]), cwd=self.dir)
        self.addCleanup(planter.wait)
        self.addCleanup(lambda: os.path.exists(stop) or open(stop, "wb").close())
        for _ in range(5):
            self.assertEnded(self.grelmota("page"), BANNER + PAGE_SUMMARY)
            info = os.stat(self.path("grelmota.inp"))
            self.assertEqual((oct(info.st_mode & 0o777), info.st_uid), (oct(0o600), 0))


class ConsoleFile(InterpreterCase):
    def test_page_that_the_console_writes_to_is_not_copied(self):
        # A copy of the file that standard output appends to would take in the banner written
        # before it, and the run would filter its own console text with the page. Standard
        # error, which nothing is written to, may be that file.
        # (label, the handle that appends to page.htm, what page.htm holds afterwards, what a
        # pipe on the other handle gets, the files the run leaves besides the page)
        console = BANNER + missing_input(b"PAGE.htm")
        run_files = {"grelmota.inp": PAGE, "grelmota.out": PAGE_OUT, "grelmota.DBM": b""}
        cases = [("standard output", "stdout", PAGE + console, b"", {}),
                 ("standard error", "stderr", PAGE, BANNER + PAGE_SUMMARY, run_files)]
        for label, handle, page_after, piped, left in cases:
            with self.subTest(label):
                self.clear()
                self.write("page.htm", PAGE)
                with open(self.path("page.htm"), "ab") as appended:
                    result = self.grelmota("page", **{handle: appended})
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout if handle == "stderr" else result.stderr, piped)
                self.assertFiles(dict(left, **{"page.htm": page_after}))
        # By hand, the copy refuses and says so on that handle.
        self.clear()
        self.write("page.htm", PAGE)
        with open(self.path("page.htm"), "ab") as appended:
            proc = subprocess.run([GRELMOTA_COMMAND, "/C", "copy page.htm other.htm"],
                                  cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL,
                                  stdout=appended, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))
        self.assertFiles({"page.htm": PAGE + b"Quelle ist zugleich die Ausgabe - page.htm\r\n"})


class Holes(InterpreterCase):
    def test_sparse_source_stays_sparse(self):
        size = 5 << 30
        pieces = [(0, b"head"), (3 << 30, b"middle<!-- -->"), (size - 5, b"tail.")]
        cases = [("ends in data", size, pieces),
                 ("ends in a hole", size + (1 << 30), pieces),
                 ("only a hole", size, [])]
        for label, length, parts in cases:
            with self.subTest(label):
                self.clear()
                write_sparse(self.path("big.htm"), length, parts)
                before = os.stat(self.path("big.htm"))
                self.assertDone(self.run_command("copy big.htm copy.htm"))
                after = os.stat(self.path("copy.htm"))
                self.assertEqual(after.st_size, length)
                # Holes written out would be gigabytes; a few blocks per piece is all.
                self.assertLessEqual(after.st_blocks, before.st_blocks + 64)
                self.assertEqual(data_ranges(self.path("copy.htm")),
                                 data_ranges(self.path("big.htm")))
                with open(self.path("copy.htm"), "rb") as f:
                    for offset, data in parts:
                        f.seek(offset)
                        self.assertEqual(f.read(len(data)), data)

    def test_run_on_a_sparse_page_is_exact(self):
        size = 24 * MIB
        comment = b"<!-- gone -->"
        pieces = [(0, b"<p>" + comment), (5 * MIB + 11, b"mid" + comment + b"dle"),
                  (size - 6, b"end.\r\n")]
        write_sparse(self.path("page.htm"), size, pieces)
        page = self.read("page.htm")
        result = self.grelmota("page")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(b"Es gab 2 Kommentar(e)", result.stdout)
        self.assertEqual(self.read("grelmota.inp"), page)
        self.assertEqual(self.read("grelmota.out"), page.replace(comment, b""))




class FatFileSystem(InterpreterCase):
    """A FAT image, through the kernel's vfat where it mounts, else through fusefat, in a
    private mount namespace of a child of this suite (see fat_child below)."""

    @needs_root("mounts a FAT image in a private mount namespace")
    def test_copy_and_run_on_fat(self):
        if shutil.which("mkfs.vfat") is None:
            self.skipTest("mkfs.vfat (dosfstools) is missing")
        self.write("page.htm", PAGE)
        os.chmod(self.path("page.htm"), 0o600)
        write_sparse(self.path("big.htm"), 16 * MIB, [(0, os.urandom(16 * MIB))])
        report = self.path("report.json")
        proc = subprocess.run(
            ["unshare", "-m", "--propagation", "private", sys.executable, __file__,
             "--fat-child", self.dir], env=dict(os.environ), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        with open(report) as f:
            steps = json.load(f)
        if "skip" in steps:
            self.skipTest(steps["skip"])
        for step in steps["steps"]:
            with self.subTest(step["label"]):
                self.assertEqual(step["stderr"], "")
                self.assertEqual((step["status"], step["stdout"]),
                                 (step["want_status"], step["want_stdout"]))
                self.assertEqual(step["folder"], step["want_folder"])


def fat_child(folder):
    """Runs inside `unshare -m`: mounts a FAT image on folder/fat, runs the steps and writes
    what they did to folder/report.json. Exit status 0 unless the harness itself failed."""
    image = os.path.join(folder, "fat.img")
    mount_point = os.path.join(folder, "fat")
    os.mkdir(mount_point)
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
    how = None
    if subprocess.run(["mount", "-o", "loop", image, mount_point], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        how, unmount = "vfat", ["umount", mount_point]
    # hard_remove: without it the FUSE library keeps a file that is removed while still open
    # as a hidden ".fuse_hidden..." entry until its release, which arrives after the process
    # has gone; FAT itself removes the name at once.
    elif shutil.which("fusefat") and os.path.exists("/dev/fuse") and subprocess.run(
            ["fusefat", "-o", "rw+,hard_remove", image, mount_point], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0:
        how, unmount = "fusefat", ["fusermount", "-u", mount_point]
    report = {}
    if how is None:
        report["skip"] = ("this kernel cannot mount vfat and fusefat (or /dev/fuse) is "
                          "missing: no FAT file system to test on")
    else:
        try:
            report["steps"] = fat_steps(folder, mount_point)
        finally:
            subprocess.run(unmount, check=False)
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(report, f)
    return 0


def fat_steps(folder, fat):
    steps = []

    def listing(path):
        return sorted(os.listdir(path))

    def step(label, text, cwd, want_status, want_stdout, want_folder, *, program=None,
             prefix=(), signal_after=None):
        if program:
            proc = subprocess.run([GRELMOTA] + program, cwd=cwd, env=clean_env(),
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=TIMEOUT)
            result = Result(proc.returncode, proc.stdout, proc.stderr)
        elif signal_after is not None:
            sig, delay = signal_after
            child = start(list(prefix) + [GRELMOTA_COMMAND, "/C", text], cwd)
            time.sleep(delay)
            child.send_signal(sig)
            out, err = child.communicate(timeout=TIMEOUT)
            result = Result(child.returncode, out, err)
            # Ended before or after the copy: either is fine, but then the output says so. A
            # signal that lands after the report, while the interpreter exits (long in a
            # sanitizer build), ends a copy that is complete.
            if result.returncode == 0 or result.stdout == COPIED:
                want_status, want_stdout = result.returncode, COPIED
                want_folder = sorted(set(want_folder) | {"copy.htm"})
        else:
            result = interpreter(text, cwd, prefix=prefix)
        steps.append({"label": label, "status": result.returncode,
                      "stdout": result.stdout.decode("latin-1"),
                      "stderr": result.stderr.decode("latin-1"), "want_status": want_status,
                      "want_stdout": want_stdout.decode("latin-1"), "folder": listing(cwd),
                      "want_folder": sorted(want_folder)})

    page = os.path.join(folder, "page.htm")
    step("new copy on FAT (a file system without modes and owners)",
         "copy " + page + " page.htm", fat, 0, COPIED, ["page.htm"])
    step("replacing a copy on FAT", "copy " + page + " page.htm", fat, 0, COPIED, ["page.htm"])
    step("copy from FAT", "copy fat\\page.htm back.htm", folder, 0, COPIED,
         listing(folder) + ["back.htm"])
    step("whole run on FAT", None, fat, 0, BANNER + PAGE_SUMMARY,
         ["page.htm", "grelmota.inp", "grelmota.out", "grelmota.DBM"], program=["page"])
    with open(os.path.join(fat, "grelmota.out"), "rb") as f:
        steps[-1]["stdout"] += "" if f.read() == PAGE_OUT else " (grelmota.out differs)"
    # FAT keeps no holes and fusefat sets no length: the trailing hole is written out.
    sparse = os.path.join(folder, "sparse.htm")
    write_sparse(sparse, 3 * MIB, [(MIB, b"data")])
    step("sparse file onto FAT", "copy " + sparse + " sparse.htm", fat, 0, COPIED,
         listing(fat) + ["sparse.htm"])
    if digest(os.path.join(fat, "sparse.htm")) != digest(sparse):
        steps[-1]["stdout"] += " (the copy differs)"
    os.unlink(os.path.join(fat, "sparse.htm"))
    # Here no file can be made without a name: a named temporary file, which the ending
    # signals remove, and which a failed copy removes.
    big = os.path.join(folder, "big.htm")
    kept = ["page.htm", "grelmota.inp", "grelmota.out", "grelmota.DBM"]
    step("file-size limit on FAT", "copy " + big + " copy.htm", fat, 1, copy_failed(
        big.encode()), kept, prefix=["prlimit", "--fsize=%d" % MIB, "--"])
    rng = random.Random(9)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        for attempt in range(3):
            delay = rng.uniform(0.01, 0.15)
            step("%s after %.2f s on FAT" % (sig.name, delay), "copy " + big + " copy.htm", fat,
                 -sig, b"", kept, signal_after=(sig, delay))
            if os.path.exists(os.path.join(fat, "copy.htm")):
                if digest(os.path.join(fat, "copy.htm")) != digest(big):
                    steps[-1]["stdout"] += " (the copy differs)"
                os.unlink(os.path.join(fat, "copy.htm"))
    return steps


class Endings(InterpreterCase):
    """A copy of a large file in a tmpfs, ended at random moments: afterwards the folder
    holds the source, and the old destination untouched or the complete copy: never a part,
    and no temporary file after the next copy into the folder."""

    SIZE = 128 * MIB

    def setUp(self):
        super().setUp()
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no tmpfs at /dev/shm")
        self.shm = tempfile.mkdtemp(prefix="grelmota-e2e-endings-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.shm, True)
        self.source = os.path.join(self.shm, "big.htm")
        with open(self.source, "wb") as f:
            block = os.urandom(MIB)
            for i in range(self.SIZE // MIB):
                f.write(bytes([i & 0xFF]) + block[1:])
        self.source_digest = digest(self.source)

    def reset(self, old):
        for name in os.listdir(self.shm):
            if name != "big.htm":
                os.unlink(os.path.join(self.shm, name))
        if old is not None:
            with open(os.path.join(self.shm, "dst.htm"), "wb") as f:
                f.write(old)

    def assertClean(self, result, old, ended_by=None):
        """The folder holds the source and either the old destination or the whole copy:
        "done" for a copy that exited 0, "late" for one ended after its copy had taken the
        destination's name (the rename is the moment the copy is made, whatever comes after
        it), "ended" for one ended or failed before."""
        self.assertEqual(result.stderr, b"")
        names = sorted(os.listdir(self.shm))
        destination = os.path.join(self.shm, "dst.htm")
        if result.returncode == 0:
            self.assertEqual(result.stdout, COPIED)
            self.assertEqual(names, ["big.htm", "dst.htm"])
            self.assertEqual(digest(destination), self.source_digest)
            return "done"
        if ended_by is not None:
            self.assertIn(result.returncode, ended_by)
        if names == ["big.htm", "dst.htm"] and os.path.getsize(destination) == self.SIZE:
            self.assertEqual(digest(destination), self.source_digest)
            return "late"
        self.assertEqual(names, ["big.htm"] + (["dst.htm"] if old is not None else []))
        if old is not None:
            with open(destination, "rb") as f:
                self.assertEqual(f.read(), old)
        return "ended"

    def test_signals_at_random_moments_leave_no_temporary_file(self):
        rng = random.Random(8)
        began = time.monotonic()
        self.assertDone(interpreter("copy big.htm dst.htm", self.shm))
        duration = time.monotonic() - began
        outcomes = []
        # SIGKILL too: here the copy has no name until it is complete, and only a kill between
        # its link under a temporary name and the rename leaves that name.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                    signal.SIGUSR1, signal.SIGALRM, signal.SIGKILL):
            for old in (None, b"old destination"):
                for attempt in range(2):
                    delay = rng.uniform(0.0, duration * 1.2)
                    with self.subTest(signal=sig.name, old=old is not None, delay=delay):
                        self.reset(old)
                        child = start([GRELMOTA_COMMAND, "/C", "copy big.htm dst.htm"], self.shm)
                        time.sleep(delay)
                        child.send_signal(sig)
                        out, err = child.communicate(timeout=TIMEOUT)
                        if sig == signal.SIGKILL:
                            # The next copy into the folder removes what a kill left.
                            self.assertDone(interpreter("copy big.htm next.htm", self.shm))
                            os.unlink(os.path.join(self.shm, "next.htm"))
                        outcomes.append(self.assertClean(Result(child.returncode, out, err), old,
                                                         ended_by=(-sig,)))
        # Not a timing check: the random moments must have met copies under way at all, or
        # this case showed nothing.
        self.assertIn("ended", outcomes)

    def test_signals_to_the_forked_interpreter_of_a_whole_run(self):
        # Without COMSPEC the interpreter runs in grelmota's forked child, no program started
        # anew, under the interpreter's name: a signal that ends it during its copy ends the
        # copy as it ends a started one, and the run reports the input as missing; the copy is
        # never a part, nothing temporary stays.
        rng = random.Random(17)
        outcomes = []

        def copying(program):
            """The program's child while it holds the page open: the interpreter copying."""
            try:
                with open("/proc/%d/task/%d/children" % (program, program)) as f:
                    children = [int(pid) for pid in f.read().split()]
                for pid in children:
                    for fd in os.listdir("/proc/%d/fd" % pid):
                        if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == self.source:
                            return pid
            except OSError:
                pass
            return None

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            for delay in (0.0, rng.uniform(0.0, 0.05)):
                with self.subTest(signal=sig.name, delay=delay):
                    self.reset(None)
                    run = subprocess.Popen([GRELMOTA, "big"], cwd=self.shm, env=clean_env(),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                    deadline = time.monotonic() + TIMEOUT
                    child = None
                    while child is None and run.poll() is None and time.monotonic() < deadline:
                        child = copying(run.pid)
                    if child is not None:
                        try:
                            self.assertTrue(os.path.samefile("/proc/%d/exe" % child, GRELMOTA))
                            with open("/proc/%d/comm" % child) as f:
                                self.assertEqual(f.read(), "grelmota-comman\n")
                        except FileNotFoundError:
                            pass  # the copy ended meanwhile
                        time.sleep(delay)
                        try:
                            os.kill(child, sig)
                        except ProcessLookupError:
                            pass
                    out, err = run.communicate(timeout=TIMEOUT)
                    self.assertEqual((run.returncode, err), (0, b""))
                    names = sorted(os.listdir(self.shm))
                    self.assertEqual([n for n in names if n.startswith(".grelmota")], [])
                    if out.endswith(b"Diese wurden entfernt.\r\n"):
                        self.assertEqual(digest(os.path.join(self.shm, "grelmota.inp")),
                                         self.source_digest)
                        outcomes.append("done")
                    else:
                        self.assertEqual(out, BANNER + missing_input(b"BIG.htm"))
                        self.assertEqual(names, ["big.htm"])
                        outcomes.append("ended")
        # The moments must have met copies under way at all, or this case showed nothing.
        self.assertIn("ended", outcomes)

    def test_timeout_and_file_size_limit(self):
        old = b"old destination"
        # (label, prefix, the exit statuses of an ended copy, the messages of a failed one)
        cases = [
            ("timeout", ["timeout", "0.05"], (124,), b""),
            ("timeout -s INT", ["timeout", "-s", "INT", "0.05"], (124,), b""),
            # Past the limit a write fails (EFBIG) and the copy fails cleanly.
            ("file-size limit", ["prlimit", "--fsize=%d" % (8 * MIB), "--"], (1,),
             copy_failed(b"big.htm")),
        ]
        for label, prefix, statuses, messages in cases:
            for existing in (None, old):
                with self.subTest(label, old=existing is not None):
                    self.reset(existing)
                    result = interpreter("copy big.htm dst.htm", self.shm, prefix=prefix)
                    if self.assertClean(result, existing, ended_by=statuses) == "ended":
                        self.assertEqual(result.stdout, messages)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--fat-child":
        sys.exit(fat_child(sys.argv[2]))
    main()

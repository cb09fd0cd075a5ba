#!/usr/bin/env python3
"""The I/O-error loop for one of grelmota's files: for each kind of operation and a few
errors, make the N-th such call on the file fail, for N = 1, 2, ... until a run no longer
meets the fault; once failing that call only, once failing every call from it on. A read or
write cut short is tried the same way.

At every N the run must end cleanly (exit status 0, nothing on standard error, no hang) with
a report line whose message fits the error and whose stop location is a place of that file,
or with the normal end and the whole output; and the output must always be the output of an
earlier run, left alone, or a prefix of the right output: never a byte the filter would not
have written.

With `page.htm` the faults are the interpreter's: the project's own, which runs in
grelmota's forked child under the name grelmota-command, deleting the work file an earlier
run left and copying the input (its reads of the input, and every open, write and close of
its copy, which has no name until it is complete). At every N the run must end normally, or
with the missing-input stop and the work file gone or the earlier one untouched; never a
work file that is not the whole input, never a temporary copy left behind.

    loop.py grelmota.inp|grelmota.out|grelmota.DBM|page.htm
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    DEVICE_FAULT, DEVICE_IO, DISK_FULL, FILE_NOT_FOUND, MEDIUM, NO_ACCESS, NO_DEVICE, NO_MEMORY,
    NO_PATH, NOT_READY, PATH_FILE, TOO_MANY_FILES,
    CheckFailed, Fixture, SetupError, big_page, check_summary, ending, fail, location,
    reference_filter, run_grelmota, use_reachable_copies)

WORK, OUT, COMPANION, INPUT = "grelmota.inp", "grelmota.out", "grelmota.DBM", "page.htm"
OLD_OUTPUT = b"output of an earlier run\r\n" * 80

# The places at which a failing operation on each file may be reported.
PLACES = {
    WORK: ("stagingWorkFileOpen", "stagingWorkFileCreate", "stagingWorkFileLength",
           "stagingWorkFileClose", "stagingWorkFileDelete", "filterWorkFileOpen",
           "filterWorkFileCreate", "filterWorkFileLength", "filterRead", "filterWorkFileClose"),
    OUT: ("filterOutputOpen", "filterAppend", "filterEndAppend", "filterOutputClose"),
    COMPANION: ("companionOpen", "companionCreate", "companionClose"),
}

# The messages an error may lead to, whatever the operation and the place: the conditions
# that the errno stands for, and the messages those conditions select at the places.
EIO_, FULL_, DENIED_ = {DEVICE_FAULT, DEVICE_IO}, {TOO_MANY_FILES, DISK_FULL}, {PATH_FILE}
MESSAGES = {
    "EIO": EIO_, "ENOSPC": FULL_, "EDQUOT": FULL_,
    "EACCES": DENIED_, "EPERM": DENIED_, "EOVERFLOW": DENIED_, "EINTR": DENIED_,
    "EROFS": {NO_ACCESS}, "ETXTBSY": {NO_ACCESS},
    "EMFILE": {TOO_MANY_FILES, PATH_FILE}, "ENFILE": {TOO_MANY_FILES, PATH_FILE},
    "ENOENT": {FILE_NOT_FOUND, TOO_MANY_FILES, PATH_FILE, NO_PATH, NO_DEVICE},
    "ENOTDIR": {NO_PATH}, "ENXIO": {NO_DEVICE}, "ENODEV": {NO_DEVICE},
    "ENOMEDIUM": {NOT_READY}, "EMEDIUMTYPE": {MEDIUM}, "ENOMEM": {NO_MEMORY},
}
# A refusal of one access lets the open fall back to a weaker one; the read or write that the
# weaker access does not allow is then refused in turn.
REFUSALS = ("EACCES", "EPERM", "EROFS", "ETXTBSY")

# (operation, fault without nth), in the order they are tried. EINTR only once: the layer
# retries an interrupted read or write, so an endless interruption is no fault to test.
ERRORS = {
    "open": tuple(MESSAGES),
    "read": ("EIO", "ENOMEM", "ENOMEDIUM", "EMEDIUMTYPE", "ENXIO", "EACCES", "EOVERFLOW"),
    "write": ("EIO", "ENOSPC", "EDQUOT", "EACCES", "ENOMEDIUM", "ENXIO", "ENOMEM"),
    "close": ("EIO", "ENOSPC", "EDQUOT", "ENOMEDIUM"),
    "unlink": ("EIO", "EACCES", "ENOENT"),
    "fstat": ("EIO", "ENOMEM", "EOVERFLOW"),
    "ftruncate": ("EIO", "EACCES", "ENOSPC"),
    "fcntl": ("EIO", "EACCES"),
}
FAULTS = []
for operation, errors in ERRORS.items():
    for error in errors:
        FAULTS += [(operation, f"errno={error},mode=once")]
        if error != "EINTR":
            FAULTS += [(operation, f"errno={error},mode=from")]
    if operation in ("read", "write"):
        FAULTS += [(operation, "errno=EINTR,mode=once"), (operation, "mode=short"),
                   (operation, "mode=short,keep=1" if operation == "read" else "mode=short,keep=0")]


# The interpreter's calls: (operation, file, fault without nth). "*" is every file it opens,
# its nameless copy among them.
INTERPRETER_FAULTS = []
for operation, file, errors in (
        ("open", INPUT, ("EIO", "EACCES", "ENOENT", "EMFILE", "ENOMEM")),
        ("read", INPUT, ("EIO", "ENOMEDIUM", "EOVERFLOW")),
        ("fstat", INPUT, ("EIO", "EOVERFLOW")),
        ("close", INPUT, ("EIO",)),
        ("open", "*", ("EIO", "EACCES", "ENOSPC", "EROFS", "EOPNOTSUPP")),
        ("write", "*", ("EIO", "ENOSPC", "EDQUOT")),
        ("close", "*", ("EIO", "ENOSPC")),
        ("unlink", WORK, ("EIO", "EACCES", "ENOENT"))):
    for error in errors:
        INTERPRETER_FAULTS += [(operation, file, f"errno={error},mode=once"),
                               (operation, file, f"errno={error},mode=from")]
INTERPRETER_FAULTS += [("read", INPUT, "errno=EINTR,mode=once"), ("read", INPUT, "mode=short"),
                       ("read", INPUT, "mode=short,keep=1"), ("write", "*", "mode=short"),
                       ("write", "*", "mode=short,keep=0"), ("write", "*", "errno=EINTR,mode=once")]
STALE = b"<p>work file of an earlier run</p>\r\n" * 50


def error_of(fault: str) -> str | None:
    for part in fault.split(","):
        if part.startswith("errno="):
            return part[6:]
    return None


class Loop:
    def __init__(self, file: str) -> None:
        self.file = file
        self.page = big_page()
        self.right = reference_filter(self.page)
        self.fx = Fixture()
        self.locations = {location(place): place for place in PLACES[file]}

    def reset(self) -> None:
        """The folder as a user leaves it between runs: the input, an earlier output."""
        for name in (WORK, COMPANION):
            self.fx.path(name).unlink(missing_ok=True)
        self.fx.write(INPUT, self.page)
        self.fx.write(OUT, OLD_OUTPUT)

    def one(self, operation: str, fault: str, nth: int) -> tuple[bool, str]:
        """One run; returns whether it met the fault and how it ended."""
        self.reset()
        run = run_grelmota(self.fx, fault=f"op={operation},file={self.file},nth={nth},{fault}")
        how, message, where = ending(run)
        out = self.fx.path(OUT).read_bytes() if self.fx.path(OUT).is_file() else None
        if out is None:
            fail("grelmota.out is gone")
        if out != OLD_OUTPUT and not self.right.output.startswith(out):
            first = next(i for i, (a, b) in enumerate(zip(out, self.right.output)) if a != b) \
                if len(out) <= len(self.right.output) else len(self.right.output)
            fail(f"the output ({len(out)} bytes) is no prefix of the right output: it differs "
                 f"at byte {first}")
        if self.fx.path(WORK).read_bytes() != self.page:
            fail("the work file is no longer the copy of the input")
        if self.fx.path(INPUT).read_bytes() != self.page:
            fail("the input was changed")
        companion = self.fx.path(COMPANION)
        if companion.exists() and companion.read_bytes() != b"":
            fail("the companion file is not empty")
        if how == "stop":
            fail("a stop, though the input exists: " + run.describe())
        if how == "normal":
            if out != self.right.output:
                fail(f"normal end, but the output holds {len(out)} of "
                     f"{len(self.right.output)} bytes")
            if not companion.exists():
                fail("normal end without the companion file")
            check_summary(run, self.right)
            outcome = "normal"
        else:
            if where not in self.locations:
                fail(f"stop location {where.decode()} is no place of {self.file}: "
                     + run.describe())
            error = error_of(fault) or ""
            allowed = set(MESSAGES.get(error, ())) if error else {DISK_FULL}  # short counts
            if operation == "open" and error in REFUSALS and "mode=once" in fault:
                allowed.add(PATH_FILE)
            if message not in allowed:
                fail(f"{message.decode('cp437')!r} does not fit {error_of(fault)}: "
                     + run.describe())
            outcome = f"{message.decode('cp437')}@{self.locations[where]}"
        if not run.hits and how != "normal":
            fail("the run met no fault but did not end normally: " + run.describe())
        return bool(run.hits), outcome

    def series(self, operation: str, fault: str) -> list[str]:
        outcomes = []
        for nth in range(1, 200):
            try:
                met, outcome = self.one(operation, fault, nth)
            except CheckFailed as error:
                fail(f"at N={nth} ({' '.join(outcomes)} before): {error}")
            outcomes.append(f"{nth}:{outcome}")
            if not met:
                return outcomes
        fail("still meeting the fault after 200 calls")
        return outcomes


class InterpreterLoop(Loop):
    """The faults in the interpreter's calls; the program's own calls meet none."""

    def __init__(self) -> None:
        super().__init__(WORK)
        self.missing = location("missingInputStop")

    def reset(self) -> None:
        """A folder after an earlier run: the input, that run's output and work file."""
        self.fx.path(COMPANION).unlink(missing_ok=True)
        self.fx.write(INPUT, self.page)
        self.fx.write(OUT, OLD_OUTPUT)
        self.fx.write(WORK, STALE)

    def one(self, target: str, fault: str, nth: int) -> tuple[bool, str]:
        operation, file = target.split(" ")
        self.reset()
        run = run_grelmota(self.fx, fault=f"op={operation},file={file},nth={nth},{fault}",
                           fault_program="grelmota-command")
        how, message, where = ending(run)
        left = [p.name for p in self.fx.dir.iterdir() if p.name.startswith(".grelmota-copy")]
        if left:
            fail(f"the interpreter left its temporary copy: {left}")
        if self.fx.path(INPUT).read_bytes() != self.page:
            fail("the input was changed")
        work = self.fx.path(WORK).read_bytes() if self.fx.path(WORK).exists() else None
        out = self.fx.path(OUT).read_bytes()
        if how == "normal":
            if work != self.page or out != self.right.output:
                fail("normal end, but the work file or the output is not whole: "
                     + run.describe())
            check_summary(run, self.right)
            outcome = "normal"
        elif how == "stop" and where == self.missing:
            if work not in (None, STALE):
                fail(f"the copy failed, yet the work file holds {len(work)} bytes that are "
                     "neither the input nor the earlier work file")
            if out != OLD_OUTPUT:
                fail("the copy failed, yet the output was changed")
            outcome = "missing" if work is None else "missing,stale"
        else:
            fail("a fault of the interpreter ended the run otherwise than normally or with the "
                 "missing input: " + run.describe())
        if not run.hits and how != "normal":
            fail("the run met no fault but did not end normally: " + run.describe())
        return bool(run.hits), outcome


def main() -> int:
    if len(sys.argv) != 2 or sys.argv[1] not in (*PLACES, INPUT):
        print(__doc__)
        return 2
    passed = failed = 0
    try:
        use_reachable_copies()
        if sys.argv[1] == INPUT:
            loop = InterpreterLoop()
            series = [(f"{operation} {file}", fault)
                      for operation, file, fault in INTERPRETER_FAULTS]
        else:
            loop = Loop(sys.argv[1])
            series = FAULTS
    except SetupError as error:
        print(f"FAIL {error}")
        print("0 passed, 1 failed")
        return 1
    try:
        for operation, fault in series:
            try:
                outcomes = loop.series(operation, fault)
                print(f"ok   {operation} {fault}: {' '.join(outcomes)}", flush=True)
                passed += 1
            except (CheckFailed, SetupError) as error:
                print(f"FAIL {operation} {fault}: {error}", flush=True)
                failed += 1
    finally:
        loop.fx.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

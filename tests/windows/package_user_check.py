#!/usr/bin/env python3
"""What a Windows user of the zip reads and runs: README.txt and grelmota-all.bat.

README.txt must show the transcript that `cmd /c grelmota sample` really gives, explain every
message the program has and point to what the zip holds. grelmota-all.bat is run under wine,
found on PATH as the README says, over folders of pages; every result it collects must be the
Linux program's output for that page, byte for byte, and what it cannot filter it must name.

usage: package_user_check.py UNPACKED-FOLDER WINE SAMPLE-TRANSCRIPT
The Linux program comes from GRELMOTA_LINUX_EXE (tests/windows/run builds it).
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_run import program_stderr, windows_path  # noqa: E402

FOLDER, WINE, TRANSCRIPT = sys.argv[1:4]
LINUX = os.environ.get("GRELMOTA_LINUX_EXE", "")
TIMEOUT = 300
# Every text of the program that the README must explain.
MESSAGES = ["Datei NAME existiert nicht.", "Keinen Dateinamen uebergeben.", "STOP in Zeile",
            "Unzulässiger Funktionsaufruf", "Speicherkapazität reicht nicht aus",
            "Platz für Zeichenkette nicht ausreichend", "Diskette/Festplatte voll",
            "Zu viele Dateien", "Zugriff nicht gestattet", "Pfad-/Datei-Zugriffsfehler",
            "Pfad nicht gefunden", "Datei nicht gefunden", "Gerät nicht verfügbar",
            "Diskette nicht bereit", "Datenträgerfehler", "Gerätefehler", "Geräte-E/A-Fehler",
            "*Unterbrochen*", "Beliebige Taste zum Fortsetzen drücken"]
problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def readme_block(readme, first_line):
    """The lines that the README shows below its example line `first_line`, without their
    indent: up to the first empty line after them (one before them belongs to the example)."""
    lines = readme.split("\r\n")
    if first_line not in lines:
        return None
    block = []
    for line in lines[lines.index(first_line) + 1:]:
        if not line and any(block):
            break
        block.append(line[2:])
    return block


def check_readme():
    with open(os.path.join(FOLDER, "README.txt"), "rb") as f:
        data = f.read()
    readme = data.decode("utf-8")
    check(len(data) < 12000, "README.txt is not short: %d bytes" % len(data))
    # The run it shows is the run the zip gives.
    with open(TRANSCRIPT, "rb") as f:
        shown = f.read().decode("cp437").split("\r\n")
    example = readme_block(readme, "  C:\\Tools\\grelmota>grelmota sample")
    check(example == shown[:-1], "README's run of the sample is not what the program prints:\n"
          "%r\n%r" % (example, shown))
    for message in MESSAGES:
        check(message in readme, "README.txt does not explain %r" % message)
    for must in ["PATH", "grelmota.txt", "grelmota-all.bat", "grelmota.inp", "grelmota.out",
                 "grelmota.DBM", "for %%f in (*.htm) do", "COMSPEC"]:
        check(must in readme, "README.txt does not mention %r" % must)
    return readme


def linux_output(page):
    """What the Linux program makes of the page: grelmota.out of a run on a copy of it."""
    scratch = tempfile.mkdtemp(prefix="grelmota-linux-")
    try:
        shutil.copyfile(page, os.path.join(scratch, "page.htm"))
        run = subprocess.run([LINUX, "page"], cwd=scratch, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=TIMEOUT, env={"PATH": "/usr/bin:/bin"})
        check(b"Diese wurden entfernt." in run.stdout, "the Linux program did not filter %s: %r"
              % (page, run.stdout))
        with open(os.path.join(scratch, "grelmota.out"), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def snapshot(folder):
    entries = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                entries[name] = (f.read(), os.stat(path).st_mode & 0o777)
    return entries


def run_batch(pages, *arguments):
    """`grelmota-all ARGUMENTS` in the folder `pages`, found on PATH: status, lines, errors."""
    env = dict(os.environ, WINEPATH=windows_path(FOLDER))
    for attempt in (1, 2):
        run = subprocess.run([WINE, "cmd", "/c", "grelmota-all", *arguments], cwd=pages,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                             env=env)
        errors = program_stderr(run.stderr)
        # Under load wine now and then fails a process start; the program then reports that
        # its interpreter could not be started. Such a run is made once more.
        if attempt == 2 or b"1A3C:0158" not in run.stdout:
            break
        sys.stderr.write("package: wine failed a process start; the batch file runs once more\n")
    return run.returncode, run.stdout.decode("cp437").split("\r\n"), errors


def page(text, comments):
    return b"<p>" + text + b"</p>" + b"".join(b"<!-- %d <!-- nested --> -->x" % i
                                             for i in range(comments)) + b"\r\n"


def check_readme_example(readme, pages):
    """The README's run over a folder gives what the README shows."""
    for name in ("about.htm", "index.htm", "news.html"):
        with open(os.path.join(pages, name), "wb") as f:
            f.write(page(name.encode(), 2))
    status, lines, errors = run_batch(pages)
    example = readme_block(readme, "  C:\\site>grelmota-all")
    check((status, sorted(lines[:-2]), lines[-2:], errors) ==
          (0, sorted(example[:-1]), [example[-1], ""], b""),
          "README's run of grelmota-all is not what it prints: %r %r %r" % (status, lines, errors))


def check_folder_of_pages(pages):
    """Every kind of page and name: each result is the Linux program's output."""
    sample = os.path.join(FOLDER, "sample.htm")
    with open(sample, "rb") as f:
        pages_of = {"sample.htm": f.read()}
    pages_of.update({
        # Names that cmd.exe would read as a chain, a group, an escape or a separator if the
        # batch file let it; upper case; an extension of any case.
        "a&b.htm": page(b"amp", 3), "c(1).htm": page(b"paren", 1), "b!x!.htm": page(b"bang", 2),
        ";semi.htm": page(b"semi", 1), "a,b=c.htm": page(b"comma", 1),
        "caret^x.htm": page(b"caret", 1), "UPPER.HTM": page(b"upper", 4),
        "stra\u00dfe.html": page(b"umlaut", 2), "n" * 97 + ".htm": page(b"longest", 1),
        # Every byte value, line ends of every kind, Ctrl+Z; many comments.
        "bytes.htm": bytes(range(256)).replace(b"<", b"") + b"\r\n\n\r\x1a<!-- x -->end",
        "many.htm": b"".join(b"text %d <!-- c -->" % i for i in range(20000)),
        "unclosed.htm": b"kept <!-- open to the end",
    })
    failing = {"empty.htm": b"", "n" * 98 + ".htm": page(b"too long", 1)}
    skipped = {"my page.htm": page(b"blank", 1), " lead.htm": page(b"lead", 1)}
    ignored = {"notes.htm.bak": page(b"bak", 1), "x.htmx": page(b"htmx", 1),
               "readme.txt": b"text"}
    for name, data in {**pages_of, **failing, **skipped, **ignored}.items():
        with open(os.path.join(pages, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(pages, "UPPER.HTM"), 0o444)
    before = snapshot(pages)
    status, lines, errors = run_batch(pages, "out folder")
    out = os.path.join(pages, "out folder")
    check(status == 1 and errors == b"", "status %d, errors %r" % (status, errors))
    check(lines[-2:] == ['%d page(s) filtered into "out folder", %d failed, %d skipped.'
                         % (len(pages_of), len(failing), len(skipped)), ""],
          "summary line: %r" % lines[-2:])
    # cmd.exe echoes names to a pipe in a code page of its own (wine's in the ANSI one,
    # Windows' in the console's): the names beyond ASCII are checked by their results alone.
    named = set(lines[:-2])
    ascii_names = {name for name in pages_of if name.isascii()}
    check(named >= ascii_names, "pages not named: %r" % (ascii_names - named))
    expected_names = set(pages_of) | {name + ".txt" for name in failing}
    check(set(os.listdir(out)) == expected_names,
          "output folder holds %r" % sorted(set(os.listdir(out)) ^ expected_names))
    for name in pages_of:
        path = os.path.join(out, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                check(f.read() == linux_output(os.path.join(pages, name)),
                      "%s differs from the Linux program's output" % name)
    for name in failing:
        path = os.path.join(out, name + ".txt")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                report = f.read()
            check(b"STOP" in report or b"Unzul" in report, "%s.txt: %r" % (name, report))
    after = snapshot(pages)
    for name in ("grelmota.inp", "grelmota.DBM"):
        after.pop(name, None)
    check(after == before, "the pages changed: %r" % sorted(set(after) ^ set(before)))
    # The pages' own folder as the output folder is refused before anything is run.
    status, lines, errors = run_batch(pages, ".")
    check(status == 1 and "is the folder of the pages" in lines[0] and errors == b"",
          "grelmota-all . gave %d %r %r" % (status, lines, errors))
    check(set(os.listdir(out)) == expected_names, "a refused run changed the output folder")


def main():
    if not os.access(LINUX, os.X_OK):
        print("FAIL: GRELMOTA_LINUX_EXE does not name the Linux program: %r" % LINUX)
        return 1
    readme = check_readme()
    for check_pages in (lambda pages: check_readme_example(readme, pages),
                        check_folder_of_pages):
        pages = tempfile.mkdtemp(prefix="grelmota-pages-")
        try:
            check_pages(pages)
        finally:
            shutil.rmtree(pages, ignore_errors=True)
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

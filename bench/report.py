#!/usr/bin/env python3
"""Turns the figures bench/run gathered into one markdown table and the figure checks.

    report.py RESULTS_DIR ELAPSED_SECONDS QUICK [LOAD_NOTE]
    report.py --valid HYPERFINE_JSON     exit status 1 when a median is not positive
    report.py --pivot RESULTS_DIR        the same figures as two compact tables (one row per
                                         page), as the README shows them

Reads RESULTS_DIR/rows.tsv (one line per page and command: status and peak memory), the
hyperfine exports RESULTS_DIR/json/PAGE.json and RESULTS_DIR/loads.tsv (how each page's call
ran and the load average at its start and end); prints the table, the loads and the checks,
and writes them to RESULTS_DIR/latest.md.
"""

import csv
import datetime
import json
import os
import platform
import subprocess
import sys

FORK_FLOOR = "static: 2 × fork"
BASELINES = {"cp", "cat > copy", "C: 2 × /bin/true", "static: 2 × static true", FORK_FLOOR}
ALONE, PORTABLE = "grelmota (filter alone)", "grelmota (filter alone, portable scan)"
OWN = {"grelmota", ALONE, PORTABLE}
MIB = 1024 * 1024


def load(results):
    rows = []
    with open(os.path.join(results, "rows.tsv"), newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            row["bytes"] = int(row["bytes"])
            row["median"] = None
            row["runs"] = 0
            row["mem_kb"] = int(row["mem_kb"]) if row["mem_kb"] else None
            rows.append(row)
    medians = {}
    for page in {r["page"] for r in rows}:
        path = os.path.join(results, "json", page + ".json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for result in json.load(f)["results"]:
                medians[(page, result["command"])] = (result["median"], len(result["times"]))
    for row in rows:
        found = medians.get((row["page"], row["name"]))
        if found and found[0] > 0:
            row["median"], row["runs"] = found
        elif found:
            # hyperfine subtracts the shell's start, measured once per call; a burst of load
            # while it measured leaves nothing of a command that is not much slower.
            row["status"], row["note"] = "failed", "no valid timing (≤ 0 after the shell correction)"
        elif row["status"] == "ok":
            row["status"], row["note"] = "failed", "no timing (hyperfine failed)"
    return rows


def loads(results):
    """(page, call, load average at the start, at the end) of each page's hyperfine call."""
    path = os.path.join(results, "loads.tsv")
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return [(r["page"], r["call"], r["load_start"], r["load_end"])
                for r in csv.DictReader(f, delimiter="\t")]


def load_table(entries):
    if not entries:
        return []
    lines = ["| page | hyperfine call | load average (1, 5, 15 min) at its start | at its end |",
             "| --- | --- | --- | --- |"]
    for page, call, start, end in entries:
        how = "`-N`, no shell" if call == "-N" else "through `sh`, its start subtracted"
        lines.append(f"| {page} | {how} | {start} | {end} |")
    return lines


def valid_export(path):
    """True when a hyperfine export has a positive median for every command."""
    with open(path, encoding="utf-8") as f:
        return all(result["median"] > 0 for result in json.load(f)["results"])


def seconds(x):
    return f"{x:.4g}" if x >= 0.001 else f"{x:.3g}"


def rate(row):
    mbs = row["bytes"] / 1e6 / row["median"]
    return f"{mbs:.0f}" if mbs >= 100 else f"{mbs:.3g}"


def table(rows):
    by_page = {}
    for row in rows:
        by_page.setdefault(row["page"], []).append(row)
    lines = [
        "| page | tool | median s | MB/s | × cp | peak MiB | runs |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for page, page_rows in by_page.items():
        cp = next((r["median"] for r in page_rows if r["name"] == "cp" and r["median"]), None)
        for row in page_rows:
            name = f"**{row['name']}**" if row["name"] in OWN else row["name"]
            if row["median"] is None:
                lines.append(f"| {page} | {name} | {row['note']} | | | | |")
                continue
            times_cp = f"{row['median'] / cp:.2f}" if cp else "–"
            mem = f"{row['mem_kb'] / 1024:.1f}" if row["mem_kb"] is not None else "–"
            lines.append(
                f"| {page} | {name} | {seconds(row['median'])} | {rate(row)} | {times_cp} "
                f"| {mem} | {row['runs']} |"
            )
    return lines


def checks(rows):
    def median(page, name):
        for row in rows:
            if row["page"] == page and row["name"] == name and row["median"]:
                return row["median"]
        return None

    pages = sorted({(r["kind"], r["size"], r["page"], r["bytes"]) for r in rows},
                   key=lambda p: (p[3], p[0]))
    out = []

    def report(ok, text):
        out.append(f"- {'n/a ' if ok is None else 'PASS' if ok else 'FAIL'}  {text}")

    g, c = median("typical-100MB", "grelmota"), median("typical-100MB", "cp")
    if g and c:
        report(g <= 2.5 * c, f"whole run on typical-100MB ≤ 2.5 × cp: {g / c:.2f} × cp "
               f"({seconds(g)} s against {seconds(c)} s)")
    else:
        report(None, "whole run on typical-100MB ≤ 2.5 × cp: typical-100MB not measured")

    g, c = median("dense-100MB", "grelmota"), median("dense-100MB", "cp")
    if g and c:
        report(g <= 2.0 * c, f"whole run on dense-100MB ≤ 2.0 × cp: {g / c:.2f} × cp "
               f"({seconds(g)} s against {seconds(c)} s)")
    else:
        report(None, "whole run on dense-100MB ≤ 2.0 × cp: dense-100MB not measured")

    # The default row scans with AVX2 where the processor has it; the other row is held to the
    # portable scan.
    avx2 = has_avx2()
    dense_big = [p for p in pages if p[0] == "dense" and p[3] >= 100_000_000]
    for kind, size, page, nbytes in dense_big:
        cat = median(page, "cat > copy")
        for name, bound, what in ((PORTABLE, 1.2, "portable scan"), (ALONE, 1.1, "AVX2 scan")):
            f = median(page, name)
            text = f"filter alone on {page} with the {what} ≤ {bound} × cat > copy"
            if name == ALONE and not avx2:
                report(None, f"{text}: the processor has no AVX2")
            elif f and cat:
                report(f <= bound * cat, f"{text}: {f / cat:.2f} × ({seconds(f)} s against "
                       f"{seconds(cat)} s)")
            else:
                report(None, f"{text}: not measured")
    if not dense_big:
        report(None, "filter alone on dense pages of 100 MB or more against cat > copy: none "
               "measured")

    big = [p for p in pages if p[0] == "typical" and p[3] >= 100_000_000]
    measured = False
    for kind, size, page, nbytes in big:
        f, cat = median(page, "grelmota (filter alone)"), median(page, "cat > copy")
        if not f:
            continue
        measured = True
        mbs = nbytes / 1e6 / f
        report(mbs >= 1000, f"filter alone on {page} ≥ 1 GB/s: {mbs:.0f} MB/s")
        if cat:
            report(f <= 1.4 * cat, f"filter alone on {page} ≤ 1.4 × cat > copy: {f / cat:.2f} ×")
    if not measured:
        report(None, "filter alone ≥ 1 GB/s and ≤ 1.4 × cat > copy: no typical page of "
               "100 MB or more measured")

    # Typical pages of 10 KB to 200 KB, what most pages are: the whole run against Perl's
    # one-liner, and the 10 KB run against the floor of one static start and two forks.
    typical_small = [p for p in pages if p[0] == "typical" and p[1] in ("10KB", "50KB", "200KB")]
    for kind, size, page, nbytes in typical_small:
        g, perl = median(page, "grelmota"), median(page, "perl")
        text = f"whole run on {page} ≤ 0.8 × Perl's time"
        if g and perl:
            report(g <= 0.8 * perl, f"{text}: {g / perl:.2f} × ({seconds(g * 1000)} ms against "
                   f"{seconds(perl * 1000)} ms)")
        else:
            report(None, f"{text}: not measured")
    g, floor = median("typical-10KB", "grelmota"), median("typical-10KB", FORK_FLOOR)
    text = f"whole run on typical-10KB ≤ 1.3 × {FORK_FLOOR}"
    if g and floor:
        report(g <= 1.3 * floor, f"{text}: {g / floor:.2f} × ({seconds(g * 1000)} ms against "
               f"{seconds(floor * 1000)} ms)")
    else:
        report(None, f"{text}: not measured")

    small = [p for p in pages if p[1] == "10KB"]
    for kind, size, page, nbytes in small:
        g = median(page, "grelmota")
        if not g:
            continue
        for floor_name, bound in (("C: 2 × /bin/true", 1.5), ("static: 2 × static true", 1.15)):
            floor = median(page, floor_name)
            if floor:
                report(g <= bound * floor, f"whole run on {page} ≤ {bound} × {floor_name}: "
                       f"{g / floor:.2f} × ({seconds(g * 1000)} ms against "
                       f"{seconds(floor * 1000)} ms)")
        perl = median(page, "perl")
        if perl:
            report(g < perl, f"whole run on {page} below Perl's time: {g / perl:.2f} × "
                   f"({seconds(g * 1000)} ms against {seconds(perl * 1000)} ms)")
        else:
            report(None, f"whole run on {page} below Perl's time: perl not measured")
        peers = [(r["median"], r["name"]) for r in rows if r["page"] == page and r["median"]
                 and r["name"] not in BASELINES | OWN | {"perl"}]
        if peers:
            fastest, who = min(peers)
            report(g < fastest, f"whole run on {page} below every other peer: "
                   f"{seconds(g * 1000)} ms, fastest {who} {seconds(fastest * 1000)} ms")
    if not any(median(p[2], "grelmota") for p in small):
        report(None, "10 KB whole run against the floor and the peers: grelmota not measured "
               "on a 10KB page")

    mems = [(r["mem_kb"], r["page"], r["name"]) for r in rows
            if r["name"] in OWN and r["mem_kb"] is not None]
    if mems:
        kb, page, name = max(mems)
        report(kb <= 4 * 1024, f"grelmota peak memory ≤ 4 MiB on every page: at most "
               f"{kb / 1024:.1f} MiB ({name}, {page})")
    else:
        report(None, "grelmota peak memory ≤ 4 MiB: grelmota not measured")

    scaled = False
    for kind in sorted({p[0] for p in pages}):
        small_t, big_t = median(f"{kind}-100MB", "grelmota"), median(f"{kind}-1GB", "grelmota")
        if small_t and big_t:
            scaled = True
            report(big_t <= 11 * small_t, f"time(1 GB) ≤ 11 × time(100 MB) on {kind}: "
                   f"{big_t / small_t:.2f} × ({seconds(big_t)} s against {seconds(small_t)} s)")
    if not scaled:
        report(None, "time(1 GB) ≤ 11 × time(100 MB): needs both sizes of one kind")
    return out


def has_avx2():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


def machine():
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                             "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    return (f"{datetime.datetime.now():%Y-%m-%d %H:%M}, commit {commit or '?'}, "
            f"{os.cpu_count()} cores, Linux {platform.release()}")


SHORT = {"grelmota (filter alone)": "filter alone",
         "grelmota (filter alone, portable scan)": "filter alone, portable",
         "C: 2 × /bin/true": "2 × /bin/true", "static: 2 × static true": "static floor",
         FORK_FLOOR: "fork floor",
         "html-minifier-terser": "h-m-terser", "@minify-html/node": "minify-html"}


def pivot(rows):
    """Times as one row per page and one column per command, then the ratios the checks use."""
    def ms(x):
        return f"{x * 1000:.2f} ms" if x < 0.1 else f"{x:.3f} s"

    names = list(dict.fromkeys(r["name"] for r in rows if r["median"]))
    pages = list(dict.fromkeys(r["page"] for r in rows))
    cell = {(r["page"], r["name"]): r for r in rows}
    lines = ["| page | " + " | ".join(SHORT.get(n, n) for n in names) + " |",
             "| --- |" + " ---: |" * len(names)]
    for page in pages:
        row = [ms(cell[(page, n)]["median"]) if cell.get((page, n)) and cell[(page, n)]["median"]
               else "–" for n in names]
        lines.append(f"| {page} | " + " | ".join(row) + " |")

    def ratio(page, a, b):
        x, y = cell.get((page, a)), cell.get((page, b))
        if x and y and x["median"] and y["median"]:
            return f"{x['median'] / y['median']:.2f}"
        return "–"
    lines += ["", "| page | grelmota × cp | filter alone × cat > copy | portable × cat > copy "
              "| grelmota × fork floor | grelmota × static floor | grelmota × perl | peak MiB |",
              "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for page in pages:
        small = page.endswith(("-10KB", "-50KB", "-200KB"))
        mem = max(((cell[(page, n)]["mem_kb"] or 0) for n in OWN if (page, n) in cell),
                  default=0)
        lines.append(f"| {page} | {ratio(page, 'grelmota', 'cp')} "
                     f"| {ratio(page, ALONE, 'cat > copy')} | {ratio(page, PORTABLE, 'cat > copy')} "
                     f"| {ratio(page, 'grelmota', FORK_FLOOR) if small else '–'} "
                     f"| {ratio(page, 'grelmota', 'static: 2 × static true') if small else '–'} "
                     f"| {ratio(page, 'grelmota', 'perl')} | {mem / 1024:.1f} |")
    return lines


def main():
    if sys.argv[1] == "--valid":
        sys.exit(0 if valid_export(sys.argv[2]) else 1)
    if sys.argv[1] == "--pivot":
        print("\n".join(pivot(load(sys.argv[2])) + [""] + load_table(loads(sys.argv[2]))))
        return
    results, elapsed, quick = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    load_note = f" Machine load: {sys.argv[4]}." if len(sys.argv) > 4 else ""
    rows = load(results)
    lines = table(rows)
    calls = load_table(loads(results))
    check_lines = checks(rows)
    note = " (quick run: 3 runs each, figures are rough)" if quick else ""
    text = "\n".join(
        ["# grelmota benchmark", "", f"{machine()}; the run took {elapsed // 60} min "
         f"{elapsed % 60} s{note}.{load_note}", "",
         "Median of hyperfine's runs (warm cache); MB/s = 10^6 bytes a second; × cp = time "
         "over cp's on the same page; peak MiB = maximum resident set size of one extra run "
         "under /usr/bin/time -v.", ""]
        + lines + (["", "## Load", ""] + calls if calls else [])
        + ["", "## Figure checks", ""] + check_lines)
    print(text)
    with open(os.path.join(results, "latest.md"), "w", encoding="utf-8") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()

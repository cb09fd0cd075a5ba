"""The speed picture that bench/report.py draws (docs/speed.svg, which the README shows): an
SVG that an XML parser reads, with one line per command and kind of page, each point where the
figures put it on the log scales.

    speed_picture.py committed   checks docs/speed.svg against the figures it carries
    speed_picture.py drawn       draws a picture of known figures and checks it (needs
                                 matplotlib in PYTHON, default /usr/bin/python3; exits 77
                                 without it)
"""

import importlib.util
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SKIP_CODE = 77
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REPORT = os.path.join(TOP, "bench", "report.py")
COMMITTED = os.path.join(TOP, "docs", "speed.svg")
SVG = "{http://www.w3.org/2000/svg}"
DC = "{http://purl.org/dc/elements/1.1/}"
# Points may lie this far (in SVG units) from where the figures put them: the drawing rounds
# coordinates to millionths.
TOLERANCE = 0.01

report_module = importlib.util.spec_from_file_location("report", REPORT)
report = importlib.util.module_from_spec(report_module)
report_module.loader.exec_module(report)


def picture(path):
    """(root element, figures carried in its description, {id: [(x, y), ...]} of every line)."""
    root = ElementTree.parse(path).getroot()
    assert root.tag == SVG + "svg", root.tag
    description = root.find(".//" + DC + "description")
    assert description is not None and description.text.startswith(report.FIGURES_NOTE)
    figures = json.loads(description.text[len(report.FIGURES_NOTE):])
    lines = {}
    for group in root.iter(SVG + "g"):
        if group.get("id", "").startswith("series-"):
            path_element = group.find(SVG + "path")
            words = path_element.get("d").replace("M", " ").replace("L", " ").split()
            numbers = [float(w) for w in words]
            lines[group.get("id")] = list(zip(numbers[0::2], numbers[1::2]))
    return root, figures, lines


class PictureChecks(unittest.TestCase):
    def assertLinesFollowFigures(self, figures, lines):
        """Every command of the figures has its line in each kind's panel, with a point per
        figure; x is linear in log(bytes) within a panel, y linear in log(seconds) across all
        panels (they share the time axis)."""
        self.assertEqual(sorted(lines), sorted(report.series_id(name, kind)
                                               for kind in figures for name in figures[kind]))
        placed = []
        for kind, by_name in figures.items():
            for name, points in by_name.items():
                line = lines[report.series_id(name, kind)]
                self.assertEqual(len(line), len(points), (kind, name))
                placed += [(kind, math.log10(b), math.log10(t), x, y)
                           for (b, t), (x, y) in zip(points, line)]

        def check_linear(pairs, what):
            (u0, v0), (u1, v1) = min(pairs), max(pairs)
            self.assertNotEqual(u0, u1, "%s: the figures span no range" % what)
            scale = (v1 - v0) / (u1 - u0)
            for u, v in pairs:
                self.assertAlmostEqual(v, v0 + (u - u0) * scale, delta=TOLERANCE, msg=what)
            return scale

        time_scale = check_linear([(t, y) for _, _, t, _, y in placed], "time axis")
        self.assertLess(time_scale, 0, "a longer time is drawn higher")
        for kind in figures:
            size_scale = check_linear([(b, x) for k, b, _, x, _ in placed if k == kind],
                                      "size axis of %s" % kind)
            self.assertGreater(size_scale, 0, "a larger page is drawn further right")

    def texts(self, root):
        return [t.text or "" for t in root.iter(SVG + "text")]


class Committed(PictureChecks):
    def test_committed_picture_shows_a_run(self):
        root, figures, lines = picture(COMMITTED)
        self.assertLinesFollowFigures(figures, lines)
        for kind, by_name in figures.items():
            with self.subTest(kind=kind):
                names = set(by_name)
                self.assertIn("grelmota", names)
                self.assertIn("cp", names)
                self.assertTrue(names & (report.BASELINES - {"cp", "cat > copy"}),
                                "a floor line")
                self.assertTrue(names - report.OWN - report.BASELINES, "a peer")
        texts = self.texts(root)
        self.assertTrue(any("commit" in t and "load average" in t for t in texts),
                        "the caption names the run")
        self.assertIn("grelmota (whole run)", texts)


# Known figures: three kinds, three sizes, times that grow with the page. On dense-1MB tidy
# failed and has no median; on every page minify is missing; wine's row is never drawn.
SIZES = (("10KB", 10_000), ("1MB", 1_000_000), ("100MB", 100_000_000))
COMMANDS = {"grelmota": 2e-3, "grelmota (filter alone)": 1.5e-3,
            "grelmota (filter alone, portable scan)": 1.6e-3, "cp": 1.2e-3,
            "C: 2 × /bin/true": 1e-3, "static: 2 × static true": 0.7e-3, "perl": 2.5e-3,
            "tidy": 4e-3, "minify": 3e-3, "wine: grelmota.exe": 0.3}


def write_results(folder):
    os.makedirs(os.path.join(folder, "json"))
    rows = ["page\tkind\tsize\tbytes\tname\tstatus\tnote\tmem_kb"]
    for k, kind in enumerate(("typical", "dense", "none")):
        for s, (size, nbytes) in enumerate(SIZES):
            page = "%s-%s" % (kind, size)
            results = []
            for c, (name, base) in enumerate(COMMANDS.items()):
                if name == "minify":
                    rows.append("\t".join([page, kind, size, str(nbytes), name, "skipped",
                                           "missing (not installed)", ""]))
                    continue
                rows.append("\t".join([page, kind, size, str(nbytes), name, "ok", "", "1500"]))
                if name == "tidy" and page == "dense-1MB":
                    continue
                median = base * (1 + 0.3 * k) * (20 ** s) * (1 + 0.01 * c)
                results.append({"command": name, "median": median, "times": [median] * 5})
            with open(os.path.join(folder, "json", page + ".json"), "w") as f:
                json.dump({"results": results}, f)
    with open(os.path.join(folder, "rows.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    with open(os.path.join(folder, "header.txt"), "w", encoding="utf-8") as f:
        f.write("2026-12-25 10:00, commit abc1234, 4 cores; the run took 1 min 2 s.\n")


class Drawn(PictureChecks):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="grelmota-speed-picture-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_picture_of_known_figures(self):
        results = os.path.join(self.dir, "results")
        write_results(results)
        first, second = os.path.join(self.dir, "a.svg"), os.path.join(self.dir, "b.svg")
        subprocess.run([PYTHON, REPORT, "--svg", results, first, second], check=True,
                       timeout=120)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read(), "every picture named gets the same drawing")

        root, figures, lines = picture(first)
        self.assertLinesFollowFigures(figures, lines)
        drawn = set(COMMANDS) - {"minify", "wine: grelmota.exe",
                                 "grelmota (filter alone, portable scan)"}
        for kind in ("typical", "dense", "none"):
            self.assertEqual(set(figures[kind]), drawn, kind)
            for name in drawn:
                sizes = [p[0] for p in figures[kind][name]]
                if name == "tidy" and kind == "dense":
                    self.assertEqual(sizes, [10_000, 100_000_000],
                                     "a page without a median gives no point")
                else:
                    self.assertEqual(sizes, [nbytes for _, nbytes in SIZES], (kind, name))
        texts = self.texts(root)
        for label in ("grelmota (whole run)", "grelmota, filter alone", "cp", "perl", "tidy",
                      "floor: 2 × /bin/true", "floor: 2 × static true", "10 KB", "1 MB",
                      "100 MB", "typical pages (about 5 % comments)"):
            self.assertIn(label, texts)
        self.assertNotIn("minify", texts)
        self.assertIn("2026-12-25 10:00, commit abc1234, 4 cores; the run took 1 min 2 s.",
                      texts)

        # The medians themselves, read back from the json exports.
        for kind in figures:
            for name, points in figures[kind].items():
                for nbytes, median in points:
                    size = next(s for s, b in SIZES if b == nbytes)
                    with open(os.path.join(results, "json", "%s-%s.json" % (kind, size))) as f:
                        medians = {r["command"]: r["median"] for r in json.load(f)["results"]}
                    self.assertEqual(median, medians[name])


PYTHON = os.environ.get("PYTHON") or "/usr/bin/python3"

if __name__ == "__main__":
    which = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    if which == "drawn":
        probe = subprocess.run([PYTHON, "-c", "import matplotlib"], capture_output=True)
        if probe.returncode != 0:
            print("SKIPPED: %s has no matplotlib (tools/install-prerequisites bench)" % PYTHON)
            sys.exit(SKIP_CODE)
        case = Drawn
    elif which == "committed":
        case = Committed
    else:
        sys.exit(__doc__)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

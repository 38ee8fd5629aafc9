#!/usr/bin/python3
"""A cold start through every factory preset with an AGC and the example file:
30 s of steady pink noise at -35, -23 and -12 LUFS, each run from the
program's start. Steady programme must stay steady from its first seconds:
the short-term loudness (ffmpeg's ebur128 filter) from 3 s on stays within
1 LU of its value at 30 s, and at 3 s it is not below the input's own.

Presets whose stages still move the level over the first 30 s are listed
in KNOWN with the figure they reach today and the stage that does it,
so that they cannot get worse unnoticed and a mend shows up as a figure to
tighten.

  cold_start_test.py path/to/kelvora [--jobs N]
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "preset_bench"))
import preset_bench as pb  # noqa: E402

KELVORA = None
JOBS = 4
LEVELS = (-35.0, -23.0, -12.0)
SECONDS = 30
LIMIT = 1.0
EXAMPLE = os.path.join(ROOT, "data", "examples", "fm_broadcast.kvs")
# Preset name prefix: (the largest distance from the 30 s value today, LU, what moves).
KNOWN = {
}


def short_term(path):
    """Short-term loudness (LUFS) every 0.1 s of a file, from ffmpeg's ebur128 filter."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-i", path, "-af",
                          "ebur128=metadata=1,ametadata=print:key=lavfi.r128.S:file=-", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stdout
    return [float(v) for v in re.findall(r"lavfi\.r128\.S=(-?[\d.]+|-inf)", out) if v != "-inf"]


def pink(path, lufs):
    """SECONDS of dual-mono pink noise at `lufs` integrated (ffmpeg's reading)."""
    raw = path + ".raw.wav"
    pb.sox("-n", "-r", pb.RATE, "-c", 2, "-e", "floating-point", "-b", 32, raw, "synth", SECONDS,
           "pinknoise", "vol", "0.06", "remix", "1", "1")
    level = pb.ebur128(raw, peak=False)["I"]
    pb.sox(raw, path, "gain", "%.2f" % (lufs - level))
    os.remove(raw)


def with_agc(text):
    return pb.value(text, "Pre Compressor", "Enabled", "0") == "1"


class ColdStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        cls.inputs = {}
        for lufs in LEVELS:
            src = os.path.join(w, "pink%d.wav" % lufs)
            pink(src, lufs)
            cls.inputs[lufs] = short_term(src)
        runs = [(p[:-4], None) for p in pb.presets_named([]) if with_agc(pb.preset_text(p))]
        runs.append(("example", EXAMPLE))

        def run(job):
            name, settings, lufs = job
            dst = os.path.join(w, "%s_%d.wav" % (name, lufs))
            pb.process(KELVORA, name + ".kvs" if settings is None else None,
                       os.path.join(w, "pink%d.wav" % lufs), dst, settings)
            s = short_term(dst)
            os.remove(dst)
            return name, lufs, s

        cls.got = {}
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for name, lufs, s in pool.map(run, [(n, p, l) for n, p in runs for l in LEVELS]):
                cls.got[(name, lufs)] = s
        print("\nshort-term loudness at 3 / 5 / 10 / 20 / 30 s, LUFS; largest distance from 30 s after 3 s, LU")
        for (name, lufs), s in sorted(cls.got.items()):
            print("%-40s %4d  %s | %4.1f" % (name, lufs, " ".join("%6.1f" % s[t * 10 - 1] for t in (3, 5, 10, 20, 30)),
                                             cls.distance(s)))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @staticmethod
    def distance(s):
        settled = s[SECONDS * 10 - 1]
        return max(abs(v - settled) for v in s[29:SECONDS * 10])

    def test_steady_programme_stays_steady_from_the_start(self):
        for (name, lufs), s in sorted(self.got.items()):
            known = next((v for k, v in KNOWN.items() if name.startswith(k)), None)
            limit = known[0] if known else LIMIT
            with self.subTest(setting=name, level=lufs):
                self.assertLessEqual(self.distance(s), limit, "3 s: %.1f, 30 s: %.1f LUFS%s" % (
                    s[29], s[SECONDS * 10 - 1], " (%s)" % known[1] if known else ""))

    def test_no_fade_in(self):
        for (name, lufs), s in sorted(self.got.items()):
            with self.subTest(setting=name, level=lufs):
                # The output at 3 s at least as loud as the input there, or
                # as loud as it ends (a preset that levels loud programme down).
                self.assertGreaterEqual(s[29], min(self.inputs[lufs][29], s[SECONDS * 10 - 1]) - 0.5)

    def test_known_sources_are_still_needed(self):
        for k in KNOWN:
            worst = max(self.distance(s) for (name, _), s in self.got.items() if name.startswith(k))
            with self.subTest(preset=k):
                self.assertGreater(worst, LIMIT, "%s now meets %.0f LU (%.1f): drop it from KNOWN" % (k, LIMIT, worst))


if __name__ == "__main__":
    KELVORA = sys.argv.pop(1)
    if sys.argv[1:2] == ["--jobs"]:
        JOBS = int(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""Held tones across every crossover where the multiband compressor's bands
filtered on the stream meet its bands split block by block (with the default
band layout, band 3/4 at every rate), through the compressor alone (its
defaults, and bands 1+2 locked) and through every factory preset and example
file that runs it: tones from one octave below to one octave above the
crossover in third-octave steps, at -40 dBFS (the compressor's gain law idle)
and at -6 dBFS, at 32, 44.1 and 48 kHz.
Where the two kinds of band meet, their sum must not change from block to
block: no line at f0 +- n x rate/2048 (n = 1..3) above -60 dBc.

Presets whose other block-wise stages put lines into the table's range are
listed in KNOWN with the figure they reach today and the stage that makes
it (found by switching the preset's stages off one at a time), so that they
cannot get worse unnoticed and a mend shows up as a figure to tighten.

The default run takes a subset: the compressor alone at every rate, and the
example file and three presets (FM, AM, streaming) at 48 kHz; --full takes
the whole table.

  crossover_lines_test.py path/to/kelvora [--jobs N] [--full]
"""
import concurrent.futures
import math
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "preset_bench"))
import preset_bench as pb  # noqa: E402

KELVORA = None
JOBS = 4
FULL = False
RATES = (32000, 44100, 48000)
LEVELS = (-40.0, -6.0)
LIMIT = -60.0
SECONDS = 2.5   # each tone; its last second is measured
ALONE = {
    "multiband_alone_defaults": "[Multiband Compressor]\nEnabled=1\n",
    "multiband_alone_locked": "[Multiband Compressor]\nEnabled=1\nBand 1+2 locking strength=1\n",
}
EXAMPLE = os.path.join(ROOT, "data", "examples", "fm_broadcast.kvs")
# The default run's presets at 48 kHz, besides the example file.
SUBSET = ("00101", "00201", "00301")
# Preset name prefix: (the strongest line it reaches today, dBc, what beats).
KNOWN = {
    "00104": (-46.0, "the parametric equaliser's LF shelf (-69 dBc with it off)"),
    "00110": (-52.5, "the Bass EQ (-59 dBc with it off)"),
    "00102": (-58.0, "the block-split band 4/5 crossover at 385 Hz, -6 dBFS, under the preset's drive"),
    "00109": (-58.0, "the block-split band 4/5 crossover at 385 Hz, -6 dBFS, under the preset's drive"),
}


def crossover_centre():
    """Centre (geometric) of the default layout's band 3/4 crossover, Hz: the
    band edges lie a tenth of the way from band 3's centre up and a fifth of
    the way from band 4's centre down."""
    f3, f4 = 172.265625, 344.53125
    return math.sqrt((f3 + 0.1 * (f4 - f3)) * (f4 + 0.2 * (f3 - f4)))


FREQS = tuple(crossover_centre() * 2.0 ** (k / 3.0) for k in range(-3, 4))


def tones(path, rate):
    """Each of FREQS at each of LEVELS for SECONDS, one after the other."""
    parts = ["|sox -n -p synth %g sine %.4f gain %g" % (SECONDS, f, level) for level in LEVELS for f in FREQS]
    pb.sox(*parts, "-r", rate, "-c", 2, "-e", "floating-point", "-b", 32, path)


def lines(path):
    """[(freq, level, worst, at)]: the strongest line at f0 +- n x rate/2048 of
    each tone's last second (Blackman window, each line the power within 1 Hz
    of it) against the tone, dBc, as the held bass notes' are measured."""
    x, rate = pb.read_wav(path)
    seg = int(SECONDS * rate)
    out = []
    for i, (level, f0) in enumerate((l, f) for l in LEVELS for f in FREQS):
        power = pb.line_power(x[(i + 1) * seg - rate:(i + 1) * seg, 0], rate)
        worst, at = pb.block_rate_line(power, rate, f0)
        out.append((f0, level, worst, at))
    return out


def runs_compressor(text):
    return pb.value(text, "Multiband Compressor", "Enabled", "0") == "1"


def settings_table(work):
    """[(name, settings path or None for a preset, rates)] of the runs to make."""
    table = []
    for name, text in ALONE.items():
        path = os.path.join(work, name + ".kvs")
        with open(path, "w") as fh:
            fh.write(text)
        table.append((name, path, RATES))
    for preset in pb.presets_named([]):
        if runs_compressor(pb.preset_text(preset)) and (FULL or preset[:5] in SUBSET):
            table.append((preset[:-4], None, RATES if FULL else (48000,)))
    with open(EXAMPLE, encoding="utf-8") as fh:
        if runs_compressor(fh.read()):
            table.append(("example_fm_broadcast", EXAMPLE, RATES if FULL else (48000,)))
    return table


def run(work, name, settings, rate):
    src = os.path.join(work, "tones_%d.wav" % rate)
    dst = os.path.join(work, "%s_%d.wav" % (name, rate))
    pb.process(KELVORA, name + ".kvs" if settings is None else None, src, dst, settings)
    got = lines(dst)
    os.remove(dst)
    return name, rate, got


class CrossoverLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        for rate in RATES:
            tones(os.path.join(w, "tones_%d.wav" % rate), rate)
        jobs = [(name, path, r) for name, path, rates in settings_table(w) for r in rates]
        cls.got = {}
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for name, rate, got in pool.map(lambda j: run(w, *j), jobs):
                cls.got[(name, rate)] = got
        print("\nstrongest block-rate line, dBc (%s Hz at -40, then -6 dBFS)" %
              " ".join("%.0f" % f for f in FREQS))
        for (name, rate), got in sorted(cls.got.items()):
            print("%-40s %5d %7.1f | %s" % (name, rate, max(g[2] for g in got),
                                            " ".join("%6.1f" % g[2] for g in got)))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_the_table_covers_the_compressor_alone_and_presets(self):
        names = {name for name, _ in self.got}
        self.assertTrue(set(ALONE) <= names)
        self.assertIn("example_fm_broadcast", names)
        self.assertGreaterEqual(len(names), len(ALONE) + 1 + (16 if FULL else len(SUBSET)))

    def test_no_block_rate_lines_across_the_crossover(self):
        for (name, rate), got in sorted(self.got.items()):
            known = next((v for k, v in KNOWN.items() if name.startswith(k)), None)
            limit = known[0] if known else LIMIT
            for f0, level, worst, at in got:
                with self.subTest(setting=name, rate=rate, freq=round(f0, 1), level=level):
                    self.assertLessEqual(worst, limit, "line at %.1f Hz: %.1f dBc%s" %
                                         (at, worst, " (%s)" % known[1] if known else ""))

    def test_known_sources_are_still_needed(self):
        # A preset listed in KNOWN that no longer beats comes off the list.
        for k, (limit, why) in KNOWN.items():
            runs = [got for (name, _), got in self.got.items() if name.startswith(k)]
            if not runs:
                continue
            with self.subTest(preset=k):
                worst = max(max(g[2] for g in got) for got in runs)
                self.assertGreater(worst, LIMIT, "%s now meets %.0f dBc (%.1f): drop it from KNOWN" %
                                   (k, LIMIT, worst))


if __name__ == "__main__":
    KELVORA = sys.argv.pop(1)
    while len(sys.argv) > 1 and sys.argv[1] in ("--jobs", "--full"):
        if sys.argv[1] == "--jobs":
            JOBS = int(sys.argv[2])
            del sys.argv[1:3]
        else:
            FULL = True
            del sys.argv[1]
    unittest.main(verbosity=2)

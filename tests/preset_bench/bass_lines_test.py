#!/usr/bin/python3
"""Held bass notes through every factory preset, through the multiband
limiter alone and through the other block-wise stages of STAGES alone: 40, 60
and 80 Hz at -20 and -6 dBFS, at 32, 44.1 and 48 kHz.
The gain of a stage that works block by block must not beat with the block
grid: no line at f0 +- n x rate/2048 (n = 1..3) above -60 dBc. Harmonics are
printed, not judged.

Stages that still beat with the grid are listed in KNOWN with the figure they
reach today, so that they cannot get worse unnoticed and a mend shows up as a
figure to tighten.

  bass_lines_test.py path/to/kelvora [--jobs N]
"""
import concurrent.futures
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "preset_bench"))
import preset_bench as pb  # noqa: E402

KELVORA = None
# Program runs at a time.
JOBS = 4
RATES = (32000, 44100, 48000)
LIMIT = -60.0
# The multiband limiter alone, as the presets run it (its two lowest bands
# locked), and with its defaults.
ALONE = "[Multiband Compressor]\nEnabled=1\nBand 1+2 locking strength=1\n"
ALONE_DEFAULTS = "[Multiband Compressor]\nEnabled=1\n"
# Other stages that work block by block, each alone: the name a run goes by and
# its settings. Each is held to the limit like a preset.
STAGES = {
    "delossifier_alone": "[Delossifier]\nEnabled=1\nSpectral hole filler - Enabled=0\n",
    # The multiplex power controller, whose LF limiter pulls a -6 dBFS note
    # down; with the de-basser's pumping at 0 only the bass under its weighted
    # copy is scaled, and the copy stays in the output.
    "bs412_alone": "[BS412]\nEnabled=1\n",
    "bs412_alone_bass_only": "[BS412]\nEnabled=1\nDe-basser pumping vs. bass reduction=0\n",
    # The Bass EQ, whose bands lie 20 Hz apart: on a held note their gains
    # differ by up to 11 dB within the window's main lobe.
    "bass_eq_alone": "[Spectrum Bass Correction]\nEnabled=1\n",
}
# Preset name prefix: (the strongest line it reaches today, dBc, what beats).
KNOWN = {}


def run(kelvora, work, name, rate, settings=None):
    src = os.path.join(work, "bass_%d.wav" % rate)
    dst = os.path.join(work, "%s_%d.wav" % (name, rate))
    pb.process(kelvora, name + ".kvs" if settings is None else None, src, dst, settings)
    return name, rate, pb.bass_lines(dst)


class HeldBassNotes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        for rate in RATES:
            pb.bass_tones(os.path.join(w, "bass_%d.wav" % rate), rate)
        alone = os.path.join(w, "alone.kvs")
        defaults = os.path.join(w, "alone_defaults.kvs")
        with open(alone, "w") as fh:
            fh.write(ALONE)
        with open(defaults, "w") as fh:
            fh.write(ALONE_DEFAULTS)
        jobs = [(p[:-4], r, None) for p in pb.presets_named([]) for r in RATES]
        jobs += [("multiband_alone", r, alone) for r in RATES]
        jobs += [("multiband_alone_defaults", r, defaults) for r in RATES]
        for name, text in STAGES.items():
            path = os.path.join(w, name + ".kvs")
            with open(path, "w") as fh:
                fh.write(text)
            jobs += [(name, r, path) for r in RATES]
        cls.got = {}
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for name, rate, lines in pool.map(lambda j: run(KELVORA, w, *j), jobs):
                cls.got[(name, rate)] = lines
        print("\nstrongest block-rate line, dBc (40/60/80 Hz at -20, then -6 dBFS); harmonics 2 and 3, dBc")
        for (name, rate), lines in sorted(cls.got.items()):
            print("%-44s %5d %7.1f | %s | h2 %s | h3 %s" % (
                name, rate, max(l[2] for l in lines), " ".join("%6.1f" % l[2] for l in lines),
                " ".join("%4.0f" % l[4].get(2, float("nan")) for l in lines),
                " ".join("%4.0f" % l[4].get(3, float("nan")) for l in lines)))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_no_block_rate_lines_on_held_bass_notes(self):
        for (name, rate), lines in sorted(self.got.items()):
            known = next((v for k, v in KNOWN.items() if name.startswith(k)), None)
            limit = known[0] if known else LIMIT
            for freq, level, worst, at, _ in lines:
                with self.subTest(preset=name, rate=rate, freq=freq, level=level):
                    self.assertLessEqual(worst, limit, "line at %.1f Hz: %.1f dBc%s" %
                                         (at, worst, " (%s)" % known[1] if known else ""))

    def test_known_sources_are_still_needed(self):
        # A stage listed in KNOWN that no longer beats comes off the list.
        for k, (limit, why) in KNOWN.items():
            with self.subTest(preset=k):
                worst = max(max(l[2] for l in lines) for (name, _), lines in self.got.items() if name.startswith(k))
                self.assertGreater(worst, LIMIT, "%s now meets %.0f dBc (%.1f): drop it from KNOWN" %
                                   (k, LIMIT, worst))


if __name__ == "__main__":
    KELVORA = sys.argv.pop(1)
    if sys.argv[1:2] == ["--jobs"]:
        JOBS = int(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)

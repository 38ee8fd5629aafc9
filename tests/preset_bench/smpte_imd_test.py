#!/usr/bin/python3
"""Bass-modulated treble through every FM and AM factory preset: the SMPTE
intermodulation signal (60 Hz and 7 kHz, 4:1, -6 dBFS peak, sox) must come
out with no sideband at 7 kHz +- 60 and +- 120 Hz above -70 dBc: the bass
must not move the treble's gain or clip it with the bass peaks.

A preset whose bandwidth removes 7 kHz has its sidebands judged against the
input's 7 kHz instead.

  smpte_imd_test.py path/to/kelvora [--jobs N]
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
LIMIT = -70.0
OFFSETS = (-120.0, -60.0, 60.0, 120.0)


def tone_powers(path):
    """{f: power} at 7 kHz and its sidebands over 4-11 s of a file's left channel."""
    x, rate = pb.read_wav(path)
    power = pb.line_power(x[4 * rate:11 * rate, 0], rate)
    return {f: power(f) for f in [7000.0] + [7000.0 + d for d in OFFSETS]}


class SmpteIntermodulation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        src = os.path.join(w, "smpte.wav")
        pb.sox("-n", "-r", pb.RATE, "-b", 16, "-c", 2, src, "synth", 12, "sine", 60, "sine", 7000,
               "remix", "1v0.4,2v0.1", "1v0.4,2v0.1")
        cls.input = tone_powers(src)
        presets = [p for p in pb.presets_named([]) if p[:3] in ("001", "002")]

        def run(preset):
            dst = os.path.join(w, preset + ".wav")
            pb.process(KELVORA, preset, src, dst)
            got = tone_powers(dst)
            os.remove(dst)
            return preset, got

        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            cls.got = dict(pool.map(run, presets))
        print("\n7 kHz - 120, - 60, + 60, + 120 Hz, dBc")
        for preset, got in sorted(cls.got.items()):
            print("%-40s %s" % (preset, " ".join("%7.1f" % v for v in cls.sidebands(got))))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def sidebands(cls, got):
        # Against the output's 7 kHz, or the input's where the preset's
        # bandwidth took it out (more than 40 dB down).
        ref = got[7000.0] if got[7000.0] > 1e-4 * cls.input[7000.0] else cls.input[7000.0]
        return [10 * math.log10(max(got[7000.0 + d] / ref, 1e-30)) for d in OFFSETS]

    def test_the_presets_are_there(self):
        self.assertTrue(any(p.startswith("001") for p in self.got))
        self.assertTrue(any(p.startswith("002") for p in self.got))

    def test_bass_does_not_modulate_the_treble(self):
        for preset, got in sorted(self.got.items()):
            for d, v in zip(OFFSETS, self.sidebands(got)):
                with self.subTest(preset=preset, sideband=d):
                    self.assertLessEqual(v, LIMIT)


if __name__ == "__main__":
    KELVORA = sys.argv.pop(1)
    if sys.argv[1:2] == ["--jobs"]:
        JOBS = int(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)

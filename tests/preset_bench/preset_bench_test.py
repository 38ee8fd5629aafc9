#!/usr/bin/python3
"""The factory presets against what their descriptions say, on the bench's
programme of real recordings (tools/preset_bench/preset_bench.py).

  preset_bench_test.py path/to/kelvora [--jobs N]
"""
import itertools
import os
import re
import statistics
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "preset_bench"))
import preset_bench as pb  # noqa: E402

KELVORA = None
# Program runs at a time.
JOBS = 4

# How far a fresh run may stray from the figures a description states (they are
# written rounded, from the same programme).
TOLERANCE = {"I": 0.5, "LRA": 1.0, "TP": 0.5, "MPX": 0.2}


def description(preset):
    return pb.value(pb.preset_text(preset), "Preset info", "Description", "")


def promises_steady_bass(preset):
    return "steady bass" in description(preset).lower()


class FactoryPresets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.presets = pb.presets_named([])
        cls.work = tempfile.TemporaryDirectory()
        # A missing recording raises pb.Missing, naming its Debian package.
        # Held bass notes only through the presets that promise steady bass
        # (the held-bass test takes every preset through them at three rates).
        cls.got = pb.measure(KELVORA, cls.presets, cls.work.name, jobs=JOBS, bass_for=promises_steady_bass)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_descriptions_state_their_measured_figures(self):
        for p in self.presets:
            with self.subTest(preset=p):
                stated = pb.stated_figures(p)
                self.assertIsNotNone(stated, "no measured figures in: " + description(p))
                r = self.got[p]
                for key, want in zip(("I", "LRA", "TP", "MPX"), stated):
                    if key == "MPX":
                        if r["MPX"] is None:
                            self.assertIsNone(want, "MPX power stated for a preset without FM")
                            continue
                        self.assertIsNotNone(want, "an FM preset states its MPX power")
                    self.assertLessEqual(abs(r[key] - want), TOLERANCE[key],
                                         "%s: stated %s, measured %.2f (%s)" %
                                         (key, want, r[key], pb.figures_clause(r)))

    def test_loudness_named_presets_land_where_they_say(self):
        named = [p for p in self.presets if pb.named_target(p) is not None]
        self.assertGreaterEqual(len(named), 8)
        for p in named:
            with self.subTest(preset=p):
                claim = pb.loudness_claim(p)
                self.assertIsNotNone(claim, "states no loudness for programme at any level: " + description(p))
                target, within = claim
                self.assertEqual(target, pb.named_target(p))
                items = self.got[p]["items"]
                self.assertEqual(len(items), 7)
                for name, got in items.items():
                    self.assertLessEqual(abs(got - target), within,
                                         "%s comes out at %.1f LUFS, not within %.1f LU of %.0f" %
                                         (name, got, within, target))
                ceiling = re.search(r"true peaks under (-\d+) dBTP", description(p))
                self.assertIsNotNone(ceiling)
                self.assertLess(self.got[p]["TP"], float(ceiling.group(1)))

    def test_every_pair_differs_by_an_audible_figure(self):
        # The defaults leave the programme as it is, and so do the restoration
        # presets on programme without damage to repair: their figures are the
        # input's, so they are compared only with the presets that process.
        untouched = [p for p in self.presets if pb.difference(self.got[p], self.got[""]) is None]
        self.assertEqual([p[:5] for p in untouched], ["00001", "00002", "00003", "00601", "00602", "00603"])
        for a, b in itertools.combinations(self.presets, 2):
            if a in untouched and b in untouched:
                continue
            with self.subTest(a=a, b=b):
                ra, rb = self.got[a], self.got[b]
                self.assertIsNotNone(pb.difference(ra, rb),
                                     "alike: %s against %s" % (pb.figures_clause(ra), pb.figures_clause(rb)))

    def test_promised_character_is_measurable(self):
        inp = self.got[""]
        fm = [p for p in self.presets if pb.is_fm(p)]
        fm_brightness = statistics.median(pb.brightness(self.got[p]["bands"]) for p in fm)
        promised = {"bright": 0, "dense": 0, "steady bass": 0}
        for p in self.presets:
            text = description(p).lower()
            r = self.got[p]
            with self.subTest(preset=p):
                if "bright" in text:
                    promised["bright"] += 1
                    # The FM chain's pre-emphasised limiting takes treble from
                    # every FM preset; a bright one keeps more than the others.
                    peers = fm_brightness if pb.is_fm(p) else pb.brightness(inp["bands"])
                    self.assertGreaterEqual(pb.brightness(r["bands"]) - peers, 1.0)
                if "dense" in text:
                    promised["dense"] += 1
                    self.assertLessEqual(r["crest"] - inp["crest"], -1.0, "crest factor against the input's")
                if promises_steady_bass(p):
                    promised["steady bass"] += 1
                    self.assertLessEqual(r["bass"], -60.0, "block-rate line of held bass notes, dBc")
        self.assertTrue(promised["bright"] and promised["dense"], promised)


if __name__ == "__main__":
    KELVORA = sys.argv.pop(1)
    if sys.argv[1:2] == ["--jobs"]:
        JOBS = int(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)

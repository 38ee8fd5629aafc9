#!/usr/bin/python3
"""The presets named by a loudness, and those that promise quiet passages
stay quiet, on ordinary programme, judged by ffmpeg's ebur128 filter.

Programme (tools/preset_bench, 20 s items, each run from the program's
start): three kinds of music from the installed recordings (rock, ambient,
electronic), speech (synthesised presenters and a recorded voice), and a mix
of music fed steady and stepped (its second half 20 dB down) at -35, -23 and
-12 LUFS.

- A preset named by a loudness lands within 1 LU of it, integrated over its
  output after the first 3 s, on every item.
- A preset that says quiet passages stay quiet lifts the quiet half of the
  stepped item (led in by its own end, so that the levelling has settled)
  10 s after the step, against its gain over the 4 s before it, by at most
  the figure its description states ("rises by at most N dB"; half the step
  where it states none).

  loudness_targets_test.py path/to/kelvora [--jobs N]
"""
import concurrent.futures
import math
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "preset_bench"))
import preset_bench as pb  # noqa: E402

import numpy as np  # noqa: E402

KELVORA = None
JOBS = 4
WITHIN = 1.0          # LU of the named loudness
SKIP = 3.0            # seconds of each output left out of its loudness
STEP_DB = 20.0        # the stepped items' drop
RISE_LIMIT = STEP_DB / 2.0
MUSIC = ("rock", "ambient", "electronic")
QUIET_WORDS = ("quiet passages stay quiet", "quiet scenes stay quiet")

RISE_CLAIM = re.compile(r"20 dB down rises by at most (\d+(?:\.\d)?) dB")


def description(preset):
    return pb.value(pb.preset_text(preset), "Preset info", "Description", "")


def rise_limit(preset):
    m = RISE_CLAIM.search(description(preset))
    return float(m.group(1)) if m else RISE_LIMIT


def quiet_promised(preset):
    text = description(preset).lower()
    return any(w in text for w in QUIET_WORDS)


def scaled(work, src, name, lufs):
    dst = os.path.join(work, name + ".wav")
    pb.sox(src, dst, "gain", "%.2f" % (lufs - pb.ebur128(src, peak=False)["I"]))
    return dst


def rms_db(x):
    return 10 * math.log10(max(float(np.mean(x * x)), 1e-30))


def quiet_rise(src, out, seconds, lead):
    """Gain (dB) of the window 9.6-10 s after the step over the gain of the 4 s before it."""
    x, rate = pb.read_wav(src)
    y, _ = pb.read_wav(out)
    step = int((lead + seconds / 2.0) * rate)

    def gain(a, b):
        return rms_db(y[a:b]) - rms_db(x[a:b])
    return gain(step + int(9.6 * rate), step + int(10.0 * rate)) - gain(step - 4 * rate, step)


class LoudnessTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        w = cls.work
        items, _ = pb.make_programme(w)
        # The mix: music of each kind and speech in turns, 5 s each.
        parts = []
        for k in MUSIC + ("speech",):
            part = os.path.join(w, "part_" + k + ".wav")
            pb.sox(items[k], part, "trim", 0, 5)
            parts.append(part)
        mix = os.path.join(w, "mix.wav")
        pb.sox(*parts, mix)
        half = pb.SECONDS / 2.0
        quiet_half = os.path.join(w, "mix_quiet.wav")
        pb.sox(mix, quiet_half, "trim", half, "gain", -STEP_DB)
        loud_half = os.path.join(w, "mix_loud.wav")
        pb.sox(mix, loud_half, "trim", 0, half)
        stepped = os.path.join(w, "stepped.wav")
        pb.sox(loud_half, quiet_half, stepped)
        cls.inputs = {k: items[k] for k in MUSIC + ("speech",)}
        for lufs in (-35, -23, -12):
            cls.inputs["steady%d" % lufs] = scaled(w, mix, "steady%d" % lufs, lufs)
            cls.inputs["stepped%d" % lufs] = scaled(w, stepped, "stepped%d" % lufs, lufs)
        # Its loud half at -12 LUFS, so that the quiet half (about -32 LUFS)
        # is ordinary quiet programme, not only what lies below a gate.
        cls.step_input = pb.led_in(w, scaled(w, stepped, "step_quiet", -12), "step_led.wav")

        presets = pb.presets_named([])
        cls.named = [p for p in presets if pb.named_target(p) is not None]
        cls.quiet = [p for p in presets if quiet_promised(p)]
        jobs = [(p, k, src) for p in cls.named for k, src in cls.inputs.items()]
        jobs += [(p, "step", cls.step_input) for p in cls.quiet]

        def run(job):
            preset, item, src = job
            own = tempfile.mkdtemp(dir=w)
            try:
                out = os.path.join(own, "out.wav")
                pb.process(KELVORA, preset, src, out)
                if item == "step":
                    return preset, item, quiet_rise(src, out, pb.SECONDS, pb.LEAD_SECONDS)
                return preset, item, pb.ebur128(out, skip=SKIP)
            finally:
                shutil.rmtree(own)

        cls.got = {}
        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for preset, item, r in pool.map(run, jobs):
                cls.got[(preset, item)] = r
        print("\nintegrated loudness after %g s, LUFS (loudness range LU, true peak dBTP)" % SKIP)
        for p in cls.named:
            print("%-40s %4.0f  %s" % (p[:-4], pb.named_target(p), "  ".join(
                "%s %.1f (%.1f, %.1f)" % (k, cls.got[(p, k)]["I"], cls.got[(p, k)]["LRA"], cls.got[(p, k)]["TP"])
                for k in cls.inputs)))
        for p in cls.named:
            print("%-40s worst %.1f LU" % (p[:-4], max(abs(cls.got[(p, k)]["I"] - pb.named_target(p))
                                                     for k in cls.inputs)))
        print("quiet half's rise 10 s after a %g dB step, dB (the description's figure)" % STEP_DB)
        for p in cls.quiet:
            print("%-40s %5.1f (%g)" % (p[:-4], cls.got[(p, "step")], rise_limit(p)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def distance(self, preset, item):
        return abs(self.got[(preset, item)]["I"] - pb.named_target(preset))

    def test_named_loudness_is_met_on_every_item(self):
        self.assertGreaterEqual(len(self.named), 8)
        for p in self.named:
            for item in self.inputs:
                with self.subTest(preset=p[:-4], item=item):
                    self.assertLessEqual(self.distance(p, item), WITHIN,
                                         "%.1f LUFS" % self.got[(p, item)]["I"])

    def test_quiet_passages_stay_quiet(self):
        self.assertTrue(self.quiet)
        # Each description that promises it states its figure.
        for p in self.quiet:
            with self.subTest(preset=p[:-4]):
                self.assertIsNotNone(RISE_CLAIM.search(description(p)), "no figure for the quiet passages")
        for p in self.quiet:
            with self.subTest(preset=p[:-4]):
                self.assertLessEqual(self.got[(p, "step")], rise_limit(p))


if __name__ == "__main__":
    pb.test_main(sys.modules[__name__])

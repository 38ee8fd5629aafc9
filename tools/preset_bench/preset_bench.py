#!/usr/bin/python3
"""Tuning bench of the factory presets (not part of make test).

Runs every factory preset (or those named) over a programme set that sox
makes - pop, rock and classical-like music, talk, a passage with a 20 dB level
step - and prints one table. The talk is real synthesised speech (two voices
taking turns) when flite is installed (scripts/install-deps),
else a buzz at a voice's pitch through two formants:

  I, LRA, TP, SP   integrated loudness (LUFS), loudness range (LU), true peak
                   (dBTP) and sample peak (dBFS) of the whole output, from
                   ffmpeg's ebur128 filter
  inLRA            loudness range of the input set, for comparison
  MPX              the highest multiplex power over every 60 s window (dB
                   against the 19 kHz-deviation reference; the limit is 0),
                   for presets with BS.412 on
  THD+N            of a 1 kHz tone at -20 dBFS, 20 Hz-20 kHz (numpy notch), %
  spread           the loudness spread (LU) of one piece fed at -35, -23 and
                   -12 LUFS (each after 30 s of the piece that are not measured)

  tools/preset_bench/preset_bench.py [--build build] [--seconds 120] [--jobs 4] [name-part...]
"""
import argparse
import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 48000
# The level runs start with this much of the piece before it, left out of the
# measure, so that the AGC has reached the level it rides (a station's
# processing runs on and never starts from silence).
SETTLE = 30.0
REFERENCE_RMS = 5869.854 / 32768.0  # 19 kHz of 75 kHz deviation
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sox(*args):
    run(["sox", "-R"] + [str(a) for a in args])


# What the two presenters say, in turns; repeated until the item is long enough.
TALK = [
    ("slt", "Good morning, it is eight o'clock, and here is the news. The city council met late last night "
            "and agreed to rebuild the old bridge over the river before the winter."),
    ("rms", "Thank you. Traffic first: the ring road is slow in both directions after an accident near the "
            "harbour, so leave a little earlier if you can."),
    ("slt", "The weather stays dry this morning, with sunny spells and a light wind from the west. Later "
            "today clouds will gather, and there may be some rain by the evening."),
    ("rms", "In sport, the home team won their third game in a row on Saturday, two goals to one, in front "
            "of a full stadium."),
    ("slt", "And finally, a small library in the north of the country has found a letter that was lost for "
            "almost a hundred years, hidden inside the cover of an old atlas."),
]


def make_speech(work, seconds, path, fmt):
    """Two synthesised voices taking turns with short pauses; False without flite."""
    if shutil.which("flite") is None:
        return False
    turns = []
    for i, (voice, text) in enumerate(TALK):
        raw = os.path.join(work, "turn%d_raw.wav" % i)
        run(["flite", "-voice", voice, "-t", text, "-o", raw])
        turn = os.path.join(work, "turn%d.wav" % i)
        # 48 kHz stereo, each turn followed by a breath's pause.
        sox(raw, *fmt, turn, "pad", 0, 0.6)
        turns.append(turn)
    once = os.path.join(work, "talk_once.wav")
    sox(*turns, once)
    length = float(subprocess.run(["soxi", "-D", once], capture_output=True, text=True, check=True).stdout)
    sox(once, path, "repeat", int(seconds / length) + 1, "trim", 0, seconds, "norm", -6)
    return True


def make_programme(work, seconds):
    """The programme items, each `seconds` long, 48 kHz stereo float."""
    f = ["-r", RATE, "-c", 2, "-e", "floating-point", "-b", 32]
    items = {}
    # Pop: plucked chords over a kick-like low tone and noise hats.
    notes = ["C4 E4 G4", "A3 C4 E4", "F3 A3 C4", "G3 B3 D4"]
    parts = []
    for i, chord in enumerate(notes):
        p = os.path.join(work, "pop%d.wav" % i)
        synth = []
        for n in chord.split():
            synth += ["pluck", n]
        sox("-n", *f, p, "synth", 1, *synth, "fade", 0, 1, 0.6)
        parts.append(p)
    sox(*parts, os.path.join(work, "chords.wav"), "repeat", int(seconds / 4))
    sox("-n", *f, os.path.join(work, "kick.wav"), "synth", 0.5, "sine", "60-40", "fade", 0, 0.5, 0.4,
        "repeat", int(seconds * 2))
    sox("-n", *f, os.path.join(work, "hats.wav"), "synth", 0.25, "whitenoise", "highpass", 6000,
        "fade", 0, 0.25, 0.2, "vol", 0.3, "repeat", int(seconds * 4))
    items["pop"] = os.path.join(work, "pop.wav")
    sox("-m", os.path.join(work, "chords.wav"), os.path.join(work, "kick.wav"), os.path.join(work, "hats.wav"),
        items["pop"], "trim", 0, seconds, "norm", -3)
    # Rock: overdriven sawtooth power chords over pink noise.
    items["rock"] = os.path.join(work, "rock.wav")
    sox("-n", *f, items["rock"], "synth", seconds, "sawtooth", 82.4, "sawtooth", 123.5, "overdrive", 20,
        "synth", seconds, "pinknoise", "mix", "tremolo", 2, 30, "norm", -3)
    # Classical: a soft chord with slow swells from quiet to loud.
    items["classical"] = os.path.join(work, "classical.wav")
    sox("-n", *f, items["classical"], "synth", seconds, "sine", 261.6, "sine", 329.6, "synth", seconds,
        "sine", "mix", 392, "tremolo", 0.05, 90, "norm", -6)
    items["talk"] = os.path.join(work, "talk.wav")
    if not make_speech(work, seconds, items["talk"], f):
        # Talk stand-in: a buzz at a voice's pitch through two formants, gated at a syllable rate.
        sox("-n", *f, items["talk"], "synth", seconds, "sawtooth", "110-140", "bandpass", 700, 300,
            "bandpass", 1200, 600, "tremolo", 4, 100, "tremolo", 0.3, 60, "norm", -6)
    # Level step: the pop item, its second half 20 dB down.
    half = seconds / 2.0
    sox(items["pop"], os.path.join(work, "a.wav"), "trim", 0, half)
    sox(items["pop"], os.path.join(work, "b.wav"), "trim", half, "gain", -20)
    items["step"] = os.path.join(work, "step.wav")
    sox(os.path.join(work, "a.wav"), os.path.join(work, "b.wav"), items["step"])
    all_items = os.path.join(work, "set.wav")
    sox(*[items[k] for k in ("pop", "rock", "classical", "talk", "step")], all_items)
    return items, all_items


def ebur128(path, skip=0.0):
    text = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-ss", str(skip), "-i", path, "-af",
                           "ebur128=peak=true+sample", "-f", "null", "-"],
                          capture_output=True, text=True).stderr
    text = text[text.rfind("Summary:"):]
    out = {}
    for key, name in (("I", "I:"), ("LRA", "LRA:")):
        m = re.search(re.escape(name) + r"\s+(-?[\d.]+|-inf)", text)
        out[key] = float(m.group(1)) if m else float("nan")
    peaks = re.findall(r"Peak:\s+(-?[\d.]+|-inf)", text)
    out["SP"] = float(peaks[0]) if len(peaks) > 0 else float("nan")
    out["TP"] = float(peaks[1]) if len(peaks) > 1 else float("nan")
    return out


def read_wav(path):
    with open(path, "rb") as fh:
        data = fh.read()
    at = data.find(b"data")
    while at >= 0:
        size = int.from_bytes(data[at + 4:at + 8], "little")
        body = data[at + 8:at + 8 + size]
        return np.frombuffer(body[:len(body) // 8 * 8], dtype="<f4").reshape(-1, 2).astype(np.float64)
    raise RuntimeError("no data in " + path)


def mpx_power_max(path):
    """Highest 60 s multiplex power (dB re the reference) of a flat output, after 50 us pre-emphasis."""
    x = read_wav(path)
    # 50 us pre-emphasis with the network's own response, 1 + j w tau, by FFT
    # in overlapping blocks (each block's edges are left out).
    y = np.empty_like(x)
    size, edge = 1 << 20, 8192
    w = 2 * np.pi * np.fft.rfftfreq(size, 1.0 / RATE) * 50e-6
    response = (1 + 1j * w)[:, None]
    start = 0
    while start < len(x):
        lo = max(0, start - edge)
        block = x[lo:lo + size]
        n = len(block)
        spec = np.fft.rfft(block, n=size, axis=0) * response
        out = np.fft.irfft(spec, n=size, axis=0)[:n]
        keep = min(size - 2 * edge, len(x) - start)
        y[start:start + keep] = out[start - lo:start - lo + keep]
        start += keep
    mid = (y[:, 0] + y[:, 1]) / 2.0
    side = (y[:, 0] - y[:, 1]) * 0.35355338
    p = mid * mid + side * side
    win = 60 * RATE
    if len(p) < win:
        return 10 * math.log10(np.mean(p) / REFERENCE_RMS ** 2)
    c = np.concatenate([[0.0], np.cumsum(p)])
    step = RATE
    means = [(c[s + win] - c[s]) / win for s in range(0, len(p) - win + 1, step)]
    return 10 * math.log10(max(means) / REFERENCE_RMS ** 2)


def thd_n(path):
    x = read_wav(path)[:, 0]
    x = x[len(x) // 2:]
    n = len(x)
    w = np.hanning(n)
    spec = np.abs(np.fft.rfft(x * w)) ** 2
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    band = (freqs >= 20) & (freqs <= 20000)
    notch = np.abs(freqs - 1000) <= 20
    total = spec[band].sum()
    rest = spec[band & ~notch].sum()
    return 100 * math.sqrt(rest / total) if total > 0 else float("nan")


def process(kelvora, preset, src, dst):
    subprocess.run([kelvora, "-q", "-p", "all/" + preset, src, dst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def bench_one(kelvora, preset, work, items, all_items, levels, tone):
    own = tempfile.mkdtemp(dir=work)
    out = os.path.join(own, "set.wav")
    process(kelvora, preset, all_items, out)
    r = ebur128(out)
    text = open(os.path.join(ROOT, "data", "presets", preset), encoding="utf-8").read()
    r["MPX"] = mpx_power_max(out) if re.search(r"\[BS412\]\nEnabled=1", text) else None
    t = os.path.join(own, "tone.wav")
    process(kelvora, preset, tone, t)
    r["THD"] = thd_n(t)
    got = []
    for lv in levels:
        o = os.path.join(own, "lv.wav")
        process(kelvora, preset, lv, o)
        got.append(ebur128(o, SETTLE)["I"])
    r["spread"] = max(got) - min(got)
    return preset, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    kelvora = os.path.join(a.build, "bin", "kelvora")
    presets = sorted(p for p in os.listdir(os.path.join(ROOT, "data", "presets")) if p.endswith(".kvs"))
    if a.names:
        presets = [p for p in presets if any(n in p for n in a.names)]
    with tempfile.TemporaryDirectory() as work:
        items, all_items = make_programme(work, a.seconds)
        # One piece at three input loudnesses.
        levels = []
        base = ebur128(items["pop"])["I"]
        for target in (-35, -23, -12):
            p = os.path.join(work, "pop%d.wav" % -target)
            lead = os.path.join(work, "lead.wav")
            sox(items["pop"], lead, "trim", 0, SETTLE)
            sox(lead, items["pop"], p, "gain", target - base)
            levels.append(p)
        tone = os.path.join(work, "tone.wav")
        sox("-n", "-r", RATE, "-c", 2, "-e", "floating-point", "-b", 32, tone, "synth", 10, "sine", 1000,
            "gain", -20)
        inp = ebur128(all_items)
        print("input set: I %.1f LUFS, LRA %.1f LU, TP %.1f dBTP (%d s per item)" %
              (inp["I"], inp["LRA"], inp["TP"], a.seconds))
        print("%-42s %7s %6s %6s %6s %6s %7s %6s" % ("preset", "I", "LRA", "TP", "SP", "MPX", "THD+N%", "spread"))
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            futures = [pool.submit(bench_one, kelvora, p, work, items, all_items, levels, tone) for p in presets]
            for fut in futures:
                p, r = fut.result()
                mpx = "%6.2f" % r["MPX"] if r["MPX"] is not None else "     -"
                print("%-42s %7.1f %6.1f %6.1f %6.1f %s %7.3f %6.2f" %
                      (p[:-4], r["I"], r["LRA"], r["TP"], r["SP"], mpx, r["THD"], r["spread"]), flush=True)


if __name__ == "__main__":
    main()

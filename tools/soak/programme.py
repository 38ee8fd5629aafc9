#!/usr/bin/env python3
"""Builds the soak run's programme loop: speech (flite) and music-like
passages (sox: plucked chords over a bass line with a beat), with silences and
level steps, as raw 48 kHz 16-bit stereo, and a manifest of its segments.
Usage: programme.py OUTDIR   (writes OUTDIR/programme.raw, OUTDIR/programme.json)"""
import json
import os
import subprocess
import sys
import tempfile

RATE = 48000
FRAME = 4  # 16-bit stereo

SPEECH = [
    "Good evening, and welcome to the late programme. The news is at the top of the hour.",
    "Traffic and travel: the ring road is clear in both directions, and the trains run to time tonight.",
    "Here is the weather. A cold night with a light frost inland, and a bright but breezy start tomorrow.",
    "You are listening to the evening show. Stay with us for more music after the break.",
]

# Chord roots in semitones from A 440 and the chord's intervals.
CHORDS = [(-9, (0, 4, 7, 12)), (-4, (0, 3, 7, 10)), (-2, (0, 4, 7, 11)), (-7, (0, 4, 7, 12)),
          (-9, (0, 3, 7, 12)), (-5, (0, 4, 7, 10)), (-12, (0, 4, 7, 12)), (-2, (0, 3, 7, 10))]


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def to_raw(src, dst, gain_db):
    run(["sox", src, "-t", "raw", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer", dst,
         "gain", "-n", str(gain_db)])


def music(work, seconds, seed):
    """A music-like passage: two-second plucked chords with a bass note and a
    noise hit on every beat, mixed and normalised."""
    parts = []
    for k in range(int(seconds // 2)):
        root, intervals = CHORDS[(k + seed) % len(CHORDS)]
        tones = []
        for i in intervals:
            tones += ["pluck", "%%%d" % (root + i)]
        chord = os.path.join(work, "c%d_%d.wav" % (seed, k))
        run(["sox", "-n", "-r", str(RATE), "-c", "5", "-b", "16", chord, "synth", "2"] + tones +
            ["pluck", "%%%d" % (root - 24), "remix", "1-5", "1-5", "tremolo", "4", "40", "gain", "-n", "-6"])
        beat = os.path.join(work, "b%d_%d.wav" % (seed, k))
        run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", beat, "synth", "0.08", "pinknoise",
             "fade", "0", "0.08", "0.07", "pad", "0", "0.42", "repeat", "3", "gain", "-n", "-12"])
        mixed = os.path.join(work, "m%d_%d.wav" % (seed, k))
        run(["sox", "-m", chord, beat, mixed])
        parts.append(mixed)
    out = os.path.join(work, "music%d.wav" % seed)
    run(["sox"] + parts + [out, "reverb", "30", "gain", "-n"])
    return out


def speech(work, index):
    wav = os.path.join(work, "s%d.wav" % index)
    run(["flite", "-t", " ".join(SPEECH[index:] + SPEECH[:index]), "-o", wav])
    out = os.path.join(work, "speech%d.wav" % index)
    run(["sox", wav, "-r", str(RATE), "-c", "2", out, "gain", "-n"])
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    segments = []
    with tempfile.TemporaryDirectory() as work:
        # (kind, source, level in dB below full scale for its peak)
        plan = [("music", music(work, 60, 0), -3), ("speech", speech(work, 0), -6),
                ("silence", 4.0, None), ("music", music(work, 40, 3), -18),  # a 15 dB step down
                ("speech", speech(work, 1), -20), ("music", music(work, 30, 5), -1),  # and back up
                ("silence", 2.0, None), ("speech", speech(work, 2), -3), ("music", music(work, 50, 6), -8),
                ("silence", 6.0, None), ("speech", speech(work, 3), -10)]
        frames = 0
        with open(os.path.join(outdir, "programme.raw.part"), "wb") as out:
            for n, (kind, source, level) in enumerate(plan):
                if kind == "silence":
                    count = int(source * RATE)
                    out.write(bytes(count * FRAME))
                else:
                    raw = os.path.join(work, "seg%d.raw" % n)
                    to_raw(source, raw, level)
                    with open(raw, "rb") as f:
                        data = f.read()
                    count = len(data) // FRAME
                    out.write(data[:count * FRAME])
                segments.append({"kind": kind, "start": frames / RATE, "end": (frames + count) / RATE,
                                 "peak_db": level})
                frames += count
    os.replace(os.path.join(outdir, "programme.raw.part"), os.path.join(outdir, "programme.raw"))
    with open(os.path.join(outdir, "programme.json"), "w") as f:
        json.dump({"rate": RATE, "channels": 2, "bits": 16, "seconds": frames / RATE, "segments": segments}, f,
                  indent=1)
    print("programme: %.1f s in %d segments" % (frames / RATE, len(segments)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

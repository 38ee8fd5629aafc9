#!/usr/bin/env python3
"""Builds the soak run's programme loop: recorded music from Debian's data
packages (rock, ambient orchestral, a tracker tune), recorded voice, speech
(flite) and music-like passages (sox: plucked chords over a bass line with a
beat), with silences and level steps, as raw 48 kHz 16-bit stereo, and a
manifest of its segments. A missing recording stops it with the package name.
Usage: programme.py OUTDIR   (writes OUTDIR/programme.raw, OUTDIR/programme.json)"""
import json
import os
import subprocess
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import audioop  # noqa: E402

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


# (Debian package, file, start and length in seconds); scripts/install-deps
# installs them, all freely redistributable.
RECORDINGS = [
    ("fretsonfire-songs-muldjord", "/usr/share/games/fretsonfire/data/songs/muldjord/armygeddon/song.ogg", 30, 90),
    ("singularity-music", "/usr/share/games/singularity/music/A New Journey.ogg", 60, 90),
    ("tomatoes-data", "/usr/share/tomatoes/music/IHaveNoTomatoes.it", 20, 60),
]
VOICE = ("alsa-utils", ["/usr/share/sounds/alsa/%s.wav" % n for n in
                        ("Front_Left", "Front_Center", "Front_Right", "Rear_Left", "Rear_Right")])


def require():
    gone = ["%s (Debian package %s)" % (path, package) for package, path, _, _ in RECORDINGS
            if not os.path.isfile(path)]
    gone += ["%s (Debian package %s)" % (path, VOICE[0]) for path in VOICE[1] if not os.path.isfile(path)]
    if gone:
        raise SystemExit("missing: " + "; ".join(gone) + "; scripts/install-deps installs them")


def recording(work, index):
    _, path, start, seconds = RECORDINGS[index]
    out = os.path.join(work, "rec%d.wav" % index)
    run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", str(start), "-t", str(seconds), "-i", path,
         "-ar", str(RATE), "-ac", "2", "-c:a", "pcm_s16le", out])
    return out


def voice(work):
    out = os.path.join(work, "voice.wav")
    parts = []
    for n, path in enumerate(VOICE[1]):
        part = os.path.join(work, "v%d.wav" % n)
        run(["sox", path, "-r", str(RATE), "-c", "2", "-b", "16", part, "pad", "0", "0.6"])
        parts.append(part)
    run(["sox"] + parts + [out, "gain", "-n"])
    return out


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


def quiet_stretches(path, block=RATE // 20, threshold_db=-60.0, shortest=0.4):
    """Stretches of the built loop that are silent by the soak check's measure
    (50 ms blocks below -60 dBFS RMS), recordings' own pauses among them."""
    threshold = 32768 * 10 ** (threshold_db / 20)
    out, start, n = [], None, 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(block * FRAME)
            if len(chunk) < block * FRAME:
                break
            if audioop.rms(chunk, 2) < threshold:
                start = n if start is None else start
            else:
                if start is not None and (n - start) * block / RATE >= shortest:
                    out.append((start * block / RATE, n * block / RATE))
                start = None
            n += 1
    if start is not None and (n - start) * block / RATE >= shortest:
        out.append((start * block / RATE, n * block / RATE))
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    outdir = sys.argv[1]
    require()
    os.makedirs(outdir, exist_ok=True)
    segments = []
    with tempfile.TemporaryDirectory() as work:
        # (kind, source, level in dB below full scale for its peak)
        plan = [("music", music(work, 60, 0), -3), ("speech", speech(work, 0), -6),
                ("silence", 4.0, None), ("music", music(work, 40, 3), -18),  # a 15 dB step down
                ("speech", speech(work, 1), -20), ("music", music(work, 30, 5), -1),  # and back up
                ("silence", 2.0, None), ("speech", speech(work, 2), -3), ("music", music(work, 50, 6), -8),
                ("silence", 6.0, None), ("speech", speech(work, 3), -10),
                ("recording", recording(work, 0), -1), ("voice", voice(work), -6),
                ("recording", recording(work, 1), -14),  # a quiet passage after loud rock
                ("silence", 3.0, None), ("recording", recording(work, 2), -4), ("voice", voice(work), -20)]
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
    # The pauses inside recordings and speech count as the programme's own
    # silences, like the silent segments between items.
    planned = [(x["start"], x["end"]) for x in segments if x["kind"] == "silence"]
    for a, b in quiet_stretches(os.path.join(outdir, "programme.raw.part")):
        if not any(a >= x - 0.05 and b <= y + 0.05 for x, y in planned):
            segments.append({"kind": "silence", "start": a, "end": b, "peak_db": None, "within": True})
    os.replace(os.path.join(outdir, "programme.raw.part"), os.path.join(outdir, "programme.raw"))
    with open(os.path.join(outdir, "programme.json"), "w") as f:
        json.dump({"rate": RATE, "channels": 2, "bits": 16, "seconds": frames / RATE, "segments": segments}, f,
                  indent=1)
    print("programme: %.1f s in %d segments" % (frames / RATE, len(segments)), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

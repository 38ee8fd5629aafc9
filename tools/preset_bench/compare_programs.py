#!/usr/bin/python3
"""The preset bench's figures of two builds of the program, side by side.

Runs every factory preset (or those named) over the bench set (preset_bench.py)
through two programs, a build under test and a reference build, and compares
the figures of the two outputs: integrated loudness (LUFS), loudness range
(LU) and true peak (dBTP), measured by libebur128 itself (to the hundredth,
where the bench's table rounds to tenths), and for the FM presets the
highest multiplex power of the bench (dB). It prints each preset's figures
of the build under test with the differences, and the peak sample
difference of the two outputs (dB of full scale).

  tools/preset_bench/compare_programs.py --program PATH --reference PATH
                                         [--jobs 4] [--within 0.05] [name-part...]

The exit status is 1 when the loudness, the true peak or the multiplex power
of any preset differs by more than --within (the loudness range is shown).
A program path may be a script that starts the program (as an emulator's
run/kelvora of a cross build does).
"""
import argparse
import concurrent.futures
import ctypes
import ctypes.util
import math
import os
import shutil
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import preset_bench as bench  # noqa: E402

# libebur128's modes: integrated loudness, loudness range and true peak.
MODE_I, MODE_LRA, MODE_TRUE_PEAK = 5, 11, 49


def load_ebur128():
    name = ctypes.util.find_library("ebur128")
    if not name:
        raise bench.Missing("missing: libebur128 (Debian package libebur128-1); scripts/install-deps installs it")
    lib = ctypes.CDLL(name)
    lib.ebur128_init.restype = ctypes.c_void_p
    lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_true_peak.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    return lib


EBUR128 = None


def loudness(x, rate):
    """(I LUFS, LRA LU, TP dBTP) of frames x channels, by libebur128."""
    channels = x.shape[1]
    st = ctypes.c_void_p(EBUR128.ebur128_init(channels, rate, MODE_I | MODE_LRA | MODE_TRUE_PEAK))
    if not st.value:
        raise RuntimeError("ebur128_init failed")
    try:
        frames = np.ascontiguousarray(x, dtype=np.float32)
        chunk = rate * 10
        for start in range(0, frames.shape[0], chunk):
            part = np.ascontiguousarray(frames[start:start + chunk])
            ptr = part.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
            if EBUR128.ebur128_add_frames_float(st, ptr, part.shape[0]) != 0:
                raise RuntimeError("ebur128_add_frames_float failed")
        i, lra = ctypes.c_double(), ctypes.c_double()
        EBUR128.ebur128_loudness_global(st, ctypes.byref(i))
        EBUR128.ebur128_loudness_range(st, ctypes.byref(lra))
        peak = 0.0
        for c in range(channels):
            p = ctypes.c_double()
            EBUR128.ebur128_true_peak(st, c, ctypes.byref(p))
            peak = max(peak, p.value)
        return i.value, lra.value, 20 * math.log10(peak) if peak > 0 else -math.inf
    finally:
        EBUR128.ebur128_destroy(ctypes.byref(st))


def figures(path, preset):
    x, rate = bench.read_wav(path)
    i, lra, tp = loudness(x, rate)
    mpx = bench.mpx_power_max((x, rate), bench.emphasis_us(preset)) if bench.is_fm(preset) else None
    return {"I": i, "LRA": lra, "TP": tp, "MPX": mpx}, x


def compare(program, reference, preset, work, whole):
    own = tempfile.mkdtemp(dir=work)
    try:
        a, b = os.path.join(own, "program.wav"), os.path.join(own, "reference.wav")
        bench.process(program, preset, whole, a)
        bench.process(reference, preset, whole, b)
        fa, xa = figures(a, preset)
        fb, xb = figures(b, preset)
        if xa.shape != xb.shape:
            peak = math.nan
        else:
            d = float(np.max(np.abs(xa - xb))) if xa.size else 0.0
            peak = 20 * math.log10(d) if d > 0 else -math.inf
        return fa, fb, peak
    finally:
        shutil.rmtree(own)


def main():
    global EBUR128
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--within", type=float, default=0.05)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    try:
        bench.require()
        EBUR128 = load_ebur128()
    except bench.Missing as e:
        sys.exit(str(e))
    presets = bench.presets_named(a.names)
    if not presets:
        sys.exit("no factory preset matches %s" % " ".join(a.names))
    with tempfile.TemporaryDirectory() as work:
        _, whole = bench.make_programme(work)
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            results = list(pool.map(lambda p: compare(a.program, a.reference, p, work, whole), presets))
    print("%-42s %8s %6s %6s %6s %8s %6s %6s  %s" % ("preset", "I", "dI", "LRA", "dLRA", "TP", "dTP", "MPX dMPX",
                                                     "peak diff"))
    worst = {"I": 0.0, "LRA": 0.0, "TP": 0.0, "MPX": 0.0}
    failed = []
    for p, (fa, fb, peak) in zip(presets, results):
        diff = {k: abs(fa[k] - fb[k]) if fa[k] is not None and fb[k] is not None else 0.0 for k in worst}
        for k in worst:
            if not diff[k] <= worst[k]:
                worst[k] = diff[k]
        mpx = "%6.2f %5.3f" % (fa["MPX"], diff["MPX"]) if fa["MPX"] is not None else "     -     -"
        print("%-42s %8.3f %6.3f %6.3f %6.3f %8.3f %6.3f %s  %6.1f dBFS" % (
            p[:-4], fa["I"], diff["I"], fa["LRA"], diff["LRA"], fa["TP"], diff["TP"], mpx, peak), flush=True)
        if math.isnan(peak) or any(not diff[k] <= a.within for k in ("I", "TP", "MPX")):
            failed.append(p[:-4])
    print("%d presets; largest differences: I %.3f LU, LRA %.3f LU, TP %.3f dB, MPX %.3f dB (bound %.2f)" % (
        len(presets), worst["I"], worst["LRA"], worst["TP"], worst["MPX"], a.within))
    if failed:
        print("over the bound or of another length: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()

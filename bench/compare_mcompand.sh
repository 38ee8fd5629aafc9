#!/usr/bin/env bash
# Compares the band-gain engine with ffmpeg's five-band `mcompand` filter.
#
# Makes a 60 s, 48 kHz stereo pink-noise file with sox, times ffmpeg's
# mcompand (5 bands, one thread) over it, subtracts the time of the same
# ffmpeg run with a pass-through filter (decoding and framing), and runs
# kv_bench filtered to the band-gain benchmark (one engine, five gain
# computers, 48 kHz stereo). Prints both figures in ns per stereo sample and
# their ratio (mcompand / band-gain engine). Then does the same for the
# five-band MultibandCompressor (default settings, inline and with the channel
# thread) beside mcompand on a programme-like noise file; kv_bench reads that
# file as raw 16-bit frames through KV_MB_INPUT.
#
# Usage: bench/compare_mcompand.sh [path/to/kv_bench]
#        (default: $KV_BENCH, else build/bin/kv_bench)
set -euo pipefail

BENCH="${1:-${KV_BENCH:-build/bin/kv_bench}}"
for tool in sox ffmpeg awk; do
    command -v "$tool" >/dev/null || { echo "compare_mcompand: $tool not found" >&2; exit 2; }
done
[ -x "$BENCH" ] || { echo "compare_mcompand: kv_bench not found at $BENCH" >&2; exit 2; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
seconds=60
rate=48000
sox -n -r "$rate" -c 2 -b 16 "$tmp/pink.wav" synth "$seconds" pinknoise vol 0.5

bands="0.005,0.1 6 -47/-40,-34/-34,-17/-33 100 | 0.003,0.05 6 -47/-40,-34/-34,-17/-33 400 | 0.000625,0.0125 6 -47/-40,-34/-34,-15/-33 1600 | 0.0001,0.025 6 -47/-40,-34/-34,-31/-31,-0/-30 6400 | 0,0.025 6 -38/-31,-28/-28,-0/-25 22000"

# Best of three runs of one ffmpeg command over file $1 with filter $2, in seconds.
time_ffmpeg_on() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i "$1" -af "$2" -f null - >&2 ||
            { echo "compare_mcompand: ffmpeg failed" >&2; exit 1; }
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
    done
    echo "$best"
}
time_ffmpeg() { time_ffmpeg_on "$tmp/pink.wav" "$1"; }

t_mc=$(time_ffmpeg "mcompand=args='$bands'")
t_null=$(time_ffmpeg "anull")
ff_ns=$(awk -v a="$t_mc" -v b="$t_null" -v n=$((seconds * rate)) \
    'BEGIN { d = a - b; if (d < 0) d = 0; printf "%.2f", d * 1e9 / n }')

"$BENCH" --benchmark_filter='^BM_BandGainEngine5Bands$' --benchmark_min_time=1 \
    --benchmark_out="$tmp/kv.json" --benchmark_out_format=json >"$tmp/kv.log" 2>&1 ||
    { cat "$tmp/kv.log" >&2; echo "compare_mcompand: kv_bench failed" >&2; exit 1; }
kv_ns=$(awk -F: '/"ns_per_sample"/ { gsub(/[ ,]/, "", $2); print $2; exit }' "$tmp/kv.json")
[ -n "$kv_ns" ] || { echo "compare_mcompand: no ns_per_sample from kv_bench" >&2; exit 1; }

echo "mcompand (5 bands, ffmpeg, 1 thread): ${ff_ns} ns/sample"
echo "BandGainEngine (5 gain computers):     $(awk -v v="$kv_ns" 'BEGIN { printf "%.2f", v }') ns/sample"
awk -v a="$ff_ns" -v b="$kv_ns" 'BEGIN { if (b > 0) printf "ratio mcompand / BandGainEngine: %.2f\n", a / b }'

# The five-band multiband compressor (default settings, 48 kHz stereo) beside
# mcompand on one programme-like file: pink noise, band-limited, with a slow
# level sway and a faster one so that every band's compressor keeps working.
sox -n -r "$rate" -c 2 -b 16 "$tmp/prog.wav" synth "$seconds" pinknoise \
    highpass 40 lowpass 15000 tremolo 0.3 70 tremolo 3 30 gain -n -6
sox "$tmp/prog.wav" -t raw -e signed-integer -b 16 -L "$tmp/prog.raw"
t_mc_p=$(time_ffmpeg_on "$tmp/prog.wav" "mcompand=args='$bands'")
t_null_p=$(time_ffmpeg_on "$tmp/prog.wav" "anull")
ff_ns_p=$(awk -v a="$t_mc_p" -v b="$t_null_p" -v n=$((seconds * rate)) \
    'BEGIN { d = a - b; if (d < 0) d = 0; printf "%.2f", d * 1e9 / n }')
KV_MB_INPUT="$tmp/prog.raw" "$BENCH" --benchmark_filter='^BM_Multiband5Bands(Inline|Threaded)' \
    --benchmark_min_time=2 --benchmark_out="$tmp/mb.json" --benchmark_out_format=json >"$tmp/mb.log" 2>&1 ||
    { cat "$tmp/mb.log" >&2; echo "compare_mcompand: kv_bench failed" >&2; exit 1; }
# ns_per_sample and xRealtime of one benchmark (its first entry in the JSON).
mb_counter() {
    awk -v want="\"$1" -v key="\"$2\"" '
        index($0, "\"name\"") && index($0, want) { inside = 1 }
        inside && index($0, key) { split($0, kv, ":"); gsub(/[ ,]/, "", kv[2]); print kv[2]; exit }' "$tmp/mb.json"
}
echo
echo "programme-like noise, ${seconds} s, 48 kHz stereo (same file for both):"
echo "mcompand (5 bands, ffmpeg, 1 thread):   ${ff_ns_p} ns/sample"
for mode in Inline Threaded; do
    ns=$(mb_counter "BM_Multiband5Bands$mode" ns_per_sample)
    rt=$(mb_counter "BM_Multiband5Bands$mode" xRealtime)
    [ -n "$ns" ] || { echo "compare_mcompand: no ns_per_sample for $mode" >&2; exit 1; }
    awk -v m="$mode" -v v="$ns" -v r="$rt" -v f="$ff_ns_p" 'BEGIN {
        printf "MultibandCompressor 5 bands %-8s: %.2f ns/sample, %.1f x real time, ratio mcompand / it: %.2f\n",
               m, v, r, (v > 0 ? f / v : 0) }'
done

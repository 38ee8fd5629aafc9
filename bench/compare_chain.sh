#!/usr/bin/env bash
# The whole chain with its main stages on beside a simpler chain of ffmpeg:
# its five-band `mcompand` (the bands of compare_mcompand.sh) followed by
# `alimiter`, on the same 300 s programme-like stereo file, at 44.1 and 48 kHz.
#
# sox makes the file: two tones with a tremolo, pink-noise bursts, and a slow
# swell between quiet and loud passages. ffmpeg runs on one thread, best of
# three, minus the best of three pass-through runs (decoding and framing).
# Our chain runs as kv_bench's BM_ChainFile (the engine's audio entry and
# FrameWork over the file's frames, read into memory before the timing: AGC,
# ten-band multiband limiter, final clip, hard and mid/side limiters, FM
# pre-emphasis options and BS.412 on), inline and with the default
# processing-thread count. Prints x real time of each and the ratio
# (ours over ffmpeg's: above 1 means ours is faster), and the heap
# allocations per block of our runs (should be 0).
#
# Usage: bench/compare_chain.sh [path/to/kv_bench]
#        (default: $KV_BENCH, else build/bin/kv_bench)
#        SECONDS_LONG=60 bench/compare_chain.sh   for a shorter file
set -euo pipefail

BENCH="${1:-${KV_BENCH:-build/bin/kv_bench}}"
for tool in sox ffmpeg awk; do
    command -v "$tool" >/dev/null || { echo "compare_chain: $tool not found" >&2; exit 2; }
done
[ -x "$BENCH" ] || { echo "compare_chain: kv_bench not found at $BENCH" >&2; exit 2; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
seconds="${SECONDS_LONG:-300}"

bands="0.005,0.1 6 -47/-40,-34/-34,-17/-33 100 | 0.003,0.05 6 -47/-40,-34/-34,-17/-33 400 | 0.000625,0.0125 6 -47/-40,-34/-34,-15/-33 1600 | 0.0001,0.025 6 -47/-40,-34/-34,-31/-31,-0/-30 6400 | 0,0.025 6 -38/-31,-28/-28,-0/-25 22000"

# Best of three runs of one ffmpeg command over file $1 with filter $2, in seconds.
time_ffmpeg_on() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i "$1" -af "$2" -f null - >&2 ||
            { echo "compare_chain: ffmpeg failed" >&2; exit 1; }
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
    done
    echo "$best"
}

# One counter of one benchmark from kv_bench's JSON output $1.
counter() {
    awk -v want="\"$2/" -v key="\"$3\"" '
        index($0, "\"name\"") && index($0, want) { inside = 1 }
        inside && index($0, key) { split($0, kv, ":"); gsub(/[ ,]/, "", kv[2]); print kv[2]; exit }' "$1"
}

printf "%-7s %-34s %12s %14s\n" "rate" "chain" "x real time" "ours / ffmpeg"
for rate in 44100 48000; do
    # Programme-like: tones 220 / 331 Hz with a 4 Hz tremolo, pink noise in
    # bursts (0.4 Hz, full depth), the mix swelling between quiet and loud
    # passages every 50 s.
    sox -n -r "$rate" -c 2 -b 16 "$tmp/tones.wav" synth "$seconds" sine 220 sine 331 tremolo 4 60 gain -8
    sox -n -r "$rate" -c 2 -b 16 "$tmp/noise.wav" synth "$seconds" pinknoise gain -9 tremolo 0.4 100 highpass 30
    sox -m "$tmp/tones.wav" "$tmp/noise.wav" -b 16 "$tmp/prog.wav" tremolo 0.02 85 gain -n -2
    sox "$tmp/prog.wav" -t raw -e signed-integer -b 16 -L "$tmp/prog.raw"

    t_chain=$(time_ffmpeg_on "$tmp/prog.wav" "mcompand=args='$bands',alimiter")
    t_null=$(time_ffmpeg_on "$tmp/prog.wav" "anull")
    # x real time of the filters alone; 0 when the pass-through run was not
    # faster (a machine too busy to tell them apart).
    ff_rt=$(awk -v a="$t_chain" -v b="$t_null" -v s="$seconds" \
        'BEGIN { d = a - b; if (d <= 0) print 0; else printf "%.1f", s / d }')

    KV_CHAIN_INPUT="$tmp/prog.raw" KV_CHAIN_RATE="$rate" "$BENCH" --benchmark_filter='^BM_ChainFile/' \
        --benchmark_out="$tmp/kv.json" --benchmark_out_format=json >"$tmp/kv.log" 2>&1 ||
        { cat "$tmp/kv.log" >&2; echo "compare_chain: kv_bench failed" >&2; exit 1; }

    printf "%-7s %-34s %12s %14s\n" "$rate" "ffmpeg mcompand 5 bands + alimiter" "$ff_rt" "-"
    for mode in inline threads; do
        rt=$(counter "$tmp/kv.json" "BM_ChainFile/$mode" x_realtime)
        allocs=$(counter "$tmp/kv.json" "BM_ChainFile/$mode" allocs_per_block)
        [ -n "$rt" ] || { cat "$tmp/kv.log" >&2; echo "compare_chain: no x_realtime for $mode" >&2; exit 1; }
        awk -v r="$rate" -v m="$mode" -v v="$rt" -v f="$ff_rt" -v a="$allocs" 'BEGIN {
            printf "%-7s %-34s %12.1f %14s   (heap allocations per block: %.2f)\n", r, "kelvora main stages, " m, v,
                   (f > 0 ? sprintf("%.2f", v / f) : "n/a"), a }'
    done
done

#!/usr/bin/env bash
# The file processor from the command line, timed in pairs within one run so
# that a busy or drifting machine moves both sides of a pair alike. Each pair
# runs A B A B ... (RUNS times, default 3) and prints the median of the
# per-pair wall-time ratios A / B, with the median seconds of each side.
#
#   1. command line vs engine: the example settings file through `kelvora`
#      at 1 and at 4 processing threads, beside kv_bench's BM_ChainExample on
#      the same audio: the same settings file loaded into an instance, the
#      same delay probe and the same runs through the audio entry, over
#      frames held in memory. The two do the same work; the ratio is what the
#      command line adds (start-up, reading and writing the file).
#   2. the example settings file at the default thread count vs ffmpeg's
#      five-band `mcompand` + `alimiter` (both read and write a WAV file),
#      on all cores and on two (`taskset -c 0,1`).
#   3. the default settings (pass-through with the final clip pass): x real
#      time, beside a sox copy of the same file.
#   4. `-1` (R128 mode) vs ffmpeg `loudnorm` two-pass, on a 300 s file.
#
# The example settings file and the ffmpeg commands are pinned: the script
# stops when data/examples/fm_broadcast.kvs no longer has the hash below (the
# figures would then measure other work), and prints the ffmpeg commands.
#
# With presets named (`--preset 00101`, a settings file, `FM` / `AM` for
# every factory preset of that kind, or `defaults` for no settings file), it
# times instead each preset through `kelvora -s` against the same ffmpeg
# chain on the same file, on two cores (`taskset -c 0,1`) and on all, in
# alternating runs, and prints the median wall and processor seconds (user +
# system) of each side with the medians of the per-run ratios of both. With
# `--previous P` (a build folder or a kelvora program, e.g. one built from an
# earlier commit) every run also times that program on the same preset, and
# the rows show the ratios against it beside those against the ffmpeg chain
# (runs go A B C A B C ...).
#
# Usage: bench/compare_cli.sh [build folder] [--preset P]... [--previous P]   (default: build)
#        RUNS=5 SECONDS_LONG=60 bench/compare_cli.sh
#        bench/compare_cli.sh --preset defaults --preset FM --preset AM --previous ../old/build
set -euo pipefail

BUILD=build
presets=()
previous=""
while [ $# -gt 0 ]; do
    case "$1" in
        --preset) [ $# -ge 2 ] || { echo "compare_cli: --preset needs a value" >&2; exit 2; }
            presets+=("$2"); shift 2 ;;
        --preset=*) presets+=("${1#--preset=}"); shift ;;
        --previous) [ $# -ge 2 ] || { echo "compare_cli: --previous needs a value" >&2; exit 2; }
            previous="$2"; shift 2 ;;
        --previous=*) previous="${1#--previous=}"; shift ;;
        -*) echo "compare_cli: unknown option $1" >&2; exit 2 ;;
        *) BUILD="$1"; shift ;;
    esac
done
KV="$BUILD/bin/kelvora"
BENCH="$BUILD/bin/kv_bench"
EXAMPLE="data/examples/fm_broadcast.kvs"
EXAMPLE_SHA256="a7cf832f19ab7744af33e1e42dc5362280d9555930cab19511aa1904fcd82c2c"
RUNS="${RUNS:-3}"
seconds="${SECONDS_LONG:-120}"
r128_seconds="${SECONDS_R128:-300}"
rate=48000

for tool in sox ffmpeg awk sha256sum taskset cmake; do
    command -v "$tool" >/dev/null || { echo "compare_cli: $tool not found" >&2; exit 2; }
done
# Both sides come from the same sources: kv_bench is not part of the default
# build, so a bench built once and left behind would time older code.
[ -f "$BUILD/build.ninja" ] || { echo "compare_cli: no build folder at $BUILD" >&2; exit 2; }
targets=(kelvora kv_bench)
[ -z "${presets[*]+x}" ] || targets=(kelvora)
cmake --build "$BUILD" --target "${targets[@]}" >/dev/null ||
    { echo "compare_cli: building ${targets[*]} in $BUILD failed" >&2; exit 2; }
have=$(sha256sum "$EXAMPLE" | awk '{ print $1 }')
if [ "$have" != "$EXAMPLE_SHA256" ]; then
    echo "compare_cli: $EXAMPLE has changed (sha256 $have, pinned $EXAMPLE_SHA256);" >&2
    echo "compare_cli: update the pin together with the figures it stands for" >&2
    exit 2
fi

# The previous build's program: a folder's bin/kelvora, or the program itself.
PREV=""
if [ -n "$previous" ]; then
    if [ -d "$previous" ]; then PREV="$previous/bin/kelvora"; else PREV="$previous"; fi
    [ -x "$PREV" ] || { echo "compare_cli: no program at $PREV (--previous)" >&2; exit 2; }
    [ -n "${presets[*]+x}" ] || { echo "compare_cli: --previous goes with --preset" >&2; exit 2; }
fi

# A preset argument names the factory preset files it stands for ("defaults":
# no settings file).
preset_files=()
for p in ${presets[@]+"${presets[@]}"}; do
    case "$p" in
        defaults) preset_files+=(defaults); continue ;;
        FM|AM) matches=(data/presets/[0-9]*_"$p"_*.kvs) ;;
        *.kvs) matches=("$p") ;;
        *) matches=(data/presets/"$p"_*.kvs) ;;
    esac
    for f in "${matches[@]}"; do
        [ -f "$f" ] || { echo "compare_cli: no preset file for $p" >&2; exit 2; }
        preset_files+=("$f")
    done
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The pinned ffmpeg chain: the five bands of compare_mcompand.sh, then alimiter.
bands="0.005,0.1 6 -47/-40,-34/-34,-17/-33 100 | 0.003,0.05 6 -47/-40,-34/-34,-17/-33 400 | 0.000625,0.0125 6 -47/-40,-34/-34,-15/-33 1600 | 0.0001,0.025 6 -47/-40,-34/-34,-31/-31,-0/-30 6400 | 0,0.025 6 -38/-31,-28/-28,-0/-25 22000"
ffmpeg_chain=(ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -i "$tmp/prog.wav"
    -af "mcompand=args='$bands',alimiter" -c:a pcm_s16le "$tmp/ff.wav")

# Programme-like material (as compare_chain.sh): tones with a tremolo, pink
# noise in bursts, a slow swell between quiet and loud passages.
make_programme() {  # seconds output.wav
    sox -n -r "$rate" -c 2 -b 16 "$tmp/tones.wav" synth "$1" sine 220 sine 331 tremolo 4 60 gain -8
    sox -n -r "$rate" -c 2 -b 16 "$tmp/noise.wav" synth "$1" pinknoise gain -9 tremolo 0.4 100 highpass 30
    sox -m "$tmp/tones.wav" "$tmp/noise.wav" -b 16 "$2" tremolo 0.02 85 gain -n -2
    rm -f "$tmp/tones.wav" "$tmp/noise.wav"
}
make_programme "$seconds" "$tmp/prog.wav"
sox "$tmp/prog.wav" -t raw -e signed-integer -b 16 -L "$tmp/prog.raw"
printf '[Kelvora Configuration]\nCPU threads=1\n' >"$tmp/one.kvs"
{ cat "$EXAMPLE"; printf '\n[Kelvora Configuration]\nCPU threads=1\n'; } >"$tmp/example1.kvs"
{ cat "$EXAMPLE"; printf '\n[Kelvora Configuration]\nCPU threads=4\n'; } >"$tmp/example4.kvs"

# Wall seconds of one run of a shell command; its processor seconds (user +
# system, of every process it started) go to $tmp/cpu.
wall() {
    local t TIMEFORMAT='%3R %3U %3S'
    t=$({ time bash -c "$1" >/dev/null 2>"$tmp/err"; } 2>&1) ||
        { cat "$tmp/err" >&2; echo "compare_cli: failed: $1" >&2; exit 1; }
    awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.6f", f[2] + f[3] }' >"$tmp/cpu"
    awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.6f", f[1] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The engine's seconds for the file from one kv_bench case (its x real time).
engine_seconds() {  # case, as ChainExample/1
    KV_EXAMPLE_SETTINGS="$EXAMPLE" KV_CHAIN_INPUT="$tmp/prog.raw" KV_CHAIN_RATE="$rate" "$BENCH" --benchmark_filter="^BM_$1/" \
        --benchmark_out="$tmp/kv.json" --benchmark_out_format=json >"$tmp/kv.log" 2>&1 ||
        { cat "$tmp/kv.log" >&2; echo "compare_cli: kv_bench failed" >&2; exit 1; }
    awk -v s="$seconds" -F: '/"x_realtime"/ { gsub(/[ ,]/, "", $2); printf "%.6f", s / $2; exit }' "$tmp/kv.json"
}

# One pair: label, command A, command B (or "engine:<kv_bench case>").
pair() {
    local label="$1" a="$2" b="$3" ta tb
    : >"$tmp/ra"; : >"$tmp/rb"; : >"$tmp/ratio"; : >"$tmp/ca"; : >"$tmp/cb"
    for _ in $(seq "$RUNS"); do
        ta=$(wall "$a")
        cat "$tmp/cpu" >>"$tmp/ca"; echo >>"$tmp/ca"
        case "$b" in
            engine:*) tb=$(engine_seconds "${b#engine:}") ;;
            *) tb=$(wall "$b"); cat "$tmp/cpu" >>"$tmp/cb"; echo >>"$tmp/cb" ;;
        esac
        echo "$ta" >>"$tmp/ra"
        echo "$tb" >>"$tmp/rb"
        awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.6f\n", a / b }' >>"$tmp/ratio"
    done
    printf "%-58s %9.3f %9.3f %8.3f\n" "$label" "$(median <"$tmp/ra")" "$(median <"$tmp/rb")" "$(median <"$tmp/ratio")"
}

echo "file: ${seconds} s, ${rate} Hz stereo 16-bit, sha256 $(sha256sum "$tmp/prog.wav" | awk '{ print $1 }')"
ff="$(printf '%q ' "${ffmpeg_chain[@]}")"

# One row of the preset table: RUNS rounds of command A, the ffmpeg chain and
# (with --previous) command C, in turn; the median seconds of each side and
# the medians of the per-round ratios, wall and processor time.
preset_row() {  # label cores command_a command_c
    local label="$1" cores="$2" a="$3" c="$4" t
    : >"$tmp/rows"
    for _ in $(seq "$RUNS"); do
        t=$(wall "$a"); printf '%s %s' "$t" "$(cat "$tmp/cpu")" >>"$tmp/rows"
        t=$(wall "$ff_cmd"); printf ' %s %s' "$t" "$(cat "$tmp/cpu")" >>"$tmp/rows"
        if [ -n "$c" ]; then t=$(wall "$c"); printf ' %s %s' "$t" "$(cat "$tmp/cpu")" >>"$tmp/rows"; fi
        echo >>"$tmp/rows"
    done
    col() { awk '{ print '"$1"' }' "$tmp/rows" | median; }
    local wa ca wb cb rw rc wc cc pw pc
    wa=$(col '$1'); ca=$(col '$2'); wb=$(col '$3'); cb=$(col '$4')
    rw=$(col '$1 / $3'); rc=$(col '$2 / $4')
    printf "%-40s %5s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f" "$label" "$cores" "$wa" "$ca" "$wb" "$cb" "$rw" "$rc"
    if [ -n "$c" ]; then
        wc=$(col '$5'); cc=$(col '$6'); pw=$(col '$1 / $5'); pc=$(col '$2 / $6')
        printf " %7.3f %7.3f %7.3f %7.3f" "$wc" "$cc" "$pw" "$pc"
    fi
    printf " %7.1f\n" "$(awk -v w="$wa" -v s="$seconds" 'BEGIN { print s / w }')"
}

if [ ${#preset_files[@]} -gt 0 ]; then
    echo "ffmpeg chain: ${ffmpeg_chain[*]}"
    [ -z "$PREV" ] || echo "previous build: $PREV"
    echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs a row, medians"
    echo "wall, cpu: seconds (cpu: user + system of every process); /ff, /prev: medians of the per-run ratios; xRT: programme seconds per wall second"
    head="$(printf "%-40s %5s %7s %7s %7s %7s %7s %7s" "preset" "cores" "wall" "cpu" "ffwall" "ffcpu" "wall/ff" "cpu/ff")"
    [ -z "$PREV" ] || head="$head$(printf " %7s %7s %7s %7s" "pvwall" "pvcpu" "wl/prev" "cp/prev")"
    printf "%s %7s\n" "$head" "xRT"
    for f in "${preset_files[@]}"; do
        if [ "$f" = defaults ]; then opts=""; name=defaults; else opts="-s '$f'"; name=$(basename "$f" .kvs); fi
        kv_preset="'$KV' -q $opts '$tmp/prog.wav' '$tmp/out.wav'"
        prev_preset=""
        [ -z "$PREV" ] || prev_preset="'$PREV' -q $opts '$tmp/prog.wav' '$tmp/prev.wav'"
        for cores in 2 all; do
            if [ "$cores" = 2 ]; then
                ff_cmd="taskset -c 0,1 $ff"
                preset_row "$name" 2 "taskset -c 0,1 $kv_preset" "${prev_preset:+taskset -c 0,1 $prev_preset}"
            else
                ff_cmd="$ff"
                preset_row "$name" all "$kv_preset" "$prev_preset"
            fi
        done
    done
    exit 0
fi
echo "example settings: $EXAMPLE, sha256 $EXAMPLE_SHA256"
echo "ffmpeg chain: ${ffmpeg_chain[*]}"
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs a pair, medians"
printf "%-58s %9s %9s %8s\n" "pair (A vs B)" "A s" "B s" "A / B"

kv_example="'$KV' -q -s '$tmp/example1.kvs' '$tmp/prog.wav' '$tmp/out.wav'"
pair "command line 1 thread vs engine 1 thread" "$kv_example" "engine:ChainExample/1"
kv_example4="'$KV' -q -s '$tmp/example4.kvs' '$tmp/prog.wav' '$tmp/out.wav'"
pair "command line 4 threads vs engine 4 threads" "$kv_example4" "engine:ChainExample/4"

kv_default_threads="'$KV' -q -s '$EXAMPLE' '$tmp/prog.wav' '$tmp/out.wav'"
pair "example file (default threads) vs ffmpeg mcompand+alimiter" "$kv_default_threads" "$ff"
pair "  the same on 2 cores (taskset -c 0,1)" "taskset -c 0,1 $kv_default_threads" "taskset -c 0,1 $ff"

kv_defaults="'$KV' -q '$tmp/prog.wav' '$tmp/out.wav'"
sox_copy="sox '$tmp/prog.wav' '$tmp/copy.wav'"
pair "defaults vs sox copy" "$kv_defaults" "$sox_copy"
t_def=$(median <"$tmp/ra")
awk -v s="$seconds" -v t="$t_def" 'BEGIN { printf "defaults: %.1f x real time (goal: at least 200)\n", s / t }'

# R128 mode against ffmpeg's two-pass loudnorm: the first pass measures, the
# second applies the measured values.
make_programme "$r128_seconds" "$tmp/long.wav"
cat >"$tmp/loudnorm.sh" <<EOF
set -e
ffmpeg -v info -nostdin -hide_banner -threads 1 -filter_threads 1 -i '$tmp/long.wav' \
    -af loudnorm=I=-23:TP=-1:LRA=7:print_format=json -f null - 2>'$tmp/ln.txt'
get() { awk -v k="\"\$1\"" '\$1 == k { gsub(/[",]/, "", \$3); print \$3 }' '$tmp/ln.txt'; }
ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -i '$tmp/long.wav' -af \
    "loudnorm=I=-23:TP=-1:LRA=7:measured_I=\$(get input_i):measured_TP=\$(get input_tp):measured_LRA=\$(get input_lra):measured_thresh=\$(get input_thresh):offset=\$(get target_offset):linear=true" \
    -ar $rate -c:a pcm_s16le '$tmp/ln.wav'
EOF
pair "-1 R128 mode (${r128_seconds} s) vs ffmpeg loudnorm two-pass" \
    "'$KV' -q -1 '$tmp/long.wav' '$tmp/r128.wav'" "bash '$tmp/loudnorm.sh'"

#include "modules/restoration/fm_hiss.h"

#include "dsp/core/dsp_module.h"

#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

constexpr int32_t kSpectrumFloats = 4096;
constexpr int32_t kHopFloats = 2048;
constexpr int32_t kRingFrames = 2048;          // output and input-delay rings
constexpr int32_t kRingFloats = 2 * kRingFrames;
constexpr int32_t kFrameFloats = 2 * FmHiss::kMaxSize;
constexpr int32_t kChannelSpectrumFloats = FmHiss::kMaxSize + 16;  // N + 2 and the spare bin
constexpr int32_t kTransformFloats = 3 * kChannelSpectrumFloats;

constexpr float kEps = 1e-7f;

float* new_buffer(int32_t floats, const char* label) {
    return static_cast<float*>(aligned_calloc(floats * static_cast<int32_t>(sizeof(float)), label));
}

inline float clampf(float x, float lo, float hi) {
    // NaN settings fall to the low end.
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

// ---------------------------------------------------------------------------
// Per-bin measures A (mean magnitude), B (opposite-phase measure) and C (floor
// measure) for bins 0 .. count - 1 of a stereo spectrum.

inline void measure_bin(float lr, float li, float rr, float ri, float& a_out, float& b_out,
                        float& c_out) {
    const float ml = std::sqrt(lr * lr + li * li);
    const float mr = std::sqrt(rr * rr + ri * ri);
    const float a = (ml + mr) * 0.5f;
    const float m = ml < mr ? ml : mr;
    const float sr = (lr + rr) * 0.5f;
    const float si = (li + ri) * 0.5f;
    const float mid = std::sqrt(sr * sr + si * si);
    const float u = (a - mid + kEps) / (m + kEps);
    const float u3 = u * u * u;
    a_out = a;
    b_out = u * m;
    c_out = u3 <= 0.5f ? 2.0f * m * u3 : m;
}

void measures_scalar(const float* spectrum, float* a, float* b, float* c, int32_t count) {
    for (int32_t k = 0; k < count; k++) {
        const float* s = spectrum + 4 * k;
        measure_bin(s[0], s[1], s[2], s[3], a[k], b[k], c[k]);
    }
}

// Lane-wise helpers with the same IEEE results as the scalar operations.
inline Simd4Native::V vsqrt(Simd4Native::V x) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SSE__)
    return reinterpret_cast<Simd4Native::V>(_mm_sqrt_ps(reinterpret_cast<__m128>(x)));
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__ARM_NEON) && defined(__aarch64__)
    return reinterpret_cast<Simd4Native::V>(vsqrtq_f32(reinterpret_cast<float32x4_t>(x)));
#else
    return Simd4Native::set(std::sqrt(Simd4Native::lane(x, 0)), std::sqrt(Simd4Native::lane(x, 1)),
                            std::sqrt(Simd4Native::lane(x, 2)), std::sqrt(Simd4Native::lane(x, 3)));
#endif
}

inline Simd4Native::V vdiv(Simd4Native::V a, Simd4Native::V b) {
#if defined(__GNUC__) || defined(__clang__)
    return a / b;
#else
    return Simd4Native::set(a.f[0] / b.f[0], a.f[1] / b.f[1], a.f[2] / b.f[2], a.f[3] / b.f[3]);
#endif
}

// Four bins per step: the four entries are transposed into lanes of L.re, L.im,
// R.re and R.im, and every formula runs in the same order as measure_bin.
void measures_vec(const float* spectrum, float* a, float* b, float* c, int32_t count) {
    using O = Simd4Native;
    using V = O::V;
    const V half = O::set1(0.5f);
    const V eps = O::set1(kEps);
    const V two = O::set1(2.0f);
    for (int32_t k = 0; k < count; k += 4) {
        V lr = O::load(spectrum + 4 * k);
        V li = O::load(spectrum + 4 * k + 4);
        V rr = O::load(spectrum + 4 * k + 8);
        V ri = O::load(spectrum + 4 * k + 12);
        O::transpose(lr, li, rr, ri);
        const V ml = vsqrt(lr * lr + li * li);
        const V mr = vsqrt(rr * rr + ri * ri);
        const V av = (ml + mr) * half;
        float mins[4];
        for (int j = 0; j < 4; j++) {
            const float x = O::lane(ml, j);
            const float y = O::lane(mr, j);
            mins[j] = x < y ? x : y;
        }
        const V m = O::load(mins);
        const V sr = (lr + rr) * half;
        const V si = (li + ri) * half;
        const V mid = vsqrt(sr * sr + si * si);
        const V u = vdiv(av - mid + eps, m + eps);
        const V u3 = u * u * u;
        const V bv = u * m;
        const V cv = two * m * u3;
        O::store(a + k, av);
        O::store(b + k, bv);
        for (int j = 0; j < 4; j++) {
            c[k + j] = O::lane(u3, j) <= 0.5f ? O::lane(cv, j) : O::lane(m, j);
        }
    }
}

inline float cabs(float re, float im) { return std::sqrt(re * re + im * im); }

// Stable ascending sort of a[0 .. n - 1] with room for n floats in `scratch`.
// Without NaNs `<` is a strict weak ordering and every stable sort gives the
// same sequence (equal keys, +0 and -0 among them, keep their order), so a
// least-significant-digit radix sort on an order-preserving key serves: four
// byte passes without data-dependent branches (a comparison sort on random
// measures mispredicts about every other branch), passes whose byte is the
// same for every value skipped. -0 gets the key of +0 so the two stay equal.
// With a NaN the shared merge sort runs, so that the placement of the NaNs
// stays what it always was.
inline uint32_t sort_key(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (bits == 0x80000000u) bits = 0u;
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

void sort_ascending_stable(float* a, float* scratch, int32_t n) {
    if (n < 2) return;
    uint32_t counts[4][256] = {};
    for (int32_t i = 0; i < n; i++) {
        if (a[i] != a[i]) {
            merge_sort_by_key_n(a, scratch, n);
            return;
        }
        const uint32_t key = sort_key(a[i]);
        counts[0][key & 0xFFu]++;
        counts[1][(key >> 8) & 0xFFu]++;
        counts[2][(key >> 16) & 0xFFu]++;
        counts[3][key >> 24]++;
    }
    float* src = a;
    float* dst = scratch;
    for (int32_t pass = 0; pass < 4; pass++) {
        uint32_t* count = counts[pass];
        const int32_t shift = 8 * pass;
        if (count[(sort_key(src[0]) >> shift) & 0xFFu] == static_cast<uint32_t>(n)) continue;
        uint32_t sum = 0;
        for (int32_t d = 0; d < 256; d++) {
            const uint32_t c = count[d];
            count[d] = sum;
            sum += c;
        }
        for (int32_t i = 0; i < n; i++) {
            const float v = src[i];
            dst[count[(sort_key(v) >> shift) & 0xFFu]++] = v;
        }
        float* t = src;
        src = dst;
        dst = t;
    }
    if (src != a) std::memcpy(a, src, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

FmHiss::FmHiss() {
    comp = new_buffer(kSpectrumFloats, "FmHiss::comp");
    mem = new_buffer(kMaxSize, "FmHiss::mem");
    backup = new_buffer(kHopFloats, "FmHiss::backup");
    first_buffer = new_buffer(kHopFloats, "FmHiss::first_buffer");
    buffer = new_buffer(kRingFloats, "FmHiss::buffer");
    org_buffer = new_buffer(kRingFloats, "FmHiss::org_buffer");
    overlap_multiplier = new_buffer(kMaxBins, "FmHiss::overlap_multiplier");
    frame = new_buffer(kFrameFloats, "FmHiss::frame");
    transform = new_buffer(kTransformFloats, "FmHiss::transform");
    interleaved_ = new_buffer(2 * kMaxBlock, "FmHiss::interleaved");

    // The module does its own transforms; an owner may still attach shared
    // buffers with AttachFftBuffers.
    if (transform != nullptr) {
        fft_.spectrum[0] = transform;
        fft_.spectrum[1] = transform + kChannelSpectrumFloats;
        fft_.fft_work = transform + 2 * kChannelSpectrumFloats;
    }
    Fresh();
}

// What the constructor leaves after the buffers: the measures and histories
// cleared, framed at 1,024 points, learning, the stream primed at the next
// block.
void FmHiss::Fresh() {
    newData = 0;
    std::memset(sortedSide, 0, sizeof sortedSide);
    std::memset(sortedFloor, 0, sizeof sortedFloor);
    std::memset(levelHistory, 0, sizeof levelHistory);
    std::memset(sortedHistory, 0, sizeof sortedHistory);
    std::memset(mean, 0, sizeof mean);
    std::memset(side, 0, sizeof side);
    std::memset(floor, 0, sizeof floor);
    std::memset(sortScratch, 0, sizeof sortScratch);
    Init(kMaxLog2Size);
    historicLevel = currentLevel = limitedLevel = finalLevel = variability = 0.0f;
    removedSum = inputSum = sideSum = 0.0f;
    frameMean[0] = frameMean[1] = 0.0f;
    hopFill = ringRead = ringWritePos = 0;
}

FmHiss::~FmHiss() {
    for (float* p : {comp, mem, backup, first_buffer, buffer, org_buffer, overlap_multiplier, frame,
                     transform, interleaved_}) {
        aligned_free(p);
    }
}

bool FmHiss::ok() const {
    return comp && mem && backup && first_buffer && buffer && org_buffer && overlap_multiplier &&
           frame && transform && interleaved_ && fft_.spectrum[0] && fft_.spectrum[1];
}

void FmHiss::Reset() { Fresh(); }

bool FmHiss::Prepare(const BlockSpec& spec, const ModuleServices&) {
    length_ = 0;
    if (!ok() || spec.length < 1 || spec.length > kMaxBlock) return false;
    if (spec.rate > 0.0f) sampleRate = spec.rate;
    length_ = spec.length;
    return true;
}

void FmHiss::Process(StereoBlock& block) {
    const int32_t n = block.length() < length_ ? block.length() : length_;
    if (n <= 0) return;
    float* left = block.channel(0);
    float* set = interleaved_;
    const bool vec = optimised_path();
    if (block.channels() == 1) {
        for (int32_t i = 0; i < n; i++) set[2 * i] = set[2 * i + 1] = left[i];
    } else if (vec) {
        fft_unpack_output_vec(left, block.channel(1), set, n);
    } else {
        fft_unpack_output(left, block.channel(1), set, n);
    }
    Frames(set, n, block.services().pool);
    if (block.channels() == 1) {
        for (int32_t i = 0; i < n; i++) left[i] = (set[2 * i] + set[2 * i + 1]) * 0.5f;
    } else if (vec) {
        fft_pack_input_vec(left, block.channel(1), set, n);
    } else {
        fft_pack_input(left, block.channel(1), set, n);
    }
}

void FmHiss::SetFftSize(int32_t n) {
    if (n < kMinLog2Size) n = kMinLog2Size;
    if (n > kMaxLog2Size) n = kMaxLog2Size;
    if (n != fft_.log2_size) Init(n);
}

void FmHiss::Init(int32_t n) {
    if (n < kMinLog2Size) n = kMinLog2Size;
    if (n > kMaxLog2Size) n = kMaxLog2Size;
    const int32_t nn = int32_t{1} << n;
    fft_.SetSizeFields(n);
    fft_.overlap = nn / 2;

    if (overlap_multiplier != nullptr) {
        const int32_t b = nn / 2;
        for (int32_t i = 0; i < b; i++) {
            const float x = static_cast<float>(i) / static_cast<float>(b);
            float w;
            if (x < 0.0833333f) {
                w = 0.0f;
            } else if (x <= 0.9166666f) {
                w = 1.2f * x - 0.1f;
            } else {
                w = 1.0f;
            }
            overlap_multiplier[i] = w;
        }
    }

    smoothedLevel = 0.0f;
    learning = 1;
    learnCount = 0;
    holdCount = 0;
    floorHoldCount = 0;
    std::memset(levelHistory, 0, sizeof levelHistory);
    std::memset(sortedFloor, 0, sizeof sortedFloor);
    // A new framing starts a new stream.
    run_flag = 0;
}

int32_t FmHiss::HistoryFrames(float delay, float rate, int32_t log2n) {
    const int32_t nn = int32_t{1} << log2n;
    const float frames = delay * rate / static_cast<float>(nn - nn / 2);
    if (!(frames >= 1.0f)) return 0;  // also NaN
    if (frames >= static_cast<float>(kMaxHistory)) return kMaxHistory;
    return static_cast<int32_t>(frames);
}

void FmHiss::SortBins(const float* source, float* destination, int32_t count) {
    std::memcpy(destination, source, static_cast<size_t>(count) * sizeof(float));
    sort_ascending_stable(destination, sortScratch, count);
}

// ---------------------------------------------------------------------------
// One frame

void FmHiss::ProcessFrame(float* frame_spectrum) {
    float floor_limit = 0.0f;
    const float level = FrameLevel(frame_spectrum, &floor_limit);
    const int32_t h = HistoryFrames(clampf(params_.delay, 0.0f, 10.0f), sampleRate, fft_.log2_size);
    const float u_level = TargetLevel(level, h);

    removedSum = 0.0f;
    inputSum = 0.0f;
    sideSum = 0.0f;
    floor_limit = HeldFloorLimit(floor_limit, u_level, h);
    ReduceBins(frame_spectrum, u_level, floor_limit);
    // The FM hiss display takes the flag (an atomic exchange) while blocks run.
    std::atomic_ref<uint8_t>(newData).store(1, std::memory_order_release);
    meterReference.store(inputSum, std::memory_order_relaxed);
    meterReduced.store(removedSum, std::memory_order_relaxed);
}

// The per-bin measures of the frame and the level of their ordered values
// (position 0 % the largest, 100 % the smallest), with the floor measure's
// level in `floor_limit`; both 0 for a frame that is not finite.
float FmHiss::FrameLevel(const float* frame_spectrum, float* floor_limit) {
    const int32_t bins = fft_.half;
    const FmHissSettings& s = params_;
    if (optimised_path()) {
        measures_vec(frame_spectrum, mean, side, floor, bins);
    } else {
        measures_scalar(frame_spectrum, mean, side, floor, bins);
    }
    SortBins(side, sortedSide, bins);
    SortBins(floor, sortedFloor, bins);
    const float median_pos = clampf(s.medianPos, 0.0f, 100.0f);
    const float multiplier = clampf(s.maxMultiplier, 0.0f, 5.0f);
    int32_t p = static_cast<int32_t>(static_cast<float>(bins) * (0.99999f - 0.00999f * median_pos));
    if (p < 0) p = 0;
    if (p > bins - 1) p = bins - 1;
    float level = multiplier * sortedSide[p];
    float floor_level = multiplier * sortedFloor[p];
    // A non-finite frame (non-finite input) must not poison the history.
    if (!std::isfinite(level)) level = 0.0f;
    if (!std::isfinite(floor_level)) floor_level = 0.0f;
    currentLevel = level;
    *floor_limit = floor_level;
    return level;
}

// The level the bins are reduced to: the frame's own without a history (h
// frames), else the frame's level held under the history's order statistic,
// smoothed, and lowered where the recent levels vary more than the setting
// allows.
float FmHiss::TargetLevel(float level, int32_t h) {
    const FmHissSettings& s = params_;
    const float delay = clampf(s.delay, 0.0f, 10.0f);
    const float delay_median = clampf(s.delayMedian, 0.0f, 100.0f);
    float u_level;
    if (h < 1) {
        historicLevel = limitedLevel = finalLevel = level;
        variability = 0.0f;
        u_level = level;
    } else {
        std::memmove(levelHistory + 1, levelHistory, (1024 - 1) * sizeof(float));
        levelHistory[0] = level;
        SortBins(levelHistory, sortedHistory, h);
        int32_t index = static_cast<int32_t>(delay_median * 0.00999f * static_cast<float>(h));
        if (index < 0) index = 0;
        if (index > h - 1) index = h - 1;
        historicLevel = 1.5f * sortedHistory[index];
        const float limited = level < historicLevel ? level : historicLevel;
        limitedLevel = limited;
        float a = 0.025f / delay;
        if (a > 1.0f) a = 1.0f;
        smoothedLevel = (1.0f - a) * smoothedLevel + a * limited;

        double sum = 0.0;
        double excess = 0.0;
        for (int32_t i = 0; i < h; i++) {
            const double e = levelHistory[i];
            sum += e;
            const double d = e - smoothedLevel;
            if (d > 0.0) excess += d * d;
        }
        const double dev = excess / (sum / h + kEps);
        const float v = static_cast<float>((dev / 3.0) / (sum + kEps));
        const float y = delay_median * 0.01f;
        variability = y > 0.0f ? v / y : 1.0f;
        if (v <= y) {
            u_level = limited;
        } else {
            const float y2 = delay_median * 0.02f;
            u_level = (y2 != 0.0f && v < y2) ? limited * (y2 - v) / (y + kEps) : 0.0f;
        }
        finalLevel = u_level;
    }
    return u_level;
}

// The learning phase and the holds of the floor measure: the floor limit the
// bins take (0 while a hold runs).
float FmHiss::HeldFloorLimit(float floor_limit, float u_level, int32_t h) {
    const float threshold = 1.5f * u_level;
    if (floor_limit > threshold) {
        if (holdCount <= 0) {
            learning = 1;
        } else {
            holdCount = 2 * h;
            floorHoldCount = 2 * h;
        }
    }
    if (learning) {
        learnCount += 1;
        if (learnCount > static_cast<int32_t>(2.5f * static_cast<float>(h))) {
            learning = 0;
            learnCount = 0;
            holdCount = 2 * h;
        }
    }
    if (floorHoldCount > 0) {
        floor_limit = 0.0f;
        floorHoldCount -= 1;
    }
    if (holdCount > 0) holdCount -= 1;
    return floor_limit;
}

// Per bin: takes an opposite-phase part of at most the target level; the
// sums of what was removed, of the input and of its side measure.
void FmHiss::ReduceBins(float* frame_spectrum, float u_level, float floor_limit) {
    const int32_t bins = fft_.half;
    const FmHissSettings& s = params_;
    const float r = clampf(s.reduce, 0.0f, 300.0f) * 0.01f;
    const float g = r > 1.0f ? r : 1.0f;
    float removed = 0.0f;
    float in_sum = 0.0f;
    float side_sum = 0.0f;
    for (int32_t k = 0; k < bins; k++) {
        float* bin = frame_spectrum + 4 * k;
        const float a_k = mean[k];
        if (!(a_k >= 1e-12f)) continue;  // silent bins, and NaN bins
        const float c_k = floor[k] < floor_limit ? floor[k] : floor_limit;
        float t = u_level < side[k] ? u_level : side[k];
        if (c_k > t) t = c_k;
        t *= r;
        if (t > a_k) t = a_k;

        const float f = 1.0f - (a_k + kEps - t) / (a_k + kEps);
        const float lr = bin[0], li = bin[1], rr = bin[2], ri = bin[3];
        float nlr = f * lr, nli = f * li, nrr = f * rr, nri = f * ri;
        float nl = cabs(nlr, nli);
        float nr = cabs(nrr, nri);

        // Neither channel may lose more than g times what the other loses.
        if (g * nr < nl) {
            const float scale = g * nr / nl;
            nlr *= scale;
            nli *= scale;
            nl = cabs(nlr, nli);
        } else if (g * nl < nr) {
            const float scale = g * nl / nr;
            nrr *= scale;
            nri *= scale;
            nr = cabs(nrr, nri);
        }

        // Keep only the opposite-phase parts, in the ratio q.
        if (nl > 0.0f && nr > 0.0f) {
            const float q = nl / nr;
            const float inv = 1.0f / (1.0f + q);
            const float cr = (nlr + q * nrr) * inv;
            const float ci = (nli + q * nri) * inv;
            nlr -= cr;
            nli -= ci;
            nrr -= cr;
            nri -= ci;
        }

        const float ml = cabs(lr, li);
        const float mr = cabs(rr, ri);
        removed += cabs(nlr, nli) + cabs(nrr, nri);
        in_sum += ml + mr;
        side_sum += ml + mr - cabs(lr + rr, li + ri);

        bin[0] = lr - nlr;
        bin[1] = li - nli;
        bin[2] = rr - nrr;
        bin[3] = ri - nri;
    }
    removedSum = removed;
    inputSum = in_sum;
    sideSum = side_sum;
}

// ---------------------------------------------------------------------------
// Streaming

void FmHiss::ProcessBlock() {
    const int32_t b = fft_.half;
    const int32_t nn = fft_.size;
    const float* w = overlap_multiplier;

    // Channel means over the frame (previous hop and new hop).
    double sum_l = 0.0, sum_r = 0.0;
    for (int32_t k = 0; k < b; k++) {
        sum_l += static_cast<double>(mem[2 * k]) + first_buffer[2 * k];
        sum_r += static_cast<double>(mem[2 * k + 1]) + first_buffer[2 * k + 1];
    }
    const float mean_l = static_cast<float>(sum_l / nn);
    const float mean_r = static_cast<float>(sum_r / nn);
    frameMean[0] = mean_l;
    frameMean[1] = mean_r;

    // Older hop on the rising ramp, newer hop on the falling one.
    for (int32_t k = 0; k < b; k++) {
        const float rise = w[k];
        const float fall = 1.0f - w[k];
        frame[2 * k] = (mem[2 * k] - mean_l) * rise;
        frame[2 * k + 1] = (mem[2 * k + 1] - mean_r) * rise;
        frame[2 * (b + k)] = (first_buffer[2 * k] - mean_l) * fall;
        frame[2 * (b + k) + 1] = (first_buffer[2 * k + 1] - mean_r) * fall;
    }
    std::memcpy(mem, first_buffer, static_cast<size_t>(2 * b) * sizeof(float));

    fft_.ForwardFft(comp, fft_.log2_size, frame);
    ProcessFrame(comp);
    fft_.InverseFft(comp, fft_.log2_size, frame);

    // Means back in with the analysis ramps, then overlap-add: the first half
    // completes the previous hop, the second half waits for the next frame.
    int32_t pos = ringWritePos;
    for (int32_t k = 0; k < b; k++) {
        const float rise = w[k];
        buffer[2 * pos] = backup[2 * k] + (frame[2 * k] + mean_l * rise);
        buffer[2 * pos + 1] = backup[2 * k + 1] + (frame[2 * k + 1] + mean_r * rise);
        if (++pos >= kRingFrames) pos = 0;
    }
    ringWritePos = pos;
    for (int32_t k = 0; k < b; k++) {
        const float fall = 1.0f - w[k];
        backup[2 * k] = frame[2 * (b + k)] + mean_l * fall;
        backup[2 * k + 1] = frame[2 * (b + k) + 1] + mean_r * fall;
    }
}

void FmHiss::PrimeStream() {
    std::memset(mem, 0, kMaxSize * sizeof(float));
    std::memset(first_buffer, 0, kHopFloats * sizeof(float));
    std::memset(backup, 0, kHopFloats * sizeof(float));
    std::memset(buffer, 0, kRingFloats * sizeof(float));
    std::memset(org_buffer, 0, kRingFloats * sizeof(float));
    hopFill = 0;
    ringRead = 0;
    // The first frame completes the hop before the first input hop; its output
    // is read StreamLatency() frames after that hop's time, i.e. from position
    // latency - hop on.
    ringWritePos = StreamLatency() - fft_.half;
    run_flag = 1;
}

void FmHiss::Stream(float* stereo, int32_t frames, bool difference) {
    if (run_flag == 0) PrimeStream();
    const int32_t b = fft_.half;
    const int32_t latency = StreamLatency();
    for (int32_t i = 0; i < frames; i++) {
        const float l = stereo[2 * i];
        const float r = stereo[2 * i + 1];
        first_buffer[2 * hopFill] = l;
        first_buffer[2 * hopFill + 1] = r;
        int32_t delayed = ringRead + latency;
        if (delayed >= kRingFrames) delayed -= kRingFrames;
        org_buffer[2 * delayed] = l;
        org_buffer[2 * delayed + 1] = r;
        if (++hopFill == b) {
            ProcessBlock();
            hopFill = 0;
        }
        const float* out = buffer + 2 * ringRead;
        if (difference) {
            const float* in = org_buffer + 2 * ringRead;
            stereo[2 * i] = in[0] - out[0];
            stereo[2 * i + 1] = in[1] - out[1];
        } else {
            stereo[2 * i] = out[0];
            stereo[2 * i + 1] = out[1];
        }
        if (++ringRead >= kRingFrames) ringRead = 0;
    }
}

void FmHiss::WholeBlock(ScratchPool* pool, float* stereo, int32_t log2n, bool difference) {
    SetFftSize(log2n);
    const int32_t floats = 2 * fft_.size;
    float* copy = nullptr;
    float* claimed = nullptr;
    if (difference) {
        if (pool != nullptr) claimed = claim_ss(pool, "FmHiss::difference");
        copy = claimed != nullptr ? claimed : org_buffer;
        std::memcpy(copy, stereo, static_cast<size_t>(floats) * sizeof(float));
    }
    fft_.ForwardFft(comp, fft_.log2_size, stereo);
    ProcessFrame(comp);
    fft_.InverseFft(comp, fft_.log2_size, stereo);
    if (difference) {
        for (int32_t i = 0; i < floats; i++) stereo[i] = copy[i] - stereo[i];
        // The streaming rings no longer follow the stream.
        if (claimed == nullptr) run_flag = 0;
    }
    if (claimed != nullptr) release_ss(pool, claimed);
}

void FmHiss::ProcessInterleaved(const BlockFormat& format, float* stereo) {
    if (!ok() || stereo == nullptr) return;
    if (format.rate > 0.0f) sampleRate = format.rate;
    Frames(stereo, format.length, format.pool);
}

void FmHiss::Frames(float* stereo, int32_t frames, ScratchPool* pool) {
    if (frames <= 0) return;
    const bool difference = params_.difference != 0;

    // Blocks of 32 .. 512 frames (powers of two) are one frame of their own size.
    if (frames <= kMaxBins && (frames & (frames - 1)) == 0 && frames >= (1 << kMinLog2Size)) {
        int32_t log2n = 0;
        while ((1 << log2n) < frames) log2n++;
        WholeBlock(pool, stereo, log2n, difference);
        return;
    }
    SetFftSize(kMaxLog2Size);
    Stream(stereo, frames, difference);
}

void FmHiss::ReportMeters(MeterSink& sink) const {
    sink.Reading("hiss", 0, meterReference.load(std::memory_order_relaxed));
    sink.Reading("hiss", 1, meterReduced.load(std::memory_order_relaxed));
}

/*
 * Scales down the bins of a processed spectrum that stand too far above the matching bins of a
 * reference. SpectralCopyStep splits a block into band and rest and keeps the unfiltered spectrum
 * in the filter, where CopiedSpectrum finds it for use as a reference. ScratchBandStep transforms
 * a block, pairs each channel with the reference in comp_step and runs WeightBands once per
 * channel. WeightBands derives the taper, bin limits and level reference, then hands consecutive
 * bin ranges to WeightRange, which scales in place. The channel's factor travels through
 * active_weight, so it must be set before WeightBands runs.
 */
#include "modules/dynamics/loudness2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

// Added to both squared magnitudes before dividing, so two silent bins give a ratio of 1 and a
// silent processed bin never divides by zero.
constexpr float kTiny = 1e-9f;
using S = Simd4Native;

inline float magnitude_ratio(const float* p, const float* r) {
    const float pp = p[0] * p[0] + p[1] * p[1];
    const float rr = r[0] * r[0] + r[1] * r[1];
    return std::sqrt((rr + kTiny) / (pp + kTiny));
}

// Squared magnitudes of the processed (pp) and reference (rr) values of
// `count` (1 .. 4) pair groups. The four-lane form transposes four groups so
// that every lane holds one bin; both forms compute a*a + b*b per bin.
inline void squared_magnitudes(const float* groups, int32_t count, bool vec, float* pp, float* rr) {
    // A short tail of one to three groups takes the scalar loop, because the four loads would read
    // past the end of the range.
    if (vec && count == 4) {
        S::V a = S::load(groups);
        S::V b = S::load(groups + 4);
        S::V c = S::load(groups + 8);
        S::V d = S::load(groups + 12);
        S::transpose(a, b, c, d);  // a: P re, b: P im, c: R re, d: R im of four bins
        S::store(pp, a * a + b * b);
        S::store(rr, c * c + d * d);
        return;
    }
    for (int32_t j = 0; j < count; j++) {
        const float* g = groups + 4 * j;
        pp[j] = g[0] * g[0] + g[1] * g[1];
        rr[j] = g[2] * g[2] + g[3] * g[3];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies

void bassprot_copy_pairs(int32_t n, float* destination, const float* source) {
    // A negative n leaves the destination untouched, while n = 0 still clears one group. The
    // destination therefore needs room for n + 1 groups.
    if (n < 0) return;
    for (int32_t i = 0; i < 4 * n; i++) destination[i] = source[i];
    for (int32_t i = 0; i < 4; i++) destination[4 * n + i] = 0.0f;
}

void bassprot_copy_pairs_b(int32_t n, float* destination, const float* source) {
    if (n < 0) return;
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const S::V x = S::load(source + 4 * i);
        const S::V y = S::load(source + 4 * i + 4);
        S::store(destination + 4 * i, x);
        S::store(destination + 4 * i + 4, y);
    }
    // An odd n leaves exactly one group for this loop.
    for (; i < n; i++) S::store(destination + 4 * i, S::load(source + 4 * i));
    S::store(destination + 4 * n, S::set1(0.0f));
}

void loudness_copy(int32_t n, float* destination, const float* source) {
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        S::store(destination + 4 * i, S::load(source + 4 * i));
        S::store(destination + 4 * i + 4, S::load(source + 4 * i + 4));
    }
    for (; i < n; i++) S::store(destination + 4 * i, S::load(source + 4 * i));
}

void loudness_copy_pairs(int32_t n, float* destination, const float* source) {
    for (int32_t i = 0; i < 4 * n; i++) destination[i] = source[i];
}

namespace {

inline void copy_groups(int32_t n, float* destination, const float* source) {
    if (optimised_path()) {
        loudness_copy(n, destination, source);
    } else {
        loudness_copy_pairs(n, destination, source);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Loudness2

Loudness2::Loudness2() {
    overlap_shift = 0;
    comp_step = static_cast<float*>(aligned_calloc(kCompStepBytes, "Loudness2::compStep"));
    comp_step_i2 = static_cast<float*>(aligned_calloc(kCompStepBytes, "Loudness2::compStepi2"));
    // Framing for N = 2048. The 64 KiB buffers hold 4096 groups, enough for the 2049 groups of the
    // largest accepted block, N = 4096.
    SetBlockSizeLog2(11, 0, 8);
    Loudness2::Reset();
}

Loudness2::~Loudness2() {
    aligned_free(comp_step);
    aligned_free(comp_step_i2);
}

void Loudness2::Reset() {
    DspModule::Reset();
    limiting = 0;
    reduced_range = 0;
    high_cut_switch = 0;
    linear_rise = 0;
    std::fill(std::begin(spare_switches), std::end(spare_switches), uint8_t{0});
    allowance1 = 2.0f;
    allowance2 = 2.0f;
    range_weight = 0.0f;
    high_cut_hz = 0.0f;
    taper_start = 0.0f;
    high_cut = 0.0f;
    // No cut at or above 0 Hz maps to bin -1, so the next WeightBands call sees a change and
    // refills the taper.
    taper_bins[0] = -1;
    taper_bins[1] = -1;
    // This last entry is not part of the taper: it holds the extra allowance at DC, so 1.0 lets a
    // DC bin reach twice the reference.
    gain_table[kGainTableBase] = 1.0f;
    scale = 1.0f;
    limit_f1 = 1.0f;
    limit_f2 = 1.0f;
    shaping_e = 1.0f;
    weight_a = 1.0f;
    weight_b_pass = 1.0f;
    active_weight = 1.0f;
}

void Loudness2::SetBlockSizeLog2(int32_t n, int32_t latency, int32_t offset) {
    SetSizeFields(n);
    overlap = 0;
    step_divisor = latency;
    step_margin = offset;
    ring_write = 0;
    ring_mark = 0;
    ring_fill = 0;
}

void Loudness2::CopyBlock(int32_t k, float* destination, const float* source) {
    if (k >= 0) loudness_copy_pairs(k + 1, destination, source);
}

void Loudness2::CopyHistory(int32_t k, float* destination, const float* source) {
    if (k >= 0) loudness_copy(k + 1, destination, source);
}

// Fills the taper with 1 below bin x, a straight fall from x to u, and 0 from u on. With x = 100
// and u = 110, bin 105 gets 0.5.
void Loudness2::RebuildTaper(int32_t x, int32_t u) {
    taper_bins[0] = x;
    taper_bins[1] = u;
    // Stops short of the last entry, so that a rebuild cannot overwrite the DC allowance stored
    // there.
    const int32_t end = std::min(half, kGainTableBase - 1);
    // The small term keeps the division defined when x equals u; the taper is then a plain step
    // with no ramp bins.
    const float step = 1.0f / (static_cast<float>(u - x) + 0.00001f);
    for (int32_t i = 0; i <= end; i++) {
        float g;
        if (i < x) {
            g = 1.0f;
        } else if (i < u) {
            g = 1.0f - static_cast<float>(i - x) * step;
        } else {
            g = 0.0f;
        }
        gain_table[i] = std::clamp(g, 0.0f, 1.0f);
    }
}

// Limits bins [i0, i1). With P the processed and R the reference value of a
// bin and r = |R| / |P| (both floored at 1e-9 in the squares), the allowance a
// falls from 1 + base at DC to 1 at 6 kHz:
//   b = 1, limit clear: P *= min(r a, 1)
//   b = 1, limit set:   P *= min(t, cap) min(r a, 1), t = max(r q / (taper s), 1),
//                       cap = 1 + W v(i)
//   b != 1:             P *= min(g, 1), g = r a, times b (or a ramp towards b
//                       for levels between K/2 and K inside 2.25 .. 12.5 kHz).
void Loudness2::WeightRange(Loudness2* o, float* bins, int32_t i0, int32_t i1, bool limit, float b,
                            float total, float s, float q) {
    const int32_t n = o->size;
    const float fs = o->rate;
    // Written as a negated comparison so that a NaN rate is turned away too.
    if (n <= 0 || !(fs > 0.0f)) return;
    i0 = std::max(i0, 0);
    // The end is clipped to N/2, so the Nyquist group is never scaled. A start at or beyond the
    // end is simply an empty range, which WeightBands relies on.
    i1 = std::min(i1, o->half);
    const float base = o->gain_table[kGainTableBase];
    const float fmin = std::min(o->limit_f1, o->limit_f2);
    // At N = 2048 and 48 kHz these two edges are bins 96 and 533.
    const int32_t band_a = static_cast<int32_t>(std::lround(2250.0 * n / fs));
    const int32_t band_b = static_cast<int32_t>(std::lround(12500.0 * n / fs));
    const bool vec = optimised_path();
    float pp4[4];
    float rr4[4];
    for (int32_t i = i0; i < i1; i++) {
        const int32_t lane = (i - i0) & 3;
        // Refreshes the magnitudes of up to four bins at a time. The groups ahead have not been
        // scaled yet, so every bin is judged by its original value.
        if (lane == 0) squared_magnitudes(bins + 4 * i, std::min(4, i1 - i), vec, pp4, rr4);
        float* p = bins + 4 * i;
        // Frequency as a fraction of 6 kHz. At 3 kHz u is 0.5, and a base of 1 gives an allowance
        // of 1.5.
        const float u = static_cast<float>(i) * fs / (6000.0f * static_cast<float>(n));
        const bool low = u <= 1.0f;
        const float r = std::sqrt((rr4[lane] + kTiny) / (pp4[lane] + kTiny));
        float g;
        if (b == 1.0f) {
            const float a = low ? 1.0f + base * (1.0f - u) : b;
            const float g1 = std::min(r * a, 1.0f);
            if (!limit) {
                g = g1;
            } else {
                // The taper blends the divisor between s and s times fmin: with fmin = 0.5, a
                // table value of 1 gives 0.5 s, 0.5 gives 0.75 s and 0 gives s.
                const float den = (1.0f + o->gain_table[i] * (fmin - 1.0f)) * s;
                const float t = den > 0.0f ? std::max(r * q / den, 1.0f) : 1.0f;
                float v;
                // Compares the bin with N/6 and N/3 in integers, that is fs/6 and fs/3. Between
                // them v moves linearly from 1 to shaping_e; at i = N/4 it is the mean of the two.
                const int32_t i6 = 6 * i;
                if (i6 <= n) {
                    v = 1.0f;
                } else if (i6 <= 2 * n) {
                    const float m = 2.0f - static_cast<float>(i6) / static_cast<float>(n);
                    v = m + (1.0f - m) * o->shaping_e;
                } else {
                    v = o->shaping_e;
                }
                const float cap = 1.0f + o->allowance2 * v;
                g = std::min(t, cap) * g1;
            }
        } else {
            const float a = low ? 1.0f + base * (1.0f - u) : 1.0f;
            const float pm = std::sqrt(pp4[lane] + kTiny);
            g = r * a;
            // Outside the middle band, or at a level of total or more, the full factor applies.
            if (i <= band_a || i >= band_b || pm >= total) {
                g *= b;
            } else if (pm > 0.5f * total) {
                // Joins both neighbours without a jump: the factor is 1 at half of total and b at
                // total. With b = 0.5, a level of 0.75 total gives 0.75.
                g *= 1.0f + (pm - 0.5f * total) * 2.0f * (b - 1.0f) / (total + kTiny);
            }
            g = std::min(g, 1.0f);
        }
        p[0] *= g;
        p[1] *= g;
    }
}

void Loudness2::WeightBands(Loudness2* o, float* bins) {
    const int32_t n = o->size;
    const float fs = o->rate;
    const int32_t h = o->half;
    // A half size above 4095 is refused because its bins would run into the DC allowance entry of
    // the table.
    if (n <= 1 || !(fs > 0.0f) || h > kGainTableBase - 1) return;
    const float bins_per_hz = static_cast<float>(n) / fs;

    // 1. Taper table, rebuilt only when its bin limits move.
    int32_t x;
    if (o->taper_start < 0.0f) {
        // The automatic width is at least 2 bins and grows with N, which keeps it about constant
        // in hertz: N = 2048 gives 10 bins at 44.1 kHz, N = 4096 gives 20.
        const int32_t w = (10 * n > 4095) ? ((10 * n) >> 11) : 2;
        x = static_cast<int32_t>(o->high_cut * bins_per_hz - (44100.0f / fs) * static_cast<float>(w));
    } else {
        x = static_cast<int32_t>(o->taper_start * bins_per_hz);
    }
    const int32_t u = static_cast<int32_t>(o->high_cut * bins_per_hz);
    if (x != o->taper_bins[0] || u != o->taper_bins[1]) o->RebuildTaper(x, u);

    // 2. Range limits.
    int32_t a = h;
    if (o->reduced_range) a = h / 16;
    if (o->high_cut_switch) {
        // The added 1 makes the exclusive upper limit include the bin that holds the cut
        // frequency.
        const int32_t hb = static_cast<int32_t>(o->high_cut_hz * bins_per_hz) + 1;
        if (hb < a) a = std::max(hb, 0);
    }
    // At N = 2048 and 48 kHz the borders are bins 4, 8, 235 and 469. Each maximum keeps a border
    // from falling below the previous one, so no bin is scaled twice.
    const int32_t a_b = h / 256;
    const int32_t a_a = std::max(h / 128, a_b);
    const int32_t w = std::max(static_cast<int32_t>(std::lround(5500.0 * n / fs)), a_a);
    const int32_t az = std::max(static_cast<int32_t>(std::lround(11000.0 * n / fs)), w);

    // 3. Level reference of the soft law.
    const float b = o->active_weight;
    // Only the law for b other than 1 uses this level, so the scan is skipped otherwise. It is 2.5
    // % of the largest sum of two neighbouring reference magnitudes; the floor of 15000 holds
    // until that sum passes 600000.
    float total = 15000.0f;
    if (b != 1.0f) {
        float largest = 0.0f;
        float prev = std::sqrt(bins[2] * bins[2] + bins[3] * bins[3]);
        for (int32_t i = 1; i < h; i++) {
            const float* r = bins + 4 * i + 2;
            const float m = std::sqrt(r[0] * r[0] + r[1] * r[1]);
            largest = std::max(largest, prev + m);
            prev = m;
        }
        total = std::max(0.025f * largest, 15000.0f);
    }

    // 4. DC.
    {
        // DC is handled apart from the ranges, which start at bin 1, and is the one bin that scale
        // affects.
        const float r = magnitude_ratio(bins, bins + 2);
        const float v = o->gain_table[kGainTableBase] + 1.0f;
        const float g = std::min(r * v * b * o->scale, 1.0f);
        bins[0] *= g;
        bins[1] *= g;
    }

    // 5. The five ranges.
    const float c = o->allowance1;
    const float p1 = o->range_weight;
    const bool limit = o->limiting && c > 0.0f;
    const float q = o->slope;
    // A larger s lowers the lift t in the limiting law. With range_weight = 1 and allowance1 = 2,
    // s is 4 in the lowest range, 3 in the next and 2 above.
    WeightRange(o, bins, 1, std::min(a, a_b), limit, b, total, (p1 + 1.0f) * c, q);
    WeightRange(o, bins, std::max(a_b, 1), std::min(a, a_a), limit, b, total, c * (0.5f * p1 + 1.0f), q);
    WeightRange(o, bins, std::max(a_a, 1), std::min(a, w), limit, b, total, c, q);
    WeightRange(o, bins, std::max(w, 1), std::min(a, az), limit, b, total, c, q);
    WeightRange(o, bins, std::max(az, 1), a, limit, b, total, c, q);
}

// ---------------------------------------------------------------------------
// Spectral steps

namespace BassSpectralSteps {

// Null when the filter has no scratch block; the next successful SpectralCopyStep on the same
// filter overwrites the contents.
const float* CopiedSpectrum(const BandFilter* filter) {
    return static_cast<const float*>(filter->scratch_block);
}

bool SpectralCopyStep(BandFilter* filter, const FftBufferPair* fft, float* spectrum_work,
                      const float* input, float* band, float* rest) {
    const int32_t log2n = filter->log2_size;
    if (filter->scratch_block == nullptr || !filter->Ready() || log2n < kFftSetupFirstLog2 ||
        log2n > Loudness2::kMaxLog2 || fft == nullptr || fft->block_of_memory == nullptr) {
        return false;
    }
    const int32_t n = filter->size;
    const int32_t h = n / 2;
    filter->AttachFftBuffers(fft);
    filter->ForwardFft(spectrum_work, log2n, input);
    // Must come before ApplyBandEdges, which changes spectrum_work in place; afterwards the
    // unfiltered spectrum is gone.
    copy_groups(h + 1, static_cast<float*>(filter->scratch_block), spectrum_work);
    filter->ApplyBandEdges(spectrum_work);
    // The band is a low band: its Nyquist bin stays with the rest.
    for (int32_t i = 0; i < 4; i++) spectrum_work[4 * h + i] = 0.0f;
    filter->InverseFft(spectrum_work, log2n, band);
    // Subtracting in the time domain makes band plus rest give back the input, up to rounding. The
    // input is read again after band is written, so those two must not share memory.
    for (int32_t i = 0; i < 2 * n; i++) rest[i] = input[i] - band[i];
    return true;
}

bool ScratchBandStep(Loudness2* module, const FftBufferPair* fft, ScratchPool* pool,
                     const float* input, float* output, const float* side, int32_t mode) {
    const int32_t log2n = module->log2_size;
    if (!module->Ready() || pool == nullptr || log2n < kFftSetupFirstLog2 ||
        log2n > Loudness2::kMaxLog2 || fft == nullptr || fft->block_of_memory == nullptr) {
        return false;
    }
    module->AttachFftBuffers(fft);
    // Claimed after the other checks, so that the release at the end is the only one needed.
    float* s = claim_ss(pool, "loudness2");
    if (s == nullptr) return false;

    const int32_t n = module->size;
    const int32_t h = n / 2;
    module->ForwardFft(s, log2n, input);
    float* work = module->comp_step;
    for (int32_t c = 0; c < 2; c++) {
        // Picks one channel out of both stereo spectra. For the right channel, bin 3 takes floats
        // 14 and 15 of each and fills work[12] to work[15].
        for (int32_t j = 0; j < h; j++) {
            work[4 * j] = s[4 * j + 2 * c];
            work[4 * j + 1] = s[4 * j + 2 * c + 1];
            work[4 * j + 2] = side[4 * j + 2 * c];
            work[4 * j + 3] = side[4 * j + 2 * c + 1];
        }
        for (int32_t i = 0; i < 4; i++) work[4 * h + i] = 0.0f;
        module->active_weight = c == 0 ? module->weight_a : module->weight_b_pass;
        Loudness2::WeightBands(module, work);
        // Only the processed half of each pair goes back into the stereo spectrum; the reference
        // half is dropped.
        for (int32_t j = 0; j < h; j++) {
            s[4 * j + 2 * c] = work[4 * j];
            s[4 * j + 2 * c + 1] = work[4 * j + 1];
        }
    }
    // Mode 6 passes on the Nyquist group as the transform left it, unweighted, whereas the signal
    // path clears it before the inverse transform.
    if (mode == 6) {
        copy_groups(h + 1, output, s);
    } else {
        for (int32_t i = 0; i < 4; i++) s[4 * h + i] = 0.0f;
        module->InverseFft(s, log2n, output);
    }
    release_ss(pool, s);
    return true;
}

}  // namespace BassSpectralSteps

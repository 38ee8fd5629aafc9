// RF-mask analysis of the final clipper (see vardek_mask.h).
#include "modules/clipper/vardek_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"

namespace {

// Frequency-modulates a carrier with the composite and measures, frame by frame, how far its
// spectrum rises above the mask. Both spectrum passes take the same path: bring the tables up to
// date, synthesise the part's samples, preset the levels to quiet, then window, transform and
// detect overlapping frames, raising the entries under those that exceed a limit. The tables hold
// one form at a time, so changing form or inputs rebuilds them. Work buffers are per part but the
// tables are shared, so a rebuild must not happen while two halves run.
constexpr float kNone = -100.0f;
// Bins without a mask level still get a limit, just a tiny one: with the default settings about
// 8e-14 in the full form, against about 0.026 at 15 dB. This threshold tells the two apart.
constexpr float kActive = 1e-7f;

// Phase step of one FM sample, whole table steps truncated toward zero and
// reduced to 0 .. 4,095. Non-finite or huge products saturate instead of
// overflowing the integer conversion.
inline int32_t phase_step(float k, float x, float g) {
    // 1,024 is a quarter of the 4,096-step turn, so without modulation the carrier sits at a
    // quarter of the FM rate, which is sample_rate.
    float step = 1024.0f - k * x * g;
    // NaN is the one value unequal to itself; it falls back to the unmodulated step.
    if (!(step == step)) step = 1024.0f;
    step = std::min(std::max(step, -1.0e9f), 1.0e9f);
    // The mask also folds negative steps onto the same angle. At 192,000 Hz k is 0.09765625, so x
    // * g = 20,000 gives -929.125, truncated to -929 and masked to 3,167.
    return static_cast<int32_t>(step) & 4095;
}

// Indexed by the base-2 logarithm of the transform length: 8 for 256 points, 7 for 128. On null
// the passes return before they touch the levels.
const RealFftSetup* setup_of(int32_t log2n) {
    return (log2n >= kFftSetupFirstLog2 && log2n <= kFftSetupLastLog2) ? fft_setups[log2n] : nullptr;
}

}  // namespace

int32_t VardekMaskAnalyser::PhaseIncrement(float rate, float x, float g) {
    return phase_step(18750.0f / rate, x, g);
}

VardekMaskAnalyser::VardekMaskAnalyser(ZeroedStorage) {
    // One full turn over the table, so a phase can wrap with & 4095 and needs no further range
    // check.
    for (int32_t i = 0; i < 4096; i++)
        sine_table[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * i / 4096.0));
}

VardekMaskAnalyser::VardekMaskAnalyser() : VardekMaskAnalyser(kZeroedStorage) {
    std::memset(buffers_, 0, sizeof(buffers_));
}

float VardekMaskAnalyser::MaskLevelDb(float f, float outer_level) {
    const float F = f / 1000.0f;
    if (f <= 74000.0f) return kNone;
    if (f <= 107499.99f) {
        // The slope reaches 15 dB only at about 107.5 kHz, so lower offsets count as unlimited: 90
        // kHz gives 7.2 dB and therefore none.
        const float l = (F - 74.0f) * 0.44776118f;
        return l >= 15.0f ? l : kNone;
    }
    if (f <= 123999.99f) return 15.0f + (F - 107.5f) * 0.90909094f;
    if (f <= 152500.0f) {
        float l = 30.0f + (F - 124.0f) * 0.3508772f;
        // The extra slope starts from zero at 141.5 kHz, so the curve has no jump there, and it
        // adds 0.45 dB by 152.5 kHz: 30 + 10 + 0.45 = 40.45.
        if (f >= 141500.0f) l += (F - 141.5f) * 0.040909093f;
        return l;
    }
    if (f <= 169999.98f) {
        const float l = outer_level + 0.45f;
        return l >= 15.0f ? l : kNone;
    }
    return kNone;
}

// Builds a ramp that falls by 2/15 per entry from a plateau at entries 7 to 9. For a width of 1, w
// is 1 and entry 0 gets 1 - 14/15 = 0.067. There is no lower clamp, so narrow widths give negative
// weights; MaskSpectrum drops weights of 0.3 or less.
void VardekMaskAnalyser::SpreadWeights(float spread_width, float weights[16]) {
    const float w = (spread_width + 1.0f) / 2.0f;
    float c[8];
    c[0] = std::min(w, 1.0f);
    for (int32_t i = 1; i < 8; i++) c[i] = std::min(w - 2.0f * i / 15.0f, 1.0f);
    for (int32_t j = 0; j < 8; j++) weights[j] = c[7 - j];
    weights[8] = weights[9] = c[0];
    for (int32_t j = 10; j < 16; j++) weights[j] = c[j - 9];
}

float VardekMaskAnalyser::WidthValue(int32_t kind) const {
    if (kind == 128) return sample_rate * 2.03125e-6f;
    // Smoothing divides by less and so widens the full window. At 192,000 Hz the window's ends lie
    // 3.1 standard deviations out instead of 4.6.
    const float c = (smoothing & 1) ? 3.1f : 4.6f;
    return sample_rate * 5.2083333e-6f / c;
}

// Exact float comparison works because the key stores the inputs themselves and a width computed
// by the same function. Smoothing counts only through that width, so toggling it rebuilds the full
// form but not the compact one.
bool VardekMaskAnalyser::TablesCurrent(int32_t kind) const {
    return table_kind == kind && key.rate == sample_rate && key.width == WidthValue(kind) &&
           key.size == fft_size && key.outer == outer_level && key.offset == mask_offset;
}

bool VardekMaskAnalyser::PrepareTables(int32_t kind) {
    if (fm_rate != 4.0f * sample_rate) fm_rate = 4.0f * sample_rate;
    if (TablesCurrent(kind)) return false;
    BuildTables(kind);
    return true;
}

void VardekMaskAnalyser::BuildTables(int32_t kind) {
    const float r = sample_rate;
    const float e = WidthValue(kind);
    table_kind = kind;
    // Every input used below has to be part of the key; otherwise a change to it would leave stale
    // tables in use.
    key = Key{r, e, fft_size, outer_level, mask_offset};
    const int32_t len = kind == 128 ? 128 : 256;
    const int32_t bins = len / 2;

    // Gaussian window.
    float sum = 0.0f;
    if (kind == 128) {
        const float fb = r / 4.0f;
        for (int32_t k = 0; k < 128; k++) {
            // The compact window takes its width from the rate directly, not from e, which here
            // serves only the key.
            const float u = (static_cast<float>(k) - 63.5f) * 1938.2192f / fb;
            window[k] = std::exp(-0.5f * u * u);
            sum += window[k];
        }
    } else {
        const float a = 0.0078431377f / e;
        for (int32_t k = 0; k < 256; k++) {
            const float u = (static_cast<float>(k) - 127.5f) * a;
            window[k] = std::pow(2.7182817f, -0.5f * u * u);
            sum += window[k];
        }
    }
    window_sum = sum;

    // RF display positions.
    for (int32_t k = -127; k <= 127; k++) {
        float p;
        // The unmodulated carrier lies at bin 32 of the compact form and bin 64 of the full one.
        // At 192,000 Hz in the full form, k = 127 gives 116.917: index 116, fraction 0.917. The
        // cap keeps the index at 254 or below.
        if (kind == 128)
            p = std::min(32.0f * (1.0f + k * 312.50003f / (r / 4.0f)), 254.999f);
        else
            p = std::min(64.0f * (1.0f + k * 1250.0001f / r), 254.999f);
        const float t = std::trunc(p);
        spectrum_bin_index[k + 127] = static_cast<int32_t>(t);
        spectrum_bin_fraction[k + 127] = p - t;
    }

    // Per-bin limits: bin power P at the allowed level gives P x limit = 1 (the
    // unmodulated carrier of amplitude 1 peaks at S/2 under the window).
    const float bin_hz = kind == 128 ? r * 0.03125f : r * 0.015625f;
    for (int32_t k = 0; k < bins; k++) {
        const float f = std::fabs(k * bin_hz - r);
        const float L = MaskLevelDb(f, outer_level);
        // A level of -100 raises the allowed amplitude by 100 dB, which is how an unlimited bin
        // ends up with a negligible limit instead of needing a special case.
        const float amp = std::pow(10.0f, (mask_offset - L) * 0.05f) * sum / 2.0f;
        limits[k] = 1.0f / (amp * amp);
    }
    for (int32_t k = bins; k < 128; k++) limits[k] = 0.0f;

    // Active ranges in whole groups of 8 bins.
    ranges[0] = ranges[1] = ranges[2] = ranges[3] = 0;
    int32_t state = 0;
    // Walks the bins through off, lower range, gap, upper range and done. At 192,000 Hz in the
    // full form with the default levels, bins 8 to 28 and 100 to 120 are limited, which gives the
    // ranges 8 to 32 and 96 to 128. Unlimited bins taken in by the rounding do no harm, as their
    // limits are tiny.
    for (int32_t k = 0; k < bins && state < 4; k++) {
        const float v = limits[k];
        switch (state) {
            case 0:
                if (v > kActive) { ranges[0] = k & ~7; state = 1; }
                break;
            case 1:
                if (v < kActive) { ranges[1] = (k + 7) & ~7; state = 2; }
                break;
            case 2:
                if (v > kActive) { ranges[2] = k & ~7; state = 3; }
                break;
            case 3:
                if (v < kActive) { ranges[3] = (k + 7) & ~7; state = 4; }
                break;
            default:
                break;
        }
    }
    // An open range reaches the top bin.
    if (state == 3) ranges[3] = bins;
    if (state == 1) ranges[1] = bins;
}

void VardekMaskAnalyser::Synthesise(PartBuffers& b, const float* composite, const float* gains, int32_t first,
                                    int32_t last, int32_t ctx_first, int32_t ctx_last, int32_t ctx_shift) const {
    const float k = 18750.0f / sample_rate;
    int32_t p = 0;
    for (int32_t i = first; i < last; i++) {
        // The sample is stored before the phase moves, so each part starts at sine 0 and sample i
        // depends on the composite before i only.
        b.fm[i] = sine_table[p];
        // The shift makes each half read composite from its own half alone: part 1 takes its tail
        // from the start of the block, part 2 its lead-in from the end. Gains are read unshifted.
        const float x = (i >= ctx_first && i < ctx_last) ? composite[i + ctx_shift] : composite[i];
        p = (p + phase_step(k, x, gains[i])) & 4095;
    }
}

float VardekMaskAnalyser::Detect(PartBuffers& b, int32_t bins) const {
    const float* fr = b.frame;
    float R = 0.0f;
    float* P = b.power + 1;  // P[-1] and P[bins] are guards
    if (smoothing & 1) {
        for (int32_t r = 0; r < 2; r++) {
            const int32_t s = ranges[2 * r], e = ranges[2 * r + 1];
            if (s >= e) continue;
            for (int32_t k = s; k < e; k++) P[k] = fr[2 * k] * fr[2 * k] + fr[2 * k + 1] * fr[2 * k + 1];
        }
        for (int32_t r = 0; r < 2; r++) {
            const int32_t s = ranges[2 * r], e = ranges[2 * r + 1];
            if (s >= e) continue;
            // Bins outside the ranges get no power for this frame, so the edge bins stand in as
            // their own neighbours; otherwise the smoothing would read leftovers. Range start 0
            // and end 128 land on the two guard entries.
            P[s - 1] = P[s];
            P[e] = P[e - 1];
        }
        for (int32_t r = 0; r < 2; r++) {
            const int32_t s = ranges[2 * r], e = ranges[2 * r + 1];
            // Three equal powers P count as about 1.59 P, a lone bin as 0.66 P.
            for (int32_t k = s; k < e; k++)
                R = std::max(R, limits[k] * 0.65997887f * (P[k] + 0.707f * P[k - 1] + 0.707f * P[k + 1]));
        }
    } else {
        for (int32_t r = 0; r < 2; r++) {
            const int32_t s = ranges[2 * r], e = ranges[2 * r + 1];
            for (int32_t k = s; k < e; k++)
                R = std::max(R, limits[k] * (fr[2 * k] * fr[2 * k] + fr[2 * k + 1] * fr[2 * k + 1]));
        }
    }
    (void)bins;
    return R;
}

namespace {
// The margin of a mask pass: the share of the 16 x N composite samples left
// out at either end by the coverage (NaN counts as full coverage, the rest
// is clamped to 0..1), rounded down to a multiple of 512.
int32_t mask_margin(float coverage, int32_t N) {
    float cov = coverage;
    if (!(cov == cov)) cov = 1.0f;
    cov = std::min(std::max(cov, 0.0f), 1.0f);
    // Rounding down measures more rather than less: N = 512 with coverage 0.9 gives 409.6 samples,
    // hence a margin of 0.
    return static_cast<int32_t>((1.0f - cov) / 2.0f * 16.0f * N) & ~511;
}
}  // namespace

void VardekMaskAnalyser::MaskSpectrum(int32_t part, const float* composite, const float* gains, float* levels,
                                      int32_t offset_index, int32_t fine_pass, int32_t mode, float coverage,
                                      float spread_width) {
    const int32_t N = std::min(std::max(fft_size, 32), kMaxBlock);
    const RealFftSetup* setup = setup_of(8);
    if (!setup || !composite || !gains || !levels) return;
    PrepareTables(256);
    // Written only on a change, so that two halves never store into it at once.
    if (fm_rate != 4.0f * sample_rate) fm_rate = 4.0f * sample_rate;

    // Margin: a multiple of 512 samples, kept inside the block.
    const int32_t m = mask_margin(coverage, N);
    const int32_t mp = std::max(m, 256);
    int32_t h = (fine_pass & 1) ? 8 : 24;
    if (mode > 2) h += 8;
    // With a hop of 24, the offsets 0, 8 and 16 of three successive indices together visit every
    // start the fine pass would. The double modulo keeps negative indices valid: -1 gives 16.
    const int32_t s = (fine_pass & 1) ? 0 : ((offset_index % 3 + 3) % 3) * 8;

    PartBuffers& b = buffers_[part == 2 ? 1 : 0];
    int32_t first, last, q0, qlast;
    if (part == 1) {
        first = mp;
        last = 8 * N + 256;
        Synthesise(b, composite, gains, first, last, 8 * N, 8 * N + 256, -8 * N);
        q0 = mp + s;
        qlast = 8 * N;
    } else if (part == 2) {
        first = 8 * N - 256;
        last = 16 * N - mp;
        Synthesise(b, composite, gains, first, last, 8 * N - 256, 8 * N, 8 * N);
        q0 = 8 * N - 256 + s;
        qlast = 16 * N - mp - 256;
    } else {
        first = m;
        last = 16 * N - m;
        Synthesise(b, composite, gains, first, last, 0, 0, 0);
        q0 = m + s;
        qlast = 16 * N - m - 256;
    }

    // Clears 16 entries beyond the part on either side, without going below 0 or above 4,112.
    // Entries outside that span keep the caller's values.
    const int32_t r0 = std::max(first / 16, 16) - 16;
    const int32_t r1 = std::min(last / 16, 4096) + 16;
    for (int32_t i = r0; i < r1; i++) levels[i] = kQuietLevel;

    float weights[16];
    SpreadWeights(spread_width, weights);
    for (int32_t q = q0; q <= qlast; q += h) {
        for (int32_t j = 0; j < 256; j++) b.frame[j] = b.fm[q + j] * window[j];
        RealFftSetup::Forward(setup, b.frame, b.frame, b.work);
        // The transform packs the real top bin into the imaginary slot of bin 0. It has to move
        // out, or it would count towards the power of bin 0.
        b.frame[256] = b.frame[1];
        b.frame[1] = 0.0f;
        b.frame[257] = 0.0f;
        const float R = Detect(b, 128);
        if (R > 1.0f) {
            // R is a power ratio, so its root is the amplitude ratio: R = 4 gives 2, and an entry
            // of weight 0.5 gets 1.0. Overlapping frames keep the largest value.
            const float A = std::sqrt(R);
            const int32_t base = q / 16;
            for (int32_t j = 0; j < 16; j++)
                if (weights[j] > 0.3f) levels[base + j] = std::max(levels[base + j], A * weights[j]);
        }
    }
}

void VardekMaskAnalyser::MaskSpectrumCompact(int32_t part, const float* composite, const float* gains,
                                             float* levels, int32_t offset_index, int32_t fine_pass, int32_t mode,
                                             float coverage) {
    const int32_t N = std::min(std::max(fft_size, 32), kMaxBlock);
    const RealFftSetup* setup = setup_of(7);
    if (!setup || !composite || !gains || !levels) return;
    PrepareTables(128);
    // Written only on a change, so that two halves never store into it at once.
    if (fm_rate != 4.0f * sample_rate) fm_rate = 4.0f * sample_rate;

    const int32_t m = mask_margin(coverage, N);
    const int32_t mp = std::max(m, 128);
    int32_t h;
    if (fine_pass & 1)
        h = mode > 2 ? 40 : 32;
    else
        h = mode > 2 ? 72 : 64;
    // The coarse pass alternates between two offsets 32 apart, which with a hop of 64 fills in the
    // fine pass's grid over two calls.
    const int32_t s = (fine_pass & 1) ? 0 : ((offset_index & 1) ? 32 : 0);

    PartBuffers& b = buffers_[part == 2 ? 1 : 0];
    int32_t first, last, q0, qlast;
    // Any part other than 2 is handled as the first half.
    if (part == 2) {
        first = 8 * N - 128;
        last = 16 * N - mp;
        Synthesise(b, composite, gains, first, last, 8 * N - 128, 8 * N, 8 * N);
        q0 = 8 * N - 128 + s;
    } else {
        first = mp;
        last = 8 * N + 128;
        Synthesise(b, composite, gains, first, last, 8 * N, 8 * N + 128, -8 * N);
        q0 = mp + s;
    }
    qlast = last - 128;

    const int32_t r0 = std::max(first / 16, 16) - 16;
    const int32_t r1 = std::min(last / 16, 4096) + 16;
    for (int32_t i = r0; i < r1; i++) levels[i] = kQuietLevel;

    for (int32_t q = q0; q <= qlast; q += h) {
        for (int32_t j = 0; j < 128; j++) b.frame[j] = b.fm[q + j] * window[j];
        RealFftSetup::Forward(setup, b.frame, b.frame, b.work);
        b.frame[128] = b.frame[1];
        b.frame[1] = 0.0f;
        b.frame[129] = 0.0f;
        const float R = Detect(b, 64);
        if (R > 1.0f) {
            const float A = std::sqrt(R);
            const int32_t base = q / 16;
            // A frame spans 128 / 16 = 8 entries, all raised to the full ratio without spread
            // weights.
            for (int32_t j = 0; j < 8; j++) levels[base + j] = std::max(levels[base + j], A);
        }
    }
}

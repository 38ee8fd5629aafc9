/*
 * Splits the low band off a stereo block, bends it through a sine curve, filters the result and
 * mixes it back, metering the band before and after. Prepare has to succeed before Process changes
 * a block, because it sizes both filters; SetParams may come earlier, its values then being picked
 * up by Prepare. Process turns the block into interleaved left/right pairs in a scratch set and
 * ProcessPairs does the work with a second set. Blocks of 1024 frames and more are filtered as
 * they are, shorter ones as a doubled, mirrored block, and both ways hand their band energies to
 * UpdateMeters.
 */
#include "modules/bass/bass_boost.h"

#include <algorithm>
#include <cmath>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr float kHalfPi = 1.5707963267948966f;
// Unit weights for the largest block (2 x 4,096 interleaved values).
constexpr int32_t kOnesCount = 2 << BassBoost::kMaxLog2;
// The mirrored path keeps its doubled block behind the band in the same set.
constexpr int32_t kMirrorOffset = 2112;

// min(hi, v) that keeps a NaN value, then max(lo, t): the clamp of one entry.
inline float clamp_entry(float v, float hi, float lo) {
    const float t = (hi < v) ? hi : v;
    return (t < lo) ? lo : t;
}

// Lets hold_peaks4 run on either vector type. Each specialisation makes the comparisons of
// clamp_entry in the same order, so grouped entries and the scalar remainder agree, NaN included.
template <class Ops>
struct ClampLanes;

template <>
struct ClampLanes<Simd4Generic> {
    using V = Simd4Generic::V;
    static inline V clamp(V v, V hi, V lo) {
        V r;
        for (int j = 0; j < 4; ++j) r.f[j] = clamp_entry(v.f[j], hi.f[j], lo.f[j]);
        return r;
    }
};

#if defined(__GNUC__) || defined(__clang__)
template <>
struct ClampLanes<Simd4Native> {
    using V = Simd4Native::V;
    static inline V clamp(V v, V hi, V lo) {
        // The vector form of ?: in GCC and Clang selects lane by lane, so a lane holding NaN fails
        // both comparisons and passes through.
        const V t = (hi < v) ? hi : v;
        return (t < lo) ? lo : t;
    }
};
#endif

// Loads and stores four floats per step, so entries has to be a multiple of 4 or the last step
// would write beyond the range.
template <class Ops>
void hold_peaks4(float* values, const float* reference, int32_t entries, float x) {
    const typename Ops::V xv = Ops::set1(x);
    for (int32_t i = 0; i < entries; i += 4) {
        const typename Ops::V hi = xv * Ops::load(reference + i);
        const typename Ops::V lo = -hi;
        Ops::store(values + i, ClampLanes<Ops>::clamp(Ops::load(values + i), hi, lo));
    }
}

// Clamps the entries from..to-1 to plus or minus x * reference[i]. That product must not be
// negative, or the two limits change places.
inline void hold_peaks_range(float* values, const float* reference, int32_t from, int32_t to,
                             float x) {
    for (int32_t i = from; i < to; i++) {
        const float hi = x * reference[i];
        values[i] = clamp_entry(values[i], hi, -hi);
    }
}

// A NaN fails the comparison too and gives the floor, so divisors built with this stay positive.
inline float floor_at(float v, float floor) { return (v > floor) ? v : floor; }

}  // namespace

float bass_boost_peak_level(const BassBoostSettings& settings, bool multiband_active, float m1,
                            float m2, float m3) {
    float r = BassBoost::kFullScale;
    // In relative mode the three levels take the place of full scale: clip_level 0.5 with m1 = 1,
    // m2 = 0.5 and m3 = 1 gives 0.5 * (1 + 0.5 + 0.5) = 1.0.
    if ((settings.clip_level_is_relative & 1) && multiband_active) r = m1 + m2 + m3 * 0.5f;
    return settings.clip_level * r;
}

BassBoost::BassBoost() {
    BassBoost::Reset();
    ones_ = static_cast<float*>(aligned_malloc(kOnesCount * static_cast<int32_t>(sizeof(float)), 64,
                                               "CLASS"));
    if (ones_ != nullptr) std::fill(ones_, ones_ + kOnesCount, 1.0f);
    // A filter whose object or buffers could not be had is given back at once;
    // the module then stays not Ready().
    auto make_filter = []() -> BandFilter* {
        BandFilter* f = new BandFilter(0, 0, 0, nullptr, 0);
        if (f != nullptr && !f->Ready()) {
            delete f;
            f = nullptr;
        }
        return f;
    };
    boost_filter = make_filter();
    harmonics_filter = make_filter();
}

BassBoost::~BassBoost() {
    delete boost_filter;
    delete harmonics_filter;
    boost_filter = nullptr;
    harmonics_filter = nullptr;
    if (ones_ != nullptr) aligned_free(ones_);
    ones_ = nullptr;
}

void BassBoost::Reset() {
    // Makes the next UpdateMeters overwrite the read values instead of taking the maximum with
    // them.
    rearm = 1;
    for (int c = 0; c < 2; c++) {
        input_max[c] = 0.0f;
        input_read[c] = 0.0f;
        output_max[c] = 0.0f;
        output_read[c] = 0.0f;
        updated[c] = 0;
    }
}

bool BassBoost::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t n = spec.log2_size;
    // Blocks below 2^10 frames are doubled by boost_mirrored, so their filters need one size more:
    // n = 9 gives 10, and n = 10 stays 10. The same limit selects the path in ProcessPairs, and
    // the two must change together.
    const int32_t filter_log2 = (n < 10) ? n + 1 : n;
    // The filters transform 2 x 2^(filter size) points.
    prepared_ = Ready() && n >= 3 && n <= kMaxLog2 && fft_setups[filter_log2 + 1] != nullptr && spec.rate > 0.0f;
    if (!prepared_) return false;
    // UpdateFilters copies this rate into both filters, so it has to be set first.
    fft_.rate = spec.rate;
    fft_.SetSizeFields(n);
    boost_filter->SetBlockSize(filter_log2, 0, 8);
    harmonics_filter->SetBlockSize(filter_log2, 0, 8);
    UpdateFilters();
    return true;
}

void BassBoost::SetParams(const Params& params) {
    params_ = params;
    // Before a successful Prepare the settings are only stored; the filters may not exist yet.
    if (prepared_) UpdateFilters();
}

void BassBoost::Process(StereoBlock& block) {
    ScratchPool* pool = block.services().pool;
    if (!prepared_ || pool == nullptr) return;
    float* pairs = claim_ss(pool, "bassboost_pairs");
    if (pairs == nullptr) return;
    // ProcessPairs takes its frame count from the prepared size and not from this length, so the
    // two have to agree.
    const int32_t frames = block.length();
    block.ToPairs(pairs, frames);
    ProcessPairs(block.services().fft, pool, block.services().analysis, pairs);
    block.FromPairs(pairs, frames);
    release_ss(pool, pairs);
}

bool BassBoost::Ready() const {
    return boost_filter != nullptr && harmonics_filter != nullptr && ones_ != nullptr;
}

void BassBoost::HoldPeaksScalar(float* values, const float* reference, int32_t n, float x) {
    if (n <= 0) return;
    hold_peaks_range(values, reference, 0, 2 * n, x);
}

void BassBoost::HoldPeaks(float* values, const float* reference, int32_t n, float x) {
    if (n <= 0) return;
    // Whole groups of four entries (two samples) in vector form; the last pair
    // of an odd n is clamped the same way entry by entry.
    const int32_t grouped = 4 * (n / 2);
    if (optimised_path()) {
        hold_peaks4<Simd4Native>(values, reference, grouped, x);
    } else {
        hold_peaks4<Simd4Generic>(values, reference, grouped, x);
    }
    hold_peaks_range(values, reference, grouped, 2 * n, x);
}

// Clamps the first a and last b samples to x times the reference and those between to plain x.
// With n = 8, a = 2 and b = 3, entries 0-3 and 10-15 follow the reference and 4-9 use x.
void BassBoost::TrackPeaks(float* values, const float* reference, int32_t n, int32_t a, int32_t b,
                           float x) {
    if (n <= 0) return;
    a = std::clamp(a, 0, n);
    // Limited to what a leaves over, so that head and tail cannot overlap: n = 8, a = 6, b = 5
    // makes b = 2.
    b = std::clamp(b, 0, n - a);
    hold_peaks_range(values, reference, 0, 2 * a, x);
    for (int32_t i = 2 * a; i < 2 * (n - b); i++) values[i] = clamp_entry(values[i], x, -x);
    hold_peaks_range(values, reference, 2 * (n - b), 2 * n, x);
}

void BassBoost::UpdateFilters() {
    const BassBoostSettings& p = params_.record;
    BandFilterSettings& boost = *boost_filter->params;
    boost.high_freq = p.freq2;
    boost.taper_start = p.freq1;
    boost.hard_edge = 0;
    boost.low_enable = 0;
    BandFilterSettings& harm = *harmonics_filter->params;
    // The harmonics filter starts no lower than freq2, and its upper frequency stays at least 50
    // above that start. With freq2 = 120, harmonics_freq1 = 80 and harmonics_freq2 = 150 it gets
    // 120 and 170.
    const float h = std::max(p.freq2, p.harmonics_freq1);
    harm.taper_start = h;
    harm.high_freq = std::max(p.harmonics_freq2, h + 50.0f);
    harm.hard_edge = 0;
    harm.low_enable = 0;
    boost_filter->rate = fft_.rate;
    harmonics_filter->rate = fft_.rate;
}

void BassBoost::UpdateMeters(const double in_energy[2], const double out_energy[2],
                             int32_t frames, float s) {
    // Meter values are relative to the peak level; the floor keeps a zero level from dividing by
    // zero.
    const float v = kMeterScale / floor_at(params_.peak_level, 1.0e-5f);
    const double count = static_cast<double>(std::max(frames, 1));
    for (int c = 0; c < 2; c++) {
        const float in_rms = static_cast<float>(std::sqrt(in_energy[c] / count));
        const float out_rms = static_cast<float>(std::sqrt(out_energy[c] / count));
        const float in = in_rms * v;
        // Mixes shaped and unshaped band by strength: s = 0.25 with RMS values of 0.4 in and 0.8
        // out gives 0.2 + 0.3 = 0.5 before scaling.
        const float out = (s * out_rms + (1.0f - s) * in_rms) * v;
        input_max[c] = std::max(input_max[c], in);
        output_max[c] = std::max(output_max[c], out);
        if (rearm) {
            input_read[c] = in;
            output_read[c] = out;
        } else {
            input_read[c] = std::max(input_read[c], in);
            output_read[c] = std::max(output_read[c], out);
        }
        updated[c] = 1;
        meter.Note(c, in, out);
    }
    // Cleared after the loop, since both channels have to see the same flag.
    rearm = 0;
}

namespace {

// What one block of the boost works with: the settings' factors, the peak
// level and the weights (per interleaved sample).
struct BoostBlock {
    // k is pi/2 divided by level, so a band value equal to level lands on the top of the sine.
    float s, g, inv_g, level, k;
    bool exact, preserve, difference_only;
    int32_t frames, count;
    const float *wi, *wo, *wp;
};

// The energies of the left and right entries of `count` interleaved values.
void pair_energies(const float* x, int32_t count, double e[2]) {
    double l = 0.0, r = 0.0;
    for (int32_t i = 0; i < count; i += 2) {
        l += static_cast<double>(x[i]) * x[i];
        r += static_cast<double>(x[i + 1]) * x[i + 1];
    }
    e[0] = l;
    e[1] = r;
}

// Blocks of 2^10 frames and more: the boost on the block itself.
void boost_direct(const BoostBlock& b, BandFilter* boost, BandFilter* harmonics, float* stereo, float* band,
                  double in_energy[2], double out_energy[2]) {
    const int32_t count = b.count;
    for (int32_t i = 0; i < count; i++) stereo[i] *= b.g;
    SpectralGainStep::ApplyBands(boost, stereo, band);
    if (b.preserve) {
        // What the clamp cuts off is not subtracted below and so stays in stereo. Clamping adds
        // content outside the band, hence the second filter pass.
        BassBoost::HoldPeaks(band, b.wp, b.frames, b.level);
        SpectralGainStep::Apply(boost, band);
        for (int32_t i = 0; i < count; i++) stereo[i] -= b.s * band[i];
    } else if (b.exact) {
        for (int32_t i = 0; i < count; i++) stereo[i] -= band[i];
    } else {
        for (int32_t i = 0; i < count; i++) stereo[i] -= b.s * band[i];
    }
    // Has to be measured here, as the next loop overwrites band in place.
    pair_energies(band, count, in_energy);
    for (int32_t i = 0; i < count; i++) {
        // With unit weights a band value of level / 2 becomes sin(pi/4) = 0.707 of level, level
        // maps to itself, and anything louder is held at level because the angle stops at pi/2.
        const float a = std::clamp(band[i] * b.wi[i] * b.k, -kHalfPi, kHalfPi);
        band[i] = b.level * b.wo[i] * std::sin(a);
    }
    SpectralGainStep::Apply(harmonics, band);
    if (b.difference_only) {
        for (int32_t i = 0; i < count; i++) stereo[i] = band[i] * b.s * b.inv_g;
    } else {
        for (int32_t i = 0; i < count; i++) stereo[i] = (stereo[i] + b.s * band[i]) * b.inv_g;
    }
    pair_energies(band, count, out_energy);
}

// Shorter blocks: the block and its time reverse as one block of 2N frames
// (behind the band in its set), so that the filters see no jump at the
// block's end.
void boost_mirrored(const BoostBlock& b, BandFilter* boost, BandFilter* harmonics, float* stereo, float* band,
                    double in_energy[2], double out_energy[2]) {
    const int32_t count = b.count;
    // At most 512 frames come this way, so the doubled band fills up to 2048 floats and ends
    // before this offset.
    float* doubled = band + kMirrorOffset;
    const int32_t all = 2 * count;
    for (int32_t i = 0; i < count; i++) doubled[i] = stereo[i] * b.wi[i] * b.g;
    for (int32_t f = 0; f < b.frames; f++) {
        // Frames run backwards while left stays left: with count = 16, f = 0 copies entries 14 and
        // 15 to 16 and 17, and f = 7 copies 0 and 1 to 30 and 31.
        doubled[count + 2 * f] = doubled[count - 2 - 2 * f];
        doubled[count + 2 * f + 1] = doubled[count - 1 - 2 * f];
    }
    SpectralGainStep::ApplyBands(boost, doubled, band);
    if (b.preserve) {
        // The input weight is already in the signal here, so the limit is the plain level. Both
        // halves are clamped because the filter runs over all 2N frames; the subtraction needs
        // only the first half, the part that is output.
        for (int32_t i = 0; i < all; i++) band[i] = clamp_entry(band[i], b.level, -b.level);
        SpectralGainStep::Apply(boost, band);
        for (int32_t i = 0; i < count; i++) doubled[i] -= b.s * band[i];
    } else if (b.exact) {
        for (int32_t i = 0; i < count; i++) doubled[i] -= band[i];
    } else {
        for (int32_t i = 0; i < count; i++) doubled[i] -= b.s * band[i];
    }
    pair_energies(band, count, in_energy);
    for (int32_t i = 0; i < all; i++) {
        band[i] = b.level * std::sin(std::clamp(band[i] * b.k, -kHalfPi, kHalfPi));
    }
    SpectralGainStep::Apply(harmonics, band);
    if (b.difference_only) {
        for (int32_t i = 0; i < count; i++) stereo[i] = b.wo[i] * (band[i] * b.s * b.inv_g);
    } else {
        for (int32_t i = 0; i < count; i++) {
            stereo[i] = b.wo[i] * ((doubled[i] + b.s * band[i]) * b.inv_g);
        }
    }
    pair_energies(band, count, out_energy);
}

}  // namespace

void BassBoost::ProcessPairs(const FftBufferPair* fft_buffers, ScratchPool* pool, const BlockAnalyzer* analyzer,
                             float* stereo) {
    if (!prepared_ || stereo == nullptr || pool == nullptr) return;
    const int32_t n = fft_.log2_size;
    if (fft_buffers != nullptr) {
        fft_.AttachFftBuffers(fft_buffers);
        boost_filter->AttachFftBuffers(fft_buffers);
        harmonics_filter->AttachFftBuffers(fft_buffers);
    }

    const BassBoostSettings& p = params_.record;
    BoostBlock b;
    b.s = p.strength * p.quick;
    // The block is raised by this factor before the split and lowered by inv_g at the end, so
    // drive decides how far the band reaches into the sine. The lower bound of 0.01 keeps inv_g
    // finite.
    b.g = 2.0f * ((p.drive > 0.01f) ? p.drive : 0.01f);
    b.inv_g = 1.0f / b.g;
    b.level = params_.peak_level;
    b.k = kHalfPi / floor_at(b.level, 1.0e-6f);
    b.exact = b.s > 0.99f && b.s < 1.01f;
    b.preserve = (p.preserve_louder_peaks & 1) != 0;
    b.difference_only = (p.difference & 1) && params_.request;
    b.frames = 1 << n;
    b.count = 2 * b.frames;
    // Unit weights serve unless the analyzer's windows cover the whole block; the three are
    // replaced together so that they match.
    b.wi = b.wo = b.wp = ones_;
    if (analyzer != nullptr && analyzer->cachedLength >= b.frames && analyzer->Window(1) != nullptr) {
        b.wi = analyzer->Window(1);
        b.wo = analyzer->Window(2);
        b.wp = analyzer->Window(3);
    }

    float* band = claim_ss(pool, "bassboost_band");
    // Without a second scratch set the samples stay unchanged and the meters keep their state.
    if (band == nullptr) return;
    double in_energy[2] = {0.0, 0.0};
    double out_energy[2] = {0.0, 0.0};
    if (n >= 10) {
        boost_direct(b, boost_filter, harmonics_filter, stereo, band, in_energy, out_energy);
    } else {
        boost_mirrored(b, boost_filter, harmonics_filter, stereo, band, in_energy, out_energy);
    }
    release_ss(pool, band);
    UpdateMeters(in_energy, out_energy, b.frames, b.s);
}

void BassBoost::ReportMeters(MeterSink& sink) const { sink.PeakHolds("bass_boost", 0, &meter); }

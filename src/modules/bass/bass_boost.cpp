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
        const V t = (hi < v) ? hi : v;
        return (t < lo) ? lo : t;
    }
};
#endif

template <class Ops>
void hold_peaks4(float* values, const float* reference, int32_t entries, float x) {
    const typename Ops::V xv = Ops::set1(x);
    for (int32_t i = 0; i < entries; i += 4) {
        const typename Ops::V hi = xv * Ops::load(reference + i);
        const typename Ops::V lo = -hi;
        Ops::store(values + i, ClampLanes<Ops>::clamp(Ops::load(values + i), hi, lo));
    }
}

inline void hold_peaks_range(float* values, const float* reference, int32_t from, int32_t to,
                             float x) {
    for (int32_t i = from; i < to; i++) {
        const float hi = x * reference[i];
        values[i] = clamp_entry(values[i], hi, -hi);
    }
}

inline float floor_at(float v, float floor) { return (v > floor) ? v : floor; }

}  // namespace

float bass_boost_peak_level(const BassBoostSettings& settings, bool multiband_active, float m1,
                            float m2, float m3) {
    float r = BassBoost::kFullScale;
    if ((settings.clip_level_is_relative & 1) && multiband_active) r = m1 + m2 + m3 * 0.5f;
    return settings.clip_level * r;
}

BassBoost::BassBoost(BassBoostSettings* s) {
    request = 0;
    settings = s;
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
    DspModule::Reset();
    rearm = 1;
    peak_level = kFullScale;
    for (int c = 0; c < 2; c++) {
        input_max[c] = 0.0f;
        input_read[c] = 0.0f;
        output_max[c] = 0.0f;
        output_read[c] = 0.0f;
        updated[c] = 0;
    }
}

bool BassBoost::Ready() const {
    return boost_filter != nullptr && harmonics_filter != nullptr && ones_ != nullptr;
}

void BassBoost::SetFftSize(int32_t n) {
    SetSizeFields(n);
    const int32_t filter_log2 = (n < 10) ? n + 1 : n;
    if (boost_filter != nullptr) boost_filter->SetBlockSize(filter_log2, 0, 8);
    if (harmonics_filter != nullptr) harmonics_filter->SetBlockSize(filter_log2, 0, 8);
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

void BassBoost::TrackPeaks(float* values, const float* reference, int32_t n, int32_t a, int32_t b,
                           float x) {
    if (n <= 0) return;
    a = std::clamp(a, 0, n);
    b = std::clamp(b, 0, n - a);
    hold_peaks_range(values, reference, 0, 2 * a, x);
    for (int32_t i = 2 * a; i < 2 * (n - b); i++) values[i] = clamp_entry(values[i], x, -x);
    hold_peaks_range(values, reference, 2 * (n - b), 2 * n, x);
}

void BassBoost::UpdateFilters(float sample_rate) {
    const BassBoostSettings& p = *settings;
    BandFilterSettings& boost = *boost_filter->params;
    boost.high_freq = p.freq2;
    boost.taper_start = p.freq1;
    boost.hard_edge = 0;
    boost.low_enable = 0;
    BandFilterSettings& harm = *harmonics_filter->params;
    const float h = std::max(p.freq2, p.harmonics_freq1);
    harm.taper_start = h;
    harm.high_freq = std::max(p.harmonics_freq2, h + 50.0f);
    harm.hard_edge = 0;
    harm.low_enable = 0;
    boost_filter->rate = sample_rate;
    harmonics_filter->rate = sample_rate;
}

void BassBoost::UpdateMeters(const double in_energy[2], const double out_energy[2],
                             int32_t frames, float s) {
    const float v = kMeterScale / floor_at(peak_level, 1.0e-5f);
    const double count = static_cast<double>(std::max(frames, 1));
    for (int c = 0; c < 2; c++) {
        const float in_rms = static_cast<float>(std::sqrt(in_energy[c] / count));
        const float out_rms = static_cast<float>(std::sqrt(out_energy[c] / count));
        const float in = in_rms * v;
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
    rearm = 0;
}

void BassBoost::Process(const FftBufferPair* fft_buffers, const BlockFormat& block,
                        ScratchPool* pool, float* stereo) {
    if (!Ready() || settings == nullptr || stereo == nullptr || pool == nullptr) return;
    const int32_t n = block.log2_size;
    // The filters transform 2 x 2^(filter size) points.
    if (n < 3 || n > kMaxLog2) return;
    const int32_t filter_log2 = (n < 10) ? n + 1 : n;
    if (fft_setups[filter_log2 + 1] == nullptr) return;
    if (!(block.rate > 0.0f)) return;

    // 1. Buffers, rate and sizes.
    if (fft_buffers != nullptr) {
        AttachFftBuffers(fft_buffers);
        boost_filter->AttachFftBuffers(fft_buffers);
        harmonics_filter->AttachFftBuffers(fft_buffers);
    }
    rate = block.rate;
    if (n != log2_size || boost_filter->log2_size != filter_log2) SetFftSize(n);

    // 2. Band edges.
    UpdateFilters(block.rate);

    const BassBoostSettings& p = *settings;
    const float s = p.strength * p.quick;
    const float g = 2.0f * ((p.drive > 0.01f) ? p.drive : 0.01f);
    const float inv_g = 1.0f / g;
    const float level = peak_level;
    const float k = kHalfPi / floor_at(level, 1.0e-6f);
    const bool exact = s > 0.99f && s < 1.01f;
    const bool preserve = (p.preserve_louder_peaks & 1) != 0;
    const bool difference_only = (p.difference & 1) && request;

    const int32_t frames = 1 << n;
    const int32_t count = 2 * frames;
    const float* wi = ones_;
    const float* wo = ones_;
    const float* wp = ones_;
    if (const auto* analyzer = static_cast<const BlockAnalyzer*>(block.analyzer)) {
        if (analyzer->cachedLength >= frames && analyzer->Window(1) != nullptr) {
            wi = analyzer->Window(1);
            wo = analyzer->Window(2);
            wp = analyzer->Window(3);
        }
    }

    // 3. The band's set.
    float* band = claim_ss(pool, "bassboost_band");
    if (band == nullptr) return;

    double in_energy[2] = {0.0, 0.0};
    double out_energy[2] = {0.0, 0.0};
    auto energies = [count](const float* x, double e[2]) {
        double l = 0.0, r = 0.0;
        for (int32_t i = 0; i < count; i += 2) {
            l += static_cast<double>(x[i]) * x[i];
            r += static_cast<double>(x[i + 1]) * x[i + 1];
        }
        e[0] = l;
        e[1] = r;
    };

    if (n >= 10) {
        // 4. Direct path on the block.
        for (int32_t i = 0; i < count; i++) stereo[i] *= g;
        SpectralGainStep::ApplyBands(boost_filter, stereo, band);
        if (preserve) {
            HoldPeaks(band, wp, frames, level);
            SpectralGainStep::Apply(boost_filter, band);
            for (int32_t i = 0; i < count; i++) stereo[i] -= s * band[i];
        } else if (exact) {
            for (int32_t i = 0; i < count; i++) stereo[i] -= band[i];
        } else {
            for (int32_t i = 0; i < count; i++) stereo[i] -= s * band[i];
        }
        energies(band, in_energy);
        for (int32_t i = 0; i < count; i++) {
            const float a = std::clamp(band[i] * wi[i] * k, -kHalfPi, kHalfPi);
            band[i] = level * wo[i] * std::sin(a);
        }
        SpectralGainStep::Apply(harmonics_filter, band);
        if (difference_only) {
            for (int32_t i = 0; i < count; i++) stereo[i] = band[i] * s * inv_g;
        } else {
            for (int32_t i = 0; i < count; i++) stereo[i] = (stereo[i] + s * band[i]) * inv_g;
        }
        energies(band, out_energy);
    } else {
        // 5. Mirrored path: the block and its time reverse as one block of 2N
        // frames, so that the filters see no jump at the block's end.
        float* doubled = band + kMirrorOffset;
        const int32_t all = 2 * count;
        for (int32_t i = 0; i < count; i++) doubled[i] = stereo[i] * wi[i] * g;
        for (int32_t f = 0; f < frames; f++) {
            doubled[count + 2 * f] = doubled[count - 2 - 2 * f];
            doubled[count + 2 * f + 1] = doubled[count - 1 - 2 * f];
        }
        SpectralGainStep::ApplyBands(boost_filter, doubled, band);
        if (preserve) {
            for (int32_t i = 0; i < all; i++) band[i] = clamp_entry(band[i], level, -level);
            SpectralGainStep::Apply(boost_filter, band);
            for (int32_t i = 0; i < count; i++) doubled[i] -= s * band[i];
        } else if (exact) {
            for (int32_t i = 0; i < count; i++) doubled[i] -= band[i];
        } else {
            for (int32_t i = 0; i < count; i++) doubled[i] -= s * band[i];
        }
        energies(band, in_energy);
        for (int32_t i = 0; i < all; i++) {
            band[i] = level * std::sin(std::clamp(band[i] * k, -kHalfPi, kHalfPi));
        }
        SpectralGainStep::Apply(harmonics_filter, band);
        if (difference_only) {
            for (int32_t i = 0; i < count; i++) stereo[i] = wo[i] * (band[i] * s * inv_g);
        } else {
            for (int32_t i = 0; i < count; i++) {
                stereo[i] = wo[i] * ((doubled[i] + s * band[i]) * inv_g);
            }
        }
        energies(band, out_energy);
    }

    // 6. Set back, 7. meters.
    release_ss(pool, band);
    UpdateMeters(in_energy, out_energy, frames, s);
}

void BassBoost::ReportMeters(MeterSink& sink) { sink.PeakHolds("bass_boost", 0, &meter); }

// FM emphasis filters (see emphasis_filter.h).
#include "dsp/filters/emphasis_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Squared time constants (2 pi tau)^2 in s^2.
constexpr double kTau50Squared = 9.869605e-8;
constexpr double kTau75Squared = 2.2206612e-7;
constexpr double kShelfSquared = 1.3210965e-8;  // 18.29 us: the 8.7 kHz shelf
constexpr double kFlatSquared = 1e-17;
constexpr double kTwoPiMicro = 6.283185527938773e-6;
constexpr double kCornerTimesTau = 159154.94;   // fc = 1 / (2 pi tau), tau in us
constexpr double kCorner50 = 3183.0986;
constexpr double kCorner75 = 2122.066;

// Design length of the RC model before decimation: 2^min(n, 12).
constexpr int32_t kMaxRcLog2 = 12;

// Piecewise-linear shaping tables: start frequency, start value, slope per Hz.
struct TableRange {
    float start;
    float value;
    float slope;
};

constexpr TableRange kLowTable[] = {
    {0.0f, 0.02f, 0.0043f},    {10.0f, 0.063f, 0.0161f}, {20.0f, 0.224f, 0.0176f},
    {30.0f, 0.4f, 0.013f},     {40.0f, 0.53f, 0.0101f},  {50.0f, 0.631f, 0.0093f},
    {60.0f, 0.724f, 0.0035f},  {80.0f, 0.794f, 0.00335f}, {100.0f, 0.861f, 0.00105f},
    {200.0f, 0.966f, 0.00034f},
};

constexpr TableRange kPresenceTable[] = {
    {400.0f, 1.0f, 0.0003f},    {500.0f, 1.03f, 0.00028f},  {750.0f, 1.1f, 0.00052f},
    {1000.0f, 1.23f, 0.00024f}, {1500.0f, 1.35f, 0.00016f}, {2000.0f, 1.43f, 0.00008f},
    {3000.0f, 1.51f, 0.00006f}, {4000.0f, 1.57f, 0.0f},
};

template <size_t Count>
float table_value(const TableRange (&table)[Count], float f) {
    size_t i = 0;
    while (i + 1 < Count && f >= table[i + 1].start) ++i;
    return table[i].value + table[i].slope * (f - table[i].start);
}

// Floats rounded up to whole 64-byte lines.
int32_t round_to_line(int32_t floats) { return (floats + 15) & ~15; }

const RealFftSetup* setup_for(int32_t log2n) {
    if (log2n < kFftSetupFirstLog2 || log2n > kFftSetupLastLog2) return nullptr;
    return fft_setups[log2n];
}

int32_t log2_of(int32_t n) {
    int32_t k = 0;
    while ((int32_t{1} << k) < n) ++k;
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void* EmphasisSettings::operator new(size_t bytes) noexcept {
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}
void EmphasisSettings::operator delete(void* block) noexcept { aligned_free(block); }

void EmphasisSettings::SetDefaults() {
    emphasis = 0;
    curve_on = 0;
    ResponseCurve& c = curve;
    std::fill(std::begin(c.curve), std::end(c.curve), 0.0f);
    c.version = 1;
    c.extra_key = 0.0f;
    c.owner_value = 12;
    c.owner_flag = 0;
    c.lookup_points = kCurvePoints;
    c.clamp_floor = 0.0f;
    c.combine = -1;
    c.cached_enabled = 1;
    c.cached_version = 0;
    std::fill(std::begin(c.cached_params), std::end(c.cached_params), 0.0f);
    c.cached_params[kCurveParamFloats - 1] = 6.0f;
    c.cached_mode = 0;
    std::fill(std::begin(c.slot_points), std::end(c.slot_points), -1);
    std::fill(std::begin(c.slot_rate), std::end(c.slot_rate), -1.0f);
    std::fill(std::begin(c.slot_version), std::end(c.slot_version), static_cast<uint32_t>(-1));
    std::fill(std::begin(c.slot_owner), std::end(c.slot_owner), nullptr);
    std::fill(std::begin(c.slot_extra), std::end(c.slot_extra), 0.0f);
    c.own_params = CurveParams{};
    c.params = &c.own_params;
}

// ---------------------------------------------------------------------------
// Construction

EmphasisFilterDesign::EmphasisFilterDesign(uint8_t direction_, EmphasisSettings* settings_,
                                           int32_t rc_oversampling, int32_t rc_capacity, int32_t extra_floats)
    : direction(direction_),
      settings(settings_),
      rc_oversampling_(rc_oversampling),
      rc_capacity_(rc_capacity) {
    rate = 0.0f;
    overlap_shift = 0;
    // All tables in one zeroed block: a filter that never designs (most of
    // them in a run) costs one mapping and no written page. Each table starts
    // on a 64-byte boundary.
    const int32_t work_floats = std::max(kMaxSize, (int32_t{1} << kMaxRcLog2) * rc_oversampling_);
    const int32_t sizes[] = {kGainCapacity, kGainCapacity, rc_capacity_, work_floats, kMaxSize + 64,
                             std::max(extra_floats, 0)};
    int32_t total = 0;
    for (int32_t n : sizes) total += round_to_line(n);
    tables_ = static_cast<float*>(aligned_calloc(total * static_cast<int32_t>(sizeof(float)), "CLASS"));
    if (tables_) {
        float* next = tables_;
        float** slots[] = {&gain, &db_table, &rc_response, &work_, &block_work_, &extra_};
        for (size_t i = 0; i < std::size(slots); ++i) {
            *slots[i] = sizes[i] > 0 ? next : nullptr;
            next += round_to_line(sizes[i]);
        }
    }
    SetFftSize(11);
    Reset();
}

EmphasisFilterDesign::~EmphasisFilterDesign() { aligned_free(tables_); }

void EmphasisFilterDesign::Reset() {
    DspModule::Reset();
    fixed_shelf = 0;
    custom_tau = 0;
    custom_tau_us = 25.0f;
    hold_freq = -1.0f;
    peak_reduction = 0.0f;
    presence_table = 0;
    low_table = 0;
    limit_unity = 0;
    deemphasis_on_table = 0;
    rc_mode = 0;
    min_phase = 0;
}

void EmphasisFilterDesign::SetFftSize(int32_t log2n) {
    log2_size = log2n;
    size = int32_t{1} << std::clamp(log2n, 0, 30);
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}

// ---------------------------------------------------------------------------
// Design

int32_t EmphasisFilterDesign::Process(ResponseCurve* curve) {
    if (!settings || !gain || !db_table || !rc_response || !work_) return -1;
    if (!gain_filled_) {
        std::fill(gain, gain + kGainCapacity, 1.0f);
        gain_filled_ = true;
    }
    const float fs = rate;
    const int32_t n = size;
    if (!(fs > 0.0f) || !std::isfinite(fs) || log2_size < 1 || log2_size > kMaxLog2Size) return -1;
    if (!curve) curve = &settings->curve;

    // Each control value is read once; the design works from these copies.
    const int32_t choice = settings->emphasis;
    const uint8_t curve_on = settings->curve_on == 1 ? 1 : 0;
    const uint8_t shelf = fixed_shelf;
    const uint8_t custom = custom_tau;
    const double tau = custom_tau_us;
    const uint8_t tables = table_mode;
    const uint8_t presence = presence_table;
    const uint8_t low = low_table;
    const uint8_t limit = limit_unity;
    const uint8_t deemph = deemphasis_on_table;
    const uint8_t rc_request = rc_mode;
    const float hold = hold_freq;

    double g1 = kFlatSquared;
    double g2 = 0.0;
    double fc = 0.0;
    bool rc_allowed = false;
    if (shelf) {
        g1 = kTau75Squared;
        g2 = kShelfSquared;
    } else if (custom) {
        const double w = kTwoPiMicro * std::max(tau, 0.0);
        g1 = w * w;
        rc_allowed = tau > 0.0;
        if (rc_allowed) fc = kCornerTimesTau / tau;
    } else if (choice == 0) {
        g1 = kTau50Squared;
        fc = kCorner50;
        rc_allowed = true;
    } else if (choice == 1) {
        g1 = kTau75Squared;
        fc = kCorner75;
        rc_allowed = true;
    }
    const uint8_t rc = (rc_request && rc_allowed) ? 1 : 0;
    const uint8_t phase = (min_phase && !rc && !tables) ? 1 : 0;

    // With the curve on, a changed band set bumps the curve's version here, so
    // an edit of the curve alone triggers a design.
    if (curve_on) curve->CheckParams();

    const bool same = g1 == cached_g1 && g2 == cached_g2 && fs == cached_rate && tables == cached_table_mode && presence == cached_presence &&
                      low == cached_low && limit == cached_limit && deemph == cached_deemphasis &&
                      curve_on == cached_curve_on && n == cached_size && rc == rc_mode_designed &&
                      hold == cached_hold && phase == cached_min_phase &&
                      (!curve_on || (curve->version == cached_curve_version && curve == cached_curve));
    if (same) return 0;

    cached_g1 = g1;
    cached_g2 = g2;
    cached_rate = fs;
    cached_table_mode = tables;
    cached_presence = presence;
    cached_low = low;
    cached_limit = limit;
    cached_deemphasis = deemph;
    cached_curve_on = curve_on;
    cached_size = n;
    rc_mode_designed = rc;
    cached_hold = hold;
    cached_min_phase = phase;
    if (curve_on) {
        // Forced: the slot cache of the curve is shared by every filter on
        // this record, and this filter's own table must be written.
        curve->Update(n, db_table, kCurveSlot, 1, fs);
        cached_curve_version = curve->version;
        cached_curve = curve;
    }

    DesignGains(g1, g2, rc != 0, curve_on != 0);
    if (rc) DesignRc(fc, true);
    phase_designed = 0;
    if (phase) DesignPhase(g1, g2);
    ++design_count;
    return 1;
}

void EmphasisFilterDesign::DesignGains(double g1, double g2, bool rc, bool curve_on) {
    const int32_t n = cached_size;
    const int32_t nh = n / 2;
    const double fs = cached_rate;
    const bool pre = direction != 0;
    const bool tables = cached_table_mode != 0;
    for (int32_t k = 0; k <= nh; ++k) {
        const double f = static_cast<double>(k) * fs / static_cast<double>(n);
        double v = 1.0;
        if (!rc) {
            const double c = std::sqrt(1.0 + g1 * f * f) / std::sqrt(1.0 + g2 * f * f);
            v = pre ? c : 1.0 / c;
        }
        if (tables) {
            double a = 1.0;
            if (cached_low && f < 300.0) {
                a = table_value(kLowTable, static_cast<float>(f));
                if (cached_limit) {
                    const double a2 = a * a;
                    a = a2 <= 0.5 ? 0.0 : 2.0 * a2 - 1.0;
                }
            } else if (cached_presence) {
                a = f < 400.0 ? 1.0 : table_value(kPresenceTable, static_cast<float>(f));
            }
            if (cached_deemphasis && !rc) a *= std::sqrt(1.0 + g2 * f * f) / std::sqrt(1.0 + g1 * f * f);
            v = a;
        }
        if (curve_on) v *= std::pow(10.0, static_cast<double>(db_table[k]) / 20.0);
        if (cached_limit) v = std::min(v, 1.0);
        gain[k] = static_cast<float>(v);
    }

    if (cached_hold >= 0.0f) {
        const double p = static_cast<double>(cached_hold) * n / fs;
        if (p < static_cast<double>(nh)) {
            const int32_t k = static_cast<int32_t>(p);
            const double frac = p - k;
            const float held = static_cast<float>(gain[k] * (1.0 - frac) + gain[k + 1] * frac);
            for (int32_t j = k + 1; j <= nh; ++j) gain[j] = held;
        }
    }
}

// The phase of the first-order network (1 + j w t1) / (1 + j w t2), with
// (w t)^2 = g f^2: atan(w t1) - atan(w t2) for the pre-emphasis, its negative
// for the de-emphasis; unit phasors for bins 0 .. N/2 (the Nyquist bin keeps
// its real value). The magnitude stays in the gain table. The network delays
// (de-emphasis) or leads (pre-emphasis) the programme, by t1 - t2 at the
// lowest frequencies and less above; its delay at 2.5 kHz, in the middle of
// the band where programme material carries its energy, is taken out as a
// (fractional) shift, so that the programme keeps its timeline.
void EmphasisFilterDesign::DesignPhase(double g1, double g2) {
    const int32_t n = cached_size;
    const int32_t nh = n / 2;
    if (rc_capacity_ < n + 2) return;
    const double fs = cached_rate;
    const double a1 = std::sqrt(g1);
    const double a2 = std::sqrt(g2);
    // The group delay t / (1 + (w t)^2) of each first-order part at 2.5 kHz.
    const double w_ref = 2.0 * kPi * 2500.0;
    const auto delay_at_ref = [&](double a) {
        const double t = a / (2.0 * kPi);
        return t / (1.0 + (w_ref * t) * (w_ref * t));
    };
    const double shift = (delay_at_ref(a1) - delay_at_ref(a2)) * fs;
    const double sign = direction != 0 ? 1.0 : -1.0;
    for (int32_t k = 0; k < nh; ++k) {
        const double f = static_cast<double>(k) * fs / static_cast<double>(n);
        const double phi = sign * (std::atan(a1 * f) - std::atan(a2 * f) - 2.0 * kPi * f * shift / fs);
        rc_response[2 * k] = static_cast<float>(std::cos(phi));
        rc_response[2 * k + 1] = static_cast<float>(std::sin(phi));
    }
    rc_response[2 * nh] = 1.0f;
    rc_response[2 * nh + 1] = 0.0f;
    phase_designed = 1;
}

void EmphasisFilterDesign::DesignRc(double fc, bool allowed) {
    const int32_t n = cached_size;
    const int32_t base_log2 = std::min(log2_size, kMaxRcLog2);
    const int32_t short_len = int32_t{1} << base_log2;          // L'
    const int32_t len = short_len * rc_oversampling_;             // L
    const double r = static_cast<double>(cached_rate) * rc_oversampling_;
    float* buf = rc_response;
    std::fill(buf, buf + std::max(len, n + 2), 0.0f);

    const RealFftSetup* long_setup = setup_for(log2_of(len));
    const RealFftSetup* short_setup = setup_for(base_log2);
    const RealFftSetup* n_setup = setup_for(log2_size);

    const bool usable = allowed && r * 0.46 > fc;
    if (!usable) {
        std::fprintf(stderr,
                     "Highs RC filter does nothing - too low Highs RC value, getting too close to Nyquist "
                     "(cutoff frequency %.0f, sample rate %.0f).\n",
                     fc, r);
    }
    if (!long_setup || !short_setup || !n_setup) {
        // No transform available for these sizes: leave a flat response.
        for (int32_t k = 0; k <= n / 2; ++k) {
            buf[2 * k] = 1.0f;
            buf[2 * k + 1] = 0.0f;
        }
        return;
    }

    if (!usable) {
        buf[0] = 1.0f;  // identity: unit impulse at the centre index 0
    } else {
        const double t = std::tan(kPi * fc / r);
        const double b = t / (1.0 + t);
        const double a = (t - 1.0) / (t + 1.0);
        if (direction == 0) {
            // De-emphasis: impulse response of the bilinear low-pass.
            double x_prev = 0.0;
            double y = 0.0;
            for (int32_t i = 0; i < len; ++i) {
                const double x = i == 0 ? 1.0 : 0.0;
                y = b * (x + x_prev) - a * y;
                x_prev = x;
                buf[i] = static_cast<float>(y);
            }
        } else {
            // Pre-emphasis: the inverse filter, centred at L/2. Its pole at
            // z = -1 leaves a lasting Nyquist tone, which is removed; the
            // triangle then limits the response to the buffer.
            const int32_t mid = len / 2;
            double x_prev = 0.0;
            double y = 0.0;
            for (int32_t i = 0; i < len; ++i) {
                const double x = i == mid ? 1.0 : 0.0;
                y = (x + a * x_prev - b * y) / b;
                x_prev = x;
                buf[i] = static_cast<float>(y);
            }
            RealFftSetup::Forward(long_setup, buf, buf, work_);
            buf[1] = 0.0f;
            RealFftSetup::Inverse(long_setup, buf, buf, work_);
            const double inv_len = 1.0 / len;
            double sum = 0.0;
            for (int32_t i = 0; i < len; ++i) {
                const int32_t j = i < mid ? i : i - mid;
                const double w = i < mid ? static_cast<double>(j) / mid : 1.0 - static_cast<double>(j) / mid;
                const double v = buf[i] * inv_len * w;
                buf[i] = static_cast<float>(v);
                sum += v;
            }
            const double scale = sum != 0.0 ? 1.0 / sum : 1.0;
            for (int32_t i = 0; i < mid; ++i) {
                const float lo = static_cast<float>(buf[i] * scale);
                const float hi = static_cast<float>(buf[i + mid] * scale);
                buf[i] = hi;
                buf[i + mid] = lo;
            }
        }
    }

    if (len > short_len) {
        // Down to L' samples: keep bins 0 .. L'/2 of the L-point spectrum.
        RealFftSetup::Forward(long_setup, buf, buf, work_);
        buf[1] = buf[short_len];  // real part of bin L'/2 as the new Nyquist value
        RealFftSetup::Inverse(short_setup, buf, buf, work_);
        const float s = 1.0f / static_cast<float>(short_len);
        for (int32_t i = 0; i < short_len; ++i) buf[i] *= s;
        std::fill(buf + short_len, buf + len, 0.0f);
    }

    if (n > short_len) {
        // Spread over N samples: the second half goes to the end.
        const int32_t h = short_len / 2;
        for (int32_t i = short_len - 1; i >= h; --i) {
            buf[n - short_len + i] = buf[i];
            buf[i] = 0.0f;
        }
    }

    RealFftSetup::Forward(n_setup, buf, buf, work_);
    buf[n] = buf[1];
    buf[1] = 0.0f;
    buf[n + 1] = 0.0f;
    // Above a quarter of the design's own rate the response is left out.
    std::fill(buf + 2 * (short_len / 4), buf + n + 2, 0.0f);
}

// ---------------------------------------------------------------------------
// Block path

namespace {

// The bin loops of ApplyToChannel over packed bins [0, bins) of `spec`: times
// the gain of the bin (when `gain`), then times the complex response (when
// `response`), then nothing else; written once over an ops type, every float
// gets the same single IEEE operations in the same order in both builds.
// Returns the first bin not handled (a multiple of four).
template <class O>
int32_t shape_bins(float* spec, const float* gain, const float* response, int32_t bins) {
    using V = typename O::V;
    int32_t k = 0;
    for (; bins - k >= 4; k += 4) {
        float* p = spec + 2 * k;
        V lo = O::loadu(p), hi = O::loadu(p + 4);
        if (gain) {
            V glo, ghi;
            const V g = O::loadu(gain + k);
            O::interleave(g, g, glo, ghi);
            lo = lo * glo;
            hi = hi * ghi;
        }
        if (response) {
            V re, im, hr, hi_;
            O::uninterleave(lo, hi, re, im);
            O::uninterleave(O::loadu(response + 2 * k), O::loadu(response + 2 * k + 4), hr, hi_);
            O::interleave(re * hr - im * hi_, re * hi_ + im * hr, lo, hi);
        }
        O::storeu(p, lo);
        O::storeu(p + 4, hi);
    }
    return k;
}

}  // namespace

void EmphasisFilterDesign::ApplyToChannel(float* samples) {
    if (!block_work_) return;
    ApplyToChannel(samples, block_work_, work_);
}

void EmphasisFilterDesign::ApplyToChannel(float* samples, float* spec, float* fft_work) const {
    const int32_t n = cached_size;
    if (n < 2 || !spec || !fft_work) return;
    const RealFftSetup* setup = setup_for(log2_of(n));
    if (!setup) return;
    RealFftSetup::Forward(setup, samples, spec, fft_work);
    spec[n] = spec[1];
    spec[1] = 0.0f;
    spec[n + 1] = 0.0f;
    const int32_t nh = n / 2;
    const bool response = rc_mode_designed || phase_designed;
    const bool vec = optimised_path();
    // Bins below N/2 take the gain and then (with a response) the response in
    // one pass; bin N/2 takes the response only.
    const int32_t done = vec ? shape_bins<Simd4Native>(spec, gain, response ? rc_response : nullptr, nh)
                             : shape_bins<Simd4Generic>(spec, gain, response ? rc_response : nullptr, nh);
    for (int32_t k = done; k < nh; ++k) {
        spec[2 * k] *= gain[k];
        spec[2 * k + 1] *= gain[k];
    }
    if (response) {
        for (int32_t k = done; k <= nh; ++k) {
            const float re = spec[2 * k];
            const float im = spec[2 * k + 1];
            const float hr = rc_response[2 * k];
            const float hi = rc_response[2 * k + 1];
            spec[2 * k] = re * hr - im * hi;
            spec[2 * k + 1] = re * hi + im * hr;
        }
    }
    spec[1] = spec[n];
    RealFftSetup::Inverse(setup, spec, samples, fft_work);
    scale_samples(samples, n);
}

// ---------------------------------------------------------------------------
// The three classes

EmphasisFilter::EmphasisFilter(uint8_t direction_, EmphasisSettings* settings_)
    : EmphasisFilterDesign(direction_, settings_, 1, kMaxSize + 64, kMaxSize / 2 + 16) {
    peak_scratch_ = extra_;
}

EmphasisFilter::~EmphasisFilter() = default;

int32_t EmphasisFilter::ProcessInto(float* stereo_spectrum, ResponseCurve* curve) {
    const int32_t result = Process(curve);
    if (result < 0) return result;
    const int32_t nh = cached_size / 2;
    for (int32_t k = 0; k < nh; ++k) {
        float* e = stereo_spectrum + 4 * k;
        const float g = gain[k];
        e[0] *= g;
        e[1] *= g;
        e[2] *= g;
        e[3] *= g;
    }
    if (peak_reduction > 0.0f) {
        float factors[2];
        ReducePeaks(stereo_spectrum, factors);
    }
    return result;
}

void EmphasisFilter::ReducePeaks(float* stereo_spectrum, float* factors) {
    factors[0] = factors[1] = 1.0f;
    const int32_t n = cached_size;
    const float fs = cached_rate;
    if (n < 2 || !(fs > 0.0f) || !peak_scratch_) return;
    const int32_t nh = n / 2;
    const float strength = peak_reduction;
    const int32_t k0 = std::max(1, static_cast<int32_t>(300.0f * n / fs));
    const int32_t k1 = std::min(static_cast<int32_t>(1500.0f * n / fs), nh - 1);
    if (k0 > k1) return;
    const int32_t count = k1 - k0 + 1;

    for (int32_t c = 0; c < 2; ++c) {
        float* scratch = peak_scratch_;
        auto magnitude = [&](int32_t k) {
            const float re = stereo_spectrum[4 * k + 2 * c];
            const float im = stereo_spectrum[4 * k + 2 * c + 1];
            return std::sqrt(re * re + im * im);
        };
        for (int32_t i = 0; i < count; ++i) scratch[i] = magnitude(k0 + i);

        // The four strongest peaks above 1.0, each with its neighbours cleared.
        float p1 = 1.0f;
        float p4 = 1.0f;
        for (int32_t round = 0; round < 4; ++round) {
            int32_t best = -1;
            float best_value = 1.0f;
            for (int32_t i = 0; i < count; ++i) {
                if (scratch[i] > best_value) {
                    best_value = scratch[i];
                    best = i;
                }
            }
            if (best < 0) break;
            if (round == 0) p1 = best_value;
            p4 = best_value;
            for (int32_t i = std::max(best - 1, 0); i <= std::min(best + 1, count - 1); ++i) scratch[i] = 0.0f;
        }
        const float threshold = std::max(3.0f * p4, 0.25f * p1);

        double total = 1.0;
        double in_range = 0.0;
        double clipped = 0.0;
        for (int32_t k = 0; k < nh; ++k) {
            const float m = magnitude(k);
            total += m;
            if (k >= k0 && k <= k1) {
                in_range += m;
                clipped += std::min(m, threshold);
            }
        }
        const double share = std::min((total - in_range + clipped) / total, 1.0);
        const float g = static_cast<float>(std::max(share * share, 1.0 - strength));
        factors[c] = g;
        if (g == 1.0f) continue;
        for (int32_t k = 0; k < nh; ++k) {
            stereo_spectrum[4 * k + 2 * c] *= g;
            stereo_spectrum[4 * k + 2 * c + 1] *= g;
        }
    }
}

EmphasisFilterWide::EmphasisFilterWide(uint8_t direction_, EmphasisSettings* settings_)
    : EmphasisFilterDesign(direction_, settings_, 8, std::max((1 << kMaxRcLog2) * 8, kMaxSize) + 64) {}

EmphasisFilterAnalysis::EmphasisFilterAnalysis(uint8_t direction_, EmphasisSettings* settings_)
    : EmphasisFilterDesign(direction_, settings_, 8, std::max((1 << kMaxRcLog2) * 8, kMaxSize) + 64) {}

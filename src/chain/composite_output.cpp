// The output side of a block (see composite_output.h).
#include "chain/composite_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "chain/chain_context.h"
#include "chain/composite_settings.h"
#include "chain/derive.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "chain/stage_switches.h"
#include "codec/codec_feed.h"
#include "codec/nimbrel_output.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/mpx/nimbrel_feed.h"
#include "rds/fm_rds.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr double kPi = 3.14159265358979323846264338327950;
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPilotHz = 19000.0;
constexpr double kPolarPilotHz = 31250.0;

constexpr double kToneTable[kResponsePoints] = {0.0,     20.0,    40.0,    80.0,    160.0,   320.0,   640.0,
                                                1280.0,  2560.0,  5120.0,  10240.0, 19000.0, 23000.0, 28000.0,
                                                33000.0, 38000.0, 43000.0, 48000.0, 53000.0, 57000.0};

// Full-scale value of the tone above half the rate: 32,767 x sin 0.707.
constexpr float kToneConstant = 21283.994f;
constexpr double kToneConstantPhase = 0.707;

// Sine frequencies of waveform types 3 .. 8.
constexpr float kFixedSines[6] = {400.0f, 5023.11f, 6360.78f, 8665.62f, 13587.0f, 31189.4f};

// Stages of the codec feed on lane 0 of the hand-off: the feed of block b
// runs after block b-1 has left it, so the blocks reach the codec in order.
constexpr int32_t kStageCodecFeed = 97;
constexpr int32_t kStageCodecFeedDone = 98;

}  // namespace

// ---- carriers ----

CarrierEnables carrier_enables_for_rate(float rate) {
    CarrierEnables e;
    e.pilot = rate > 38000.0f ? 1.0f : 0.0f;
    e.stereo = rate > 114000.0f ? 1.0f : 0.0f;
    e.rds = rate > 120000.0f ? 1.0f : 0.0f;
    e.rds2 = rate > 160000.0f ? 1.0f : 0.0f;
    return e;
}

int32_t CompositeCarriers::DataPeriod(float rate) {
    const long p = std::lround(16.0 * static_cast<double>(rate) / kPilotHz);
    return static_cast<int32_t>(std::max(1L, p));
}

CompositeCarriers::CompositeCarriers() {
    const int32_t floats = 2 * kArrayCount * kMaxLength;
    memory_ = static_cast<float*>(aligned_calloc(floats * static_cast<int32_t>(sizeof(float)),
                                                 "CompositeCarriers::arrays"));
    if (!memory_) return;
    for (int32_t a = 0; a < kArrayCount; ++a) {
        current_[a] = memory_ + a * kMaxLength;
        previous_[a] = memory_ + (kArrayCount + a) * kMaxLength;
    }
}

CompositeCarriers::~CompositeCarriers() { aligned_free(memory_); }

void CompositeCarriers::ComputeCarriers(const CarrierEnables& e, bool rds_on, bool rds2_on) {
    const FmRds* r = rds_on ? rds_ : nullptr;
    if (r && r->table_period > 0) {
        // Table mode: every carrier from the RDS object's one-period tables at
        // the table index, which runs with the phase (both restart together).
        const int32_t i = table_index_;
        pilot_ = r->pilot_table[i] * e.pilot;
        sine38_ = r->stereo_sin_table[i] * e.stereo;
        cosine38_ = r->stereo_cos_table[i] * e.stereo;
        rds57_ = r->rds_carrier_table[i] * e.rds;
        for (int32_t k = 0; k < 3; ++k) rds2_[k] = r->rds2_carrier_tables[k][i] * e.rds2;
    } else {
        // Direct mode: the carriers from the phase.
        const double t = kTwoPi * phase_;
        pilot_ = static_cast<float>(std::sin(t)) * e.pilot;
        const double s = polar_ ? t : 2.0 * t;
        sine38_ = static_cast<float>(std::sin(s)) * e.stereo;
        cosine38_ = static_cast<float>(std::cos(s)) * e.stereo;
        if (r) {
            const double o = r->carrier_phase_offset;
            rds57_ = static_cast<float>(std::sin(3.0 * t + o)) * e.rds;
            rds2_[0] = static_cast<float>(std::sin(3.5 * t + o)) * e.rds2;
            rds2_[1] = static_cast<float>(std::sin(3.75 * t + o)) * e.rds2;
            rds2_[2] = static_cast<float>(std::sin(4.0 * t + o)) * e.rds2;
        } else {
            // RDS off, or no RDS source: no RDS carriers.
            rds57_ = 0.0f;
            std::fill(rds2_, rds2_ + 3, 0.0f);
        }
    }
    if (r) {
        data_[0] = r->SymbolValue(0) * e.rds;
        for (int32_t k = 1; k < kStreams; ++k) data_[k] = rds2_on ? r->SymbolValue(k) * e.rds2 : 0.0f;
    } else {
        std::fill(data_, data_ + kStreams, 0.0f);
    }
}

void CompositeCarriers::Prepare(const CompositeSwitchSet& switches, const CompositeCarrierSettings& settings,
                                float rate, int32_t length, int32_t overlap, const float* window, FmRds* rds) {
    if (!memory_ || length <= 0 || length > kMaxLength || !(rate > 0.0f)) return;
    overlap = std::clamp(overlap, 0, length - 1);
    const int32_t hop = length - overlap;
    output_on_ = 1;

    // The previous block's arrays; the overlap continues them from one hop on.
    for (int32_t a = 0; a < kArrayCount; ++a) {
        std::memcpy(previous_[a], current_[a], sizeof(float) * static_cast<size_t>(length));
        std::memcpy(current_[a], previous_[a] + hop, sizeof(float) * static_cast<size_t>(overlap));
    }

    const bool stereo_on = switches.stereo_on & 1;
    const bool rds_on = switches.rds_on & 1;
    const bool rds2_on = rds_on && (settings.rds2_on & 1);
    CarrierEnables e = carrier_enables_for_rate(rate);
    if (!stereo_on) e.pilot = e.stereo = 0.0f;
    if (!rds_on) e.rds = 0.0f;
    if (!rds2_on) e.rds2 = 0.0f;
    const bool polar = switches.polar & 1;
    if (rate != phase_rate_ || polar != polar_) {
        // A new rate or pilot: the phase and the table index start again
        // together (each sample's table entry is the phase's).
        phase_rate_ = rate;
        phase_ = 0.0;
        sample_count_ = 0;
    }
    polar_ = polar;
    rds_ = rds_on ? rds : nullptr;
    if (rds_) {
        rds_->SetPilotMode(polar_ ? 1 : 0);
        rds_->SetCarrierPhase(phase_offset_ != 0.0f);
        rds_->UpdateCarrierTables(rate);
    }
    const int32_t period = rds_ ? rds_->table_period : 0;
    table_index_ = period > 0 ? static_cast<int32_t>(sample_count_ % period) : 0;
    // The carrier values at the block's first new sample, with this block's
    // enables (the phase carries over from the previous block).
    ComputeCarriers(e, rds_on, rds2_on);

    // Pilot level ramp over the new samples.
    const float level = (settings.pilot_off & 1) ? 0.0f : settings.pilot_level;
    const float from = pilot_level_previous_ < 0.0f ? level : pilot_level_previous_;
    const float step = (level - from) / static_cast<float>(std::max(hop, 1));
    const float rds_level = settings.rds_level;
    const float rds2_level = settings.rds2_level;
    const double phase_step = (polar_ ? kPolarPilotHz : kPilotHz) / static_cast<double>(rate);

    float* pilot = current_[kPilot];
    float* sine38 = current_[kSine38];
    float* cosine38 = current_[kCosine38];
    float* aux_out = current_[kAux];
    for (int32_t i = overlap; i < length; ++i) {
        pilot[i] = pilot_;
        sine38[i] = sine38_;
        cosine38[i] = cosine38_;
        float aux = 0.0f;
        float s[kStreams] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (rds_on) {
            s[0] = data_[0];
            aux = rds_level * rds57_ * s[0] * kRdsAuxScale;
            if (rds2_on) {
                s[1] = data_[1];
                s[2] = data_[2];
                s[3] = data_[3];
                aux += rds2_level * kRdsAuxScale * (s[1] * rds2_[0] + s[2] * rds2_[1] + s[3] * rds2_[2]);
            }
        }
        const float ramped = from + step * static_cast<float>(i - overlap + 1);
        aux += ramped * pilot_ * kPilotAuxScale;
        aux_out[i] = aux;
        current_[kMonitor0][i] = s[0] * rds_level * kRdsMonitorScale;
        for (int32_t k = 1; k < kStreams; ++k) current_[kMonitor0 + k][i] = s[k] * rds2_level * kRdsMonitorScale;
        const float w = window ? window[i] : 1.0f;
        current_[kWindowedA][i] = w * 0.5f * aux;
        current_[kWindowedB][i] = w * 0.5f * aux;

        if (stereo_on || rds_on) {
            // Advance one sample; the RDS bit clock moves at every whole pilot
            // period (four per bit).
            const double before = phase_;
            phase_ += phase_step;
            const int64_t cycles = static_cast<int64_t>(std::floor(phase_)) - static_cast<int64_t>(std::floor(before));
            bit_clock_ += cycles;
            if (phase_ >= 4.0) phase_ -= 4.0;
            ++sample_count_;
            if (rds_) {
                rds_->AdvanceSymbols();
                int32_t ticks = static_cast<int32_t>(cycles);
                if (period > 0) {
                    if (++table_index_ == period) table_index_ = 0;
                    ticks = rds_->cycle_ticks[table_index_];
                }
                if (ticks) rds_->AdvanceBitClock(ticks);
            }
            ComputeCarriers(e, rds_on, rds2_on);
        }
    }
    pilot_level_previous_ = level;
    pilot_phase_end_ = phase_;
}

// ---- test signals ----

double tone_table_frequency(int32_t index) {
    return (index >= 0 && index < kResponsePoints) ? kToneTable[index] : 192000.0;
}

int32_t band_limited_harmonic_limit(float rate, float frequency) {
    const int64_t period = static_cast<int64_t>(static_cast<double>(rate) / std::max(static_cast<double>(frequency), 0.01));
    return period > 10001 ? 5000 : static_cast<int32_t>(period / 2);
}

void ResponseTestSignals::Reset() {
    waveform_phase = 0.0f;
    tone_phase = 0.0;
    sweep_frequency = 400.0f;
    sweep_factor = 1.0f;
}

void ResponseTestSignals::WriteMpxTone(const ResponseTestSettings& settings, float* ch0, float* ch1, int32_t n,
                                       int32_t overlap, const float* window, float level_ratio) {
    const int32_t mode = settings.tone_mode;
    if (mode == 0 || n <= 0) return;
    double f = tone_table_frequency(settings.tone_index);
    if (mode != 1 && f >= 23000.0 && f <= 53000.0) f = std::fabs(38000.0 - f);
    const double r = rate;
    const bool below = f < r * 0.5;
    const double step = kTwoPi * f / r;
    const float scale = level_ratio * (1.0f - mpx_shares);
    const int32_t hop = n - std::clamp(overlap, 0, n);
    double saved = tone_phase;
    bool have_saved = false;
    for (int32_t i = 0; i < n; ++i) {
        if (i == hop) {
            saved = tone_phase;
            have_saved = true;
        }
        float s;
        if (below) {
            tone_phase += step;
            if (tone_phase > kTwoPi) tone_phase -= kTwoPi;
            s = static_cast<float>(32767.0 * std::sin(tone_phase));
        } else {
            tone_phase = kToneConstantPhase;
            s = kToneConstant;
        }
        const float v = scale * (window ? window[i] : 1.0f) * s;
        if (mode == -1) {
            if (ch1) ch1[i] = 0.0f;
            continue;
        }
        ch0[i] = v;
        if (!ch1) continue;
        if (mode == 1) {
            ch1[i] = v;
        } else if (mode == 3) {
            ch1[i] = -v;
        } else if (mode == 2 || mode == 4 || mode == 5) {
            ch1[i] = 0.0f;
        }
    }
    if (have_saved) tone_phase = saved;
}

float ResponseTestSignals::Sine(float frequency, float R) {
    waveform_phase += frequency / R;
    if (waveform_phase > 1.0f) waveform_phase -= 1.0f;
    return 32767.0f * static_cast<float>(std::sin(kTwoPi * static_cast<double>(waveform_phase)));
}

namespace {

float slow_square(float p) {
    constexpr double k20Pi = 62.83185307179586;
    if (p < 0.025f) return 32767.0f * static_cast<float>(std::sin(k20Pi * p));
    if (p <= 0.475f) return 32767.0f;
    if (p < 0.525f) return 32767.0f * static_cast<float>(std::sin(k20Pi * (0.5 - p)));
    if (p <= 0.975f) return -32768.0f;
    return 32767.0f * static_cast<float>(std::sin(k20Pi * (p - 1.0)));
}

float band_limited_square(float p, float u, int32_t m) {
    const double s = std::sin(kTwoPi * p);
    if (u < 5.6689343e-05f) return s >= 0.0 ? 32767.0f : -32767.0f;
    const double t = std::clamp(2.0 * (1.0 - 0.1 * std::log2(static_cast<double>(std::max(m, 1)))), 0.025, 1.0);
    if (s < -t) return -32767.0f;
    if (s > t) return 32767.0f;
    double sum = s;
    const double inv_m = 1.0 / static_cast<double>(std::max(m, 1));
    for (int32_t k = 3; k < m; k += 2) {
        double w = 1.0 - static_cast<double>(k - 1) * inv_m;
        if (m <= 50) w *= w;
        sum += w * std::sin(kTwoPi * k * p) / k;
    }
    if (sum < -0.7853982) return -32767.0f;
    return static_cast<float>(std::min(sum * 1.2732395, 1.0) * 32767.0);
}

float ramp(float p, int32_t type, float a, float b) {
    const float x = std::max(0.0f, (p - 0.1f) * 1.1111112f);
    float g, d, e;
    if (type == 9) {
        g = a + b;
        d = g != 0.0f ? a / g : 0.5f;
        e = d - 0.033333331f;
    } else {
        g = 2.0f * std::max(a, b);
        d = 0.5f;
        e = 0.46666667f;
    }
    const float y = x > d ? x - 1.0f : x;
    const float lower = d - 0.9666667f;
    float z;
    if (y > e) {
        const float q0 = (y - d) * 30.000002f + 1.0f;
        const float q = q0 * q0;
        z = g * (32767.0f * y * (1.0f - q) + 32767.0f * d * q * static_cast<float>(std::cos(q * 1.5707963267948966)));
    } else if (y >= lower) {
        z = g * 32767.0f * y;
    } else {
        const float q0 = (lower - y) * 30.000002f;
        const float q = q0 * q0;
        z = g * (32767.0f * y * (1.0f - q) +
                 32767.0f * (d - 1.0f) * q * static_cast<float>(std::cos(q * 1.5707963267948966)));
    }
    return std::max(-32767.0f * b, std::min(1.0280299f * z, 32767.0f * a));
}

}  // namespace

float ResponseTestSignals::NextWaveformValue(const ResponseTestSettings& settings, float R) {
    const int32_t type = settings.generator_type;
    const float fg = settings.generator_frequency;
    const float u = fg / R;
    auto advance = [&](float frequency) {
        waveform_phase += frequency / R;
        if (waveform_phase > 1.0f) waveform_phase -= 1.0f;
    };
    switch (type) {
    case 1:
        if (u < 0.002f) {
            advance(fg);
            return slow_square(waveform_phase);
        }
        if (u < 0.025f) {
            advance(fg);
            return band_limited_square(waveform_phase, u, band_limited_harmonic_limit(R, fg));
        }
        return Sine(fg, R);
    case 2:
        if (u < 0.025f) {
            advance(fg);
            return band_limited_square(waveform_phase, u, band_limited_harmonic_limit(R, fg));
        }
        return Sine(fg, R);
    case 3: case 4: case 5: case 6: case 7: case 8:
        return Sine(kFixedSines[type - 3], R);
    case 9:
    case 10:
        advance(fg);
        return ramp(waveform_phase, type, positive_level, negative_level);
    case 11:
    case 12: {
        const float offset = type == 11 ? 512.0f : 64.0f;
        const float floor_hz = type == 11 ? 30.0f : 10.0f;
        const float ceiling = type == 11 ? 60000.0f : 80000.0f;
        const float k = sweep_factor;
        sweep_frequency = k * sweep_frequency + (k - 1.0f) * offset;
        if (k == 1.0f || sweep_frequency < floor_hz) {
            sweep_factor = 1.0f + 0.5f / R;
        } else if (sweep_frequency > ceiling) {
            sweep_factor = 1.0f / (1.0f + 0.5f / R);
        }
        return Sine(sweep_frequency, R);
    }
    default:
        return Sine(fg, R);
    }
}

void ResponseTestSignals::WriteTestWaveform(const ResponseTestSettings& settings, float* const* planes,
                                            int32_t channels, int32_t n, int32_t overlap, const float* window,
                                            float R) {
    if (n <= 0 || !(R > 0.0f)) return;
    const int32_t hop = n - std::clamp(overlap, 0, n);
    float saved_phase = waveform_phase;
    float saved_frequency = sweep_frequency;
    float saved_factor = sweep_factor;
    bool have_saved = false;
    const float gain = (gain_switch & 1) ? generator_gain * 0.25f : 0.5f;
    for (int32_t i = 0; i < n; ++i) {
        if (i == hop) {
            saved_phase = waveform_phase;
            saved_frequency = sweep_frequency;
            saved_factor = sweep_factor;
            have_saved = true;
        }
        const float v = NextWaveformValue(settings, R) * gain * (window ? window[i] : 1.0f);
        for (int32_t c = 0; c < channels; ++c) planes[c][i] = v;
    }
    if (have_saved) {
        waveform_phase = saved_phase;
        sweep_frequency = saved_frequency;
        sweep_factor = saved_factor;
    }
}

// ---- the response filter and the analysis plane ----

void response_filter_points(const ResponseTestSettings& settings, float gains[kResponsePoints],
                            float phases[kResponsePoints]) {
    for (int32_t j = 0; j < kResponsePoints; ++j) {
        gains[j] = settings.response_gains[j];
        phases[j] = settings.response_phases[j];
    }
    gains[19] = gains[18];
    phases[19] = phases[18];
    int32_t mode = settings.tone_mode;
    if (mode == -1) mode = settings.tone_index == -2 ? 4 : (settings.tone_index == -3 ? 5 : -1);
    switch (mode) {
    case 3:
        phases[10] += 0.25f;
        for (int32_t j = 13; j <= 16; ++j) phases[j] = 0.0f;
        break;
    case 4:
        for (int32_t j = 11; j <= 13; ++j) gains[j] *= 2.0f;
        for (int32_t j = 15; j <= 17; ++j) gains[j] = 0.0f;
        break;
    case 5:
        for (int32_t j = 11; j <= 13; ++j) gains[j] = 0.0f;
        for (int32_t j = 15; j <= 17; ++j) gains[j] *= 2.0f;
        break;
    default:
        break;
    }
}

bool response_filter_shapes(const ResponseTestSettings& settings) {
    float gains[kResponsePoints];
    float phases[kResponsePoints];
    response_filter_points(settings, gains, phases);
    for (int32_t j = 0; j < kResponsePoints; ++j)
        if (gains[j] != 1.0f || phases[j] != 0.0f) return true;
    return false;
}

void shape_response_spectrum(const ResponseTestSettings& settings, float* spec, int32_t n, float rate) {
    if (n < 2 || !(rate > 0.0f)) return;
    float gains[kResponsePoints];
    float phases[kResponsePoints];
    response_filter_points(settings, gains, phases);
    const int32_t half = n / 2;
    auto bin_of = [&](double f) {
        return static_cast<int32_t>(std::min(f * n / static_cast<double>(rate), static_cast<double>(half)));
    };
    // One bin times g e^(i pi phase). The DC bin stays real.
    auto shape = [&](int32_t k, double g, double phase) {
        const double w = kPi * phase;
        const double c = std::cos(w);
        const double sn = std::sin(w);
        const double re = spec[2 * k];
        const double im = spec[2 * k + 1];
        spec[2 * k] = static_cast<float>(g * (re * c - im * sn));
        spec[2 * k + 1] = k == 0 ? 0.0f : static_cast<float>(g * (re * sn + im * c));
    };
    for (int32_t j = 0; j + 1 < kResponsePoints; ++j) {
        const int32_t first = bin_of(kToneTable[j]);
        const int32_t next = bin_of(kToneTable[j + 1]);
        const int32_t from = j == 0 ? 0 : j - 1;
        const double span = static_cast<double>(std::max(next - first, 1));
        for (int32_t k = first; k < next && k < half; ++k) {
            const double t = (k - first) / span;
            shape(k, gains[from] + t * (gains[j] - gains[from]), phases[from] + t * (phases[j] - phases[from]));
        }
    }
    const int32_t top = bin_of(192000.0);
    for (int32_t k = bin_of(kToneTable[kResponsePoints - 1]); k < top && k < half; ++k)
        shape(k, gains[18], phases[18]);
    spec[n] = 0.0f;
    spec[n + 1] = 0.0f;
}

void apply_response_filter(const ResponseTestSettings& settings, const float* in, float* out, int32_t log2n,
                           float rate, float* spec, float* work) {
    const RealFftSetup* setup =
        log2n >= kFftSetupFirstLog2 && log2n <= kFftSetupLastLog2 ? fft_setups[log2n] : nullptr;
    const int32_t n = int32_t{1} << std::clamp(log2n, 0, kFftSetupLastLog2);
    if (!setup || !spec || !work) {
        if (out != in) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    RealFftSetup::Forward(setup, in, spec, work);
    move_nyquist_up(spec, n);
    shape_response_spectrum(settings, spec, n, rate);
    spec[1] = spec[n];
    RealFftSetup::Inverse(setup, spec, out, work);
    scale_samples(out, n);
}

uint8_t write_analysis_plane(OutputSideState& state, const AnalysisPlaneRequest& request, const WideBlock& plane1,
                             const WideBlock& plane2, int32_t log2n, float rate, float* spectrum, float* work) {
    const int32_t n = int32_t{1} << std::clamp(log2n, 0, kFftSetupLastLog2);
    const int32_t count = std::min(n, WideBlock::kStride);
    const int32_t channels = plane2.channels();
    if (request.response_on && request.response) {
        for (int32_t c = 0; c < channels; ++c)
            apply_response_filter(*request.response, plane1.channel(c), plane2.channel(c), log2n, rate, spectrum,
                                  work);
        return 1;
    }
    bool ran = false;
    if (request.emphasis_on) {
        // Module A from plane 1, module B from module A's result when A ran.
        std::lock_guard<std::mutex> lock(state.analysis_mutex);
        for (int32_t m = 0; m < 2; ++m) {
            EmphasisFilterAnalysis* filter = request.emphasis[m];
            if (!filter || !(request.emphasis_levels[m] > 0.0f)) continue;
            filter->rate = rate;
            filter->SetFftSize(log2n);
            if (filter->Process(nullptr) < 0) continue;
            for (int32_t c = 0; c < channels; ++c) {
                float* dst = plane2.channel(c);
                if (!ran) std::memcpy(dst, plane1.channel(c), sizeof(float) * count);
                filter->ApplyToChannel(dst, spectrum, work);
            }
            ran = true;
        }
        if (ran) return 1;
    }
    for (int32_t c = 0; c < channels; ++c) std::memset(plane2.channel(c), 0, sizeof(float) * count);
    return 0;
}

// ---- block body steps ----

void write_composite_tables(NimbrelFeedModule& feed, const CompositeCarriers& carriers, int32_t length, float rate,
                            uint8_t stereo) {
    CompositeTables& info = feed.tables;
    const bool fits = length > 0 && length <= NimbrelFeedModule::kTableFloats && (length & (length - 1)) == 0 &&
                      carriers.output_on();
    if (!fits) {
        std::memset(feed.pilotTableHalf, 0, sizeof feed.pilotTableHalf);
        std::memset(feed.pilotTableWhole, 0, sizeof feed.pilotTableWhole);
        std::memset(feed.subcarrierTableHalf, 0, sizeof feed.subcarrierTableHalf);
        std::memset(feed.subcarrierTableWhole, 0, sizeof feed.subcarrierTableWhole);
        std::memset(feed.quadratureTableHalf, 0, sizeof feed.quadratureTableHalf);
        std::memset(feed.quadratureTableWhole, 0, sizeof feed.quadratureTableWhole);
        info = CompositeTables{};
        return;
    }
    int32_t order = 0;
    while ((int32_t{1} << order) < length) ++order;
    if (order != feed.log2_size) feed.SetFftSize(order);
    feed.rate = rate;
    const float* aux = carriers.array(CompositeCarriers::kAux);
    const float* sine38 = carriers.array(CompositeCarriers::kSine38);
    const float* cosine38 = carriers.array(CompositeCarriers::kCosine38);
    for (int32_t i = 0; i < length; ++i) {
        const float p = kCompositeAuxScale * aux[i];
        feed.pilotTableHalf[i] = p;
        feed.pilotTableWhole[i] = p;
        feed.subcarrierTableHalf[i] = sine38[i];
        feed.subcarrierTableWhole[i] = sine38[i];
        feed.quadratureTableHalf[i] = cosine38[i];
        feed.quadratureTableWhole[i] = cosine38[i];
    }
    std::memset(feed.quadratureSignal, 0, sizeof(float) * static_cast<size_t>(length));
    for (int32_t k = 0; k < CompositeCarriers::kStreams; ++k)
        std::memcpy(feed.rdsSignals[k], carriers.array(static_cast<CompositeCarriers::Array>(CompositeCarriers::kMonitor0 + k)),
                    sizeof(float) * static_cast<size_t>(length));
    info.valid = 1;
    info.stereo = stereo & 1;
    info.length = length;
    info.rate = rate;
    info.pilot_phase_end = static_cast<float>(carriers.pilot_phase_end());
}

void prepare_composite_carriers(const OutputSideBlock& b) {
    OutputSideState* state = b.state;
    ChainContext* ctx = b.context;
    ProcessingChain* chain = b.chain;
    if (!state || !ctx || !ctx->settings) return;
    NimbrelFeedModule* feed = chain ? static_cast<NimbrelFeedModule*>(chain->nimbrel_feed) : nullptr;
    // The block's own copy of the switches (the chain's, taken before its
    // first stage).
    CompositeSwitchSet sw;
    if (chain) {
        sw.composite_on = chain->switches.composite_on & 1;
        sw.stereo_on = chain->switches.stereo_encoder & 1;
        sw.rds_on = chain->switches.rds_encoder & 1;
        sw.polar = chain->switches.polar_stereo & 1;
    }
    if (!sw.composite_on) {
        state->carriers.ClearOutput();
        if (feed && feed->tables.valid) write_composite_tables(*feed, state->carriers, 0, 0.0f, 0);
        if (feed) feed->ssbOn = feed->ssbAllowed = 0;
        return;
    }
    // The composite coder works at four times the block rate, one table value
    // per 4x sample of the block: the carriers are prepared at that framing
    // (the oversampled base framing when the multiplex path runs four times
    // oversampled, as it does with a composite output at 32 to 48 kHz).
    const BlockFormat& base = *b.base;
    const BlockFormat& over = *b.base_over;
    const bool over_is_4x = over.length == 4 * base.length;
    const int32_t length = 4 * base.length;
    // "RDS encoder quadrature mode" as the carrier takes it (off while the
    // codec encoder is on).
    uint8_t& quadrature = record_parts::page_fields(*ctx->settings).bcast.rds_carrier_quadrature;
    state->carriers.SetRdsQuadrature(std::atomic_ref<uint8_t>(quadrature).load(std::memory_order_relaxed) & 1);
    state->carriers.Prepare(sw, record_parts::composite(*ctx->settings), 4.0f * base.rate, length, 4 * base.overlap,
                            over_is_4x ? b.base_over_window : nullptr, b.rds);
    if (feed) {
        write_composite_tables(*feed, state->carriers, length, 4.0f * base.rate, sw.stereo_on);
        // The sideband form of the composite passes, and their second
        // condition: single sideband, or the RF mask of the output clip (its
        // mask byte), under which the composite passes measure the mask
        // (the second measuring mode when the sideband form is off).
        feed->ssbType = chain->switches.composite_ssb_type;
        feed->ssbOn = chain->switches.composite_ssb & 1;
        const uint8_t mask = ctx->stage_switches.clip_mask.load(std::memory_order_relaxed) & 1;
        feed->ssbAllowed = (feed->ssbOn | mask) & 1;
    }
}

namespace {

bool feed_and_test_signals(const OutputSideBlock& b);
uint8_t analysis_plane(const OutputSideBlock& b);

}  // namespace

uint8_t write_composite_outputs(const OutputSideBlock& b, bool* fed) {
    *fed = false;
    const int32_t channels = b.channels;
    const BlockFormat& base = *b.base;
    const BlockFormat& dec_over = *b.decimated_over;
    const int32_t O = std::clamp(dec_over.length, 0, WideBlock::kStride);
    const WideBlock plane1(b.plane1, channels, O);
    const WideBlock plane2(b.plane2, channels, O);
    // The second gain on the block at the decimated-over framing.
    const float g = b.second_gain;
    if (g != 1.0f && base.length > 0) {
        for (int32_t c = 0; c < channels; ++c) {
            float* p = plane1.channel(c);
            for (int32_t i = 0; i < O; ++i) p[i] *= g;
        }
    }
    // Feed regime with four-times oversampling: the test tone, the codec feed
    // and the test waveform; then plane 2 from the finished plane 1.
    if (!b.state || !b.context->settings || !b.control) {
        for (int32_t c = 0; c < channels; ++c) std::memset(plane2.channel(c), 0, sizeof(float) * O);
        return 0;
    }
    *fed = feed_and_test_signals(b);
    return analysis_plane(b);
}

namespace {

// Feed regime with four-times oversampling: the test tone, the codec feed and
// the test waveform (at the base-over framing, which is the decimated-over one
// when the base and decimated lengths agree). Whether the block reached the
// codec feed.
bool feed_and_test_signals(const OutputSideBlock& b) {
    const DspSettings* settings = b.context->settings;
    OutputSideState* state = b.state;
    const int32_t channels = b.channels;
    const BlockFormat& base = *b.base;
    const BlockFormat& decimated = *b.decimated;
    const BlockFormat& base_over = *b.base_over;
    const BlockFormat& dec_over = *b.decimated_over;
    const WideBlock planes(b.plane1, channels, base_over.length);
    float* plane1 = planes.channel(0);
    const CompositeCarrierSettings& composite = record_parts::composite(*settings);
    // A rate set-up on the input side rewrites these while blocks run.
    const bool feed_regime = b.feed_regime && ((rd(composite.encoder_feed[0]) | rd(composite.encoder_feed[1])) & 1);
    if (!feed_regime || dec_over.log2_size != decimated.log2_size + 2) return false;
    if (base.length != decimated.length || base_over.length != dec_over.length) return false;
    const ResponseTestSettings& rt = record_parts::response_test(*settings);
    ResponseTestSignals& sig = state->test_signals;
    sig.mpx_shares = (composite.pilot_level + composite.rds_level) * 0.01f;
    sig.rate = dec_over.rate;
    const float* window = b.base_over_window;
    const int32_t n = base_over.length;
    float* ch1 = channels > 1 ? planes.channel(1) : nullptr;
    if (rt.tone_mode != 0) {
        sig.WriteMpxTone(rt, plane1, ch1, n, base_over.overlap, window, base.rate / base_over.rate);
    }
    feed_codec(b, plane1, channels > 1 ? planes.channel(1) : plane1, dec_over);
    if (rt.generator_on & 1) {
        float* channel_planes[2] = {planes.channel(0), planes.channel(1)};
        sig.WriteTestWaveform(rt, channel_planes, channels, n, base_over.overlap, window, base_over.rate);
    }
    return true;
}

// Plane 2: the response filter when its record shapes anything and the base
// and decimated lengths agree; else the emphasis analysis, which shows the
// composite pre-emphasised as the transmitter sends it while the written
// output is flat (FM on, "Pre-emphasize" on, "Output is pre-emphasized" off),
// over the FM pre-emphasis time, when the base-over and decimated-over
// lengths agree. Plane 1 is already windowed, so plane 2 overlap-adds as it
// does.
uint8_t analysis_plane(const OutputSideBlock& b) {
    const DspSettings* settings = b.context->settings;
    OutputSideState* state = b.state;
    const BlockFormat& base = *b.base;
    const BlockFormat& decimated = *b.decimated;
    const BlockFormat& base_over = *b.base_over;
    const BlockFormat& dec_over = *b.decimated_over;
    const ProcessingFields& pf = record_parts::page_fields(*settings);
    const uint8_t fm = rd(pf.bcast.fm_enabled) & 1;
    AnalysisPlaneRequest request;
    const ResponseTestSettings& response = record_parts::response_test(*settings);
    request.response = &response;
    request.response_on = fm && base.length == decimated.length && response_filter_shapes(response);
    request.emphasis_on = (fm_emphasis_on(pf) & ~rd(pf.bcast.fm_preemphasize_output) & 1) &&
                          base_over.length == dec_over.length;
    if (request.emphasis_on) {
        request.emphasis[0] = b.emphasis_analysis[0];
        request.emphasis[1] = b.emphasis_analysis[1];
        request.emphasis_levels[0] = 1.0f;
        request.emphasis_levels[1] = 0.0f;
        // The first module follows the FM pre-emphasis time (written only
        // here, under the modules' lock).
        if (b.preemphasis_curve) {
            std::lock_guard<std::mutex> lock(state->analysis_mutex);
            b.preemphasis_curve->emphasis = rd(pf.bcast.fm_preemphasis_time) == 1 ? 1 : 0;
        }
    }
    float* spectrum =
        b.fft.block_of_memory ? b.fft.block_of_memory + kLeftSpectrumOffsetBytes / sizeof(float) : nullptr;
    const int32_t length = std::clamp(dec_over.length, 0, WideBlock::kStride);
    return write_analysis_plane(*state, request, WideBlock(b.plane1, b.channels, length),
                                WideBlock(b.plane2, b.channels, length), dec_over.log2_size, dec_over.rate, spectrum,
                                b.fft.fft_work);
}

}  // namespace

void feed_codec(const OutputSideBlock& b, const float* left, const float* right, const BlockFormat& over) {
    ChainContext* ctx = b.context;
    NimbrelOutput* output = b.codec;
    if (!output || !ctx || !ctx->settings) return;
    nimbrel::CodecFeed& feed = output->feed();
    if (!feed.Accepts(over.rate)) return;
    ProcessingChain* chain = ctx->chains[b.thread_index].load(std::memory_order_acquire);
    const NimbrelFeedModule* module = chain ? chain->nimbrel_feed : nullptr;
    // The block's carriers: without its tables the block has no pilot phase
    // to send, and is not fed.
    const bool tables = module && (module->tables.valid & 1) && module->tables.length == over.length;
    const CompositeCarrierSettings& composite = record_parts::composite(*ctx->settings);
    nimbrel::FeedBlock block;
    block.left = left;
    block.right = right;
    block.length = over.length;
    block.overlap = over.overlap;
    block.rate = over.rate;
    if (tables) {
        block.quadrature = module->quadratureSignal;
        for (int32_t k = 0; k < 4; ++k) block.rds[k] = module->rdsSignals[k];
        block.pilot_phase_end = module->tables.pilot_phase_end;
        block.pilot_on = module->tables.stereo & 1;
        block.rds_on = chain->switches.rds_encoder & 1;
        block.pilot_level_percent = (composite.pilot_off & 1) || b.channels < 2 ? 0.0f : composite.pilot_level;
    }
    ctx->hand_off.WaitAndPass(b.thread_index, kStageCodecFeed, kStageCodecFeed, 0);
    if (tables) feed.Feed(block);
    ctx->hand_off.Pass(b.thread_index, kStageCodecFeedDone, 0);
}

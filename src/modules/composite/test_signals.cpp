// The output side's test signals (see test_signals.h).
#include "modules/composite/test_signals.h"

#include <algorithm>
#include <cmath>

namespace {

// Generates a test tone and a selectable waveform sample by sample and writes them over the
// block's channels, weighted by the window if there is one. Blocks overlap, so each writer saves
// its oscillator state at the hop and restores it at the end, which makes the next block repeat
// the shared samples. Each module owns its own signal state; Prepare supplies rate and overlap
// before Process runs, and new parameters leave the phase running.
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Must stay in ascending order, because shape_response_spectrum takes neighbouring entries as the
// ends of a segment.
constexpr double kToneTable[kResponsePoints] = {0.0,     20.0,    40.0,    80.0,    160.0,   320.0,   640.0,
                                                1280.0,  2560.0,  5120.0,  10240.0, 19000.0, 23000.0, 28000.0,
                                                33000.0, 38000.0, 43000.0, 48000.0, 53000.0, 57000.0};

// Full-scale value of the tone above half the rate: 32,767 x sin 0.707.
constexpr float kToneConstant = 21283.994f;
constexpr double kToneConstantPhase = 0.707;

// Sine frequencies of waveform types 3 .. 8.
constexpr float kFixedSines[6] = {400.0f, 5023.11f, 6360.78f, 8665.62f, 13587.0f, 31189.4f};

}  // namespace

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
    // A factor of exactly 1 marks a sweep without a direction: the first sweep sample stays at 400
    // Hz and then sets the rising factor.
    sweep_factor = 1.0f;
}

void ResponseTestSignals::WriteMpxTone(const ResponseTestSettings& settings, float* ch0, float* ch1, int32_t n,
                                       int32_t overlap, const float* window, float level_ratio) {
    const int32_t mode = settings.tone_mode;
    if (mode == 0 || n <= 0) return;
    double f = tone_table_frequency(settings.tone_index);
    // Outside mode 1 these entries become their distance from 38 kHz: 28,000 gives 10,000 Hz, and
    // 38,000 gives 0 Hz, which holds the current phase.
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
            // With n = 4,096 and an overlap of 1,024 the phase is saved before sample 3,072, where
            // the next block starts. Without overlap the hop is never reached and the phase runs
            // on.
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
        // Mode -1 leaves the first channel as it was, yet the phase still advances. The other
        // modes write ch0 unchecked, so it must not be null; ch1 may be.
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

// Each edge is a piece of a sine ten times as fast as the square. It peaks 0.025 periods from the
// crossing, where the flat part takes over.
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
    // Confines the costly harmonic sum to the neighbourhood of the edges. For m = 220, t is about
    // 0.44, and samples whose sine lies beyond that take the flat value at once.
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
    // The weighted odd harmonics approach pi/4 on the plateau, so the factor 4/pi below brings it
    // to full scale.
    if (sum < -0.7853982) return -32767.0f;
    return static_cast<float>(std::min(sum * 1.2732395, 1.0) * 32767.0);
}

// A sawtooth that rests at zero for the first tenth of the period, climbs, drops at d and climbs
// back towards zero. Type 9 fits slope and drop point to the levels: a = 1 and b = 0.5 give g =
// 1.5 and d = 2/3, so the ends aim at 1 and -0.5. Type 10 keeps the drop in the middle and leaves
// the smaller level to the final clamp.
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
        // Within 1/30 of the drop, q grows from 0 to 1 and bends the line to zero, so both sides
        // of the drop meet there.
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
        // At 176,400 Hz the shaped square serves up to about 353 Hz and the harmonic sum up to
        // 4,410 Hz. Above that a period has at most 40 samples and a sine replaces the square.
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
        // Multiplies frequency plus offset by k, so the sweep is nearly linear well below the
        // offset and exponential well above it. At 0.5 / R per sample, type 11 climbs from 30 Hz
        // to 60 kHz in roughly 9.4 seconds, then turns round.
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

// ---- the modules ----

bool MpxTestTone::Prepare(const BlockSpec& spec, const ModuleServices&) {
    signals_.rate = spec.rate;
    overlap_ = spec.overlap;
    return spec.rate > 0.0f && spec.length > 0 && spec.length <= WideBlock::kStride;
}

void MpxTestTone::Reset() { signals_.tone_phase = 0.0; }

void MpxTestTone::Process(WideBlock& block) {
    if (params_.test.tone_mode == 0 || block.channels() < 1) return;
    signals_.mpx_shares = params_.mpx_shares;
    signals_.WriteMpxTone(params_.test, block.channel(0), block.channels() > 1 ? block.channel(1) : nullptr,
                          block.length(), overlap_, block.window(), params_.level_ratio);
}

bool TestWaveform::Prepare(const BlockSpec& spec, const ModuleServices&) {
    rate_ = spec.rate;
    overlap_ = spec.overlap;
    return spec.rate > 0.0f && spec.length > 0 && spec.length <= WideBlock::kStride;
}

void TestWaveform::Reset() { signals_.Reset(); }

void TestWaveform::Process(WideBlock& block) {
    // The planes array has two entries, so further channels of a block are not written.
    const int32_t channels = std::clamp(block.channels(), 0, 2);
    float* planes[2] = {block.channel(0), block.channel(1)};
    signals_.WriteTestWaveform(params_, planes, channels, block.length(), overlap_, block.window(), rate_);
}

// Rates and ratio tables of the band-envelope gain computers.
#include "modules/dynamics/kernels/band_envelope_setup.h"

#include <cmath>

double EnvelopeSampleMs(float sampleRate) {
    return sampleRate < 1.0f ? 1000.0 : 1000.0 / static_cast<double>(sampleRate);
}

// The floors take a NaN to the floor (fmax), so the rates stay finite.
float EnvelopeRiseRate(float timeMs, double sampleMs) {
    const float q = 0.5f / std::fmax(timeMs, 1e-10f);
    const float d = static_cast<float>(std::pow(10.0, static_cast<double>(q) * sampleMs) - 1.0);
    return std::fmin(d, 1.0f);
}

float EnvelopeAttackTableRate(double product) {
    if (!(product >= 1.0)) return 1.0f;
    return static_cast<float>(1.0 - std::pow(0.17, 1000.0 / product));
}

EnvelopeRates ComputeEnvelopeRates(const EnvelopeRateInputs& in) {
    EnvelopeRates r;
    const float fs = in.sample_rate;
    r.sample_ms = EnvelopeSampleMs(fs);
    // The release time is divided by the total multiplier through its
    // reciprocal (the hold time uses the same reciprocal).
    const float reciprocal = 1.0f / std::fmax(in.total_multiplier, 0.01f);
    const float mainTime = in.upspeed * in.release_time_factor * reciprocal;
    const float fastTime = mainTime / in.fast_release_faster;
    r.main_rate = EnvelopeRiseRate(mainTime, r.sample_ms);
    r.fast_rate = EnvelopeRiseRate(fastTime, r.sample_ms);
    const float m = in.continuous_release;
    r.fixed_release = m * r.main_rate;
    r.fast_fixed_release = m * r.fast_rate;
    r.blend_release = (1.0f - m) * r.main_rate;
    r.fast_blend_release = (1.0f - m) * r.fast_rate;
    r.limiter_release = 1.0f + EnvelopeRiseRate(in.clip_release, r.sample_ms);
    // Attack time in samples (x 1000): single-precision time, the product
    // with the sample rate in double.
    const float attackTime = in.downspeed * in.attack_time_factor / std::fmax(in.attack_time_scale, 0.01f);
    r.attack_rate = EnvelopeAttackTableRate(static_cast<double>(attackTime) * static_cast<double>(fs));
    r.fast_attack_rate =
        EnvelopeAttackTableRate(static_cast<double>(in.fast_attack_faster) * static_cast<double>(fs));
    return r;
}

void FillEnvelopeAttackTable(float* table, float rate, float gamma) {
    for (int n = 0; n < 64; n++) table[n] = 1.0f;
    const float inv = 1.0f / std::fmax(gamma, 1e-6f);
    for (int l = 0; l < kRatioTableEntries - 64; l++) {
        const float p = std::pow(static_cast<float>(l) * 0.015625f, inv);
        table[64 + l] = 1.0f / std::fma(p, rate, 1.0f);
    }
}

void FillEnvelopeReleaseTable(float* table, float rate, float gamma) {
    for (int n = 0; n < 64; n++) table[n] = 0.0f;
    const float inv = 1.0f / std::fmax(gamma, 1e-6f);
    for (int l = 0; l < kRatioTableEntries - 64; l++)
        table[64 + l] = rate * std::pow(static_cast<float>(l) * 0.015625f, inv);
}

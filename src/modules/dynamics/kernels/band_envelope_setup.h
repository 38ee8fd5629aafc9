// Rates and ratio tables of the band-envelope gain computers: the set-up the
// band-envelope engine runs for every block before it dispatches a member.
// The kernels' test rigs build their tables through the same functions, so a
// table the kernels read in a test is the table the engine hands them.
//
// Precision: single precision unless a step says otherwise; the sample
// length, the attack product and the powers of ten are formed in double.
#pragma once

#include "modules/dynamics/kernels/band_envelope_kernel_args.h"

// What the rates are formed from (times in milliseconds).
struct EnvelopeRateInputs {
    float sample_rate = 44100.0f;
    float upspeed = 75.0f;              // release time
    float release_time_factor = 1.0f;   // scale of the release time
    float total_multiplier = 1.0f;      // divides the release and hold times (floored at 0.01)
    float fast_release_faster = 4.0f;   // fast release time = release time / this
    float continuous_release = 0.0f;    // share of the fixed-rate release
    float downspeed = 5.0f;             // attack time
    float attack_time_factor = 1.0f;    // scale of the attack time
    float attack_time_scale = 1.0f;     // divides the attack time (floored at 0.01)
    float fast_attack_faster = 1.0f;    // attack time of the fast computer
    float clip_release = 20.0f;         // release time of the ceiling limiter
};

// The rates of one block.
struct EnvelopeRates {
    double sample_ms = 0.0;          // 1000 / sample rate; 1000 below 1 Hz
    float main_rate = 0.0f;          // rise per sample that gains 10 dB in the release time (at most 1)
    float fast_rate = 0.0f;          // the same for the fast release time
    float fixed_release = 0.0f;      // continuous_release x main_rate
    float fast_fixed_release = 0.0f; // continuous_release x fast_rate
    float blend_release = 0.0f;      // (1 - continuous_release) x main_rate: the release tables' rate
    float fast_blend_release = 0.0f; // (1 - continuous_release) x fast_rate
    float attack_rate = 1.0f;        // per-sample attack coefficient of the attack table
    float fast_attack_rate = 1.0f;   // the same for the fast attack table
    float limiter_release = 1.0f;    // per-sample recovery factor of the ceiling limiter (1 .. 2)
};

// Length of one sample in milliseconds, in double precision.
double EnvelopeSampleMs(float sampleRate);
// min(10^(q x dt) - 1, 1) with q = 0.5 / max(timeMs, 1e-10) formed in single
// precision, the power in double, the difference rounded to single.
float EnvelopeRiseRate(float timeMs, double sampleMs);
// 1 - 0.17^(1000 / product) in double, rounded to single; 1 when the product
// (attack time x sample rate) is below 1: (1 - rate) to the power of the
// attack time in samples is 0.17.
float EnvelopeAttackTableRate(double product);
EnvelopeRates ComputeEnvelopeRates(const EnvelopeRateInputs& in);

// Attack table of kRatioTableEntries floats: entries 0 .. 63 are 1, entry
// 64 + l is 1 / (p x rate + 1) with p = (l / 64)^(1 / max(gamma, 1e-6)) in
// single precision and the sum as one fused multiply-add. The kernels read
// it at 64 x (gain / target): a gain one step above its target attacks with
// the factor 1 / (1 + rate x ((gain / target) - 1)^(1 / gamma)).
void FillEnvelopeAttackTable(float* table, float rate, float gamma);
// Release table: entries 0 .. 63 are 0, entry 64 + l is
// rate x (l / 64)^(1 / max(gamma, 1e-6)); read at 64 x (target / gain).
void FillEnvelopeReleaseTable(float* table, float rate, float gamma);

#include "modules/phase/phase_eq_design.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "modules/phase/phase_equalizer.h"

namespace {

constexpr int32_t kN = PhaseEqualizer::kDesignSize;  // 16,384
constexpr int32_t kBins = kN / 2 + 1;                // 8,193
constexpr int32_t kCentre = kN / 2;                  // 8,192
constexpr int32_t kDesignLog2 = 14;
constexpr int32_t kCurveSlot = 113;                  // the slot UpdateB uses
constexpr float kPhasePerMs = 1.2203853e-07f;        // x rate: phase step (in pi) per ms of delay and bin

inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

PhaseEqTapDesign phase_eq_design_taps(const float* delay_curve, float rate, float lookahead,
                                      float lookahead_slope, float* buffer, float* work, float* taps) {
    PhaseEqTapDesign result;
    const RealFftSetup* setup = fft_setups[kDesignLog2];
    if (setup == nullptr) return result;
    if (!std::isfinite(rate) || rate < 0.0f) rate = 0.0f;
    if (!std::isfinite(lookahead) || lookahead < 0.0f) lookahead = 0.0f;
    if (!std::isfinite(lookahead_slope) || lookahead_slope < 0.0f) lookahead_slope = 0.0f;

    // Unit impulse at the centre, in the packed layout with the Nyquist value
    // at slot N.
    std::memset(buffer, 0, sizeof(float) * (kN + 2));
    buffer[kCentre] = 1.0f;
    RealFftSetup::Forward(setup, buffer, buffer, work);
    buffer[kN] = buffer[1];
    buffer[1] = 0.0f;
    buffer[kN + 1] = 0.0f;

    // Phase origin at the least delayed bin (first occurrence).
    const double k = static_cast<double>(rate) * static_cast<double>(kPhasePerMs);
    int32_t m = 0;
    for (int32_t j = 1; j < kBins; j++) {
        if (finite_or_zero(delay_curve[j]) < finite_or_zero(delay_curve[m])) m = j;
    }
    double p = 0.0;
    if (m > 0) {
        double sum = 0.0;
        for (int32_t j = 0; j <= m; j++) sum += finite_or_zero(delay_curve[j]);
        p = -k * sum;
    }

    // Each bin turns by pi x p. The transform here takes e^(-i w n) forward,
    // so a phase lead of the accumulated delay places a frequency drawn at D
    // samples at centre - D: the buffer holds the time-reversed all-pass.
    float smallest = 10.0f;
    float largest = -10.0f;
    for (int32_t j = 0; j < kBins; j++) {
        const float d = finite_or_zero(delay_curve[j]);
        p += k * d;
        const double c = std::cos(M_PI * p);
        const double s = std::sin(M_PI * p);
        const double re = buffer[2 * j];
        const double im = buffer[2 * j + 1];
        buffer[2 * j] = static_cast<float>(re * c - im * s);
        buffer[2 * j + 1] = static_cast<float>(im * c + re * s);
        smallest = std::min(smallest, d);
        largest = std::max(largest, d);
    }
    buffer[1] = buffer[kN];
    RealFftSetup::Inverse(setup, buffer, buffer, work);
    const float scale = 1.0f / static_cast<float>(kN);
    for (int32_t j = 0; j < kN; j++) buffer[j] *= scale;

    // Span: from the largest delay less a margin to the smallest delay plus
    // the look-ahead. A delay of d ms lies at centre - rate d / 1,000; the two
    // extremes are mapped a quarter further out (q = -0.00125 x rate per ms),
    // which leaves room for the transitions around them.
    const double q = -0.00125 * static_cast<double>(rate);
    const int32_t t_min = static_cast<int32_t>(static_cast<double>(kCentre) + q * smallest);
    const int32_t t_max = static_cast<int32_t>(static_cast<double>(kCentre) + q * largest);
    const int32_t margin = (t_min - t_max) / 4 + 16;
    const int32_t latency = static_cast<int32_t>(static_cast<float>(margin) * lookahead + 0.5f);
    const int32_t start = t_max - margin;
    const int32_t first = std::max(start, 0);
    int32_t last = std::min(t_min + latency, kN - 1);
    last = std::min(last, first + PhaseEqualizerCore::kMaxTaps - 1);
    const int32_t count = std::max(last - first + 1, 0);

    for (int32_t i = 0; i < count; i++) taps[i] = buffer[first + i];

    // Linear fade-in over margin / 2 samples from the span start; none when the
    // span was cut at the buffer start.
    const int32_t fade_in = margin / 2;
    if (margin >= 2 && start >= 0) {
        for (int32_t i = 0; i < fade_in && i < count && first + i < t_max; i++) {
            taps[i] *= static_cast<float>(i + 1) / static_cast<float>(fade_in);
        }
    }
    // Linear fade-out over the last max(1, int(slope x latency + 0.5)) taps,
    // falling to 1/length at the last one; positions up to the smallest delay
    // keep their value.
    const int32_t fade_out =
        std::max(1, static_cast<int32_t>(lookahead_slope * static_cast<float>(latency) + 0.5f));
    for (int32_t i = 0; i < fade_out && i < count; i++) {
        const int32_t at = count - 1 - i;
        if (first + at <= t_min) break;
        taps[at] *= static_cast<float>(i + 1) / static_cast<float>(fade_out);
    }

    result.taps = count;
    result.latency = latency;
    result.first = first;
    result.tMin = t_min;
    result.tMax = t_max;
    result.margin = margin;
    result.baseDelay = first + count - kCentre;
    return result;
}

bool phase_eq_update_design(PhaseEqualizer& eq, float rate) {
    PhaseEqualizerCore* core = eq.core;
    if (core == nullptr) return false;
    ResponseCurve& curve = eq.curve;
    curve.CheckParams();
    const float lookahead = eq.params().lookahead;
    const float slope = eq.params().lookahead_slope;
    if (rate == eq.cachedRate && curve.version == eq.cachedCurveVersion &&
        eq.designSize == PhaseEqualizer::kDesignSize && lookahead == eq.cachedLookahead &&
        slope == eq.cachedLookaheadSlope) {
        return false;
    }
    eq.cachedRate = rate;
    eq.cachedCurveVersion = curve.version;
    eq.designSize = PhaseEqualizer::kDesignSize;
    eq.cachedLookahead = lookahead;
    eq.cachedLookaheadSlope = slope;
    eq.fft_.rate = rate;

    // The curve's table for this design; forced, since the slot may have been
    // filled for another equalizer on the same record.
    curve.Update(kN, eq.delayCurve, kCurveSlot, 1, rate);
    eq.delayCurve[kBins - 1] = eq.delayCurve[kBins - 2];

    // The core's frame is free between blocks and serves as the FFT work area
    // when no work pair is attached.
    float* work = eq.fft_.fft_work != nullptr ? eq.fft_.fft_work : core->frame;
    const PhaseEqTapDesign design =
        phase_eq_design_taps(eq.delayCurve, rate, lookahead, slope, eq.designBuffer, work, core->coefficient);
    core->lookAhead = 0;
    core->lookBack = design.taps;
    core->tapsChanged = 1;
    eq.latency = design.latency;
    return true;
}

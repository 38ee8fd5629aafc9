/*
 * Turns the rotation settings into a phase lag per FFT bin and applies it to channel buffers with
 * a forward transform, a complex multiply and an inverse transform. Design and SetParams both end
 * in UpdateCoefficients, which compares its inputs with those of the last design and refills the
 * cos/sin tables and the display curve only on a difference. Process passes the block to
 * ProcessBands, which takes the transform size from fft_ and reads the tables as they stand, so a
 * size change has to go through Design first.
 */
#include "modules/phase/phase_rotator.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/simd4.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The wobble ramp rises from 0 at 200 Hz to 1 at about 11,628.57 Hz.
constexpr double kWobbleStart = 200.0;
constexpr double kWobbleSlope = 0.0000875;

// Multiplies bins 0 .. bins - 1 (interleaved re, im) by cos - i sin, four bins
// at a time with the real and imaginary parts held apart. `bins` is a multiple
// of 4.
template <typename Ops>
void rotate_bins(float* x, const float* c, const float* s, int32_t bins) {
    using V = typename Ops::V;
    // With c = cos and s = sin the product is (c re + s im) + i (c im - s re), a lag that keeps
    // the magnitude. A quarter turn (c = 0, s = 1) takes 1 + 0i to 0 - 1i.
    for (int32_t k = 0; k < bins; k += 4) {
        V lo = Ops::load(x + 2 * k);
        V hi = Ops::load(x + 2 * k + 4);
        V re, im;
        Ops::uninterleave(lo, hi, re, im);
        const V ck = Ops::load(c + k);
        const V sk = Ops::load(s + k);
        const V nre = ck * re + sk * im;
        const V nim = ck * im - sk * re;
        Ops::interleave(nre, nim, lo, hi);
        Ops::store(x + 2 * k, lo);
        Ops::store(x + 2 * k + 4, hi);
    }
}

}  // namespace

void phase_rotator_design(float rate, int32_t n, float startFrequency, float startSpeed,
                          float smoothness, float rotations, float* v) {
    // The floor of 1 Hz on d keeps the divisor e - d - r below at -1 or less: r starts at e and,
    // with a smoothness within 0 .. 1, never falls under it. At smoothness 1, r stays at e and u
    // is 0 in every bin, which leaves just the wobble.
    const double e = std::max(startFrequency, 1.0f);
    const double d = std::max(startSpeed, 1.0f);
    const double g = smoothness;
    const double h = rotations;
    const float fs = rate == 0.0f ? 44100.0f : rate;
    const int32_t bins = n / 2;
    const float bin_step = fs * (1.0f / static_cast<float>(bins));
    const bool wobble = n >= 2048;
    double r = e;
    double s = 0.0;
    for (int32_t i = 0; i < bins; i++) {
        // Bin i lies at i * fs / n, as bin_step is twice the bin spacing: at 44,100 Hz and 4,096
        // points bin 1 is at about 10.77 Hz.
        const double f = static_cast<float>(static_cast<float>(i) * bin_step * 0.5f);
        // One-pole smoothing along the frequency axis.
        r = g * r + (1.0 - g) * std::max(e, f);
        // 2h x / (x + d) half-turns with x = r - e: h full rotations far above the
        // start, half of them at d above it.
        const double u = h * (2.0 + 2.0 * d / (e - d - r));
        double value = u;
        if (wobble) {
            double ramp = 0.0;
            double w = 0.0;
            if (f >= kWobbleStart) {
                w = f - kWobbleStart;
                ramp = std::min(w * kWobbleSlope, 1.0);
            }
            // Phase of the wobble in turns, summed from bin 0 on although the ramp is still 0
            // there. Dividing by n keeps the wobble's shape over frequency the same at each size;
            // at 4,096 points it advances 0.05 turns per bin up to 200 Hz, then ever more slowly.
            s += 40.96 / (static_cast<double>(n) * (0.2 + 0.0005 * w));
            value = u + ramp * std::sin(2.0 * kPi * s);
        }
        v[i] = static_cast<float>(value);
    }
}

PhaseRotator::PhaseRotator() : PhaseRotator(PhaseRotatorSettings{}) {}

PhaseRotator::PhaseRotator(const PhaseRotatorSettings& record) : params_(record) {
    // No valid rate equals -1, so the comparison in UpdateCoefficients fails and the first Design
    // fills the tables.
    designRate = -1.0f;
    sampleRate = 0.0f;
    coefficientsChanged = 0;
    Design(0.0f, kMaxLog2Size);
}

bool PhaseRotator::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // The range is tested first because log2_size indexes fft_setups. A refused size leaves the
    // earlier design in place.
    if (spec.log2_size < kMinLog2Size || spec.log2_size > kMaxLog2Size || fft_setups[spec.log2_size] == nullptr)
        return false;
    Design(spec.rate, spec.log2_size);
    return true;
}

void PhaseRotator::SetParams(const Params& params) {
    params_ = params;
    UpdateCoefficients();
}

void PhaseRotator::Process(StereoBlock& block) {
    uint8_t order = block.order();
    ProcessBands(block.services().fft, block.channel(0), block.channels(), &order);
    // ProcessBands toggles its copy of the order even when it transforms nothing, so the block's
    // order flips here in those cases too.
    if ((order ^ block.order()) & 1) block.FlipOrder();
}

void PhaseRotator::Reset() {}

void PhaseRotator::Design(float rate, int32_t log2n) {
    sampleRate = rate;
    fft_.SetSizeFields(std::clamp(log2n, kMinLog2Size, kMaxLog2Size));
    UpdateCoefficients();
}

int32_t PhaseRotator::BinsBelow10k(float rate, int32_t n) {
    const float fs = rate == 0.0f ? 44100.0f : rate;
    const float bins = 10000.0f / fs * static_cast<float>(n);
    // Comparing as floats first keeps a huge quotient from a tiny rate out of the integer cast.
    // 4,096 points give 928 at 44,100 Hz and the full 2,048 at 16,000 Hz.
    const int32_t whole = bins >= static_cast<float>(n / 2) ? n / 2 : static_cast<int32_t>(bins);
    return std::min(whole, n / 2);
}

void PhaseRotator::UpdateCoefficients() {
    const float e = std::max(params_.startFrequency, 1.0f);
    const float d = std::max(params_.startSpeed, 1.0f);
    const float g = params_.smoothness;
    const float h = params_.rotations;
    // The clamped values are compared, so moving the start frequency from 0 to 0.5 Hz designs
    // nothing anew.
    if (sampleRate == designRate && fft_.size == designSize && e == designStartFrequency &&
        d == designStartSpeed && g == designSmoothness && h == designRotations) {
        return;
    }
    designRate = sampleRate;
    designSize = fft_.size;
    designStartFrequency = e;
    designStartSpeed = d;
    designSmoothness = g;
    designRotations = h;

    const int32_t bins = fft_.size / 2;
    float v[kTableBins];
    phase_rotator_design(sampleRate, fft_.size, e, d, g, h, v);
    const float display_scale = static_cast<float>(fft_.size) / 4096.0f;
    for (int32_t i = 0; i < bins; i++) {
        const double angle = kPi * static_cast<double>(v[i]);
        rotationCos[i] = static_cast<float>(std::cos(angle));
        rotationSin[i] = static_cast<float>(std::sin(angle));
        float x = display_scale * v[i];
        // For example 2.5 becomes 0.5 and -3.2 becomes 0.8, while exactly 1 or -1 stays.
        if (std::isfinite(x)) {
            // Fold into [-1, 1] in whole turns (2 half-turns).
            if (x > 1.0f) x -= 2.0f * std::ceil((x - 1.0f) * 0.5f);
            if (x < -1.0f) x += 2.0f * std::ceil((-1.0f - x) * 0.5f);
        } else {
            x = 0.0f;
        }
        displayPhase[i] = x;
    }
    coefficientsChanged = 1;
    binsBelow10k = BinsBelow10k(sampleRate, fft_.size);
}

void PhaseRotator::ProcessBands(const FftBufferPair* work, float* channels, int32_t channelCount,
                                uint8_t* order) {
    if (work != nullptr) fft_.AttachFftBuffers(work);
    const bool backwards = (*order & 1) != 0;
    *order ^= 1;
    if (channelCount <= 0) return;
    const RealFftSetup* setup = fft_setups[fft_.log2_size];
    if (setup == nullptr) return;
    const int32_t n = fft_.size;
    const int32_t bins = n / 2;
    float* fft_area = work != nullptr ? fft_.fft_work : nullptr;
    for (int32_t step = 0; step < channelCount; step++) {
        const int32_t ch = backwards ? channelCount - 1 - step : step;
        float* x = channels + static_cast<intptr_t>(ch) * kBlockChannelStride;
        RealFftSetup::Forward(setup, x, x, fft_area);
        move_nyquist_up(x, n);
        if (optimised_path()) {
            rotate_bins<Simd4Native>(x, rotationCos, rotationSin, bins);
        } else {
            rotate_bins<Simd4Generic>(x, rotationCos, rotationSin, bins);
        }
        // The Nyquist value sat out the rotation in x[n], one float past the samples, and returns
        // to its packed place beside bin 0. Bin 0 loses nothing by this, since its designed angle
        // is 0.
        x[1] = x[n];
        RealFftSetup::Inverse(setup, x, x, fft_area);
        scale_samples(x, n);
    }
}

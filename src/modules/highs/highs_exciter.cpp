/*
 * Adds harmonics made from a channel's upper band back to that channel, in place and by FFT.
 * Prepare and SetParams both recompute the plan of bins and gain, so Process only reads it. For
 * each channel Process ramps the band in, zero-pads its spectrum to M points, replaces the samples
 * by what a slew limiter would cut off, and returns to n points through a shortened spectrum. One
 * pool set holds the highs, so that a swap can wait until both channels are done.
 */
#include "modules/highs/highs_exciter.h"

#include <cmath>
#include <cstring>

#include "dsp/core/dsp_module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/scratch_pool.h"

namespace {

// Rounds to the nearest bin and holds it to 0 .. n / 2: 6000 Hz at n = 4096 and 48000 Hz gives
// 512. The negated test also sends a NaN to 0 before the cast.
int32_t frequency_bin(float f, int32_t n, float fs) {
    const double b = static_cast<double>(n) * f / (fs > 1.0f ? fs : 1.0f) + 0.5;
    if (!(b > 0.0)) return 0;
    if (b > n / 2) return n / 2;
    return static_cast<int32_t>(b);
}

inline int32_t down8(int32_t v) { return v & ~7; }

// Bins lo .. hi - 1 of a moved-Nyquist spectrum get ((k - lo + 1) / (hi - lo + 1))^2,
// bins below lo become 0.
void band_ramp(float* x, int32_t lo, int32_t hi) {
    for (int32_t k = 0; k < lo; k++) x[2 * k] = x[2 * k + 1] = 0.0f;
    // One more than the number of ramp bins, so the rise stops just short of 1: lo = 256, hi = 512
    // end at (256 / 257)^2. With lo equal to hi the band starts abruptly.
    const float den = static_cast<float>(hi - lo + 1);
    for (int32_t k = lo; k < hi; k++) {
        float r = static_cast<float>(k - lo + 1) / den;
        r *= r;
        x[2 * k] *= r;
        x[2 * k + 1] *= r;
    }
}

}  // namespace

HighsExciterPlan highs_exciter_plan(const HighsExciterSettings& s, int32_t n, float sample_rate) {
    HighsExciterPlan p;
    p.start_bin = frequency_bin(s.startFrequency, n, sample_rate);
    p.end_bin = frequency_bin(s.endFrequency, n, sample_rate);
    if (p.start_bin > p.end_bin) p.start_bin = p.end_bin;
    // Adding 4 first makes down8 round to the nearest multiple of 8. Bins 512 and 1024 give an
    // input ramp of 256 .. 512 and an output ramp of 512 .. 1024, an octave apart.
    p.input_ramp_start = down8(p.start_bin / 2 + 4);
    p.input_ramp_end = down8(p.end_bin / 2 + 4);
    p.output_ramp_start = down8(p.start_bin + 4);
    p.output_ramp_end = down8(p.end_bin + 4);
    if (p.output_ramp_start > n / 2) p.output_ramp_start = n / 2;
    if (p.output_ramp_end > n / 2) p.output_ramp_end = n / 2;
    p.gain = s.invert ? -s.strength : s.strength;
    if (s.oversampling == 1) p.gain *= 1.05f;
    if (s.oversampling >= 2) p.gain *= 1.15f;
    const int32_t r = s.oversampling < 0 ? 0 : (s.oversampling > 2 ? 2 : s.oversampling);
    p.factor = 1 << r;
    return p;
}

HighsExciter::HighsExciter() { std::memset(work_, 0, sizeof(work_)); }

bool HighsExciter::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (spec.log2_size < 5 || spec.log2_size > 12) return false;
    order_ = spec.log2_size;
    rate_ = spec.rate;
    plan_ = highs_exciter_plan(params_, int32_t{1} << order_, rate_);
    return true;
}

void HighsExciter::SetParams(const Params& params) {
    params_ = params;
    plan_ = highs_exciter_plan(params_, int32_t{1} << order_, rate_);
}

void HighsExciter::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    int32_t channel_count = block.channels();
    float* channels = block.channel(0);
    if (channel_count < 1 || !services.pool) return;
    if (channel_count > 2) channel_count = 2;
    const int32_t order = order_;
    const int32_t n = int32_t{1} << order;
    const HighsExciterPlan& plan = plan_;
    const int32_t M = n * plan.factor;  // at most 16,384: fits `work_`
    const int32_t mo = order + (plan.factor == 4 ? 2 : plan.factor == 2 ? 1 : 0);
    const RealFftSetup* setup_n = fft_setups[order];
    const RealFftSetup* setup_m = fft_setups[mo];
    if (!setup_n || !setup_m) return;
    float* fft_work = services.fft ? services.fft->fft_work : nullptr;
    float* highs = claim_ss(services.pool, "highs_exciter");
    if (!highs) return;

    const float p = params_.partOfPeak;
    // Envelope decay per upsampled sample, so a higher oversampling factor shortens it in time.
    const float q = 1.0f - params_.adjustmentSpeed;
    const bool climbing = params_.climbingOffset != 0;
    const bool swap = params_.swapChannels != 0;
    const bool last_first = (block.order() & 1) != 0;

    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t ch = last_first ? channel_count - 1 - i : i;
        float* x = channels + ch * kBlockChannelStride;
        float* w = work_;
        // Input band, upsampled.
        RealFftSetup::Forward(setup_n, x, w, fft_work);
        // The packed spectrum keeps the Nyquist value in slot 1. Moving it to its own bin leaves
        // DC with a zero imaginary part, so band_ramp can treat each bin as a complex pair.
        w[n] = w[1];
        w[1] = 0.0f;
        w[n + 1] = 0.0f;
        band_ramp(w, plan.input_ramp_start, plan.input_ramp_end);
        std::memset(w + n, 0, sizeof(float) * (M - n + 2));
        RealFftSetup::Inverse(setup_m, w, w, fft_work);
        const float sm = 1.0f / static_cast<float>(M);
        for (int32_t k = 0; k < M; k++) w[k] *= sm;
        // Slew-limiting nonlinearity; sample 0 keeps its band-limited value.
        if (climbing) {
            // s follows the input by at most p * e per sample, and the output is the distance it
            // still lags. With p = 0.25, q = 0.99 and a jump to 0.8, s reaches 0.2475 and 0.5525
            // comes out; if the input holds, 0.3075 follows.
            float s = 0.0f, e = 1.0f;
            for (int32_t k = 1; k < M; k++) {
                const float v = w[k];
                const float t = std::fabs(v - s);
                e = q * e > t ? q * e : t;
                const float lim = p * e;
                float step = v - s;
                step = step > lim ? lim : (step < -lim ? -lim : step);
                s += step;
                w[k] = v - s;
            }
        } else {
            // Here only the excess of each single step comes out, with no lag carried on: the same
            // jump gives 0.5525, then 0. prev keeps the input value because w[k] is overwritten.
            float prev = 0.0f, e = 1.0f;
            for (int32_t k = 1; k < M; k++) {
                const float v = w[k];
                const float t = v - prev;
                const float at = std::fabs(t);
                e = at > q * e ? at : q * e;
                const float lim = p * e;
                const float c = t > lim ? lim : (t < -lim ? -lim : t);
                w[k] = t - c;
                prev = v;
            }
        }
        // Keep the harmonics from the start frequency up, back at the block rate.
        RealFftSetup::Forward(setup_m, w, w, fft_work);
        w[M] = w[1];
        w[1] = 0.0f;
        w[M + 1] = 0.0f;
        band_ramp(w, plan.output_ramp_start, plan.output_ramp_end);
        // Taken after the ramp so that it carries the ramp's weight. The shorter inverse leaves
        // out the bins above n / 2, so harmonics up there do not fold back.
        w[1] = w[n];  // bin N/2 as the Nyquist value of the N-point inverse
        float* h = highs + ch * kBlockChannelStride;
        RealFftSetup::Inverse(setup_n, w, h, fft_work);
        const float sn = 1.0f / static_cast<float>(n);
        for (int32_t k = 0; k < n; k++) h[k] *= sn;
        // With swap the adding waits for the second pass; done here, it would change the other
        // channel's input before that channel's own highs are made.
        if (!(swap && ch <= 1)) {
            const float g = plan.gain;
            for (int32_t k = 0; k < n; k++) x[k] += g * h[k];
        }
    }
    if (swap) {
        if (channel_count >= 2) {
            // Opposite order to the first pass; each channel gets the other's highs.
            const float g = plan.gain;
            for (int32_t i = 0; i < 2; i++) {
                const int32_t ch = last_first ? i : 1 - i;
                float* x = channels + ch * kBlockChannelStride;
                const float* other = highs + (1 - ch) * kBlockChannelStride;
                for (int32_t k = 0; k < n; k++) x[k] += g * other[k];
            }
        }
    } else {
        block.FlipOrder();
    }
    release_ss(services.pool, highs);
}

// Bass clipper: block process, curves, clip laws, softness and valley filling.
// The harmonics clean-up is in bass_clipper_cleanup.cpp.
#include "modules/bass/bass_clipper.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/bass/bass_clipper_detail.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

// Input range of the sine law: at +-pi/2 the sine reaches +-1, and going further would fold the
// curve back down.
constexpr double kHalfPi = 1.57079632679489661923;

// The clip level in sample units: threshold x 32,768, or 1.0 below 2^-15.
float clip_level(float threshold) {
    // The negated comparison also catches a threshold that is not a number. The result is
    // therefore at least 1.0, so an open clip window never has zero height through the threshold
    // alone.
    if (!(threshold >= 1.0f / 32768.0f)) return 1.0f;
    return threshold * 32768.0f;
}

// Scales the re/im pairs of a packed spectrum by one real gain per bin. Each group of four gains
// is doubled to c0 c0 c1 c1 and c2 c2 c3 c3, matching eight spectrum floats. `half` must be a
// multiple of four, which holds from the smallest block on (32 / 2 = 16). dst may equal src,
// because each group is loaded before it is stored.
template <typename Ops>
void curve_multiply_t(float* dst, const float* src, const float* curve, int32_t half) {
    for (int32_t k = 0; k < half; k += 4) {
        typename Ops::V c = Ops::load(curve + k);
        typename Ops::V lo;
        typename Ops::V hi;
        Ops::interleave(c, c, lo, hi);
        Ops::store(dst + 2 * k, Ops::load(src + 2 * k) * lo);
        Ops::store(dst + 2 * k + 4, Ops::load(src + 2 * k + 4) * hi);
    }
}

}  // namespace

namespace bass_clipper_detail {

// Applies a curve of n/2 + 1 gains to a packed real spectrum of n floats, in which slot 0 is the
// DC bin and slot 1 the real Nyquist bin. Both Ops variants run the same template; `vector` only
// selects the lane type.
void curve_multiply_packed(float* dst, const float* src, const float* curve, int32_t n, bool vector) {
    const int32_t half = n / 2;
    // Read before the loop, since an in-place call overwrites slot 1 with the Nyquist value times
    // the DC gain.
    const float nyquist = src[1];
    if (vector) {
        curve_multiply_t<Simd4Native>(dst, src, curve, half);
    } else {
        curve_multiply_t<Simd4Generic>(dst, src, curve, half);
    }
    // Replaces the loop's wrongly weighted slot 1 with the Nyquist bin times its own gain.
    dst[1] = nyquist * curve[half];
}

}  // namespace bass_clipper_detail

// Memoryless: each output depends only on its own sample and weight. The energies are added to the
// sums, not assigned, so the caller must initialise them.
void bass_clip_law(int32_t mode, const float* b, float* y, const float* w, int32_t n, float level,
                   float deform_factor, double* sum_in, double* sum_out) {
    // The floor of 0.1 limits d to 10 and keeps a zero factor from dividing by zero. Only the
    // asymptotic law uses d.
    const float d = 1.0f / std::max(deform_factor, 0.1f);
    double ein = 0.0;
    double eout = 0.0;
    for (int32_t i = 0; i < n; i++) {
        const float x = b[i];
        const float l = w != nullptr ? level * w[i] : level;
        float out;
        // Also keeps the laws below from dividing by a zero level.
        if (!(l > 0.0f)) {
            // A zero weight closes the clip window: nothing of the bass passes.
            out = 0.0f;
        } else {
            switch (mode) {
                // Slope 1 at zero, flat at +-l from |x| = 1.5 l. For x = 0.75 l, v is 0.5 and the
                // output 1.5 l x (0.5 - 0.0417) = 0.6875 l. Below -1.5 l, v is held at -1, which
                // gives -l; without that the cubic would turn back.
                case kBassClipCubic: {
                    const float u = x / l;
                    if (u <= 1.5f) {
                        const float v = std::max(u * (2.0f / 3.0f), -1.0f);
                        out = 1.5f * l * (v - v * v * v * (1.0f / 3.0f));
                    } else {
                        out = 1.5f * l * 0.6666666f;
                    }
                    break;
                }
                // Follows x closely near zero and bends smoothly into +-l, reached at |x| = l x
                // pi/2.
                case kBassClipSine: {
                    const double u = std::clamp(static_cast<double>(x) / l, -kHalfPi, kHalfPi);
                    out = static_cast<float>(l * std::sin(u));
                    break;
                }
                // Does not stop at l: the output equals l at x = (d + 1) l and tends towards (d +
                // 1) l. With d = 1, x = 2 l gives l and x = 6 l gives 1.5 l. This is why
                // ProcessChannel allows the post clipper for this law even without softness. The
                // slope at zero is 1 / d.
                case kBassClipAsymptotic: {
                    const float a = (d + 1.0f) * l;
                    const float s = d * a;
                    out = a * x / (std::fabs(x) + s);
                    break;
                }
                default:  // hard, and modes without a law of their own
                    out = std::clamp(x, -l, l);
                    break;
            }
        }
        y[i] = out;
        ein += static_cast<double>(x) * x;
        eout += static_cast<double>(out) * out;
    }
    if (sum_in != nullptr) *sum_in += ein;
    if (sum_out != nullptr) *sum_out += eout;
}

// A negative weight is treated as zero, which keeps std::clamp's bounds in order and forces the
// sample to 0.
void bass_clamp(float* y, const float* w, int32_t n, float level) {
    for (int32_t i = 0; i < n; i++) {
        const float l = std::max(w != nullptr ? level * w[i] : level, 0.0f);
        y[i] = std::clamp(y[i], -l, l);
    }
}

// Scans once for each polarity at the same time. touch_pos and touch_neg hold the last index where
// o reached the level, or -1 when no run is open. A run survives while o dips as long as b stays
// beyond the level. Runs do not wrap round the block, so a valley still open at the last sample is
// left alone.
void bass_valley_step(const float* b, float* y, float* o, const float* w, int32_t n, float level) {
    int32_t touch_pos = -1;
    int32_t touch_neg = -1;
    for (int32_t i = 0; i < n; i++) {
        const float l = w != nullptr ? level * w[i] : level;
        if (o[i] >= l) {
            // Both ends of the valley must be known before it is filled, so the work is done
            // backwards from the second touch point. Neighbouring touch points leave an empty
            // loop.
            if (b[i] >= l && touch_pos >= 0) {
                for (int32_t k = touch_pos + 1; k < i; k++) {
                    if (o[k] <= y[k]) {
                        const float old = y[k];
                        // Overshoots on purpose so that the following low-pass has more to work
                        // with: with y = 100 and o = 90, y becomes 100 + 4 x 10 = 140 and o
                        // becomes 100.
                        y[k] = old + 4.0f * (old - o[k]);
                        o[k] = old;
                    }
                }
            }
            touch_pos = i;
        } else if (b[i] < l) {
            // The driven bass itself has dropped below the level, so the dip belongs to the signal
            // and must not be bridged.
            touch_pos = -1;
        }
        // Mirror image for the negative side, with all comparisons reversed; the same push formula
        // then moves y downwards.
        if (o[i] <= -l) {
            if (b[i] <= -l && touch_neg >= 0) {
                for (int32_t k = touch_neg + 1; k < i; k++) {
                    if (y[k] <= o[k]) {
                        const float old = y[k];
                        y[k] = old + 4.0f * (old - o[k]);
                        o[k] = old;
                    }
                }
            }
            touch_neg = i;
        } else if (b[i] > -l) {
            touch_neg = -1;
        }
    }
}

BassClipper::BassClipper() { BassClipper::Reset(); }

BassClipper::~BassClipper() = default;

void BassClipper::Reset() {
    for (int32_t c = 0; c < 2; c++) {
        input_level[c] = 0.0f;
        output_level[c] = 0.0f;
        gain_ratio[c] = 1.0f;
        rearm[c] = 1;
    }
}

// The range test comes first because log2n indexes fft_setups. On failure prepared_ stays false
// and Process passes blocks through. The curves are built from whatever record is held, so Prepare
// and SetParams may come in either order.
bool BassClipper::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t log2n = spec.log2_size;
    prepared_ = log2n >= kMinLog2 && log2n <= kMaxLog2 && fft_setups[log2n] != nullptr;
    if (!prepared_) return false;
    fft_.SetSizeFields(log2n);
    fft_.rate = spec.rate;
    n_ = 1 << log2n;
    overlap_ = std::max(spec.overlap, 0);
    UpdateCurves(log2n, spec.rate);
    return true;
}

// The softness table is only needed for a positive exponent, and ProcessChannel reads it only
// then. Before a successful Prepare the curves have no size or rate, so Prepare builds them later.
void BassClipper::SetParams(const Params& params) {
    params_ = params;
    if (params_.record.extra_soft_mode > 0.0f) UpdateSoftnessTable(params_.record.extra_soft_mode);
    if (prepared_) UpdateCurves(fft_.log2_size, fft_.rate);
}

bool BassClipper::UpdateCurves(int32_t log2n, float rate_hz) {
    const BassClipperSettings& s = params_.record;
    const int32_t n = 1 << log2n;
    // Exact float comparison is intended: any change counts. The keys start at -1, so the first
    // call with ordinary settings builds the curves.
    if (s.lowpass_freq == key_input_freq && s.output_lowpass_freq == key_output_freq &&
        s.lowpass_slope == key_input_slope && s.output_lowpass_slope == key_output_slope &&
        n == key_size && rate_hz == key_rate && s.drive == key_drive) {
        return false;
    }
    key_input_freq = s.lowpass_freq;
    key_output_freq = s.output_lowpass_freq;
    key_input_slope = s.lowpass_slope;
    key_output_slope = s.output_lowpass_slope;
    key_size = n;
    key_rate = rate_hz;
    key_drive = s.drive;

    // Built in double, one bin at a time, so no work area is needed.
    const int32_t half = n / 2;
    // Gain factor per octave above the cutoff, from a slope in dB: 12 gives 0.5^2 = 0.25. The
    // floor keeps extreme slopes from reaching zero.
    const double beta_in = std::max(std::pow(0.5, static_cast<double>(s.lowpass_slope) / 6.0), 1e-6);
    const double beta_out =
        std::max(std::pow(0.5, static_cast<double>(s.output_lowpass_slope) / 6.0), 1e-6);
    const double inv_rate = 1.0 / std::max(static_cast<double>(rate_hz), 1.0);
    // Cutoff as a fractional bin number: 120 Hz with n = 4096 at 48,000 Hz is 10.24. The minimum
    // of 0.1 keeps k / c_in finite for a zero frequency.
    const double c_in = std::max(static_cast<double>(s.lowpass_freq) * n * inv_rate, 0.1);
    const double c_out = std::max(static_cast<double>(s.output_lowpass_freq) * n * inv_rate, 0.1);
    const double flat_in = std::min(static_cast<double>(half), std::floor(c_in));
    const double flat_out = std::min(static_cast<double>(half), std::floor(c_out));
    for (int32_t k = 0; k <= half; k++) {
        // Bins up to the floor of the cutoff pass at 1. With a cutoff of 10.24 and 0.25 per
        // octave, bin 20 gets 0.25^0.966, about 0.26. Bin 0 is inside the flat part in every case,
        // so log2(0) is not evaluated.
        const double lp_in = k <= flat_in ? 1.0 : std::pow(beta_in, std::log2(k / c_in));
        const double lp_out = k <= flat_out ? 1.0 : std::pow(beta_out, std::log2(k / c_out));
        const float in_f = static_cast<float>(lp_in);
        const float out_f = static_cast<float>(lp_out);
        // Leaves the drive out, so it raises the bass path without thinning the rest. At drive 1
        // the two paths add up to 1 in each bin.
        rest_curve[k] = 1.0f - in_f * out_f;
        output_curve[k] = out_f;
        input_curve[k] = in_f * s.drive;
    }
    // The four-lane multiply reads whole groups of four.
    for (int32_t k = half + 1; k < std::min(half + 4, kCurveLength); k++) {
        rest_curve[k] = 0.0f;
        output_curve[k] = 0.0f;
        input_curve[k] = 0.0f;
    }
    return true;
}

// Entry 32 is the value for a ratio of 1. Entry 33 lies beyond it and exists so that interpolation
// at exactly 1 has a right-hand neighbour.
bool BassClipper::UpdateSoftnessTable(float p) {
    if (p == key_softness) return false;
    key_softness = p;
    for (int32_t i = 0; i < kSoftnessEntries; i++) {
        softness_table[i] = static_cast<float>(std::pow(i / 32.0, static_cast<double>(p)));
    }
    return true;
}

// The table must have been built for the same p, which SetParams sees to. For p = 2 and r = 0.26,
// pos is 8.32, and entries 8 (0.0625) and 9 (0.0791) give about 0.0678.
float BassClipper::SoftnessFactor(float r, float p) const {
    if (p >= 0.95f && p <= 1.05f) return r;
    // Written so that a ratio that is not a number reads entry 0, never an
    // index outside the table.
    const float pos = 32.0f * (r > 0.0f ? std::min(r, 1.0f) : 0.0f);
    // A ratio of 1 gives pos = 32 and i = 32, the last index whose neighbour is still in the
    // table.
    const int32_t i = std::min(static_cast<int32_t>(pos), kSoftnessEntries - 2);
    return softness_table[i] + (pos - static_cast<float>(i)) * (softness_table[i + 1] - softness_table[i]);
}

// Relies on Process having set work_area_ for the current block and on Prepare having found a
// set-up for this size.
void BassClipper::ForwardReal(const float* in, float* out) const {
    RealFftSetup::Forward(fft_setups[fft_.log2_size], in, out, work_area_);
}

void BassClipper::InverseReal(const float* in, float* out) const {
    RealFftSetup::Inverse(fft_setups[fft_.log2_size], in, out, work_area_);
    // The forward and inverse pair multiplies by N; this brings samples back to their original
    // scale.
    const float scale = 1.0f / static_cast<float>(n_);
    for (int32_t i = 0; i < n_; i++) out[i] *= scale;
}

// `out` also holds the spectrum in between, so no further work area is needed and `in` may be the
// same buffer.
void BassClipper::FilterOutput(const float* in, float* out) const {
    ForwardReal(in, out);
    bass_clipper_detail::curve_multiply_packed(out, out, output_curve, n_, optimised_path());
    InverseReal(out, out);
}

// Claims the work sets, runs the channels one after the other, then lets the final pass work on
// the finished channels against the reference h.
void BassClipper::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    ScratchPool* pool = services.pool;
    const int32_t channel_count = std::min(block.channels(), 2);
    if (!prepared_ || pool == nullptr || channel_count < 1) return;

    const FftBufferPair* buffers = services.fft;
    if (buffers != nullptr) fft_.AttachFftBuffers(buffers);
    work_area_ = buffers != nullptr ? buffers->fft_work : nullptr;

    const BassClipperSettings& s = params_.record;
    const BassClipperFinalPass& final_pass = params_.final_pass;
    const bool cleanup = s.remove_harmonics > 0.0f;
    // The reference is only of use to the final pass, so its set is claimed only when that pass
    // will run.
    const bool with_reference = cleanup && final_pass.fn != nullptr;

    float* h = with_reference ? claim_ss(pool, "BassClipper::h") : nullptr;
    float* b = claim_ss(pool, "BassClipper::b");
    float* y = claim_ss(pool, "BassClipper::y");
    float* o = claim_ss(pool, "BassClipper::o");
    float* z = claim_ss(pool, "BassClipper::z");
    float* g = claim_ss(pool, "BassClipper::g");
    // h is not tested here: if only that claim fails, the block is still clipped and just the
    // final pass is left out.
    if (b == nullptr || y == nullptr || o == nullptr || z == nullptr || g == nullptr) {
        // Without its work memory the stage is skipped; the block passes unchanged.
        for (float* set : {z, g, b, y, o, h}) {
            if (set != nullptr) release_ss(pool, set);
        }
        return;
    }

    float* channels = block.channel(0);
    // Read before the flip, so this block uses the old order and the next one the opposite.
    const bool reverse = block.order() != 0;
    block.FlipOrder();
    for (int32_t j = 0; j < channel_count; j++) {
        const int32_t c = reverse ? channel_count - 1 - j : j;
        const int32_t offset = c * kBlockChannelStride;
        ChannelSlots slots{b + offset, y + offset, o + offset, z + offset, g + offset,
                           h != nullptr ? h + offset : nullptr};
        ProcessChannel(s, slots, channels + offset, c, overlap_);
    }

    // These sets go back before the final pass runs; only h has to stay claimed for it.
    release_ss(pool, z);
    release_ss(pool, g);
    release_ss(pool, b);
    release_ss(pool, y);
    release_ss(pool, o);
    if (h != nullptr) {
        final_pass.fn(final_pass.stage, buffers, final_pass.work, fft_.log2_size, final_pass.extra, channels, h,
                      channel_count);
        release_ss(pool, h);
    }
}

// Splits x into driven bass and rest, clips the bass, optionally softens, clamps, fills valleys
// and cleans harmonics, then adds the result to the rest. After the split x holds only the rest
// until the last addition, and o carries the current filtered bass. y and z change roles on the
// way, so the order of the steps matters.
void BassClipper::ProcessChannel(const BassClipperSettings& s, const ChannelSlots& slots, float* x,
                                 int32_t channel, int32_t overlap) {
    const float* w = params_.weights;
    const int32_t n = n_;
    const bool vector = optimised_path();
    const float level = clip_level(s.threshold);
    const float p = s.extra_soft_mode;
    const float c = s.remove_harmonics;
    const bool cleanup = c > 0.0f;
    // Only the asymptotic law and the softness step can leave y above the level; the other laws
    // already end at it.
    const bool post_on = s.extra_soft_mode_post_clip_on != 0 &&
                         (s.clipper_mode == kBassClipAsymptotic || p > 0.0f);
    // With the clean-up active the clamp can wait until after it, since cleaning may change the
    // peaks again. The valley step is then put off as well.
    const bool post_deferred = post_on && cleanup && s.post_clipper_after_harmonics_filter != 0;
    const float post_level = level * s.extra_soft_mode_post_clip_level;

    float* b = slots.driven_bass;
    float* y = slots.clipped;
    float* o = slots.filtered;
    float* z = slots.spectrum;

    // Split: one forward transform feeds both the driven bass (z keeps its
    // spectrum for the clean-up) and the rest, which replaces x.
    ForwardReal(x, z);
    // The rest must be taken first: the next line overwrites z with the driven bass spectrum.
    bass_clipper_detail::curve_multiply_packed(x, z, rest_curve, n, vector);
    bass_clipper_detail::curve_multiply_packed(z, z, input_curve, n, vector);
    InverseReal(z, b);
    InverseReal(x, x);

    double ein = 0.0;
    double eout = 0.0;
    bass_clip_law(s.clipper_mode, b, y, w, n, level, s.mode_3_deform_factor, &ein, &eout);
    // One unit of energy on each side keeps the ratio below defined, so a silent block reads 1
    // rather than 0 / 0.
    ein += 1.0;
    eout += 1.0;

    // Gives back part of the clipping error e, the more so the smaller it is relative to the
    // sample (for p above 1). With b = 300, y = 100 and p = 2, r is 201 / 301 = 0.668, the factor
    // about 0.446 and the new y about 211. The added ones avoid a division by zero.
    if (p > 0.0f) {
        for (int32_t i = 0; i < n; i++) {
            const float e = y[i] - b[i];
            const float r = std::min((std::fabs(e) + 1.0f) / (std::fabs(b[i]) + 1.0f), 1.0f);
            y[i] = b[i] + e * SoftnessFactor(r, p);
        }
    }

    if (post_on && !post_deferred) bass_clamp(y, w, n, post_level);

    FilterOutput(y, o);

    // The level must be the ceiling y was last held to, otherwise the touch points would not match
    // the clipped runs. The step leaves o only partly updated, hence the second filtering.
    if (s.reduce_valleys != 0 && !post_deferred) {
        bass_valley_step(b, y, o, w, n, post_on ? post_level : level);
        FilterOutput(y, o);
    }

    if (cleanup) {
        // Keeps the full output, bass plus rest, as it stands before the clean-up. In the deferred
        // case y has not been clamped yet, so a clamped and filtered copy is built in h and y is
        // left alone.
        if (slots.reference != nullptr) {
            float* h = slots.reference;
            if (post_deferred) {
                for (int32_t i = 0; i < n; i++) h[i] = y[i];
                bass_clamp(h, w, n, post_level);
                FilterOutput(h, h);
                for (int32_t i = 0; i < n; i++) h[i] += x[i];
            } else {
                for (int32_t i = 0; i < n; i++) h[i] = o[i] + x[i];
            }
        }
        // y is free from here on: it holds the log magnitudes of the clean-up.
        CleanHarmonics(z, output_curve, o, y, slots.gains, fft_.log2_size, fft_.rate, overlap);
        // Only the clamp error is filtered and added, not the whole of o. That keeps the
        // correction inside the bass band without sending o through the low-pass a second time. z
        // may be overwritten because the clean-up has already used the spectrum.
        if (post_deferred) {
            // y2 = o clamped; o moves by the output-filtered clamp error.
            for (int32_t i = 0; i < n; i++) y[i] = o[i];
            bass_clamp(y, w, n, post_level);
            for (int32_t i = 0; i < n; i++) z[i] = y[i] - o[i];
            FilterOutput(z, z);
            for (int32_t i = 0; i < n; i++) o[i] += z[i];
            if (s.reduce_valleys != 0) {
                bass_valley_step(b, y, o, w, n, post_level);
                FilterOutput(y, o);
            }
        }
    }

    for (int32_t i = 0; i < n; i++) x[i] += o[i];

    if (channel < 2) {
        // RMS over the block, scaled so that a constant 32,768 reads 0.5. The output energy is
        // that of the clip law alone, before softness, filters and clean-up.
        const float in = static_cast<float>(std::sqrt(ein / n) * (1.0 / 65536.0));
        const float out = static_cast<float>(std::sqrt(eout / n) * (1.0 / 65536.0));
        // The first block after a re-arm replaces the held levels; later blocks can only raise
        // them.
        if (rearm[channel] != 0) {
            input_level[channel] = in;
            output_level[channel] = out;
            rearm[channel] = 0;
        } else {
            input_level[channel] = std::max(input_level[channel], in);
            output_level[channel] = std::max(output_level[channel], out);
        }
        // Not held, unlike the levels: it is the amplitude ratio of this block alone, so a quarter
        // of the energy reads 0.5.
        gain_ratio[channel] = static_cast<float>(std::sqrt(eout / ein));
        meter.Note(channel, gain_ratio[channel], gain_ratio[channel], 1.0f);
    }
}

// Passes the address of the member block, so the sink works with the module's own meter and not
// with a copy made here.
void BassClipper::ReportMeters(MeterSink& sink) const { sink.Holds("bass_clipper", 0, &meter); }

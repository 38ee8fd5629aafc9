/*
 * Holds a processed block below the spectral envelope of its dry original. Process cuts both
 * signals into short frames that overlap by half, and for each frame AnalyseFrame windows and
 * transforms them, MeasureEnvelope turns the dry spectrum into a ceiling and lowers wet bins above
 * it, and SynthesiseFrame adds the result to an accumulator. CrossFadeEnds then blends the block's
 * ends back to the wet input before the accumulator is copied over it. The windows are built on
 * the first call that gets its accumulator and are reused afterwards.
 */
#include "modules/stereo/stereo_image_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;
constexpr int32_t kMaxBlockOrder = 12;  // the channel buffers hold 4,096 samples and the spare

// dst[i] = src[i] * w[i]; count is a multiple of 4.
template <class Ops>
void multiply_window(float* dst, const float* src, const float* w, int32_t count) {
    for (int32_t i = 0; i < count; i += 4) {
        Ops::storeu(dst + i, Ops::loadu(src + i) * Ops::loadu(w + i));
    }
}

// acc[i] = acc[i] + src[i] * w[i]; count is a multiple of 4.
template <class Ops>
void add_windowed(float* acc, const float* src, const float* w, int32_t count) {
    for (int32_t i = 0; i < count; i += 4) {
        Ops::storeu(acc + i, Ops::loadu(acc + i) + Ops::loadu(src + i) * Ops::loadu(w + i));
    }
}

// Both channels of bins 0 .. bins - 1 (bins even) times gain[k].
template <class Ops>
void apply_bin_gains(float* spec, const float* gain, int32_t bins) {
    for (int32_t k = 0; k < bins; k += 2) {
        // A bin is a (re, im) pair, so each gain fills two lanes and one vector covers two bins.
        const typename Ops::V g = Ops::set(gain[k], gain[k], gain[k + 1], gain[k + 1]);
        float* a = spec + 2 * k;
        float* b = spec + kStride + 2 * k;
        Ops::storeu(a, Ops::loadu(a) * g);
        Ops::storeu(b, Ops::loadu(b) * g);
    }
}

void frame_windowed(float* dst, const float* src, const float* w, int32_t count) {
    if (optimised_path()) {
        multiply_window<Simd4Native>(dst, src, w, count);
    } else {
        multiply_window<Simd4Generic>(dst, src, w, count);
    }
}

void accumulate_windowed(float* acc, const float* src, const float* w, int32_t count) {
    if (optimised_path()) {
        add_windowed<Simd4Native>(acc, src, w, count);
    } else {
        add_windowed<Simd4Generic>(acc, src, w, count);
    }
}

inline float bin_level(const float* spec, int32_t k, bool louder_channel) {
    const float* a = spec + 2 * k;
    const float* b = spec + kStride + 2 * k;
    const float p0 = a[0] * a[0] + a[1] * a[1];
    const float p1 = b[0] * b[0] + b[1] * b[1];
    // The added 1e-9 keeps the later division defined: a bin that is silent in both signals gives
    // 1e-9 / 1e-9 = 1.
    return std::sqrt(louder_channel ? std::max(p0, p1) : p0 + p1) + 1e-9f;
}

}  // namespace

StereoImageCore::StereoImageCore() {
    overlap_shift = 0;
    SetFftSize(kLog2Size);
    StereoImageCore::Reset();
    run_flag = 0;
    windows_pending = 1;
    clear_untouched_tables(window_table, envelope);
    // Has to follow Reset, which clears this switch. At 0, Process still frames and overlaps the
    // block but skips MeasureEnvelope.
    envelope_limit_on = 1;
}

StereoImageCore::~StereoImageCore() = default;

void StereoImageCore::Reset() {
    DspModule::Reset();
    envelope_limit_on = 0;
    wide_envelope = 0;
}

void StereoImageCore::SetFftSize(int32_t order) {
    SetSizeFields(order);
    overlap = half >> overlap_shift;
}

int32_t StereoImageCore::FadeLength(int32_t overlap_samples) {
    // An overlap of 1024 gives 102 samples, 2000 gives the maximum of 128, and 0 still gives 1, so
    // CrossFadeEnds never divides by zero.
    return std::min(std::max(overlap_samples / 10, 1), 128);
}

void StereoImageCore::BuildWindows() {
    constexpr float kPi = 3.1415927f;
    constexpr float kHalfPi = 1.5707964f;
    for (int32_t m = 1; m < kWindowSlots; m++) {
        const int32_t length = int32_t{1} << m;
        float* w = window_table[m];
        // The squared entries form a raised cosine: for length 8, entries 2 and 6 are both 0.7071.
        // Squares half a frame apart add up to 1, and as a frame is windowed once on analysis and
        // once on synthesis, overlapping frames sum to unity gain.
        const float step = 1.0f / static_cast<float>(length / 2);
        float x = 0.0f;
        w[0] = 0.0f;
        for (int32_t k = 1; k < length; k++) {
            x += step;
            w[k] = std::sqrt((std::sin(x * kPi - kHalfPi) + 1.0f) * 0.5f);
        }
    }
    windows_pending = 0;
}

void StereoImageCore::MeasureEnvelope(const float* dry, float* wet, int32_t channel_mode) {
    const bool wide = wide_envelope != 0;
    // The wide setting allows 20 percent above the envelope, lets it fall more slowly from bin to
    // bin, and lets a peak count in full for its direct neighbours.
    const float margin = wide ? 1.2f : 1.0f;
    const float spread = wide ? 0.75f : 0.5f;
    const float neighbour = wide ? 1.0f : 0.0f;
    const bool louder = (channel_mode & 1) != 0;
    const int32_t bins = std::min(half, kMaxBins);
    float* e = envelope;

    if (bins >= 1) {
        // Upward sweep: a bin's envelope reaches at least the spread of the one below.
        float previous_source = bin_level(dry, 0, louder);
        e[0] = previous_source;
        for (int32_t k = 1; k < bins; k++) {
            const float s = bin_level(dry, k, louder);
            // With a spread of 0.5 and no neighbour term, levels 8, 0, 0 become about 8, 4, 2. The
            // neighbour term uses the bin's measured level, not its envelope, so a peak is passed
            // on in full by one bin only.
            e[k] = std::max(std::max(s, neighbour * previous_source), spread * e[k - 1]);
            previous_source = s;
        }
        // Downward sweep over the values of the upward one.
        float above = e[bins - 1];
        for (int32_t k = bins - 2; k >= 0; k--) {
            const float own = e[k];
            // own is saved before the overwrite, so above holds the next bin's value from the
            // upward sweep. Reading e[k + 1] there instead would carry a wide peak undiminished
            // down to bin 0.
            e[k] = std::max(std::max(own, neighbour * above), spread * e[k + 1]);
            above = own;
        }
    }
    // The lowest bins are hardly limited: a short frame resolves them poorly.
    e[0] *= 100.0f;
    e[1] *= 8.0f;
    e[2] *= 2.0f;
    if (bins < 1) return;

    float gain[kMaxBins];
    for (int32_t k = 0; k < bins; k++) {
        // The cap at 1 means that bins are only lowered: with a margin of 1, an envelope of 2
        // turns a wet level of 4 into a gain of 0.5 and leaves a level of 1 alone. Both channels
        // share the gain, which preserves their level ratio and phase difference.
        gain[k] = std::min(margin * e[k] / bin_level(wet, k, louder), 1.0f);
    }
    int32_t paired = bins & ~1;
    if (optimised_path()) {
        apply_bin_gains<Simd4Native>(wet, gain, paired);
    } else {
        apply_bin_gains<Simd4Generic>(wet, gain, paired);
    }
    // Takes the odd bin that the pairwise loop leaves over.
    for (int32_t k = paired; k < bins; k++) {
        wet[2 * k] *= gain[k];
        wet[2 * k + 1] *= gain[k];
        wet[kStride + 2 * k] *= gain[k];
        wet[kStride + 2 * k + 1] *= gain[k];
    }
}

void StereoImageCore::Process(const FftBufferPair* buffers, ScratchPool* pool, float* wet,
                              const float* dry, int32_t block_order, int32_t leading_overlap,
                              int32_t trailing_overlap, uint8_t channel_max) {
    if (buffers != nullptr) AttachFftBuffers(buffers);
    const int32_t n = log2_size;
    // A block shorter than one frame cannot be framed and stays as it came.
    if (block_order < n || block_order > kMaxBlockOrder) return;
    if (pool == nullptr || wet == nullptr || dry == nullptr) return;
    if (n < kFftSetupFirstLog2 || n > kFftSetupLastLog2) return;
    const RealFftSetup* setup = fft_setups[n];
    if (setup == nullptr) return;

    // The output is gathered apart from wet, because later frames still read wet as input and
    // CrossFadeEnds needs its original ends.
    float* acc = claim_ss(pool, "core_accumulator");
    if (acc == nullptr) return;
    if (windows_pending) BuildWindows();
    float* wf = claim_ss(pool, "core_wet_frame");
    float* df = wf != nullptr ? claim_ss(pool, "core_dry_frame") : nullptr;
    if (df == nullptr) {
        // Without all three sets the block stays as it came (wet).
        if (wf != nullptr) release_ss(pool, wf);
        release_ss(pool, acc);
        return;
    }

    const int32_t block = int32_t{1} << block_order;
    float* work = buffers != nullptr ? fft_work : nullptr;
    // Block and frame are powers of two, so the half-frame steps land exactly on block - size. For
    // example, 2048 samples in frames of 256 give starts 0, 128 up to 1792, which is 15 frames.
    for (int32_t p = 0; p + size <= block; p += half) {
        const bool first = p == 0;
        const bool last = p == block - size;
        AnalyseFrame(wet + p, dry + p, wf, df, first, last, work);
        if (envelope_limit_on) MeasureEnvelope(df, wf, channel_max);
        SynthesiseFrame(wf, acc + p, first, last, work);
    }
    // Must run before the copy below, which overwrites the wet samples it blends in.
    CrossFadeEnds(acc, wet, block, leading_overlap, trailing_overlap);

    release_ss(pool, df);
    release_ss(pool, wf);
    for (int32_t ch = 0; ch < 2; ch++) {
        std::memcpy(wet + ch * kStride, acc + ch * kStride, sizeof(float) * block);
    }
    release_ss(pool, acc);
}

void StereoImageCore::AnalyseFrame(const float* wet, const float* dry, float* wet_frame, float* dry_frame,
                                   bool first, bool last, float* work) const {
    const RealFftSetup* setup = fft_setups[log2_size];
    const int32_t frame = size;
    const int32_t h = half;
    const float* rise = window_table[log2_size];
    const float* fall = window_table[log2_size] + h;
    for (int32_t ch = 0; ch < 2; ch++) {
        const float* w_in = wet + ch * kStride;
        const float* d_in = dry + ch * kStride;
        float* w_out = wet_frame + ch * kStride;
        float* d_out = dry_frame + ch * kStride;
        // The first frame has no predecessor to overlap with, so its front half stays unwindowed,
        // as does the back half of the last one. SynthesiseFrame makes the same exceptions;
        // windowing on one side only would fade the block's ends.
        if (first) {
            std::memcpy(w_out, w_in, sizeof(float) * h);
            std::memcpy(d_out, d_in, sizeof(float) * h);
        } else {
            frame_windowed(w_out, w_in, rise, h);
            frame_windowed(d_out, d_in, rise, h);
        }
        if (last) {
            std::memcpy(w_out + h, w_in + h, sizeof(float) * h);
            std::memcpy(d_out + h, d_in + h, sizeof(float) * h);
        } else {
            frame_windowed(w_out + h, w_in + h, fall, h);
            frame_windowed(d_out + h, d_in + h, fall, h);
        }
        float* spectra[2] = {w_out, d_out};
        for (float* x : spectra) {
            RealFftSetup::Forward(setup, x, x, work);
            // The Nyquist bin is dropped: it has no partner in the envelope.
            x[1] = 0.0f;
            x[frame] = 0.0f;
            x[frame + 1] = 0.0f;
        }
    }
}

void StereoImageCore::SynthesiseFrame(float* wet_frame, float* accumulator, bool first, bool last,
                                      float* work) const {
    const RealFftSetup* setup = fft_setups[log2_size];
    const int32_t frame = size;
    const int32_t h = half;
    const float* rise = window_table[log2_size];
    const float* fall = window_table[log2_size] + h;
    const float scale = 1.0f / static_cast<float>(frame);
    for (int32_t ch = 0; ch < 2; ch++) {
        float* x = wet_frame + ch * kStride;
        // AnalyseFrame zeroed x[frame], so the packed Nyquist slot goes into the inverse as 0.
        x[1] = x[frame];
        RealFftSetup::Inverse(setup, x, x, work);
        for (int32_t k = 0; k < frame; k++) x[k] *= scale;
        float* a = accumulator + ch * kStride;
        // The front half is added to what the previous frame left there, while the back half
        // overwrites. Each sample is thus written before it is added to, and the accumulator needs
        // no clearing.
        if (first) {
            std::memcpy(a, x, sizeof(float) * h);
        } else {
            accumulate_windowed(a, x, rise, h);
        }
        if (last) {
            std::memcpy(a + h, x + h, sizeof(float) * h);
        } else {
            frame_windowed(a + h, x + h, fall, h);
        }
    }
}

void StereoImageCore::CrossFadeEnds(float* accumulator, const float* wet, int32_t block, int32_t leading_overlap,
                                    int32_t trailing_overlap) {
    const int32_t lead = FadeLength(leading_overlap);
    const int32_t trail = FadeLength(trailing_overlap);
    const float lead_step = static_cast<float>(1.0 / lead);
    const float trail_step = static_cast<float>(1.0 / trail);
    for (int32_t ch = 0; ch < 2; ch++) {
        float* a = accumulator + ch * kStride;
        const float* w = wet + ch * kStride;
        // t is 0 at the outermost sample, which is therefore pure wet signal, and rises inwards: a
        // fade of 4 samples uses 0, 0.25, 0.5 and 0.75. The trailing loop mirrors this from the
        // block's last sample.
        for (int32_t k = 0; k < lead; k++) {
            const float t = static_cast<float>(k) * lead_step;
            a[k] = a[k] * t + w[k] * (1.0f - t);
        }
        for (int32_t k = 0; k < trail; k++) {
            const float t = static_cast<float>(k) * trail_step;
            const int32_t i = block - 1 - k;
            a[i] = a[i] * t + w[i] * (1.0f - t);
        }
    }
}

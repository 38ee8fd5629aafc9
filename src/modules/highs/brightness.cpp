/*
 * Builds extra highs from the input's own upper spectrum and adds them to each channel.
 * ProcessFramed checks the framing, fills plan, claims the scratch sets and calls ProcessChannel
 * once per channel. There the block is squeezed to half length in overlapping frames, stretched
 * back with zeros so that content drops an octave, then shaped, limited against the first
 * channel's input and mixed in. The channels share fft_, plan, frame_ and the scratch sets, so
 * they must run one after the other.
 */
#include "modules/highs/brightness.h"

#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/stereo/stereo_image.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kSets = 7;       // streams 0 .. 3, accumulator, pair A, pair B
constexpr float kPiF = 3.14159265358979f;

// In-place forward FFT that moves the Nyquist value from x[1] to x[n], so bins 0 to n/2 can all be
// scaled as plain real and imaginary pairs. The buffer therefore needs room for n + 2 floats.
void forward_moved(int32_t order, float* x, float* fft_work) {
    const int32_t n = 1 << order;
    RealFftSetup::Forward(fft_setups[order], x, x, fft_work);
    x[n] = x[1];
    x[1] = 0.0f;
    x[n + 1] = 0.0f;
}

// Packs the Nyquist value back into x[1] before the transform; the imaginary parts of DC and
// Nyquist are dropped.
void inverse_moved(int32_t order, float* x, float* fft_work) {
    const int32_t n = 1 << order;
    x[1] = x[n];
    RealFftSetup::Inverse(fft_setups[order], x, x, fft_work);
    const float s = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < n; i++) x[i] *= s;
}

inline float window_at(const float* w, int32_t i) { return w ? w[i] : 1.0f; }

// Rounds down: 5000 Hz at n = 4096 and 48000 Hz is 426.67, so bin 426. Zero, negative and NaN
// results give 0, and the upper cap keeps the integer cast in range.
int32_t bin_of(float f, int32_t n, float fs) {
    const double b = static_cast<double>(f) * n / fs;
    if (!(b > 0.0)) return 0;
    if (b > 1e6) return 1000000;
    return static_cast<int32_t>(b);
}

// The framing of the mono image's blocks: the module's own.
BlockSpec image_spec(const BlockFormat& info) {
    return block_spec_of(info);
}

}  // namespace

void BrightnessSettings::SetDefaults(bool am) {
    *this = BrightnessSettings{};
    early_am_lowpass = am ? 1 : 0;
}

// A result of 0 switches the comb off in ProcessChannel, as for n = 4096 with m = 6; m = 10 gives
// 1024 there.
int32_t brightness_comb_constant(int32_t n, int32_t m) {
    const int32_t M = 1 << m;
    switch (n) {
        case 4096:
            if (m == 7) return 64;
            if (m == 8) return 144;
            if (m == 9) return 336;
            return M > 512 ? 1024 : 0;
        case 2048:
            if (m == 6) return 32;
            if (m == 7) return 64;
            if (m == 8) return 168;
            return M > 256 ? 512 : 0;
        case 1024:
            if (m == 6) return 32;
            if (m == 7) return 80;
            if (m == 8) return 256;
            return 0;
        case 512:
            if (m == 6) return 40;
            if (m == 7) return 128;
            return 0;
        case 256:
            return m == 6 ? 64 : 0;
        case 32:
        case 64:
        case 128:
            return M;
        default:
            return 0;
    }
}

Brightness::Brightness() {
    params_.record.SetDefaults(false);
    fft_.SetSizeFields(12);
    // A rate of 0 keeps LowpassFft from doing anything until ProcessFramed sets the real one.
    fft_.rate = 0.0f;
    mono_stereo = new StereoImage();
    if (mono_stereo) {
        StereoImageParams mono;
        mono.matrix.mode = 1;
        mono.matrix.active = 1;
        mono.matrix.UpdateMatrix();
        mono_stereo->SetParams(mono);
    }
    clipper_settings = new ClipperSettings();
    clipper_settings->SetDefaults();
    spectral_stage = Clip2ChStage::Create(clipper_settings, -1, false, true, nullptr, -1);
    std::memset(frame_, 0, sizeof(frame_));
}

Brightness::~Brightness() {
    StereoImage* s = mono_stereo;
    mono_stereo = nullptr;
    delete s;
    // The stage was created with clipper_settings, so it is deleted before the record it was
    // handed.
    Clip2ChStage* c = spectral_stage;
    spectral_stage = nullptr;
    delete c;
    ClipperSettings* cs = clipper_settings;
    clipper_settings = nullptr;
    delete cs;
}

void Brightness::Reset() {
    if (mono_stereo) mono_stereo->Reset();
    if (spectral_stage) spectral_stage->Reset();
}

bool Brightness::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // Stored even when the spec is rejected; ProcessFramed repeats the size and rate checks, so
    // Process then leaves the block as it was.
    format_ = block_format_of(spec);
    return spec.log2_size >= 7 && spec.log2_size <= 12 && spec.rate > 0.0f;
}

void Brightness::SetParams(const Params& params) { params_ = params; }

void Brightness::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    BlockFormat info = format_;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    info.pool = services.pool;
    uint8_t order = block.order();
    ProcessFramed(services.fft, nullptr, info, block.channel(0), block.channels(), &order);
    // ProcessFramed inverts a local copy of the order byte, so the block itself is flipped here if
    // the low bit has changed.
    if ((order ^ block.order()) & 1) block.FlipOrder();
}

// Zero-phase low-pass in place, at the size and rate last set in fft_; the buffer needs n + 2
// floats. With nc = 1000 the gain is 1 up to bin 1000, 0.5 at bin 1250 and 0 from bin 1500. A
// cutoff above n/2 changes no bin.
void Brightness::LowpassFft(float* buffer, float frequency) {
    const int32_t n = fft_.size, h = n / 2;
    if (fft_.log2_size < kFftSetupFirstLog2 || fft_.log2_size > 12 || !(fft_.rate > 0.0f)) return;
    forward_moved(fft_.log2_size, buffer, fft_.fft_work);
    const int32_t nc = bin_of(frequency, n, fft_.rate);
    if (nc <= h) {
        // A taper to zero over nc / 2 bins; below one bin (nc = 0) only the
        // DC bin is kept instead of dividing by zero.
        const float step = nc > 0 ? 2.0f / static_cast<float>(nc) : 2.0f;
        for (int32_t k = nc; k <= h; k++) {
            float g = 1.0f - static_cast<float>(k - nc) * step;
            if (g < 0.0f) g = 0.0f;
            buffer[2 * k] *= g;
            buffer[2 * k + 1] *= g;
        }
    }
    inverse_moved(fft_.log2_size, buffer, fft_.fft_work);
}

void Brightness::ProcessFramed(const FftBufferPair* fft_buffers, float* work, const BlockFormat& info,
                               float* channels, int32_t channel_count, uint8_t* channel_order) {
    plan.ran = false;
    if (fft_buffers) fft_.AttachFftBuffers(fft_buffers);
    const int32_t order = info.log2_size;
    if (!channels || channel_count < 1 || order < 7 || order > 12 || !(info.rate > 0.0f) ||
        !info.pool || !mono_stereo || !spectral_stage)
        return;
    if (channel_count > 2) channel_count = 2;
    fft_.SetSizeFields(order);
    fft_.rate = info.rate;
    const int32_t n = fft_.size;

    // Frame size and the overlap factors.
    int32_t m = params_.record.frame_order > 6 ? params_.record.frame_order : 6;
    // Keeps M at n/4 or less, so that n/2 - M is at least M and the divisor of frame_hop below is
    // at least 4.
    if (m >= order - 1) m = order - 2;
    if (m > 10) m = 10;
    const int32_t M = 1 << m;
    plan.frame_size = M;
    // Frames are read frame_hop apart but written M/4 apart, which halves the length. For n = 4096
    // and M = 128 there are 61 frames, read 66 apart and written 32 apart: the last read ends at
    // 4088 and the last write at exactly 2048.
    plan.frame_count = (n / 2 - M) / (M / 4) + 1;
    plan.frame_hop = (n - M) / ((n / 2 - M) * 4 / M);
    plan.comb = brightness_comb_constant(n, m);
    plan.edge_weight = plan.envelope_gain = 1.0f;
    // Gain correction for blocks overlapping by more than half. With n = 4096 and a hop of 1280, r
    // is 1.6, edge_weight 0.4 and envelope_gain 1.15.
    if (info.half_overlapped && info.hop > 0) {
        const float r = static_cast<float>(n / 2) / static_cast<float>(info.hop);
        plan.edge_weight = 2.0f - r;
        if (r <= 1.4f)
            plan.envelope_gain = 1.0f + (r - 1.0f) * 0.125f;
        else if (r <= 1.6f)
            plan.envelope_gain = 1.06f + (r - 1.4f) * 0.45f;
        else if (r <= 1.8f)
            plan.envelope_gain = 1.15f + (r - 1.6f) * 0.7f;
        else if (r <= 1.9f)
            plan.envelope_gain = 1.29f + (r - 1.8f) * 0.8f;
        else
            plan.envelope_gain = 1.37f + (r - 1.9f) * 3.4f;
    }
    plan.second_pass = params_.record.filter_strength > 0.0f;

    float* sets[kSets] = {};
    for (int32_t i = 0; i < kSets; i++) {
        sets[i] = claim_ss(info.pool, "brightness");
        // When the pool runs out, the sets already claimed go back and the channels and order byte
        // stay unchanged.
        if (!sets[i]) {
            for (int32_t j = 0; j < i; j++) release_ss(info.pool, sets[j]);
            return;
        }
    }
    // Channel order: the byte picks it and is inverted once per run.
    uint8_t local_order = 0;
    uint8_t* order_byte = channel_order ? channel_order : &local_order;
    const bool last_first = (*order_byte & 1) != 0;
    *order_byte ^= 1;
    plan.first_channel = last_first ? channel_count - 1 : 0;
    // The spectral limit of every channel holds against the first channel's
    // input; when that channel is processed first its input is kept here, so
    // the result is the same in either order.
    const float* reference = channels;
    // In the other order channel 0 runs last and is written only after the spectral stage has read
    // it, so it can serve as its own reference.
    if (channel_count > 1 && !last_first) {
        std::memcpy(first_input_, channels, sizeof(float) * n);
        reference = first_input_;
    }
    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = last_first ? channel_count - 1 - i : i;
        ProcessChannel(fft_buffers, work, info, channels + c * kBlockChannelStride, reference, order_byte, sets);
    }
    for (int32_t i = kSets - 1; i >= 0; i--) release_ss(info.pool, sets[i]);
    plan.ran = true;
}

void Brightness::ProcessChannel(const FftBufferPair* fft_buffers, float* work, const BlockFormat& info,
                                float* channel, const float* first_channel, uint8_t* channel_order, float** sets) {
    const BrightnessSettings& s = params_.record;
    const int32_t order = fft_.log2_size, n = fft_.size;
    const float fs = fft_.rate;
    // M is a power of two, so its highest set bit is the FFT order: 128 gives 7.
    const int32_t M = plan.frame_size, m = 31 - __builtin_clz(static_cast<uint32_t>(M));
    const int32_t half_m = M / 2;
    const BlockAnalyzer* analyzer = static_cast<const BlockAnalyzer*>(info.analyzer);
    const float* w4 = analyzer ? analyzer->Window(4) : nullptr;
    const float* w5 = analyzer ? analyzer->Window(5) : nullptr;
    const float* w6 = analyzer ? analyzer->Window(6) : nullptr;

    const int32_t hsN = bin_of(s.highs_start, n, fs), heN = bin_of(s.highs_end, n, fs);
    // Bins for a size of 2M applied to frames of size M point at twice the frequency, because the
    // later stretch moves content at 2f down to f.
    int32_t hs2 = bin_of(s.highs_start, 2 * M, fs), he2 = bin_of(s.highs_end, 2 * M, fs);
    int32_t ms = bin_of(s.measure_start, M, fs), me = bin_of(s.measure_end, M, fs);
    if (hs2 > half_m) hs2 = half_m;
    // The end is exclusive, so half_m + 1 still lets the Nyquist bin be measured.
    if (me > half_m + 1) me = half_m + 1;

    float* stream[4] = {sets[0], sets[1], sets[2], sets[3]};
    float* acc = sets[4];
    float* pair_a = sets[5];
    float* pair_b = sets[6];
    // The sets are reused for each channel, so what the previous one left must be cleared before
    // weights are summed.
    for (float* st : stream) std::memset(st, 0, sizeof(float) * (n / 2 + M));
    std::memset(acc, 0, sizeof(float) * (n / 2 + M));

    // Frames: squeeze the block to half its length.
    const int32_t F = plan.frame_count, h = plan.frame_hop;
    float* x = frame_;
    const float ceiling_scale = s.tone_filter_level;
    for (int32_t j = 0; j < F; j++) {
        const int32_t p = j * h, q = j * (M / 4);
        // Every fourth frame shares a stream, and those frames start exactly M apart. They never
        // overlap within a stream, which is why a plain copy is enough further down.
        float* out = stream[(j + 1) % 4];
        for (int32_t i = 0; i < M; i++) {
            float w = std::sin((static_cast<float>(i) + 0.5f) * kPiF / static_cast<float>(M));
            w *= w;
            // The outer halves of the first and last frames have no neighbour to overlap with, so
            // full weight keeps the block's ends from fading.
            if ((j == 0 && i < half_m) || (j == F - 1 && i >= half_m)) w = 1.0f;
            x[i] = w * channel[p + i] * window_at(w6, p + i);
            acc[q + i] += w;
        }
        forward_moved(m, x, fft_.fft_work);
        float level = 0.0f;
        if (ms < me) {
            double sum = 0.0;
            // Averages the square roots of the magnitudes and squares the mean, so lone peaks
            // count for less: magnitudes 1 and 9 give 4, not 5.
            for (int32_t k = ms; k < me; k++) sum += std::sqrt(std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]));
            const float mean = static_cast<float>(sum / (me - ms));
            level = mean * mean;
        }
        // Caps each bin at a ceiling that rises with frequency and follows the measured level; the
        // gain can lower a bin but not raise it. An empty measuring range leaves level at 0, which
        // mutes all of these bins.
        for (int32_t k = hs2; k < half_m; k++) {
            float ramp = static_cast<float>(k) / static_cast<float>(he2 + 1);
            if (ramp > 1.0f) ramp = 1.0f;
            const float mag = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
            float g = ramp * ceiling_scale * level / (mag + 1e-5f);
            if (!(g < 1.0f)) g = 1.0f;
            x[2 * k] *= g;
            x[2 * k + 1] *= g;
        }
        x[M] = 0.0f;
        x[M + 1] = 0.0f;
        // Fades in below the start bin with a squared ramp. For hs2 = 20, bins 0 to 9 are cleared,
        // bin 10 gets (1/11)^2 and bin 19 gets (10/11)^2, about 0.83.
        if (hs2 > 1) {
            const int32_t lo = hs2 / 2;
            for (int32_t k = 0; k < lo; k++) x[2 * k] = x[2 * k + 1] = 0.0f;
            const float den = static_cast<float>(hs2 - lo + 1);
            for (int32_t k = lo; k < hs2; k++) {
                float r = static_cast<float>(k - lo + 1) / den;
                r *= r;
                x[2 * k] *= r;
                x[2 * k + 1] *= r;
            }
        }
        inverse_moved(m, x, fft_.fft_work);
        std::memcpy(out + q, x, sizeof(float) * M);
    }

    // Stretch back: a zero after every sample; merge the four streams.
    float* a0 = pair_a;
    float* a1 = pair_a + kBlockChannelStride;
    float* b0 = pair_b;
    float* b1 = pair_b + kBlockChannelStride;
    // Zeros between samples double the length, which halves each frequency and adds a mirrored
    // copy above n/4. The shaping step removes that copy.
    for (int32_t i = 0; i < n / 2; i++) {
        a0[2 * i] = stream[0][i];
        a0[2 * i + 1] = 0.0f;
        a1[2 * i] = stream[2][i];
        a1[2 * i + 1] = 0.0f;
        b0[2 * i] = stream[1][i];
        b0[2 * i + 1] = 0.0f;
        b1[2 * i] = stream[3][i];
        b1[2 * i + 1] = 0.0f;
    }
    // The mono image on the two stream pairs, then on the pair of the two
    // left streams.
    const ModuleServices image_services{.pool = info.pool, .fft = fft_buffers};
    if (mono_stereo->PrepareFor(image_spec(info), image_services)) {
        StereoBlock first(pair_a, 2, info.length, *channel_order, &image_services);
        mono_stereo->Process(first);
        StereoBlock second(pair_b, 2, info.length, first.order(), &image_services);
        mono_stereo->Process(second);
        // The second pair's left result becomes the right channel of the first pair, so the last
        // pass joins all four streams and a0 alone goes on.
        std::memcpy(a1, b0, sizeof(float) * n);
        StereoBlock both(pair_a, 2, info.length, second.order(), &image_services);
        mono_stereo->Process(both);
        *channel_order = both.order();
    } else {
        std::memcpy(a1, b0, sizeof(float) * n);
    }
    fft_.AttachFftBuffers(fft_buffers);

    // Normalise by the frame weights.
    float* e = b0;
    float* keep = b1;
    for (int32_t i = 0; i < n; i++) {
        // The weights were summed at half length, so two stretched samples share one. Where four
        // frames overlap they add up to 2, making the factor 2; positions with almost no weight
        // are set to 0 instead of dividing by it.
        const float weight = acc[i / 2];
        e[i] = weight > 1e-6f ? 4.0f / weight * a0[i] * window_at(w4, i) : 0.0f;
    }

    // Shape: band-limit, fade in from the highs start, comb.
    forward_moved(order, e, fft_.fft_work);
    for (int32_t k = n / 4; k <= n / 2; k++) e[2 * k] = e[2 * k + 1] = 0.0f;
    const int32_t lo = hsN < n / 2 ? hsN : n / 2;
    for (int32_t k = 0; k < lo; k++) e[2 * k] = e[2 * k + 1] = 0.0f;
    const float span = static_cast<float>(heN - hsN + 1);
    // The fade is a product of four rising terms that reaches 1 at t = 1 and is still only about
    // 0.1 at t = 0.5. If the end bin is not above the start bin the loop does not run, so a span
    // of zero is never used.
    for (int32_t k = hsN; k < heN && k < n / 2; k++) {
        const float t = static_cast<float>(k - hsN + 1) / span;
        float g = t * (t + 0.1f) * (t + 0.2f) * (t + 0.3f) / (1.1f * 1.2f * 1.3f);
        if (g < 0.0f) g = 0.0f;
        e[2 * k] *= g;
        e[2 * k + 1] *= g;
    }
    if (plan.comb > 0) {
        for (int32_t k = hsN; k < n / 2; k++) {
            // Gain swings between 1 and 2 with a period of about n / comb bins: for n = 4096 and
            // comb 64 it is 1 at bin 64 and 2 at bin 96.
            const float g = 1.0f + (1.0f - std::cos(static_cast<float>(k * plan.comb) * 6.283f / n)) / 2.0f;
            e[2 * k] *= g;
            e[2 * k + 1] *= g;
        }
    }
    inverse_moved(order, e, fft_.fft_work);

    // Hold under the input around the same frequency; then take off part of
    // what the input already has in the same bin.
    spectral_stage->ProcessSpectralBlockB(fft_buffers, order, work, e, first_channel, true);
    if (s.filter_strength > 0.0f) {
        // The second pass works in e as well, so the first result is kept aside and the scaled
        // second result is subtracted from it.
        std::memcpy(keep, e, sizeof(float) * n);
        spectral_stage->ProcessSpectralBlockB(fft_buffers, order, work, e, first_channel, false);
        const float fsg = s.filter_strength;
        for (int32_t i = 0; i < n; i++) e[i] = keep[i] - fsg * e[i];
    }
    fft_.AttachFftBuffers(fft_buffers);

    // Lifts the effect where the windows taper. A window product of 0.5 with edge_weight 0.4 adds
    // a factor of 1.2, while without an analyzer both windows read as 1 and just envelope_gain
    // applies.
    for (int32_t i = 0; i < n; i++)
        e[i] = plan.envelope_gain * e[i] * (1.0f + plan.edge_weight * (1.0f - window_at(w5, i) * window_at(w4, i)));

    const float extra_lowpass_frequency = params_.extra_lowpass_frequency;
    const bool extra_lowpass_effect_only = params_.extra_lowpass_effect_only != 0;
    const bool extra = extra_lowpass_frequency > 0.0f;
    float stop = s.stop_frequency;
    // In effect-only mode the extra low-pass can only lower the effect's own cutoff, 16000 Hz to
    // 12000 Hz for example. Otherwise it filters the whole channel after the mix, input included.
    if (extra && extra_lowpass_effect_only && extra_lowpass_frequency < stop) stop = extra_lowpass_frequency;
    LowpassFft(e, stop);
    const float g = s.effect_strength;
    for (int32_t i = 0; i < n; i++) channel[i] += g * e[i];
    if (extra && !extra_lowpass_effect_only) LowpassFft(channel, extra_lowpass_frequency);
}

#include "dsp/core/dsp_module.h"

#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/core/module.h"
#include "runtime/simd4.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr float kPi = 3.1415927f;

// Default framing: 8,192 frames, overlap 1,024 (shift 2).
constexpr int32_t kDefaultLog2Size = 13;
constexpr int32_t kDefaultSize = 8192;
constexpr int32_t kDefaultOverlap = 1024;
constexpr int32_t kDefaultBlockFloats = 14272;
constexpr int32_t kDefaultInnerFloats = 12288;
constexpr int32_t kDefaultPushFloats = 14336;
constexpr int32_t kDefaultRingLength = 14338;
constexpr int32_t kDefaultRingMark = 14337;

using V = Simd4Native::V;

// (a0 a1 b0 b1) and (a2 a3 b2 b3): the first and the second complex pair of
// two vectors.
#if defined(__clang__)
inline V low_pairs(V a, V b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5); }
inline V high_pairs(V a, V b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7); }
#elif defined(__GNUC__)
inline V low_pairs(V a, V b) { return __builtin_shuffle(a, b, Simd4Native::I{0, 1, 4, 5}); }
inline V high_pairs(V a, V b) { return __builtin_shuffle(a, b, Simd4Native::I{2, 3, 6, 7}); }
#else
inline V low_pairs(V a, V b) { return Simd4Native::set(a.f[0], a.f[1], b.f[0], b.f[1]); }
inline V high_pairs(V a, V b) { return Simd4Native::set(a.f[2], a.f[3], b.f[2], b.f[3]); }
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Construction, reset, allocation

DspModule::DspModule()
    : block_floats(kDefaultBlockFloats),
      rate(0.0f),
      overlap_shift(2),
      inner_floats(kDefaultInnerFloats),
      push_floats(kDefaultPushFloats),
      block_count(0),
      dc{0.0f, 0.0f},
      fade_flag(0),
      window_narrow(0),
      step_divisor(0),
      step_margin(0),
      log2_size(kDefaultLog2Size),
      primed(0),
      fft_work(nullptr),
      channel_buffers{nullptr, nullptr},
      spectrum{nullptr, nullptr},
      block_of_memory(nullptr),
      size(kDefaultSize),
      overlap(kDefaultOverlap),
      mask(kDefaultSize - 1),
      half(kDefaultSize / 2),
      half_mask(kDefaultSize / 2 - 1),
      ring_length(kDefaultRingLength),
      run_flag(0),
      step_count(0),
      run_count(0),
      input(nullptr),
      ring(nullptr),
      window(nullptr),
      ring_write(0),
      ring_mark(kDefaultRingMark),
      ring_aux{0, 0},
      ring_fill(0) {
    DspModule::Reset();
}

DspModule::~DspModule() = default;

void DspModule::Reset() {
    run_flag = 0;
    step_divisor = 0;
    step_margin = 0;
    run_count = 0;
}

void* DspModule::operator new(std::size_t bytes) noexcept {
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}

void DspModule::operator delete(void* block) noexcept { aligned_free(block); }

// ---------------------------------------------------------------------------
// Input ring

void DspModule::PushSamples() {
    const int32_t count = push_floats;
    if (count <= 0) return;

    // The ring is filled in whole frames. An odd count has no partner for its
    // last float in `input`: that slot of the ring is written as 0 instead of
    // reading past the end of the input.
    int32_t pos = ring_write;
    int32_t copied = 0;
    while (copied < count) {
        if (pos >= ring_length) pos = 0;
        int32_t run = ring_length - pos;
        if (run > count - copied) run = count - copied;
        std::memcpy(ring + pos, input + copied, static_cast<size_t>(run) * sizeof(float));
        copied += run;
        pos += run;
    }
    if (pos >= ring_length) pos = 0;
    if (count & 1) {
        ring[pos] = 0.0f;
        pos++;
        if (pos >= ring_length) pos = 0;
    }
    ring_write = pos;
}

// ---------------------------------------------------------------------------
// Buffers

void DspModule::AttachFftBuffers(const FftBufferPair* record) {
    block_of_memory = record->block_of_memory;
    if (block_of_memory != nullptr) {
        char* base = reinterpret_cast<char*>(block_of_memory);
        spectrum[0] = reinterpret_cast<float*>(base + kLeftSpectrumOffsetBytes);
        spectrum[1] = reinterpret_cast<float*>(base + kRightSpectrumOffsetBytes);
    } else {
        spectrum[0] = nullptr;
        spectrum[1] = nullptr;
    }
    fft_work = record->fft_work;
}

void set_buffer_pair(DspModule* module, const ChannelBufferEntry* record) {
    module->channel_buffers[0] = record[0].samples;
    module->channel_buffers[1] = record[1].samples;
}

// ---------------------------------------------------------------------------
// Stereo transforms

void DspModule::ForwardFft(float* out, int32_t log2n, const float* in) {
    const int32_t n = int32_t{1} << log2n;
    float* left = spectrum[0];
    float* right = spectrum[1];
    const bool vec = optimised_path();

    if (vec) {
        fft_pack_input_vec(left, right, in, n);
    } else {
        fft_pack_input(left, right, in, n);
    }

    const RealFftSetup* setup = fft_setups[log2n];
    RealFftSetup::Forward(setup, left, left, fft_work);
    RealFftSetup::Forward(setup, right, right, fft_work);
    move_nyquist_up(left, n);
    move_nyquist_up(right, n);

    if (vec) {
        fft_interleave_spectra_vec(left, right, out, n);
    } else {
        fft_interleave_spectra(left, right, out, n);
    }
}

void DspModule::InverseFft(const float* in, int32_t log2n, float* out) {
    const int32_t n = int32_t{1} << log2n;
    float* left = spectrum[0];
    float* right = spectrum[1];
    const bool vec = optimised_path();

    if (vec) {
        fft_split_spectra_vec(left, right, in, n);
    } else {
        fft_split_spectra(left, right, in, n);
    }

    const RealFftSetup* setup = fft_setups[log2n];
    const float scale = 1.0f / static_cast<float>(n);
    for (float* buf : {left, right}) {
        buf[1] = buf[n];
        RealFftSetup::Inverse(setup, buf, buf, fft_work);
    }

    // The 1 / n scaling rides on the interleaving pass.
    if (vec) {
        fft_unpack_output_scaled_vec(left, right, out, n, scale);
    } else {
        fft_unpack_output_scaled(left, right, out, n, scale);
    }
}

// ---------------------------------------------------------------------------
// Packing functions

void fft_pack_input(float* left, float* right, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

void fft_pack_input_vec(float* left, float* right, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; i += 4) {
        V lo = Simd4Native::load(in + 2 * i);
        V hi = Simd4Native::load(in + 2 * i + 4);
        V l, r;
        Simd4Native::uninterleave(lo, hi, l, r);
        Simd4Native::store(left + i, l);
        Simd4Native::store(right + i, r);
    }
}

void fft_interleave_spectra(const float* left, const float* right, float* out, int32_t n) {
    for (int32_t k = 0; k <= n / 2; k++) {
        out[4 * k] = left[2 * k];
        out[4 * k + 1] = left[2 * k + 1];
        out[4 * k + 2] = right[2 * k];
        out[4 * k + 3] = right[2 * k + 1];
    }
}

void fft_interleave_spectra_vec(const float* left, const float* right, float* out, int32_t n) {
    // Two bins per step; the last step also carries the spare bin n/2 + 1.
    for (int32_t k = 0; k <= n / 2; k += 2) {
        V l = Simd4Native::load(left + 2 * k);
        V r = Simd4Native::load(right + 2 * k);
        Simd4Native::store(out + 4 * k, low_pairs(l, r));
        Simd4Native::store(out + 4 * k + 4, high_pairs(l, r));
    }
}

void fft_split_spectra(float* left, float* right, const float* in, int32_t n) {
    for (int32_t k = 0; k <= n / 2; k++) {
        left[2 * k] = in[4 * k];
        left[2 * k + 1] = in[4 * k + 1];
        right[2 * k] = in[4 * k + 2];
        right[2 * k + 1] = in[4 * k + 3];
    }
}

void fft_split_spectra_vec(float* left, float* right, const float* in, int32_t n) {
    for (int32_t k = 0; k <= n / 2; k += 2) {
        V a = Simd4Native::load(in + 4 * k);
        V b = Simd4Native::load(in + 4 * k + 4);
        Simd4Native::store(left + 2 * k, low_pairs(a, b));
        Simd4Native::store(right + 2 * k, high_pairs(a, b));
    }
}

void fft_unpack_output(const float* left, const float* right, float* out, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

void fft_unpack_output_vec(const float* left, const float* right, float* out, int32_t n) {
    for (int32_t i = 0; i < n; i += 4) {
        V lo, hi;
        Simd4Native::interleave(Simd4Native::load(left + i), Simd4Native::load(right + i), lo, hi);
        Simd4Native::store(out + 2 * i, lo);
        Simd4Native::store(out + 2 * i + 4, hi);
    }
}

void fft_unpack_output_scaled(const float* left, const float* right, float* out, int32_t n, float scale) {
    for (int32_t i = 0; i < n; i++) {
        out[2 * i] = left[i] * scale;
        out[2 * i + 1] = right[i] * scale;
    }
}

void fft_unpack_output_scaled_vec(const float* left, const float* right, float* out, int32_t n, float scale) {
    const V k = Simd4Native::set1(scale);
    for (int32_t i = 0; i < n; i += 4) {
        V lo, hi;
        Simd4Native::interleave(Simd4Native::load(left + i) * k, Simd4Native::load(right + i) * k, lo, hi);
        Simd4Native::store(out + 2 * i, lo);
        Simd4Native::store(out + 2 * i + 4, hi);
    }
}

// ---------------------------------------------------------------------------
// Overlap copies

void overlap_copy_fade(float* dst, const float* src, int32_t length, int32_t fade, bool fade_in,
                       bool fade_out, const float* window) {
    if (length <= 0) return;
    // Only the `length` floats of dst are written, even when a fade is longer.
    if (fade < 0) fade = 0;
    const int32_t head = fade < length ? fade : length;
    const int32_t tail_start = length - fade > 0 ? length - fade : 0;

    // The fade choices are taken outside the loops so that each loop is a
    // plain (vectorisable) product or copy.
    if (fade_in) {
        simd4_multiply(dst, src, window, head);
    } else {
        for (int32_t i = 0; i < head; i++) dst[i] = src[i];
    }
    if (fade < length - fade) {
        std::memcpy(dst + fade, src + fade, static_cast<size_t>(length - 2 * fade) * sizeof(float));
    }
    if (fade_out) {
        simd4_multiply(dst + tail_start, src + tail_start, window + tail_start, length - tail_start);
    } else {
        for (int32_t i = tail_start; i < length; i++) dst[i] = src[i];
    }
}

void overlap_copy_fade_b(const float* src, float* dst, int32_t length, int32_t fade, bool fade_in,
                         bool fade_out, const float* window) {
    if (length <= 0) return;
    if (fade < 0) fade = 0;
    const int32_t head = fade < length ? fade : length;
    const int32_t tail_start = length - fade > 0 ? length - fade : 0;

    if (fade_in) {
        simd4_fma(dst, src, window, dst, head);
    } else {
        for (int32_t i = 0; i < head; i++) dst[i] = src[i];
    }
    if (fade < length - fade) {
        std::memcpy(dst + fade, src + fade, static_cast<size_t>(length - 2 * fade) * sizeof(float));
    }
    if (fade_out) {
        simd4_multiply(dst + tail_start, src + tail_start, window + tail_start, length - tail_start);
    } else {
        for (int32_t i = tail_start; i < length; i++) dst[i] = src[i];
    }
}

// ---------------------------------------------------------------------------
// Edge window

void DspModule::BuildWindow() {
    const int32_t length = overlap;
    if (length <= 0) return;
    const float l = static_cast<float>(length);
    float start, width;
    if (window_narrow != 0) {
        start = 0.25f * l;
        width = 0.5f * l;
    } else {
        start = 0.1f * l;
        width = 0.8f * l;
    }
    const float inv_width = 1.0f / width;
    for (int32_t k = 0; k < length; k++) {
        float t = (static_cast<float>(k) - start) * inv_width;
        if (t < 0.0f) t = 0.0f;
        if (t > 1.0f) t = 1.0f;
        window[k] = (1.0f - std::cos(kPi * t)) * 0.5f;
    }
}

void DspModule::SetSizeFields(int32_t log2n) {
    log2_size = log2n;
    size = int32_t{1} << log2n;
    mask = size - 1;
    half = size / 2;
    half_mask = half - 1;
}

// ---- The block view's interleaved pairs (dsp/core/module.h) ----

BlockFormat block_format_of(const BlockSpec& spec) {
    BlockFormat f;
    f.length = spec.length;
    f.overlap = f.overlap2 = spec.overlap;
    f.hop = spec.length - spec.overlap;
    f.log2_size = spec.log2_size;
    f.rate = spec.rate;
    f.half_overlapped = 2 * spec.overlap > spec.length ? 1 : 0;
    f.overlap_fraction = spec.length > 0 ? 2.0f * static_cast<float>(spec.overlap) / static_cast<float>(spec.length) : 0.0f;
    return f;
}

BlockSpec block_spec_of(const BlockFormat& format, int32_t channels) {
    BlockSpec spec;
    spec.rate = format.rate;
    spec.log2_size = format.log2_size;
    spec.length = format.length;
    spec.overlap = format.overlap;
    spec.channels = channels;
    return spec;
}

void StereoBlock::ToPairs(float* pairs, int32_t frames) const {
    const float* left = channel(0);
    const float* right = channels_ > 1 ? channel(1) : left;
    if (optimised_path() && (frames & 3) == 0)
        fft_unpack_output_vec(left, right, pairs, frames);
    else
        fft_unpack_output(left, right, pairs, frames);
}

void StereoBlock::FromPairs(const float* pairs, int32_t frames) const {
    if (channels_ > 1) {
        if (optimised_path() && (frames & 3) == 0)
            fft_pack_input_vec(channel(0), channel(1), pairs, frames);
        else
            fft_pack_input(channel(0), channel(1), pairs, frames);
        return;
    }
    float* mono = channel(0);
    for (int32_t i = 0; i < frames; i++) mono[i] = (pairs[2 * i] + pairs[2 * i + 1]) * 0.5f;
}

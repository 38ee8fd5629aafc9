#include "dsp/filters/band_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr float kHardSlope = 100000.0f;

template <typename T>
void free_and_clear(T*& pointer) {
    if (pointer != nullptr) {
        aligned_free(const_cast<void*>(static_cast<const void*>(pointer)));
        pointer = nullptr;
    }
}

// Forward transform of the 2N-sample block, then the Nyquist value (bin N) moves
// from position 1 to position 2N so that bins 0 .. N are plain complex pairs.
void forward_block(const BandFilter* filter, const float* in, float* spec) {
    const int32_t n = filter->size;
    RealFftSetup::Forward(fft_setups[filter->log2_size + 1], in, spec, filter->fft_work);
    move_nyquist_up(spec, 2 * n);
}

// Removes the channels' Nyquist bin, moves bin N back to position 1 and
// transforms back in place with the 1 / (2N) scaling.
void inverse_block(const BandFilter* filter, float* spec) {
    const int32_t n = filter->size;
    spec[n] = 0.0f;  // bin N / 2
    spec[n + 1] = 0.0f;
    spec[1] = spec[2 * n];
    RealFftSetup::Inverse(fft_setups[filter->log2_size + 1], spec, spec, filter->fft_work);
    scale_samples(spec, 2 * n);
}

// Multiplies the bin pair (k, N - k) by g.
inline void scale_pair(float* spec, int32_t n, int32_t k, float g) {
    spec[2 * k] *= g;
    spec[2 * k + 1] *= g;
    const int32_t m = n - k;
    if (m != k) {
        spec[2 * m] *= g;
        spec[2 * m + 1] *= g;
    }
}

// Zeroes the complex bins first .. last (both included, clipped to 0 .. N).
inline void zero_bins(float* spec, int32_t n, int32_t first, int32_t last) {
    first = std::max(first, 0);
    last = std::min(last, n);
    if (last >= first) std::memset(spec + 2 * first, 0, sizeof(float) * 2 * (last - first + 1));
}

// Bin of the upper edge, trunc(M), and of the taper start.
struct UpperEdge {
    int32_t edge;
    int32_t taper;
};

UpperEdge upper_edge(const BandFilter* filter) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    const float bins_per_hz = static_cast<float>(n) / filter->rate;
    const float m = bins_per_hz * p.high_freq;
    UpperEdge e;
    e.edge = static_cast<int32_t>(m);
    if (p.taper_start < 0.0f) {
        // Automatic taper width, defined at 44.1 kHz and scaled by the rate.
        const float k = (10 * n < 4095) ? 2.0f : static_cast<float>((5 * n) >> 10);
        e.taper = static_cast<int32_t>(m - (44100.0f / filter->rate) * k);
    } else {
        e.taper = static_cast<int32_t>(p.taper_start * static_cast<float>(n) / filter->rate);
    }
    return e;
}

void lower_edge(const BandFilter* filter, float* spec) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    const float r = std::min(102.4f / static_cast<float>(filter->overlap), 0.5f);
    const float m = static_cast<float>(n) / filter->rate * p.low_freq;
    int32_t o = static_cast<int32_t>(m);
    float t = 1.0f - (m - static_cast<float>(o));
    if (p.low_mode & 1) {
        o -= p.low_offset;
    } else {
        t = std::min(t, 0.7f);
        if (t < 0.25f) {
            // Edge close to the next bin: move up one bin.
            o += 1;
            t = (t >= 0.1875f) ? std::min(4.0f * t, 1.0f) : 0.75f;
        }
    }
    const int32_t top = std::min(n, o);
    if (top < 0) return;
    float g = t;
    for (int32_t k = top; k >= 0; k--) {
        scale_pair(spec, n, k, g);
        g *= r;
    }
}

void band_step(BandFilter* filter, float* spec) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    if (p.low_enable & 1) lower_edge(filter, spec);

    const UpperEdge e = upper_edge(filter);
    const int32_t o = e.edge;
    int32_t x = e.taper;
    float s;
    float c;
    if (p.hard_edge & 1) {
        s = kHardSlope;
        if (o > 0) {
            x = o;
            c = 1.0f;
        } else {
            const float dc_gain = 1.0f + static_cast<float>(o) * kHardSlope;
            filter->dc[0] *= dc_gain;
            filter->dc[1] *= dc_gain;
            x = 0;
            c = (o == 0) ? 1.0f : dc_gain;
        }
    } else {
        s = 1.0f / (static_cast<float>(o - x) + 0.00001f);
        if (x < 1) {
            // The taper starts at or below DC: DC already lies on the slope.
            const float dc_gain = 1.0f + static_cast<float>(x) * s;
            filter->dc[0] *= dc_gain;
            filter->dc[1] *= dc_gain;
            c = (x == 0) ? 1.0f : dc_gain;
            x = 0;
        } else {
            c = 1.0f;
        }
    }

    const int32_t top = std::max(std::min(filter->half, o), 0);
    for (int32_t k = x; k < top; k++) scale_pair(spec, n, k, c - static_cast<float>(k - x) * s);
    if (n - top >= top) zero_bins(spec, n, top, n - top);
}

}  // namespace

namespace {

// ---- band edges of ProcessBlock and ApplyBandEdges ----

// A bin position truncated toward zero. Positions far outside any spectrum (and
// positions that are not numbers) are held to a range the bin loops compare
// safely, instead of an undefined float-to-int conversion.
float held_position(float v) {
    if (!(v == v)) return 0.0f;
    return std::clamp(v, -1.0e9f, 1.0e9f);
}

int32_t trunc_bin(float v) { return static_cast<int32_t>(held_position(v)); }

// Ratio of neighbouring low-cut gains below the corner: min(102.4 / hop, 0.5).
float low_cut_ratio(int32_t hop) {
    return hop > 0 ? std::min(102.4f / static_cast<float>(hop), 0.5f) : 0.5f;
}

// The low cut: bins top, top - 1, ..., 0 are multiplied by gain, gain * w, ...
// Nothing happens when top < 0.
struct LowCutEdge {
    int32_t top;
    float gain;
};

LowCutEdge low_cut_standard(const BandFilterSettings& p, float bins_per_hz) {
    const float v = held_position(bins_per_hz * p.low_freq);
    int32_t k = static_cast<int32_t>(v);
    float g = 1.0f - (v - static_cast<float>(k));
    if (p.low_mode & 1) {
        k -= p.low_offset;
    } else {
        g = std::min(g, 0.7f);
        if (g < 0.25f) {
            // Corner close to the next bin: the slope starts one bin higher.
            k += 1;
            g = (g >= 0.1875f) ? std::min(4.0f * g, 1.0f) : 0.75f;
        }
    }
    return {k, g};
}

// Half-bin-centred variant: a corner below half a bin changes nothing.
LowCutEdge low_cut_smooth(const BandFilterSettings& p, float bins_per_hz, float w) {
    const float v = held_position(bins_per_hz * p.low_freq);
    if (v < 0.5f) return {-1, 1.0f};
    const float c = v - 0.5f;
    const int32_t k = static_cast<int32_t>(c);
    const float f = c - static_cast<float>(k);
    return {k, std::min(1.0f, 1.1f + (w - 1.0f) * f)};
}

// Below this the running low-cut gain is flushed to zero: the remaining bins
// would only be scaled by denormals.
constexpr float kGainFloor = 1.0e-30f;

// kStride floats per bin: 2 for a channel spectrum, 4 for a stereo spectrum.
template <int kStride>
void apply_low_cut(float* spec, LowCutEdge e, int32_t half, float w) {
    const int32_t top = std::min(e.top, half);
    if (top < 0) return;
    float g = e.gain;
    int32_t k = top;
    for (; k >= 0 && std::fabs(g) >= kGainFloor; k--, g *= w) {
        float* bin = spec + kStride * k;
        for (int i = 0; i < kStride; i++) bin[i] *= g;
    }
    if (k >= 0) std::memset(spec, 0, sizeof(float) * kStride * (k + 1));
}

// The high cut: bins start .. min(cut, N/2) - 1 are multiplied by gain,
// gain - step, gain - 2 step, ...; the owner of the spectrum clears from the cut
// bin up. A taper that starts at or below DC scales the DC pair by dc_gain.
struct HighCutEdge {
    int32_t start;
    int32_t cut;
    float gain;
    float step;
    bool scales_dc;
};

HighCutEdge high_cut(const BandFilterSettings& p, float bins_per_hz, int32_t n, float rate) {
    const float mu = held_position(bins_per_hz * p.high_freq);
    const int32_t u = static_cast<int32_t>(mu);
    int32_t x;
    if (p.taper_start >= 0.0f) {
        x = trunc_bin(p.taper_start * bins_per_hz);
    } else {
        // Automatic taper: 10 bins at N = 2,048 and 44.1 kHz, the same width in
        // hertz (about 215 Hz) for every N from 1,024 on and every rate.
        const int32_t width = (10 * n > 4095) ? (10 * n) >> 11 : 2;
        x = trunc_bin(mu - (44100.0f / rate) * static_cast<float>(width));
    }
    float step;
    if (p.hard_edge & 1) {
        x = u;
        step = 100000.0f;
    } else {
        step = static_cast<float>(1.0 / ((static_cast<double>(u) - x) + 0.00001));
    }
    HighCutEdge e{x, u, 1.0f, step, false};
    if (x <= 0) {
        // The taper reaches DC (or below): the ramp starts at bin 0 with the gain
        // the line has there. A cut below 0 Hz or a taper start above the cut
        // would put that gain outside 0 .. 1; it is held there.
        e.gain = std::clamp(1.0f + static_cast<float>(x) * step, 0.0f, 1.0f);
        e.scales_dc = x < 0;
        e.start = 0;
    }
    return e;
}

template <int kStride>
void apply_high_cut(float* spec, const HighCutEdge& e, int32_t half) {
    const int32_t top = std::min(e.cut, half);
    float g = e.gain;
    for (int32_t k = e.start; k < top; k++, g -= e.step) {
        float* bin = spec + kStride * k;
        for (int i = 0; i < kStride; i++) bin[i] *= g;
    }
}

// Zeroes bins first .. last (both included) of a spectrum with kStride floats
// per bin; first is raised to 0.
template <int kStride>
void clear_bins(float* spec, int32_t first, int32_t last) {
    first = std::max(first, 0);
    if (last >= first) std::memset(spec + kStride * first, 0, sizeof(float) * kStride * (last - first + 1));
}

float* take_zeroed(int64_t floats, uint8_t& failed) {
    const int64_t bytes = floats * static_cast<int64_t>(sizeof(float));
    float* block = static_cast<float*>(aligned_calloc(static_cast<int32_t>(bytes), "CLASS"));
    if (block == nullptr) failed = 1;
    return block;
}

}  // namespace

BandFilter::BandFilter(int32_t a, int32_t bands_arg, int32_t type_arg, BandFilterSettings* settings,
                       uint8_t flags)
    : bands(bands_arg), type(std::clamp(type_arg, 0, kMaxTypeBuffers)) {
    rate = 0.0f;
    overlap_shift = 0;

    if (settings != nullptr) {
        params = settings;
        owns_params = 0;
    } else {
        params = new (std::nothrow) BandFilterSettings();
        owns_params = params ? 1 : 0;
        if (params == nullptr) {
            std::fprintf(stderr, "Memory allocation of size %d failed.\n",
                         static_cast<int32_t>(sizeof(BandFilterSettings)));
            alloc_failed = 1;
        }
    }

    // The buffers are sized by 2^|a|; a larger |a| than any transform the
    // filter can run is a builder's error and gives a filter that is not Ready.
    if (a > kMaxBufferLog2 || a < -kMaxBufferLog2) {
        alloc_failed = 1;
        a = 0;
    }
    buffer_log2 = a;
    const int64_t span = int64_t{1} << (a < 0 ? -a : a);

    if (a != 0) {
        const int64_t work_floats = (span + 2) * 4;
        for (int32_t i = 0; i < type; i++) band_buffers[i] = take_zeroed(work_floats, alloc_failed);
        band_count = type;
        if (bands > 0 && type < kMaxBandBuffers) {
            band_buffers[kMaxBandBuffers - 1] = take_zeroed(work_floats, alloc_failed);
        }
    }
    if (a > 0) {
        spectrum_buffer = take_zeroed((span + 2) * 4, alloc_failed);
        overlap_head = take_zeroed((span / 2 + 4) * 2, alloc_failed);
        overlap_tail = take_zeroed((span + 4) * 2, alloc_failed);
        input_buffer = take_zeroed((span + 4) * 2, alloc_failed);
        output_ring = take_zeroed((span + 4) * 2, alloc_failed);
        spectrum_work = take_zeroed((span + 2) * 4, alloc_failed);
        window_buffer = take_zeroed(span / 2 + 8, alloc_failed);
        history_ring = take_zeroed((span + 4) * 2, alloc_failed);
        stream_tail = take_zeroed((span / 2 + 4) * 2, alloc_failed);
        input = input_buffer;
        ring = output_ring;
        window = window_buffer;
    }
    if (flags & kScratchFlag) {
        scratch_block = aligned_malloc(kScratchBlockBytes, 64, "CLASS");
        if (scratch_block == nullptr) alloc_failed = 1;
    }

    // A filter that lacks any buffer it was built for holds none: the owner
    // sees Ready() false and band_count 0, and every operation leaves its data
    // alone instead of working on a half-built filter.
    if (alloc_failed) ReleaseBuffers();

    SetBlockSize(11, 0, 8);
    Reset();
}

BandFilter::~BandFilter() { ReleaseBuffers(); }

void BandFilter::Reset() {
    DspModule::Reset();  // also the latency (step_divisor)
    forward_shift = 0;
    inverse_shift = 0;
    history_position = 0;
    new_frames = 0;
}

void BandFilter::PushSamples() { Process(); }

void BandFilter::SetBlockSize(int32_t log2n, int32_t divisor, int32_t margin) {
    SetSizeFields(log2n);
    step_divisor = divisor;
    step_margin = margin;
    overlap = (size / 2) >> overlap_shift;

    const bool trim = (trim_block & 1) != 0;
    block_floats = trim ? 2 * size - 64 : 2 * size;
    push_floats = 2 * (size - overlap);
    inner_floats = push_floats - 2 * overlap;
    ring_length = trim ? push_floats : push_floats + 2;
    ring_mark = trim ? 0 : ring_length - 1;

    block_count = 0;
    ring_write = 0;
    ring_aux[0] = 0;
    ring_aux[1] = 0;
    ring_fill = 0;

    if (overlap_tail != nullptr && window != nullptr) {
        // The own window holds 2^a / 2 + 8 values; a block size beyond the
        // buffers keeps the old window (the streaming path refuses it anyway).
        const bool fits = window != window_buffer || (buffer_log2 > 0 && log2n <= buffer_log2);
        if (fits) BuildWindow();
    }
}

void BandFilter::ReleaseBuffers() {
    free_and_clear(spectrum_buffer);
    for (int32_t i = 0; i < std::min(band_count, kMaxBandBuffers); i++) free_and_clear(band_buffers[i]);
    if (bands > 0 && band_count < kMaxBandBuffers) free_and_clear(band_buffers[kMaxBandBuffers - 1]);
    band_count = 0;
    if (input == input_buffer) input = nullptr;
    if (ring == output_ring) ring = nullptr;
    if (window == window_buffer) window = nullptr;
    free_and_clear(overlap_head);
    free_and_clear(overlap_tail);
    free_and_clear(input_buffer);
    free_and_clear(output_ring);
    free_and_clear(window_buffer);
    free_and_clear(spectrum_work);
    free_and_clear(history_ring);
    free_and_clear(stream_tail);
    free_and_clear(scratch_block);
    if ((owns_params & 1) && params != nullptr) {
        delete params;
        params = nullptr;
    }
}

bool BandFilter::ProcessBlock(const FftBufferPair* fft_buffers, float* channels, int32_t channel_count,
                              uint8_t* order_toggle) {
    if (fft_buffers != nullptr) AttachFftBuffers(fft_buffers);
    if (!Ready() || channels == nullptr || channel_count <= 0 || !(rate > 0.0f)) return false;
    if (log2_size < kFftSetupFirstLog2 || log2_size > kFftSetupLastLog2) return false;
    const int32_t n = size;
    if (n != (int32_t{1} << log2_size) || n + 2 > kChannelStride) return false;
    const RealFftSetup* setup = fft_setups[log2_size];
    if (setup == nullptr) return false;

    const uint8_t toggle = order_toggle ? *order_toggle : 0;
    if (order_toggle) *order_toggle = static_cast<uint8_t>(~toggle);
    const bool backwards = (toggle & 1) != 0;
    first_channel = backwards ? channel_count - 1 : 0;

    const BandFilterSettings& p = *params;
    const float bins_per_hz = static_cast<float>(n) / rate;
    const float w = low_cut_ratio(overlap);
    const bool low = (p.low_enable & 1) != 0;
    const LowCutEdge lc = !low ? LowCutEdge{-1, 1.0f}
                          : (p.smooth_low & 1) ? low_cut_smooth(p, bins_per_hz, w)
                                               : low_cut_standard(p, bins_per_hz);
    const HighCutEdge hc = high_cut(p, bins_per_hz, n, rate);
    if (hc.scales_dc) {
        dc[0] *= hc.gain;
        dc[1] *= hc.gain;
    }
    const int32_t cut = std::min(hc.cut, half);

    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = backwards ? channel_count - 1 - i : i;
        float* ch = channels + static_cast<size_t>(c) * kChannelStride;
        RealFftSetup::Forward(setup, ch, ch, fft_work);
        move_nyquist_up(ch, n);
        apply_low_cut<2>(ch, lc, half, w);
        apply_high_cut<2>(ch, hc, half);
        clear_bins<2>(ch, cut, half);  // the Nyquist bin always among them
        ch[1] = ch[n];
        RealFftSetup::Inverse(setup, ch, ch, fft_work);
        scale_samples(ch, n);
    }
    return true;
}

void BandFilter::ApplyBandEdges(float* stereo_spectrum) {
    if (!Ready() || stereo_spectrum == nullptr || !(rate > 0.0f) || size < 2) return;
    const BandFilterSettings& p = *params;
    const float bins_per_hz = static_cast<float>(size) / rate;
    if (p.low_enable & 1) {
        apply_low_cut<4>(stereo_spectrum, low_cut_standard(p, bins_per_hz), half, low_cut_ratio(overlap));
    }
    const HighCutEdge hc = high_cut(p, bins_per_hz, size, rate);
    if (hc.scales_dc) {
        dc[0] *= hc.gain;
        dc[1] *= hc.gain;
    }
    apply_high_cut<4>(stereo_spectrum, hc, half);
    clear_bins<4>(stereo_spectrum, std::min(hc.cut, half), half - 1);
}

int32_t BandFilter::Process() {
    if (!Ready() || buffer_log2 <= 0 || overlap_tail == nullptr || overlap_head == nullptr ||
        spectrum_buffer == nullptr || history_ring == nullptr) {
        return -1;
    }
    const int32_t log2n = log2_size;
    const int32_t s = forward_shift;
    const int32_t si = inverse_shift;
    if (log2n > buffer_log2 || log2n > kFftSetupLastLog2 || size != (int32_t{1} << log2n)) return -1;
    if (s < 0 || si < 0 || log2n - s < kFftSetupFirstLog2 || log2n - si < kFftSetupFirstLog2) return -1;
    if (fft_setups[log2n - s] == nullptr || fft_setups[log2n - si] == nullptr) return -1;
    if (!(rate > 0.0f) || input == nullptr || ring == nullptr || window == nullptr) return -1;
    if (block_of_memory == nullptr || spectrum[0] == nullptr || spectrum[1] == nullptr) return -1;

    const int32_t n = size;
    const int32_t h = overlap;
    const int32_t stride = int32_t{1} << s;
    float* time = block_of_memory;  // frames (left, right) at index k >> s
    auto put = [time, s](int32_t k, float l, float r) {
        float* frame = time + 2 * (k >> s);
        frame[0] = l;
        frame[1] = r;
    };

    if (step_divisor > 0) {
        // Ring mode: append the new frames to the history ring, then transform
        // its latest 3N/4 frames, oldest first, behind N/4 frames of silence.
        const int32_t count = std::clamp(new_frames, 0, n);
        const int32_t m = n - 1;
        int32_t pos = history_position & m;
        for (int32_t i = 0; i < count; i++) {
            float* frame = history_ring + 2 * ((pos + i) & m);
            frame[0] = input[2 * i];
            frame[1] = input[2 * i + 1];
        }
        pos = (pos + count) & m;
        history_position = pos;
        const int32_t quarter = n / 4;
        std::memset(time, 0, sizeof(float) * 2 * (quarter >> s));
        for (int32_t i = quarter; i < n; i += stride) {
            const float* frame = history_ring + 2 * ((pos + i) & m);
            put(i, frame[0], frame[1]);
        }
        dc[0] = 0.0f;
        dc[1] = 0.0f;
    } else if (h <= 0) {
        double sum[2] = {0.0, 0.0};
        for (int32_t i = 0; i < n; i++) {
            sum[0] += input[2 * i];
            sum[1] += input[2 * i + 1];
        }
        dc[0] = static_cast<float>(sum[0] / n);
        dc[1] = static_cast<float>(sum[1] / n);
        for (int32_t i = 0; i < n; i += stride) put(i, input[2 * i] - dc[0], input[2 * i + 1] - dc[1]);
    } else {
        // Block mode: the h frames kept from the last call rise with the window,
        // the N - h new frames follow, their last h falling with 1 - window, so
        // that consecutive frames add up to the stream.
        float* tail = overlap_head;
        double sum[2] = {0.0, 0.0};
        for (int32_t k = 0; k < h; k++) {
            sum[0] += tail[2 * k];
            sum[1] += tail[2 * k + 1];
        }
        for (int32_t j = 0; j < n - h; j++) {
            sum[0] += input[2 * j];
            sum[1] += input[2 * j + 1];
        }
        const float d0 = static_cast<float>(sum[0] / n);
        const float d1 = static_cast<float>(sum[1] / n);
        dc[0] = d0;
        dc[1] = d1;
        for (int32_t k = 0; k < h; k += stride) {
            put(k, (tail[2 * k] - d0) * window[k], (tail[2 * k + 1] - d1) * window[k]);
        }
        for (int32_t j = 0; j < n - 2 * h; j += stride) put(h + j, input[2 * j] - d0, input[2 * j + 1] - d1);
        const float* last = input + 2 * (n - 2 * h);
        for (int32_t k = 0; k < h; k += stride) {
            const float fall = 1.0f - window[k];
            put(n - h + k, (last[2 * k] - d0) * fall, (last[2 * k + 1] - d1) * fall);
        }
        // Every kept frame, not only the sampled ones: the next DC mean reads all.
        std::memcpy(tail, last, sizeof(float) * 2 * h);
    }

    ForwardFft(spectrum_buffer, log2n - s, time);
    if (s > 0) {
        // The frame was taken at 1 / 2^s of the rate: bring its bins to the full
        // level and clear the rest up to and with the Nyquist bin, which the
        // shorter transform did not write.
        const int32_t kept = (n / 2) >> s;
        const float scale = static_cast<float>(stride);
        for (int32_t i = 0; i < 4 * kept; i++) spectrum_buffer[i] *= scale;
        clear_bins<4>(spectrum_buffer, kept, n / 2);
    }
    ApplyBandEdges(spectrum_buffer);
    // ApplyBandEdges leaves the Nyquist bin to its callers; a stream filtered
    // here would otherwise carry fs/2 at full level whatever the cut.
    clear_bins<4>(spectrum_buffer, n / 2, n / 2);

    const int32_t start = ring_write;
    OverlapAddOutput(spectrum_buffer, overlap_tail, si);
    return start;
}

namespace SpectralGainStep {

void ApplyBands(BandFilter* filter, const float* input, float* output) {
    forward_block(filter, input, output);
    band_step(filter, output);
    inverse_block(filter, output);
}

void Apply(BandFilter* filter, float* block) { ApplyBands(filter, block, block); }

void ApplySmoothed(BandFilter* filter, float* block) {
    const BandFilterParams& p = *filter->params;
    const int32_t n = filter->size;
    forward_block(filter, block, block);

    const UpperEdge e = upper_edge(filter);
    const int32_t o = e.edge;
    int32_t start = e.taper;
    const int32_t top = std::max(std::min(filter->half, o), 0);
    float s;
    if (p.hard_edge & 1) {
        s = kHardSlope;
        start = o;
    } else {
        s = 1.0f / (static_cast<float>(o - start) + 0.00001f);
    }

    bool ramp = true;
    float g = 1.0f;
    if (start < 1) {
        const float dc_gain = 1.0f + static_cast<float>(start) * s;
        filter->dc[0] *= dc_gain;
        filter->dc[1] *= dc_gain;
        if (top < 1) {
            ramp = false;
        } else if (start < 0) {
            g = dc_gain;
        }
        start = 0;
    } else {
        // Everything below the taper belongs to the band step. An edge far above
        // the rate can put the taper start beyond bin N; zero_bins stays inside
        // the spectrum.
        zero_bins(block, n, 0, start - 1);
        zero_bins(block, n, n - start + 1, n);
    }
    if (ramp) {
        for (int32_t k = start; k < top; k++) {
            scale_pair(block, n, k, 1.0f - g);
            g -= s;
        }
    }
    inverse_block(filter, block);
}

}  // namespace SpectralGainStep

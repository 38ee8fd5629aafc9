#include "modules/dynamics/linear_band_split.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dsp/fft/real_fft.h"
#include "dsp/filters/windows.h"

namespace {

constexpr int32_t kMinLog2 = 6;

float* zeroed(int32_t n) {
    float* p = new (std::nothrow) float[static_cast<size_t>(n)];
    if (p) std::fill(p, p + n, 0.0f);
    return p;
}

// spectrum x shape -> out, on a transform of m points whose bins lie at 1/f
// of the spacing of the shape's (the weights in between are interpolated
// linearly). Layout of RealFftSetup: [0] DC, [1] Nyquist, then pairs.
void shape_spectrum(const float* spectrum, const float* shape, int32_t m, int32_t f, float* out) {
    const int32_t half = m / 2;
    const float step = 1.0f / static_cast<float>(f);
    out[0] = spectrum[0] * shape[0];
    out[1] = spectrum[1] * shape[half / f];
    for (int32_t k = 1; k < half; k++) {
        const int32_t j = k / f, r = k - j * f;
        const float w = r ? shape[j] + (shape[j + 1] - shape[j]) * (static_cast<float>(r) * step) : shape[j];
        out[2 * k] = spectrum[2 * k] * w;
        out[2 * k + 1] = spectrum[2 * k + 1] * w;
    }
}

}  // namespace

LinearBandSplit::~LinearBandSplit() {
    RealFftSetup::Destroy(setup);
    for (Channel& c : ch) {
        delete[] c.history;
        delete[] c.tail;
        delete[] c.signal;
        delete[] c.missing;
        delete[] c.work;
        delete[] c.fft_work;
    }
    delete[] window;
    delete[] inverse;
    delete[] missing_weight;
    delete[] overlap_weight;
}

bool LinearBandSplit::Allocate() {
    if (window) return true;
    for (Channel& c : ch) {
        c.history = zeroed(kMaxBlock);
        c.tail = zeroed(kMaxBlock);
        c.signal = zeroed(kMaxSpan + 2);
        c.missing = zeroed(kMaxSpan + 2);
        c.work = zeroed(kMaxSpan + 2);
        c.fft_work = zeroed(kMaxSpan);
        if (!c.history || !c.tail || !c.signal || !c.missing || !c.work || !c.fft_work) return false;
    }
    inverse = zeroed(kMaxBlock);
    missing_weight = zeroed(kMaxBlock);
    overlap_weight = zeroed(kMaxBlock);
    window = zeroed(2 * kMaxBlock);  // b, then H1 while a framing is built
    return inverse && missing_weight && overlap_weight && window;
}

void LinearBandSplit::Reset() {
    for (Channel& c : ch) c.seen = c.correct = false;
}

bool LinearBandSplit::Frame(int32_t n, int32_t overlap) {
    if (n == length && overlap == overlap_len) return ready;
    length = n;
    overlap_len = overlap;
    ready = false;
    Reset();
    if (!window || n < (1 << kMinLog2) || n > kMaxBlock || (n & (n - 1)) != 0) return false;
    if (overlap < 2 || overlap > n / 2) return false;
    if (!setup || setup->length != kSpanFactor * n) {
        // A new block length is a new framing, set once, not per block.
        RealFftSetup::Destroy(setup);
        setup = RealFftSetup::Create(kSpanFactor * n);
        if (!setup) return false;
    }
    hop = n - overlap;
    lead = n / 2;
    span = kSpanFactor * n;
    float* b = window;
    float* h1 = window + kMaxBlock;
    window_hann_edge(b, n, overlap);
    make_overlap_window(h1, n, overlap);
    normalize_hop_sum(h1, n, hop);
    // The analysis taper a: 1 up to the falling edge (the overlap-add head and
    // the flat part carry the stream itself), b / max(b, beta) on it.
    const auto taper = [&](int32_t t) { return t < hop ? 1.0f : b[t] / std::max(b[t], kTaperFloor); };
    for (int32_t t = 0; t < n; t++) {
        inverse[t] = t < hop ? 1.0f : 1.0f / std::max(b[t], kTaperFloor);
        if (t < overlap) {
            missing_weight[t] = 1.0f - taper(t + hop);
            const float w = b[t] * h1[t + hop] / std::max(h1[t], 1e-20f);
            overlap_weight[t] = std::min(w, kOverlapWeightCap);
        } else {
            missing_weight[t] = 1.0f;
            overlap_weight[t] = 0.0f;
        }
    }
    ready = true;
    return true;
}

void LinearBandSplit::Prepare(int32_t channel, const float* block) {
    Channel& c = ch[channel & 1];
    const int32_t n = length, e = lead;
    float* v = c.work;
    if (c.seen) {
        std::memcpy(v, c.history, sizeof(float) * e);
    } else {
        std::fill(v, v + e, 0.0f);
    }
    float* x = v + e;
    for (int32_t t = 0; t < overlap_len; t++) x[t] = block[t] + (c.seen ? c.tail[t] : 0.0f);
    for (int32_t t = overlap_len; t < n; t++) x[t] = block[t] * inverse[t];
    std::fill(v + e + n, v + span, 0.0f);
    RealFftSetup::Forward(setup, v, c.signal, c.fft_work);
    // The next block's history: the stream up to its start, which lies within
    // this block's head and flat part (lead <= hop).
    std::memcpy(c.history, x + hop - e, sizeof(float) * e);
    c.correct = c.seen;
    if (c.correct) {
        std::fill(v, v + e, 0.0f);
        for (int32_t t = 0; t < n; t++) x[t] *= missing_weight[t];
        RealFftSetup::Forward(setup, v, c.missing, c.fft_work);
    }
    std::memcpy(c.tail, block + hop, sizeof(float) * overlap_len);
    c.seen = true;
}

void LinearBandSplit::Band(int32_t channel, const float* shape, float* out) const {
    const Channel& c = ch[channel & 1];
    const int32_t n = length, e = lead;
    const float scale = 1.0f / static_cast<float>(span);
    float* w = c.work;
    shape_spectrum(c.signal, shape, span, kSpanFactor, w);
    RealFftSetup::Inverse(setup, w, w, c.fft_work);
    for (int32_t t = 0; t < n; t++) out[t] = window[t] * w[e + t] * scale;
    if (!c.correct) return;
    shape_spectrum(c.missing, shape, span, kSpanFactor, w);
    RealFftSetup::Inverse(setup, w, w, c.fft_work);
    for (int32_t t = 0; t < overlap_len; t++) out[t] += overlap_weight[t] * w[e + t] * scale;
}

#include "modules/restoration/delossifier.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"

namespace {

constexpr int32_t kFrameLog2 = 8;  // the sub-frames' FFT, 256 points
constexpr int32_t kRing = Delossifier::kHistory;
constexpr int32_t kWin = Delossifier::kWindow;
// Where a block's sub-frames start and its output is cut, behind the ring's
// write position.
constexpr int32_t kAnalysisLag = 4608;
constexpr int32_t kOutputLag = 2880;

inline float at(const float* window, int32_t i) { return window ? window[i] : 1.0f; }

// A real FFT of the sub-frame in place, the Nyquist value moved from position
// 1 to position 256 and positions 1 and 257 cleared; and back.
void frame_forward(float* x) {
    RealFftSetup::Forward(fft_setups[kFrameLog2], x, x, nullptr);
    x[kWin] = x[1];
    x[1] = 0.0f;
    x[kWin + 1] = 0.0f;
}
void frame_inverse(float* x) {
    x[1] = x[kWin];
    RealFftSetup::Inverse(fft_setups[kFrameLog2], x, x, nullptr);
}

// Visits `count` consecutive positions of a ring of `ring` floats from `start`
// (any value: taken modulo the ring) as at most two contiguous runs, so the
// per-sample loops carry no division: f(ring position, offset from start).
template <class F>
inline void for_ring(int32_t start, int32_t count, int32_t ring, F&& f) {
    start %= ring;
    if (start < 0) start += ring;
    const int32_t first = std::min(count, ring - start);
    for (int32_t i = 0; i < first; i++) f(start + i, i);
    for (int32_t i = first; i < count; i++) f(i - first, i);
}

}  // namespace

int32_t delossifier_subframes(int32_t length) { return (length + 3201) / 128; }

void delossifier_gain_table(const float (*E)[16], int32_t K, float strength, float (*G)[16]) {
    constexpr int32_t kBands = Delossifier::kBands;
    // Start values.
    for (int32_t k = 0; k < K; k++)
        for (int32_t b = 0; b < kBands; b++) G[k][b] = (k >= 9 && k < K - 8) ? 1.0f : 0.0f;
    // Pre-onset attenuation.
    if (K >= 28) {
        for (int32_t k = 0; k <= K - 28; k++) {
            for (int32_t b = 3; b < kBands; b++) {
                const float Q = std::max(E[k + 18][b], E[k + 19][b]);
                float R = E[k + 21][b] / E[k + 18][b];
                for (int32_t j = 22; j <= 26; j++) R = std::max(R, E[k + j][b] / Q);
                float Z = 1.0f;
                for (int32_t j = 0; j <= 8; j++) Z = std::max(Z, E[k + j][b]);
                float g = 1.0f;
                if (R >= 0.0f) {  // false for NaN
                    const float x = (E[k + 18][b] / Z - 1.0f) * 0.25f * (E[k + 18][b] / E[k + 15][b] - 1.0f) *
                                    std::min(3.0f / R, 1.0f);
                    g = 1.0f / (std::max(x, 0.0f) + 1.0f);
                }
                for (int32_t j = k + 9; j <= k + 17; j++) G[j][b] = std::min(G[j][b], g);
            }
            for (int32_t j = k + 9; j <= k + 17; j++)
                for (int32_t b = 0; b < 3; b++) G[j][b] = 1.0f;
        }
    }
    // Onset marks and the rise test.
    if (K >= 19) {
        static constexpr float kMark[10] = {1.0f,        0.9f,        0.8f,        0.7f, 0.6f, 0.5f,
                                            0.39999998f, 0.30000001f, 0.19999999f, 0.099999964f};
        for (int32_t b = 0; b < kBands; b++) {
            float O = 0.0f;
            for (int32_t k = 4; k <= K - 5; k++) {
                const float r = std::max(E[k][b], E[k + 1][b]) / std::max({E[k - 4][b], E[k - 3][b], E[k - 2][b]});
                O = std::max(O, r);
            }
            if (O > 0.0f) {
                for (int32_t k = 10; k <= K - 9; k++) {
                    const float e = std::max(E[k][b], E[k - 1][b]) / E[k - 3][b];
                    const float q = (2.0f / O) * e;
                    if (q >= 1.0f) {
                        const float d = (q - 1.0f) * e;
                        for (int32_t j = 0; j < 10; j++) {
                            float& g = G[k - 1 + j][b];
                            g = std::min(g + kMark[j] * d, 1.0f);
                        }
                    }
                }
            }
            for (int32_t k = 9; k <= K - 10; k++) {
                float A = 1.0f, B = 1.0f;
                for (int32_t j = 1; j <= 9; j++) A += E[k - j][b];
                for (int32_t j = 0; j <= 8; j++) B += E[k + j][b];
                const float p = B / A;
                const float w = p > 3.0f ? 1.0f : std::max(p - 2.0f, 0.0f);
                G[k][b] = 1.0f - (1.0f - G[k][b]) * w;
            }
        }
    }
    // Across bands.
    static constexpr float kTaps[7] = {0.0675f, 0.125f, 0.25f, 1.0f, 0.25f, 0.125f, 0.0675f};
    static constexpr float kNorm[10] = {0.0f,       0.0f,       0.0f,       0.5908419f, 0.5502063f,
                                        0.5305040f, 0.5305040f, 0.5502063f, 0.5908419f, 0.6932409f};
    for (int32_t k = 0; k < K; k++) {
        float row[kBands];
        std::copy(G[k], G[k] + kBands, row);
        for (int32_t b = 3; b < kBands; b++) {
            float sum = 0.0f;
            for (int32_t o = -3; o <= 3; o++) {
                const int32_t j = b + o;
                if (j >= 2 && j < kBands) sum += kTaps[o + 3] * row[j];
            }
            G[k][b] = sum * kNorm[b];
        }
    }
    // Floor.
    if (K >= 28) {
        const float s = std::max(strength, 1.0f);
        for (int32_t w = 0; w <= K - 28; w++) {
            for (int32_t b = 0; b < kBands; b++) {
                float m = 0.0f;
                for (int32_t j = 0; j <= 8; j++) m += E[w + j][b];
                m *= 0.11111111f;
                for (int32_t j = w + 9; j <= w + 17; j++) G[j][b] = std::max(G[j][b], std::min(m / (s * E[j][b]), 1.0f));
            }
        }
    }
}

Delossifier::Delossifier() {
    const float step = 0.012271847f;  // pi / 256 in single precision
    for (int32_t i = 0; i < kWindow; i++) window_[i] = std::sin(static_cast<float>(i) * step);
    std::memset(work_rows_, 0, sizeof work_rows_);
    Restart();
    started_ = false;
}

bool Delossifier::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t n = spec.length;
    if (n <= 0 || n > kMaxPassLength || delossifier_subframes(n) > kMaxSubFrames) return false;
    if (kFrameLog2 < kFftSetupFirstLog2 || kFrameLog2 > kFftSetupLastLog2 || !fft_setups[kFrameLog2]) return false;
    length_ = n;
    subframes_ = delossifier_subframes(n);
    overlap_ = std::clamp(spec.overlap, 0, n);
    half_overlapped_ = 2 * spec.overlap > spec.length;
    return true;
}

// Empty rings and work rows, both write positions at the start.
void Delossifier::Restart() {
    started_ = true;
    std::memset(history_, 0, sizeof history_);
    std::memset(work_rows_, 0, sizeof work_rows_);
    std::memset(output_ring_, 0, sizeof output_ring_);
    write_pos_[0] = write_pos_[1] = 0;
}

void Delossifier::FeedInputRing(int32_t c, const float* x, const float* const* windows) {
    const int32_t N = length_;
    const int32_t L = overlap_;
    const int32_t H = N - L;
    const int32_t M = std::max(L, H);
    const float* w = windows ? windows[5] : nullptr;
    const float* z = windows ? windows[6] : nullptr;
    const float* v = windows ? windows[22] : nullptr;
    float* ring = history_[c];
    const int32_t s = write_pos_[c];
    if (half_overlapped_) {
        float* t = work_rows_[c];
        for (int32_t i = 0; i < N; i++) t[i] = x[i] * at(w, i) + (i < M && i + H < N ? t[i + H] : 0.0f);
        for_ring(s, N, kRing, [&](int32_t p, int32_t i) { ring[p] = at(v, i) * t[i]; });
    } else {
        // The tail a block leaves (from H on) is held as z x, the block's
        // own estimate of the steady signal; the next block completes it
        // with the tail's share w x, so the held value is multiplied by
        // w / z. Any other factor leaves the rebuilt stream swelling and
        // fading by the same fraction in every block (on a steady tone a
        // line at the block rate, whatever the gains).
        for_ring(s, N, kRing, [&](int32_t p, int32_t i) {
            float& r = ring[p];
            if (i < L) r = at(w, i) * x[i] + at(w, H + i) / at(z, H + i) * r;
            else if (i < H) r = x[i];
            else r = at(z, i) * x[i];
        });
    }
    write_pos_[c] = (s + H) % kRing;
}

void Delossifier::ProcessSubFrames(int32_t c, int32_t start) {
    const int32_t K = subframes_;
    const float* ring = history_[c];
    float* X = frame_;
    // Band levels of the sub-frames.
    constexpr size_t kSpectrumBytes = (kWin + 2) * sizeof(float);  // 129 bins
    for (int32_t sub = 0; sub < K; sub++) {
        for_ring(start + 128 * sub, kWin, kRing, [&](int32_t p, int32_t i) { X[i] = ring[p] * window_[i]; });
        frame_forward(X);
        std::memcpy(sub_spectra_[sub], X, kSpectrumBytes);
        for (int32_t b = 0; b < kBands; b++) {
            float sum = 1.0f;
            for (int32_t j = 10 * b; j < 10 * b + 10; j++) sum += std::hypot(X[2 * j], X[2 * j + 1]);
            band_level_[sub][b] = sum;
        }
    }
    delossifier_gain_table(band_level_, K, params_.record.strength, band_gain_);
    // Synthesis.
    const bool difference = params_.difference & 1;
    for (int32_t sub = 0; sub < K; sub++) {
        std::memcpy(X, sub_spectra_[sub], kSpectrumBytes);
        const float* g = band_gain_[sub];
        for (int32_t j = 0; j <= 128; j++) {
            float gain;
            if (j < 100) {
                const int32_t b = j / 10;
                const int32_t r = j % 10;
                const float next = b < 9 ? g[b + 1] : g[b];
                gain = (static_cast<float>(10 - r) * g[b] + static_cast<float>(r) * next) * 0.1f;
            } else {
                gain = g[9];
            }
            if (difference) gain = 1.0f - gain;
            X[2 * j] *= gain;
            X[2 * j + 1] *= gain;
        }
        frame_inverse(X);
        constexpr float kScale = 1.0f / 256.0f;
        for_ring(start + 128 * sub, kWin, kRing, [&](int32_t p, int32_t i) {
            const float y = X[i] * kScale * window_[i];
            output_ring_[p] = i < 128 ? output_ring_[p] + y : y;
        });
    }
}

void Delossifier::Process(StereoBlock& block) {
    if (length_ <= 0 || block.length() != length_) return;
    if (!started_) Restart();
    const float* const* windows = block.services().windows;
    const float* out_window = windows ? windows[4] : nullptr;
    const bool left_only = params_.record.preringing_killer_left_only & 1;
    const int32_t channels = block.channels();
    for (int32_t k = 0; k < channels; k++) {
        const int32_t c = (block.order() & 1) ? channels - 1 - k : k;
        float* x = block.channel(c);
        const int32_t s = write_pos_[c];
        FeedInputRing(c, x, windows);
        const int32_t start = ((s - kAnalysisLag) % kRing + kRing) % kRing;
        if (left_only && c == 1) {
            // Channel 1 passes unprocessed, delayed like channel 0.
            const float* ring = history_[c];
            for_ring(start, length_ + kAnalysisLag, kRing, [&](int32_t p, int32_t) { output_ring_[p] = ring[p]; });
        } else {
            ProcessSubFrames(c, start);
        }
        // The block, cut out of the output ring.
        const int32_t o0 = ((s - kOutputLag) % kRing + kRing) % kRing;
        for_ring(o0, length_, kRing, [&](int32_t p, int32_t i) { x[i] = output_ring_[p] * at(out_window, i); });
    }
}

#include "modules/bass/biyf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

// Unit weights for blocks without a window record.
struct UnitWeights {
    float w[kBlockChannelStride];
    UnitWeights() { std::fill(w, w + kBlockChannelStride, 1.0f); }
};
const UnitWeights kUnit;

// Envelopes below this are taken as 0, so that long silence neither runs
// through denormals nor leaves 0 / 0 in the limit.
constexpr float kEnvelopeFloor = 1.0e-30f;

inline float envelope_step(float magnitude, float decayed) {
    const float e = std::max(magnitude, decayed);
    return (e < kEnvelopeFloor) ? 0.0f : e;
}

// Share of the band envelope that the rumble below the voice range allows:
// min(lambda a_v / a_w, 1); 0 when the band is silent.
inline float rumble_share(float lambda, float a_v, float a_w) {
    if (!(a_w > 0.0f)) return 0.0f;
    const float r = lambda * a_v / a_w;
    return (r < 1.0f) ? r : 1.0f;
}

// Transforms of one channel row of N floats (N + 2 with the Nyquist bin moved).
struct RowFft {
    const RealFftSetup* setup;
    float* work;
    int32_t n;

    void Forward(const float* in, float* spec) const {
        RealFftSetup::Forward(setup, in, spec, work);
        spec[n] = spec[1];
        spec[1] = 0.0f;
        spec[n + 1] = 0.0f;
    }
    void Inverse(float* spec) const {
        spec[1] = spec[n];
        RealFftSetup::Inverse(setup, spec, spec, work);
        const float scale = 1.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n; i++) spec[i] *= scale;
    }
};

// Bins start .. last multiplied by factor x ratio^(k - start).
void apply_ramp(float* spec, int32_t start, int32_t last, double factor, double ratio) {
    double f = factor;
    for (int32_t k = start; k <= last; k++) {
        spec[2 * k] = static_cast<float>(spec[2 * k] * f);
        spec[2 * k + 1] = static_cast<float>(spec[2 * k + 1] * f);
        f *= ratio;
    }
}

inline float bin_magnitude(const float* spec, int32_t k) {
    return std::sqrt(spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1]);
}

}  // namespace

BiyfBand::BiyfBand(BiyfBandSettings* s) : settings(s) {
    SetSizeFields(12);
    rate = 0.0f;
    clear_untouched_tables(band_tail, voice_tail, limit);
    ResetFields();
}

void BiyfBand::Reset() {
    ResetFields();
    std::memset(band_tail, 0, sizeof band_tail);
    std::memset(voice_tail, 0, sizeof voice_tail);
}

void BiyfBand::ResetFields() {
    DspModule::Reset();
    for (int c = 0; c < 2; c++) {
        bass_envelope[c] = 1.0f;
        voice_envelope[c] = 1.0f;
        level[c] = 0.0f;
        level_restart[c] = 0;
    }
    voice_effect = 0.0f;
    voice_presence = 0.0f;
}

void BiyfBand::Process(const FftBufferPair* fft_buffers, const BlockFormat& block,
                       const float* channels, float* output, int32_t channel_count,
                       uint8_t* order_toggle) {
    if (output == nullptr || channels == nullptr) return;
    channel_count = std::clamp(channel_count, 0, 2);
    const int32_t log2n = block.log2_size;
    const bool size_ok = log2n >= kFftSetupFirstLog2 && log2n <= kMaxLog2 &&
                         fft_setups[log2n] != nullptr;
    const int32_t n_clear = size_ok ? (1 << log2n) : kBlockChannelStride;
    auto clear_rows = [&]() {
        for (int32_t c = 0; c < channel_count; c++) {
            std::memset(output + c * kBlockChannelStride, 0, sizeof(float) * n_clear);
        }
    };
    if (!size_ok || settings == nullptr || !(block.rate > 0.0f) || block.pool == nullptr) {
        clear_rows();
        return;
    }
    if (fft_buffers != nullptr) AttachFftBuffers(fft_buffers);
    if (log2n != log2_size) SetSizeFields(log2n);
    rate = block.rate;
    const int32_t n = size;

    // Window tables: W4 envelope, W5 analysis, W6 overlap end, W24 continuation.
    const float* w[4] = {kUnit.w, kUnit.w, kUnit.w, kUnit.w};
    if (const auto* analyzer = static_cast<const BlockAnalyzer*>(block.analyzer)) {
        if (analyzer->cachedLength >= n && analyzer->Window(4) != nullptr) {
            w[0] = analyzer->Window(4);
            w[1] = analyzer->Window(5);
            w[2] = analyzer->Window(6);
            w[3] = analyzer->Window(24);
        }
    }
    double w4_energy = 0.0;
    for (int32_t j = 0; j < n; j++) w4_energy += static_cast<double>(w[0][j]) * w[0][j];

    ScratchPool* pool = block.pool;
    float* a = claim_ss(pool, "biyf_band");
    float* b = (a != nullptr) ? claim_ss(pool, "biyf_harmonics") : nullptr;
    if (b == nullptr) {
        if (a != nullptr) release_ss(pool, a);
        clear_rows();
        return;
    }

    const bool reverse = order_toggle != nullptr && (*order_toggle & 1);
    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = reverse ? channel_count - 1 - i : i;
        ProcessChannel(c, channels + c * kBlockChannelStride, output + c * kBlockChannelStride,
                       a + c * kBlockChannelStride, b + c * kBlockChannelStride, block, w,
                       static_cast<float>(w4_energy));
    }
    if (order_toggle != nullptr) *order_toggle ^= 1;

    release_ss(pool, b);
    release_ss(pool, a);
}

void BiyfBand::ProcessChannel(int32_t c, const float* x, float* out, float* s1, float* s2,
                              const BlockFormat& block, const float* const w[4],
                              float w4_energy) {
    const BiyfBandSettings& p = *settings;
    const int32_t n = size;
    const int32_t K = n / 2;
    const float r = std::max(rate, 1.0f);
    const RowFft fft{fft_setups[log2_size], fft_work, n};

    // Constants of the settings.
    const float pk = p.lowpass_freq * static_cast<float>(n) / r;
    const double kappa = static_cast<double>(p.drop_per_oct) * 0.025 / std::max(pk, 1.0f);
    const float u = std::clamp(pk * p.lpf_pre_filter, 0.0f, static_cast<float>(K - 1));
    const int32_t bu = static_cast<int32_t>(u) + 1;
    const double ramp1 = std::pow(10.0, -(kappa / 2.0) * (bu - u));
    const double ratio1 = std::pow(10.0, -kappa / 2.0);
    const int32_t bp = std::clamp(static_cast<int32_t>(std::max(pk, 0.0f)) + 1, 1, K + 1);
    const double ramp2 = std::pow(10.0, -kappa * (bp - pk));
    const double ratio2 = std::pow(10.0, -kappa);
    const int32_t v = std::clamp(
        static_cast<int32_t>(std::max(p.voice_start_freq * static_cast<float>(n) / r, 0.0f)) + 1, 1,
        K + 1);
    const float delta = std::pow(0.9995f, 44100.0f / r);
    const float g = p.volume * p.quick * (1.0f - voice_presence * voice_effect);
    const float rho = p.prering_clip_level;
    const float lambda = p.lows_vs_voice_multiplier;

    // 1. Band signal s1.
    fft.Forward(x, s1);
    apply_ramp(s1, bu, K, ramp1, ratio1);
    fft.Inverse(s1);
    // 2. Voice-band signal s2: bin v at half amplitude, nothing above it.
    fft.Forward(x, s2);
    if (v <= K) {
        s2[2 * v] *= 0.5f;
        s2[2 * v + 1] *= 0.5f;
        std::memset(s2 + 2 * (v + 1), 0, sizeof(float) * 2 * std::max(K - v, 0));
    }
    fft.Inverse(s2);

    // 3. Envelopes and the limit E.
    const float* w4 = w[0];
    const float* w5 = w[1];
    const float* w6 = w[2];
    const float* w24 = w[3];
    float* t1 = band_tail[c];
    float* t2 = voice_tail[c];
    float* E = limit;
    float aw = bass_envelope[c];
    float av = voice_envelope[c];
    const int32_t len = (block.length > 0 && block.length <= n) ? block.length : n;
    const int32_t O = std::clamp(block.overlap, 0, len - 1);
    const int32_t H = len - O;
    auto follow = [&](float m1, float m2) {
        aw = envelope_step(m1, delta * aw);
        av = envelope_step(m2, delta * av);
        const float gm = rumble_share(lambda, av, aw);
        return aw * gm * gm;
    };
    if (2 * O <= len) {
        for (int32_t j = 0; j < O; j++) {
            const float c1 = t1[H + j] + s1[j] * w5[j];
            const float c2 = t2[H + j] + s2[j] * w5[j];
            E[j] = rho * w4[j] * follow(std::fabs(c1), std::fabs(c2));
        }
        for (int32_t j = O; j < H; j++) E[j] = rho * follow(std::fabs(s1[j]), std::fabs(s2[j]));
        for (int32_t j = H; j < n; j++) {
            E[j] = rho * w4[j] * follow(std::fabs(s1[j] * w6[j]), std::fabs(s2[j] * w6[j]));
            t1[j] = s1[j] * w5[j];
            t2[j] = s2[j] * w5[j];
        }
    } else {
        // More than half overlap: the continued samples become the new tails
        // (t[H + j] is read before position H + j is written).
        const int32_t m = std::max(H, O);
        for (int32_t j = 0; j < m; j++) {
            const float c1 = s1[j] * w5[j] + t1[H + j];
            const float c2 = s2[j] * w5[j] + t2[H + j];
            t1[j] = c1;
            t2[j] = c2;
            E[j] = rho * w4[j] * follow(std::fabs(c1 * w24[j]), std::fabs(c2 * w24[j]));
        }
        for (int32_t j = m; j < n; j++) {
            t1[j] = s1[j] * w5[j];
            t2[j] = s2[j] * w5[j];
            E[j] = rho * w4[j] * follow(std::fabs(t1[j] * w24[j]), std::fabs(t2[j] * w24[j]));
        }
    }
    bass_envelope[c] = aw;
    voice_envelope[c] = av;

    // 4. Harmonics: signed square of the band.
    float* h = s2;
    for (int32_t j = 0; j < n; j++) h[j] = s1[j] * std::fabs(s1[j]);
    // 5. The same low-pass ramp on the harmonics and on the band.
    fft.Forward(h, h);
    apply_ramp(h, bp, K, ramp2, ratio2);
    fft.Inverse(h);
    fft.Forward(s1, s1);
    apply_ramp(s1, bp, K, ramp2, ratio2);
    fft.Inverse(s1);

    // 6. Soft limit, and the difference to the band held within +-E.
    // 7. The generated part d and its level.
    double d_energy = 0.0;
    float* d = h;
    for (int32_t j = 0; j < n; j++) {
        const float soft = h[j] / std::sqrt(std::fabs(h[j]) + 1.0f);
        const float diff = std::clamp(soft - s1[j], -E[j], E[j]);
        d[j] = diff;
        d_energy += static_cast<double>(diff) * diff;
    }
    const float l = g * (1.0f / 32768.0f) *
                    static_cast<float>(std::sqrt((1.0 + d_energy) / std::max(w4_energy, 1.0e-30f)));
    level[c] = level_restart[c] ? l : std::max(level[c], l);
    level_restart[c] = 0;
    meter.Note(c, l, -1.0f);

    // 8. Masking against the input's spectrum.
    const float cd = p.drop_steepness;
    if (cd > 0.0f) {
        float* X = s1;  // the band is no longer needed
        fft.Forward(x, X);
        fft.Forward(d, d);
        // The mask starts from 0 (the array held the limit until now).
        const int32_t last_i = std::min(2 * bu - 1, K);
        float* M = E;
        std::fill(M, M + last_i + 1, 0.0f);
        const float e = 1.575f * cd;
        for (int32_t i = 0; i <= last_i; i++) {
            const float A = bin_magnitude(X, i);
            const int32_t top = std::min(i, bu);
            if (top >= 2) {
                const float inv_i = 1.0f / static_cast<float>(i);
                for (int32_t k = 1; k < top; k++) {
                    M[k] = std::max(M[k], A * std::pow(static_cast<float>(k) * inv_i, e));
                }
            }
            M[i] = std::max(M[i], A);
        }
        const int32_t last_k = std::min(static_cast<int32_t>(u), last_i);
        for (int32_t k = 0; k <= last_k; k++) {
            const float f = std::min(1.8f * M[k] / (bin_magnitude(d, k) + 1.0e-4f), 1.0f);
            d[2 * k] *= f;
            d[2 * k + 1] *= f;
        }
        fft.Inverse(d);
    }

    // 9. Output row.
    for (int32_t j = 0; j < n; j++) out[j] = d[j] * g;
}

Biyf::Biyf(BiyfSettings* s) : settings(s) {
    // DspModule's new reports a failed allocation and yields null.
    if (s != nullptr) {
        band1 = new BiyfBand(&s->band1);
        band2 = new BiyfBand(&s->band2);
    }
    // The bands are new, as their Reset would leave them: resetting them
    // again would write their cleared tails.
    DspModule::Reset();
}

Biyf::~Biyf() {
    delete band1;
    delete band2;
    band1 = nullptr;
    band2 = nullptr;
}

void Biyf::Reset() {
    DspModule::Reset();
    if (band1 != nullptr) band1->Reset();
    if (band2 != nullptr) band2->Reset();
}

void BiyfBand::ReportMeters(MeterSink& sink, int32_t band) { sink.PeakHolds("true_bass", band, &meter); }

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

// What the settings make of a band for the block size N and the rate.
struct BiyfBand::Plan {
    int32_t n = 0;
    int32_t half = 0;              // K = N / 2
    float upper = 0.0f;            // u: the band's look-up edge (bins)
    int32_t upper_bin = 0;         // b_u, the first bin of the band's ramp
    double band_ramp = 0.0;        // the band ramp's first factor
    double band_ratio = 0.0;       // and its ratio from bin to bin
    int32_t peak_bin = 0;          // b_p, the first bin of the low-pass ramp
    double lowpass_ramp = 0.0;
    double lowpass_ratio = 0.0;
    int32_t voice_bin = 0;         // v, the voice band's top bin (at half amplitude)
    float decay = 0.0f;            // delta, the envelopes' fall per sample
    float gain = 0.0f;             // g
    float clip_level = 0.0f;       // rho
    float rumble_factor = 0.0f;    // lambda
};

namespace {

BiyfBand::Plan band_plan(const BiyfBandSettings& p, int32_t n, float sample_rate, float voice_presence,
                         float voice_effect) {
    BiyfBand::Plan plan;
    const int32_t K = n / 2;
    const float r = std::max(sample_rate, 1.0f);
    const float pk = p.lowpass_freq * static_cast<float>(n) / r;
    const double kappa = static_cast<double>(p.drop_per_oct) * 0.025 / std::max(pk, 1.0f);
    plan.n = n;
    plan.half = K;
    plan.upper = std::clamp(pk * p.lpf_pre_filter, 0.0f, static_cast<float>(K - 1));
    plan.upper_bin = static_cast<int32_t>(plan.upper) + 1;
    plan.band_ramp = std::pow(10.0, -(kappa / 2.0) * (plan.upper_bin - plan.upper));
    plan.band_ratio = std::pow(10.0, -kappa / 2.0);
    plan.peak_bin = std::clamp(static_cast<int32_t>(std::max(pk, 0.0f)) + 1, 1, K + 1);
    plan.lowpass_ramp = std::pow(10.0, -kappa * (plan.peak_bin - pk));
    plan.lowpass_ratio = std::pow(10.0, -kappa);
    plan.voice_bin = std::clamp(
        static_cast<int32_t>(std::max(p.voice_start_freq * static_cast<float>(n) / r, 0.0f)) + 1, 1,
        K + 1);
    plan.decay = std::pow(0.9995f, 44100.0f / r);
    plan.gain = p.volume * p.quick * (1.0f - voice_presence * voice_effect);
    plan.clip_level = p.prering_clip_level;
    plan.rumble_factor = p.lows_vs_voice_multiplier;
    return plan;
}

// Steps 1 and 2: the band signal (the input's spectrum ramped down above the
// band's edge) and the voice-band signal (bin v at half amplitude, nothing
// above it).
void split_bands(const float* x, float* band, float* voice, const BiyfBand::Plan& plan, const RowFft& fft) {
    const int32_t K = plan.half;
    fft.Forward(x, band);
    apply_ramp(band, plan.upper_bin, K, plan.band_ramp, plan.band_ratio);
    fft.Inverse(band);
    fft.Forward(x, voice);
    const int32_t v = plan.voice_bin;
    if (v <= K) {
        voice[2 * v] *= 0.5f;
        voice[2 * v + 1] *= 0.5f;
        std::memset(voice + 2 * (v + 1), 0, sizeof(float) * 2 * std::max(K - v, 0));
    }
    fft.Inverse(voice);
}

// Steps 4 and 5: the harmonics (the signed square of the band) into `voice`,
// and the same low-pass ramp on the harmonics and on the band.
void make_harmonics(float* band, float* harmonics, const BiyfBand::Plan& plan, const RowFft& fft) {
    const int32_t n = plan.n;
    for (int32_t j = 0; j < n; j++) harmonics[j] = band[j] * std::fabs(band[j]);
    fft.Forward(harmonics, harmonics);
    apply_ramp(harmonics, plan.peak_bin, plan.half, plan.lowpass_ramp, plan.lowpass_ratio);
    fft.Inverse(harmonics);
    fft.Forward(band, band);
    apply_ramp(band, plan.peak_bin, plan.half, plan.lowpass_ramp, plan.lowpass_ratio);
    fft.Inverse(band);
}

// Steps 6 and 7: the soft-limited harmonics less the band, held within +-E,
// in place of the harmonics; the energy of what is left.
double keep_within_limit(float* harmonics, const float* band, const float* limit, int32_t n) {
    double energy = 0.0;
    for (int32_t j = 0; j < n; j++) {
        const float soft = harmonics[j] / std::sqrt(std::fabs(harmonics[j]) + 1.0f);
        const float diff = std::clamp(soft - band[j], -limit[j], limit[j]);
        harmonics[j] = diff;
        energy += static_cast<double>(diff) * diff;
    }
    return energy;
}

}  // namespace

BiyfBand::BiyfBand(const BiyfBandSettings* s) : settings(s) {
    SetSizeFields(12);
    rate = 0.0f;
    clear_untouched_tables(band_tail, voice_tail, limit);
    ResetFields();
}

bool BiyfBand::Prepare(int32_t log2n, float sample_rate) {
    prepared_ = log2n >= kFftSetupFirstLog2 && log2n <= kMaxLog2 && fft_setups[log2n] != nullptr &&
                sample_rate > 0.0f;
    if (prepared_) SetSizeFields(log2n);
    rate = prepared_ ? sample_rate : 0.0f;
    return prepared_;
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

void BiyfBand::ClearRows(float* output, int32_t channel_count) const {
    const int32_t n = prepared_ ? size : kBlockChannelStride;
    for (int32_t c = 0; c < channel_count; c++) std::memset(output + c * kBlockChannelStride, 0, sizeof(float) * n);
}

void BiyfBand::Process(const FftBufferPair* fft_buffers, const BlockFormat& block,
                       const float* channels, float* output, int32_t channel_count,
                       uint8_t* order_toggle) {
    if (output == nullptr || channels == nullptr) return;
    channel_count = std::clamp(channel_count, 0, 2);
    if (!prepared_ || settings == nullptr || block.pool == nullptr) {
        ClearRows(output, channel_count);
        return;
    }
    if (fft_buffers != nullptr) AttachFftBuffers(fft_buffers);
    const int32_t n = size;

    Weights w{kUnit.w, kUnit.w, kUnit.w, kUnit.w};
    if (const auto* analyzer = static_cast<const BlockAnalyzer*>(block.analyzer)) {
        if (analyzer->cachedLength >= n && analyzer->Window(4) != nullptr) {
            w = Weights{analyzer->Window(4), analyzer->Window(5), analyzer->Window(6), analyzer->Window(24)};
        }
    }
    double envelope_energy = 0.0;
    for (int32_t j = 0; j < n; j++) envelope_energy += static_cast<double>(w.envelope[j]) * w.envelope[j];

    ScratchPool* pool = block.pool;
    float* band = claim_ss(pool, "biyf_band");
    float* harmonics = (band != nullptr) ? claim_ss(pool, "biyf_harmonics") : nullptr;
    if (harmonics == nullptr) {
        if (band != nullptr) release_ss(pool, band);
        ClearRows(output, channel_count);
        return;
    }

    const bool reverse = order_toggle != nullptr && (*order_toggle & 1);
    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = reverse ? channel_count - 1 - i : i;
        ProcessChannel(c, channels + c * kBlockChannelStride, output + c * kBlockChannelStride,
                       band + c * kBlockChannelStride, harmonics + c * kBlockChannelStride, block, w,
                       static_cast<float>(envelope_energy));
    }
    if (order_toggle != nullptr) *order_toggle ^= 1;

    release_ss(pool, harmonics);
    release_ss(pool, band);
}

void BiyfBand::ProcessChannel(int32_t c, const float* x, float* out, float* s1, float* s2,
                              const BlockFormat& block, const Weights& w, float w4_energy) {
    const Plan plan = band_plan(*settings, size, std::max(rate, 1.0f), voice_presence, voice_effect);
    const int32_t n = plan.n;
    const RowFft fft{fft_setups[log2_size], fft_work, n};

    split_bands(x, s1, s2, plan, fft);
    FollowLimit(c, s1, s2, block, w, plan);
    float* d = s2;
    make_harmonics(s1, d, plan, fft);
    const double d_energy = keep_within_limit(d, s1, limit, n);
    const float g = plan.gain;
    const float l = g * (1.0f / 32768.0f) *
                    static_cast<float>(std::sqrt((1.0 + d_energy) / std::max(w4_energy, 1.0e-30f)));
    level[c] = level_restart[c] ? l : std::max(level[c], l);
    level_restart[c] = 0;
    meter.Note(c, l, -1.0f);

    // The band is no longer needed: its row takes the input's spectrum.
    if (settings->drop_steepness > 0.0f) MaskAgainstInput(x, d, s1, plan, fft.setup);
    for (int32_t j = 0; j < n; j++) out[j] = d[j] * g;
}

void BiyfBand::FollowLimit(int32_t c, const float* s1, const float* s2, const BlockFormat& block,
                           const Weights& w, const Plan& plan) {
    const int32_t n = plan.n;
    const float* w4 = w.envelope;
    const float* w5 = w.analysis;
    const float* w6 = w.overlap_end;
    const float* w24 = w.continuation;
    float* t1 = band_tail[c];
    float* t2 = voice_tail[c];
    float* E = limit;
    float aw = bass_envelope[c];
    float av = voice_envelope[c];
    const float delta = plan.decay;
    const float rho = plan.clip_level;
    const float lambda = plan.rumble_factor;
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
}

void BiyfBand::MaskAgainstInput(const float* x, float* d, float* X, const Plan& plan, const RealFftSetup* setup) {
    const RowFft fft{setup, fft_work, plan.n};
    const int32_t bu = plan.upper_bin;
    fft.Forward(x, X);
    fft.Forward(d, d);
    // The mask starts from 0 (the array held the limit until now).
    const int32_t last_i = std::min(2 * bu - 1, plan.half);
    float* M = limit;
    std::fill(M, M + last_i + 1, 0.0f);
    const float e = 1.575f * settings->drop_steepness;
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
    const int32_t last_k = std::min(static_cast<int32_t>(plan.upper), last_i);
    for (int32_t k = 0; k <= last_k; k++) {
        const float f = std::min(1.8f * M[k] / (bin_magnitude(d, k) + 1.0e-4f), 1.0f);
        d[2 * k] *= f;
        d[2 * k + 1] *= f;
    }
    fft.Inverse(d);
}

// ---- the module of a slot ----

Biyf::Biyf() {
    // DspModule's new reports a failed allocation and yields null. The bands
    // are new, as their Reset would leave them.
    band1 = new BiyfBand(&params_.bands.band1);
    band2 = new BiyfBand(&params_.bands.band2);
}

Biyf::~Biyf() {
    delete band1;
    delete band2;
}

bool Biyf::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!Ready()) return false;
    format_ = BlockFormat{};
    format_.length = spec.length;
    format_.overlap = spec.overlap;
    format_.log2_size = spec.log2_size;
    format_.rate = spec.rate;
    const bool first = band1->Prepare(spec.log2_size, spec.rate);
    const bool second = band2->Prepare(spec.log2_size, spec.rate);
    return first && second;
}

void Biyf::SetParams(const Params& params) { params_ = params; }

void Biyf::Reset() {
    if (band1 != nullptr) band1->Reset();
    if (band2 != nullptr) band2->Reset();
}

void Biyf::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const int32_t channel_count = std::clamp(block.channels(), 0, 2);
    float* rows = block.channel(0);
    const bool on1 = Ready() && (params_.bands.band1.on & 1);
    const bool on2 = Ready() && (params_.bands.band2.on & 1);
    if (!on1 && !on2) return;
    if (services.fft == nullptr) {
        for (int32_t c = 0; c < channel_count; c++)
            std::memset(rows + c * kBlockChannelStride, 0, sizeof(float) * (size_t{1} << format_.log2_size));
        return;
    }
    format_.pool = services.pool;
    format_.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    for (BiyfBand* band : {band1, band2}) {
        band->voice_effect = params_.bands.voice_effect;
        band->voice_presence = params_.voice_presence;
    }
    uint8_t order = block.order();
    const uint8_t start_order = order;
    // The second band first, into a set of its own, while the rows still hold
    // the input; the first band then works in place.
    float* second = nullptr;
    if (on2 && on1) {
        second = services.pool ? claim_ss(services.pool, "biyf2") : nullptr;
        if (second) band2->Process(services.fft, format_, rows, second, channel_count, &order);
    } else if (on2) {
        band2->Process(services.fft, format_, rows, rows, channel_count, &order);
    }
    if (on1) band1->Process(services.fft, format_, rows, rows, channel_count, &order);
    if (second) {
        for (int32_t c = 0; c < channel_count; c++) {
            float* a = rows + c * kBlockChannelStride;
            const float* b = second + c * kBlockChannelStride;
            for (int32_t i = 0; i < block.length(); i++) a[i] += b[i];
        }
        release_ss(services.pool, second);
    }
    if (((order ^ start_order) & 1) != 0) block.FlipOrder();
}

void Biyf::ReportMeters(MeterSink& sink) const {
    if (!Ready()) return;
    if (params_.bands.band1.on & 1) sink.PeakHolds("true_bass", 0, &band1->meter);
    if (params_.bands.band2.on & 1) sink.PeakHolds("true_bass", 1, &band2->meter);
}

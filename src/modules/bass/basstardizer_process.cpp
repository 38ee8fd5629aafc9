// The block process of the Basstardizer and the Bassbraskizer.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"

#include "dsp/core/block_descriptor.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "modules/bass/basstardizer.h"
#include "runtime/scratch_pool.h"

using namespace basstardizer_detail;

namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kSixth = 0.16666667f;
constexpr int32_t kStride = kBlockChannelStride;

// Offsets inside the kept-spectrum set (spectrum Y, then the log tables) and
// the factor set (factors f, then the smoothed factors).
constexpr int32_t kLogYOffset = 4224;
// For N = 4096 the first table holds up to 2049 entries from 4224, ending at 6272, so it stays
// clear of this one.
constexpr int32_t kLogGOffset = 6304;
constexpr int32_t kSmoothOffset = 4224;

// Gains below this are taken as 0: long decays then neither run through
// denormals nor change the result.
constexpr float kTiny = 1.0e-30f;

// Unit weights for blocks without a matching window record.
struct UnitWeights {
    float w[kStride];
    UnitWeights() { std::fill(w, w + kStride, 1.0f); }
};
// Weighting with these ones leaves samples unchanged, so the process needs no separate path
// without windows.
const UnitWeights kUnit;

// Transforms of one row of N floats (N + 2 with the Nyquist value moved up).
struct RowFft {
    const RealFftSetup* setup;
    float* work;
    int32_t n;

    // Moves the Nyquist value from [1] to [n] and zeroes both imaginary slots, so that bins 0 ..
    // n/2 can all be handled as complex pairs. `spec` therefore needs n + 2 floats; it may be
    // `in`.
    void Forward(const float* in, float* spec) const {
        RealFftSetup::Forward(setup, in, spec, work);
        spec[n] = spec[1];
        spec[1] = 0.0f;
        spec[n + 1] = 0.0f;
    }
    // Packs the Nyquist value back into [1], replacing whatever bin 0 has there, then divides by n
    // so that Forward followed by Inverse returns the input level.
    void Inverse(float* spec) const {
        spec[1] = spec[n];
        RealFftSetup::Inverse(setup, spec, spec, work);
        scale(spec, n, 1.0f / static_cast<float>(n));
    }
};

inline float mag2(const float* X, int32_t k) { return X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]; }
inline float mag(const float* X, int32_t k) { return std::sqrt(mag2(X, k)); }
inline void scale_bin(float* X, int32_t k, float f) {
    X[2 * k] *= f;
    X[2 * k + 1] *= f;
}

// A stored level: 1.0 unless strictly inside (-4e27, 4e27), raised to -3.9e27.
inline float sane_level(float v) {
    // Written as a negated range test so that NaN, which fails every comparison, also becomes 1.0
    // and cannot stay in the follower from block to block.
    if (!(v > -4.0e27f && v < 4.0e27f)) return 1.0f;
    return std::max(v, -3.9e27f);
}

// Bins floor(corner) + 1 .. H times (t + 1) with t = (k - corner) x slope, or 0
// once t < -1.
void ramp_lowpass(float* X, int32_t H, float corner, float slope) {
    // Bins up to the corner keep their value. With corner 5.3 and slope -0.25, bin 6 is scaled by
    // 0.825, bin 9 by 0.075 and bin 10 by 0.
    const int32_t first = static_cast<int32_t>(corner) + 1;
    for (int32_t k = std::max(first, 0); k <= H; k++) {
        const float t = (static_cast<float>(k) - corner) * slope;
        scale_bin(X, k, (t >= -1.0f) ? t + 1.0f : 0.0f);
    }
}

}  // namespace

// Adds the row transform to the stored values for the length of one Process call, since the FFT
// work area comes with the block.
struct Basstardizer::Derived : BasstardizerDerived {
    RowFft fft;
};

bool Basstardizer::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t log2n = spec.log2_size;
    // The range test must come first, because log2n indexes fft_setups. A NaN rate fails the last
    // comparison and is refused too.
    prepared_ = log2n >= kMinLog2 && log2n <= kMaxLog2 && fft_setups[log2n] != nullptr && spec.rate > 0.0f;
    if (!prepared_) return false;
    fft_.SetSizeFields(log2n);
    fft_.rate = spec.rate;
    // The embedded core gets the same size and rate, as the clean-up transforms rows of the same N
    // with the core's work area.
    core.SetSizeFields(log2n);
    core.rate = fft_.rate;
    // Both ends of the block share the same overlap.
    format_ = BlockFormat{};
    format_.length = spec.length;
    format_.overlap = spec.overlap;
    format_.overlap2 = spec.overlap;
    format_.log2_size = log2n;
    format_.rate = spec.rate;
    format_.half_overlapped = (2 * spec.overlap > spec.length) ? 1 : 0;
    format_.hop = spec.length - spec.overlap;
    Derive();
    return true;
}

void Basstardizer::SetParams(const Params& params) {
    params_ = params;
    // Settings that arrive before Prepare are just stored; Prepare derives from them once size and
    // rate are known.
    if (prepared_) Derive();
}

void Basstardizer::Derive() {
    const BasstardizerSettings& st = params_.record;
    BasstardizerDerived v{};
    v.n = fft_.size;
    v.H = fft_.size / 2;
    v.fs = fft_.rate;
    const float n_f = static_cast<float>(v.n);
    const float H_f = static_cast<float>(v.H);

    // Milliseconds to samples, rounded to nearest: 10 ms at 48,000 Hz gives 480. The limit N keeps
    // it within one block.
    v.lookahead = std::clamp(static_cast<int32_t>(st.lookahead * (v.fs * 0.001f) + 0.5f), 0, v.n);
    v.hr = std::max(st.headroom, 0.01f);
    // Normalises the sine bend so that an envelope equal to the smoothed level passes with gain 1.
    // For hr = 1 this is 1 / sin(1), about 1.188.
    v.eta = 1.0f / std::max(v.hr * std::sin(std::clamp(1.0f / v.hr, -kHalfPi, kHalfPi)), 1e-10f);
    v.D = st.multiply_effect * st.bass_harmonics * 6.25f * st.headroom * st.headroom;
    const float bins_per_hz = n_f / std::max(v.fs, 1.0f);
    // The corners in bins, at most the top of the spectrum: a frequency a
    // settings file holds far above the audio band would index past it.
    v.a = std::min(std::max(bins_per_hz * st.lowpass_freq, 0.1f), H_f);
    v.b = std::min(std::max(bins_per_hz * st.output_lowpass_freq, 0.1f), H_f);
    // The lower limit of 1 keeps the reciprocal taken in the high-pass finite.
    v.hc = std::min(std::max(bins_per_hz * st.output_highpass_freq, 1.0f), H_f);

    // Per-bin decay of the adaptive low-pass and slope of the ramp low-pass.
    {
        const double r = std::max(std::pow(0.5, static_cast<double>(st.lowpass_slope * kSixth)), 1e-6);
        // Simplifies to r^(-1/a), so p is the gain lost over one bin near the corner. Slope 12
        // gives r = 0.25; with a = 10, u is about 1.149, p 0.851, q 0.898 and d -0.102.
        const double u = r * std::pow(r, -(static_cast<double>(v.a) + 1.0) / v.a);
        // Reached when the corner is so low that the slope falls by more than the whole gain
        // within one bin, and also for NaN. Slope -1 then ends the ramp within one bin of the
        // corner.
        if (!(u <= 2.0)) {
            v.p = 0.0f;
            v.q = 0.0f;
            v.d = -1.0f;
        } else {
            v.p = static_cast<float>(2.0 - u);
            const float cr = std::cbrt(v.p);
            v.q = cr * cr;
            v.d = v.q - 1.0f;
        }
        const double r2 =
            std::max(std::pow(0.5, static_cast<double>(st.output_lowpass_slope * kSixth)), 1e-6);
        const double u2 = r2 * std::pow(r2, -(static_cast<double>(v.b) + 1.0) / v.b);
        v.s = (u2 <= 2.0) ? static_cast<float>(1.0 - u2) : -1.0f;
    }
    // The corner lies midway between a and a(q + 1). With a = 10 and q = 0.898, c is 14.49 and m
    // is 14.
    v.c = std::min((v.a * (v.q + 1.0f) + v.a) * 0.5f, H_f);
    v.m = std::min(static_cast<int32_t>(v.c), v.H);
    {
        const float den = v.a * (v.q + 1.0f) - v.a;
        // Position of bin m on the line that falls from 1 at a to 0 at a(q + 1): (18.98 - 14) /
        // 8.98, about 0.55, in the same example. With q = 0 the line has no width and the gain is
        // 1.
        v.rho = (den == 0.0f)
                    ? 1.0f
                    : std::clamp((v.a * (v.q + 1.0f) - static_cast<float>(v.m)) / den, 0.0f, 1.0f);
    }
    derived_ = v;
}

void Basstardizer::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    // Level states, histories and meters exist for two channels, so no more than two are
    // processed.
    const int32_t channel_count = std::clamp(block.channels(), 0, 2);
    ScratchPool* pool = services.pool;
    if (!prepared_ || pool == nullptr || channel_count == 0) return;
    if (services.fft != nullptr) {
        fft_.AttachFftBuffers(services.fft);
        core.AttachFftBuffers(services.fft);
    }
    Derived v;
    static_cast<BasstardizerDerived&>(v) = derived_;
    v.fft = RowFft{fft_setups[fft_.log2_size], fft_.fft_work, fft_.size};

    // Scratch sets. Any failed claim leaves the block as it is.
    const bool braskizer = (mode == 0);
    const int32_t call_type = params_.call_type;
    // The two extra scratch sets are claimed under this condition alone; otherwise `kept` and
    // `factors` stay null and must not be touched further down.
    const bool cleanup =
        braskizer && params_.record.remove_harmonics > 0.0f && (call_type == 2 || call_type == 3);
    float* envelope = claim_ss(pool, "basstardizer_envelope");
    float* spectrum = (envelope != nullptr) ? claim_ss(pool, "basstardizer_spectrum") : nullptr;
    float* kept = nullptr;
    float* factors = nullptr;
    bool claimed = spectrum != nullptr;
    if (claimed && cleanup) {
        kept = claim_ss(pool, "basstardizer_kept");
        factors = (kept != nullptr) ? claim_ss(pool, "basstardizer_factors") : nullptr;
        claimed = factors != nullptr;
    }
    // Skips null pointers, so the same release serves a claim that failed halfway and the normal
    // end.
    auto release_all = [&]() {
        if (factors != nullptr) release_ss(pool, factors);
        if (kept != nullptr) release_ss(pool, kept);
        if (envelope != nullptr) release_ss(pool, envelope);
        if (spectrum != nullptr) release_ss(pool, spectrum);
    };
    if (!claimed) {
        release_all();
        return;
    }

    // Window curves of the Basstardizer: overlap weight W5, tail envelope
    // weight W19, extended envelope weight W22.
    const float* w[3] = {kUnit.w, kUnit.w, kUnit.w};
    if (const BlockAnalyzer* analyzer = services.analysis) {
        // The curves are read at indices up to N - 1, so they are taken only if the analyzer was
        // set up for this N; otherwise the unit weights stay.
        if (analyzer->cachedLength == v.n && analyzer->Window(5) != nullptr) {
            w[0] = analyzer->Window(5);
            w[1] = analyzer->Window(19);
            w[2] = analyzer->Window(22);
        }
    }

    const bool reverse = (block.order() & 1) != 0;
    for (int32_t i = 0; i < channel_count; i++) {
        const int32_t c = reverse ? channel_count - 1 - i : i;
        float* channel = block.channel(c);
        if (braskizer) {
            // Each channel has its own spectrum row, while `kept` and `factors` are shared: their
            // contents are used up before the next channel starts.
            ProcessBassbraskizer(c, channel, spectrum + c * kStride, kept, factors, v, cleanup);
        } else {
            ProcessBasstardizer(c, channel, spectrum + c * kStride, envelope + c * kStride, v, w);
        }
    }
    block.FlipOrder();

    release_all();
}

void Basstardizer::ProcessBasstardizer(int32_t c, float* channel, float* x, float* e,
                                       const Derived& v, const float* const w[3]) {
    const BlockFormat& block = format_;
    const int32_t N = v.n;
    const int32_t H = v.H;

    // Low-passed channel x.
    v.fft.Forward(channel, x);
    ramp_lowpass(x, H, v.a, v.d);
    v.fft.Inverse(x);

    // Overlap history and envelope.
    const float* w5 = w[0];
    const float* w19 = w[1];
    const float* w22 = w[2];
    float* hist = history[c];
    const int32_t M = std::clamp(block.overlap, 0, N);
    const int32_t hop = N - M;
    if (block.half_overlapped) {
        // Here more than two blocks can overlap, so the history is a running sum that shifts down
        // by one hop per block. With N = 1024 and M = 768, sample i adds old position 256 + i,
        // which is read before the loop gets there to overwrite it.
        const int32_t Mp = std::max(N - M, M);
        for (int32_t i = 0; i < N; i++) {
            float ov = w5[i] * x[i];
            // Only what was written in the last block (positions below N) is read.
            if (i < Mp && hop + i < N) ov += hist[hop + i];
            hist[i] = ov;
            // The added 1 keeps the envelope at 1 or more, so the bend can divide by e[i] even in
            // silence.
            e[i] = std::fabs(ov * w22[i]) + 1.0f;
        }
    } else {
        // Completes the first M samples with the previous block's tail. This has to run before the
        // next loop, which stores the new tail over the same history positions.
        for (int32_t i = 0; i < M; i++) e[i] = std::fabs(w5[i] * x[i] + hist[hop + i]) + 1.0f;
        for (int32_t i = M; i < N; i++) {
            hist[i] = w5[i] * x[i];
            // The tail still lacks the next block's contribution, so the envelope uses its own
            // weight here while the history keeps the overlap-weighted sample.
            e[i] = std::fabs(w19[i] * x[i]) + 1.0f;
        }
    }

    // Level follower and sine bend.
    float P = sane_level(peak_level[c]);
    float Q = sane_level(smooth_level[c]);
    const int32_t L = v.lookahead;
    const float D = v.D;
    const float hr = v.hr;
    const float eta = v.eta;
    auto bend = [&](int32_t i, float& P_, float& Q_) {
        // Looks L samples ahead, stopping at the last sample, so the peak rises before the loud
        // sample arrives. It then decays by 0.01 % per sample.
        P_ = std::max(std::fabs(e[std::min(N - 1, i + L)]), 0.9999f * P_);
        // The smoothing speeds up as the envelope drops below the peak: 1e-4 at the peak, 0.01 at
        // a hundredth of it, and at most 0.1.
        const float g = 1e-4f / std::max(std::fabs(e[i]) / std::max(P_, 1.0f), 0.001f);
        Q_ = (1.0f - g) * Q_ + g * P_;
        const float F = std::max(hr * Q_, 1e-4f);
        const float arg = std::clamp(e[i] / F, -kHalfPi, kHalfPi);
        // Keeps just the difference between bent and straight signal. With hr = 1 and e = Q the
        // bracket is 0; at e = 2Q the sine is clamped to 1 and the bracket is 1.188 / 2 - 1, about
        // -0.41.
        x[i] = x[i] * D * (eta * F * std::sin(arg) / e[i] - 1.0f);
    };
    const int32_t T = std::clamp(block.overlap2, 0, N);
    const int32_t split = N - T;
    for (int32_t i = 0; i < split; i++) bend(i, P, Q);
    // The state is saved before the last T samples, because the next block starts there and covers
    // them again. With N = 1024 and T = 256 it is the state after sample 767; the tail runs on
    // with the local copies.
    peak_level[c] = P;
    smooth_level[c] = Q;
    for (int32_t i = split; i < N; i++) bend(i, P, Q);

    // Generated harmonics, low-passed again.
    v.fft.Forward(x, x);
    ramp_lowpass(x, H, v.b, v.s);
    v.fft.Inverse(x);

    // Has to be measured before the harmonics are added, since the channel is changed in place.
    const float before = sum_squares(channel, N);
    add(channel, x, N);
    const float after = sum_squares(channel, N);
    const float A = std::sqrt(before / static_cast<float>(N)) * (1.0f / 65536.0f);
    const float B = std::sqrt(after / static_cast<float>(N)) * (1.0f / 65536.0f);
    if (meter_reset[c]) {
        meter_a[c] = A;
        meter_b[c] = B;
        meter_reset[c] = 0;
    } else {
        meter_a[c] = std::max(meter_a[c], A);
        meter_b[c] = std::max(meter_b[c], B);
    }
    meter.Note(c, A, B);
}

namespace {

// The adaptive input low-pass of the Bassbraskizer on bins 0 .. H of X.
void adaptive_lowpass(float* X, int32_t H, float a, float p, float q, float d, float c, int32_t m,
                      float rho) {
    // 1. Level factor: the reciprocal of twice the weighted mean magnitude.
    float S = 1.0f;
    float count = static_cast<float>(m);
    for (int32_t k = 0; k < m; k++) S += mag(X, k);
    // Weights above the corner stay at 1 until vk drops below 1, then fall to 0. With rho = 1 and
    // d = -1, vk runs 3, 2, 1, 0, so three more bins count fully.
    float vk = rho + 2.0f;
    for (int32_t k = m; k <= H; k++) {
        const float wk = std::clamp(vk, 0.0f, 1.0f);
        S += wk * mag(X, k);
        count += wk;
        vk = std::max(vk + d, 0.0f);
    }
    // A bin at the weighted mean magnitude times lambda gives about 0.5, and one at twice the mean
    // reaches 1, the point taken as fully loud below. S starts at 1, so silence does not divide by
    // zero.
    const float lambda = std::max(count, 1.0f) / S * 0.5f;

    // 2. Corner bin.
    const float orig_m2 = mag2(X, m);
    // The same min(G, cap) as in the loop that follows, at its starting values; as rho lies in 0
    // .. 1, it equals rho.
    scale_bin(X, m, std::min(rho, 2.0f * rho));

    // 3. Above the corner: the gain follows the loudness of the lower neighbours.
    float below2 = (m >= 1) ? mag2(X, m - 1) : orig_m2;  // |X'_{k-2}|^2
    float prev_scaled2 = mag2(X, m);                     // |X'_{k-1}|^2
    float prev_orig2 = orig_m2;                          // |X_{k-1}|^2
    float G = rho;
    float cap = 2.0f * rho;
    for (int32_t k = m + 1; k <= H; k++) {
        // Loudness from 0 to 1, taken from the quieter of the scaled bin k - 2 and the unscaled
        // bin k - 1, so a single strong bin does not hold the gain up.
        const float g =
            std::min(std::min(cap, 1.0f) * std::sqrt(std::min(below2, prev_orig2)) * lambda, 1.0f);
        // At g = 1 the gain is held, at g = 0 it falls by the factor p; loud bass thus carries the
        // pass band upwards.
        G = G * ((1.0f - g) * p + g);
        // Falls on every bin regardless of loudness and so bounds the extension. It starts at
        // twice G: with p = 0.85 and G held, it takes over at the fifth bin above the corner,
        // where 2 x 0.85^5 is about 0.89.
        cap = cap * p;
        if (G < kTiny) G = 0.0f;
        if (cap < kTiny) cap = 0.0f;
        // Read before scaling, as the next bin compares against the unscaled magnitude.
        const float orig2 = mag2(X, k);
        scale_bin(X, k, std::min(G, cap));
        below2 = prev_scaled2;
        prev_scaled2 = mag2(X, k);
        prev_orig2 = orig2;
    }

    // 4. Recovery width below the corner.
    const int32_t fc = static_cast<int32_t>(c);
    const int32_t f = std::min(static_cast<int32_t>(a), H);
    float beta = rho;
    for (int32_t j = fc - 1; j >= f; j--) {
        // A trial climb that leaves X unchanged. d and the bracket are both zero or negative, so
        // quiet bins raise beta by up to -d and fully loud ones leave it as it is.
        beta = std::min(beta + d * (std::min(mag(X, j) * beta * lambda, 1.0f) - 1.0f), 1.0f);
    }
    // If the trial ended short of 1, the real climb gets steeper steps, at most a third larger
    // because of the 0.75 limit.
    const float eps = d / std::max(beta, 0.75f);

    // 5. Below the corner the gain climbs back towards 1.
    float C1 = rho;
    float C2 = rho - 2.0f;
    float next_scaled2 = (fc <= H) ? mag2(X, fc) : 0.0f;
    for (int32_t j = fc - 1; j >= 0; j--) {
        const float o2 = mag2(X, j);
        // Loud bins hold C1 where it is and quiet ones let it rise, judged by the quieter of this
        // bin and the scaled bin above it.
        C1 = std::min(C1 + eps * (std::min(std::sqrt(std::min(next_scaled2, o2)) * C1 * lambda, 1.0f) -
                                  1.0f),
                      1.0f);
        // Rises whatever the level, so the gain does get back to 1 given enough bins. With rho =
        // 0.5 and q = 0.75 it goes from -1.5 to 1 in ten bins.
        C2 = std::min(C2 + (1.0f - q), 1.0f);
        scale_bin(X, j, std::max(C1, C2));
        next_scaled2 = mag2(X, j);
    }
}

}  // namespace

void Basstardizer::ProcessBassbraskizer(int32_t c, float* channel, float* x, float* kept,
                                        float* factors, const Derived& v, bool cleanup) {
    const BasstardizerSettings& st = params_.record;
    const int32_t N = v.n;
    const int32_t H = v.H;

    // Low-passed channel x.
    v.fft.Forward(channel, x);
    adaptive_lowpass(x, H, v.a, v.p, v.q, v.d, v.c, v.m, v.rho);
    v.fft.Inverse(x);

    float* Y = kept;
    // Must be taken before the rectification, since this spectrum is the reference the harmonics
    // are limited against.
    if (cleanup) v.fft.Forward(x, Y);

    // Full-wave rectification: the even harmonics.
    for (int32_t i = 0; i < N; i++) x[i] = std::fabs(x[i]);

    // Works from time signal to time signal in x, so the band-pass below transforms x again
    // whether or not the clean-up ran.
    if (cleanup) CleanHarmonics(x, kept, factors, v);

    // Output band-pass of the generated signal.
    float* G = x;
    v.fft.Forward(x, G);
    {
        // A negative slope would make bin 0 infinite: it acts as 0 (no high-pass).
        const float expo = std::max(st.output_highpass_slope * kSixth, 0.0f);
        const int32_t top = std::min(static_cast<int32_t>(v.hc), H);
        const float inv = 1.0f / v.hc;
        for (int32_t k = 0; k <= top; k++) {
            // With slope 12 the exponent is 2, so for hc = 4 bin 2 is scaled by 0.25 and bin 0 by
            // 0. With exponent 0, pow(0, 0) is 1 and nothing is filtered.
            scale_bin(G, k, std::pow(static_cast<float>(k) * inv, expo));
        }
    }
    ramp_lowpass(G, H, v.b, v.s);

    // Mix into the channel's spectrum, a quarter period late, magnitudes adding.
    float* X = channel;
    // Done in place, so the channel row needs room for N + 2 floats.
    v.fft.Forward(channel, X);
    // A maximum of 1 or less gives 0, which leaves the mix factor to even_min_amp.
    const float mx = (st.even_max_amp >= 1.0f) ? st.even_max_amp - 1.0f : 0.0f;
    const float strength2 = 2.0f * st.multiply_effect;
    double e_in = 0.0;
    double e_out = 0.0;
    for (int32_t k = 0; k <= H; k++) {
        const float xr = X[2 * k];
        const float xi = X[2 * k + 1];
        const float gr = G[2 * k];
        const float gi = G[2 * k + 1];
        const float alpha = std::sqrt(xr * xr + xi * xi) + 1.0f;
        const float gamma = std::sqrt(gr * gr + gi * gi);
        // Limits the harmonic to mx times the channel's own bin, but not below the minimum amount.
        // For alpha = 100, mx = 0.5 and gamma = 199 the inner value is 50 / 200 = 0.25.
        const float mu =
            strength2 * std::max(std::min(alpha * mx / (gamma + 1.0f), 1.0f), st.even_min_amp);
        // Adds mu x G multiplied by -i, which is the quarter-period delay.
        const float zr = xr + mu * gi;
        const float zi = xi - mu * gr;
        // Rescales the sum to the two magnitudes added, whatever their phases. For X = 30 and mu x
        // G = 40, both real, |z| is 50 and sigma 71 / 51, giving about 69.6. The limit 4 bounds
        // the boost where the two nearly cancel.
        const float sigma =
            std::min((gamma * mu + alpha) / (std::sqrt(zr * zr + zi * zi) + 1.0f), 4.0f);
        X[2 * k] = sigma * zr;
        X[2 * k + 1] = sigma * zi;
        e_in += static_cast<double>(xr) * xr + static_cast<double>(xi) * xi;
        e_out += static_cast<double>(X[2 * k]) * X[2 * k] +
                 static_cast<double>(X[2 * k + 1]) * X[2 * k + 1];
    }
    v.fft.Inverse(X);

    NoteBraskizerMeter(c, e_in, e_out, N);
}

void Basstardizer::CleanHarmonics(float* x, float* kept, float* factors, const Derived& v) {
    const BasstardizerSettings& st = params_.record;
    const BlockFormat& block = format_;
    const int32_t N = v.n;
    const int32_t H = v.H;
    float* Y = kept;
    // Uses the core's work area instead of the one behind v.fft; the set-up and N are the same.
    const RowFft cfft{v.fft.setup, core.fft_work, N};
    float* G = x;
    cfft.Forward(x, G);

    // Reciprocals of the even harmonic numbers 2 .. 18, leading from a bin to the bin of its
    // fundamental.
    static constexpr float kRatio[9] = {0.5f,        0.25f, 0.16666667f,  0.125f,      0.1f,
                                        0.083333336f, 0.071428575f, 0.0625f, 0.055555556f};
    float A[9];
    for (int j = 0; j < 9; j++) {
        const int h = 2 * (j + 1);
        // Decibels to a linear factor: offset 0 and a harmonic level of -11 add up to -20 dB, so A
        // is 0.1.
        A[j] = std::pow(10.0f, (st.remove_all_harmonics_offset - 9.0f +
                                st.remove_specific_harmonic[h]) * 0.05f);
    }
    const int32_t kt = static_cast<int32_t>(static_cast<float>(N) * 3200.0f / v.fs);
    // K is the number of bins kept, between 1 and H. For N = 4096 at 48,000 Hz, kt is 273, K is
    // 274 and K0 is 221.
    const int32_t K = std::max((kt < H) ? kt + 1 : H, 1);
    const int32_t K0 = std::min(H, static_cast<int32_t>(static_cast<float>(N) * 2600.0f / v.fs));

    float* LY = kept + kLogYOffset;
    float* LG = kept + kLogGOffset;
    // LY is kept one bin further for the interpolation at the top.
    for (int32_t k = 0; k <= std::min(K, H); k++) LY[k] = std::log(mag(Y, k) + 1.000001f);
    // The constant just above 1 keeps the logarithm positive even for an empty bin, which the
    // division by LG[k] below relies on.
    for (int32_t k = 0; k < K; k++) LG[k] = std::log(mag(G, k) + 1.000001f);

    const float power = st.remove_harmonics;
    float* fk = factors;
    for (int32_t k = 0; k < K; k++) {
        // Starts from the low-passed signal's own level at this bin, so what was there before the
        // rectification is not held down by the harmonic limits.
        float pred = std::max(0.0f, std::exp(LY[k]));
        for (int j = 0; j < 9; j++) {
            const float t = static_cast<float>(k) * kRatio[j];
            const int32_t i0 = static_cast<int32_t>(t);
            const float fr = t - static_cast<float>(i0);
            // Linear interpolation of logarithms, so a geometric mean of the levels: bin 10 as 4th
            // harmonic gives t = 2.5 and weighs LY[2] and LY[3] equally.
            const float ly = (static_cast<float>(i0) + 1.0f - t) * LY[i0] +
                             ((fr > 0.0f) ? fr * LY[i0 + 1] : 0.0f);
            pred = std::max(pred, A[j] * std::exp(ly));
        }
        const float ratio = std::min((pred + 0.01f) / (mag(G, k) + 0.01f), 1.0f);
        // The exponent scales the cut in decibels: a ratio of 0.25 becomes 0.5 at power 0.5.
        fk[k] = std::pow(ratio, power);
    }

    if (st.bypass_artifact_cleanup_filter) {
        for (int32_t k = 0; k < K; k++) scale_bin(G, k, fk[k]);
    } else {
        // Spread each cut over its neighbours, wider for shorter hops.
        float* z = factors + kSmoothOffset;
        const int32_t M = std::clamp(block.overlap, 0, N);
        const float wv = 2.0f * static_cast<float>(N - M) / static_cast<float>(N);
        // Largest gain change from bin to bin: 0.25 at half overlap, 0.5 at three quarters. A hop
        // of 0 gives a step so large that it limits nothing.
        const float step = (wv > 0.0f) ? 0.25f / wv : 1.0e30f;
        z[K - 1] = std::max(LG[K - 1] * fk[K - 1], 0.0f);
        // Runs downwards because each target in the log domain is held to at least a fraction of
        // the one above it.
        for (int32_t k = K - 2; k >= 0; k--) z[k] = std::max(LG[k] * fk[k], 0.1f * wv * z[k + 1]);
        float zp = 1.0f;
        for (int32_t k = 0; k < K; k++) {
            // Turns the log-domain target back into a gain of at most 1 and limits its rise going
            // upwards; zp starts at 1, so bin 0 is not held back.
            z[k] = std::min(std::min(z[k] / LG[k], 1.0f), zp + step);
            zp = z[k];
        }
        // The same limit in the other direction. After both passes, a bin cut to 0 with step 0.25
        // leaves its neighbours on each side at most 0.25, 0.5 and 0.75.
        for (int32_t k = K - 2; k >= 0; k--) z[k] = std::min(z[k + 1] + step, z[k]);
        for (int32_t k = 0; k < K; k++) scale_bin(G, k, z[k]);
    }

    // Fade towards the top bin, nothing above it.
    if (K0 < K) {
        // The extra 1 keeps both ends off 1 and 0: for K0 = 221 and K = 274 the factors run from
        // 53/54 down to 1/54.
        const float drop = 1.0f / static_cast<float>(K - K0 + 1);
        float f = 1.0f - drop;
        for (int32_t k = K0; k < K; k++) {
            scale_bin(G, k, f);
            f -= drop;
        }
    }
    for (int32_t k = K; k <= H; k++) scale_bin(G, k, 0.0f);
    cfft.Inverse(G);
}

void Basstardizer::NoteBraskizerMeter(int32_t c, double e_in, double e_out, int32_t N) {
    // Gain meter. The scale applies to the new value only, so that the held
    // value does not grow from call to call.
    const float kappa = (N == 4096) ? 24.0f : 18.0f;
    const float raw = static_cast<float>((std::sqrt(e_out) - std::sqrt(e_in)) / N) * (1.0f / 65536.0f);
    const float fresh = raw * kappa / std::max(params_.meter_scale, 0.01f);
    const float held = meter_reset[c] ? 0.0f : meter_a[c];
    // After a reset the held value is 0, so a block whose mix lowers the energy shows 0 here,
    // while the peak hold below receives the negative value itself.
    meter_a[c] = std::max(fresh, held);
    meter_b[c] = -1.0f;
    meter_reset[c] = 0;
    meter.Note(c, fresh, -1.0f);
}

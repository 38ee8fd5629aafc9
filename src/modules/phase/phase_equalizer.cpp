/*
 * Runs a stereo block stream through one long FIR whose taps come from the design step. Prepare
 * and SetParams trigger that design; it writes the core's coefficient array and raises
 * tapsChanged, which the next block on the FFT path answers by rebuilding its kernel spectrum.
 * Process gathers the windows, lengths and scratch pool of the block and hands them to the core,
 * which filters in place. The slow path keeps its history in ring, the block path in fed and tail;
 * both keep overlapping input in savedInput. Prepare has to come before Process, since the block
 * lengths are taken from the format it stores.
 */
#include "modules/phase/phase_equalizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "modules/phase/phase_eq_design.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

// Sum of a[i] * b[i], i < n, in four lanes (lane sums added at the end); the
// generic and the hardware form give the same result.
template <class Ops>
float dot4(const float* a, const float* b, int32_t n) {
    using V = typename Ops::V;
    V acc = Ops::set1(0.0f);
    int32_t i = 0;
    for (; n - i >= 4; i += 4) acc = acc + Ops::loadu(a + i) * Ops::loadu(b + i);
    float tail = 0.0f;
    for (; i < n; i++) tail += a[i] * b[i];
    // The lanes are added in one fixed pairing and the leftover products last, because float
    // addition depends on order and both forms must round alike.
    return ((Ops::lane(acc, 0) + Ops::lane(acc, 1)) + (Ops::lane(acc, 2) + Ops::lane(acc, 3))) + tail;
}

inline float dot(const float* a, const float* b, int32_t n) {
    return optimised_path() ? dot4<Simd4Native>(a, b, n) : dot4<Simd4Generic>(a, b, n);
}

// dst[j] += src[j], j < n.
template <class Ops>
void add_into(float* dst, const float* src, int32_t n) {
    int32_t j = 0;
    for (; n - j >= 4; j += 4) Ops::storeu(dst + j, Ops::loadu(dst + j) + Ops::loadu(src + j));
    for (; j < n; j++) dst[j] += src[j];
}

// x[j] = w[j] * y[j], j < n.
template <class Ops>
void weigh(float* x, const float* w, const float* y, int32_t n) {
    int32_t j = 0;
    for (; n - j >= 4; j += 4) Ops::storeu(x + j, Ops::loadu(w + j) * Ops::loadu(y + j));
    for (; j < n; j++) x[j] = w[j] * y[j];
}

// Channel order of one pass: 0 .. n-1 when the flag is clear, n-1 .. 0 when it
// is set; the flag is toggled.
inline int32_t pass_channel(int32_t i, int32_t count, bool reversed) {
    return reversed ? count - 1 - i : i;
}

inline bool begin_pass(uint8_t* order) {
    // Without an order byte the pass runs upwards and nothing is toggled.
    if (order == nullptr) return false;
    const bool reversed = *order != 0;
    *order = reversed ? 0 : 1;
    return reversed;
}

inline int32_t clamp_taps(int32_t s) {
    // The sum lookAhead + lookBack is not limited where it is set, so each user of it clamps here
    // to stay inside coefficient.
    return std::min(std::max(s, 0), PhaseEqualizerCore::kMaxTaps);
}

}  // namespace

// ---------------------------------------------------------------------------
// Core

PhaseEqualizerCore::PhaseEqualizerCore() {
    // Restart leaves the taps alone, so the constructor has to clear them; otherwise the default
    // 20 + 112 = 132 taps would be uninitialised floats.
    std::memset(coefficient, 0, sizeof(coefficient));
    Restart(0);
}

PhaseEqualizerCore::~PhaseEqualizerCore() = default;

void PhaseEqualizerCore::Restart(int32_t taps) {
    // Must run first: it puts lookAhead and lookBack at 20 and 112, which would overwrite the
    // design length set at the end of this method.
    PhaseEqualizerCore::Reset();
    tapsChanged = 0;
    // The -1 values match no real transform size, tail length or the key 1.0 that Process passes,
    // so the next block on the FFT path rebuilds the kernel and clears its overlap state.
    log2Transform = -1;
    transformSize = -1;
    kernelSize = -1;
    tailLength = -1;
    kernelKey = -1.0f;
    std::memset(ring, 0, sizeof(ring));
    std::memset(savedRing, 0, sizeof(savedRing));
    std::memset(ownWork_, 0, sizeof(ownWork_));
    position[0] = position[1] = 0;
    savedPosition[0] = savedPosition[1] = 0;
    if (taps > 0) {
        lookAhead = 0;
        lookBack = taps;
        tapsChanged = 1;
    }
}

void PhaseEqualizerCore::Reset() {
    DspModule::Reset();
    std::memset(savedInput, 0, sizeof(savedInput));
    std::memset(kernel, 0, sizeof(kernel));
    std::memset(frame, 0, sizeof(frame));
    std::memset(fed, 0, sizeof(fed));
    std::memset(tail, 0, sizeof(tail));
    lookAhead = 20;
    lookBack = 112;
    dryCountdown = 0;
}

int32_t PhaseEqualizerCore::TransformLog2(int32_t taps, int32_t length) {
    // For N = S + L samples the power of two at or below 2N - 1 is at least N, so the convolution
    // fits. N = 2,024 gives 4,047, exponent 11 and size 2,048; N = 2,049 gives 4,097 and size
    // 4,096. The span is odd, so above 1 it is never an exact power of two where rounding of the
    // logarithm could pick the wrong exponent.
    const double span = 2.0 * (static_cast<double>(clamp_taps(taps)) + length) - 1.0;
    int32_t log2 = span > 1.0 ? static_cast<int32_t>(std::log(span) * 1.4426950408889634) : 0;
    log2 = std::min(log2, kMaxLog2Transform);
    return std::max(log2, kFftSetupFirstLog2);
}

float PhaseEqualizerCore::FirStep(int32_t channel, float x) {
    // The sum reads the line before the new sample goes in, so that all 12,288
    // entries hold past samples: entry (p - m) mod 12,288 is the sample m back,
    // m = 1 .. 12,288.
    float* line = ring[channel];
    const int32_t p = position[channel];
    const int32_t s = lookAhead + lookBack;
    float y = 0.0f;
    if (s > 0) {
        const int32_t taps = clamp_taps(s);
        // coefficient[0] belongs to the oldest sample, so reading starts `taps` entries behind p
        // and may wrap. With p = 10 and 100 taps the remainder is -90, since % keeps the sign, and
        // start becomes 12,198; 90 products run to the end of the line and 10 more from its
        // beginning.
        int32_t start = (p - taps) % kRingLength;
        if (start < 0) start += kRingLength;
        const int32_t first = std::min(taps, kRingLength - start);
        y = dot(coefficient, line + start, first);
        if (first < taps) y += dot(coefficient + first, line, taps - first);
    }
    line[p] = x;
    position[channel] = p + 1 == kRingLength ? 0 : p + 1;
    return y;
}

void PhaseEqualizerCore::ProcessBlock(const PhaseEqFraming& framing, float* channels, int32_t count,
                                      uint8_t* order, bool slow, float key, float* fft_work) {
    const int32_t length = framing.length;
    if (channels == nullptr || count <= 0 || length <= 0 || length > kMaxBlock) return;
    // All four windows are required in either framing mode. A rejected block keeps its samples,
    // and no filter state moves.
    if (!framing.w4 || !framing.w5 || !framing.w12 || !framing.w22) return;
    count = std::min(count, kChannels);
    if (slow) {
        SlowPath(framing, channels, count, order);
    } else {
        BlockPath(framing, channels, count, order, key, fft_work != nullptr ? fft_work : ownWork_);
    }
}

void PhaseEqualizerCore::SlowPath(const PhaseEqFraming& f, float* channels, int32_t count,
                                  uint8_t* order) {
    const int32_t L = f.length;
    const int32_t R = std::clamp(f.tail, 0, L);
    const int32_t E = L - R;
    const int32_t X = std::clamp(f.crossfade, 0, R);  // E + j stays inside the saved block
    const bool reversed = begin_pass(order);
    for (int32_t i = 0; i < count; i++) {
        const int32_t c = pass_channel(i, count, reversed);
        float* x = channels + c * kBlockChannelStride;
        float* saved = savedInput[c];
        for (int32_t j = 0; j < X; j++) {
            // The line was rewound after the previous block, so these shared samples now enter it
            // for good, as a blend of the earlier block's saved input and this block's.
            const float y = FirStep(c, x[j] * f.w5[j] + saved[E + j] * f.w5[E + j]);
            x[j] = f.w4[j] * y;
        }
        for (int32_t j = X; j < E; j++) x[j] = FirStep(c, x[j]);

        // The tail goes through the line speculatively; keep the entries it
        // overwrites and the position so that it leaves no trace.
        const int32_t p0 = position[c];
        savedPosition[c] = p0;
        // The saved entries may wrap: with position 12,200 and R = 256 they are 12,200 to 12,287
        // and then 0 to 167. R is at most 4,096, so no entry is saved twice.
        for (int32_t j = 0; j < R; j++) savedRing[c][j] = ring[c][(p0 + j) % kRingLength];
        for (int32_t j = E; j < L; j++) {
            // Kept before x[j] is overwritten with output, because the next block blends
            // unfiltered input.
            saved[j] = x[j];
            const float y = FirStep(c, f.w12[j] * x[j]);
            x[j] = f.w4[j] * y;
        }
        for (int32_t j = 0; j < R; j++) ring[c][(p0 + j) % kRingLength] = savedRing[c][j];
        position[c] = savedPosition[c];
    }
}

bool PhaseEqualizerCore::RebuildKernel(int32_t log2_size, float key, float* fft_work) {
    const int32_t F = 1 << log2_size;
    const RealFftSetup* setup = fft_setups[log2_size];
    // Leaves before the cache fields change, so a failed rebuild is tried again at the next block.
    if (setup == nullptr) return false;
    tapsChanged = 0;
    kernelSize = F;
    kernelKey = key;
    // kernel[i] is the tap of the sample i places back: coefficient[S - i] for
    // i = 1 .. S; nothing multiplies the newest sample.
    const int32_t taps = clamp_taps(lookAhead + lookBack);
    // The old spectrum has to go, since the transform works in place and the taps fill only slots
    // 1 to S. With three taps, kernel[1], [2] and [3] take coefficient[2], [1] and [0].
    std::memset(kernel, 0, sizeof(float) * (F + 2));
    for (int32_t i = 1; i <= taps; i++) kernel[i] = coefficient[taps - i];
    RealFftSetup::Forward(setup, kernel, kernel, fft_work);
    kernel[F] = kernel[1];
    kernel[1] = 0.0f;
    kernel[F + 1] = 0.0f;
    return true;
}

void PhaseEqualizerCore::FilterFrame(int32_t channel, int32_t log2_size, float* fft_work) {
    (void)channel;
    const int32_t F = 1 << log2_size;
    const RealFftSetup* setup = fft_setups[log2_size];
    RealFftSetup::Forward(setup, frame, frame, fft_work);
    // DC and Nyquist are real in both spectra: frame keeps its Nyquist value in
    // slot 1 and the kernel in slot F.
    frame[0] *= kernel[0];
    frame[1] *= kernel[F];
    for (int32_t k = 2; k < F; k += 2) {
        const float ar = frame[k], ai = frame[k + 1];
        const float br = kernel[k], bi = kernel[k + 1];
        frame[k] = ar * br - ai * bi;
        frame[k + 1] = ar * bi + ai * br;
    }
    RealFftSetup::Inverse(setup, frame, frame, fft_work);
    // The inverse transform returns values F times too large.
    const float scale = 1.0f / static_cast<float>(F);
    for (int32_t j = 0; j < F; j++) frame[j] *= scale;
}

float* PhaseEqualizerCore::BeginDryBlock(const PhaseEqFraming& f, const float* channels, int32_t count,
                                         uint8_t* order, bool rebuilt, int32_t transform_size) {
    const int32_t L = f.length;
    const int32_t P = std::max(f.hop, 1);
    float* dry = nullptr;
    // With L = 4,096 and P = 2,048 the hop exceeds 1,536, so a rebuild at F = 8,192 starts the
    // count: it falls to 6,144, 4,096, 2,048 and 0, making four dry blocks. Another rebuild
    // meanwhile starts again from F. If no scratch set can be claimed the count still runs, but
    // the filtered block is output.
    if ((rebuilt && P > (3 * L) / 8) || dryCountdown >= 1) {
        const int32_t c0 = rebuilt ? transform_size : dryCountdown;
        dryCountdown = std::max(c0 - P, 0);
        if (f.pool != nullptr) dry = claim_ss(f.pool, "phase_eq_dry");
        if (dry != nullptr) {
            const bool reversed = begin_pass(order);
            for (int32_t i = 0; i < count; i++) {
                const int32_t c = pass_channel(i, count, reversed);
                std::memcpy(dry + c * kBlockChannelStride, channels + c * kBlockChannelStride, sizeof(float) * L);
            }
        }
    }
    return dry;
}

void PhaseEqualizerCore::FillFrame(const PhaseEqFraming& f, int32_t c, const float* x) {
    const int32_t L = f.length;
    const int32_t R = std::clamp(f.tail, 0, L);
    const int32_t E = L - R;
    const int32_t X = std::clamp(f.crossfade, 0, L);
    const int32_t P = std::max(f.hop, 1);
    float* saved = savedInput[c];
    float* fedc = fed[c];
    if (!f.overlapAdd) {
        const int32_t Xs = std::min(X, R);  // E + j stays inside the saved block
        for (int32_t j = 0; j < Xs; j++) {
            // The previous frame already contained fed[E + j], and its response is in tail.
            // Subtracting it here cancels that response by linearity, so only the final blended
            // sample counts.
            frame[j] = x[j] * f.w5[j] + saved[E + j] * f.w5[E + j] - fedc[E + j];
        }
        for (int32_t j = Xs; j < E; j++) frame[j] = x[j];
        for (int32_t j = std::max(E, 0); j < L; j++) {
            saved[j] = x[j];
            frame[j] = fedc[j] = f.w12[j] * x[j];
        }
        return;
    }
    const int32_t M = std::max(X, E);
    // Ascending order matters: entry P + j still holds the previous block's value when j reads it,
    // because P is at least 1. saved accumulates the windowed overlaps, and the frame receives
    // only the difference from what was fed before.
    for (int32_t j = 0; j < L; j++) {
        const bool inside = P + j < L;
        float u = x[j] * f.w5[j];
        if (j < M && inside) u += saved[P + j];
        saved[j] = u;
        const float v = f.w22[j] * u;
        if (inside) {
            frame[j] = v - fedc[P + j];
            fedc[j] = v;
        } else {
            frame[j] = v;
            if (j >= M) fedc[j] = v;
        }
    }
}

void PhaseEqualizerCore::BlockPath(const PhaseEqFraming& f, float* channels, int32_t count,
                                   uint8_t* order, float key, float* fft_work) {
    const int32_t L = f.length;
    const int32_t X = std::clamp(f.crossfade, 0, L);
    const int32_t taps = clamp_taps(lookAhead + lookBack);

    // Transform size: holds the whole linear convolution of the block (taps + L
    // <= 12,288 + 4,096 = 16,384).
    const int32_t log2 = TransformLog2(taps, L);
    const int32_t F = 1 << log2;
    log2Transform = log2;
    transformSize = F;
    if (fft_setups[log2] == nullptr) return;  // no transform table: block left as it is

    bool rebuilt = false;
    if (F != kernelSize || key != kernelKey || tapsChanged) rebuilt = RebuildKernel(log2, key, fft_work);

    // Dry blocks: after a rebuild with a long hop the old and new filter would
    // meet inside the overlap, so the input is passed through until about F
    // samples of hops have gone by. The block is still processed to keep the
    // framing state running.
    float* dry = BeginDryBlock(f, channels, count, order, rebuilt, F);

    // Tail: the speculative samples plus the filter's length, in multiples of 8
    // but never past the transform.
    const int32_t room = F - (L - X);
    int32_t T = std::min(taps + X, room);
    T = std::min((T + 7) & ~7, room);
    T = std::max(T, 0);
    // fed and tail must be cleared together: subtracting a fed sample whose response is no longer
    // in tail would add an inverted echo.
    if (T != tailLength) {
        tailLength = T;
        const bool reversed = begin_pass(order);
        for (int32_t i = 0; i < count; i++) {
            const int32_t c = pass_channel(i, count, reversed);
            std::memset(savedInput[c], 0, sizeof(float) * L);
            std::memset(fed[c], 0, sizeof(float) * L);
            std::memset(tail[c], 0, sizeof(float) * T);
        }
    }

    const bool native = optimised_path();
    const bool reversed = begin_pass(order);
    for (int32_t i = 0; i < count; i++) {
        const int32_t c = pass_channel(i, count, reversed);
        float* x = channels + c * kBlockChannelStride;
        FillFrame(f, c, x);
        // frame still holds the other channel's result or FFT work data from a design. Zeros after
        // the block also keep the circular convolution from wrapping onto its start.
        std::memset(frame + L, 0, sizeof(float) * (kFrameFloats - L));
        FilterFrame(c, log2, fft_work);

        float* tailc = tail[c];
        if (native) {
            add_into<Simd4Native>(frame, tailc, T);
        } else {
            add_into<Simd4Generic>(frame, tailc, T);
        }
        // Taken after the old tail was added, so responses longer than one block carry on, and
        // before the output window, which must not shape them.
        std::memcpy(tailc, frame + (L - X), sizeof(float) * T);
        if (native) {
            weigh<Simd4Native>(x, f.w4, frame, L);
        } else {
            weigh<Simd4Generic>(x, f.w4, frame, L);
        }
    }

    if (dry != nullptr) {
        const bool back = begin_pass(order);
        for (int32_t i = 0; i < count; i++) {
            const int32_t c = pass_channel(i, count, back);
            std::memcpy(channels + c * kBlockChannelStride, dry + c * kBlockChannelStride, sizeof(float) * L);
        }
        release_ss(f.pool, dry);
    }
}

// ---------------------------------------------------------------------------
// Module

PhaseEqualizer::PhaseEqualizer()
    : cachedCurveVersion(0),
      cachedRate(-1.0f),
      designSize(-1),
      cachedLookahead(-1.0f),
      cachedLookaheadSlope(-1.0f),
      latency(0),
      core(nullptr) {
    core = new PhaseEqualizerCore();
    fft_.SetSizeFields(12);
    std::memset(delayCurve, 0, sizeof(delayCurve));
    std::memset(designBuffer, 0, sizeof(designBuffer));
}

PhaseEqualizer::~PhaseEqualizer() {
    delete core;
    core = nullptr;
}

bool PhaseEqualizer::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = block_format_of(spec);
    // The length limit matches the rows of savedInput and keeps taps plus block within 16,384.
    // After a refusal SetParams only stores its record.
    prepared_ = core != nullptr && spec.length > 0 && spec.length <= PhaseEqualizerCore::kMaxBlock && spec.rate > 0.0f;
    // A record handed over before is designed for the new framing at once.
    if (prepared_ && has_params_) phase_eq_update_design(*this, spec.rate);
    return prepared_;
}

void PhaseEqualizer::SetParams(const Params& params) {
    // Copied first, because the curve is then given a pointer to the bands in this copy and does
    // not depend on the caller's record.
    params_ = params;
    has_params_ = true;
    curve.Follow(params_.drawn, params_.parametric ? &params_.bands : nullptr);
    // Designs only when the rate, the curve or the two fade values changed.
    if (prepared_) phase_eq_update_design(*this, format_.rate);
}

void PhaseEqualizer::Reset() {
    // The design puts its whole length in lookBack. It is read before Restart resets it and handed
    // back, or a 3,000-tap design would run with 132 taps.
    if (core != nullptr) core->Restart(designSize > 0 ? core->lookBack : 0);
}

void PhaseEqualizer::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    if (core == nullptr || services.analysis == nullptr) return;
    if (services.fft != nullptr) core->AttachFftBuffers(services.fft);
    const BlockAnalyzer* analyzer = services.analysis;
    PhaseEqFraming framing;
    framing.length = format_.length;
    framing.crossfade = format_.overlap;
    framing.tail = format_.overlap2;
    framing.hop = format_.hop;
    framing.overlapAdd = format_.half_overlapped;
    framing.w4 = analyzer->Window(4);
    framing.w5 = analyzer->Window(5);
    framing.w12 = analyzer->Window(12);
    framing.w22 = analyzer->Window(22);
    framing.pool = services.pool;
    uint8_t order = block.order();
    core->ProcessBlock(framing, block.channel(0), block.channels(), &order, params_.slow_fir != 0, 1.0f,
                       core->fft_work);
    // The core toggled a local copy once per pass, so the chain's order flips only after an odd
    // number of passes. A dry block adds two and leaves the parity unchanged.
    if ((order ^ block.order()) & 1) block.FlipOrder();
}

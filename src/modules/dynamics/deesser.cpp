#include "modules/dynamics/deesser.h"

#include <algorithm>
#include <cmath>

#include "dsp/core/module_resets.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/scratch_pool.h"

namespace {

// Largest block a scratch set holds as 2N + 2 floats.
constexpr int32_t kMaxLog2 = 12;

// The block size of a descriptor, or 0 when the stage cannot work on it.
int32_t block_log2(const BlockFormat& info) {
    if (info.log2_size < kFftSetupFirstLog2 || info.log2_size > kMaxLog2) return 0;
    return info.log2_size;
}

// The pairs the engine measures: the block length when it is set and fits.
int32_t measured_count(const BlockFormat& info, int32_t n) {
    if (info.length > 0 && info.length <= n) return info.length;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- Deesser

Deesser::Deesser(const DeesserSettings* settings_in) : settings(settings_in) {
    band_filter = new BandFilter(0, 0, 0, nullptr, 0);
    if (band_filter != nullptr && !band_filter->Ready()) {
        delete band_filter;
        band_filter = nullptr;
    }
    engine = new FftDynamics();
    Reset();
    level_reference = 0.0f;
    if (engine != nullptr) ConfigureEngine();
}

Deesser::~Deesser() {
    delete engine;
    delete band_filter;
}

void Deesser::Reset() { reset_module_fields(this); }

bool Deesser::Ready() const { return engine != nullptr && band_filter != nullptr && band_filter->Ready(); }

void Deesser::ConfigureEngine() {
    engine->gateLevel = 0.0f;
    engine->upSpeed = 0.99f;
    engine->downSpeed = 0.0f;
    engine->peakAllowance[0] = 1.0f;
    engine->peakAllowance[1] = 1.0f;
    engine->channelCoupling = 1.0f;
    engine->softKnee = 0;
    engine->segmentLimiting = 1;
}

bool Deesser::Process(const FftBufferPair* ctx, const BlockFormat& info, float* block) {
    if (!Ready() || settings == nullptr || block == nullptr || ctx == nullptr) return false;
    if (!deesser_enabled(settings->limit)) return false;
    const int32_t log2n = block_log2(info);
    if (log2n == 0 || !(info.rate > 0.0f) || info.pool == nullptr) return false;
    if (fft_setups[log2n + 1] == nullptr || ctx->fft_work == nullptr) return false;
    const float target = settings->limit / (level_reference + 1.0f);
    if (!(target > 0.0f) || !std::isfinite(target)) return false;

    // Step 1: the filter's band is everything below the taper end.
    BandFilter& f = *band_filter;
    f.AttachFftBuffers(ctx);
    f.rate = info.rate;
    f.SetBlockSize(log2n, 0, 0);
    f.params->high_freq = kHighCutHz;
    f.params->taper_start = kTaperStartHz;
    f.params->hard_edge = 0;
    f.params->low_enable = 0;

    // Step 2: the lows into a scratch set (a failed claim is reported there).
    float* lows = claim_ss(info.pool);
    if (lows == nullptr) return false;
    const int32_t n = int32_t{1} << log2n;
    SpectralGainStep::ApplyBands(&f, block, lows);

    // Step 3: the block keeps its highs.
    for (int32_t i = 0; i < 2 * n; i++) block[i] -= lows[i];

    // Step 4: limit the highs segment by segment.
    ConfigureEngine();
    engine->targetLevel[0] = target;
    engine->targetLevel[1] = target;
    engine->Process(ctx, info, block, block, block, measured_count(info, n), 0.0f, 0);
    for (int32_t ch = 0; ch < 2; ch++) meter.Note(ch, engine->maxAppliedGain[ch], -1.0f, 1.0f);

    // Step 5: highs back onto the lows.
    for (int32_t i = 0; i < 2 * n; i++) block[i] += lows[i];
    release_ss(info.pool, lows);
    return true;
}

// ---------------------------------------------------------------- DeesserSlope

DeesserSlope::DeesserSlope(const DeesserSlopeSettings* settings_in) : settings(settings_in) {
    normal_engine = new FftDynamics();
    emphasis_engine = new FftDynamics();
    if (normal_engine != nullptr) ConfigureEngine(normal_engine);
    if (emphasis_engine != nullptr) ConfigureEngine(emphasis_engine);
    min_slope_gain = 1.0f;
    Reset();
}

DeesserSlope::~DeesserSlope() {
    delete normal_engine;
    delete emphasis_engine;
}

void DeesserSlope::Reset() { reset_module_fields(this); }

void DeesserSlope::ConfigureEngine(FftDynamics* e) {
    e->gateLevel = 0.0f;
    e->channelCoupling = 1.0f;
    e->softKnee = 0;
    e->percentUnits = 1;
    e->upSpeed = 0.0024291440f;
    e->downSpeed = 0.0085880766f;
    e->peakAllowance[0] = 1.5f;
}

float DeesserSlope::SlopeGain(float r, float d) {
    if (!(d > 0.0f)) d = 0.0f;  // NaN counts as 0
    d = std::min(d, 1.0f);
    const float k = 1.0f - d;
    if (r < k) return r;
    return std::min(2.0f * r + d - 1.0f, 1.0f);
}

float DeesserSlope::ApplySlope(float* block, const float* normal, const float* limited_normal,
                               const float* limited_preemp, int32_t count, float d, float smallest) {
    // The ratio carries over from sample to sample (and channel to channel)
    // while the normal-limited signal is too small to measure.
    float r = 1.0f;
    for (int32_t i = 0; i < 2 * count; i++) {
        const float a = std::fabs(limited_normal[i]);
        if (a > 1.0f) r = std::fabs(limited_preemp[i]) / a;
        const float s = SlopeGain(r, d);
        block[i] = normal[i] + (block[i] - normal[i]) * s;
        smallest = std::min(smallest, s);
    }
    return smallest;
}

bool DeesserSlope::Process(const FftBufferPair* ctx, float* work, const BlockFormat& info,
                           float* spectrum, float* block, EmphasisFilter* deemphasis) {
    if (!Ready() || ctx == nullptr || block == nullptr || deemphasis == nullptr) return false;
    if (ctx->block_of_memory == nullptr || ctx->fft_work == nullptr) return false;
    if (spectrum == nullptr) spectrum = work;
    const int32_t log2n = block_log2(info);
    if (spectrum == nullptr || log2n == 0 || !(info.rate > 0.0f) || info.pool == nullptr) return false;
    if (fft_setups[log2n] == nullptr) return false;
    const int32_t n = int32_t{1} << log2n;

    // Step 1.
    AttachFftBuffers(ctx);
    float t = limit / (level_reference + 1.0f);
    if (!(t >= 1000.0f)) t = 1000.0f;  // also catches NaN
    for (FftDynamics* e : {normal_engine, emphasis_engine}) {
        e->targetLevel[0] = t;
        e->targetLevel[1] = t;
    }

    // Step 2.
    float* normal = claim_ss(info.pool, "incoming_normal");
    float* limited_normal = normal != nullptr ? claim_ss(info.pool, "limited_normal") : nullptr;
    float* limited_preemp = limited_normal != nullptr ? claim_ss(info.pool, "limited_preemp") : nullptr;
    auto give_back = [&]() {
        if (limited_preemp != nullptr) release_ss(info.pool, limited_preemp);
        if (limited_normal != nullptr) release_ss(info.pool, limited_normal);
        if (normal != nullptr) release_ss(info.pool, normal);
    };
    if (limited_preemp == nullptr) {
        give_back();
        return false;
    }

    // Step 3: the de-emphasised block through the filter's own response.
    deemphasis->AttachFftBuffers(ctx);
    deemphasis->rate = info.rate;
    deemphasis->SetFftSize(log2n);
    deemphasis->ForwardFft(spectrum, log2n, block);
    if (deemphasis->ProcessInto(spectrum, nullptr) < 0) {
        give_back();
        return false;
    }
    deemphasis->InverseFft(spectrum, log2n, normal);

    // Step 4: both limiters scale the block.
    const int32_t count = measured_count(info, n);
    normal_engine->Process(ctx, info, normal, block, limited_normal, count, 0.0f, 0);
    emphasis_engine->Process(ctx, info, block, block, limited_preemp, count, 0.0f, 0);

    // Step 5.
    const float smallest = ApplySlope(block, normal, limited_normal, limited_preemp, count,
                                      settings != nullptr ? settings->slope : 0.0f, 1.0f);
    min_slope_gain = std::min(min_slope_gain, smallest);
    for (int32_t ch = 0; ch < 2; ch++) meter.Note(ch, emphasis_engine->maxAppliedGain[ch], -1.0f, smallest);

    // Step 6.
    give_back();
    return true;
}

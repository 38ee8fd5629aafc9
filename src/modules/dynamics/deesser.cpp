#include "modules/dynamics/deesser.h"

#include <algorithm>
#include <cmath>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/dynamics/engine_block.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/scratch_pool.h"

namespace {

// Largest block a scratch set holds as 2N + 2 floats.
constexpr int32_t kMaxLog2 = 12;

// Whether a module can work on blocks of 2^log2_size pairs.
bool supported_size(int32_t log2_size) { return log2_size >= kFftSetupFirstLog2 && log2_size <= kMaxLog2; }

// The block size of a descriptor, or 0 when the stage cannot work on it.
int32_t block_log2(const BlockFormat& info) { return supported_size(info.log2_size) ? info.log2_size : 0; }

// The pairs the engine measures: the block length when it is set and fits.
int32_t measured_count(const BlockFormat& info, int32_t n) {
    if (info.length > 0 && info.length <= n) return info.length;
    return n;
}

// The framing a prepared module hands its pair work, with the block's pool
// and analysis.
BlockFormat block_framing(const BlockFormat& framing, const ModuleServices& services) {
    BlockFormat info = framing;
    info.pool = services.pool;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    return info;
}

// Runs `work` on the block's first `pairs` frames as interleaved pairs (a
// scratch set of the block's pool) and writes them back when it changed them.
template <class Work>
void through_pairs(StereoBlock& block, int32_t pairs, Work work) {
    ScratchPool* pool = block.services().pool;
    if (pool == nullptr) return;
    float* set = claim_ss(pool, "de-esser pairs");
    if (set == nullptr) return;
    block.ToPairs(set, pairs);
    if (work(set)) block.FromPairs(set, pairs);
    release_ss(pool, set);
}

}  // namespace

// ---------------------------------------------------------------- Deesser

Deesser::Deesser() {
    band_filter_ = new BandFilter(0, 0, 0, nullptr, 0);
    if (band_filter_ != nullptr && !band_filter_->Ready()) {
        delete band_filter_;
        band_filter_ = nullptr;
    }
    engine_ = new FftDynamics();
    if (engine_ != nullptr) ConfigureEngine();
}

Deesser::~Deesser() {
    delete engine_;
    delete band_filter_;
}

bool Deesser::Ready() const { return engine_ != nullptr && band_filter_ != nullptr && band_filter_->Ready(); }

bool Deesser::Prepare(const BlockSpec& spec, const ModuleServices&) {
    framed_log2_ = -1;
    format_ = block_format_of(spec);
    if (!Ready() || !supported_size(spec.log2_size) || !(spec.rate > 0.0f)) return false;
    // The filter's band is everything below the taper end.
    BandFilter& f = *band_filter_;
    f.rate = spec.rate;
    f.SetBlockSize(spec.log2_size, 0, 0);
    f.params->high_freq = kHighCutHz;
    f.params->taper_start = kTaperStartHz;
    f.params->hard_edge = 0;
    f.params->low_enable = 0;
    framed_log2_ = spec.log2_size;
    return true;
}

void Deesser::Reset() {
    if (engine_ == nullptr) return;
    restart_engine(*engine_);
    ConfigureEngine();
}

void Deesser::ConfigureEngine() {
    engine_->gateLevel = 0.0f;
    engine_->upSpeed = 0.99f;
    engine_->downSpeed = 0.0f;
    engine_->peakAllowance[0] = 1.0f;
    engine_->peakAllowance[1] = 1.0f;
    engine_->channelCoupling = 1.0f;
    engine_->softKnee = 0;
    engine_->segmentLimiting = 1;
}

void Deesser::Process(StereoBlock& block) {
    if (framed_log2_ < 0) return;
    const BlockFormat info = block_framing(format_, block.services());
    const FftBufferPair* fft = block.services().fft;
    through_pairs(block, int32_t{1} << framed_log2_, [&](float* pairs) { return ProcessPairs(fft, info, pairs); });
}

bool Deesser::ProcessPairs(const FftBufferPair* ctx, const BlockFormat& info, float* block) {
    if (!Ready() || block == nullptr || ctx == nullptr) return false;
    if (!deesser_enabled(params_.record.limit)) return false;
    const int32_t log2n = block_log2(info);
    if (log2n == 0 || log2n != framed_log2_ || !(info.rate > 0.0f) || info.pool == nullptr) return false;
    if (fft_setups[log2n + 1] == nullptr || ctx->fft_work == nullptr) return false;
    const float target = params_.record.limit / (params_.level_reference + 1.0f);
    if (!(target > 0.0f) || !std::isfinite(target)) return false;

    // Step 1: the block's FFT buffers.
    BandFilter& f = *band_filter_;
    f.AttachFftBuffers(ctx);

    // Step 2: the lows into a scratch set (a failed claim is reported there).
    float* lows = claim_ss(info.pool);
    if (lows == nullptr) return false;
    const int32_t n = int32_t{1} << log2n;
    SpectralGainStep::ApplyBands(&f, block, lows);

    // Step 3: the block keeps its highs.
    for (int32_t i = 0; i < 2 * n; i++) block[i] -= lows[i];

    // Step 4: limit the highs segment by segment.
    ConfigureEngine();
    engine_->targetLevel[0] = target;
    engine_->targetLevel[1] = target;
    engine_->Process(ctx, info, block, block, block, measured_count(info, n), 0.0f, 0);
    for (int32_t ch = 0; ch < 2; ch++) meter_.Note(ch, engine_->maxAppliedGain[ch], -1.0f, 1.0f);

    // Step 5: highs back onto the lows.
    for (int32_t i = 0; i < 2 * n; i++) block[i] += lows[i];
    release_ss(info.pool, lows);
    return true;
}

// ---------------------------------------------------------------- DeesserSlope

DeesserSlope::DeesserSlope() {
    normal_engine_ = new FftDynamics();
    emphasis_engine_ = new FftDynamics();
    if (normal_engine_ != nullptr) ConfigureEngine(*normal_engine_);
    if (emphasis_engine_ != nullptr) ConfigureEngine(*emphasis_engine_);
}

DeesserSlope::~DeesserSlope() {
    delete normal_engine_;
    delete emphasis_engine_;
}

bool DeesserSlope::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = block_format_of(spec);
    framed_log2_ = Ready() && supported_size(spec.log2_size) && spec.rate > 0.0f ? spec.log2_size : -1;
    return framed_log2_ >= 0;
}

void DeesserSlope::Reset() {
    min_slope_gain_ = 1.0f;
    for (FftDynamics* e : {normal_engine_, emphasis_engine_}) {
        if (e == nullptr) continue;
        restart_engine(*e);
        ConfigureEngine(*e);
    }
}

void DeesserSlope::ConfigureEngine(FftDynamics& e) {
    e.gateLevel = 0.0f;
    e.channelCoupling = 1.0f;
    e.softKnee = 0;
    e.percentUnits = 1;
    e.upSpeed = 0.0024291440f;
    e.downSpeed = 0.0085880766f;
    e.peakAllowance[0] = 1.5f;
}

void DeesserSlope::Process(StereoBlock& block) {
    if (framed_log2_ < 0) return;
    const BlockFormat info = block_framing(format_, block.services());
    const FftBufferPair* fft = block.services().fft;
    through_pairs(block, int32_t{1} << framed_log2_, [&](float* pairs) { return ProcessPairs(fft, info, pairs); });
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

bool DeesserSlope::ProcessPairs(const FftBufferPair* ctx, const BlockFormat& info, float* block) {
    EmphasisFilter* deemphasis = params_.deemphasis;
    if (!Ready() || ctx == nullptr || block == nullptr || deemphasis == nullptr) return false;
    if (ctx->block_of_memory == nullptr || ctx->fft_work == nullptr) return false;
    const int32_t log2n = block_log2(info);
    if (log2n == 0 || log2n != framed_log2_ || !(info.rate > 0.0f) || info.pool == nullptr) return false;
    if (fft_setups[log2n] == nullptr) return false;
    const int32_t n = int32_t{1} << log2n;

    // Step 1: both limiters toward the limit over the drive level.
    float t = params_.limit / (params_.level_reference + 1.0f);
    if (!(t >= 1000.0f)) t = 1000.0f;  // also catches NaN
    for (FftDynamics* e : {normal_engine_, emphasis_engine_}) {
        e->targetLevel[0] = t;
        e->targetLevel[1] = t;
    }

    // Step 2: the de-emphasised block and both limited blocks. The spectrum
    // of the de-emphasis transform lives in the pre-emphasis limiter's set
    // until that limiter writes it.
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
    float* spectrum = limited_preemp;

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
    normal_engine_->Process(ctx, info, normal, block, limited_normal, count, 0.0f, 0);
    emphasis_engine_->Process(ctx, info, block, block, limited_preemp, count, 0.0f, 0);

    // Step 5.
    const float smallest =
        ApplySlope(block, normal, limited_normal, limited_preemp, count, params_.record.slope, 1.0f);
    min_slope_gain_ = std::min(min_slope_gain_, smallest);
    for (int32_t ch = 0; ch < 2; ch++) meter_.Note(ch, emphasis_engine_->maxAppliedGain[ch], -1.0f, smallest);

    // Step 6.
    give_back();
    return true;
}

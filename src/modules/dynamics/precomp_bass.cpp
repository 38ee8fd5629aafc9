/*
 * Splits every block into a bass band and a remainder, runs a dynamics engine on the band alone
 * and adds the result back. Prepare sets up the filter and records the framing in framed_log2_,
 * where -1 means unprepared and keeps both processing methods idle. Process borrows pairs from the
 * block's pool and hands them to ProcessPairs, writing them back when that returns true. Settings
 * reach the engine anew in each ProcessPairs call, so a change takes effect with the next block.
 */
#include "modules/dynamics/precomp_bass.h"

#include <algorithm>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/engine_block.h"
#include "modules/dynamics/fft_dynamics.h"
#include "runtime/scratch_pool.h"

PreCompBass::PreCompBass() {
    filter_ = new BandFilter(0, 0, 0);
    engine_ = new FftDynamics();
}

PreCompBass::~PreCompBass() {
    delete filter_;
    delete engine_;
}

bool PreCompBass::Prepare(const BlockSpec& spec, const ModuleServices&) {
    // Cleared before the checks, so a rejected spec leaves the module idle instead of running on
    // the framing of an earlier Prepare.
    framed_log2_ = -1;
    format_ = block_format_of(spec);
    if (engine_ == nullptr || filter_ == nullptr || filter_->params == nullptr || spec.log2_size < 5 ||
        spec.log2_size > 12 || spec.length <= 0 || spec.length > (1 << spec.log2_size) || !(spec.rate > 0.0f))
        return false;
    filter_->SetBlockSize(spec.log2_size, 0, 8);
    filter_->rate = spec.rate;
    filter_->params->high_freq = 250.0f;
    filter_->params->taper_start = 150.0f;
    filter_->params->low_enable = 0;
    framed_log2_ = spec.log2_size;
    return true;
}

void PreCompBass::Reset() {
    if (engine_ != nullptr) restart_engine(*engine_);
}

void PreCompBass::Process(StereoBlock& block) {
    ScratchPool* pool = block.services().pool;
    if (framed_log2_ < 0 || pool == nullptr) return;
    // The pool and analyzer belong to this block, so they go into a copy and format_ stays as
    // prepared.
    BlockFormat info = format_;
    info.pool = pool;
    info.analyzer = const_cast<BlockAnalyzer*>(block.services().analysis);
    float* pairs = claim_ss(pool, "bass pre-compressor pairs");
    if (pairs == nullptr) return;
    block.ToPairs(pairs, int32_t{1} << framed_log2_);
    if (ProcessPairs(block.services().fft, info, pairs)) block.FromPairs(pairs, info.length);
    release_ss(pool, pairs);
}

bool PreCompBass::ProcessPairs(const FftBufferPair* ctx, const BlockFormat& info, float* block) {
    const int32_t count = info.length;
    if (!params_.record.on || framed_log2_ < 0 || info.log2_size != framed_log2_ || info.pool == nullptr ||
        count <= 0 || count > (1 << info.log2_size))
        return false;
    filter_->AttachFftBuffers(ctx);

    // Claimed before the block is touched, so a failed claim returns with the input intact.
    float* band = claim_ss(info.pool);
    if (band == nullptr) return false;
    SpectralGainStep::ApplyBands(filter_, block, band);
    // With the band taken out here and added back at the end, an engine gain of 1 gives the input
    // again, up to rounding.
    for (int32_t i = 0; i < 2 * count; i++) block[i] -= band[i];

    const PreCompBassSettings& s = params_.record;
    engine_->rate = info.rate;
    engine_->sampleRate = info.rate;
    const float target = params_.level_reference * s.maxRelVolume;
    engine_->targetLevel[0] = engine_->targetLevel[1] = target;
    engine_->upSpeed = s.upSpeed;
    engine_->downSpeed = s.downSpeed;
    engine_->peakAllowance[0] = engine_->peakAllowance[1] = s.peakLimit;
    engine_->channelCoupling = params_.coupling;
    // The engine takes the ratio as a reciprocal: 1000 becomes 0.001, and ratios under 1 count as
    // 1.
    engine_->Process(ctx, info, band, band, band, count, 1.0f / std::max(params_.ratio, 1.0f),
                     params_.db_style_ratio);
    // The engine works in percent units: 0.01 is a gain of 1.
    for (int32_t c = 0; c < 2; c++) meter_.Note(c, engine_->fastGain[c] * 100.0f, -1.0f, engine_->gateFactor);

    for (int32_t i = 0; i < 2 * count; i++) block[i] += band[i];
    release_ss(info.pool, band);
    return true;
}

// Single-band final AGC stage.
#include "modules/dynamics/final_agc.h"

#include "dsp/analysis/block_analyzer.h"
#include "modules/dynamics/engine_block.h"
#include "runtime/scratch_pool.h"

// Levels a block by running it through an owned dynamics engine as interleaved pairs. New settings
// land only in a local record; both processing paths copy that record into the engine just before
// running it, so a change takes effect with the next block. Prepare must accept the block length
// before Process does anything, while ProcessMono works from the format and buffers its caller
// passes. Both paths drive the same engine, so they share its state.
FftDynamicsStage::FftDynamicsStage() {
    engine = new FftDynamics();
    FftDynamicsStage::Reset();
}

FftDynamicsStage::FftDynamicsStage(const SinglebandFinalAgcSettings* settings) : FftDynamicsStage() {
    if (settings) params_ = *settings;
}

FftDynamicsStage::~FftDynamicsStage() {
    delete engine;
    engine = nullptr;
}

bool FftDynamicsStage::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = block_format_of(spec);
    framed_ = engine != nullptr && spec.length >= 1 && spec.length <= FftDynamics::kMaxCount;
    return framed_;
}

void FftDynamicsStage::Reset() {
    if (!engine) return;
    // The restart comes first, because the modes and gains set below must replace what it leaves;
    // params_ is not touched and survives a reset.
    restart_engine(*engine);
    engine->gateLevel = 0.0f;
    engine->channelCoupling = 1.0f;
    engine->softKnee = 0;
    engine->percentUnits = 1;
    // The engine's reset leaves its gains at 1.0, which in hundredths is a gain
    // of 100: start the trackers at unity instead, or the first blocks after a
    // reset would come out up to 40 dB too loud.
    for (int ch = 0; ch < 2; ++ch) {
        engine->fastGain[ch] = engine->slowGain[ch] = engine->combinedGain[ch] = 0.01f;
        engine->riseLimitGain[ch] = 0.01f;
    }
}

void FftDynamicsStage::ConfigureEngine() {
    engine->targetLevel[0] = engine->targetLevel[1] = params_.targetLevel;
    engine->upSpeed = params_.upSpeed;
    engine->downSpeed = params_.downSpeed;
    engine->peakAllowance[0] = engine->peakAllowance[1] = params_.peakLimit;
}

void FftDynamicsStage::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    if (!framed_ || services.pool == nullptr) return;
    const int32_t count = format_.length;
    float* pairs = claim_ss(services.pool, "final AGC pairs");
    // Nothing has been claimed or converted at this point, so the block stays unchanged and no
    // release is owed.
    if (pairs == nullptr) return;
    BlockFormat info = format_;
    info.pool = services.pool;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    block.ToPairs(pairs, count);
    ConfigureEngine();
    engine->Process(services.fft, info, pairs, pairs, pairs, count, 0.0f, 0);
    block.FromPairs(pairs, count);
    release_ss(services.pool, pairs);
    // The engine works in percent units: 0.01 is a gain of 1.
    for (int32_t ch = 0; ch < 2; ch++) meter_.Note(ch, engine->fastGain[ch] * 100.0f, -1.0f, engine->gateFactor);
}

void FftDynamicsStage::ProcessMono(const BlockFormat& info, float* samples, float* pairs, int32_t count) {
    if (!engine || !samples || !pairs || count < 1) return;
    for (int32_t i = 0; i < count; ++i) pairs[2 * i] = pairs[2 * i + 1] = samples[i];
    ConfigureEngine();
    engine->Process(nullptr, info, pairs, pairs, pairs, count, 0.0f, 0);
    // The mean folds both sides back into one sample: 0.2 and 0.4 give 0.3.
    for (int32_t i = 0; i < count; ++i) samples[i] = (pairs[2 * i] + pairs[2 * i + 1]) * 0.5f;
}

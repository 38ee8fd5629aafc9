// Single-band final AGC stage.
#include "modules/dynamics/final_agc.h"

FftDynamicsStage::FftDynamicsStage(const SinglebandFinalAgcSettings* settings_)
    : settings(settings_) {
    engine = new FftDynamics();
    FftDynamicsStage::Reset();
}

FftDynamicsStage::~FftDynamicsStage() {
    delete engine;
    engine = nullptr;
}

void FftDynamicsStage::Reset() {
    DspModule::Reset();
    if (!engine) return;
    engine->Reset();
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
    if (!engine || !settings) return;
    engine->targetLevel[0] = engine->targetLevel[1] = settings->targetLevel;
    engine->upSpeed = settings->upSpeed;
    engine->downSpeed = settings->downSpeed;
    engine->peakAllowance[0] = engine->peakAllowance[1] = settings->peakLimit;
}

void FftDynamicsStage::ProcessMono(const BlockFormat& info, float* samples, float* pairs,
                                   int32_t count) {
    if (!engine || !samples || !pairs || count < 1) return;
    for (int32_t i = 0; i < count; ++i) pairs[2 * i] = pairs[2 * i + 1] = samples[i];
    ConfigureEngine();
    engine->Process(nullptr, info, pairs, pairs, pairs, count, 0.0f, 0);
    for (int32_t i = 0; i < count; ++i) samples[i] = (pairs[2 * i] + pairs[2 * i + 1]) * 0.5f;
}

#include "modules/dynamics/precomp_bass.h"

#include <algorithm>
#include <cstring>

#include "runtime/scratch_pool.h"

PreCompBass::PreCompBass(PreCompBassSettings* s)
    : levelReference(32768.0f),
      coupling(1.0f),
      ratio(1000.0f),
      dbStyleRatio(0),
      engine(nullptr),
      filter(nullptr),
      settings(s) {
    filter = new BandFilter(0, 0, 0);
    engine = new FftDynamics();
    PreCompBass::Reset();
}

PreCompBass::~PreCompBass() {
    delete filter;
    delete engine;
}

void PreCompBass::Reset() {
    DspModule::Reset();
    levelReference = 32768.0f;
    coupling = 1.0f;
    ratio = 1000.0f;
    dbStyleRatio = 0;
}

void PreCompBass::FollowAgc(const DualbandAgcSettings& agc) {
    if (agc.level != nullptr) {
        levelReference = agc.level->threshold;
        ratio = agc.level->ratio;
    }
    coupling = agc.channelSeparation;
    dbStyleRatio = agc.ratioDbStyle;
}

bool PreCompBass::Process(const FftBufferPair* ctx, const BlockFormat& info, float* block) {
    const int32_t count = info.length;
    if (settings == nullptr || !settings->on || engine == nullptr || filter == nullptr ||
        filter->params == nullptr || info.pool == nullptr || info.log2_size < 5 ||
        info.log2_size > 12 || count <= 0 || count > (1 << info.log2_size))
        return false;
    filter->AttachFftBuffers(ctx);
    if (filter->log2_size != info.log2_size) filter->SetBlockSize(info.log2_size, 0, 8);
    filter->rate = info.rate;

    float* band = claim_ss(info.pool);
    if (band == nullptr) return false;
    filter->params->high_freq = 250.0f;
    filter->params->taper_start = 150.0f;
    filter->params->low_enable = 0;
    SpectralGainStep::ApplyBands(filter, block, band);
    for (int32_t i = 0; i < 2 * count; i++) block[i] -= band[i];

    engine->rate = info.rate;
    engine->sampleRate = info.rate;
    const float target = levelReference * settings->maxRelVolume;
    engine->targetLevel[0] = engine->targetLevel[1] = target;
    engine->upSpeed = settings->upSpeed;
    engine->downSpeed = settings->downSpeed;
    engine->peakAllowance[0] = engine->peakAllowance[1] = settings->peakLimit;
    engine->channelCoupling = coupling;
    engine->Process(ctx, info, band, band, band, count, 1.0f / std::max(ratio, 1.0f),
                    dbStyleRatio);
    // The engine works in percent units: 0.01 is a gain of 1.
    for (int32_t c = 0; c < 2; c++) meter.Note(c, engine->fastGain[c] * 100.0f, -1.0f, engine->gateFactor);

    for (int32_t i = 0; i < 2 * count; i++) block[i] += band[i];
    release_ss(info.pool, band);
    return true;
}

// The de-essers of the chain's "ES" stage, which runs on the pre-emphasised
// block. The chain runs one of them per block while the de-esser limit is below
// its off value (deesser_enabled):
//
//   Deesser       splits the block at about 4 to 8 kHz with a band filter,
//                 limits the highs segment by segment (256 samples) with a block
//                 dynamics engine and adds them back to the untouched lows.
//   DeesserSlope  measures the gain a level limiter would need on the
//                 pre-emphasised block and on the de-emphasised block, and scales
//                 what the pre-emphasis added (block - de-emphasised block) by a
//                 function of their ratio, so the emphasis is tilted down where it
//                 would push the level up.
//
// Both work in place on an interleaved pair buffer (full scale +-32768); mono
// operation duplicates the block into pairs before the stage. Work memory comes
// from the thread's scratch pool; nothing is allocated per block. A failed
// scratch claim, a missing FFT set-up or an unusable level leaves the block as
// it was.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "modules/dynamics/deesser_settings.h"
#include "dsp/core/module.h"

class BandFilter;
class EmphasisFilter;
class FftDynamics;

class Deesser : public DspModule {
public:
    static constexpr float kHighCutHz = 8000.0f;     // the lows reach up to here ...
    static constexpr float kTaperStartHz = 4000.0f;  // ... tapering from here

    // Builds the band filter and the engine (both owned) and sets the engine up
    // as a segment limiter that never lowers its tracker gains.
    explicit Deesser(const DeesserSettings* settings);
    ~Deesser() override;

    // The base reset only; the engine keeps its gains.
    void Reset() override;

    // Both sub-objects exist and the filter got its settings record.
    bool Ready() const;

    // One block of the "ES" stage on `block` (2^info.log2_size pairs, room for
    // 2N + 2 floats), in place: lows = band filter of the block into a scratch
    // set, highs = block - lows, highs limited toward limit / (level reference
    // + 1), block = highs + lows. The first info.length pairs (all when the
    // length is not set) are measured. Returns false, leaving the block as it
    // was, when the stage is off or nothing can be done (see the file comment).
    bool Process(const FftBufferPair* ctx, const BlockFormat& info, float* block);

    float level_reference = 0.0f;         // set by the chain before each block
    FftDynamics* engine = nullptr;        // the band limiter (owned)
    BandFilter* band_filter = nullptr;    // splits off the highs (owned)
    // The level meters' block: per channel the band limiter's largest gain of
    // each block (main), gate 1.
    MeterBlock meter;
    void ReportMeters(MeterSink& sink) { sink.Holds("deesser", 0, &meter); }
    const DeesserSettings* settings;      // not owned

private:
    void ConfigureEngine();
};

class DeesserSlope : public DspModule {
public:
    // Builds both engines (owned) as percent-unit limiters; minimum slope gain 1.
    explicit DeesserSlope(const DeesserSlopeSettings* settings);
    ~DeesserSlope() override;

    // The base reset only; engines and the minimum slope gain stay.
    void Reset() override;

    bool Ready() const { return normal_engine != nullptr && emphasis_engine != nullptr; }

    // One block in place on `block` (2^info.log2_size pairs). ctx: the thread's
    // FFT buffer pair; spectrum: room for N/2 + 2 stereo bins (four floats each)
    // for the de-emphasis transform, `work` is used when it is null; deemphasis:
    // the chain's de-emphasis filter (direction 0). The de-emphasised block N is
    // never changed; only block - N is scaled, by a factor s <= 1. Returns false
    // and leaves the block as it was when nothing can be done.
    bool Process(const FftBufferPair* ctx, float* work, const BlockFormat& info, float* spectrum,
                 float* block, EmphasisFilter* deemphasis);

    // The emphasis gain s for the level ratio r and the slope d (clamped to
    // 0 .. 1): r below the knee 1 - d, twice as steep above it, never above 1.
    static float SlopeGain(float r, float d);

    // The tilt of one block: per sample i and channel (0, then 1), r = |B|/|A|
    // where |A| > 1 (else r stays as it was; 1 at the start), s = SlopeGain(r, d)
    // and block = normal + (block - normal) x s. Returns min(smallest, every s).
    static float ApplySlope(float* block, const float* normal, const float* limited_normal,
                            const float* limited_preemp, int32_t count, float d, float smallest);

    float limit = 1.0f;                   // set by the chain: max(de-esser limit, 1)
    float level_reference = 0.0f;         // set by the chain before each block
    float min_slope_gain = 1.0f;          // smallest s so far (output)
    FftDynamics* normal_engine = nullptr;    // measured on the de-emphasised block
    FftDynamics* emphasis_engine = nullptr;  // measured on the pre-emphasised block
    // The level meters' block: per channel the pre-emphasis limiter's largest
    // gain of each block (percent units, main) and the block's smallest
    // slope gain s (gate).
    MeterBlock meter;
    // Reported apart from the split-band form: its gains are in percent.
    void ReportMeters(MeterSink& sink) { sink.Holds("deesser_slope", 0, &meter); }
    const DeesserSlopeSettings* settings;    // not owned

private:
    void ConfigureEngine(FftDynamics* engine);
};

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
// Both work on interleaved pairs (full scale +-32768): Process takes the block's
// first 2^log2_size frames into pairs and back (a one-channel block feeds both
// sides and gets their mean back); ProcessPairs is the work on such a pair
// buffer. Work memory comes from the block's scratch pool; nothing is
// allocated per block. A failed scratch claim, a missing FFT set-up or an
// unusable level leaves the block as it was.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/dynamics/deesser_settings.h"

class BandFilter;
class EmphasisFilter;
class FftDynamics;
struct FftBufferPair;

class Deesser final : public Module<DeesserParams> {
public:
    static constexpr float kHighCutHz = 8000.0f;     // the lows reach up to here ...
    static constexpr float kTaperStartHz = 4000.0f;  // ... tapering from here

    // Builds the band filter and the engine (both owned).
    Deesser();
    ~Deesser() override;
    Deesser(const Deesser&) = delete;
    Deesser& operator=(const Deesser&) = delete;

    // Both sub-objects exist and the filter got its settings record.
    bool Ready() const;

    // Frames the band filter for 2^log2_size pairs at the rate; false for a
    // size outside 2^5 .. 2^12 or a module that is not Ready.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The block's first 2^log2_size frames through ProcessPairs, with the
    // block's FFT buffers, scratch pool and analysis windows.
    void Process(StereoBlock& block) override;
    // The engine as built: trackers, levels and readings afresh.
    void Reset() override;
    // Per channel the band limiter's largest gain of each block (main), gate 1.
    void ReportMeters(MeterSink& sink) const override { sink.Holds("deesser", 0, &meter_); }

    // One block on `block` (2^info.log2_size pairs of the prepared size, room
    // for 2N + 2 floats), in place: lows = band filter of the block into a
    // scratch set, highs = block - lows, highs limited toward limit / (level
    // reference + 1), block = highs + lows. The first info.length pairs (all
    // when the length is not set) are measured. Returns false, leaving the
    // block as it was, when the stage is off or nothing can be done (see the
    // file comment).
    bool ProcessPairs(const FftBufferPair* fft, const BlockFormat& info, float* block);

    // The block framing that Process hands ProcessPairs (without the pool and
    // the analysis, which each block brings).
    const BlockFormat& framing() const { return format_; }

private:
    void ConfigureEngine();

    Params params_;
    BlockFormat format_;
    int32_t framed_log2_ = -1;          // framing of the band filter (-1: none)
    FftDynamics* engine_ = nullptr;     // the band limiter (owned)
    BandFilter* band_filter_ = nullptr; // splits off the highs (owned)
    mutable MeterBlock meter_;
};

class DeesserSlope final : public Module<DeesserSlopeParams> {
public:
    // Builds both engines (owned) as percent-unit limiters.
    DeesserSlope();
    ~DeesserSlope() override;
    DeesserSlope(const DeesserSlope&) = delete;
    DeesserSlope& operator=(const DeesserSlope&) = delete;

    bool Ready() const { return normal_engine_ != nullptr && emphasis_engine_ != nullptr; }

    // Takes the framing; false for a size outside 2^5 .. 2^12 or a module
    // that is not Ready.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The block's first 2^log2_size frames through ProcessPairs, with the
    // block's FFT buffers, scratch pool and analysis windows and the record's
    // de-emphasis filter.
    void Process(StereoBlock& block) override;
    // Both engines as built; the smallest slope gain back to 1.
    void Reset() override;
    // Per channel the pre-emphasis limiter's largest gain of each block
    // (percent units, main) and the block's smallest slope gain s (gate);
    // reported apart from the split-band form, whose gains are not in percent.
    void ReportMeters(MeterSink& sink) const override { sink.Holds("deesser_slope", 0, &meter_); }

    // One block in place on `block` (2^info.log2_size pairs of the prepared
    // size). fft: the thread's FFT buffer pair; the work sets (the
    // de-emphasis transform's spectrum of N/2 + 2 stereo bins among them) are
    // scratch sets of the pool. The de-emphasised block N is never changed; only block - N is
    // scaled, by a factor s <= 1. Returns false and leaves the block as it
    // was when nothing can be done (no de-emphasis filter among them).
    bool ProcessPairs(const FftBufferPair* fft, const BlockFormat& info, float* block);

    // The emphasis gain s for the level ratio r and the slope d (clamped to
    // 0 .. 1): r below the knee 1 - d, twice as steep above it, never above 1.
    static float SlopeGain(float r, float d);

    // The tilt of one block: per sample i and channel (0, then 1), r = |B|/|A|
    // where |A| > 1 (else r stays as it was; 1 at the start), s = SlopeGain(r, d)
    // and block = normal + (block - normal) x s. Returns min(smallest, every s).
    static float ApplySlope(float* block, const float* normal, const float* limited_normal,
                            const float* limited_preemp, int32_t count, float d, float smallest);

    // The smallest slope gain s since the last Reset.
    float min_slope_gain() const { return min_slope_gain_; }
    const BlockFormat& framing() const { return format_; }

private:
    static void ConfigureEngine(FftDynamics& engine);

    Params params_;
    BlockFormat format_;
    int32_t framed_log2_ = -1;
    float min_slope_gain_ = 1.0f;
    FftDynamics* normal_engine_ = nullptr;    // measured on the de-emphasised block
    FftDynamics* emphasis_engine_ = nullptr;  // measured on the pre-emphasised block
    mutable MeterBlock meter_;
};


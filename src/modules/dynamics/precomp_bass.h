// Bass pre-compressor: levels the bass band on its own ahead of the main AGC.
//
// The block is split with a 250 Hz band filter (taper from 150 Hz) into its
// bass band and the rest; a block dynamics engine scales the bass band toward
// the AGC target times the bass's maximum relative volume, and the processed
// band is added back. The target, coupling and ratio follow the AGC settings
// (PreCompBassParams).
//
// The work runs on interleaved pairs: Process takes the block's first
// 2^log2_size frames into pairs (a scratch set of the block's pool) and gives
// the block's length back. Nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/dynamics/precomp_bass_settings.h"

class BandFilter;
class FftDynamics;
struct FftBufferPair;

class PreCompBass final : public Module<PreCompBassParams> {
public:
    PreCompBass();
    ~PreCompBass() override;
    PreCompBass(const PreCompBass&) = delete;
    PreCompBass& operator=(const PreCompBass&) = delete;

    // Frames the band filter for 2^log2_size pairs at the rate; false for a
    // size outside 2^5 .. 2^12, a length outside 1 .. 2^log2_size, or a
    // module whose filter or engine could not be built.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The block through ProcessPairs, with the block's FFT buffers and pool.
    void Process(StereoBlock& block) override;
    // The engine as built.
    void Reset() override;
    // Per channel the engine's fast gain (main) and its gate factor, noted
    // after each block.
    void ReportMeters(MeterSink& sink) const override { sink.Holds("agc_old_bass", 0, &meter_); }

    // Compresses the bass band of `block` (info.length pairs of the prepared
    // framing, room for 2N + 2 floats) in place. Returns false and leaves the
    // block as it was when the record is off, the framing is not the
    // prepared one or no scratch set is free.
    bool ProcessPairs(const FftBufferPair* fft, const BlockFormat& info, float* block);

    const BlockFormat& framing() const { return format_; }
    const FftDynamics* engine() const { return engine_; }

private:
    Params params_;
    BlockFormat format_;
    int32_t framed_log2_ = -1;
    FftDynamics* engine_ = nullptr;
    BandFilter* filter_ = nullptr;
    mutable MeterBlock meter_;
};

// Bass pre-compressor: levels the bass band on its own ahead of the main AGC.
//
// The block is split with a 250 Hz band filter (taper from 150 Hz) into its
// bass band and the rest; a block dynamics engine scales the bass band toward
// the AGC target times the bass's maximum relative volume, and the processed
// band is added back. The target, coupling and ratio follow the AGC settings.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/meter_block.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/precomp_bass_settings.h"
#include "dsp/core/module.h"

class PreCompBass : public DspModule {
public:
    explicit PreCompBass(PreCompBassSettings* settings);
    ~PreCompBass() override;

    // Base reset; level reference 32768, coupling 1, ratio 1000, dB-style off.
    // The engine keeps its gains.
    void Reset() override;

    // Takes level reference, coupling, ratio and dB-style ratio from the AGC
    // settings (band-1 target, channel separation, ratio, ratio type).
    void FollowAgc(const DualbandAgcSettings& agc);

    // Compresses the bass band of `block` (info.length pairs, room for 2N + 2
    // floats) in place. Returns false and leaves the block as it was when the
    // module is off, the block size is not supported or no scratch set is free.
    bool Process(const FftBufferPair* ctx, const BlockFormat& info, float* block);

    float levelReference;
    float coupling;
    float ratio;
    uint8_t dbStyleRatio;
    FftDynamics* engine;
    BandFilter* filter;
    PreCompBassSettings* settings;  // not owned
    // The level meters' view: per channel the engine's fast gain (main) and
    // its gate factor, noted after each block.
    MeterBlock meter;
    void ReportMeters(MeterSink& sink) { sink.Holds("agc_old_bass", 0, &meter); }
};

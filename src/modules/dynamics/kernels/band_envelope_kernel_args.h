// Plain records that the band-envelope kernels read and write, and the entry
// that picks and runs the kernel member for one channel of one band engine.
//
// The kernels sit below the engine: they never see `BandEnvelopeEngine`. The
// engine embeds one `BandEnvelopeKernelParams` and one `BandEnvelopeKernelState`,
// fills the params as listed here in `ProcessBand` and then calls
// `BandEnvelopeDispatch` as its last action (once per channel and block).
//
// WHAT THE ENGINE MUST FILL (every ProcessBand call, before the dispatch):
//  - Block: sample_rate, block_length (0 .. kEnvelopeRow), overlap_length
//    (0 .. block_length).
//  - Buffers (2 rows of kEnvelopeRow floats, channel c's row at c * kEnvelopeRow,
//    never null): band_signal (multiplied in place), level_buffer (detector level,
//    read), peak_buffer (peak level, read and raised), envelope_buffer (working
//    space, overwritten with the look-ahead envelope), staged_gain and
//    staged_limit (the staging rows of the Staged members: gains before and
//    after the ceiling limiter; staged_limit holds the final gains when the
//    caller applies them).
//  - Curves (kEnvelopeCurveEntries floats each, never null): gain_curve,
//    knee_curve.
//  - Ratio tables (kRatioTableEntries floats each, never null, rebuilt by the
//    engine when their keys change, BEFORE either channel's dispatch):
//    attack_ratio_table, release_ratio_table, fast_attack_ratio_table,
//    fast_release_ratio_table.
//  - Per-call scalars: ceiling_scale, ceiling_recovery, fixed_release_rate,
//    fast_fixed_release_rate, release_blend_weight (= dynamic_rise),
//    release_blend_pull (= constant_to_1).
//  - Settings values read by the kernels: clip, limiter_attack_distortion,
//    up_travel_factor, feedback, fast_attack_ratio, fast_enable_minimum_drop.
//  - Selector values: continuous_release, fast_attack_on, limit_before_compress,
//    lookahead, force_staging (the blend choice uses release_blend_pull and
//    release_blend_weight; the detector choice uses feedback). The Staged
//    members also read lookahead (the hold length) and force_staging (bit 0:
//    the gain ramps).
//  - args: the eight kernel arguments (outputGain ... fastReleaseRate), all of
//    them every call; the member reads only those of its argument list.
// The engine's own paths (fixed-level, gain-buffer, look-ahead kernel) are
// decided before the dispatch: when one of them runs, the dispatch is not
// called.
//
// BandEnvelopeKernelState is written only by the kernels after construction;
// the engine's reset calls Reset(), its clear-state operation ClearHistograms().
// The meter reader reads last_gain, applied_gain, ceiling_meter and the
// histogram and sets ceiling_meter_restart.
//
// Concurrency: the two channels of one engine may be dispatched at the same
// time; each call writes only its own channel's record and buffer rows. Each
// channel has its own dither generator, so no field is shared for writing.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"

constexpr int kEnvelopeRow = kBlockChannelStride;  // floats per channel row of every buffer
constexpr int kEnvelopeChannels = 2;
constexpr int kEnvelopeCurveEntries = 130;   // gain_curve / knee_curve
constexpr int kRatioTableEntries = 704;      // ratio tables; entries 0 .. 639 are read
constexpr int kRatioTableReadEntries = 640;
constexpr int kGainHistogramBins = 128;

// The kernel arguments the engine computes for every call.
struct BandEnvelopeKernelArgs {
    float output_gain = 1.0f;        // DensityDrive x amplification x ceilingScale x amplification_out x outputTrim
    float ramp_step = 1.0f;          // 1000 / (sampleRate x H); 1 when brake x holdTimeScale is 0
    float gate_scale = 1.0f;         // 1 / gate; 1e12 when gate <= 0
    float knee_low = 0.0f;           // threshold_level x 10^(-0.05 max(knee, 0))
    float knee_high = 0.0f;          // threshold_level / 10^(-0.05 max(knee, 0))
    float threshold_level = 8192.0f; // levelTrim x detectionLevelScale x max(threshold, 0.01)
    float release_rate = 0.0f;       // (1 - continuous_release) x r
    float fast_release_rate = 0.0f;  // (1 - continuous_release) x rf
};

// What one dispatch reads. Never written by the kernels.
struct BandEnvelopeKernelParams {
    // Block framing.
    float sample_rate = 44100.0f;
    int32_t block_length = 0;
    uint32_t overlap_length = 0;

    // Buffers: two rows of kEnvelopeRow floats each.
    float* band_signal = nullptr;
    const float* level_buffer = nullptr;
    float* peak_buffer = nullptr;
    float* envelope_buffer = nullptr;
    float* staged_gain = nullptr;   // staging row before the ceiling limiter
    float* staged_limit = nullptr;  // staging row after it (the caller's gains)

    // Static curves and ratio tables.
    const float* gain_curve = nullptr;               // kEnvelopeCurveEntries
    const float* knee_curve = nullptr;               // kEnvelopeCurveEntries
    const float* attack_ratio_table = nullptr;       // kRatioTableEntries
    const float* release_ratio_table = nullptr;      // kRatioTableEntries
    const float* fast_attack_ratio_table = nullptr;  // kRatioTableEntries
    const float* fast_release_ratio_table = nullptr; // kRatioTableEntries

    // Per-call scalars of the driver.
    float ceiling_scale = 1.0f;
    float ceiling_recovery = 1.0f;
    float fixed_release_rate = 0.0f;
    float fast_fixed_release_rate = 0.0f;
    float release_blend_weight = 1.0f;  // dynamic_rise
    float release_blend_pull = 0.0f;    // constant_to_1

    // Settings values the kernels read.
    float clip = 2050000.0f;
    float limiter_attack_distortion = 0.0f;
    float up_travel_factor = 0.0f;
    float feedback = 0.0f;
    float fast_attack_ratio = 1.0f;
    float fast_enable_minimum_drop = 1.0f;

    // Selector values (compared as the member choice needs them).
    float continuous_release = 0.0f;     // exactly 0: programme release, exactly 1: fixed, else mixed
    uint8_t fast_attack_on = 0;          // bit 0: dual path
    uint8_t limit_before_compress = 0;   // bit 0: attack clamp
    float lookahead = 0.0f;              // > 0: staged; ms, the hold length of the staged members
    uint8_t force_staging = 0;           // bit 0: staged, with the gain ramps of 1.0075 per sample

    BandEnvelopeKernelArgs args;
};

// Carried state, meters and statistics of one channel.
struct BandEnvelopeChannelState {
    float gain_state = 1.0f;
    float release_ramp = 1.0f;
    float release_accum = 0.0f;
    float ceiling_gain = 1.0f;
    float fast_gain_state = 1.0f;
    float fast_release_ramp = 1.0f;
    float fast_release_accum = 0.0f;
    float fast_blend_hold = 0.0f;
    float fast_gain_block_start = 1.0f;
    float last_gain = 1.0f;
    float applied_gain = 1.0f;
    float ceiling_meter = 1.0f;
    uint8_t ceiling_meter_restart = 1;
    uint64_t gain_histogram[kGainHistogramBins] = {};
    uint64_t gain_histogram_count = 0;
    uint32_t dither_seed = 0;            // this channel's dither generator; not reset
    // Calls that ran the run-time-flag reference build because no compiled
    // member serves their flag tuple (every selectable tuple has one; a
    // non-zero count means the member tables and the selector disagree).
    uint64_t reference_fallbacks = 0;
    float fast_blend_buffer[kEnvelopeRow];  // per-sample blend weights of the dual path
    float fast_gain_buffer[kEnvelopeRow];   // per-sample fast gains of the dual path

    BandEnvelopeChannelState();
    // Carried values and meters to their start values, both buffers to 1,
    // histogram cleared. dither_seed and reference_fallbacks are kept.
    void Reset();
    void ClearHistogram();
};

struct BandEnvelopeKernelState {
    BandEnvelopeChannelState channel[kEnvelopeChannels];

    void Reset() {
        for (BandEnvelopeChannelState& c : channel) c.Reset();
    }
    // The engine's clear-state: histograms and their counts only.
    void ClearHistograms() {
        for (BandEnvelopeChannelState& c : channel) c.ClearHistogram();
    }
};

// Chooses the kernel member from params (and the staging request byte, of
// which any non-zero value asks for the staged form) and runs it for one
// channel over the block. A non-zero request also means that the caller
// applies the gains: the member leaves the final gains in the channel's row
// of staged_limit and does not touch band_signal (one test for both, so a
// caller that tests its byte for non-zero never applies gains twice). Tuples
// without a compiled member run the reference build and are counted in
// state.channel[channel].reference_fallbacks.
void BandEnvelopeDispatch(const BandEnvelopeKernelParams& params, BandEnvelopeKernelState& state, int channel,
                          uint8_t staging_request);

// The staging service of the Staged members (the engine's LimitBandGain runs
// it too): over the channel's staged_gain row, each gain held against the gain
// `hold` samples ahead and ceiling-limited (limiter gain stored at the save
// point, meter updated); then, with bit 0 of force_staging, the held gains are
// written back, ramped both ways and applied, otherwise applied directly:
// band_signal[i] = (gain x band_signal[i]) x final gain. Clears the meter
// restart flag. hold is clamped to 0 .. kEnvelopeRow.
void BandEnvelopeLimitBandGain(const BandEnvelopeKernelParams& params, BandEnvelopeKernelState& state, int channel,
                               int32_t hold, float gain);

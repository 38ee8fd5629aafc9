// Look-ahead peak tracker of the final stage.
//
// PeakTracker keeps the peaks of every channel of a block below the stage's
// threshold with a look-ahead peak limiter (PeakLimiterState), or, when
// limiting is off, only applies the stage's level. It also keeps the meter
// values of the stage: per channel the smallest limiter gain and the largest
// output level (two copies each, one per reader), and a ring of the largest
// output level of each run of 2,048 samples over the last 64 runs.
//
// The meter fields are plain floats that the meter side reads without a lock.
#pragma once

#include <cstdint>

#include "dsp/analysis/peak_tracker_settings.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"

// State of the look-ahead peak limiter: a delay line of half a window and a
// ring of per-period peak envelope entries from which a linear course of the
// excess over 32,767 is set for each period. The tracker sets the window
// derived values before every block.
struct PeakLimiterState {
    static constexpr int32_t kMaxDelay = 1024;
    static constexpr int32_t kEnvelopeSize = 256;

    uint8_t subtract_mode = 0;     // output flag; set: the step returns the removed part
    int32_t window = 2048;         // window length V in samples
    int32_t period = 512;          // divisor W: samples per envelope entry
    float positive_scale = 1.0f;   // weight of positive peaks
    float negative_scale = 1.0f;   // weight of negative peaks
    float excess = 0.0f;           // current excess over 32,767
    float excess_step = 0.0f;      // change of excess per sample in this period
    int32_t delay_length = 0;      // look-ahead length V / 2 (0: not yet set up)
    int32_t delay_mask = 0;        // delay_length - 1
    int32_t period_count = -1;     // samples since the last envelope entry
    int32_t delay_pos = 0;
    float delay[kMaxDelay] = {};
    float envelope[kEnvelopeSize] = {};
    int32_t envelope_pos = 0;      // envelope entry written next
    float inv_period = 1.0f / 512.0f;
    float inv_release = 0.5f;
    float inv_attack = 0.5f;
    int32_t release_steps = 2;     // R, release ramp length in envelope entries
    int32_t attack_steps = 2;      // A, attack ramp length in envelope entries

    // One sample through the limiter (see peak_limiter_step). Needs period >= 1,
    // attack_steps and release_steps >= 1 and a power-of-two delay line of at
    // most kMaxDelay; PeakTracker keeps its parameters within these bounds.
    float Step(float* gain, float x);
};

// The limiter state under the name the tracker's step goes by.
using PeakTrackerState = PeakLimiterState;

// Runs one sample through the limiter: returns the sample of delay_length
// calls earlier times the gain g = 32,767 / (32,767 + excess) (times 1 - g in
// subtract mode) and stores g in *gain.
float peak_limiter_step(PeakLimiterState* state, float* gain, float x);

class PeakTracker : public DspModule {
public:
    static constexpr int32_t kChannelStride = kBlockChannelStride;  // floats per channel of a block
    static constexpr int32_t kRunLength = 2048;      // samples per entry of peak_ring
    static constexpr int32_t kRingEntries = 64;

    explicit PeakTracker(const PeakTrackerSettings* stage_settings);
    ~PeakTracker() override;

    // Base reset, limiting 0, last_level 1.0; meters and limiter state stay.
    void Reset() override;

    // Processes `channels` (at most 2) channel buffers of `block` in place
    // (stride 4,224 floats). n is the sample count (a power of two), log2n the
    // block's log2 size. Bit 0 of *toggle selects the channel order (set: last
    // to first); it is inverted for the next block.
    void ProcessBlock(int32_t n, int32_t log2n, float block_rate, float* block, int32_t channels,
                      uint8_t* toggle);

    // The same with the block descriptor (length, log2_size, rate).
    template <class Descriptor>
    void Process(const Descriptor& descriptor, float* block, int32_t channels, uint8_t* toggle) {
        ProcessBlock(descriptor.length, descriptor.log2_size, descriptor.rate, block, channels, toggle);
    }

    uint8_t stats_enable = 0;        // bit 0: keep the output peak statistics
    uint8_t unity_level = 0;         // bit 0: the stage level is not applied to the output
    uint8_t hold = 0;                // bit 0: no limiting
    uint8_t extra_options[3] = {};   // written by the chain, not read here
    float edge_frequency = 0.0f;     // written by the chain, not read here
    float min_gain[2][2];            // per channel two copies of the smallest limiter gain
    float peak[2][2];                // per channel two copies of the largest output magnitude
    float peak_ring[2][kRingEntries];  // per channel the largest output magnitude per run
    float last_level = 1.0f;         // stage level of the last block
    uint8_t limiting = 0;            // 1 while the limiter path runs
    PeakLimiterState* state;         // 64-byte aligned, owned
    int32_t peak_count = 0;          // samples in the current run
    int32_t peak_index = 0;          // current entry of peak_ring
    const PeakTrackerSettings* settings;

private:
    void LimitChannel(float* x, int32_t channel, int32_t n, float in_scale, float out_scale);
};

// The single-band AGC's inline gain computer (the "Old wideband compressor").
//
// A wideband gain per channel that releases toward the maximum volume and
// attacks whenever the gained detector level would pass the ceiling. The
// detector reads the programme through the block's analysis windows (5, 8
// and 22), with the overlap's history carried from the previous block; the
// gain state continues from the hop boundary of the previous block. The
// processing threads share the module (blocks reach it in block order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/dynamics/singleband_agc_settings.h"

class SinglebandAgc final : public Module<SinglebandAgcParams> {
public:
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const SinglebandAgcParams& params) override { params_ = params; }
    // The block's channels as interleaved pairs through the gain computer (a
    // one-channel block is worked as two equal channels and averaged back).
    void Process(StereoBlock& block) override;
    // Gains at 1, holds at 0, the ring index before entry 0, history cleared.
    void Reset() override;
    // The gain (both channels) under "old_wideband".
    void ReportMeters(MeterSink& sink) const override { sink.Holds("old_wideband", 0, &meter_); }

    // One block of `n` interleaved stereo frames, in place; w5, w8 and w22 are
    // the analysis windows of those numbers (null: 1.0 for every frame).
    void ProcessPairs(float* frames, int32_t n, const float* w5, const float* w8, const float* w22);

    // The larger of the channels' gains after the last block (the one gain
    // when the channels share it).
    float Gain() const { return params_.ring_length > 1 ? std::max(gain_[0], gain_[1]) : gain_[0]; }
    float ChannelGain(int32_t channel) const { return gain_[channel & 1]; }

private:
    SinglebandAgcParams params_;
    int32_t max_frames_ = 0;
    int32_t overlap_ = 0;           // O of the framing
    bool half_overlapped_ = false;  // the overlap is more than half the block
    float gain_[2] = {1.0f, 1.0f};        // G per ring entry
    float hold_[2] = {0.0f, 0.0f};        // H per ring entry
    float saved_gain_[2] = {1.0f, 1.0f};  // G and H at the hop boundary of the previous block
    float saved_hold_[2] = {0.0f, 0.0f};
    int32_t ring_index_ = 1;              // the entry updated last
    std::vector<float> history_;          // interleaved detector history (2 x max_frames_)
    std::vector<float> pairs_;            // the block as interleaved pairs
    mutable MeterBlock meter_;
};

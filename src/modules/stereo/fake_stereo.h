// Fake stereo: one channel of a stereo block delayed against the other by a
// few milliseconds, through a 16,384-sample ring.
//
// The ring is fed in the block framing so that every input sample enters it
// once: the overlap is cross-faded with the tail kept from the previous block,
// and the next block starts writing where this block's tail began. A mono
// block, and a delay under one sample, pass unchanged and leave the ring alone.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/stereo/fake_stereo_settings.h"

class FakeStereo final : public Module<FakeStereoSettings> {
public:
    static constexpr int32_t kRingLength = 16384;
    static constexpr int32_t kMaxDelay = 12288;

    // Takes the rate and the overlap of the framing; false for a framing the
    // ring cannot take (a block longer than a channel buffer). The weight
    // tables come with each block: the processing threads share the module.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(StereoBlock& block) override;
    // Ring, tail and write position cleared.
    void Reset() override;

    // The delay in samples at `rate`: |delay| x rate, truncated, at most 12,288.
    static int32_t DelaySamples(float delay_seconds, float rate);

    // Where the next block starts writing into the ring.
    int32_t write_position() const { return write_position_; }

private:
    Params params_;
    float rate_ = 0.0f;
    int32_t overlap_ = 0;
    int32_t write_position_ = 0;
    // The hop the tail was kept for; -1 until a block was delayed.
    int32_t tail_hop_ = -1;
    float ring_[kRingLength] = {};
    float tail_[kBlockChannelStride] = {};
};

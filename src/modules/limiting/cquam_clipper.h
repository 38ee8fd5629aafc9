// AM stereo (C-QUAM) bound on the output ("AM Stereo C-QUAM").
//
// A compatible-quadrature AM transmitter carries the sum M = (L + R) / 2 in
// the carrier's envelope, E = F + M (F the full scale, 100 % modulation), and
// the difference S = (L - R) / 2 in its phase, atan(S / E). Its modulation
// limits are those of the sum and the difference, not of the channels:
//   - the envelope: M between -F (carrier cut off) and the clamp factor of
//     its positive peaks times F (the asymmetry allowance, 1 without it);
//   - the difference: |S| at most F (100 % of the stereo channel);
//   - the phase: |S| at most E, that is, neither channel's own negative peak
//     below -F; as the envelope falls towards cut-off the difference must
//     fall with it, or the phase swings past 45 degrees and splatters.
// With "Bottom" asymmetry the polarity is the other way round (E = F - M, the
// larger peaks below). Each sample of a two-channel block is taken into that
// region: M clamped first, then S clamped to the room the clamped M leaves
// (the region scaled by the block's input window, as the clippers' ceiling is);
// programme inside the region is left exactly as it is. The final clippers
// bound each channel on its own, which keeps a symmetric programme inside
// already; with asymmetry they let a channel's positive peak meet the other's
// negative one and the difference run to (1 + strength) / 2 of full scale,
// which this step takes back. One-channel blocks (mono AM) pass. No state.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/limiting/cquam_clipper_settings.h"

class CquamClipper final : public Module<CquamClipperSettings> {
public:
    static constexpr float kFullScale = 32768.0f;

    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    void Process(StereoBlock& block) override;
    void Reset() override {}

private:
    Params params_;
    int32_t length_ = 0;
    const float* window_ = nullptr;  // the framing's input window (null: flat)
};

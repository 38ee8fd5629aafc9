// Delossifier: the pre-ringing killer of the pre-cleanup chain.
//
// The module rebuilds the continuous input from the overlapping blocks into
// a ring per channel, cuts it into 256-sample sub-frames (hop 128), measures
// ten band levels per sub-frame, lowers the bands in the stretch before an
// onset (the pre-echo of a lossy coder) and puts the sub-frames back
// together; the block comes out of the output ring 2,880 samples later. The
// processing threads share it (blocks reach it in block order), so the
// block's analysis windows come with the block.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/restoration/delossifier_settings.h"

class Delossifier final : public Module<DelossifierParams> {
public:
    static constexpr int32_t kWindow = 256;
    static constexpr int32_t kHistory = 13056;
    static constexpr int32_t kWorkRow = 4224;
    // The band and gain tables hold kMaxSubFrames rows, enough for blocks of
    // up to kMaxPassLength samples.
    static constexpr int32_t kMaxSubFrames = 64;
    static constexpr int32_t kMaxPassLength = 4224;
    static constexpr int32_t kBands = 10;

    // The sub-frame window sin(i pi / 256).
    Delossifier();

    // False for blocks that do not fit the tables, or without the 256-point FFT.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const DelossifierParams& params) override { params_ = params; }
    // Every channel of the block, in place, in the block's channel order.
    void Process(StereoBlock& block) override;
    // The next block starts from empty rings.
    void Reset() override { started_ = false; }

    // Whether the rings run (a block was processed since the last Reset).
    bool Started() const { return started_; }
    const float* SubFrameWindow() const { return window_; }

private:
    void Restart();
    // The block's channel `c` into the channel's input ring, rebuilt from the
    // block framing; the ring's write position moves one hop on.
    void FeedInputRing(int32_t c, const float* x, const float* const* windows);
    // Analysis, gain table and synthesis of channel `c`'s sub-frames from ring
    // position `start` into the output ring.
    void ProcessSubFrames(int32_t c, int32_t start);

    DelossifierParams params_;
    int32_t length_ = 0;      // N
    int32_t overlap_ = 0;     // L
    int32_t subframes_ = 0;   // K
    bool half_overlapped_ = false;
    bool started_ = false;
    int32_t write_pos_[2] = {0, 0};
    alignas(64) float window_[kWindow];
    alignas(64) float history_[2][kHistory];
    alignas(64) float work_rows_[2][kWorkRow];
    alignas(64) float output_ring_[kHistory];
    // One block's sub-frames: band levels and gains, and each sub-frame's
    // spectrum (129 bins, interleaved), kept from the level analysis for the
    // synthesis.
    alignas(64) float band_level_[kMaxSubFrames][16];
    alignas(64) float band_gain_[kMaxSubFrames][16];
    alignas(64) float frame_[kWindow + 16];
    alignas(64) float sub_spectra_[kMaxSubFrames][kWindow + 16];
};

// Number of 256-sample sub-frames (hop 128) of the pass for a block of
// `length` samples: floor((length + 3,201) / 128).
int32_t delossifier_subframes(int32_t length);

// The gain table of the pass from the band table: `band_level` and `gain` are
// K rows of 16 floats (10 bands used); strength is the floor divisor (taken
// as at least 1).
void delossifier_gain_table(const float (*band_level)[16], int32_t K, float strength, float (*gain)[16]);

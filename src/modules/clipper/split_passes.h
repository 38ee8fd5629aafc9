// Split passes of the two-channel clipper over the chain's channel thread.
//
// A composite pass works on one half of the block at a time: part 1 = samples
// [0, n/2), part 2 = [n/2, n). With channel_thread_on the pass stores its job
// in the clipper's job fields, posts it to the chain's channel thread
// (ChannelJobs, carrying Clip2Ch::HelperJob as the work), runs part 1 itself
// and waits. Without it (or without a channel thread) the caller runs part 2
// itself through the same HelperJob with the same job fields, so both ways
// give the same samples. The halves touch disjoint sample ranges and use their
// own scratch and FFT work areas (fft_work for part 1, channel_fft_work for
// part 2). Per-channel steps post channel 1 the same way (RunChannelPair).
//
// Before a split pass, CrossfadePrepare makes each half continuous at its own
// ends (the start of the block blends into the first samples of the second
// half and the end into the last samples of the first half; the overwritten
// samples are saved). After both halves, CrossfadeFinish joins them around
// the midpoint with a raised-cosine crossfade and puts the saved block edges
// back, scaled so that their FM composite stays inside the limit and then
// clamped per channel.
//
// Crossfade lengths by block order and single sideband (ssbOn of the feed):
//   order <= 9: L 32/16, lead-in U 16/4, fall step 1/16 / 1/12, midpoint half Q 16/4
//   order 10:   L 48/24, U 24/6,  step 1/24 / 1/18, Q 24/6
//   order >= 11: L 64/32, U 32/8, step 1/32 / 1/24, Q 32/8   (SSB on / off)
//
// Job codes of HelperJob: 17 limit half, 20 envelope half, 33 clip half (4x),
// 34 upsampled clip half (8x), 36 RF-mask clip half, 64 spectral fade of
// channel 1; 48, 80, 96, 112 and 128 run the per-channel step posted with
// RunChannelPair on channel 1. Any other code runs nothing (the chain still
// reports the job done).
#pragma once

#include <cstdint>

#include "dsp/core/channel_jobs.h"

// Crossfade lengths of one block-size class.
struct CrossfadeGeometry {
    int32_t edge = 0;       // L
    int32_t lead_in = 0;    // U
    float fall_step = 0.0f;
    int32_t mid_half = 0;   // Q
};
CrossfadeGeometry CrossfadeGeometryFor(int32_t order, bool ssb_on);

// Job codes of Clip2Ch::HelperJob.
namespace clip_jobs {
constexpr int32_t kLimitHalf = 17;
constexpr int32_t kEnvelopeHalf = 20;
constexpr int32_t kClipHalf = 33;
constexpr int32_t kUpsampledClipHalf = 34;
constexpr int32_t kVardekClipHalf = 36;
constexpr int32_t kShapeChannel = 48;
constexpr int32_t kSpectralFade = 64;
constexpr int32_t kAnalyseChannel = 80;
constexpr int32_t kPeakLimitChannel = 96;
constexpr int32_t kBandPassChannel = 112;
constexpr int32_t kClampChannel = 128;
}  // namespace clip_jobs

// Crossfade tables, edge saves and the job fields the older job record lacks.
// Lives inside the clipper.
struct SplitPassState {
    static constexpr int32_t kMaxEdge = 64;
    float prepare_table[kMaxEdge] = {};  // W: 1 up to the lead-in, then a raised-cosine fall
    int32_t prepare_length = -1;         // cached L and U of prepare_table
    int32_t prepare_lead_in = -1;
    float finish_table[kMaxEdge] = {};   // T: 2Q values of a raised-cosine fall from 1
    int32_t finish_length = -1;          // cached L and Q of finish_table
    int32_t finish_half = -1;
    // Samples CrossfadePrepare overwrote: channel 0 start, channel 1 start,
    // channel 0 end, channel 1 end, quadrature start, quadrature end (the end
    // arrays reversed: element k holds sample n - 1 - k).
    float edge_saves[6][kMaxEdge] = {};
    uint32_t prepare_table_builds = 0;  // diagnostics
    uint32_t finish_table_builds = 0;

    // Per-channel step of RunChannelPair (codes 48 .. 128).
    ChannelWork channel_step = nullptr;
    void* channel_step_user = nullptr;
    // Spectral fade pair (code 64): channel 1's arguments.
    float* fade_buffer = nullptr;
    const float* fade_limits = nullptr;
    const float* fade_reference = nullptr;
    int32_t fade_count = 0;
    bool fade_keep_dc = false;
};

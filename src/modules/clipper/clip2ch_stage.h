// The final clipper's stage module.
//
// The processing chain places a Clip2ChStage wherever the final clipper runs.
// A clipping stage owns two ChannelClipper objects (and, for the chain's first
// clipping stage, one Clip2Ch); a spectral-block stage (`base_only`) owns one
// ChannelClipperBase instead. Every stage owns two emphasis filters with their
// settings records, the controlled-distortion curve and the stage meters.
//
// A clipping stage runs under the module contract: Prepare sizes the objects
// for the block's FFT size, SetParams takes the block's record (the clipper
// settings as read at the block edge, the stage's switches and what the block
// brings besides its channels) and Process clips the block in place. Per
// block it works out the band edges, runs the emphasis filter, rebuilds the
// distortion curve when its inputs changed, fills both channel clippers'
// parameter blocks (with the stereo_mode caps), claims 27 scratch sets (28
// with the difference limiter) from the block's pool, runs the per-channel
// road and/or the two-channel road, writes the output with a range guard,
// notes the meters and gives every scratch set back. Nothing is allocated per
// block.
#pragma once

#include <cstdint>

#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "dsp/filters/response_curve.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/difference_limiter.h"

class EmphasisFilter;
struct EmphasisSettings;

// The stage's record for one block.
struct ClipStageParams {
    // The clipper's settings as read at the block edge.
    ClipperValues settings;
    // The controlled-distortion curve of the clipper's settings, read only:
    // the stage takes its inputs into a copy of its own when they change and
    // designs its table from that copy. Null: no curve (the table stays flat).
    const DistortionControl* distortion_curve = nullptr;

    // The stage's switches for the block.
    bool threaded = true;               // run channel 1 on the channel thread
    bool limit_dc = false;
    float clip_level_reduction = 0.0f;  // on a two-channel request, the clip levels times (1 - this)
    bool meters_on = true;
    // The block's gain measure (the clippers' block_gain: output energy over
    // input energy). Off where nothing reads it; the gain then stays 1.
    bool gain_measure_on = true;
    bool difference_limit_on = false;
    float difference_scale = 1.0f;
    bool gap_preemphasis = false;
    bool gap_full_quality = false;
    bool clamp_second_off = false;      // channel 1's clamp pair forced to (1, 1)
    float clamp_upper = 1.0f;
    float clamp_lower = 1.0f;
    bool top_cut_on = false;
    float top_cut_hz = 0.0f;            // Hz
    bool emphasis_flag = false;         // the emphasis tables with the de-emphasis
    int32_t emphasis_mode = 0;
    int32_t stereo_mode = 0;            // quality caps (<= 0: none)

    // The kind of pass.
    bool reduced_ceiling = false;
    bool two_channel_request = false;
    bool direct_short = false;
    bool limiter_allowed = false;
    int32_t filter_index = 0;           // 0 or 1
    bool high_start_pass = false;
    int32_t ring_index = 0;             // 0 or 1
    // A plain direct short pass may leave out a block that none of its clamps
    // can reach (LeavesBlock): the block passes through as it came, with the
    // stage's bookkeeping as a pass would leave it.
    bool skip_unreached = false;

    // A spectral limit pass instead of the clip (ProcessSpectralBlock): the
    // block held under `reference` (laid out as the block; it ends up holding
    // the reference's block spectrum), with the frame and block factors, the
    // neighbour limits unless same_bin_limits, and channel 1 on the block's
    // channel thread when channel_thread is set.
    struct SpectralLimit {
        bool on = false;
        float* reference = nullptr;
        bool same_bin_limits = false;
        float frame_factor = 1.0f;
        float block_factor = 1.0f;
        float second_frame_factor = 1.0f;
        bool harmonic_floor = false;
        bool low_order_whole_block = false;
        bool channel_thread = false;
        void* context = nullptr;  // the caller's context, kept as spectral_context
    } spectral_limit;

    // What the block brings besides its channels (the processing thread's).
    const float* level_input = nullptr;  // the level input, laid out as the block (null: the block)
    float* spectrum = nullptr;           // spectrum scratch, two shares kBlockChannelStride floats apart
    ClipBufferRecord* buffers = nullptr; // the block's per-sample arrays (null: the block passes through)
    int32_t hop = 0;                     // new samples of this block
    NimbrelFeedModule* feed = nullptr;
    StageHandOff* handoff = nullptr;     // null: no hand-off
    int32_t slot = -1;                   // processing-thread slot of the block
    int32_t wait_stage = -1;
    int32_t pass_stage = -1;
};

// The buffers of one block for ProcessCall (the pass options are the
// record's).
struct ClipCall {
    const FftBufferPair* fft_buffers = nullptr;  // two pairs: 0 for the stage, clipper 0 and Clip2Ch; 1 for clipper 1
    ChannelJobs* channel_jobs = nullptr;         // runs channel 1 on the chain's channel thread (null: inline)
    ClipBlock* block = nullptr;                  // order, rate, buffer record, pool, ring fields
    float* spectrum = nullptr;                   // spectrum scratch, two shares 4,224 floats apart
    const float* input = nullptr;                // channel c at c x 4,224 floats
    const float* level_input = nullptr;          // same layout
    float* output = nullptr;                     // same layout; may be the input memory
    int32_t channel_count = 2;                   // 1 or 2
};

// What Process settled for the block (kept for the readers and the tests).
struct ClipBlockPlan {
    float band_edges[8] = {};       // e0 .. e7, Hz
    bool legacy_flag = false;
    int32_t edge_method = 0;
    bool mirror_trick = false;
    int32_t window_shift = 8;
    int32_t gap_stages = 0;         // g
    int32_t gap_mode = 0;           // mode handed on
    bool composite_low = false;
    bool composite_any = false;
    bool two_channel_now = false;
    int32_t loop_count = 0;         // L
    bool run_as_limiter = false;
    int32_t claims = 0;             // scratch sets claimed in the block
    int32_t releases = 0;           // scratch sets given back
    bool refused = false;           // the block was refused (no FFT size, or the pool ran dry)
};

// Raises each level of a table of bin levels in pairs (bin j at 2j and
// 2j + 1) to a ninth of its third sub-harmonic's and a 25th of its fifth
// sub-harmonic's level (each smoothed 1/4, 1/2, 1/4 over its neighbours),
// from bin a - 1 down to bin 1 with the sub-harmonic levels taken before they
// are raised. Bin 0 stays. The level below bin 0 is taken as bin 1's (the
// mirror image of a real signal's spectrum); nothing outside the table is read.
void spread_harmonic_floor(float* table, int32_t bins);

// Limit row pairs of a 256-point frame from its magnitudes m_0 .. m_128:
// u_0 = m_0, u_k = max(m_(k-1), m_k); entry k < 128 is max(u_k, u_(k+1)),
// entry 128 is u_128, each stored at 2k and 2k + 1. Every maximum keeps its
// second operand unless the first is larger (also when one is NaN); on the
// optimised path four entries at a time, one select per lane.
void frame_neighbour_limits(const float* m, float* row);

// The ids of the output's three clip stages (Clip2ChStage::stage_id): their
// channel job codes, and the two-pass stage's curve cache slot.
constexpr int32_t kBlockClipStageId = 40;    // the block's clip at the output, with the two-channel clipper
constexpr int32_t kTwoPassClipStageId = 42;  // the two-pass clip (also runs as the limiter)
constexpr int32_t kCopyClipStageId = 45;     // the clip of the second output copy

class Clip2ChStage final : public Module<ClipStageParams> {
public:
    // A clipping stage with its own rings and no two-channel clipper, its
    // record the clipper defaults.
    Clip2ChStage();
    // Builds the stage (see the file comment), its record until the first
    // SetParams taken from `settings` (its curve the settings' own). shared_rings: null, or four
    // ring objects (channel 0's pair, then channel 1's). A failed allocation
    // prints "Memory allocation of size %d failed.\n" and leaves the stage
    // unusable (usable() false; Process refuses every block).
    // clear_shared_rings false: the shared ring objects are linked as they are
    // (their owner cleared them when it made them, and other stages may be
    // using them while this one is built).
    Clip2ChStage(const ClipperSettings* settings, int32_t stage_id, bool with_clip2ch, bool base_only,
                 OvershootRings* const* shared_rings, int32_t alt_curve_slots, bool clear_shared_rings = true);
    ~Clip2ChStage() override;

    // Allocates kClip2ChStageBytes (or more), 64-byte aligned, and
    // constructs; null when that allocation fails. Delete with `delete`.
    static Clip2ChStage* Create(const ClipperSettings* settings, int32_t stage_id, bool with_clip2ch,
                                bool base_only, OvershootRings* const* shared_rings,
                                int32_t alt_curve_slots, bool clear_shared_rings = true);

    // Sizes the objects for the framing's FFT size (2^5 .. 2^12); false for
    // another size or a stage whose construction failed.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override;
    // One block in place: the level input, spectrum scratch and buffer record
    // of the record, the pool, the channel thread and the FFT buffers of the
    // block's services (the channel thread's for channel 1). Refused as
    // ProcessCall refuses it. With the record's spectral limit on, that pass
    // instead (the spectrum scratch its work frame).
    void Process(StereoBlock& block) override;
    // The meters and the histories of the stage and its clippers (shared
    // rings stay: their owner clears them); the curve is rebuilt on the next
    // block. Objects and emphasis filters stay.
    void Reset() override;
    // The clip level holds and the raised level holds.
    void ReportMeters(MeterSink& sink) const override;

    // The record of the last SetParams.
    const Params& params() const { return params_; }

    // Block length 2^order in the channel clippers (or spectral_base), the
    // Clip2Ch and the stage. Orders above 12 are refused (the buffers hold
    // N <= 4,096). True when set.
    bool SetFftSize(int32_t order);

    // Attaches one FFT buffer pair to a module.
    static void BindBuffers(FftFraming* module, const FftBufferPair* pair);

    // The channel thread's share: ProcessChannel of channel clipper `channel`
    // on the second halves of the block's buffers.
    static int32_t RunChannelJob(Clip2ChStage* stage, int32_t channel);

    // One block with buffers of the caller's own (separate input, level and
    // output), under the record of the last SetParams. Refuses it (no road
    // runs; the output gets the guarded input) when the stage is unusable,
    // the block order is above 12 or the pool cannot give every set.
    void ProcessCall(const ClipCall& call);

    // The level under which a plain direct short pass leaves every sample
    // (units of the block, times the envelope): the split clamp's lower
    // ceiling, or the low part's pre-clip level where that is lower, with a
    // margin for the low part's overshoot and the rounding of the transforms.
    float UnreachedLevel() const;
    // Whether the record's pass would leave the block (`channels` channels
    // of N samples at kBlockChannelStride) as it is: a plain direct short
    // pass (no two-channel request, no reduced ceiling, no limiter, no
    // difference limiter, no mids priority, no prefilter, no upsampled highs)
    // on a block whose every sample is finite and within UnreachedLevel()
    // of the record's envelope.
    bool LeavesBlock(const float* first, int32_t channels) const;

    bool usable() const { return construction_ok; }
    const ClipBlockPlan& last_plan() const { return plan; }

    // ---- Spectral limit block (spectral_limit_block.cpp) ----
    // Holds `channel_count` processed buffers (4,224 floats apart) under their
    // reference buffers, bin by bin in 256-point frames at hop 128 (orders
    // 10 .. 12): the per-frame limit is c (then e on the second frame pass)
    // times the reference's level; with same-bin limits off the limit of a bin
    // is the largest of it and its neighbours (bins 0 .. 3 raised), a
    // whole-block step with factor d sits between the two frame passes and the
    // reference buffers end up holding the reference's block spectrum (pass a
    // copy). harmonic_floor lets third and fifth harmonics of strong reference
    // bins through. work_frame: at least N + 2 floats (null: the work object's
    // spare block). Orders 5 .. 9: unchanged unless low_order_whole_block,
    // then a guarded round trip. Every sample outside (-4e8, 4e8) or NaN in
    // the result becomes 0. With `jobs`, a two-channel block of a
    // spectral-block stage runs channel 1 on the channel thread, in the
    // second spectral-block object, while channel 0 runs here: each channel's
    // work reads only its own buffers, so the result is the same.
    void ProcessSpectralBlock(const FftBufferPair* buffers, void* context, int32_t order, float* work_frame,
                              float* processed, float* reference, bool same_bin_limits, float frame_factor,
                              float block_factor, float second_frame_factor, bool harmonic_floor,
                              int32_t channel_count, bool low_order_whole_block, ChannelJobs* jobs = nullptr);
    // One channel's part of a spectral block (channel 1's, with `jobs`, is
    // handed to the channel thread).
    struct SpectralShare {
        ChannelClipperBase* work = nullptr;  // rows, accumulator and frame of the share
        const float* window = nullptr;
        float* processed = nullptr;
        float* reference = nullptr;
        int32_t order = 0;
        bool same_bin_limits = false;
        bool harmonic_floor = false;
        float frame_factor = 0.0f;
        float block_factor = 0.0f;
        float second_frame_factor = 0.0f;
    };
    // One channel against one reference, same-bin limits at factor 1; with
    // neighbour_sum only bins 8 .. 63 of each frame are limited, each by the
    // reference's level summed over bins k - 1, k and k + 1. Orders below 10
    // (or above 12): unchanged.
    void ProcessSpectralBlockB(const FftBufferPair* buffers, int32_t order, float* work_frame, float* processed,
                               const float* reference, bool neighbour_sum);

    // Whether the stage has the two-channel clipper, and that clipper (null
    // without one).
    bool has_two_channel_clipper() const { return clip2ch != nullptr; }
    const Clip2Ch* TwoChannelClipper() const { return clip2ch; }
    // Whether the last block ran the two-channel clipper.
    bool StereoDone() const { return stereo_done; }
    // Channel c's block_gain at the end of the last block (c: 0 or 1).
    float BlockGainMeter(int32_t c) const { return block_gain_meter[c]; }

    // Cache slot of the curve table: 42 for a call that may run as a
    // limiter, else the block's thread slot + 35 (second slot group) or + 28.
    int32_t CurveCacheSlot(bool limiter_allowed, int32_t slot) const;

private:
    friend class Clip2ChStageTestView;  // tests/support/clip2ch_stage_view.h
    // The difference limiter works on the stage's scratch sets and windows.
    friend bool clip_difference::Run(Clip2ChStage& stage, const ClipCall& call);

    void* spectral_context = nullptr;  // caller's context of the last spectral limit call (B variant: null)

    // ---- Fields (reset values from Reset).
    int32_t meter_count_a;          // meter updates; reset 0
    float clip_level_min[2];        // smallest last_clip_level since the meter restart; reset 1.0
    float raised_level_max[2];      // largest last_raised_level; reset 0
    int32_t meter_count_b;          // reset 0
    float meter_floor_min[2];       // smallest meter_floor; reset 2.0
    float block_gain_meter[2];      // block_gain at the end of the last block; reset 1.0
    bool stereo_done;               // the last block ran the two-channel clipper
    ChannelClipper* channel_clipper[2];   // null in a spectral-block stage
    OvershootRings* own_rings[2][2];      // per channel (own object, null), or (null, null) with shared rings
    Clip2Ch* clip2ch;                     // owned two-channel clipper or null
    ChannelClipperBase* spectral_base;    // spectral-block object or null
    // The spectral-block object of channel 1 while channel 0 uses
    // spectral_base (both channels at once: channel 1 on the channel thread);
    // made with spectral_base, or null.
    ChannelClipperBase* spectral_base_second = nullptr;
    float* scratch_in;              // scratch sets of the current block (channel 1 at +4,224)
    float* scratch_level;
    float* scratch_out;
    float* keep;                    // scratch set of the difference limiter
    // What the per-channel road reads as its input and level blocks
    // (channel 1 at +4,224): the call's arrays, or scratch_in and
    // scratch_level on a two-channel request.
    const float* road_in = nullptr;
    const float* road_level = nullptr;
    alignas(64) float os_left[16896];   // channels at four times the rate (difference limiter)
    alignas(64) float os_right[16896];
    float block_gain_last[2];       // block_gain at the last meter update; reset 1.0
    int32_t window_cache_length;    // -1 when built
    int32_t window_cache_hop;       // -1 when built
    float* channel_data;            // spectrum scratch of the current block
    bool channel_job_arg;           // reduced_ceiling of the current block
    bool meter_restart[2];          // next meter update overwrites; reset 1
    // The clip level for the level meters: per channel the lowest since the
    // meters last read it (main; second the raised level, gate 1).
    mutable MeterBlock meter;
    // The raised level (the clip level plus the largest envelope raise) for
    // the bass-clip bars: per channel the highest since the meters last read
    // it.
    mutable PeakMeterBlock raised_meter;
    int32_t stage_id;               // one of the ids below or -1; job code of the channel job
    float last_curve_rate;          // -1 when built
    int64_t last_curve_version;     // -1 when built
    int32_t last_curve_size;        // -1 when built
    alignas(64) float distortion_curve[2080];  // N/2 + 1 entries used
    EmphasisSettings* emphasis_settings[2];
    EmphasisFilter* emphasis_filter[2];
    int32_t alt_curve_slots;        // 1 selects the second group of curve cache slots

    int32_t curve_rebuilds = 0;     // distortion-curve rebuilds (diagnostics)

    // The steps of Process, in its order.
    void ComputeEdges(const ClipCall& call);
    void BindCall(const ClipCall& call);
    EmphasisFilter* RunEmphasisTables(const ClipCall& call);
    void PlanHighsGap();
    void PlanComposite(const ClipCall& call);
    void PrepareClippers(const ClipCall& call, ChannelClipper* const (&both)[2], float* scratch_aux,
                         const float* emphasis_curve, bool curve_rebuilt);
    bool RunChannelRoad(const ClipCall& call, int32_t loops);
    void RunTwoChannelRoad(const ClipCall& call, bool run_stereo, float* scratch_aux);
    void FillParams(ChannelClipper* c, int32_t index, const ClipCall& call, bool run_as_limiter);
    // What every section of FillParams copies with: the record, the call,
    // the channel, the legacy mode and the clip levels' scale.
    struct ParamFill {
        const ClipperValues& s;
        const ClipCall& call;
        int32_t index;
        int32_t legacy;
        float k;
        bool run_as_limiter;
    };
    void FillGeneralParams(ChannelClipper* c, const ParamFill& f);
    void FillBassParams(ChannelClipper* c, const ParamFill& f);
    void FillHighsParams(ChannelClipper* c, const ParamFill& f);
    void FillPrelimiterParams(ChannelClipper* c, const ParamFill& f);
    void FillFilterParams(ChannelClipper* c, const ParamFill& f);
    void FillGapProtectionParams(ChannelClipper* c, const ParamFill& f);
    void FillImdParams(ChannelClipper* c, const ParamFill& f);
    void ApplyCallOverrides(ChannelClipper* c, const ParamFill& f);
    void ApplyCaps(ChannelClipper* c);
    void FillStereoParams(const ClipCall& call);
    void FillStereoBassParams(Clip2Ch* x, const ClipperValues& s);
    void FillStereoHighsParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0);
    void FillStereoPrelimiterParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0);
    void FillStereoGapParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0);
    void FillStereoImdParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0);
    void ApplyStereoCaps(Clip2Ch* x) const;
    void UpdateMeters(int32_t c);
    void ResetMeters();
    void GuardedCopy(float* dst, const float* src, int32_t n);
    void Refuse(const ClipCall& call);
    // The bookkeeping of a block LeavesBlock let through: the plan, the
    // gains and the meters as the pass leaves them on such a block.
    void PassUnreached(int32_t channels);
    bool ClaimAll(ScratchPool* pool, float** sets, int32_t count);
    void ReleaseAll(ScratchPool* pool, float** sets, int32_t count);
    void DifferenceLimiter(const ClipCall& call);
    // Rebuilds distortion_curve when the rate, the size or the curve's
    // inputs changed (from the stage's own copy of the curve); true when it
    // did.
    bool UpdateDistortionCurve(const ClipCall& call, float sample_rate, int32_t n);
    static void ChannelWorkEntry(void* user, int32_t channel);
    static void SpectralChannelEntry(void* user, int32_t channel);
    // The object whose rows, accumulator and frame a spectral block works in:
    // spectral_base, or channel clipper 0 in a clipping stage.
    ChannelClipperBase* SpectralWork() const;

    static constexpr int32_t kCurveSignatureWords = 2 + 3 * kCurveBands + 3 + 2 + kCurvePoints;
    uint32_t curve_inputs[kCurveSignatureWords] = {};  // the curve's inputs and points after the last check
    // The stage's copy of the distortion curve: its check state and its
    // table caches are the stage's own, so a block never writes the curve it
    // reads.
    DistortionControl curve_copy_;
    bool construction_ok = true;
    Params params_;
    ClipBlockPlan plan;
    float* slot_sets[kClipScratchSlots] = {};
    // Channel 1's share of a two-channel spectral block, written before its
    // job is posted and read by the job (spectral_limit_block.cpp).
    SpectralShare spectral_share;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

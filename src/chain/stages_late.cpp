// Bodies and switches of the LP2 ETC, ES, FC, 412-1B, C/L and 412-2 stages.
#include "chain/stages_late.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>

#include "chain/channel_pairs.h"
#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/module_stage_body.h"
#include "chain/clip_block_buffers.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/shared_emphasis.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/peak_tracker.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/bass/bass_clipper.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/deesser.h"
#include "modules/phase/phase_rotator.h"
#include "modules/stereo/stereo_image.h"
#include "dsp/core/module.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kMaxLog2 = 12;   // a channel buffer holds N <= 4,096

inline bool on(uint8_t byte) { return byte & 1; }
inline uint8_t load(const std::atomic<uint8_t>& byte) { return byte.load(std::memory_order_relaxed); }

// The block's framing as the modules read it, with the thread's pool; the
// log2 size 0 when the block cannot be processed by the late stages.
BlockFormat block_format(const ChainCall& c) {
    BlockFormat info;
    if (c.chain->descriptor) info = *c.chain->descriptor;
    info.pool = c.chain->pool;
    if (info.log2_size < 5 || info.log2_size > kMaxLog2 || !(info.rate > 0.0f)) info.log2_size = 0;
    return info;
}

inline int32_t frames(const BlockFormat& info) { return int32_t{1} << info.log2_size; }

// The de-esser's and the slope's emphasis filter, the C/L filters and the
// controller's pair, by role, from the design bank the block reads (null when
// the member is not built or no bank holds a design for the block).
EmphasisFilter* role_filter(const ChainCall& c, int32_t role) {
    switch (role) {
        case kEmphasisLp2: return shared_fm_emphasis(c.context, c.chain, 0);
        case kEmphasisBs412Entry: return shared_fm_emphasis(c.context, c.chain, 1);
        case kEmphasisControllerDe: return shared_fm_emphasis(c.context, c.chain, 2);
        case kEmphasisControllerPre: return shared_fm_emphasis(c.context, c.chain, 3);
        case kEmphasisDeesser: return shared_late_emphasis(c.context, c.chain, 0);
        case kEmphasisClFirst: return shared_late_emphasis(c.context, c.chain, 1);
        case kEmphasisClSecond: return shared_late_emphasis(c.context, c.chain, 2);
        default: return nullptr;
    }
}


// The bass clipper's final pass on the bass-clip stage: the spectral block
// pass against the unclipped reference.
void bass_clip_final_pass(void* stage, const FftBufferPair* buffers, void* work, int32_t log2n, void* extra,
                          float* channels, const float* reference, int32_t channel_count) {
    static_cast<Clip2ChStage*>(stage)->ProcessSpectralBlock(buffers, work, log2n, static_cast<float*>(extra), channels,
                                                            const_cast<float*>(reference), false, 1.5f, 1.0f, 2.0f,
                                                            false, channel_count, true);
}

}  // namespace

Bs412Params bs412_block_params(const ChainCall& c) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    Bs412Params params = boxes ? boxes->bs412.Take() : Bs412Params{};
    params.hf_limiter = load(c.context->stage_switches.bs412_option) & 1;
    params.pre_emphasis = role_filter(c, kEmphasisControllerPre);
    params.de_emphasis = role_filter(c, kEmphasisControllerDe);
    return params;
}

bool bs412_prepared(ChainCall& c, Bs412Controller& controller) {
    BlockSpec spec;
    if (!chain_block_spec(c, &spec)) return false;
    // The threads share the controller.
    spec.window = nullptr;
    return controller.PrepareFor(spec, chain_services(c));
}

// Not a generic row: the step runs inside LP ETC or LP2 ETC among their other
// steps, and hands the block to the bass-clip stage for its final pass.
void bass_clipper_step(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    BassClipper* clipper = ctx->bass_clipper;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!clipper || !boxes) return;
    BassClipperParams params = boxes->bass_clipper.Take();
    if (ctx->bass_clip_stage) params.final_pass = {&bass_clip_final_pass, ctx->bass_clip_stage, p, p->common_comp};
    // The clipper and its final pass work in the chain's first work pair.
    ModuleServices services = chain_services(c);
    services.fft = &p->work_a;
    SignalSnapshot::Capture(p->snapshot, c.block, params.record.difference);
    run_module_on_block(c, *clipper, params, true, services, c.block);
    SignalSnapshot::MixInAndRelease(p->snapshot, c.block, 1.0f);
}

namespace {

// Whether a stage after FC's first clip pass acts on the block's level:
// BS.412, the stereo paths (with their clips and the mask pre-gain), the hard
// limiter, the Simple Clipper or the C-QUAM clipper. Where none does, what
// follows the pass is linear, and a block the pass leaves out differs from a
// passed one by no more than the pass's own transform rounding; otherwise
// that rounding could tip one of their decisions.
bool level_stages_follow(const ChainCall& c) {
    const ChainContext* ctx = c.context;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    return on(c.switches.bs412) || on(load(ctx->stage_switches.hard_limiter)) ||
           (on(load(ctx->stereo_output_switch)) && !on(c.switches.bypass)) || !boxes ||
           on(boxes->simple_clipper.On()) || on(boxes->cquam_clipper.On());
}

// The record of FC's first final clip pass: no DC limit, no level reduction,
// no difference limiter, no gap emphasis, both clamps at 1.0, no top cut; the
// quality caps from the context's mode level. A direct short pass (no bass
// clip: the shared rings stay untouched) at the high start, against the
// chain's flat envelope record (the pass clips against the ceiling), with no
// hand-off inside the pass and no thread slot (the curve takes the shared
// slot 27). The emphasis switch and the top-cut frequency stay as the stage's
// output pass last set them.
ClipStageParams first_clip_params(const Clip2ChStage& stage, const ChainCall& c, const BlockFormat& info) {
    const ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    ClipStageParams params;
    if (ctx->settings) {
        params.settings = ctx->settings->clipper;
        params.distortion_curve = &ctx->settings->clipper.distortion_per;
    }
    params.emphasis_flag = stage.params().emphasis_flag;
    params.top_cut_hz = stage.params().top_cut_hz;
    params.stereo_mode = ctx->mode_level.load(std::memory_order_relaxed);
    params.direct_short = true;
    params.high_start_pass = true;
    params.spectrum = p->common_comp;
    params.buffers = p->clip_block_buffers ? p->clip_block_buffers->Record() : nullptr;
    params.hop = info.hop > 0 ? info.hop : 0;
    params.feed = p->nimbrel_feed;
    // Nothing reads this pass's gain of the block.
    params.gain_measure_on = false;
    // Most programme stays under the pass's ceilings: where only linear
    // stages follow, such a block passes through without the pass's
    // transforms.
    params.skip_unreached = !level_stages_follow(c);
    return params;
}

}  // namespace

// ---- helpers ----

ModuleServices clip_pass_services(const ChainCall& c) {
    ModuleServices services = chain_services(c);
    services.fft = &c.chain->work_a;
    services.channel_fft = &c.chain->work_b;
    return services;
}

bool late_emphasis_setup(const EmphasisInputs& in, EmphasisRoleOptions* r) {
    const bool output_side = on(in.emphasis_output[0]) || on(in.emphasis_output[1]);
    const uint8_t second_switch = in.emphasis_output[1];
    auto set = [&](int32_t role, uint8_t first, uint8_t second) {
        r[role].option[0] = first;
        r[role].option[1] = second;
    };
    if (!output_side) {
        for (int32_t role : {kEmphasisLp2, kEmphasisWideFirst, kEmphasisDeesser, kEmphasisClFirst}) {
            set(role, 0, in.emphasis_option);
            r[role].level = in.emphasis_level;
        }
        r[kEmphasisWideFirst].option[2] = 0;
        set(kEmphasisControllerDe, 0, in.emphasis_option);
        r[kEmphasisWideSecond].option[2] = 0;
    } else {
        for (int32_t role : {kEmphasisLp2, kEmphasisWideFirst, kEmphasisDeesser, kEmphasisClFirst,
                             kEmphasisControllerDe, kEmphasisControllerPre})
            set(role, second_switch, 0);
        r[kEmphasisWideFirst].option[2] = on(in.emphasis_output[0]) ? in.composite_option : 0;
        r[kEmphasisClSecond].option[1] = in.output_emphasis_option;
        r[kEmphasisClSecond].level = in.emphasis_level;
        r[kEmphasisWideSecond].option[1] = in.output_emphasis_option;
        r[kEmphasisWideSecond].level = in.emphasis_level;
        r[kEmphasisWideSecond].option[2] = r[kEmphasisWideFirst].option[2];
    }
    r[kEmphasisBs412Entry].option[0] = r[kEmphasisLp2].option[0];
    r[kEmphasisBs412Entry].option[1] = r[kEmphasisLp2].option[1];
    return output_side;
}

bool late_emphasis_pass(EmphasisFilterDesign* f, ProcessingChain* p, float* x, int32_t channels,
                        uint8_t* order) {
    if (!f || !p || !p->descriptor || !x) return false;
    const int32_t log2n = p->descriptor->log2_size;
    if (log2n < 1 || log2n > kMaxLog2) return false;
    f->AttachFftBuffers(&p->am[0]);
    f->rate = p->descriptor->rate;
    f->SetFftSize(log2n);
    if (f->Process(nullptr) < 0) return false;
    // The filters are shared by the processing threads: the spectrum and the
    // FFT work area come from this thread's pool (one set holds both), the
    // filter's own areas only without a pool.
    float* set = p->pool ? claim_ss(p->pool, "emphasis pass") : nullptr;
    const int32_t n = int32_t{1} << log2n;
    for (int32_t k = 0; k < channels; k++) {
        const int32_t channel = on(*order) ? channels - 1 - k : k;
        if (set)
            f->ApplyToChannel(x + channel * kBlockChannelStride, set, set + n + 64);
        else
            f->ApplyToChannel(x + channel * kBlockChannelStride);
    }
    if (set) release_ss(p->pool, set);
    *order ^= 1;
    return true;
}

bool shared_emphasis_pass(const EmphasisFilterDesign* f, ProcessingChain* p, float* x, int32_t channels,
                          uint8_t* order) {
    if (!f || !p || !p->descriptor || !x || !p->pool) return false;
    const int32_t log2n = p->descriptor->log2_size;
    if (log2n < 1 || log2n > kMaxLog2) return false;
    const int32_t n = int32_t{1} << log2n;
    // Only a design for this block's size and rate is used; the filter itself
    // is only read (its design belongs to the bank's designer).
    if (f->cached_size != n || f->cached_rate != p->descriptor->rate) return false;
    float* set = claim_ss(p->pool, "emphasis pass");
    if (!set) return false;
    for (int32_t k = 0; k < channels; k++) {
        const int32_t channel = on(*order) ? channels - 1 - k : k;
        f->ApplyToChannel(x + channel * kBlockChannelStride, set, set + n + 64);
    }
    release_ss(p->pool, set);
    *order ^= 1;
    return true;
}

// ---- switches ----

uint8_t deesser_switch(const ChainCall& c) {
    const ChainContext* ctx = c.context;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!on(load(ctx->stage_switches.deesser)) || !boxes || !c.chain_set) return 0;
    if (!deesser_enabled(boxes->deesser.Take().record.limit)) return 0;
    const bool slope_form = on(c.switches.emphasis_output[0]);
    // The slope form runs on the filter of the bank this block pinned.
    return slope_form ? (ctx->deesser_slope && shared_late_emphasis(ctx, c.chain, 0) ? 1 : 0) : (ctx->deesser ? 1 : 0);
}

uint8_t bs412_late_switch(const ChainCall& c) {
    return (on(c.switches.bs412) && c.switches.bs412_position != 0 && c.context->bs412 && c.chain_set) ? 1 : 0;
}

uint8_t bs412_stats_switch(const ChainCall& c) {
    return (on(c.switches.bs412) && c.context->bs412 && c.chain_set) ? 1 : 0;
}

// ---- LP2 ETC ----

// Written by hand: the deferred band filter, the late phase rotation and the late bass clipper with its clip pass.
void lp2_etc_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const BlockFormat info = block_format(c);
    if (info.log2_size == 0) return;

    // 1. The band filter that LP ETC set up (entry 0) and left to this stage,
    //    when no combined bandpass runs: entry 1 with the same edges.
    //    LP ETC sets B up only for a block with a limited upper edge.
    BandFilter* deferred = ctx->bs412_filters[1];
    BandFilter* b = ctx->bs412_filters[0];
    if (deferred && deferred->params && b && b->params && ctx->bandpass && on(c.edge.edge_source) &&
        on(c.edge.edge_limit) && !on(c.edge.band_flag_any) &&
        chain_step_runs(load(sw.deferred_bandpass), 59, c.hear, c.switches)) {
        deferred->rate = info.rate;
        deferred->SetBlockSize(info.log2_size, 0, 8);
        *deferred->params = *b->params;
        deferred->ProcessBlock(&p->am[0], c.block, c.channels, &c.order);
    }

    // 2. Late phase rotation with its two displays.
    if (on(c.switches.late_phase_rotation)) {
        scope_ring_feed(ctx->rotation_rings[0], c.block, c.window, c.length, c.overlap, c.hand_off_slot);
        history_feed(ctx->rotation_histories[0], c.block, c.length, c.overlap);
        PhaseRotator* rotator = ctx->late_phase_rotator;
        const ModuleParamsBoxes* boxes = ctx->module_params.get();
        if (rotator && boxes && chain_step_runs(1, 18, c.hear, c.switches))
            run_module_on_block(c, *rotator, boxes->phase_rotator.Take(), true);
        scope_ring_feed(ctx->rotation_rings[1], c.block, c.window, c.length, c.overlap, c.hand_off_slot);
        history_feed(ctx->rotation_histories[1], c.block, c.length, c.overlap);
    }

    // 3. The bass clipper in its late position (full passes only, N > 2^7).
    if ((c.switches.pass_mode & 1) && info.log2_size > 7 &&
        chain_step_runs(load(sw.late_bass_clipper), sw.bass_clip_hear_level.load(std::memory_order_relaxed),
                        c.hear, c.switches))
        bass_clipper_step(c);
}

namespace {

// Whether FC's tracker runs for the block, and with it the first final clip
// pass unless the de-esser holds that back.
bool tracker_runs(const ChainCall& c, const BlockFormat& info) {
    const PeakTracker* tracker = c.context->peak_tracker;
    return tracker && tracker->settings && on(tracker->settings->mode) && info.log2_size &&
           chain_step_runs(1, 66, c.hear, c.switches);
}

}  // namespace

void lp2_etc_matrix_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const BlockFormat info = block_format(c);
    // The first final clip pass hands channel 1 to the channel thread some
    // tens of microseconds from here (after the matrix, the de-esser and the
    // tracker): wake that thread now, so that its wake-up overlaps them.
    if (c.channels == 2 && p->block_clip_stage && !on(load(sw.deesser)) &&
        tracker_runs(c, info))
        p->WakeAhead();

    // 5. Stereo matrix.
    if (on(load(sw.stereo_matrix[0]) | load(sw.stereo_matrix[1]) | load(sw.stereo_matrix[2]))) {
        if (on(load(sw.stereo_matrix_enable)) && c.channels == 2 && p->stereo_matrix && ctx->module_params &&
            info.log2_size)
            run_module_on_block(c, *p->stereo_matrix, ctx->module_params->stereo_matrix.Take(), false);
        ctx->stereo_matrix_configured.store(1, std::memory_order_relaxed);
    } else {
        ctx->stereo_matrix_configured.store(0, std::memory_order_relaxed);
    }

    // 6. The emphasis options of the block. With an emphasis-output switch set
    //    the output-side filters take the LP2 ETC filter's emphasis type: the
    //    shared banks design them so (SharedEmphasis).
    EmphasisInputs in;
    in.emphasis_output[0] = c.switches.emphasis_output[0];
    in.emphasis_output[1] = c.switches.emphasis_output[1];
    in.emphasis_option = load(sw.emphasis_option);
    in.output_emphasis_option = load(sw.output_emphasis_option);
    in.composite_option = load(sw.composite_option);
    in.emphasis_level = sw.emphasis_level.load(std::memory_order_relaxed);
    late_emphasis_setup(in, c.emphasis_roles);

    // 7. The END source takes the emphasised block.
    if (on(c.switches.end_source))
        shared_emphasis_pass(role_filter(c, kEmphasisLp2), p, c.block, c.channels, &c.order);
}

// ---- ES ----

// Written by hand: the stage runs one of two modules, the slope form on an
// emphasised output with the filter of the bank the block pinned.
void deesser_stage(ChainCall& c) {
    if (!on(deesser_switch(c)) || !c.hear.Allows(66)) return;
    ChainContext* ctx = c.context;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    bool ran = false;
    if (on(c.switches.emphasis_output[0])) {
        DeesserSlopeParams params = boxes->deesser_slope.Take();
        params.deemphasis = role_filter(c, kEmphasisDeesser);
        ran = run_module_on_block(c, *ctx->deesser_slope, params, true);
    } else {
        // Split-band form: the highs above about 8 kHz limited, the lows kept.
        ran = run_module_on_block(c, *ctx->deesser, boxes->deesser.Take(), true);
    }
    // The pair work gives the channels back in their order.
    if (ran) c.order = 0;
}

// ---- FC ----

// Written by hand (with the pass below): the peak tracker and the first clip
// pass are two modules, the pass running outside the tracker's hand-off section
// on what the tracker decided for this block.
void final_clip_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    PeakTracker* tracker = ctx->peak_tracker;
    const BlockFormat info = block_format(c);
    c.tracker_ran = 0;

    if (tracker_runs(c, info)) {
        tracker->stats_enable = load(sw.tracker_stats);
        tracker->unity_level = c.switches.bs412;
        c.tracker_hold = load(sw.deesser);
        tracker->hold = c.tracker_hold;
        tracker->extra_options[0] = load(sw.tracker_extra[0]);
        tracker->extra_options[1] = load(ctx->upper_edge_switch);
        tracker->extra_options[2] = load(sw.tracker_extra[1]);
        tracker->edge_frequency = c.edge.upper;

        SignalSnapshot::Capture(p->snapshot, c.block, tracker->settings->output_removed);
        tracker->Process(info, c.block, c.channels, &c.order);
        // The next block's tracker may run while this block clips: its level is
        // kept here, not read back from the shared tracker.
        c.tracker_level = tracker->last_level;
        c.tracker_ran = 1;
    }
}

// Written by hand: the first final clip pass runs only on a block the peak
// tracker ran on, inside the tracker's hear tap, before the variant-2 copy.
void final_clip_pass_stage(ChainCall& c) {
    ProcessingChain* p = c.chain;
    const BlockFormat info = block_format(c);

    if (on(c.tracker_ran)) {
        // The first final clip pass, only while the de-esser is off (as the
        // tracker read it for this block).
        Clip2ChStage* stage = p->block_clip_stage;
        if (!on(c.tracker_hold) && stage) {
            run_module_on_block(c, *stage, first_clip_params(*stage, c, info), false, clip_pass_services(c), c.block);
            c.order = 0;
        }
        SignalSnapshot::MixInAndRelease(p->snapshot, c.block, c.tracker_level);
    }

    // Variant 2 keeps a copy of the block in `output` (C/L filters it).
    if (c.plan.variant == 2 && c.output) {
        for (int32_t channel = 0; channel < c.channels; channel++)
            std::memcpy(c.output + channel * kBlockChannelStride, c.block + channel * kBlockChannelStride,
                        static_cast<size_t>(c.length) * sizeof(float));
        c.order ^= 1;
    }
}

// ---- 412-1B, C/L, 412-2 ----

void bs412_after_previous_statistics(const ChainCall& c) {
    // 412-2 passes 33 after the statistics: a counter above 32 means they are done.
    constexpr int32_t kBeforeStatisticsHandOff = 32;
    c.context->hand_off.Wait(c.thread_index, kBeforeStatisticsHandOff, 0);
}

namespace {
// Lane 1 stages of the controller: its pass (50 .. 51) and the statistics'
// levels (52); the lane's only other stage is the block end, 99.
constexpr int32_t kControllerPassLane = 1;
constexpr int32_t kControllerPass = 50;
constexpr int32_t kControllerPassDone = 51;
constexpr int32_t kStatisticsLevels = 52;

void pass_statistics_levels(const ChainCall& c) {
    c.context->hand_off.Pass(c.thread_index, kStatisticsLevels, kControllerPassLane);
}
}  // namespace

void bs412_after_previous_levels(const ChainCall& c) {
    // A counter above 51 on lane 1: 412-2 has passed 52 (or the block ended).
    c.context->hand_off.Wait(c.thread_index, kControllerPassDone, kControllerPassLane);
}

void bs412_enter_controller_pass(const ChainCall& c) {
    c.context->hand_off.WaitAndPass(c.thread_index, kControllerPass, kControllerPass, kControllerPassLane);
}

void bs412_leave_controller_pass(const ChainCall& c) {
    c.context->hand_off.Pass(c.thread_index, kControllerPassDone, kControllerPassLane);
}

// Written by hand: the controller's pass waits for the previous block's
// statistics and keeps block order on its own lane, between the emphasis
// passes of the block.
void bs412_late_stage(ChainCall& c) {
    if (!on(bs412_late_switch(c))) return;
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const BlockFormat info = block_format(c);
    if (info.log2_size == 0) return;
    bs412_after_previous_statistics(c);
    const bool end_source = on(c.switches.end_source);
    if (end_source) shared_emphasis_pass(role_filter(c, kEmphasisBs412Entry), p, c.block, c.channels, &c.order);
    bs412_enter_controller_pass(c);
    if (run_module_on_block(c, *ctx->bs412, bs412_block_params(c), true)) c.order = 0;
    bs412_leave_controller_pass(c);
    if (end_source) shared_emphasis_pass(role_filter(c, kEmphasisLp2), p, c.block, c.channels, &c.order);
}

// Written by hand: no module of its own; by the mode plan, the copy in
// `output` through up to two of the shared emphasis filters.
void cl_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    if (c.output_ready) *c.output_ready = ctx->bypass_output.load(std::memory_order_relaxed);
    ctx->cl_ran.store(c.plan.variant == 2 ? 1 : 0, std::memory_order_relaxed);
    c.cl_second_filter = 0;
    c.cl_first_filter = 0;
    if (c.plan.variant != 2 || c.plan.mode != 6 || !on(c.switches.end_source) || !c.output) return;
    // The first filter takes the copy back down to flat: with the network's
    // phase when the output's de-emphasis asks for it (designed in).
    if (shared_emphasis_pass(role_filter(c, kEmphasisClFirst), c.chain, c.output, c.channels, &c.order))
        c.cl_first_filter = 1;
    if (on(c.emphasis_roles[kEmphasisClSecond].option[1]) &&
        shared_emphasis_pass(role_filter(c, kEmphasisClSecond), c.chain, c.output, c.channels, &c.order))
        c.cl_second_filter = 1;
}

// The controller's 60-second history from the block as it leaves the gain
// law: the block's new pairs, each with the block's mean pair power (its
// windowed power over the squared sum of its window). Fed
// here, in block order, every block's statistics see the history of exactly
// the blocks before it, whatever the number of processing threads.
void feed_bs412_history(Bs412Controller* controller, const BlockFormat& info, const float* pairs, int32_t n) {
    const int32_t hop = n - std::max(info.overlap, 0);
    if (hop < 1) return;
    // The block carries the analysis window (window 4 of the record): its
    // squared sum turns the windowed power into the mean power of a pair.
    // Both sums run in one loop, each in its own order: two independent
    // chains of additions that overlap.
    double power = 0.0, w2 = 0.0;
    float peak = 0.0f;
    const float* w = info.analyzer ? static_cast<const BlockAnalyzer*>(info.analyzer)->Window(4) : nullptr;
    auto pair_step = [&](int32_t i) {
        const float L = pairs[2 * i], R = pairs[2 * i + 1];
        const float m = (L + R) * 0.5f, d = (L - R) * 0.35355338f;
        power += static_cast<double>(m * m + d * d);
        // std::max(peak, std::max(|L|, |R|)) written as selects: the
        // comparisons of noise-like samples defeat branch prediction.
        const float aL = std::fabs(L), aR = std::fabs(R);
        const float big = aL < aR ? aR : aL;
        peak = peak < big ? big : peak;
    };
    if (w) {
        for (int32_t i = 0; i < n; i++) {
            pair_step(i);
            w2 += static_cast<double>(w[i]) * w[i];
        }
    } else {
        for (int32_t i = 0; i < n; i++) pair_step(i);
        w2 = n;
    }
    if (!(w2 > 0.0)) return;
    controller->AccumulateBlockPower(static_cast<float>(power / w2), hop, peak / 32768.0f);
}

namespace {
// The statistics of the block; `levels` is told once their levels are final.
// True when the statistics ran (and told `levels`).
bool bs412_statistics(ChainCall& c, const Bs412LevelsFinal& levels) {
    if (!on(bs412_stats_switch(c))) return false;
    const BlockFormat info = block_format(c);
    if (info.log2_size == 0) return false;
    const int32_t n = frames(info);
    Bs412Controller* controller = c.context->bs412;
    bs412_after_previous_statistics(c);
    if (!bs412_prepared(c, *controller)) return false;
    controller->SetStatisticsRecord(bs412_block_params(c).record);
    // The gain law measures against the settings' reference level.
    controller->SetReference(controller->StatisticsRecord().referenceLevel);
    // The history is read at the block rate, where this stage feeds it.
    controller->SetCollectedRate(info.rate);
    chain_interleave(c.block, c.channels, c.chain_set, n);
    controller->BlockStatistics(info, c.chain_set, 0.0f, &levels);
    feed_bs412_history(controller, info, c.chain_set, n);
    controller->PublishGainAfterSlot(c.context->hand_off.ThreadSlot(c.thread_index));
    c.order = 0;
    chain_deinterleave(c.chain_set, c.channels, c.block, n);
    return true;
}
}  // namespace

void bs412_stats_stage(ChainCall& c) {
    // The next block's limiting may start once the level factor and the
    // 60-second level are final: the statistics pass 52 on lane 1 there,
    // before the gain, the scaling and the history feed. A block without
    // statistics passes it here.
    Bs412LevelsFinal levels;
    levels.notify = [](void* call) { pass_statistics_levels(*static_cast<const ChainCall*>(call)); };
    levels.arg = &c;
    if (!bs412_statistics(c, levels)) pass_statistics_levels(c);
}

// ---- Derivations (chain/derive.h) ----

float advanced_clipper_drive_level(const ProcessingFields& pf) {
    return (rd(pf.bhl.advanced_clipper_on) & 1) ? rd(pf.bhl.loudness) : 0.0f;
}

namespace {

namespace {

// The bass clipper's record as the module takes it.
BassClipperSettings bass_clipper_record(const BassClipperSettings& b) {
    BassClipperSettings r;
    r.enabled = rd(b.enabled);
    r.difference = rd(b.difference);
    r.threshold = rd(b.threshold);
    r.lowpass_freq = rd(b.lowpass_freq);
    r.lowpass_slope = rd(b.lowpass_slope);
    r.output_lowpass_freq = rd(b.output_lowpass_freq);
    r.output_lowpass_slope = rd(b.output_lowpass_slope);
    r.clipper_mode = rd(b.clipper_mode);
    r.drive = rd(b.drive);
    r.reduce_valleys = rd(b.reduce_valleys);
    r.extra_soft_mode = rd(b.extra_soft_mode);
    r.extra_soft_mode_post_clip_on = rd(b.extra_soft_mode_post_clip_on);
    r.extra_soft_mode_post_clip_level = rd(b.extra_soft_mode_post_clip_level);
    r.location = rd(b.location);
    r.mode_3_deform_factor = rd(b.mode_3_deform_factor);
    r.remove_harmonics = rd(b.remove_harmonics);
    r.remove_harmonics_type = rd(b.remove_harmonics_type);
    for (int32_t h = 0; h < 20; h++) r.remove_specific_harmonic[h] = rd(b.remove_specific_harmonic[h]);
    r.bypass_artifact_cleanup_filter = rd(b.bypass_artifact_cleanup_filter);
    r.remove_all_harmonics_offset = rd(b.remove_all_harmonics_offset);
    r.post_clipper_after_harmonics_filter = rd(b.post_clipper_after_harmonics_filter);
    return r;
}

}  // namespace

// LP2 ETC: the bass clipper runs late at location 0, heard from level 65, 61
// or 60 by its selector; band filter B is left to LP2 ETC when LP ETC sets it
// up without running it (SB1 off or ILDP on). With FM pre-emphasis the block
// is pre-emphasised here (emphasis option and level), so that the final clip,
// the BS.412 controller and the hard limiter hold the pre-emphasised
// programme under the ceiling; the output-emphasis and composite options stay
// off (each would emphasise the pre-emphasised block once more).
void derive_lp2_etc(DeriveContext& d) {
    StagedSwitches& w = d.w;
    StageSwitches& live = d.live;
    const int32_t selector = rd(d.s.bass_clip_hear_selector);
    w.Set(live.late_bass_clipper, (rd(d.s.bass_clipper.enabled) & 1) && rd(d.s.bass_clipper.location) == 0);
    w.Set(live.bass_clip_hear_level, selector == 0 ? 65 : selector == 1 ? 61 : 60);
    if (d.chain.module_params) {
        BassClipperParams clipper;
        clipper.record = bass_clipper_record(d.s.bass_clipper);
        d.w.SetParams(d.chain.module_params->bass_clipper, rd(d.s.bass_clipper.enabled) & 1, clipper);
    }
    const bool band_b = (w.Get(live.band_b) & 1) && (w.Get(live.band_b_second) & 1);
    const bool b_runs_early = (w.Get(live.singleband) & 1) && !(w.Get(live.bass_protection) & 1);
    w.Set(live.deferred_bandpass, band_b && !b_runs_early);
    const uint8_t emphasis = fm_emphasis_on(d.pf);
    w.Set(live.emphasis_option, emphasis);
    w.Set(live.output_emphasis_option, 0);
    w.Set(live.composite_option, 0);
    w.Set(live.emphasis_level, emphasis ? 1.0f : 0.0f);
}
constexpr const char* kLp2EtcReads[] = {"S.bass_clipper.enabled", "S.bass_clipper.location",
                                        "S.bass_clip_hear_selector", "P.bcast.fm_enabled",
                                        "P.bcast.fm_preemphasis_enabled",
                                        "S.bass_clipper.difference", "S.bass_clipper.threshold",
                                        "S.bass_clipper.lowpass_freq", "S.bass_clipper.lowpass_slope",
                                        "S.bass_clipper.output_lowpass_freq", "S.bass_clipper.output_lowpass_slope",
                                        "S.bass_clipper.clipper_mode", "S.bass_clipper.drive",
                                        "S.bass_clipper.reduce_valleys", "S.bass_clipper.extra_soft_mode",
                                        "S.bass_clipper.extra_soft_mode_post_clip_on",
                                        "S.bass_clipper.extra_soft_mode_post_clip_level",
                                        "S.bass_clipper.mode_3_deform_factor", "S.bass_clipper.remove_harmonics",
                                        "S.bass_clipper.remove_harmonics_type",
                                        "S.bass_clipper.remove_specific_harmonic",
                                        "S.bass_clipper.bypass_artifact_cleanup_filter",
                                        "S.bass_clipper.remove_all_harmonics_offset",
                                        "S.bass_clipper.post_clipper_after_harmonics_filter"};

// ES: the de-esser runs while its limit is below the off value. The
// Advanced Clipper's drive (stored as drive - 1) is also the drive level by
// which the de-esser and the bass protection scale their thresholds.
void derive_deesser(DeriveContext& d) {
    // A bypassed programme passes unchanged: the de-esser steps aside too.
    DeesserParams split;
    split.record.limit = rd(d.s.deesser.limit);
    split.level_reference = advanced_clipper_drive_level(d.pf);
    const uint8_t on = deesser_enabled(split.record.limit) && !(d.switches.bypass & 1) ? 1 : 0;
    DeesserSlopeParams slope;
    slope.record.slope = rd(d.s.deesser_slope.slope);
    slope.limit = std::max(split.record.limit, 1.0f);
    slope.level_reference = split.level_reference;
    d.w.Set(d.live.deesser, on);
    if (d.chain.module_params) {
        d.w.SetParams(d.chain.module_params->deesser, on, split);
        d.w.SetParams(d.chain.module_params->deesser_slope, on, slope);
    }
}
constexpr const char* kDeesserReads[] = {"S.deesser.limit", "S.deesser_slope.slope", "P.bhl.advanced_clipper_on",
                                         "P.bhl.loudness"};

// 412-1B: the BS.412 controller's HF limiter ("De-esser threshold" of the
// BS412 page) runs whenever BS.412 does.
void derive_bs412_late(DeriveContext& d) { d.w.Set(d.live.bs412_option, d.switches.bs412 & 1); }

}  // namespace

const DeriveEntry kDeriveLp2Etc{"LP2 ETC", derive_lp2_etc, kLp2EtcReads};
const DeriveEntry kDeriveDeesser{"ES", derive_deesser, kDeesserReads};
const DeriveEntry kDeriveBs412Late{"412-1B", derive_bs412_late, {}};

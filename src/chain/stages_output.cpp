// Bodies and switches of the output stages and stereo output paths.
#include "chain/stages_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/clip_block_buffers.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/stages_late.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/core/composite_feed.h"
#include "dsp/core/module_resets.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/vardek_clip.h"
#include "modules/limiting/dc_remover.h"
#include "modules/limiting/hard_limit.h"
#include "modules/limiting/mono_downmix.h"
#include "modules/limiting/output_delay.h"
#include "modules/limiting/simple_clipper.h"
#include "modules/limiting/stream_deemphasis.h"
#include "modules/mpx/nimbrel_feed.h"
#include "modules/stereo/stereo_image.h"
#include "dsp/core/module.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kMaxLog2 = 12;   // a channel buffer holds N <= 4,096

// Hand-off numbers of the final clip and the stages around it.
constexpr int32_t kClipWait = 34;
constexpr int32_t kClipPass = 35;
constexpr int32_t kClipSecondWait = 37;
constexpr int32_t kClipSecondPass = 38;
constexpr int32_t kTwoPassAfter = 39;
constexpr int32_t kTwoPassWait = 40;
constexpr int32_t kTwoPassPass = 41;
constexpr int32_t kTwoPassBefore = 42;
constexpr int32_t kTwoPassDone = 43;
constexpr int32_t kMaskPreGain = 36;

inline bool on(uint8_t byte) { return byte & 1; }
inline uint8_t load(const std::atomic<uint8_t>& byte) { return byte.load(std::memory_order_relaxed); }
inline float load(const std::atomic<float>& value) { return value.load(std::memory_order_relaxed); }

// The block's framing as the modules read it, with the thread's pool; the
// log2 size 0 when the block cannot be processed here.
BlockFormat block_format(const ChainCall& c) {
    BlockFormat info;
    if (c.chain->descriptor) info = *c.chain->descriptor;
    info.pool = c.chain->pool;
    if (info.log2_size < 5 || info.log2_size > kMaxLog2 || !(info.rate > 0.0f) || info.length < 1 ||
        info.length > 4096)
        info.log2_size = 0;
    return info;
}

void scale(float* x, int32_t channels, int32_t n, float g) {
    for (int32_t c = 0; c < channels; c++) {
        float* y = x + c * kBlockChannelStride;
        for (int32_t i = 0; i < n; i++) y[i] *= g;
    }
}

void copy_block(float* dst, const float* src, int32_t channels, int32_t n) {
    for (int32_t c = 0; c < channels; c++)
        std::memcpy(dst + c * kBlockChannelStride, src + c * kBlockChannelStride, static_cast<size_t>(n) * sizeof(float));
}

// A band filter pass at upper edge `upper` (no lower edge) on `x`.
bool band_limit(BandFilter* f, ProcessingChain* p, const BlockFormat& info, float* x, int32_t channels,
                uint8_t* order, float upper) {
    if (!f || !f->Ready() || !info.log2_size) return false;
    f->rate = info.rate;
    f->SetBlockSize(info.log2_size, 0, 8);
    f->params->high_freq = upper;
    f->params->low_enable = 0;
    return f->ProcessBlock(&p->am[0], x, channels, order);
}

// The output band filter keeps the upper edge that the chain's entry gave it.
bool band_limit_at_entry_edge(BandFilter* f, ProcessingChain* p, const BlockFormat& info, float* x,
                              int32_t channels, uint8_t* order) {
    if (!f || !f->Ready() || !info.log2_size) return false;
    f->rate = info.rate;
    f->SetBlockSize(info.log2_size, 0, 8);
    return f->ProcessBlock(&p->am[0], x, channels, order);
}

// What one run of the output procedure works on.
struct OutputCopy {
    float* x;                 // block or output
    bool second;              // the copy on `output`
    Clip2ChStage* clip;       // P's first or second clip stage
    HardLimit* limiter;       // P's first or second limiter
    int32_t clip_wait;
    int32_t clip_pass;
};

// The record of one output clip pass: the clipper settings; the clamp
// factors of positive and negative peaks, each on its own side (an asymmetry
// towards the negative peaks keeps its side); the top cut; the emphasis and
// quality switches; the level input `side`; the block's record of per-sample
// arrays (the chain's own set; without it the clipper passes the block
// through). The copy on `output` keeps its overshoot rings in the second ring
// pair of the shared clip buffers so that it does not mix its history into the
// block's. The flags follow the kind of call (see output_clip_flags).
ClipStageParams output_clip_params(const ChainCall& c, const BlockFormat& info, float cutoff, const float* side,
                                   int32_t wait, int32_t pass, const OutputClipFlags& flags) {
    const ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    ClipStageParams params;
    if (ctx->settings) {
        params.settings = ctx->settings->clipper;
        params.distortion_curve = &ctx->settings->clipper.distortion_per;
    }
    params.clamp_upper = load(sw.clip_drive[0]);
    params.clamp_lower = load(sw.clip_drive[1]);
    params.top_cut_on = cutoff < 99999.0f;
    params.top_cut_hz = cutoff;
    params.emphasis_flag = on(c.switches.end_source);
    params.stereo_mode = ctx->mode_level.load(std::memory_order_relaxed);
    params.limit_dc = false;
    params.difference_limit_on = on(load(sw.clip_option[0])) && on(load(sw.clip_option[1]));
    params.reduced_ceiling = on(load(sw.clip_mask));
    params.two_channel_request = flags.two_channel_request;
    params.limiter_allowed = flags.limiter_allowed;
    params.filter_index = flags.filter_index;
    params.ring_index = flags.ring_index;
    params.level_input = side;
    params.spectrum = p->common_comp;
    params.buffers = p->clip_block_buffers ? p->clip_block_buffers->Record() : nullptr;
    params.hop = info.hop > 0 ? info.hop : 0;
    params.feed = p->nimbrel_feed;
    params.handoff = &c.context->hand_off;
    params.slot = c.thread_index;
    params.wait_stage = wait;
    params.pass_stage = pass;
    // Only the two-pass clip reads the clipper's gain of the block.
    params.gain_measure_on = false;
    return params;
}

// One output clip pass on `t` (the block's copy).
void run_output_clip(ChainCall& c, Clip2ChStage& stage, const ClipStageParams& params, bool shared, float* t) {
    run_module_on_block(c, stage, params, shared, clip_pass_services(c), t);
}

// Whether the block's single clip pass asks for the two-channel road: the
// chain's request, on a stage that has its two-channel clipper (without it the
// channel road would leave its output to a clipper that is not there), while
// the thread's feed holds this block's carrier tables. The road clips the
// composite that the feed codes with those tables; without them the coded
// composite carries no difference signal and the road would hand back both
// channels stripped of it, so the block keeps the per-channel road.
bool two_channel_wanted(const ChainCall& c, const Clip2ChStage* stage) {
    const StageSwitches& sw = c.context->stage_switches;
    const NimbrelFeedModule* feed = c.chain->nimbrel_feed;
    return on(load(sw.clip_two_channel)) && stage && stage->has_two_channel_clipper() && feed &&
           on(feed->tables.valid);
}

// The final clip of a stereo path on `x` (steps 4 and 5 of the path). Returns
// whether a clip ran. `two_pass` reports the second-pass choice. Written by
// hand: the clip stage runs on a copy of the block (the mid/side pass with the
// block as its level input), between the two-pass hand-offs.
bool final_clip(ChainCall& c, const OutputCopy& copy, const BlockFormat& info, float cutoff, bool ms,
                bool* two_pass) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const int32_t n = c.length;
    float* x = copy.x;
    *two_pass = false;
    if (!info.log2_size) return false;

    // Mid/side pass: the clip on a copy with the block as its side input,
    // then each frame (a, b) becomes (a + b, a - b).
    if (ms && copy.clip) {
        float* t = claim_ss(p->pool, "output M/S");
        if (t) {
            copy_block(t, x, c.channels, n);
            const ClipStageParams params =
                output_clip_params(c, info, cutoff, x, copy.clip_wait, copy.clip_pass,
                                   output_clip_flags(copy.second ? OutputClipKind::kSecondCopy
                                                                 : OutputClipKind::kMidSide,
                                                     false));
            run_output_clip(c, *copy.clip, params, false, t);
            copy_block(x, t, c.channels, n);
            release_ss(p->pool, t);
            float* l = x;
            float* r = x + kBlockChannelStride;
            for (int32_t i = 0; i < n; i++) {
                const float a = l[i], b = r[i];
                l[i] = a + b;
                r[i] = a - b;
            }
        }
    }

    // Mono output of the codec feed on the first alternative edge.
    NimbrelFeedModule* feed = p->nimbrel_feed;
    if (!copy.second && on(c.switches.alt_edge[0]) && feed && on(feed->mono) && !on(feed->monoAsStereo) &&
        c.channels == 2) {
        for (int32_t i = 0; i < n; i++) {
            const float m = (x[i] + x[kBlockChannelStride + i]) * 0.5f;
            x[i] = m;
            x[kBlockChannelStride + i] = m;
        }
    }

    // The second pass runs on the context's own stage, the only one on which
    // "Limit instead of clip" takes effect; that switch of the stage's
    // settings selects it (so does the output stages' own byte).
    const bool limit_instead = copy.clip && ctx->settings && on(ctx->settings->clipper.clipper_run_as_limiter);
    const bool second_pass =
        ctx->two_pass_clip_stage && ((ctx->settings && on(ctx->settings->output_stages.two_pass_clip)) || limit_instead);
    Clip2ChStage* stage = second_pass ? static_cast<Clip2ChStage*>(ctx->two_pass_clip_stage) : copy.clip;
    if (!stage) return false;
    float* t = claim_ss(p->pool, "output clip");   // a failed claim is reported; the clip is skipped
    if (!t) return false;
    copy_block(t, x, c.channels, n);
    if (second_pass) {
        *two_pass = true;
        ctx->wait_412_2.store(1, std::memory_order_release);
        ctx->hand_off.WaitAndPass(c.thread_index, kTwoPassBefore, kTwoPassAfter, 0);
        // The context stage has one ring pair.
        ClipStageParams params =
            output_clip_params(c, info, cutoff, x, kTwoPassWait, kTwoPassPass,
                               output_clip_flags(copy.second ? OutputClipKind::kTwoPassSecondCopy
                                                             : OutputClipKind::kTwoPass,
                                                 false));
        params.gain_measure_on = true;
        run_output_clip(c, *stage, params, true, t);
        // The clipper's output level, when it lowers the block.
        const float level = stage->BlockGainMeter(0);
        if (level < 1.0f && level > 0.0f) scale(t, c.channels, n, level);
        ctx->hand_off.Pass(c.thread_index, kTwoPassDone, 0);
    } else {
        const ClipStageParams params =
            output_clip_params(c, info, cutoff, x, copy.clip_wait, copy.clip_pass,
                               output_clip_flags(copy.second ? OutputClipKind::kSecondCopy : OutputClipKind::kSingle,
                                                 !copy.second && two_channel_wanted(c, stage)));
        run_output_clip(c, *stage, params, false, t);
    }
    copy_block(x, t, c.channels, n);
    release_ss(p->pool, t);
    c.order = 0;
    return true;
}

// Step 6: one stereo output path on copy.x.
void stereo_path(ChainCall& c, const OutputCopy& copy, const BlockFormat& info, bool multipath, float cutoff) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const int32_t n = c.length;
    float* x = copy.x;
    c.Checkpoint(multipath ? "Multipath Stereo" : "Streaming Stereo");

    // The path's stereo image.
    StereoImage* image = multipath ? p->stereo_multipath : p->stereo_streaming;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (on(load(sw.path_image[multipath ? 0 : 1])) && image && boxes && info.log2_size) {
        const StereoImageParams params = (multipath ? boxes->stereo_multipath : boxes->stereo_streaming).Take();
        SignalSnapshot::Capture(p->snapshot, x, params.matrix.difference);
        if (c.channels == 2) run_module_on_block(c, *image, params, false, x);
        SignalSnapshot::MixInAndRelease(p->snapshot, x, 1.0f);
    }

    // Drive: the BS.412 compensation (taken back after the clip) or the path gain.
    const bool ms = on(load(sw.ms_clipper)) && c.channels == 2;
    float g = 1.0f;
    const bool compensate = on(c.switches.bs412) && !copy.second;
    if (compensate) {
        // The reference is the maximum deviation (kHz) of the BS.412 settings
        // (the record the controller works from).
        const float reference = ctx->settings ? rd(ctx->settings->bs412.maxDeviation) : 75.0f;
        g = output_compensation_drive(reference, load(sw.bs412_compensation));
        if (g != 1.0f) scale(x, c.channels, n, g);
    } else {
        float path = load(sw.drive_offset) + 1.0f;
        if (!multipath) path *= load(sw.streaming_factor);
        scale(x, c.channels, n, ms ? path * 0.5f : path);
    }

    bool two_pass = false;
    const bool clipped = final_clip(c, copy, info, cutoff, ms, &two_pass);
    if (!copy.second && clipped) c.two_pass_clip = two_pass ? 1 : 0;

    // The compensation drive taken back.
    if (compensate && g != 1.0f) scale(x, c.channels, n, output_compensation_restore(g));
}

// What the hard limiter's composite mode measures: the block's FM composite,
// coded from its two 4x channels with the thread's carrier tables (the pilot
// and the 38 kHz subcarrier). The composite goes to no codec here, so it is
// never marked ready: the limiter's common curve goes on the channels alone.
class CarrierTablesFeed final : public CompositeFeed {
public:
    explicit CarrierTablesFeed(NimbrelFeedModule* feed) : feed_(feed) {}
    void HalfSpectrumForward(int32_t, float* first, float* second, int32_t length, uint8_t) override {
        feed_->EncodeComposite(3, first, second, length, 0);
    }

private:
    NimbrelFeedModule* feed_;
};

// Step 7: band limit at f and the hard limiter.
void limit_output(ChainCall& c, const OutputCopy& copy, const BlockFormat& info, float cutoff) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    const int32_t n = c.length;
    float* x = copy.x;

    // The output band filter runs on every block that is not bypassed, at the
    // upper edge the chain's entry gave it (f + 100 Hz, or half the rate
    // without an edge, where its taper takes the top ~215 Hz).
    if (!on(c.switches.bypass)) band_limit_at_entry_edge(p->filter_b, p, info, x, c.channels, &c.order);

    HardLimit* limiter = copy.limiter;
    BlockSpec spec;
    if (!on(load(sw.hard_limiter)) || !limiter || !chain_block_spec(c, &spec)) return;
    // Composite mode with the block's second-output flag (the FM signal is
    // calculated without a high-rate output) while the thread holds the
    // block's carrier tables: one curve for both channels from the composite.
    NimbrelFeedModule* feed = p->nimbrel_feed;
    CarrierTablesFeed tables_feed(feed);
    const bool composite = on(c.switches.second_output) && feed && on(feed->tables.valid) &&
                           feed->tables.length == 4 * c.length;
    ModuleServices services = chain_services(c);
    services.resampler = p->filter_c;
    services.composite = composite ? &tables_feed : nullptr;
    if (!limiter->PrepareFor(spec, services)) return;

    const float level = load(sw.limiter_level);
    const float makeup = load(sw.makeup_level);
    if (on(load(sw.limiter_makeup)) && makeup != 1.0f && level < 1.0f) {
        if (!copy.second) c.compensation_gain = 1.0f / (1.0f - level);
        scale(x, c.channels, n, (1.0f - level) * makeup);
    }
    const bool ms = on(load(sw.ms_limiter)) && c.channels == 2;
    if (ms) {
        for (int32_t i = 0; i < n; i++) {
            const float l = x[i], r = x[kBlockChannelStride + i];
            x[i] = (l + r) * 0.5f;
            x[kBlockChannelStride + i] = (l - r) * 0.5f;
        }
    }
    const uint8_t stereo = load(ctx->stereo_output_switch);
    HardLimitParams params;
    params.oversampled_detection = on(load(sw.limiter_option)) ? 1 : 0;
    params.positive_ceiling = (1.0f - level) * load(sw.clip_drive[0]);
    params.negative_ceiling = (1.0f - level) * load(sw.clip_drive[1]);
    params.composite = composite ? 1 : 0;
    limiter->SetParams(params);
    const uint8_t listen = ctx->settings ? ctx->settings->hard_limit.difference : 0;
    SignalSnapshot::Capture(p->snapshot, x, listen);
    auto run = [&] {
        StereoBlock block(x, c.channels, c.length, c.order, &services);
        limiter->Process(block);
        c.order = block.order();
    };
    run();
    const bool twice = ctx->settings && ctx->settings->output_stages.limiter_frequency < 100.0f;
    if (twice) {
        band_limit(p->filter_c, p, info, x, c.channels, &c.order, cutoff + 500.0f);
        if (on(stereo) && on(ctx->settings->output_stages.limiter_feed) && p->nimbrel_feed)
            p->nimbrel_feed->TransformChannel(3);
        run();
    }
    SignalSnapshot::MixInAndRelease(p->snapshot, x, 1.0f);
    if (ms) {
        for (int32_t i = 0; i < n; i++) {
            const float m = x[i], s = x[kBlockChannelStride + i];
            x[i] = m + s;
            x[kBlockChannelStride + i] = m - s;
        }
    }
}

// Steps 2 to 7 on one copy (the block, or `output` in variant 2).
void output_procedure(ChainCall& c, const OutputCopy& copy, const BlockFormat& info) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const StageSwitches& sw = ctx->stage_switches;
    float* x = copy.x;
    const float f = c.edge.upper;

    // Band limit per output. On `output` the first alternative edge counts
    // only in output modes 4 and 5.
    BlockSwitches edges = c.switches;
    if (copy.second && c.plan.mode != 4 && c.plan.mode != 5) edges.alt_edge[0] = 0;
    const float cutoff = output_band_cutoff(edges, ctx->bandpass, load(ctx->upper_edge_switch));
    if (cutoff < f) band_limit(p->filter_a, p, info, x, c.channels, &c.order, cutoff);

    // Late stereo image (the block only), when LP2 ETC ran no matrix of its own.
    if (!copy.second && !on(load(sw.stereo_matrix[0])) && !on(load(sw.stereo_matrix[1])) &&
        !on(load(sw.stereo_matrix[2])) && on(load(sw.late_stereo_image)) && c.channels == 2 &&
        p->stereo_matrix && ctx->module_params && info.log2_size)
        run_module_on_block(c, *p->stereo_matrix, ctx->module_params->stereo_matrix.Take(), false, x);

    // Output emphasis filters (no alternative edge; on `output` always).
    if (copy.second || (!on(c.switches.alt_edge[0]) && !on(c.switches.alt_edge[1]))) {
        if (on(load(sw.output_emphasis[0]))) late_emphasis_pass(p->emphasis_e, p, x, c.channels, &c.order);
        if (on(load(sw.output_emphasis[1]))) late_emphasis_pass(p->emphasis_f, p, x, c.channels, &c.order);
    }

    // The path, and the path filter before Multipath (on `output` always).
    const bool multipath = output_multipath(c.switches, ctx->bandpass, f);
    if ((multipath || copy.second) && on(load(sw.path_filter)))
        late_emphasis_pass(p->pre_emphasis, p, x, c.channels, &c.order);
    if (on(load(ctx->stereo_output_switch)) && !on(c.switches.bypass)) stereo_path(c, copy, info, multipath, cutoff);

    limit_output(c, copy, info, cutoff);

    // The second path filter after the limiter: on `output` only.
    if (copy.second && on(load(sw.path_filter)))
        late_emphasis_pass(p->de_emphasis, p, x, c.channels, &c.order);
}

// Step 9, the RF-mask pre-gain on the context's own two-channel clipper: with
// the output clip's mask byte set (FM, "Vardekmask enabled" and either
// composite clipping or the mask without it), a stereo block whose thread
// holds its carrier tables is lowered where the FM signal of its composite
// would exceed the RF mask. The clipper keeps the composite ring and the mask
// gains from block to block, so the blocks reach it in order: after the
// previous block's pre-gain (36), or, after a two-pass clip (whose hand-offs
// went up to 43), once the previous block has left the output stages.
void mask_pre_gain(ChainCall& c, const BlockFormat& info) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    Clip2Ch* clipper = ctx->final_clipper;
    NimbrelFeedModule* feed = p->nimbrel_feed;
    if (!clipper || !feed || !on(feed->tables.valid) || c.channels != 2 || !info.log2_size || on(c.switches.bypass) ||
        !on(load(ctx->stage_switches.clip_mask)) || !on(load(ctx->stereo_output_switch)))
        return;
    if (ctx->mode_level.load(std::memory_order_relaxed) >= 4) return;
    if (c.two_pass_clip)
        ctx->hand_off.Wait(c.thread_index, kTwoPassDone, 0);
    else
        ctx->hand_off.WaitAndPass(c.thread_index, kMaskPreGain, kMaskPreGain, 0);
    MaskBlockInfo m;
    m.length = c.length;
    m.overlap = c.overlap;
    m.order = info.log2_size;
    m.rate = info.rate;
    m.hop = c.length - c.overlap;
    // The block body's overlap-add weights of the block (as the output delay
    // reads them).
    if (p->descriptor && p->descriptor->analyzer) {
        const BlockAnalyzer* analyzer = static_cast<const BlockAnalyzer*>(p->descriptor->analyzer);
        m.analysis_window = analyzer->Window(OutputDelay::kWindowIn);
        m.synthesis_window = analyzer->Window(OutputDelay::kWindowOut);
    }
    const Clip2Ch* road = p->block_clip_stage ? p->block_clip_stage->TwoChannelClipper() : nullptr;
    const uint8_t quadrature = road && p->block_clip_stage->StereoDone() && road->quadrature_on ? 1 : 0;
    clipper->PrepareBlock(m, &p->work_a, p, c.block, feed, quadrature);
}

}  // namespace

// ---- helpers ----

float output_band_cutoff(const BlockSwitches& s, const BandpassSettings* record, uint8_t upper_edge_switch) {
    if (on(s.alt_edge[0])) return record && on(record->alt_enable_1) ? record->alt_upper_edge_1 : kNoUpperEdge;
    if (on(s.alt_edge[1])) return record && on(record->alt_enable_2) ? record->alt_upper_edge_2 : kNoUpperEdge;
    return record && on(upper_edge_switch) ? record->upper_edge : kNoUpperEdge;
}

bool output_multipath(const BlockSwitches& s, const BandpassSettings* record, float upper_edge) {
    return on(s.alt_edge[0]) ||
           (on(s.alt_edge[1]) && ((record && on(record->alt_enable_2)) || upper_edge > kNoUpperEdge));
}

float output_compensation_drive(float reference, float factor) {
    // The clipper sees the programme as a transmitter with a smaller maximum
    // deviation would: 75 / reference with the factor 1.
    const float x = (75.0f - reference) * factor;
    if (std::isnan(x)) return 1.0f;
    if (x > 74.9999f) return kMaxCompensationDrive;
    return 75.0f / (75.0f - x);
}

float output_compensation_restore(float drive) { return std::min(1.0f / drive, 1.0f); }

OutputClipFlags output_clip_flags(OutputClipKind kind, bool two_channel_request) {
    OutputClipFlags f;
    switch (kind) {
        case OutputClipKind::kSingle:  // the block's single pass on the chain's first stage
            f.two_channel_request = two_channel_request;
            break;
        case OutputClipKind::kMidSide:  // the block's mid/side pass on the same stage
            break;
        case OutputClipKind::kSecondCopy:  // `output`'s passes on the chain's second stage
            f.filter_index = 1;
            f.ring_index = 1;
            break;
        case OutputClipKind::kTwoPass:  // the context's stage on the block
            f.limiter_allowed = true;
            break;
        case OutputClipKind::kTwoPassSecondCopy:  // the context's stage on `output`
            f.limiter_allowed = true;
            f.filter_index = 1;
            break;
    }
    return f;
}

#if defined(__GNUC__) || defined(__clang__)
namespace {

// Whether the first `length` samples (a multiple of 4) of a channel of the
// sample guard hold one it would change: one outside -3.9e27 .. 4e27 (a NaN
// among them). Read only, so that a block the guard leaves as it is, the
// usual one, is not written back.
bool guard_would_change(const float* x, int32_t length) {
    using S = Simd4Native;
    const S::V floor = S::set1(-3.9e27f);
    const S::V high = S::set1(4e27f);
    S::I outside = S::I{};
    for (int32_t i = 0; i < length; i += 4) {
        const S::V v = S::loadu(x + i);
        outside |= ~((v >= floor) & (v < high));
    }
    return (outside[0] | outside[1] | outside[2] | outside[3]) != 0;
}

}  // namespace
#endif

void output_sample_guard(float* block, int32_t channels, int32_t length) {
    // Four lanes at a time: a lane outside +-4e27 (or not a number) becomes
    // 0, one below -3.9e27 becomes -3.9e27, the rest stay; a channel whose
    // lanes all stay is only read. The rest sample by sample.
    int32_t start = 0;
#if defined(__GNUC__) || defined(__clang__)
    using S = Simd4Native;
    const S::V low = S::set1(-4e27f);
    const S::V high = S::set1(4e27f);
    const S::V floor = S::set1(-3.9e27f);
    const S::V zero = S::set1(0.0f);
    start = length > 0 ? (length & ~3) : 0;
    for (int32_t c = 0; c < channels; c++) {
        float* x = block + c * kBlockChannelStride;
        if (!guard_would_change(x, start)) continue;
        for (int32_t i = 0; i < start; i += 4) {
            const S::V v = S::loadu(x + i);
            const S::V kept = v < floor ? floor : v;
            S::storeu(x + i, ((v > low) & (v < high)) ? kept : zero);
        }
    }
#endif
    for (int32_t c = 0; c < channels; c++) {
        float* x = block + c * kBlockChannelStride;
        for (int32_t i = start; i < length; i++) {
            const float v = x[i];
            if (!(v > -4e27f && v < 4e27f))
                x[i] = 0.0f;
            else if (v < -3.9e27f)
                x[i] = -3.9e27f;
        }
    }
}

// ---- switch and bodies ----

uint8_t output_stages_switch(const ChainCall&) { return 1; }

// Written by hand: the output procedure runs a dozen modules (delay, band
// limits, stereo paths, the clip stages, the hard limiter) per output copy.
void output_stages(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const BlockFormat info = block_format(c);
    c.compensation_gain = 1.0f;

    // Output delay (first alternative-edge output), one module the
    // processing threads share: prepared without the thread's window, it
    // weighs with the tables the block brings.
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    BlockSpec spec;
    OutputDelay* delay = ctx->output_delay;
    if (on(c.switches.alt_edge[0]) && boxes && on(boxes->output_delay.On()) && delay && chain_block_spec(c, &spec)) {
        spec.window = nullptr;
        const ModuleServices services = chain_services(c);
        if (delay->PrepareFor(spec, services)) {
            delay->SetParams(boxes->output_delay.Take());
            StereoBlock block(c.block, c.channels, c.length, c.order, &services);
            delay->Process(block);
        }
    }

    const OutputCopy block_copy{c.block, false, p->block_clip_stage, p->hard_limit[0], kClipWait, kClipPass};
    output_procedure(c, block_copy, info);
    output_sample_guard(c.block, c.channels, c.length);
    mask_pre_gain(c, info);

    // The same procedure on `output` in variant 2.
    if (c.plan.variant == 2 && c.output) {
        const OutputCopy second{c.output, true, p->copy_clip_stage, p->hard_limit[1], kClipSecondWait,
                                kClipSecondPass};
        output_procedure(c, second, info);
        output_sample_guard(c.output, c.channels, c.length);
    }
}

// Written by hand: no module; the sample guard on the block, and the
// block's limiter and clip stage kept for the meters.
void output_stages_end(ChainCall& c) {
    output_sample_guard(c.block, c.channels, c.length);
    c.context->block_limiter.store(c.chain->hard_limit[0], std::memory_order_release);
    Clip2ChStage* clipper =
        c.two_pass_clip ? static_cast<Clip2ChStage*>(c.context->two_pass_clip_stage) : c.chain->block_clip_stage;
    c.context->block_clipper.store(clipper, std::memory_order_release);
}

// ---- Simple Clipper, offset removal, streaming de-emphasis ----

namespace {

// `x` and, in variant 2, `output`: the copies the output stages wrote.
template <typename Fn>
void on_each_copy(ChainCall& c, Fn&& fn) {
    fn(c.block);
    if (c.plan.variant == 2 && c.output) fn(c.output);
}

}  // namespace

// The Simple Clipper's "Difference" listen (its row in
// chain/contract_modules.def).
uint8_t row_difference(const SimpleClipperSettings& params) {
    return params.difference;
}

// ---- Derivations (chain/derive.h) ----

uint8_t fm_emphasis_on(const ProcessingFields& pf) {
    return rd(pf.bcast.fm_enabled) & rd(pf.bcast.fm_preemphasis_enabled) & 1;
}

namespace {

// "Output is pre-emphasized" off: END takes the written output back down to
// flat.
uint8_t flat_output(const ProcessingFields& pf) {
    return fm_emphasis_on(pf) & ~rd(pf.bcast.fm_preemphasize_output) & 1;
}

// The output stages and stereo paths. The stereo output paths carry the
// Advanced Clipper ("Extra loudness") and run with it. The hard limiter
// follows its enable setting and measures its peaks at 4x the rate (true
// peaks) with "Oversample limiters"; the path stereo images follow the
// Multipath and streaming stereo switches, the path drive the clipper drive
// (stored as drive - 1) and the streaming factor the drive of the other
// outputs. The output's de-emphasis has the network's phase under "Non-phase
// linear de-emphasis" (an external transmitter's first-order pre-emphasis
// then restores the peak-controlled signal). The output emphasis filters and
// the path filter stay off: each would emphasise the pre-emphasised block
// once more or take it down before the final clip. With BS.412 on, the path
// drive is the BS.412 compensation instead: no setting scales it, so its
// factor is 1 and the drive follows "Max MPX deviation" alone (75 / deviation,
// 1 at 75 kHz). The other output switches stay as the control side set them.
void derive_output_stages(DeriveContext& d) {
    const ProcessingFields& pf = d.pf;
    d.w.Set(d.chain.stereo_output_switch, rd(pf.bhl.advanced_clipper_on) & 1);
    d.w.Set(d.live.hard_limiter, rd(d.s.hard_limit.enabled) & 1);
    d.w.Set(d.live.limiter_option, rd(pf.bcast.hd_oversampling) & 1);
    d.w.Set(d.live.path_image[0], rd(d.s.stereo_matrix[2].enabled) & 1);
    d.w.Set(d.live.path_image[1], rd(d.s.stereo_matrix[3].enabled) & 1);
    d.w.Set(d.live.drive_offset, rd(pf.bhl.loudness));
    d.w.Set(d.live.streaming_factor, rd(pf.bhl.loudness_normal));
    d.w.Set(d.live.bs412_compensation, 1.0f);
    d.w.Set(d.live.min_phase_deemphasis, flat_output(pf) & rd(pf.bcast.fm_nonlinear_deemphasis) & 1);
    d.w.Set(d.live.output_emphasis[0], 0);
    d.w.Set(d.live.output_emphasis[1], 0);
    d.w.Set(d.live.path_filter, 0);
    d.w.Set(d.live.clip_two_channel, rd(pf.bcast.fm_enabled) & rd(pf.bcast.composite_on) & 1);
    if (d.chain.module_params) {
        const OutputStageSettings& s = d.s.output_stages;
        d.w.SetParams(d.chain.module_params->output_delay, rd(s.delay_enabled) & 1, OutputDelayParams{rd(s.delay_seconds)});
    }
}
constexpr const char* kOutputStagesReads[] = {
    "P.bcast.composite_on",
    "P.bhl.advanced_clipper_on",  "S.hard_limit.enabled",         "P.bcast.hd_oversampling",
    "S.stereo_matrix.enabled", "P.bhl.loudness",
    "P.bhl.loudness_normal",      "P.bcast.fm_enabled",           "P.bcast.fm_preemphasis_enabled",
    "P.bcast.fm_preemphasize_output", "P.bcast.fm_nonlinear_deemphasis", "S.output_stages.delay_enabled",
    "S.output_stages.delay_seconds"};

// END: the source flag pre-emphasises the block in LP2 ETC ("FM
// Transmitter": "Pre-emphasize" with FM enabled); the second emphasis-output
// switch takes the written output back to flat. The first (the composite
// side's slope form) stays off. A bypassed block carries no emphasis, so
// neither switch is set for it: taking it "back" to flat would de-emphasise
// the bypassed programme.
void derive_end(DeriveContext& d) {
    const bool bypassed = d.switches.bypass & 1;
    d.switches.end_source = bypassed ? 0 : fm_emphasis_on(d.pf);
    d.switches.emphasis_output[0] = 0;
    d.switches.emphasis_output[1] = bypassed ? 0 : flat_output(d.pf);
}
constexpr const char* kEndReads[] = {"P.bcast.fm_enabled", "P.bcast.fm_preemphasis_enabled",
                                     "P.bcast.fm_preemphasize_output"};

// "AM mono output" with the AM transmitter on (whose programme the output is).
void derive_am_mono(DeriveContext& d) {
    MonoDownmixSettings params;
    params.on = rd(d.pf.bcast.am_enabled) & rd(d.pf.bcast.am_downmix) & 1;
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->mono_downmix, params.on, params);
}
constexpr const char* kAmMonoReads[] = {"P.bcast.am_enabled", "P.bcast.am_downmix"};

// The Simple Clipper runs in place of the Advanced Clipper: its switch counts
// while the Advanced Clipper is off (the page hides it otherwise).
void derive_simple_clipper(DeriveContext& d) {
    const SimpleClipperSettings& s = d.s.simple_clipper;
    SimpleClipperSettings params;
    params.enabled = rd(s.enabled);
    params.difference = rd(s.difference);
    params.pre_amp = rd(s.pre_amp);
    params.low_cpu = rd(s.low_cpu);
    params.pre_limit = rd(s.pre_limit);
    params.pre_limit_volume = rd(s.pre_limit_volume);
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->simple_clipper, params.enabled & ~rd(d.pf.bhl.advanced_clipper_on) & 1,
                      params);
}
constexpr const char* kSimpleClipperReads[] = {
    "S.simple_clipper.enabled", "S.simple_clipper.difference", "S.simple_clipper.pre_amp",
    "S.simple_clipper.low_cpu", "S.simple_clipper.pre_limit",  "S.simple_clipper.pre_limit_volume",
    "P.bhl.advanced_clipper_on"};

// The offset removal follows the Advanced Clipper whose offset it takes off.
void derive_dc_remover(DeriveContext& d) {
    DcRemoverSettings params;
    params.on = rd(d.pf.bhl.loudness_remove_dc) & rd(d.pf.bhl.advanced_clipper_on) & 1;
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->dc_remover, params.on, params);
}
constexpr const char* kDcRemoverReads[] = {"P.bhl.loudness_remove_dc", "P.bhl.advanced_clipper_on"};

// The limiting page's and the HD page's de-emphasis of the streaming outputs;
// the command line's output is both.
void derive_stream_deemphasis(DeriveContext& d) {
    const ProcessingFields& pf = d.pf;
    StreamDeemphasisSettings params;
    params.on[0] = rd(pf.bhl.streaming_deemphasize_on) & 1;
    params.time_us[0] = rd(pf.bhl.streaming_deemphasize_emphasis);
    params.on[1] = rd(pf.bcast.hd_deemphasize_on) & 1;
    params.time_us[1] = rd(pf.bcast.hd_deemphasize_time);
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->stream_deemphasis, params.on[0] | params.on[1], params);
}
constexpr const char* kStreamDeemphasisReads[] = {"P.bhl.streaming_deemphasize_on", "P.bhl.streaming_deemphasize_emphasis",
                                                  "P.bcast.hd_deemphasize_on", "P.bcast.hd_deemphasize_time"};

// The FM emphasis time (50 or 75 us) of the FM and output emphasis records;
// the shared emphasis banks follow it once the record is written.
void derive_emphasis_time(DeriveContext& d) {
    d.values.fm_time = rd(d.pf.bcast.fm_preemphasis_time) == 1 ? 1 : 0;
}
constexpr const char* kEmphasisTimeReads[] = {"P.bcast.fm_preemphasis_time"};

}  // namespace

void publish_output_records(const DspSettings& s, ModuleParamsBoxes& boxes) {
    const OutputStageSettings& o = s.output_stages;
    boxes.output_delay.Publish(rd(o.delay_enabled) & 1, OutputDelayParams{rd(o.delay_seconds)});
}

const DeriveEntry kDeriveEmphasisTime{"emphasis time", derive_emphasis_time, kEmphasisTimeReads};
const DeriveEntry kDeriveOutputStages{"output stages", derive_output_stages, kOutputStagesReads};
const DeriveEntry kDeriveEnd{"END", derive_end, kEndReads};
const DeriveEntry kDeriveSimpleClipper{"Simple Clipper", derive_simple_clipper, kSimpleClipperReads};
const DeriveEntry kDeriveDcRemover{"DC removal", derive_dc_remover, kDcRemoverReads};
const DeriveEntry kDeriveStreamDeemphasis{"stream de-emphasis", derive_stream_deemphasis, kStreamDeemphasisReads};
const DeriveEntry kDeriveAmMono{"AM mono", derive_am_mono, kAmMonoReads};

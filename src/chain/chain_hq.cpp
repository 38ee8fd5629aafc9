// The front repair chain and the main chain: the main chain's entry
// decisions, the walk of each frame's stage table and the bodies of the
// frames' own rows.
#include "chain/chain_hq.h"

#include <algorithm>

#include "dsp/filters/band_filter.h"
#include "dsp/analysis/block_analyzer.h"
#include "chain/composite_output.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/shared_emphasis.h"
#include "modules/restoration/declipper.h"
#include "chain/stage_table.h"
#include "runtime/scratch_pool.h"

namespace {

// The block's analysis window: window 4 of the analyzer's table (the basic
// shape b, one value per sample).
const float* analysis_window(const BlockFormat* descriptor) {
    if (!descriptor || !descriptor->analyzer) return nullptr;
    return static_cast<const BlockAnalyzer*>(descriptor->analyzer)->Window(4);
}

}  // namespace

// ---- ChainCall ----

ChainCall::ChainCall(ChainContext* context_, int32_t thread_index_, ProcessingChain* chain_, float* block_,
                     std::atomic<const char*>* stage_slot_)
    : context(context_),
      thread_index(thread_index_),
      chain(chain_),
      block(block_),
      stage_slot(stage_slot_),
      switches(chain_->switches),
      hand_off_slot(context_->hand_off.ThreadSlot(thread_index_)),
      channels(std::clamp(chain_->channel_count, 1, 2)),
      length(chain_->descriptor ? chain_->descriptor->length : chain_->length),
      overlap(chain_->descriptor ? chain_->descriptor->overlap : chain_->overlap),
      window(analysis_window(chain_->descriptor)) {
    hear.hear = context_->hear_settings.hear.load(std::memory_order_relaxed);
    hear.stage = context_->hear_settings.stage.load(std::memory_order_relaxed);
}


// ---- entry decisions ----

OutputPlan chain_output_plan(const BlockSwitches& switches) {
    OutputPlan plan;
    plan.mode = switches.output_mode;
    if ((switches.bypass & 1) || switches.output_mode == 6) {
        plan.mode = 6;
        plan.variant = 2;
        plan.bypass_output = 1;
        plan.end_copy = 0;
    } else if (switches.output_mode == 4 || switches.output_mode == 5) {
        const bool second = switches.second_output & 1;
        plan.variant = second ? 2 : 1;
        plan.bypass_output = second ? 1 : 0;
        plan.end_copy = switches.output_mode == 5 ? 1 : 0;
    } else if (switches.output_mode == 3) {
        plan.end_copy = (switches.copy_inhibit & 1) ? 0 : 1;
    }
    return plan;
}

BandpassEdge chain_bandpass_edge(const BlockSwitches& switches, const BandpassSettings* record,
                                 uint8_t upper_edge_switch, int32_t variant) {
    BandpassEdge edge;
    const bool switch_on = (upper_edge_switch & 1) && record;
    float f = switch_on ? record->upper_edge : kNoUpperEdge;
    bool applied = false;
    auto apply = [&](float alternative) {
        f = variant == 2 ? std::max(f, alternative) : alternative;
        applied = true;
    };
    if (record && (switches.alt_edge[0] & 1) && (record->alt_enable_1 & 1)) apply(record->alt_upper_edge_1);
    if (record && (switches.alt_edge[1] & 1) && (record->alt_enable_2 & 1)) apply(record->alt_upper_edge_2);
    edge.upper = f;
    edge.edge_source = (switch_on || applied) ? 1 : 0;
    edge.edge_limit = f < kNoUpperEdge ? 1 : 0;
    if (switch_on && (record->first_flag & 1)) {
        edge.band_flag_1 = record->last_flag & 1;
        edge.band_flag_2 = edge.edge_limit ? (record->second_flag & 1) : 0;
    }
    edge.band_flag_any = (edge.band_flag_1 | edge.band_flag_2) ? 1 : 0;
    return edge;
}

uint8_t chain_tail_work(const BlockSwitches& switches, const StageSwitches& stage, const BandpassEdge& edge,
                        bool highs_on, bool exciter_on) {
    if (switches.bypass & 1) return 0;
    auto on = [](const SwitchByte& b) { return (b.load(std::memory_order_relaxed) & 1) != 0; };
    const bool effects = on(stage.biyf_band1) || on(stage.biyf_band2) || on(stage.sub_bass) ||
                         exciter_on || on(stage.brightness_h) || on(stage.brightness_am) ||
                         on(stage.bass_boost_legacy) || on(stage.bass_boost_new) || on(stage.immersive_bass) ||
                         highs_on;
    const bool bandpass = (edge.edge_source & 1) && (edge.edge_limit & 1);
    const bool band_b = on(stage.band_b) && on(stage.band_b_second);
    return (effects || bandpass || band_b) ? 1 : 0;
}

// ---- the frames ----

void Chain_HQ_Front(ChainContext* context, int32_t slot, float* block, std::atomic<const char*>* stage_slot) {
    ProcessingChain* p = context->ChainForThread(slot);
    if (!p) return;
    ChainCall c(context, slot, p, block, stage_slot);
    run_stages(kFrontStages, c);
}

void Chain_HQ(ChainContext* context, int32_t slot, float* block, float* output, uint8_t* output_ready,
              float* output2, uint8_t* output2_ready, std::atomic<const char*>* stage_slot) {
    ProcessingChain* p = context->ChainForThread(slot);
    if (!p) return;
    ChainCall c(context, slot, p, block, stage_slot);
    c.output = output;
    c.output_ready = output_ready;
    c.output2 = output2;
    c.output2_ready = output2_ready;
    if (output2_ready) *output2_ready = 0;

    // Output mode and variant; the bypass-output byte for the output stages.
    c.plan = chain_output_plan(c.switches);
    context->bypass_output.store(c.plan.bypass_output, std::memory_order_relaxed);

    // Bandpass upper edge: the chain's second band filter follows it, and the
    // context keeps it for the later stages.
    c.edge = chain_bandpass_edge(c.switches, context->bandpass,
                                 context->upper_edge_switch.load(std::memory_order_relaxed), c.plan.variant);
    if (p->filter_b && p->filter_b->params && p->descriptor)
        p->filter_b->params->high_freq = std::min(0.5f * p->descriptor->rate, c.edge.upper + 100.0f);
    context->bandpass_upper_edge.store(c.edge.upper, std::memory_order_relaxed);

    // The chain scratch set (given back at END). A failed claim is reported
    // and the steps that need the set do not run.
    c.chain_set = claim_ss(p->pool, "chain");

    // The design bank of the shared emphasis filters that this block reads,
    // held until the block leaves the chain.
    const SharedEmphasisPin emphasis_pin(context, p);

    // The tail-work flag: ICN1's reference copy and ICN2's clean-up clip.
    const DspSettings* settings = context->settings;
    const bool highs_on =
        settings && (settings->highs_effects.all_bass_highs & settings->highs_effects.hiyf_on & 1);
    const ModuleParamsBoxes* boxes = context->module_params.get();
    const bool exciter_on = boxes && (boxes->highs_exciter.On() & 1);
    c.tail_work = chain_tail_work(c.switches, context->stage_switches, c.edge, highs_on, exciter_on);

    run_stages(kMainStages, c);
}

void Chain_HQ_Block(const OutputSideBlock& side, float* block, const ChainOutputs& outputs,
                    std::atomic<const char*>* stage_slot) {
    Chain_HQ_Front(side.context, side.thread_index, block, stage_slot);
    prepare_composite_carriers(side);
    Chain_HQ(side.context, side.thread_index, block, outputs.output, outputs.output_ready, outputs.output2,
             outputs.output2_ready, stage_slot);
}

// ---- bodies of the frames' own rows ----

void front_entry(ChainCall& c) {
    c.front_set = claim_ss(c.chain->pool, "front");
    c.chain->voice_value = 0.0f;
}

// The clip markers are the declipper's marks when it ran on the block and the
// framing is unchanged (the context's first byte clear); otherwise all 0.0,
// over the same range.
void declip_displays(ChainCall& c) {
    ChainContext* ctx = c.context;
    scope_ring_feed(ctx->declip_input_ring, c.block, c.window, c.length, c.overlap, c.hand_off_slot);
    if (ctx->declip_input_ring)
        for (std::atomic<uint8_t>& request : ctx->redraw_request) request.store(1, std::memory_order_release);
    // Clip marks (1 = clipped) over overlap/2 .. N - (overlap - overlap/2).
    const int32_t first = c.overlap / 2;
    const int32_t count = std::clamp(c.length - c.overlap, 0, kBlockChannelStride - first);
    uint8_t marks[kBlockChannelStride];
    const uint8_t* clip_marks = nullptr;
    // The flags of the block DC processed (none when it did not run on this
    // block): the front chain's stage 4 holds one block at a time from IN to
    // here.
    const uint8_t* kept = ctx->declipper ? ctx->declipper->TakeKeptFlags() : nullptr;  // 1: sample kept
    if (kept && !(ctx->rate_changed.load(std::memory_order_relaxed) & 1)) {
        for (int32_t i = 0; i < count; i++) marks[i] = kept[first + i] ? 0 : 1;
        clip_marks = marks;
    }
    marker_ring_feed(ctx->clip_marker_ring, clip_marks, count, c.hand_off_slot);
}

void keep_last_hole(ChainCall& c) {
    c.context->last_hole.store(c.chain->delossifier_hole, std::memory_order_release);
}

void front_exit(ChainCall& c) {
    // A claim that failed was reported; there is nothing to give back then.
    if (c.front_set) {
        release_ss(c.chain->pool, c.front_set);
        c.front_set = nullptr;
    }
}

void stereo_output_path(ChainCall& c) {
    const BandpassSettings* record = c.context->bandpass;
    const bool multipath =
        (c.switches.alt_edge[0] & 1) ||
        ((c.switches.alt_edge[1] & 1) && ((record && (record->alt_enable_2 & 1)) || c.edge.upper > kNoUpperEdge));
    c.Checkpoint(multipath ? "Multipath Stereo" : "Streaming Stereo");
}

void keep_output_stages(ChainCall& c) {
    c.context->block_limiter.store(c.chain->hard_limit[0], std::memory_order_release);
    c.context->block_clipper.store(c.chain->block_clip_stage, std::memory_order_release);
}

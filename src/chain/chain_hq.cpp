// The front repair chain and the main chain: entry decisions, checkpoints and
// hand-offs of every stage.
#include "chain/chain_hq.h"

#include <algorithm>

#include "dsp/filters/band_filter.h"
#include "dsp/analysis/block_analyzer.h"
#include "chain/processing_chain.h"
#include "runtime/scratch_pool.h"

namespace {

// Front chain.
const char kTextIn[] = "Chain_HQ PC IN";
const char kTextAnalFmDe[] = "Chain_HQ PC ANAL FM DE";
const char kTextPn[] = "Chain_HQ PC PN";
const char kTextDc[] = "Chain_HQ PC DC";
const char kTextDq[] = "Chain_HQ PC DQ";
const char kTextPn2[] = "Chain_HQ PC PN2";
const char kTextDl[] = "Chain_HQ PC DL";  // also the main chain's fake-stereo stage
const char kTextFh[] = "Chain_HQ PC FH";
const char kTextNgEtc[] = "Chain_HQ PC NG ETC";

// Main chain.
const char kTextIi[] = "Chain_HQ PC II";
const char kTextPrEtc[] = "Chain_HQ PC PR ETC";
const char kTextSt[] = "Chain_HQ PC ST";
const char kTextSd[] = "Chain_HQ PC SD";
const char kTextNd[] = "Chain_HQ PC ND";
const char kTextPe[] = "Chain_HQ PC PE";
const char kTextAg[] = "Chain_HQ PC AG";
const char kTextIcn1[] = "Chain_HQ PC ICN1";
const char kTextAg2[] = "Chain_HQ PC AG2";
const char kTextAgC[] = "Chain_HQ PC AG-C";
const char kTextAgC2[] = "Chain_HQ PC AG-C2";
const char kTextEq[] = "Chain_HQ PC EQ";
const char kTextBiyf0[] = "Chain_HQ PC BIYF0";
const char kTextHiyf0[] = "Chain_HQ PC HIYF0";
const char kTextMb2[] = "Chain_HQ PC MB2";
const char kTextMb3[] = "Chain_HQ PC MB3";
const char kTextEq2[] = "Chain_HQ PC EQ 2";
const char kTextBiyf1[] = "Chain_HQ PC BIYF1";
const char kTextHiyf1[] = "Chain_HQ PC HIYF1";
const char kTextEq3[] = "Chain_HQ PC EQ 3";
const char kTextBiyf2[] = "Chain_HQ PC BIYF2";
const char kTextHiyf2[] = "Chain_HQ PC HIYF2";
const char kTextLpEtc[] = "Chain_HQ PC LP ETC";
const char kTextSb1[] = "Chain_HQ PC SB1";
const char kTextSb2[] = "Chain_HQ PC SB2";
const char kTextIcn2[] = "Chain_HQ PC ICN2";
const char kTextEq4[] = "Chain_HQ PC EQ 4";
const char kText4121[] = "Chain_HQ PC 412-1";
const char kTextIldp[] = "Chain_HQ PC ILDP";
const char kTextLp2Etc[] = "Chain_HQ PC LP2 ETC";
const char kTextEs[] = "Chain_HQ PC ES";
const char kTextFc[] = "Chain_HQ PC FC";
const char kText4121B[] = "Chain_HQ PC 412-1B";
const char kTextCl[] = "Chain_HQ PC C/L";
const char kText4122[] = "Chain_HQ PC 412-2";
const char kTextMultipath[] = "Multipath Stereo";
const char kTextStreaming[] = "Streaming Stereo";

constexpr int32_t kHearOutputStages = 66;  // "Advanced Clipper"

// Entry 1 of the analyzer's window table: the block's analysis window.
const float* analysis_window(const BlockFormat* descriptor) {
    if (!descriptor || !descriptor->analyzer) return nullptr;
    return static_cast<const BlockAnalyzer*>(descriptor->analyzer)->planes[1];
}

// The stages from II to EQ 4 (skipped by the later passes of the loudness mode).
void main_stages_to_eq4(ChainCall& c) {
    c.Checkpoint(kTextIi);
    c.WaitAndPass(14);

    c.Checkpoint(kTextPrEtc);
    c.Checkpoint(kTextSt);
    c.Checkpoint(kTextSd);
    c.Checkpoint(kTextDl);
    c.WaitAndPass(15);

    c.Checkpoint(kTextNd);
    c.WaitAndPass(16);

    c.Checkpoint(kTextPe);
    c.WaitAndPass(17);

    c.Checkpoint(kTextAg);
    c.Checkpoint(kTextIcn1);
    c.Checkpoint(kTextAg2);
    c.Checkpoint(kTextAgC);
    c.Checkpoint(kTextAgC2);
    c.WaitAndPass(20);

    c.Checkpoint(kTextEq);
    c.Checkpoint(kTextBiyf0);
    c.Checkpoint(kTextHiyf0);
    c.WaitAndPass(21);

    c.Checkpoint(kTextMb2);
    c.Checkpoint(kTextMb3);
    c.WaitAndPass(22);

    c.Checkpoint(kTextEq2);
    c.WaitAndPass(23);  // at the start of EQ 2
    c.WaitAndPass(24);  // at its end

    c.Checkpoint(kTextBiyf1);
    c.Checkpoint(kTextHiyf1);
    c.Checkpoint(kTextEq3);
    c.WaitAndPass(25);  // after EQ 3's equaliser step
    c.WaitAndPass(26);  // at its end

    c.Checkpoint(kTextBiyf2);
    c.Checkpoint(kTextHiyf2);
    c.Pass(27, 0);          // inside HIYF2
    c.WaitAndPass(28);  // at its end

    c.Checkpoint(kTextLpEtc);
    c.WaitAndPass(29);
    c.Checkpoint(kTextSb1);
    c.Checkpoint(kTextSb2);
    c.Checkpoint(kTextIcn2);
    c.Checkpoint(kTextEq4);
}

// From 412-1 to the end of the output stages.
void main_stages_from_412_1(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;

    c.Checkpoint(kText4121);
    c.Checkpoint(kTextIldp);

    c.Checkpoint(kTextLp2Etc);
    c.WaitAndPass(30);

    c.Checkpoint(kTextEs);
    c.Checkpoint(kTextFc);

    c.Checkpoint(kText4121B);
    c.Checkpoint(kTextCl);

    // 412-2: hand-off 31, waiting only when the previous block's two-pass clip
    // asked for it.
    c.Checkpoint(kText4122);
    if (ctx->wait_412_2.exchange(0, std::memory_order_acq_rel) & 1) {
        c.WaitAndPass(31);
    } else {
        c.Pass(31, 0);
    }
    c.compensation_gain = 1.0f;

    // The output stages, unless the hear rule cuts the chain before them.
    if (c.hear.Allows(kHearOutputStages) && (ctx->stereo_output_switch.load(std::memory_order_relaxed) & 1) &&
        !(c.switches.bypass & 1)) {
        const BandpassSettings* record = ctx->bandpass;
        const bool multipath =
            (c.switches.alt_edge[0] & 1) ||
            ((c.switches.alt_edge[1] & 1) && ((record && (record->alt_enable_2 & 1)) || c.edge.upper > kNoUpperEdge));
        c.Checkpoint(multipath ? kTextMultipath : kTextStreaming);
    }

    // The limiter and clipper of the block, then the block's turn at END.
    ctx->block_limiter.store(p->hard_limit[0], std::memory_order_relaxed);
    ctx->block_clipper.store(p->clip_stage_40, std::memory_order_relaxed);
    c.WaitAndPass(42);
    chain_end(c);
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

void ChainCall::Checkpoint(const char* text) const {
    if (stage_slot) stage_slot->store(text, std::memory_order_release);
    if (context->checkpoint_observer) context->checkpoint_observer(context->checkpoint_user, thread_index, text);
}

void ChainCall::WaitAndPass(int32_t stage) const { context->hand_off.WaitAndPass(thread_index, stage, stage, 0); }

void ChainCall::Pass(int32_t stage, int32_t lane) const { context->hand_off.Pass(thread_index, stage, lane); }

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

// ---- the front repair chain ----

void Chain_HQ_Front(ChainContext* context, int32_t slot, float* block, std::atomic<const char*>* stage_slot) {
    ProcessingChain* p = context->ChainForThread(slot);
    if (!p) return;
    ChainCall c(context, slot, p, block, stage_slot);

    // IN. The later passes of the loudness mode run only the main chain from 412-1.
    c.Checkpoint(kTextIn);
    c.WaitAndPass(4);
    if (!(c.switches.pass_mode & 1)) return;
    c.order = 0;
    float* front_set = claim_ss(p->pool, "front");

    // ANAL FM DE: the input de-emphasis analysis and the voice detection.
    c.Checkpoint(kTextAnalFmDe);
    p->voice_value = 0.0f;

    // PN: dehumming before the declipper.
    c.Checkpoint(kTextPn);

    // DC: the declipper, then its two display rings. The clip markers are the
    // declipper's marks when it ran and the framing is unchanged (the
    // context's first byte clear); otherwise all 0.0, over the same range.
    c.Checkpoint(kTextDc);
    scope_ring_feed(context->declip_input_ring, block, c.window, c.length, c.overlap, c.hand_off_slot);
    const uint8_t* clip_marks = nullptr;
    marker_ring_feed(context->clip_marker_ring, clip_marks, c.length - c.overlap, c.hand_off_slot);
    c.WaitAndPass(5);

    // DQ: the dequantizer.
    c.Checkpoint(kTextDq);
    c.WaitAndPass(6);

    // PN2: dehumming after the declipper.
    c.Checkpoint(kTextPn2);
    c.WaitAndPass(7);

    // DL: the delossifier with its spectral-hole filling (which passes 9).
    c.Checkpoint(kTextDl);
    c.WaitAndPass(8);
    c.WaitAndPass(10);
    c.WaitAndPass(11);
    context->last_hole.store(p->delossifier_hole, std::memory_order_relaxed);

    // FH: FM hiss removal, on the front scratch set.
    c.Checkpoint(kTextFh);

    // NG ETC: the noise gate.
    c.Checkpoint(kTextNgEtc);

    // A claim that failed was reported; there is nothing to give back then.
    if (front_set) release_ss(p->pool, front_set);
    c.WaitAndPass(12);
}

// ---- the main chain ----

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
    c.order = 0;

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

    // The tail-work flag needs the later stages' switches; without those
    // stages it stays clear.
    c.tail_work = 0;

    if (c.switches.pass_mode & 1) main_stages_to_eq4(c);
    main_stages_from_412_1(c);
}

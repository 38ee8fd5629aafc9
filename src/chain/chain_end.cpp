// END: the last stage of the main chain. Final gains, the output scope, the
// hand-over of the block into the two output buffers and the chain scratch set
// given back; its checkpoint and the block's last hand-offs are its row in the
// stage table.
#include <cstring>

#include "chain/chain_hq.h"
#include "chain/processing_chain.h"
#include "chain/shared_emphasis.h"
#include "chain/stage_table.h"
#include "chain/stages_late.h"
#include "dsp/core/module.h"
#include "dsp/filters/emphasis_filter.h"
#include "runtime/scratch_pool.h"

namespace {


// Per-channel loops take the channels in the order of the flag (clear: 0, 1;
// set: last first) and toggle it; results do not depend on the order.
template <class Step>
void for_channels(int32_t channels, uint8_t* order, Step step) {
    for (int32_t k = 0; k < channels; k++) step((*order & 1) ? channels - 1 - k : k);
    *order ^= 1;
}

void scale_block(float* block, int32_t length, int32_t channels, float gain, uint8_t* order) {
    for_channels(channels, order, [&](int32_t channel) {
        float* x = block + channel * kBlockChannelStride;
        for (int32_t i = 0; i < length; i++) x[i] *= gain;
    });
}

void copy_block(const float* from, float* to, int32_t length, int32_t channels) {
    if (from == to) return;
    for (int32_t channel = 0; channel < channels; channel++)
        std::memcpy(to + channel * kBlockChannelStride, from + channel * kBlockChannelStride,
                    static_cast<size_t>(length) * sizeof(float));
}

// A wide pass: `src` into `dst`, then the first wide output filter (the
// output's de-emphasis, with the phase byte of the stage switches) on `dst`
// when its role's option bytes ask for it (LP2 ETC sets them up for the block)
// and its settings hold an emphasis type; otherwise the signal passes as it is
// (a copy when it goes from one buffer into another). The second wide filter
// has the second C/L filter's options and response, and its pass comes only
// after C/L ran that filter on `output`: filtering again would take `output`
// down twice, so its pass leaves the signal as it is.
void chain_wide_pass(void* user, int32_t filter, const float* src, float* dst, int32_t length,
                     int32_t channels) {
    copy_block(src, dst, length, channels);
    auto* c = static_cast<ChainCall*>(user);
    if (!c || filter != 0) return;
    ChainContext* ctx = c->context;
    // The filter of the design bank the block reads; its phase follows the
    // de-emphasis phase switch through its design.
    const EmphasisFilterWide* f = shared_wide_emphasis(ctx, c->chain, filter);
    if (!f || !f->settings || (f->settings->emphasis != 0 && f->settings->emphasis != 1)) return;
    const EmphasisRoleOptions& role = c->emphasis_roles[kEmphasisWideFirst];
    if (!((role.option[0] | role.option[1]) & 1)) return;
    shared_emphasis_pass(f, c->chain, dst, channels, &c->order);
}

}  // namespace

void end_output_handover(const EndHandover& plan, float* block, float* output, uint8_t* output_ready,
                         float* output2, uint8_t* output2_ready, WidePassFn pass, void* user) {
    const int32_t n = plan.length;
    const int32_t channels = plan.channels;
    auto wide = [&](int32_t filter, const float* src, float* dst) { pass(user, filter, src, dst, n, channels); };
    // The C/L pass: the second wide output filter on `output` when C/L ran its
    // second filter.
    auto cl_pass = [&] {
        if (plan.cl_second_filter & 1) wide(1, output, output);
    };
    auto emphasis_output = [&] {
        if ((plan.emphasis_output[0] | plan.emphasis_output[1]) & 1) wide(0, output, output);
    };
    const bool end_copy = plan.end_copy & 1;

    if (!(plan.copy_inhibit & 1)) {
        cl_pass();
        // With an emphasis-output switch set the filter must reach what is
        // written, which is the block while `output` is not ready: the block is
        // then copied into `output` as with the END copy (the block itself
        // keeps its emphasis for the composite side). A copy that C/L already
        // took back down is not filtered a second time.
        const bool emphasis = (plan.emphasis_output[0] | plan.emphasis_output[1]) & 1;
        if (!end_copy && !emphasis) return;
        if (!*output_ready) {
            copy_block(block, output, n, channels);
            *output_ready = 1;
        }
        if (!(plan.output_deemphasised & 1)) emphasis_output();
        return;
    }

    // The copies of the variant; then the first wide output filter (in place
    // on `block` unless noted), the C/L pass and the emphasis output.
    float* wide_target = block;
    bool emphasis = end_copy;
    if (plan.variant == 1) {
        if (plan.output_mode == 4) {
            *output2_ready = 1;
            copy_block(block, output, n, channels);
            copy_block(block, output2, n, channels);
            *output_ready = 1;
        } else if (plan.second_copy & 1) {
            *output_ready = 0;
            *output2_ready = 1;
            copy_block(block, output2, n, channels);
            emphasis = false;
        } else {
            // `output` receives the filtered block; `block` stays unfiltered.
            *output_ready = 1;
            wide_target = output;
        }
    } else {
        // Variant 2.
        *output_ready = 1;
        if (plan.second_copy & 1) {
            *output2_ready = 1;
            copy_block(block, output2, n, channels);
        }
    }
    wide(0, block, wide_target);
    cl_pass();
    if (emphasis) emphasis_output();
}

// Written by hand: the chain's end hands the block to its outputs (gains,
// the output scope, copies, the wide pass and the output emphasis by the
// mode plan) and gives back the chain's scratch set; it runs no module of its
// own.
void end_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;

    // Final gains.
    const float end_gain = ctx->end_gain.load(std::memory_order_relaxed);
    if (end_gain != 1.0f) scale_block(c.block, c.length, c.channels, end_gain, &c.order);
    if (c.compensation_gain != 1.0f) scale_block(c.block, c.length, c.channels, c.compensation_gain, &c.order);

    // Output scope: channel 0 into its first ring, channel 1 into its second
    // (a mono block has no second channel to show).
    if (OutputScope* scope = ctx->output_scope) {
        scope_ring_feed(scope->rings[0], c.block, c.window, c.length, c.overlap, c.hand_off_slot);
        if (c.channels > 1)
            scope_ring_feed(scope->rings[1], c.block + kBlockChannelStride, c.window, c.length, c.overlap,
                            c.hand_off_slot);
    }

    // Output hand-over.
    EndHandover plan;
    plan.output_mode = c.plan.mode;
    plan.variant = c.plan.variant;
    plan.end_copy = c.plan.end_copy;
    plan.copy_inhibit = c.switches.copy_inhibit;
    plan.second_copy = c.switches.second_copy;
    plan.emphasis_output[0] = c.switches.emphasis_output[0];
    plan.emphasis_output[1] = c.switches.emphasis_output[1];
    plan.cl_second_filter = c.cl_second_filter;
    plan.output_deemphasised = c.cl_first_filter;
    plan.length = c.length;
    plan.channels = c.channels;
    uint8_t output_ready_local = 0;
    uint8_t output2_ready_local = 0;
    end_output_handover(plan, c.block, c.output, c.output_ready ? c.output_ready : &output_ready_local, c.output2,
                        c.output2_ready ? c.output2_ready : &output2_ready_local, &chain_wide_pass, &c);

    // The chain scratch set; a claim that failed at the entry left nothing to give back.
    if (c.chain_set) {
        release_ss(p->pool, c.chain_set);
        c.chain_set = nullptr;
    }
}

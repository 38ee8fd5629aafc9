// The block body's entries into the chain (see output_side.h).
#include "engine/output_side.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/composite_output.h"
#include "chain/derive.h"
#include "codec/codec_feed.h"
#include "codec/nimbrel_output.h"
#include "engine/block_format.h"
#include "engine/block_resampler.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"

OutputSideState* create_output_side_state() {
    OutputSideState* state = new (std::nothrow) OutputSideState;
    if (state && !state->carriers.ok()) {
        delete state;
        return nullptr;
    }
    return state;
}

void OutputSideStateDeleter::operator()(OutputSideState* state) const { delete state; }

namespace {

// What the output side's steps need of the thread, its FrameWork and the
// parameter set for the thread's current block.
OutputSideBlock output_side_block(ProcessingThread* t) {
    FrameWork* fw = t->frame_work;
    const ParSet* ps = fw ? fw->owner : nullptr;
    OutputSideBlock b;
    b.context = t->block_context;
    b.thread_index = t->index;
    b.state = fw ? fw->output_side.get() : nullptr;
    b.base = t->formats[kBaseFormat];
    b.decimated = t->formats[kDecimatedFormat];
    b.base_over = t->formats[kBaseOverFormat];
    b.decimated_over = t->formats[kDecimatedOverFormat];
    b.base_over_window = b.base_over ? block_input_window(*b.base_over) : nullptr;
    b.channels = std::clamp(t->params.channel_count, 1, 2);
    b.plane1 = t->output_wide[kWideComposite];
    b.plane2 = t->output_wide[kWideAnalysis];
    b.fft = t->fft_buffers;
    if (fw) b.second_gain = fw->second_gain.load(std::memory_order_relaxed);
    if (ps) {
        b.control = true;
        b.rds = ps->fm_rds;
        b.codec = ps->nimbrel_output;
        // A rate set-up on the input side rewrites these while blocks run.
        const RateSettings& rs = ps->rate_settings;
        b.feed_regime = (rd(ps->mpx_oversampled) & 1) && (rd(rs.fm_processing_on) & 1) && (rd(rs.mpx_on) & 1);
        b.emphasis_analysis[0] = ps->emphasis_analysis[0];
        b.emphasis_analysis[1] = ps->emphasis_analysis[1];
        b.preemphasis_curve = ps->preemphasis_curve;
    }
    return b;
}

}  // namespace

void RunChain(ProcessingThread* t, ProcessingChain* chain, uint8_t* ready_a, uint8_t* ready_b) {
    OutputSideBlock b = output_side_block(t);
    b.chain = chain;
    Chain_HQ_Block(b, t->block_buffer, ChainOutputs{t->out_buffer_a, ready_a, t->out_buffer_b, ready_b},
                   t->stage_slot());
    t->chain_bypassed = chain && (chain->switches.bypass & 1) ? 1 : 0;
}

void RunOutputSide(ProcessingThread* t) {
    FrameWork* fw = t->frame_work;
    NimbrelOutput* codec = fw && fw->owner ? fw->owner->nimbrel_output : nullptr;
    bool fed = false;
    // Only blocks with a composite output write planes 1 and 2.
    if (((t->mpx_output_flag | t->second_output_flag) & 1) && fw && t->block_context) {
        const OutputSideBlock b = output_side_block(t);
        t->block_flag = 0;
        // Size and window: the block at the decimated-over framing (resampled
        // when the lengths differ), windowed by the decimated-over output
        // window and scaled by O / B.
        t->resamplers[1]->ResampleOutput(*b.base, *b.decimated, *b.decimated_over, t->block_buffer, b.plane1,
                                         b.channels);
        t->block_flag = write_composite_outputs(b, &fed);
    }
    if (codec && !fed) codec->feed().Break();
}

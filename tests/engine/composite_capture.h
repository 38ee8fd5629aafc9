// The block hook of the composite tests: after every block it codes that
// block into the composite with the thread's composite module, its pilot and
// subcarrier tables included (EncodeComposite, whole block), and joins the
// blocks: the audio parts overlap-add (the blocks carry their windows), the
// tables of each block (pilot with RDS) are laid in place (the blocks' tables
// continue one another). The composite is audio + pilot.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "modules/mpx/nimbrel_feed.h"

// What the block hook collects: the joined composite at 4x the rate.
struct CompositeCapture {
    ParSet* ps = nullptr;
    std::vector<double> audio;    // overlap-added audio parts of the blocks
    std::vector<double> pilot;    // the tables' pilot, laid block by block
    int64_t position = 0;         // start of the next block in the joined signal
    int32_t blocks = 0;
    int32_t blocks_with_tables = 0;
};

inline void capture_composite_block(void* user) {
    CompositeCapture& cap = *static_cast<CompositeCapture*>(user);
    FrameWork* fw = cap.ps->framework;
    ChainContext* ctx = fw->chain_context.load();
    ProcessingThread* t = fw->threads[0];
    ProcessingChain* chain = ctx->chains[0].load();
    if (!t || !chain || !chain->nimbrel_feed) return;
    NimbrelFeedModule& feed = *chain->nimbrel_feed;
    const BlockFormat& base = *t->formats[kBaseFormat];
    const BlockFormat& over = *t->formats[kDecimatedOverFormat];
    const int32_t n = base.length;
    const int32_t N = over.length;
    ++cap.blocks;
    if (!(feed.tables.valid & 1) || N != 4 * n || feed.tables.length != N) return;
    ++cap.blocks_with_tables;

    // The block on the coder's scale, coded into the composite.
    const float* plane = t->output_wide[kWideComposite];
    std::vector<float> left(N), right(N);
    for (int32_t i = 0; i < N; ++i) {
        left[i] = 0.25f * plane[i];
        right[i] = 0.25f * plane[kWideChannelStride + i];
    }
    feed.EncodeComposite(3, left.data(), right.data(), n, 0);

    const int64_t end = cap.position + N;
    if (static_cast<int64_t>(cap.audio.size()) < end) {
        cap.audio.resize(end, 0.0);
        cap.pilot.resize(end, 0.0);
    }
    for (int32_t i = 0; i < N; ++i) {
        cap.audio[cap.position + i] += static_cast<double>(left[i]) - feed.pilotTableWhole[i];
        cap.pilot[cap.position + i] = feed.pilotTableWhole[i];
    }
    cap.position += N - over.overlap;
}


// The parameter set's frame work and normal chain from its settings, and the
// hook above on its blocks.
inline void start_composite_capture(ParSet& ps, CompositeCapture& cap) {
    ps.framework = new FrameWork(nullptr);
    ps.chain_context = new ChainContext();
    ps.chain_context->BuildNormal(nullptr, 0, 0, ps.settings, nullptr);
    ps.framework->chain_context.store(ps.chain_context);
    cap.ps = &ps;
    ps.SetBlockHook(&capture_composite_block, &cap);
}

// The output side of a block (see composite_output.h).
#include "chain/composite_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/module_stage_body.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "chain/stage_switches.h"
#include "codec/codec_feed.h"
#include "codec/nimbrel_output.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/composite/composite_settings.h"
#include "modules/mpx/nimbrel_feed.h"

namespace {

// Stages of the codec feed on lane 0 of the hand-off: the feed of block b
// runs after block b-1 has left it, so the blocks reach the codec in order.
constexpr int32_t kStageCodecFeed = 97;
constexpr int32_t kStageCodecFeedDone = 98;

// The oversampled framing the output side's modules are prepared for: its
// rate, length and overlap, the FFT size the smallest power of two that holds
// the block, and the wide planes' two channels (a block of one channel runs
// on the same preparation, so a channel-count change keeps the signals'
// phases). No window: the modules serve every processing thread, and a block
// brings its thread's window.
BlockSpec oversampled_spec(float rate, int32_t length, int32_t overlap) {
    BlockSpec spec;
    spec.rate = rate;
    while (spec.log2_size < 30 && (int32_t{1} << spec.log2_size) < length) ++spec.log2_size;
    spec.length = length;
    spec.overlap = overlap;
    spec.channels = 2;
    return spec;
}

}  // namespace

// ---- the analysis plane ----

uint8_t write_analysis_plane(OutputSideState& state, const AnalysisPlaneRequest& request, const WideBlock& plane1,
                             const WideBlock& plane2, int32_t log2n, float rate, float* spectrum, float* work) {
    const int32_t n = int32_t{1} << std::clamp(log2n, 0, kFftSetupLastLog2);
    const int32_t count = std::min(n, WideBlock::kStride);
    const int32_t channels = plane2.channels();
    if (request.response_on && request.response) {
        for (int32_t c = 0; c < channels; ++c)
            apply_response_filter(*request.response, plane1.channel(c), plane2.channel(c), log2n, rate, spectrum,
                                  work);
        return 1;
    }
    bool ran = false;
    if (request.emphasis_on) {
        // Module A from plane 1, module B from module A's result when A ran.
        std::lock_guard<std::mutex> lock(state.analysis_mutex);
        for (int32_t m = 0; m < 2; ++m) {
            EmphasisFilterAnalysis* filter = request.emphasis[m];
            if (!filter || !(request.emphasis_levels[m] > 0.0f)) continue;
            filter->rate = rate;
            filter->SetFftSize(log2n);
            if (filter->Process(nullptr) < 0) continue;
            for (int32_t c = 0; c < channels; ++c) {
                float* dst = plane2.channel(c);
                if (!ran) std::memcpy(dst, plane1.channel(c), sizeof(float) * count);
                filter->ApplyToChannel(dst, spectrum, work);
            }
            ran = true;
        }
        if (ran) return 1;
    }
    for (int32_t c = 0; c < channels; ++c) std::memset(plane2.channel(c), 0, sizeof(float) * count);
    return 0;
}

// ---- block body steps ----

void write_composite_tables(NimbrelFeedModule& feed, const CompositeCarriers& carriers, int32_t length, float rate,
                            uint8_t stereo) {
    CompositeTables& info = feed.tables;
    const bool fits = length > 0 && length <= NimbrelFeedModule::kTableFloats && (length & (length - 1)) == 0 &&
                      carriers.output_on();
    if (!fits) {
        std::memset(feed.pilotTableHalf, 0, sizeof feed.pilotTableHalf);
        std::memset(feed.pilotTableWhole, 0, sizeof feed.pilotTableWhole);
        std::memset(feed.subcarrierTableHalf, 0, sizeof feed.subcarrierTableHalf);
        std::memset(feed.subcarrierTableWhole, 0, sizeof feed.subcarrierTableWhole);
        std::memset(feed.quadratureTableHalf, 0, sizeof feed.quadratureTableHalf);
        std::memset(feed.quadratureTableWhole, 0, sizeof feed.quadratureTableWhole);
        info = CompositeTables{};
        return;
    }
    int32_t order = 0;
    while ((int32_t{1} << order) < length) ++order;
    if (order != feed.log2_size) feed.SetFftSize(order);
    feed.rate = rate;
    const float* aux = carriers.array(CompositeCarriers::kAux);
    const float* sine38 = carriers.array(CompositeCarriers::kSine38);
    const float* cosine38 = carriers.array(CompositeCarriers::kCosine38);
    for (int32_t i = 0; i < length; ++i) {
        const float p = kCompositeAuxScale * aux[i];
        feed.pilotTableHalf[i] = p;
        feed.pilotTableWhole[i] = p;
        feed.subcarrierTableHalf[i] = sine38[i];
        feed.subcarrierTableWhole[i] = sine38[i];
        feed.quadratureTableHalf[i] = cosine38[i];
        feed.quadratureTableWhole[i] = cosine38[i];
    }
    std::memset(feed.quadratureSignal, 0, sizeof(float) * static_cast<size_t>(length));
    for (int32_t k = 0; k < CompositeCarriers::kStreams; ++k)
        std::memcpy(feed.rdsSignals[k], carriers.array(static_cast<CompositeCarriers::Array>(CompositeCarriers::kMonitor0 + k)),
                    sizeof(float) * static_cast<size_t>(length));
    info.valid = 1;
    info.stereo = stereo & 1;
    info.length = length;
    info.rate = rate;
    info.pilot_phase_end = static_cast<float>(carriers.pilot_phase_end());
}

void prepare_composite_carriers(const OutputSideBlock& b) {
    OutputSideState* state = b.state;
    ChainContext* ctx = b.context;
    ProcessingChain* chain = b.chain;
    if (!state || !ctx || !ctx->settings) return;
    NimbrelFeedModule* feed = chain ? static_cast<NimbrelFeedModule*>(chain->nimbrel_feed) : nullptr;
    // The block's own copy of the switches (the chain's, taken before its
    // first stage).
    CompositeSwitchSet sw;
    if (chain) {
        sw.composite_on = chain->switches.composite_on & 1;
        sw.stereo_on = chain->switches.stereo_encoder & 1;
        sw.rds_on = chain->switches.rds_encoder & 1;
        sw.polar = chain->switches.polar_stereo & 1;
    }
    if (!sw.composite_on) {
        state->carriers.ClearOutput();
        if (feed && feed->tables.valid) write_composite_tables(*feed, state->carriers, 0, 0.0f, 0);
        if (feed) feed->ssbOn = feed->ssbAllowed = 0;
        return;
    }
    // The composite coder works at four times the block rate, one table value
    // per 4x sample of the block: the carriers are prepared at that framing
    // (the oversampled base framing when the multiplex path runs four times
    // oversampled, as it does with a composite output at 32 to 48 kHz). This
    // body is written by hand because it runs the carriers besides writing the
    // thread's composite tables and sideband switches from them.
    const BlockFormat& base = *b.base;
    const BlockFormat& over = *b.base_over;
    const bool over_is_4x = over.length == 4 * base.length;
    const int32_t length = 4 * base.length;
    CompositeCarrierParams params;
    params.switches = sw;
    params.settings = record_parts::composite(*ctx->settings);
    // "RDS encoder quadrature mode" as the carrier takes it (off while the
    // codec encoder is on).
    uint8_t& quadrature = record_parts::page_fields(*ctx->settings).bcast.rds_carrier_quadrature;
    params.rds_quadrature = std::atomic_ref<uint8_t>(quadrature).load(std::memory_order_relaxed) & 1;
    ModuleServices services;
    services.rds = b.rds;
    WideBlock block(nullptr, 0, length, over_is_4x ? b.base_over_window : nullptr, &services);
    run_module_on_wide_block(state->carriers, oversampled_spec(4.0f * base.rate, length, 4 * base.overlap), params,
                             block);
    if (feed) {
        write_composite_tables(*feed, state->carriers, length, 4.0f * base.rate, sw.stereo_on);
        // The sideband form of the composite passes, and their second
        // condition: single sideband, or the RF mask of the output clip (its
        // mask byte), under which the composite passes measure the mask
        // (the second measuring mode when the sideband form is off).
        feed->ssbType = chain->switches.composite_ssb_type;
        feed->ssbOn = chain->switches.composite_ssb & 1;
        const uint8_t mask = ctx->stage_switches.clip_mask.load(std::memory_order_relaxed) & 1;
        feed->ssbAllowed = (feed->ssbOn | mask) & 1;
    }
}

namespace {

bool feed_and_test_signals(const OutputSideBlock& b);
uint8_t analysis_plane(const OutputSideBlock& b);

}  // namespace

uint8_t write_composite_outputs(const OutputSideBlock& b, bool* fed) {
    *fed = false;
    const int32_t channels = b.channels;
    const BlockFormat& base = *b.base;
    const BlockFormat& dec_over = *b.decimated_over;
    const int32_t O = std::clamp(dec_over.length, 0, WideBlock::kStride);
    const WideBlock plane1(b.plane1, channels, O);
    const WideBlock plane2(b.plane2, channels, O);
    // The second gain on the block at the decimated-over framing.
    const float g = b.second_gain;
    if (g != 1.0f && base.length > 0) {
        for (int32_t c = 0; c < channels; ++c) {
            float* p = plane1.channel(c);
            for (int32_t i = 0; i < O; ++i) p[i] *= g;
        }
    }
    // Feed regime with four-times oversampling: the test tone, the codec feed
    // and the test waveform; then plane 2 from the finished plane 1.
    if (!b.state || !b.context->settings || !b.control) {
        for (int32_t c = 0; c < channels; ++c) std::memset(plane2.channel(c), 0, sizeof(float) * O);
        return 0;
    }
    *fed = feed_and_test_signals(b);
    return analysis_plane(b);
}

namespace {

// Feed regime with four-times oversampling: the test tone, the codec feed and
// the test waveform (at the base-over framing, which is the decimated-over one
// when the base and decimated lengths agree). Whether the block reached the
// codec feed.
bool feed_and_test_signals(const OutputSideBlock& b) {
    const DspSettings* settings = b.context->settings;
    OutputSideState* state = b.state;
    const int32_t channels = b.channels;
    const BlockFormat& base = *b.base;
    const BlockFormat& decimated = *b.decimated;
    const BlockFormat& base_over = *b.base_over;
    const BlockFormat& dec_over = *b.decimated_over;
    const CompositeCarrierSettings& composite = record_parts::composite(*settings);
    // A rate set-up on the input side rewrites these while blocks run.
    const bool feed_regime = b.feed_regime && ((rd(composite.encoder_feed[0]) | rd(composite.encoder_feed[1])) & 1);
    if (!feed_regime || dec_over.log2_size != decimated.log2_size + 2) return false;
    if (base.length != decimated.length || base_over.length != dec_over.length) return false;
    // This body is written by hand because the codec feed runs between the
    // test tone and the test waveform.
    const ResponseTestSettings& rt = record_parts::response_test(*settings);
    WideBlock planes(b.plane1, channels, base_over.length, b.base_over_window);
    if (rt.tone_mode != 0) {
        MpxTestToneParams tone;
        tone.test = rt;
        tone.mpx_shares = (composite.pilot_level + composite.rds_level) * 0.01f;
        tone.level_ratio = base.rate / base_over.rate;
        run_module_on_wide_block(state->test_tone,
                                 oversampled_spec(dec_over.rate, base_over.length, base_over.overlap), tone, planes);
    }
    feed_codec(b, planes.channel(0), channels > 1 ? planes.channel(1) : planes.channel(0), dec_over);
    if (rt.generator_on & 1) {
        run_module_on_wide_block(state->test_waveform,
                                 oversampled_spec(base_over.rate, base_over.length, base_over.overlap), rt, planes);
    }
    return true;
}

// Plane 2: the response filter when its record shapes anything and the base
// and decimated lengths agree; else the emphasis analysis, which shows the
// composite pre-emphasised as the transmitter sends it while the written
// output is flat (FM on, "Pre-emphasize" on, "Output is pre-emphasized" off),
// over the FM pre-emphasis time, when the base-over and decimated-over
// lengths agree. Plane 1 is already windowed, so plane 2 overlap-adds as it
// does.
uint8_t analysis_plane(const OutputSideBlock& b) {
    const DspSettings* settings = b.context->settings;
    OutputSideState* state = b.state;
    const BlockFormat& base = *b.base;
    const BlockFormat& decimated = *b.decimated;
    const BlockFormat& base_over = *b.base_over;
    const BlockFormat& dec_over = *b.decimated_over;
    const ProcessingFields& pf = record_parts::page_fields(*settings);
    const uint8_t fm = rd(pf.bcast.fm_enabled) & 1;
    AnalysisPlaneRequest request;
    const ResponseTestSettings& response = record_parts::response_test(*settings);
    request.response = &response;
    request.response_on = fm && base.length == decimated.length && response_filter_shapes(response);
    request.emphasis_on = (fm_emphasis_on(pf) & ~rd(pf.bcast.fm_preemphasize_output) & 1) &&
                          base_over.length == dec_over.length;
    if (request.emphasis_on) {
        request.emphasis[0] = b.emphasis_analysis[0];
        request.emphasis[1] = b.emphasis_analysis[1];
        request.emphasis_levels[0] = 1.0f;
        request.emphasis_levels[1] = 0.0f;
        // The first module follows the FM pre-emphasis time (written only
        // here, under the modules' lock).
        if (b.preemphasis_curve) {
            std::lock_guard<std::mutex> lock(state->analysis_mutex);
            b.preemphasis_curve->emphasis = rd(pf.bcast.fm_preemphasis_time) == 1 ? 1 : 0;
        }
    }
    float* spectrum =
        b.fft.block_of_memory ? b.fft.block_of_memory + kLeftSpectrumOffsetBytes / sizeof(float) : nullptr;
    const int32_t length = std::clamp(dec_over.length, 0, WideBlock::kStride);
    return write_analysis_plane(*state, request, WideBlock(b.plane1, b.channels, length),
                                WideBlock(b.plane2, b.channels, length), dec_over.log2_size, dec_over.rate, spectrum,
                                b.fft.fft_work);
}

}  // namespace

void feed_codec(const OutputSideBlock& b, const float* left, const float* right, const BlockFormat& over) {
    ChainContext* ctx = b.context;
    NimbrelOutput* output = b.codec;
    if (!output || !ctx || !ctx->settings) return;
    nimbrel::CodecFeed& feed = output->feed();
    if (!feed.Accepts(over.rate)) return;
    ProcessingChain* chain = ctx->chains[b.thread_index].load(std::memory_order_acquire);
    const NimbrelFeedModule* module = chain ? chain->nimbrel_feed : nullptr;
    // The block's carriers: without its tables the block has no pilot phase
    // to send, and is not fed.
    const bool tables = module && (module->tables.valid & 1) && module->tables.length == over.length;
    const CompositeCarrierSettings& composite = record_parts::composite(*ctx->settings);
    nimbrel::FeedBlock block;
    block.left = left;
    block.right = right;
    block.length = over.length;
    block.overlap = over.overlap;
    block.rate = over.rate;
    if (tables) {
        block.quadrature = module->quadratureSignal;
        for (int32_t k = 0; k < 4; ++k) block.rds[k] = module->rdsSignals[k];
        block.pilot_phase_end = module->tables.pilot_phase_end;
        block.pilot_on = module->tables.stereo & 1;
        block.rds_on = chain->switches.rds_encoder & 1;
        block.pilot_level_percent = (composite.pilot_off & 1) || b.channels < 2 ? 0.0f : composite.pilot_level;
    }
    ctx->hand_off.WaitAndPass(b.thread_index, kStageCodecFeed, kStageCodecFeed, 0);
    if (tables) feed.Feed(block);
    ctx->hand_off.Pass(b.thread_index, kStageCodecFeedDone, 0);
}

// Bodies and switches of the multiband, LP ETC, SB1, SB2, ICN2, 412-1 and bass protection stages.
#include "chain/stages_multiband.h"
#include "chain/stages_late.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain/channel_pairs.h"
#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/large_records.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/shared_emphasis.h"
#include "chain/stages_dynamics.h"
#include "chain/stages_late.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bass_protection.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/final_agc.h"
#include "modules/dynamics/loudness_controller.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/singleband_agc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;
constexpr int32_t kHearMultibandCompressor1 = 41;
constexpr int32_t kHearMultibandCompressor2 = 52;
constexpr int32_t kHearBandpass = 59;
constexpr int32_t kHearWideband = 62;
constexpr int32_t kHearCleanup = 64;
constexpr int32_t kHearAdvancedClipper = 66;

inline uint8_t load(const std::atomic<uint8_t>& byte) { return byte.load(std::memory_order_relaxed); }
inline bool on(uint8_t byte) { return byte & 1; }

// The frames of the interleaved stages: 2^log2 of the block's FFT size, capped
// by what a channel buffer holds.
int32_t frame_count(const BlockFormat& d) {
    if (d.log2_size < 1 || d.log2_size > 12) return 0;
    return int32_t{1} << d.log2_size;
}

SignalSnapshot* tap(const ChainCall& c) { return c.chain->snapshot; }

// The block's descriptor as the modules get it: a copy that carries the
// processing thread's scratch pool (the modules claim their work sets from
// info.pool; a descriptor without one would make them skip the block).
// False when the chain has no descriptor.
bool stage_format(const ChainCall& c, BlockFormat& f) {
    const BlockFormat* d = c.chain->descriptor;
    if (!d) return false;
    f = *d;
    f.pool = c.chain->pool;
    return true;
}

// ---- MB3 ----

// The FFT filter pass of an emphasis filter over every channel of the block:
// the filter takes the compressor's two emphasis values (time constant in us;
// hold frequency, 0 or below: none), is designed for the block's FFT size and
// rate when they changed, and filters each channel in place.
void emphasis_pass(ChainCall& c, EmphasisFilter* filter, const MultibandStageSettings& st) {
    const BlockFormat* d = c.chain->descriptor;
    if (!filter || !d || !filter->settings) return;
    filter->custom_tau = 1;
    filter->custom_tau_us = st.emphasis;
    filter->hold_freq = st.emphasis_second > 0.0f ? st.emphasis_second : -1.0f;
    filter->rate = d->rate;
    filter->SetFftSize(d->log2_size);
    if (filter->Process(nullptr) < 0) return;
    for (int32_t ch = 0; ch < c.channels; ch++) filter->ApplyToChannel(c.block + ch * kStride);
}

// One compressor pass on the compressor's record (set 3 or 5, its mailbox) with the band
// link. The block's samples carry the framing's window; the level window (its
// inverse) lets the detectors and the gate side chain see the plain level.
// `page` is the compressor's band page (0: set 3, 1: set 5), whose display
// takes its coupling matrix. Returns whether the compressor exists (and so
// ran).
bool compressor_pass(ChainCall& c, MultibandCompressor* comp, CompressorBox box, int32_t page,
                     const float* band_input, float* band_output) {
    BlockFormat f;
    if (!comp || !c.context->settings || !stage_format(c, f)) return false;
    run_multiband_compressor(c, *comp, box, 1, &c.context->coupling_displays[page], band_input, band_output);
    return true;
}

void copy_channels(const float* from, float* to, int32_t channels, int32_t n) {
    for (int32_t ch = 0; ch < channels; ch++)
        std::memcpy(to + ch * kStride, from + ch * kStride, static_cast<size_t>(n) * sizeof(float));
}

void swap_channels(float* a, float* b, int32_t channels, int32_t n) {
    for (int32_t ch = 0; ch < channels; ch++)
        std::swap_ranges(a + ch * kStride, a + ch * kStride + n, b + ch * kStride);
}

ScopeRing* multiband_ring(const ChainCall& c, int32_t which) { return c.context->multiband_rings[which]; }

void feed(ChainCall& c, int32_t which) {
    scope_ring_feed(multiband_ring(c, which), c.block, c.window, c.length, c.overlap, c.hand_off_slot);
    if (which >= 0 && which < 4)
        history_feed(c.context->multiband_histories[which / 2][which % 2], c.block, c.length, c.overlap);
}

// ---- LP ETC ----

// Runs `filter` on the block and, when the tail-work flag is set and the
// reference set exists, once more on the reference set with a channel order
// flag of its own.
void band_pass_with_reference(ChainCall& c, BandFilter* filter, bool with_reference) {
    ProcessingChain* p = c.chain;
    filter->ProcessBlock(&p->am[0], c.block, c.channels, &c.order);
    if (with_reference && on(c.tail_work) && c.reference_set) {
        const uint8_t low_enable = filter->params->low_enable;
        filter->params->low_enable = 0;
        uint8_t order = 0;
        filter->ProcessBlock(&p->am[0], c.reference_set, c.channels, &order);
        filter->params->low_enable = low_enable;
    }
}

}  // namespace

// ---- helpers ----

// ---- switches ----

uint8_t singleband_switch(const ChainCall& c) { return load(c.context->stage_switches.singleband); }
uint8_t singleband2_switch(const ChainCall& c) { return load(c.context->stage_switches.singleband2); }

// ---- MB3 ----

// Written by hand: two compressors, their emphasis filters, the parallel mix
// and the scope feeds.
void multiband_compressor_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    ProcessingChain* p = c.chain;
    const int32_t n = std::clamp(c.length, 0, kStride);
    const bool parallel = on(load(sw.mb_parallel));
    const bool link = on(load(sw.mb_link));
    float* band_link = link ? ctx->mb_band_link : nullptr;
    static const MultibandStageSettings kNoEmphasis{};
    const MultibandStageSettings& st1 = ctx->settings ? ctx->settings->multiband_group.compressors[0] : kNoEmphasis;
    const MultibandStageSettings& st2 = ctx->settings ? ctx->settings->multiband_group.compressors[1] : kNoEmphasis;

    // 1. The stage's input, kept for the second compressor.
    float* s = nullptr;
    if (parallel) {
        s = claim_ss(p->pool, "MB3");
        if (s) copy_channels(c.block, s, c.channels, n);
    }

    // 2 .. 4. Compressor 1.
    feed(c, 0);
    if (chain_step_runs(load(sw.mb_compressor_1), kHearMultibandCompressor1, c.hear, c.switches) && ctx->multiband3) {
        const bool emphasis = st1.emphasis > 0.0f;
        if (emphasis) emphasis_pass(c, ctx->multiband3_filters[0], st1);
        compressor_pass(c, ctx->multiband3, &ModuleParamsBoxes::multiband_3, 0, nullptr, band_link);
        ctx->later_gains.compressor_1.Publish(c.hand_off_slot, multiband_compressor_gain(*ctx->multiband3, true));
        if (emphasis && !link) emphasis_pass(c, ctx->multiband3_filters[1], st1);
    }
    feed(c, 1);

    // 5. The second compressor of block b runs only after block b-1 has left this stage.
    ctx->hand_off.WaitAndPass(c.thread_index, 22, 22, 0);
    if (!parallel || !s) return;

    // 6 .. 10. Compressor 2 on the stage's input, blended with compressor 1's output.
    swap_channels(c.block, s, c.channels, n);
    feed(c, 2);
    bool ran = false;
    if (chain_step_runs(load(sw.mb_compressor_2), kHearMultibandCompressor1, c.hear, c.switches) && ctx->multiband5) {
        const bool emphasis = st2.emphasis > 0.0f;
        if (emphasis && !link) emphasis_pass(c, ctx->multiband5_filters[0], st2);
        ran = compressor_pass(c, ctx->multiband5, &ModuleParamsBoxes::multiband_5, 1, band_link, nullptr);
        ctx->later_gains.compressor_2.Publish(c.hand_off_slot, multiband_compressor_gain(*ctx->multiband5, false));
        if (emphasis) emphasis_pass(c, ctx->multiband5_filters[1], st2);
    }
    feed(c, 3);
    if (ran) {
        const float m = st2.blend;
        for (int32_t ch = 0; ch < c.channels; ch++) {
            float* y = c.block + ch * kStride;
            const float* x1 = s + ch * kStride;
            for (int32_t i = 0; i < n; i++) y[i] = m * y[i] + (1.0f - m) * x1[i];
        }
    }
    release_ss(p->pool, s);
}

// ---- EQ 3: the second compressor in series ----

// When the two compressors do not run side by side in MB3, the second one runs
// here, after the first (MB3) and the steps between them. In link mode it
// takes the first one's band levels, and the first one's pre-emphasis is
// undone only after it.
// Written by hand: the compressor between its emphasis filters and the scope feeds.
void serial_multiband_2_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    if (on(load(sw.mb_parallel))) return;
    const bool link = on(load(sw.mb_link));
    static const MultibandStageSettings kNoEmphasis{};
    const MultibandStageSettings& st2 = ctx->settings ? ctx->settings->multiband_group.compressors[1] : kNoEmphasis;
    feed(c, 2);
    if (chain_step_runs(load(sw.mb_compressor_2), kHearMultibandCompressor2, c.hear, c.switches) && ctx->multiband5) {
        const bool emphasis = st2.emphasis > 0.0f;
        if (emphasis && !link) emphasis_pass(c, ctx->multiband5_filters[0], st2);
        compressor_pass(c, ctx->multiband5, &ModuleParamsBoxes::multiband_5, 1, link ? ctx->mb_band_link : nullptr, nullptr);
        ctx->later_gains.compressor_2.Publish(c.hand_off_slot, multiband_compressor_gain(*ctx->multiband5, false));
        if (emphasis) emphasis_pass(c, ctx->multiband5_filters[1], st2);
    }
    feed(c, 3);
}

// ---- LP ETC ----

// Written by hand: the band filters, the early bass clipper and its clip pass.
void bandpass_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    ProcessingChain* p = c.chain;
    const BlockFormat* d = p->descriptor;
    const BandpassSettings* record = ctx->bandpass;
    const BandpassEdge& edge = c.edge;
    const uint8_t option = load(sw.bandpass_option);

    // 1. The bandpass filters.
    if (d && record && on(edge.edge_source) && on(edge.edge_limit)) {
        const bool upper_switch = on(load(ctx->upper_edge_switch));
        BandFilter* first = ctx->band_filters[1];
        if (first && first->params && chain_step_runs(1, kHearBandpass, c.hear, c.switches)) {
            SignalSnapshot::Capture(tap(c), c.block, edge.band_flag_any);
            first->rate = d->rate;
            first->SetBlockSize(d->log2_size, 0, 8);
            BandFilterParams& bp = *first->params;
            const bool lower_enable = on(edge.band_flag_1) || !on(edge.band_flag_any);
            bp.low_freq = record->lower_edge;
            bp.low_enable = (upper_switch && lower_enable) ? (record->last_flag & 1) : 0;
            bp.smooth_low = option;
            if (on(edge.band_flag_any) && !on(edge.band_flag_2)) {
                bp.high_freq = kNoUpperEdge;
                band_pass_with_reference(c, first, false);
            } else {
                bp.high_freq = edge.upper;
                band_pass_with_reference(c, first, !on(edge.band_flag_any));
            }
            SignalSnapshot::MixInAndRelease(tap(c), c.block, 1.0f);
        }
        // Band filter B: here only while SB1 runs and the bass protection does
        // not; otherwise LP2 ETC runs it.
        BandFilter* b = ctx->bs412_filters[0];
        if (b && b->params && on(load(sw.band_b)) && on(load(sw.band_b_second)) &&
            chain_step_runs(1, kHearBandpass, c.hear, c.switches)) {
            b->rate = d->rate;
            b->SetBlockSize(d->log2_size, 0, 8);
            BandFilterParams& bp = *b->params;
            bp.high_freq = edge.upper + 500.0f;
            bp.low_freq = record->lower_edge;
            bp.low_enable = 1;
            bp.low_mode = on(load(sw.band_b_low_rounded)) ? 0 : 1;
            bp.low_offset = load(sw.band_b_low_offset);
            bp.smooth_low = option;
            if (on(load(sw.singleband)) && !on(load(sw.bass_protection))) band_pass_with_reference(c, b, true);
        }
    }

    // 2. The bass clipper of block b runs only after block b-1 has left it.
    ctx->hand_off.WaitAndPass(c.thread_index, 29, 29, 0);

    // 3. The bass clipper in its early place.
    const int32_t level = sw.bass_clip_hear_level.load(std::memory_order_relaxed);
    if (d && d->log2_size > 7 && chain_step_runs(load(sw.early_bass_clipper), level, c.hear, c.switches))
        bass_clipper_step(c);
}

// ---- SB1 ----

SinglebandAgcParams singleband_agc_params(const DspSettings& s) {
    SinglebandAgcParams params;
    params.gain = s.multiband_group.singleband_agc;
    params.gain.max_volume = rd(s.singleband.maxVolume);
    params.gain.release_speed = rd(s.singleband.upSpeed);
    params.gain.attack_speed = rd(s.singleband.downSpeed);
    params.gain.detector_offset = rd(s.singleband.limiter);
    params.difference = rd(s.singleband.difference);
    return params;
}

// Not the generic body: the stage runs one of two modules, and publishes the
// inline form's gain for the later stages.
void singleband_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const BlockFormat* d = p->descriptor;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!d || !boxes) return;
    const SinglebandAgcParams params = boxes->singleband_agc.Take();

    if (on(load(ctx->stage_switches.fft_agc))) {
        // The block-FFT form: the final AGC on the interleaved frames,
        // between the hear tap's capture and mix-in.
        FftDynamicsStage* agc = ctx->final_agc;
        if (!agc) return;
        SignalSnapshot::Capture(tap(c), c.block, params.difference);
        if (run_module_on_block(c, *agc, boxes->final_agc.Take(), true)) c.order = 0;
        SignalSnapshot::MixInAndRelease(tap(c), c.block, 1.0f);
        return;
    }

    // The inline form, which the threads share.
    SinglebandAgc* agc = ctx->singleband_agc;
    if (!agc) return;
    SignalSnapshot::Capture(tap(c), c.block, params.difference);
    if (run_module_on_block(c, *agc, params, true)) ctx->later_gains.singleband.Publish(c.hand_off_slot, agc->Gain());
    c.order = 0;
    SignalSnapshot::MixInAndRelease(tap(c), c.block, params.gain.max_volume);
}

// ---- SB2 ----

// Written by hand: the hear tap around the engine mixes back at the engine's
// output gain of the block.
void singleband2_stage(ChainCall& c) {
    BandEnvelopeEngine* engine = c.context->singleband2;
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    if (!engine || !boxes || !c.context->settings || !c.chain->descriptor) return;
    BandEnvelopeParams params;
    boxes->singleband2.TakeInto(params);
    SignalSnapshot::Capture(tap(c), c.block, params.has_level ? params.level.diff : 0);
    run_module_on_block(c, *engine, params, true);
    SignalSnapshot::MixInAndRelease(tap(c), c.block, engine->OutputGain());
}

// ---- ICN2 ----

void cleanup_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    ProcessingChain* p = c.chain;
    const BlockFormat* d = p->descriptor;

    // 1. The clean-up clip against ICN1's reference set, which goes back here.
    if (on(c.tail_work) && c.reference_set) {
        Clip2ChStage* clip = ctx->cleanup_clip;
        if (clip && d && chain_step_runs(1, kHearCleanup, c.hear, c.switches)) {
            ClipStageParams params;
            params.spectrum = p->common_comp;
            params.spectral_limit.on = true;
            params.spectral_limit.reference = c.reference_set;
            params.spectral_limit.block_factor = 1.125f;
            params.spectral_limit.second_frame_factor = 1.25f;
            params.spectral_limit.harmonic_floor = on(load(sw.cleanup_option));
            params.spectral_limit.channel_thread = true;
            params.spectral_limit.context = p;
            run_module_on_block(c, *clip, params, true, clip_pass_services(c), c.block);
            c.order = 0;
        }
        release_ss(p->pool, c.reference_set);
        c.reference_set = nullptr;
    }

    // 2. The band-gain part.
    BandGainEngine* engine = ctx->band_gain_b;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (engine && d && boxes && ctx->settings &&
        chain_step_runs(load(sw.cleanup_band_gain), kHearWideband, c.hear, c.switches)) {
        BandGainParams params;
        boxes->cleanup_gain.TakeInto(params);
        SignalSnapshot::Capture(tap(c), c.block, params.has_level ? params.level.diff : 0);
        run_module_on_block(c, *engine, params, true);
        SignalSnapshot::MixInAndRelease(tap(c), c.block, engine->OutputGainTotal());
    }
}

// ---- 412-1 ----

// Written by hand: the controller's limiting runs in its three steps, each
// after the hand-off it needs from the previous block's statistics.
void bs412_first_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const BlockFormat* d = p->descriptor;
    Bs412Controller* controller = ctx->bs412;
    // No hear rule and no bypass test: the controller keeps the multiplex
    // power in bounds whatever is heard.
    if (!on(c.switches.bs412) || c.switches.bs412_position != 0 || !controller || !d || !c.chain_set) return;
    const int32_t n = frame_count(*d);
    if (n <= 0 || n > kStride) return;
    // What reads no state of the statistics runs before the wait for the
    // previous block's: the previous block's own pass is done once this
    // block enters its pass.
    bs412_enter_controller_pass(c);
    if (!bs412_prepared(c, *controller)) {
        bs412_leave_controller_pass(c);
        return;
    }
    controller->SetParams(bs412_block_params(c));
    chain_interleave(c.block, c.channels, c.chain_set, n);
    BlockFormat f;
    stage_format(c, f);
    f.length = std::min(f.length, n);   // the controller works on f.length pairs of the set
    Bs412Prepared prepared;
    controller->PrepareBlock(f, c.chain_set, prepared);
    // The limiting hands detector runs to the channel thread of a
    // two-channel block: wake it now, so that its wake-up overlaps the wait.
    if (c.channels == 2) p->WakeAhead();
    // The limiting reads the previous block's level factor and 60-second
    // level, final before its statistics set the gain; with the hot
    // compressor on it reads the gain too and waits for the whole statistics.
    if (prepared.hot)
        bs412_after_previous_statistics(c);
    else
        bs412_after_previous_levels(c);
    // A two-channel block has the chain's channel thread running: the
    // limiting's detectors may run on it.
    const Bs412Params& params = controller->LimitingParams();
    controller->Limit(&p->am[0], static_cast<float*>(p->staticBuffer), f, p->common_comp, c.chain_set,
                      params.pre_emphasis, params.de_emphasis, prepared, c.channels == 2 ? p : nullptr);
    prepared.ReleaseSets();
    // The day meters read the gain and the peak the history feed collected.
    bs412_after_previous_statistics(c);
    controller->Meter(f, prepared);
    bs412_leave_controller_pass(c);
    c.order = 0;
    chain_deinterleave(c.chain_set, c.channels, c.block, n);
}


Bs412Params bs412_params(const DspSettings& s, const Bs412Settings& levels) {
    const Bs412Settings& from = s.bs412;
    Bs412Params params;
    Bs412Settings& r = params.record;
    r.riseLimit = rd(from.riseLimit);
    r.headroom = rd(from.headroom);
    r.maxDeviation = rd(from.maxDeviation);
    r.amplification = rd(from.amplification);
    r.amplificationAutoAdjust = rd(from.amplificationAutoAdjust);
    r.targetLevel = rd(from.targetLevel);
    r.dynamics = rd(from.dynamics);
    r.hfLimiterThreshold = rd(from.hfLimiterThreshold);
    r.lfLimiterThreshold = rd(from.lfLimiterThreshold);
    r.bassCoupling = rd(from.bassCoupling);
    r.attackShape = rd(from.attackShape);
    r.location = rd(from.location);
    r.upSpeed = rd(from.upSpeed);
    r.downSpeed = rd(from.downSpeed);
    r.removePeaksAbove = rd(from.removePeaksAbove);
    r.bassWeightingCompat = rd(from.bassWeightingCompat);
    r.hotExtraDynamics = rd(from.hotExtraDynamics);
    r.legacyMode = rd(from.legacyMode);
    r.riseSpeedMultiplier = rd(from.riseSpeedMultiplier);
    r.riseFasterIfDeep = rd(from.riseFasterIfDeep);
    r.linearDownSpeeds = rd(from.linearDownSpeeds);
    r.combineMultiplierMethods = rd(from.combineMultiplierMethods);
    r.linearRiseSpeed = rd(from.linearRiseSpeed);
    r.forcedDropOnHighOutput = rd(from.forcedDropOnHighOutput);
    r.dropMixStrength = rd(from.dropMixStrength);
    r.dropDownMultiplier = rd(from.dropDownMultiplier);
    r.dropUpMultiplier = rd(from.dropUpMultiplier);
    for (int32_t k = 0; k < 8; k++) r.intervalMultipliers[k] = rd(from.intervalMultipliers[k]);
    r.referenceLevel = levels.referenceLevel;
    r.dynamicsLevel = levels.dynamicsLevel;
    r.driveCorrection = levels.driveCorrection;
    r.limiterLevel = levels.limiterLevel;
    r.hfFactor = levels.hfFactor;
    r.lfFactor = levels.lfFactor;
    params.hot_compressor = rd(s.hot_sound_level.on) != 0;
    params.hot_engine = BandGainParams::Of(s.hot_sound);
    return params;
}

// ---- Derivations (chain/derive.h) ----

namespace {

// ---- the wideband compressor's records ----

// Its switch, the on byte of its level record, and its type: the digital
// type (1 and below) on SB2's envelope engine, the others on ICN2's band-gain
// engine.
uint8_t wideband_type_on(const DspSettings& s, bool digital) {
    const bool digital_type = rd(s.envelope_2_level.Type12) <= 1;
    return rd(s.envelope_2_level.on) & (digital_type == digital ? 1 : 0);
}
uint8_t singleband2_on(const DspSettings& s) { return wideband_type_on(s, true); }
uint8_t cleanup_gain_on(const DspSettings& s) { return wideband_type_on(s, false); }

void fill_singleband2(const DspSettings& s, BandEnvelopeParams& params) {
    copy_record(BandEnvelopeParams::Of(s.envelope_2), params);
}
// ICN2's engine: the detector reads the plain level, not the framing's
// window (see AG-C2).
void fill_cleanup_gain(const DspSettings& s, BandGainParams& params) {
    copy_record(BandGainParams::Of(s.gain_4), params);
    params.level_window = 1;
}

using Singleband2Record = LargeRecord<&ModuleParamsBoxes::singleband2, fill_singleband2, singleband2_on>;
using CleanupGainRecord = LargeRecord<&ModuleParamsBoxes::cleanup_gain, fill_cleanup_gain, cleanup_gain_on>;

// MB2: the ten-band limiter's record, every field read once.
void derive_multiband_limiter(DeriveContext& d) {
    const MultibandLimiterSettings& s = d.s.multiband_limiter;
    MultibandLimiterSettings params;
    read_band_limiter_core(s, params);
    params.final_clip_value = rd(s.final_clip_value);
    params.final_limit_value = rd(s.final_limit_value);
    params.final_decay_speed = rd(s.final_decay_speed);
    params.clipping_on = rd(s.clipping_on);
    params.post_filter = rd(s.post_filter);
    params.spare_byte = rd(s.spare_byte);
    params.spare_value = rd(s.spare_value);
    params.stereo_boost_active = rd(s.stereo_boost_active);
    params.stereo_strength = rd(s.stereo_strength);
    params.stereo_max_increase = rd(s.stereo_max_increase);
    params.stereo_multiply = rd(s.stereo_multiply);
    params.not_below_original = rd(s.not_below_original);
    params.flat_response = rd(s.flat_response);
    params.steepness_on = rd(s.steepness_on);
    params.steepness = rd(s.steepness);
    params.lock_bands_1_2 = rd(s.lock_bands_1_2);
    params.voice_protection = rd(s.voice_protection);
    params.voice_first_band = rd(s.voice_first_band);
    params.voice_last_band = rd(s.voice_last_band);
    const uint8_t on = params.enabled & 1;
    d.w.Set(d.live.multiband_limiter, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->multiband_limiter, on, params);
}
constexpr const char* kMultibandLimiterReads[] = {
    "S.multiband_limiter.enabled",          "S.multiband_limiter.difference",
    "S.multiband_limiter.ceiling",          "S.multiband_limiter.upspeed",
    "S.multiband_limiter.downspeed",        "S.multiband_limiter.clip",
    "S.multiband_limiter.frequency",        "S.multiband_limiter.equalize",
    "S.multiband_limiter.equalizer_on",     "S.multiband_limiter.equalizer_before",
    "S.multiband_limiter.limiter_share",    "S.multiband_limiter.final_clip_value",
    "S.multiband_limiter.final_limit_value", "S.multiband_limiter.final_decay_speed",
    "S.multiband_limiter.clipping_on",      "S.multiband_limiter.post_filter",
    "S.multiband_limiter.spare_byte",       "S.multiband_limiter.spare_value",
    "S.multiband_limiter.stereo_boost_active", "S.multiband_limiter.stereo_strength",
    "S.multiband_limiter.stereo_max_increase", "S.multiband_limiter.stereo_multiply",
    "S.multiband_limiter.not_below_original", "S.multiband_limiter.flat_response",
    "S.multiband_limiter.steepness_on",     "S.multiband_limiter.steepness",
    "S.multiband_limiter.lock_bands_1_2",   "S.multiband_limiter.voice_protection",
    "S.multiband_limiter.voice_first_band", "S.multiband_limiter.voice_last_band"};

// MB3: the two compressors by their enable settings ("Multiband compressor",
// "Multiband 2"); side by side with a blend when the second runs "Parallel
// with Multiband 1", sharing the band-link record when it "Combine[s] bands
// with Multiband 1" - both only with both on.
void derive_multiband_compressors(DeriveContext& d) {
    const uint8_t first = rd(d.s.multiband_3.compressor.on) & 1;
    const uint8_t second = rd(d.s.multiband_5.compressor.on) & 1;
    d.w.Set(d.live.mb_compressor_1, first);
    d.w.Set(d.live.mb_compressor_2, second);
    d.w.Set(d.live.mb_parallel, first & second & rd(d.pf.mb5.parallel_with_mb1) & 1);
    d.w.Set(d.live.mb_link, first & second & rd(d.pf.mb5.combine_with_previous_filter) & 1);
    // Each compressor's pre-emphasis (time in us, 0: off) and the frequency
    // it holds its gains above, and the second one's share of the parallel
    // mix (0: the first compressor alone, 1: the second alone).
    d.values.mb_emphasis[0] = rd(d.pf.mb1.preemphasis);
    d.values.mb_emphasis_upto[0] = rd(d.pf.mb1.preemphasis_upto);
    d.values.mb_emphasis[1] = rd(d.pf.mb5.preemphasis);
    d.values.mb_emphasis_upto[1] = rd(d.pf.mb5.preemphasis_upto);
    d.values.mb_blend = std::clamp(rd(d.pf.mb5.parallel_mix), 0.0f, 1.0f);
}
constexpr const char* kMultibandCompressorsReads[] = {"S.multiband_3.compressor.on", "S.multiband_5.compressor.on",
                                                      "P.mb5.parallel_with_mb1",
                                                      "P.mb5.combine_with_previous_filter",
                                                      "P.mb1.preemphasis",
                                                      "P.mb1.preemphasis_upto",
                                                      "P.mb5.preemphasis",
                                                      "P.mb5.preemphasis_upto",
                                                      "P.mb5.parallel_mix"};

// ICN2: the Processing page's "Legacy cleanup method" lets the clean-up clip
// keep the third and fifth harmonics of the reference's strong components (its
// harmonic floor).
void derive_cleanup_method(DeriveContext& d) {
    d.w.Set(d.live.cleanup_option, rd(d.pf.repair.cleanup_allow_harmonics) & 1);
}
constexpr const char* kCleanupMethodReads[] = {"P.repair.cleanup_allow_harmonics"};

// LP ETC: band filter B is the phase-linear form of the highpass (both its
// switches from the band edges); the bass clipper runs here at location 1
// (its hear level is derived with LP2 ETC).
void derive_bandpass(DeriveContext& d) {
    d.w.Set(d.live.band_b, d.values.edges.highpass_on);
    d.w.Set(d.live.band_b_second, d.values.edges.linear_highpass);
    d.w.Set(d.live.early_bass_clipper,
            (rd(d.s.bass_clipper.enabled) & 1) && rd(d.s.bass_clipper.location) == 1);
}
constexpr const char* kBandpassReads[] = {"S.bass_clipper.enabled", "S.bass_clipper.location"};

// SB1; its block-FFT form is the old wideband compressor's "RMS style", the
// final AGC on its record.
void derive_singleband(DeriveContext& d) {
    const uint8_t on = rd(d.s.singleband.on) & 1;
    const uint8_t fft_form = rd(d.pf.wideband.old_agc_style) & 1;
    d.w.Set(d.live.singleband, on);
    d.w.Set(d.live.fft_agc, fft_form);
    const SinglebandFinalAgcSettings& from = d.s.multiband_group.final_agc;
    SinglebandFinalAgcSettings params;
    params.upSpeed = rd(from.upSpeed);
    params.downSpeed = rd(from.downSpeed);
    params.targetLevel = rd(from.targetLevel);
    params.peakLimit = rd(from.peakLimit);
    if (d.chain.module_params) {
        d.w.SetParams(d.chain.module_params->final_agc, on & fft_form, params);
        d.w.SetParams(d.chain.module_params->singleband_agc, on, singleband_agc_params(d.s));
    }
}
constexpr const char* kSinglebandReads[] = {
    "S.singleband.on",        "S.singleband.difference", "S.singleband.maxVolume", "S.singleband.upSpeed",
    "S.singleband.downSpeed", "S.singleband.limiter",    "P.wideband.old_agc_style",
    "S.multiband_group.final_agc.upSpeed",     "S.multiband_group.final_agc.downSpeed",
    "S.multiband_group.final_agc.targetLevel", "S.multiband_group.final_agc.peakLimit"};

// The wideband compressor ("Wideband compressor" switch): its digital type is
// SB2's envelope engine, its analog and adaptive types ICN2's band-gain engine
// (both on the one level record the page writes), each with its record.
void derive_singleband2(DeriveContext& d) {
    d.w.Set(d.live.singleband2, singleband2_on(d.s));
    d.w.Set(d.live.cleanup_band_gain, cleanup_gain_on(d.s));
    Singleband2Record::Stage(d);
    CleanupGainRecord::Stage(d);
}
constexpr const char* kSingleband2Reads[] = {"S.envelope_2_level.on", "S.envelope_2_level.Type12",
                                             "S.envelope_2",          "S.envelope_2_level",
                                             "S.gain_4"};

// 412-1 / 412-1B / 412-2: the BS412 switch and its location setting (0:
// before the clipper at 412-1, else after it at 412-1B), block switches.
// Bypass passes the programme unchanged, so the controller steps aside too.
void derive_bs412_first(DeriveContext& d) {
    d.switches.bs412 = rd(d.pf.bcast.bs412_on) & ~d.switches.bypass & 1;
    d.switches.bs412_position = rd(d.s.bs412.location);
}
constexpr const char* kBs412FirstReads[] = {"P.bcast.bs412_on", "S.bs412.location"};

// ILDP: the bass protection, its clip level divided by the Advanced Clipper's
// drive level.
void derive_bass_protection(DeriveContext& d) {
    const BassProtectionSettings& s = d.s.bass_protection;
    BassProtectionParams params;
    params.record.enabled = rd(s.enabled);
    params.record.two_steps = rd(s.two_steps);
    params.record.clip_level = rd(s.clip_level);
    params.record.deep_bass_boost = rd(s.deep_bass_boost);
    params.level_divisor = advanced_clipper_drive_level(d.pf);
    const uint8_t on = params.record.enabled & 1;
    d.w.Set(d.live.bass_protection, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->bass_protection, on, params);
}
constexpr const char* kBassProtectionReads[] = {"S.bass_protection.enabled",    "S.bass_protection.two_steps",
                                                "S.bass_protection.clip_level", "S.bass_protection.deep_bass_boost",
                                                "P.bhl.advanced_clipper_on",   "P.bhl.loudness"};

// The live loudness control; its targets hold at the output, after the post
// amplifier.
void derive_loudness_controller(DeriveContext& d) {
    const LoudnessControllerSettings& s = d.s.loudness_controller;
    LoudnessControllerParams params;
    params.settings.enabled = rd(s.enabled);
    params.settings.target = rd(s.target);
    params.settings.gate = rd(s.gate);
    params.settings.short_term_target = rd(s.short_term_target);
    params.settings.short_term_window = rd(s.short_term_window);
    params.settings.slow_speed = rd(s.slow_speed);
    params.settings.fast_speed = rd(s.fast_speed);
    params.settings.max_boost = rd(s.max_boost);
    params.settings.max_cut = rd(s.max_cut);
    const float post = rd(d.pf.repair.post_amp);
    params.after_gain_db = std::isfinite(post) && post > 0.0f ? 20.0f * std::log10(std::min(post, 1000.0f)) : 0.0f;
    if (d.chain.module_params)
        d.w.SetParams(d.chain.module_params->loudness_controller, params.settings.enabled & 1, params);
}
constexpr const char* kLoudnessControllerReads[] = {
    "S.loudness_controller.enabled",           "S.loudness_controller.target",
    "S.loudness_controller.gate",              "S.loudness_controller.short_term_target",
    "S.loudness_controller.short_term_window", "S.loudness_controller.slow_speed",
    "S.loudness_controller.fast_speed",        "S.loudness_controller.max_boost",
    "S.loudness_controller.max_cut",           "P.repair.post_amp"};

// BS.412's derived levels follow its settings and the Hot Sound switch (the
// hot compressor's extra dynamics raise the dynamics level while it is on);
// written with the other record values after the store sequence check.
void derive_bs412_levels(DeriveContext& d) {
    const Bs412Settings& from = d.s.bs412;
    Bs412Settings& to = d.values.bs412;
    to.targetLevel = rd(from.targetLevel);
    to.maxDeviation = rd(from.maxDeviation);
    to.headroom = rd(from.headroom);
    to.dynamics = rd(from.dynamics);
    to.hfLimiterThreshold = rd(from.hfLimiterThreshold);
    to.lfLimiterThreshold = rd(from.lfLimiterThreshold);
    to.hotExtraDynamics = rd(from.hotExtraDynamics);
    to.DeriveLevels(0.0f, 0.0f, rd(d.s.hot_sound_level.on) & 1);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->bs412, d.switches.bs412 & 1, bs412_params(d.s, to));
}
constexpr const char* kBs412LevelsReads[] = {
    "S.bs412.riseLimit",
    "S.bs412.headroom",
    "S.bs412.maxDeviation",
    "S.bs412.amplification",
    "S.bs412.amplificationAutoAdjust",
    "S.bs412.targetLevel",
    "S.bs412.dynamics",
    "S.bs412.hfLimiterThreshold",
    "S.bs412.lfLimiterThreshold",
    "S.bs412.bassCoupling",
    "S.bs412.attackShape",
    "S.bs412.location",
    "S.bs412.upSpeed",
    "S.bs412.downSpeed",
    "S.bs412.removePeaksAbove",
    "S.bs412.bassWeightingCompat",
    "S.bs412.hotExtraDynamics",
    "S.bs412.legacyMode",
    "S.bs412.riseSpeedMultiplier",
    "S.bs412.riseFasterIfDeep",
    "S.bs412.linearDownSpeeds",
    "S.bs412.combineMultiplierMethods",
    "S.bs412.linearRiseSpeed",
    "S.bs412.forcedDropOnHighOutput",
    "S.bs412.dropMixStrength",
    "S.bs412.dropDownMultiplier",
    "S.bs412.dropUpMultiplier",
    "S.bs412.intervalMultipliers",
    "S.hot_sound_level.on", "S.hot_sound"};

}  // namespace

const DeriveEntry kDeriveBs412Levels{"BS.412 levels", derive_bs412_levels, kBs412LevelsReads};
const DeriveEntry kDeriveCleanupMethod{"clean-up method", derive_cleanup_method, kCleanupMethodReads};
const DeriveEntry kDeriveMultibandLimiter{"MB2", derive_multiband_limiter, kMultibandLimiterReads};
const DeriveEntry kDeriveMultibandCompressors{"MB3", derive_multiband_compressors, kMultibandCompressorsReads};
const DeriveEntry kDeriveBandpass{"LP ETC", derive_bandpass, kBandpassReads};
const DeriveEntry kDeriveSingleband{"SB1", derive_singleband, kSinglebandReads};
const DeriveEntry kDeriveSingleband2{"SB2", derive_singleband2, kSingleband2Reads};
const DeriveEntry kDeriveBs412First{"412-1", derive_bs412_first, kBs412FirstReads};
const DeriveEntry kDeriveBassProtection{"ILDP", derive_bass_protection, kBassProtectionReads};
const DeriveEntry kDeriveLoudnessController{"LC", derive_loudness_controller, kLoudnessControllerReads};

void publish_wideband_records(const DspSettings& s, ModuleParamsBoxes& boxes) {
    Singleband2Record::Publish(s, boxes);
    CleanupGainRecord::Publish(s, boxes);
}

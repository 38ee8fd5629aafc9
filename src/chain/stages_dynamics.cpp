// Bodies and switches of the natural dynamics, phase equaliser, AGC, ICN1, AG-C and AG-C2 stages.
#include "chain/stages_dynamics.h"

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
#include "chain/page_curves.h"
#include "chain/pre_agc_set.h"
#include "chain/settings_record.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/bass/basstardizer.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/bass/bass_boost.h"
#include "dsp/filters/equalizer.h"
#include "chain/stages_multiband.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/precomp_bass.h"
#include "modules/phase/phase_equalizer.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;
constexpr float kPi = 3.14159265358979f;

inline bool on(const std::atomic<uint8_t>& b) { return b.load(std::memory_order_relaxed) & 1; }

inline DynamicsStageSettings* dynamics_settings(const ChainCall& c) {
    return c.context->settings ? &c.context->settings->dynamics : nullptr;
}

// The block's format as the modules read it: the descriptor with the thread's
// pool filled in when the descriptor has none.
inline bool block_format(const ChainCall& c, BlockFormat& f) {
    if (!c.chain->descriptor) return false;
    f = *c.chain->descriptor;
    if (!f.pool) f.pool = c.chain->pool;
    f.length = c.length;
    return true;
}

// The hear tap around a step (a chain without a tap skips both).
inline void tap_capture(ChainCall& c, uint8_t flag) {
    if (c.chain->snapshot) SignalSnapshot::Capture(c.chain->snapshot, c.block, flag);
}
inline void tap_mix_in(ChainCall& c, float gain) {
    if (c.chain->snapshot) SignalSnapshot::MixInAndRelease(c.chain->snapshot, c.block, gain);
}

// The Immersive Bass at `position` (0 or 1): its instance of that position,
// when the effect is on and placed there.
void immersive_bass_at(ChainCall& c, int32_t position) {
    static constexpr int32_t kLevels[6] = {17, 21, 30, 40, 45, 53};
    Basstardizer* effect = c.context->bassbrasko[position];
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    if (!effect || !boxes) return;
    BasstardizerParams params = boxes->immersive_bass.Take();
    if (params.record.place != position) return;
    if (!chain_step_runs(c.context->stage_switches.immersive_bass.load(std::memory_order_relaxed),
                         kLevels[position], c.hear, c.switches))
        return;
    tap_capture(c, params.record.difference);
    params.call_type = 3;
    // The threads share the instance.
    run_module_on_block(c, *effect, params, true);
    tap_mix_in(c, 1.0f);
}

inline float level_gain_bc(const LevelControlValues& l) { return l.amplification_out * l.amplification_out_extra; }
inline float level_gain_bc(const LevelControlSettings* l) { return l ? level_gain_bc(*l) : 1.0f; }

inline float level_gain_abc(const LevelControlSettings* l) {
    return l ? l->amplification * l->amplification_out * l->amplification_out_extra : 1.0f;
}

}  // namespace

// ---- switches ----

uint8_t agc_switch(const ChainCall& c) { return c.context->stage_switches.agc.load(std::memory_order_relaxed); }
uint8_t post_agc_switch(const ChainCall& c) {
    return c.context->stage_switches.post_agc.load(std::memory_order_relaxed);
}
uint8_t post_agc_2_switch(const ChainCall& c) {
    return c.context->stage_switches.post_agc_2.load(std::memory_order_relaxed);
}

// ---- steps ----

float nd_low_frequency_value(int32_t hop, int32_t length, bool low_cuts_set, float lower_edge, float c) {
    if (!low_cuts_set || length <= 0) return 0.0f;
    const float r = static_cast<float>(hop) / static_cast<float>(length);
    const float s = r <= 0.5f ? 2.0f * r : 1.0f;
    return std::max(0.0f, lower_edge - c * s * s);
}

void low_level_boost_apply(float* block, int32_t channels, int32_t n, const float* gain1, const float* gain2,
                           int32_t gain_stride, float b, uint8_t* order) {
    const bool down = order && (*order & 1);
    for (int32_t k = 0; k < channels; k++) {
        const int32_t c = down ? channels - 1 - k : k;
        float* x = block + c * kStride;
        const float* g1 = gain1 + c * gain_stride;
        const float* g2 = gain2 + c * gain_stride;
        for (int32_t i = 0; i < n; i++) x[i] *= std::max(1.0f, b * std::min(g1[i], g2[i]));
    }
    if (order) *order ^= 1;
}

float icn1_bass_protection_factor(float a, float b) {
    const float x = 327.68f * a;
    const float y = std::sqrt(std::max(0.0f, 0.01f * b));
    const float s1 = std::sin(0.5f * kPi * y);
    const float u = (0.5f * kPi / (x + 1e-25f)) * y;
    const float w = u <= -15707.964f ? -0.5f * kPi : std::min(0.0001f * u, 0.5f * kPi);
    const float r = std::max(1.0f, (x / (s1 + 1e-25f)) * 10000.0f * std::sin(w));
    return (r - 1.0f) * 1.4f + 1.0f;
}

Icn1Estimate icn1_estimate(const Icn1Inputs& in) {
    // Which factors also enter g, by the True Bass location.
    bool g_mb3 = false, g_mb5 = false, g_bass = false, g_eq = false, g_boost = false;
    switch (in.true_bass_location) {
        case 0:
            g_mb3 = g_mb5 = true;
            g_bass = in.bass_compressor_location > 0;
            g_eq = in.equalizer_location > 1;
            g_boost = in.bass_boost_location > 0;
            break;
        case 1:
            g_mb5 = true;
            g_eq = in.equalizer_location > 2;
            g_boost = in.bass_boost_location > 0;
            break;
        case 2:
            g_boost = in.bass_boost_location > 1;
            break;
        default:
            break;
    }
    Icn1Estimate e;
    float G = 1.125f, g = 1.0f;
    if (in.agc) G *= std::max(in.agc_band_gains[0], in.agc_band_gains[1]);
    if (in.agc_prepass) {
        const float p1 = std::max(in.prepass_pairs[0][0], in.prepass_pairs[0][1]);
        const float p2 = std::max(in.prepass_pairs[1][0], in.prepass_pairs[1][1]);
        const bool o1 = in.prepass_options[0] & 1, o2 = in.prepass_options[1] & 1;
        if (o1 && o2) G *= std::max(p1, p2);
        else if (o1) G *= std::max(p1, 1.0f);
        else if (o2) G *= std::max(p2, 1.0f);
    }
    auto both = [&](bool into_g, float f) {
        G *= f;
        if (into_g) g *= f;
    };
    if (in.bass_boost_legacy) both(g_boost, 1.0f + 0.7991149f * in.bass_boost_b);
    if (in.multiband) G *= in.multiband_gain;
    if (in.equalizer) both(g_eq, in.equalizer_gain);
    if (in.compressor_1) both(g_mb3, in.compressor_1_factor);
    if (in.compressor_2) both(g_mb5, in.compressor_2_factor);
    if (in.bass_compressor) both(g_bass, in.bass_compressor_factor);
    if (in.sub_bass) both(true, in.sub_bass_gain);
    if (in.icn2_band_gain) both(true, in.icn2_band_gain_value);

    float S = G;
    if (in.post_agc) S *= in.post_agc_gain;
    if (in.post_agc_2) S *= in.post_agc_2_gain;
    if (in.sb2) {
        S *= in.sb2_gain;
        g *= in.sb2_gain;
    }
    if (in.bs412_before_clipper) {
        S *= in.bs412_gain;
        g *= in.bs412_gain;
    } else {
        const float f1 = in.sb1_inline ? in.sb1_gain : 1.0f;
        const float f2 = in.bass_protection ? icn1_bass_protection_factor(in.bass_protection_a, in.bass_protection_b)
                                            : 1.0f;
        S *= f1;
        g *= f1;
        S *= f2;
        g *= f2;
    }
    if (in.biyf_legacy) {
        G = std::max(G, 1e-05f);
        g = S / G;
    }
    e.G = G;
    e.S = S;
    e.g = g;
    return e;
}

// ---- bodies ----

// Written by hand: the block's low-frequency value, the difference tap and the
// scope ring besides the Natural Dynamics compressor.
void nd_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    const bool cuts = on(sw.low_cut[0]) && on(sw.low_cut[1]) && on(sw.low_cut[2]) && on(sw.low_cut[3]);
    const float lower_edge = ctx->bandpass ? ctx->bandpass->lower_edge : 0.0f;
    const int32_t hop = c.chain->descriptor ? c.chain->descriptor->hop : c.chain->hop;
    c.low_frequency =
        nd_low_frequency_value(hop, c.length, cuts, lower_edge, sw.low_cut_factor.load(std::memory_order_relaxed));

    MultibandCompressor* nd = ctx->natural_dynamics;
    BlockFormat f;
    if (nd && ctx->settings &&
        chain_step_runs(sw.natural_dynamics.load(std::memory_order_relaxed), 15, c.hear, c.switches) &&
        block_format(c, f)) {
        const DynamicsStageSettings* d = dynamics_settings(c);
        tap_capture(c, d ? d->natural_dynamics_diff : 0);
        // The band envelopes read the band level through the inverse level
        // window (window 6 of the block analysis), not the windowed block.
        run_multiband_compressor(c, *nd, &ModuleParamsBoxes::natural_dynamics, 1);
        tap_mix_in(c, 1.0f);
    }
    scope_ring_feed(ctx->natural_dynamics_ring, c.block, c.window, c.length, c.overlap, c.hand_off_slot);
}

void nd_after_hand_off(ChainCall& c) { immersive_bass_at(c, 0); }

// Written by hand: the phase equalizer and the Auto EQ.
void pe_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    BlockFormat f;
    if (!block_format(c, f)) return;

    PhaseEqualizer* eq = ctx->phase_equalizer;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (eq && boxes && ctx->settings &&
        chain_step_runs(sw.phase_equalizer.load(std::memory_order_relaxed), 19, c.hear, c.switches)) {
        PhaseEqualizerParams params;
        boxes->phase_equalizer.TakeInto(params);
        run_module_on_block(c, *eq, params, true);
    }

    MultibandCompressor* auto_eq = ctx->auto_eq;
    if (auto_eq && ctx->settings &&
        chain_step_runs(sw.auto_eq.load(std::memory_order_relaxed), 20, c.hear, c.switches))
        run_multiband_compressor(c, *auto_eq, &ModuleParamsBoxes::auto_eq, 0);
}

void agc_preparation(ChainCall& c) {
    ChainContext* ctx = c.context;
    const StageSwitches& sw = ctx->stage_switches;
    const DynamicsStageSettings* d = dynamics_settings(c);
    immersive_bass_at(c, 1);

    BlockFormat f;
    const bool have_format = block_format(c, f);
    const ModuleParamsBoxes* boxes = ctx->module_params.get();

    // Low-level boost: both engines work on a copy of the block; their gain
    // curves then lift the block, never lower it.
    BandGainEngine* e1 = ctx->agc2_gains[0];
    BandGainEngine* e2 = ctx->agc2_gains[1];
    if (e1 && e2 && boxes && have_format &&
        chain_step_runs(sw.low_level_boost.load(std::memory_order_relaxed), 22, c.hear, c.switches)) {
        float* copy = claim_ss(c.chain->pool, "low level boost");
        if (copy) {
            tap_capture(c, d ? d->low_level_boost_diff : 0);
            // The second engine is the jump protection: its level scale is
            // raised by the jump threshold and it follows the second-group
            // speeds.
            BandGainParams params;
            boxes->low_level_boost.TakeInto(params);
            for (BandGainEngine* e : {e1, e2}) {
                params.level_flag = e == e2 ? 1 : 0;
                for (int32_t ch = 0; ch < c.channels; ch++)
                    std::memcpy(copy + ch * kStride, c.block + ch * kStride, sizeof(float) * c.length);
                run_module_on_block(c, *e, params, true, copy);
            }
            release_ss(c.chain->pool, copy);
            const int32_t stride = kBandStride;  // the engines' channel stride
            const float b = params.gain.threshold_max_boost;
            low_level_boost_apply(c.block, c.channels, c.length, e1->OutputGain(), e2->OutputGain(), stride, b,
                                  &c.order);
            tap_mix_in(c, 1.0f);
        }
    }

    // Pre-AGC: the linked band-gain engine (when its record is on), then the
    // compressor.
    MultibandCompressor* pre = ctx->agc2;
    if (pre && have_format && ctx->settings &&
        chain_step_runs(sw.pre_agc.load(std::memory_order_relaxed), 24, c.hear, c.switches)) {
        tap_capture(c, d ? d->pre_agc_diff : 0);
        BandGainEngine* linked = ctx->agc_gain;
        if (linked && boxes) {
            BandGainParams params;
            boxes->pre_agc_gain.TakeInto(params);
            if (params.has_level && (params.level.on & 1)) run_module_on_block(c, *linked, params, true);
        }
        run_multiband_compressor(c, *pre, &ModuleParamsBoxes::pre_agc, 0);
        tap_mix_in(c, 1.0f);
    }

    // The AGC's input, for the side-chain equaliser's spectrum.
    history_feed(ctx->agc_eq_history, c.block, c.length, c.overlap);
    // The block goes into W on every path; without a chain set (a failed claim
    // at the entry) the AGC section leaves the block as it is.
    if (c.chain_set) chain_interleave(c.block, c.channels, c.chain_set, c.length);
}

// Written by hand: the AGC reads the block's pairs and leaves its result in a
// set of its own, which ICN1 takes over once it has read the AGC's input.
void ag_stage(ChainCall& c) {
    DualbandAgc* agc = c.context->dualband_agc;
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    BlockSpec spec;
    if (!agc || !boxes || !c.chain_set || !chain_block_spec(c, &spec)) return;
    // The threads share the AGC.
    spec.window = nullptr;
    const ModuleServices services = chain_services(c);
    if (!agc->PrepareFor(spec, services)) return;
    float* v = claim_ss(c.chain->pool, "agc output");
    if (!v) return;
    DualbandAgcParams params = boxes->dualband_agc.Take();
    // The AGC may switch its detection to the multiplex power while BS.412
    // runs ("Prepare for BS412"), and its gate can follow the level before
    // the pre-amplifier ("Gating based on volume before Pre Amp").
    params.multiplex_prep = c.switches.bs412 & 1;
    params.preamp_gain = c.context->stage_switches.pre_amp_gain.load(std::memory_order_relaxed);
    agc->SetParams(params);
    PairedBlock block(c.chain_set, v, c.length, &services);
    agc->Process(block);
    c.order = 0;
    c.agc_output = v;
}

namespace {

// MB2: the largest of the ten band equaliser positions while its equaliser is
// on; 1.0 with it off (the limiter itself only cuts).
bool multiband_limiter_gain(const Multiband* mb, const DspSettings* settings, float& gain) {
    const MultibandLimiterSettings* s = mb && settings ? &settings->multiband_limiter : nullptr;
    if (!s || !(s->equalizer_on & 1)) return false;
    float m = s->equalize[1];
    for (int32_t k = 2; k <= kLimiterBands; k++) m = std::max(m, s->equalize[k]);
    gain = m;
    return true;
}

}  // namespace

bool run_multiband_compressor(ChainCall& c, MultibandCompressor& compressor, CompressorBox box, uint8_t level_window,
                              CouplingMatrixDisplay* display, const float* band_input, float* band_output) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    if (!boxes) return false;
    MultibandCompressorParams params;
    (boxes->*box).TakeInto(params);
    params.voice_amount = c.chain->voice_value;
    params.level_window = level_window;
    params.band_input = band_input;
    params.band_output = band_output;
    if (!run_module_on_block(c, compressor, params, true)) return false;
    if (display) compressor.PublishCouplingMatrix(*display);
    return true;
}

namespace {

// The multiband compressors' records, each into its mailbox.
struct CompressorRecord {
    MultibandSettingsSet DspSettings::*set;
    CompressorBox box;
};
constexpr CompressorRecord kCompressorRecords[] = {
    {&DspSettings::natural_dynamics, &ModuleParamsBoxes::natural_dynamics},
    {&DspSettings::auto_eq, &ModuleParamsBoxes::auto_eq},
    {&DspSettings::pre_agc, &ModuleParamsBoxes::pre_agc},
    {&DspSettings::bass_eq, &ModuleParamsBoxes::bass_eq},
    {&DspSettings::multiband_3, &ModuleParamsBoxes::multiband_3},
    {&DspSettings::multiband_5, &ModuleParamsBoxes::multiband_5},
};

// The record and the band records it points to, copied as they stand (the
// store pass is not writing them while the derivation commits).
void fill_compressor_params(const MultibandSettings& record, MultibandCompressorParams& out) {
    MultibandCompressorParams::Fill(record, out);
}

void derive_compressor_records(DeriveContext& d) {
    if (!d.chain.module_params) return;
    for (const CompressorRecord& r : kCompressorRecords) {
        const MultibandSettings& record = (d.s.*r.set).compressor;
        d.w.SetLargeParams<fill_compressor_params>((*d.chain.module_params).*r.box, rd(record.on) & 1, record);
    }
}
constexpr const char* kCompressorRecordsReads[] = {"S.natural_dynamics.compressor", "S.auto_eq.compressor",
                                                   "S.pre_agc.compressor",          "S.bass_eq.compressor",
                                                   "S.multiband_3.compressor",      "S.multiband_5.compressor"};

}  // namespace

const DeriveEntry kDeriveCompressorRecords{"multiband compressor records", derive_compressor_records,
                                           kCompressorRecordsReads};

float multiband_compressor_gain(const MultibandCompressor& mb, bool first) {
    // The record the compressor worked the block with, its band values written.
    const MultibandCompressorParams& p = mb.params();
    const MultibandSettings& s = p.compressor;
    const int32_t bands = std::clamp(s.Bands, 0, kMbMaxBands);
    const bool envelope = first && s.Type12 == 1;
    float m = 0.0f;
    bool any = false;
    for (int32_t b = 0; b < bands; b++) {
        float v;
        if (envelope) {
            const BandEnvelopeParams& r = p.envelope[b];
            if (!mb.EnvelopeEngine(b) || !p.has_envelope[b] || !r.has_level) continue;
            v = r.level.amplification * r.level.amplification_out * r.level.amplification_out_extra;
        } else {
            const BandGainEngine* e = mb.GainEngine(b);
            const int32_t index = mb.GainRecordIndex(b);
            const BandGainParams& r = p.gain[index];
            if (!e || !p.has_gain[index] || !r.has_level) continue;
            v = r.level.amplification * r.level.amplification_out_extra * r.gain.level_drive;
            if (first) v *= e->LevelCompensation();
        }
        m = std::max(m, v);
        any = true;
    }
    return any ? s.Drive * s.Amplification * m : 1.0f;
}

float bass_eq_gain(const MultibandCompressor& mb) {
    const MultibandCompressorParams& p = mb.params();
    const MultibandSettings& s = p.compressor;
    const int32_t bands = std::clamp(s.Bands, 0, kMbMaxBands);
    float m = 0.0f;
    bool any = false;
    for (int32_t b = 0; b < bands; b++) {
        const int32_t index = mb.GainRecordIndex(b);
        const BandGainParams& r = p.gain[index];
        if (!mb.GainEngine(b) || !p.has_gain[index] || !r.has_level) continue;
        const float boost = mb.BandActive(b) ? std::pow(10.0f, 0.05f * s.expansionLimit[b]) : 1.0f;
        m = std::max(m, r.level.amplification_out_extra * boost);
        any = true;
    }
    return any ? m : 1.0f;
}

// The gains that the stages between ICN1 and ICN2 will apply, as far as the
// modules are present and their switches set: the reference must grow with
// them or ICN2 would clip their work away again. A factor whose module is
// absent counts 1.0. What those stages compute while they work (a design's
// peak, a compressor's band values, a gain computer's state) is read as they
// left it after the block seven before this one: the later stages of the
// blocks in between may be running on other threads, and the value is then
// the same for every number of processing threads. Values that only the
// settings set are read from the record.
static void icn1_later_factors(const ChainCall& c, Icn1Inputs& in) {
    ChainContext* ctx = c.context;
    const DspSettings* s = ctx->settings;
    if (!s) return;
    const StageSwitches& sw = ctx->stage_switches;
    const ChainContext::LaterStageGains& later = ctx->later_gains;
    const int32_t slot = c.hand_off_slot;
    in.true_bass_location = c.switches.biyf_location;
    in.biyf_legacy = c.biyf_legacy;  // icn1_stage sets it first
    if (ctx->bass_boost && on(sw.bass_boost_legacy)) {
        in.bass_boost_legacy = true;
        in.bass_boost_b = s->highs_effects.bass_boost.strength;
        in.bass_boost_location = s->highs_effects.bass_boost_before_mb;
    }
    if (ctx->equalizers[0] && on(sw.equalizer)) {
        in.equalizer = true;
        in.equalizer_gain = later.equalizer.SevenBefore(slot);
        in.equalizer_location = s->main_equalizer.before_mb;
    }
    if (on(sw.multiband_limiter)) in.multiband = multiband_limiter_gain(ctx->multiband, ctx->settings, in.multiband_gain);
    if (ctx->multiband3 && on(sw.mb_compressor_1)) {
        in.compressor_1 = true;
        in.compressor_1_factor = later.compressor_1.SevenBefore(slot);
    }
    if (ctx->multiband5 && on(sw.mb_compressor_2)) {
        in.compressor_2 = true;
        in.compressor_2_factor = later.compressor_2.SevenBefore(slot);
    }
    if (ctx->ncme_bass && on(sw.bass_eq)) {
        in.bass_compressor = true;
        in.bass_compressor_factor = later.bass_compressor.SevenBefore(slot);
        in.bass_compressor_location = s->bass_compressor_place.after_mb1;
    }
    if (ctx->subbass_eq[0] && on(sw.sub_bass)) {
        in.sub_bass = true;
        in.sub_bass_gain = later.sub_bass.SevenBefore(slot);
    }
    if (ctx->band_gain_b && on(sw.cleanup_band_gain)) {
        in.icn2_band_gain = true;
        in.icn2_band_gain_value = level_gain_abc(s->gain_4.level);
    }
    if (ctx->singleband2 && s->envelope_2.level && on(sw.singleband2)) {
        in.sb2 = true;
        in.sb2_gain = level_gain_abc(s->envelope_2.level);
    }
    if ((c.switches.bs412 & 1) && c.switches.bs412_position == 0 && ctx->bs412) {
        in.bs412_before_clipper = true;
        in.bs412_gain = ctx->bs412->GainAfterSlot(slot + 1);
    }
    if (ctx->singleband_agc && on(sw.singleband) && !on(sw.fft_agc)) {
        in.sb1_inline = true;
        in.sb1_gain = later.singleband.SevenBefore(slot);
    }
    if (ctx->bass_protection && on(sw.deesser) && on(sw.bass_protection)) {
        in.bass_protection = true;
        in.bass_protection_a = s->bass_protection.clip_level;
        in.bass_protection_b = s->bass_protection.deep_bass_boost;
    }
}

void icn1_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    DspSettings* s = ctx->settings;
    const DynamicsStageSettings* d = dynamics_settings(c);
    c.icn_level = c.tail_work ? 1 : 0;
    c.biyf_legacy = ctx->biyf[0] && s && (s->true_bass.legacy_incoming_copy & 1);
    c.reference_gain = 1.0f;
    c.reference_set = nullptr;

    if (c.tail_work && c.chain_set) {
        const StageSwitches& sw = ctx->stage_switches;
        Icn1Inputs in;
        DualbandAgc* agc = ctx->dualband_agc;
        if (agc && on(sw.agc)) {
            in.agc = true;
            in.agc_band_gains[0] = agc->Readout().max_gain[0];
            in.agc_band_gains[1] = agc->Readout().max_gain[1];
        }
        if (agc && on(sw.agc_prepass)) {
            in.agc_prepass = true;
            if (d) {
                in.prepass_options[0] = d->prepass_options[0];
                in.prepass_options[1] = d->prepass_options[1];
            }
            const float* boosts = agc->Readout().boosts;
            in.prepass_pairs[0][0] = boosts[0];
            in.prepass_pairs[0][1] = boosts[1];
            in.prepass_pairs[1][0] = boosts[2];
            in.prepass_pairs[1][1] = boosts[3];
        }
        if (ctx->singleband1 && s && on(sw.post_agc)) {
            in.post_agc = true;
            in.post_agc_gain = level_gain_bc(s->envelope_1.level);
        }
        if (ctx->band_gain_a && s && on(sw.post_agc_2)) {
            in.post_agc_2 = true;
            in.post_agc_2_gain = level_gain_bc(s->gain_1.level);
        }
        icn1_later_factors(c, in);
        const Icn1Estimate e = icn1_estimate(in);

        float* x = claim_ss(c.chain->pool, "reference");
        if (x) {
            const float* w = c.chain_set;
            for (int32_t i = 0; i < c.length; i++) {
                x[i] = w[2 * i] * e.S;
                x[kStride + i] = w[2 * i + 1] * e.S;
            }
            c.reference_set = x;
            c.reference_gain = e.g;
            c.order = 0;
        } else {
            // No set for the reference: the block goes on without one.
            c.icn_level = 0;
        }
    }

    // The AGC output becomes the chain set only when the AGC produced it.
    if (c.agc_output) {
        if (c.chain_set) release_ss(c.chain->pool, c.chain_set);
        c.chain_set = c.agc_output;
        c.agc_output = nullptr;
    }
}

// Written by hand: the AGC's pairs come back to the channel buffers here,
// whether or not the bass pre-compressor then runs on the block.
void ag2_stage(ChainCall& c) {
    ChainContext* ctx = c.context;
    if (!c.chain_set) return;
    chain_deinterleave(c.chain_set, c.channels, c.block, c.length);
    PreCompBass* pre = ctx->precomp_bass;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (pre && boxes &&
        chain_step_runs(ctx->stage_switches.precomp_bass.load(std::memory_order_relaxed), 25, c.hear, c.switches) &&
        run_module_on_block(c, *pre, boxes->precomp_bass.Take(), true))
        c.order = 0;
}

namespace {

// AG-C and AG-C2: the post-AGC compressor's engine of the type (one the
// threads share) on its record, the hear tap around it mixing back at the
// record's gain.
template <class Engine>
void run_post_agc(ChainCall& c, Engine* engine, LargeParamsMailbox<typename Engine::Params> ModuleParamsBoxes::*box) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    if (!engine || !boxes || !c.context->settings || !c.chain->descriptor) return;
    typename Engine::Params params;
    (boxes->*box).TakeInto(params);
    if (!params.has_level) return;
    tap_capture(c, params.level.diff);
    run_module_on_block(c, *engine, params, true);
    tap_mix_in(c, level_gain_bc(params.level));
}

}  // namespace

// Written by hand: the engine between the hear tap's capture and mix-in.
void post_agc_stage(ChainCall& c) { run_post_agc(c, c.context->singleband1, &ModuleParamsBoxes::post_agc); }
void post_agc_2_stage(ChainCall& c) { run_post_agc(c, c.context->band_gain_a, &ModuleParamsBoxes::post_agc_2); }

DualbandAgcParams dualband_agc_params(DspSettings& settings) {
    const DynamicsStageSettings& s = settings.dynamics;
    DualbandAgcParams p;
    DualbandAgcSettings& r = p.record;
    const DualbandAgcSettings& from = s.agc;
    r.attackSpeed12 = rd(from.attackSpeed12);
    r.attackSpeed3 = rd(from.attackSpeed3);
    r.decaySpeed12 = rd(from.decaySpeed12);
    r.decaySpeed3 = rd(from.decaySpeed3);
    r.bs412Prepare = rd(from.bs412Prepare);
    r.peaks1 = rd(from.peaks1);
    r.peaks23 = rd(from.peaks23);
    r.gatingLevel = rd(from.gatingLevel);
    r.bands = rd(from.bands);
    r.highsRelVolume = rd(from.highsRelVolume);
    r.veryHighsMaxRelVolume = rd(from.veryHighsMaxRelVolume);
    r.highsMaxRelVolume = rd(from.highsMaxRelVolume);
    r.channelSeparation = rd(from.channelSeparation);
    r.lockStrength = rd(from.lockStrength);
    r.upPush = rd(from.upPush);
    r.peaksMono = rd(from.peaksMono);
    r.jumpThreshold = rd(from.jumpThreshold);
    r.jumpWidth = rd(from.jumpWidth);
    r.gatingNoPreamp = rd(from.gatingNoPreamp);
    r.reduceLoudFreqs = rd(from.reduceLoudFreqs);
    r.improvedRelease = rd(from.improvedRelease);
    r.blockSize = rd(from.blockSize);
    r.matrix = rd(from.matrix);
    r.matrixReduceStereo = rd(from.matrixReduceStereo);
    r.matrixChannelMix = rd(from.matrixChannelMix);
    r.matrixChannelMax = rd(from.matrixChannelMax);
    r.powerBass = rd(from.powerBass);
    r.powerHighs = rd(from.powerHighs);
    r.bassDifference = rd(from.bassDifference);
    r.bassFreq = rd(from.bassFreq);
    r.bassSlope = rd(from.bassSlope);
    r.highsFreq = rd(from.highsFreq);
    r.highsSlope = rd(from.highsSlope);
    r.bassThreshold = rd(from.bassThreshold);
    r.highsThreshold = rd(from.highsThreshold);
    r.bassMaxBoost = rd(from.bassMaxBoost);
    r.highsMaxBoost = rd(from.highsMaxBoost);
    r.bassBoostRelease = rd(from.bassBoostRelease);
    r.highsBoostRelease = rd(from.highsBoostRelease);
    r.ratioDbStyle = rd(from.ratioDbStyle);
    p.level.amplification = rd(s.agc_level.amplification);
    p.level.threshold = rd(s.agc_level.threshold);
    p.level.ratio = rd(s.agc_level.ratio);
    p.level.window = rd(s.agc_level.window);
    p.level.itu1770_head = rd(s.agc_level.itu1770_head);
    p.level.itu1770_bass = rd(s.agc_level.itu1770_bass);
    const uint8_t on = rd(s.agc_level.on) & 1;
    p.prepass = on & (p.record.powerBass | p.record.powerHighs) & 1;
    // The weighting filter adds the AGC's own side-chain curve (drawn or
    // parametric) while "Peq On" is set, else the side-chain curve of the
    // pre-AGC's first band while that band's record has it switched on; none
    // otherwise (the filter then uses its own).
    p.weighting = &settings.dynamics.agc_weighting;
    MultibandBandRecord* first = settings.pre_agc.band[0];
    if (rd(s.agc_level.peq_on) & 1)
        p.side_chain_curve = &settings.dynamics.agc_level.peq;
    else if (first && (rd(first->level.peq_on) & 1))
        p.side_chain_curve = &first->level.peq;
    return p;
}

// ---- Derivations (chain/derive.h) ----

namespace {

// ---- the records of the engines and the phase equaliser that the bodies run ----

// PE: the options and the delay curve drawn on the page.
void fill_phase_equalizer(const DspSettings& settings, PhaseEqualizerParams& params) {
    const PhaseEqualizerSettings& s = settings.phase_equalizer;
    params = PhaseEqualizerParams{};
    params.slow_fir = rd(s.slowFir);
    params.lookahead = rd(s.lookahead);
    params.lookahead_slope = rd(s.lookaheadSlope);
    const ResponseCurve& drawn = settings.page_fields.phase_equalizer_peq;
    for (int32_t k = 0; k < kCurvePoints; k++) params.drawn[k] = rd(drawn.curve[k]);
}
uint8_t phase_equalizer_on(const DspSettings& s) {
    return rd(s.phase_equalizer.on) & rd(s.page_fields.all_phase_enabled) & 1;
}

// The low-level boost: one record for both engines. Its side-chain curve
// takes its band parameters from the page's parametric values (the values
// the commit's record writes put into the level record's curve). The
// detectors read the plain level, not the framing's window (see AG-C2):
// through the window a tone looked quieter than it is and was lifted above
// the threshold.
void fill_low_level_boost(const DspSettings& s, BandGainParams& params) {
    copy_record(BandGainParams::Of(s.gain_2), params);
    if (params.has_level) params.side_chain.params = parametric_curve_params(s.page_fields.dyn.llb.parametric);
    params.level_window = 1;
}
uint8_t low_level_boost_on(const DspSettings& s) { return rd(s.dynamics.low_level_boost_on) & 1; }

// The pre-AGC's linked engine; it runs while its level record is on.
void fill_pre_agc_gain(const DspSettings& s, BandGainParams& params) {
    copy_record(BandGainParams::Of(s.gain_3), params);
}
uint8_t pre_agc_on(const DspSettings& s) { return rd(s.dynamics.pre_agc_on) & 1; }

// The AGC's target level T (sample units): the post-AGC compressor page's
// threshold is relative to it.
float agc_target(const DspSettings& s) { return DualbandAgc::UsableTarget(rd(s.dynamics.agc_level.threshold)); }

// The main values of the post-AGC compressor page that its analog type's
// band-gain engine takes in place of its own level record's.
void follow_post_agc_page(const LevelControlSettings& page, LevelControlValues& analog) {
    analog.diff = rd(page.diff);
    analog.TotalMultiplier = rd(page.TotalMultiplier);
    analog.knee = rd(page.knee);
    analog.downspeed = rd(page.downspeed);
    analog.upspeed = rd(page.upspeed);
    analog.clip = rd(page.clip);
    analog.gate = rd(page.gate);
    analog.DetectionType = rd(page.DetectionType);
    analog.itu1770_bass = rd(page.itu1770_bass);
    analog.itu1770_head = rd(page.itu1770_head);
    analog.feedback = rd(page.feedback);
    analog.ratio = rd(page.ratio);
    analog.channel_separation = rd(page.channel_separation);
}

// The post-AGC compressor's switch (PARAM_Singleband1_on, the on byte of its
// level record) with its type: AG-C runs the digital type (1, "Old") on the
// envelope engine, AG-C2 the analog type (2, "New") on the band-gain engine.
uint8_t post_agc_type_on(const DspSettings& s, bool analog) {
    const bool type2 = rd(s.page_fields.post_agc.type) == 2;
    return rd(s.envelope_1_level.on) & (type2 == analog ? 1 : 0);
}
uint8_t post_agc_on(const DspSettings& s) { return post_agc_type_on(s, false); }
uint8_t post_agc_2_on(const DspSettings& s) { return post_agc_type_on(s, true); }

// AG-C: the digital type, its threshold the AGC's target scaled by the
// page's relative threshold.
void fill_post_agc(const DspSettings& s, BandEnvelopeParams& params) {
    copy_record(BandEnvelopeParams::Of(s.envelope_1, rd(s.page_fields.post_agc.threshold)), params);
    if (params.has_level) params.level.threshold = agc_target(s);
}

// AG-C2: the analog type on the page's main values, its threshold the AGC's
// target times the page's relative threshold. The block carries the
// framing's window: the detector adds the overlapping blocks back together
// and reads the rest through the level window (window 6), so that its level
// does not swell and fade per block.
void fill_post_agc_2(const DspSettings& s, BandGainParams& params) {
    copy_record(BandGainParams::Of(s.gain_1), params);
    if (params.has_level) {
        const LevelControlSettings* page = s.envelope_1.level;
        if (page && page != s.gain_1.level) follow_post_agc_page(*page, params.level);
        params.level.threshold = agc_target(s) * rd(s.page_fields.post_agc.threshold);
    }
    params.level_window = 1;
}

using PhaseEqualizerRecord = LargeRecord<&ModuleParamsBoxes::phase_equalizer, fill_phase_equalizer, phase_equalizer_on>;
using LowLevelBoostRecord = LargeRecord<&ModuleParamsBoxes::low_level_boost, fill_low_level_boost, low_level_boost_on>;
using PreAgcGainRecord = LargeRecord<&ModuleParamsBoxes::pre_agc_gain, fill_pre_agc_gain, pre_agc_on>;
using PostAgcRecord = LargeRecord<&ModuleParamsBoxes::post_agc, fill_post_agc, post_agc_on>;
using PostAgc2Record = LargeRecord<&ModuleParamsBoxes::post_agc_2, fill_post_agc_2, post_agc_2_on>;

// ND: natural dynamics and the four low-cut switches with their value.
void derive_natural_dynamics(DeriveContext& d) {
    const DynamicsStageSettings& s = d.s.dynamics;
    d.w.Set(d.live.natural_dynamics, rd(s.natural_dynamics_on) & 1);
    for (int32_t k = 0; k < 4; k++) d.w.Set(d.live.low_cut[k], rd(s.low_cut[k]) & 1);
    d.w.Set(d.live.low_cut_factor, rd(s.low_cut_factor));
}
constexpr const char* kNaturalDynamicsReads[] = {"S.dynamics.natural_dynamics_on", "S.dynamics.low_cut",
                                                 "S.dynamics.low_cut_factor"};

// PE: the phase equaliser ("All Phase effects Enabled" gates it) and the
// auto equaliser.
void derive_phase_eq(DeriveContext& d) {
    d.w.Set(d.live.phase_equalizer, phase_equalizer_on(d.s));
    PhaseEqualizerRecord::Stage(d);
    d.w.Set(d.live.auto_eq, rd(d.s.dynamics.auto_eq_on) & 1);
}
constexpr const char* kPhaseEqReads[] = {"S.phase_equalizer.on",        "P.all_phase_enabled",
                                         "S.phase_equalizer.slowFir",   "S.phase_equalizer.lookahead",
                                         "S.phase_equalizer.lookaheadSlope", "P.phase_equalizer_peq",
                                         "S.dynamics.auto_eq_on"};

// After PE: the low-level boost and the pre-AGC.
// The boost's side-chain curve takes its band parameters from the page's
// parametric values.
void derive_agc_preparation(DeriveContext& d) {
    d.w.Set(d.live.low_level_boost, low_level_boost_on(d.s));
    d.w.Set(d.live.pre_agc, pre_agc_on(d.s));
    d.values.llb_side_chain = parametric_curve_params(d.pf.dyn.llb.parametric);
    LowLevelBoostRecord::Stage(d);
    PreAgcGainRecord::Stage(d);
}
constexpr const char* kAgcPreparationReads[] = {
    "S.dynamics.low_level_boost_on",       "S.dynamics.pre_agc_on",
    "S.gain_2",                            "S.gain_2_level",
    "S.gain_3",                            "S.gain_3_level",
    "P.dyn.llb.parametric.on",             "P.dyn.llb.parametric.legacy",
    "P.dyn.llb.parametric.gain",           "P.dyn.llb.parametric.frequency",
    "P.dyn.llb.parametric.q",              "P.dyn.llb.parametric.gain_lf",
    "P.dyn.llb.parametric.frequency_lf",   "P.dyn.llb.parametric.q_lf",
    "P.dyn.llb.parametric.gain_hf",        "P.dyn.llb.parametric.frequency_hf",
    "P.dyn.llb.parametric.q_hf"};

// AG follows the dual-band level record's on byte (PARAM_DualbandEnabled), its
// pre-pass the bass and highs power switches.
void derive_agc(DeriveContext& d) {
    const DynamicsStageSettings& s = d.s.dynamics;
    const uint8_t on = rd(s.agc_level.on) & 1;
    d.w.Set(d.live.agc, on);
    d.w.Set(d.live.agc_prepass, on & (rd(s.agc.powerBass) | rd(s.agc.powerHighs)) & 1);
    d.values.agc_side_chain = parametric_curve_params(d.pf.agc.sidechain);
    const MultibandBandRecord* first = d.s.pre_agc.band[0];
    d.values.agc_curve_on = (rd(s.agc_level.peq_on) | (first ? rd(first->level.peq_on) : uint8_t{0})) & 1;
    // The record's curves stay where the settings keep them: the record
    // points to them in the context's settings (the record derived from).
    if (d.chain.module_params && d.chain.settings)
        d.w.SetParams(d.chain.module_params->dualband_agc, on, dualband_agc_params(*d.chain.settings));
}
constexpr const char* kAgcReads[] = {"S.dynamics.agc_level.on",
                                     "S.dynamics.agc_level.peq_on",
                                     "S.pre_agc.band->level.peq_on",
                                     "S.dynamics.agc.attackSpeed12",
                                     "S.dynamics.agc.attackSpeed3",
                                     "S.dynamics.agc.decaySpeed12",
                                     "S.dynamics.agc.decaySpeed3",
                                     "S.dynamics.agc.bs412Prepare",
                                     "S.dynamics.agc.peaks1",
                                     "S.dynamics.agc.peaks23",
                                     "S.dynamics.agc.gatingLevel",
                                     "S.dynamics.agc.bands",
                                     "S.dynamics.agc.highsRelVolume",
                                     "S.dynamics.agc.veryHighsMaxRelVolume",
                                     "S.dynamics.agc.highsMaxRelVolume",
                                     "S.dynamics.agc.channelSeparation",
                                     "S.dynamics.agc.lockStrength",
                                     "S.dynamics.agc.upPush",
                                     "S.dynamics.agc.peaksMono",
                                     "S.dynamics.agc.jumpThreshold",
                                     "S.dynamics.agc.jumpWidth",
                                     "S.dynamics.agc.gatingNoPreamp",
                                     "S.dynamics.agc.reduceLoudFreqs",
                                     "S.dynamics.agc.improvedRelease",
                                     "S.dynamics.agc.blockSize",
                                     "S.dynamics.agc.matrix",
                                     "S.dynamics.agc.matrixReduceStereo",
                                     "S.dynamics.agc.matrixChannelMix",
                                     "S.dynamics.agc.matrixChannelMax",
                                     "S.dynamics.agc.powerBass",
                                     "S.dynamics.agc.powerHighs",
                                     "S.dynamics.agc.bassDifference",
                                     "S.dynamics.agc.bassFreq",
                                     "S.dynamics.agc.bassSlope",
                                     "S.dynamics.agc.highsFreq",
                                     "S.dynamics.agc.highsSlope",
                                     "S.dynamics.agc.bassThreshold",
                                     "S.dynamics.agc.highsThreshold",
                                     "S.dynamics.agc.bassMaxBoost",
                                     "S.dynamics.agc.highsMaxBoost",
                                     "S.dynamics.agc.bassBoostRelease",
                                     "S.dynamics.agc.highsBoostRelease",
                                     "S.dynamics.agc.ratioDbStyle",
                                     "S.dynamics.agc_level.amplification",
                                     "S.dynamics.agc_level.threshold",
                                     "S.dynamics.agc_level.ratio",
                                     "S.dynamics.agc_level.window",
                                     "S.dynamics.agc_level.itu1770_head",
                                     "S.dynamics.agc_level.itu1770_bass",
                                     "P.agc.sidechain.parametric",
                                     "P.agc.sidechain.legacy",
                                     "P.agc.sidechain.gain",
                                     "P.agc.sidechain.frequency",
                                     "P.agc.sidechain.q",
                                     "P.agc.sidechain.gain_lf",
                                     "P.agc.sidechain.frequency_lf",
                                     "P.agc.sidechain.q_lf",
                                     "P.agc.sidechain.gain_hf",
                                     "P.agc.sidechain.frequency_hf",
                                     "P.agc.sidechain.q_hf",
                                     "P.agc.sidechain.gain_lf_slope",
                                     "P.agc.sidechain.frequency_lf_slope",
                                     "P.agc.sidechain.slope_lf"};

// AG2: the bass pre-compressor.
// Its target, coupling and ratio follow the AGC's band-1 level record and
// settings.
void derive_precomp_bass(DeriveContext& d) {
    const DynamicsStageSettings& s = d.s.dynamics;
    PreCompBassParams params;
    params.record.on = rd(s.precomp_bass.on);
    params.record.maxRelVolume = rd(s.precomp_bass.maxRelVolume);
    params.record.upSpeed = rd(s.precomp_bass.upSpeed);
    params.record.downSpeed = rd(s.precomp_bass.downSpeed);
    params.record.peakLimit = rd(s.precomp_bass.peakLimit);
    params.level_reference = rd(s.agc_level.threshold);
    params.ratio = rd(s.agc_level.ratio);
    params.coupling = rd(s.agc.channelSeparation);
    params.db_style_ratio = rd(s.agc.ratioDbStyle);
    const uint8_t on = params.record.on & 1;
    d.w.Set(d.live.precomp_bass, on);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->precomp_bass, on, params);
}
constexpr const char* kPrecompBassReads[] = {
    "S.dynamics.precomp_bass.on",        "S.dynamics.precomp_bass.maxRelVolume", "S.dynamics.precomp_bass.upSpeed",
    "S.dynamics.precomp_bass.downSpeed", "S.dynamics.precomp_bass.peakLimit",    "S.dynamics.agc_level.threshold",
    "S.dynamics.agc_level.ratio",        "S.dynamics.agc.channelSeparation",     "S.dynamics.agc.ratioDbStyle"};

// The post-AGC compressor in its two types, each with its record.
void derive_post_agc(DeriveContext& d) {
    d.w.Set(d.live.post_agc, post_agc_on(d.s));
    PostAgcRecord::Stage(d);
}
constexpr const char* kPostAgcReads[] = {"S.envelope_1_level.on", "P.post_agc.type",     "P.post_agc.threshold",
                                         "S.envelope_1",          "S.envelope_1_level", "S.dynamics.agc_level.threshold"};

void derive_post_agc_2(DeriveContext& d) {
    d.w.Set(d.live.post_agc_2, post_agc_2_on(d.s));
    PostAgc2Record::Stage(d);
}
constexpr const char* kPostAgc2Reads[] = {"S.envelope_1_level.on", "P.post_agc.type",    "P.post_agc.threshold",
                                          "S.gain_1",              "S.gain_1_level",     "S.envelope_1_level",
                                          "S.dynamics.agc_level.threshold"};

}  // namespace

const DeriveEntry kDeriveNaturalDynamics{"ND", derive_natural_dynamics, kNaturalDynamicsReads};
const DeriveEntry kDerivePhaseEq{"PE", derive_phase_eq, kPhaseEqReads};
const DeriveEntry kDeriveAgcPreparation{"AGC preparation", derive_agc_preparation, kAgcPreparationReads};
const DeriveEntry kDeriveAgc{"AG", derive_agc, kAgcReads};
const DeriveEntry kDerivePrecompBass{"AG2", derive_precomp_bass, kPrecompBassReads};
const DeriveEntry kDerivePostAgc{"AG-C", derive_post_agc, kPostAgcReads};
const DeriveEntry kDerivePostAgc2{"AG-C2", derive_post_agc_2, kPostAgc2Reads};

void publish_compressor_records(const DspSettings& s, ModuleParamsBoxes& boxes) {
    for (const CompressorRecord& r : kCompressorRecords) {
        const MultibandSettings& record = (s.*r.set).compressor;
        LargeParamsMailbox<MultibandCompressorParams>& box = boxes.*r.box;
        fill_compressor_params(record, box.Draft());
        box.PublishDraft(rd(record.on) & 1);
    }
    PhaseEqualizerRecord::Publish(s, boxes);
    LowLevelBoostRecord::Publish(s, boxes);
    PreAgcGainRecord::Publish(s, boxes);
    PostAgcRecord::Publish(s, boxes);
    PostAgc2Record::Publish(s, boxes);
}

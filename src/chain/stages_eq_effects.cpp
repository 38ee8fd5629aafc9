// Bodies and switches of the equaliser stages and the bass and highs effect slots (EQ to EQ 4, BIYF0-2, HIYF0-2).
#include "chain/stages_eq_effects.h"

#include <algorithm>
#include <cstring>

#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/large_records.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/page_curves.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/stages_dynamics.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/core/module.h"
#include "dsp/filters/band_filter.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/highs/brightness.h"
#include "modules/highs/highs_exciter.h"
#include "modules/highs/highs_stage.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/restoration/input_highpass.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"

#include "modules/eq/curve_equalizer.h"
#include "dsp/core/stage_handoff.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Whether a step under `stage_switch` at hear level `level` runs.
bool step_runs(const ChainCall& c, const SwitchByte& stage_switch, int32_t level) {
    return chain_step_runs(stage_switch.load(kRelaxed), level, c.hear, c.switches);
}

void capture(const ChainCall& c, uint8_t flag) {
    if (c.chain->snapshot) SignalSnapshot::Capture(c.chain->snapshot, c.block, flag);
}

void mix_in(const ChainCall& c) {
    if (c.chain->snapshot) SignalSnapshot::MixInAndRelease(c.chain->snapshot, c.block, 1.0f);
}

float* channel(float* set, int32_t ch) { return set + static_cast<std::ptrdiff_t>(ch) * kBlockChannelStride; }

// A module the processing threads share, run on `rows` (the block, or the
// reference set the effects between ICN1 and ICN2 also work on) as
// run_module_on_block runs it on the block, with the FFT work area of the
// thread's effect stages; false when the block cannot be processed here or
// the module refused the framing.
template <class M>
bool run_shared_module_on(ChainCall& c, M& module, const typename M::Params& params, float* rows) {
    BlockSpec spec;
    if (!chain_block_spec(c, &spec)) return false;
    // Prepared without a thread's window.
    spec.window = nullptr;
    ModuleServices services = chain_services(c);
    services.fft = &c.chain->work_a;
    if (!module.PrepareFor(spec, services)) return false;
    module.SetParams(params);
    StereoBlock block(rows, c.channels, c.length, c.order, &services);
    module.M::Process(block);
    c.order = block.order();
    return true;
}

// ---- the equaliser step of one place ----

// An equaliser the processing threads share, on the block, with the FFT work
// area of the thread's effect stages.
bool run_equalizer(ChainCall& c, CurveEqualizer& equalizer, const CurveEqualizerParams& params) {
    ModuleServices services = chain_services(c);
    services.fft = &c.chain->work_a;
    return run_module_on_block(c, equalizer, params, true, services, c.block);
}

// Hand-written: besides the equaliser the step feeds the scopes and the
// histories on both sides of it, with the difference display.
void equalizer_step(ChainCall& c, int32_t place) {
    ChainContext* ctx = c.context;
    DspSettings* s = ctx->settings;
    if (!s || equalizer_place(s->main_equalizer.before_mb) != place) return;
    scope_ring_feed(ctx->eq_input_ring, c.block, c.window, c.length, c.overlap, c.hand_off_slot);
    history_feed(ctx->eq_histories[0], c.block, c.length, c.overlap);
    // The first place has no checkpoint of its own: it names itself only when
    // the equaliser sits there, else the text stays that of AG-C2.
    if (place == 0) c.Checkpoint("Chain_HQ PC EQ");
    CurveEqualizer* eq = ctx->equalizers[place];
    ProcessingChain* p = c.chain;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (eq && boxes && p->descriptor && step_runs(c, ctx->stage_switches.equalizer, equalizer_hear_level(place))) {
        capture(c, s->main_equalizer.diff);
        run_equalizer(c, *eq, boxes->main_equalizer.Take());
        ctx->later_gains.equalizer.Publish(c.hand_off_slot, eq->peak_gain());
        mix_in(c);
    }
    scope_ring_feed(ctx->eq_output_ring, c.block, c.window, c.length, c.overlap, c.hand_off_slot);
    history_feed(ctx->eq_histories[1], c.block, c.length, c.overlap);
}

// ---- the bass compressor ("Bass EQ") at its location ----

// Written by hand: the compressor at one of its places, and the gain it hands
// to later stages.
void bass_eq_step(ChainCall& c, int32_t location) {
    ChainContext* ctx = c.context;
    DspSettings* s = ctx->settings;
    MultibandCompressor* comp = ctx->ncme_bass;
    ProcessingChain* p = c.chain;
    if (!s || !comp || !p->descriptor) return;
    const int32_t place = s->bass_compressor_place.after_mb1;
    if (place != location) return;
    if (!step_runs(c, ctx->stage_switches.bass_eq, bass_eq_hear_level(place))) {
        comp->ForgetStream();
        return;
    }
    // A (re)started stream joins nothing kept from before.
    if (c.switches.first_block & 1) comp->ForgetStream();
    run_multiband_compressor(c, *comp, &ModuleParamsBoxes::bass_eq, 0);
    ctx->later_gains.bass_compressor.Publish(c.hand_off_slot, bass_eq_gain(*comp));
}

}  // namespace

// ---- the Immersive Bass at one of its six positions ----

int32_t immersive_bass_block(int32_t place) {
    static constexpr int8_t kBlocks[6] = {0, 1, 1, 2, 2, 4};
    return place >= 0 && place <= 5 ? kBlocks[place] : -1;
}

void immersive_bass_step(ChainCall& c, int32_t position) {
    // The call kind and the reference instance (-1: none) of the instance on
    // the block (immersive_bass_block).
    struct Use {
        int8_t kind, reference;
    };
    static constexpr Use kUses[6] = {{3, -1}, {3, -1}, {3, -1}, {2, 3}, {2, 3}, {2, 5}};
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!boxes || !p->descriptor || position < 0 || position > 5) return;
    BasstardizerParams params = boxes->immersive_bass.Take();
    if (params.record.place != position) return;
    const Use use = kUses[position];
    Basstardizer* module = ctx->bassbrasko[immersive_bass_block(position)];
    if (!module || !step_runs(c, ctx->stage_switches.immersive_bass, immersive_bass_hear_level(position))) return;
    capture(c, params.record.difference);
    params.call_type = use.kind;
    params.meter_scale = c.preamp_gain;
    run_shared_module_on(c, *module, params, c.block);
    Basstardizer* reference = use.reference >= 0 ? ctx->bassbrasko[use.reference] : nullptr;
    if (reference && c.reference_set) {
        params.call_type = 1;
        run_shared_module_on(c, *reference, params, c.reference_set);
    }
    mix_in(c);
}

namespace {

// ---- True Bass slot k with its Sub Bass Boost ----

void add_history(ChainCall& c, SpectrumHistory* history) {
    ProcessingChain* p = c.chain;
    if (history && p->common_comp) history->AddBlock(p->descriptor, p->common_comp, p->work_a.fft_work, c.block, 64);
}

// The bass the bands of the slot's True Bass generate from the block, in a
// claimed set (null: none was had). The module runs on the set, which starts
// as a copy of the block, rather than on the block (run_module_on_block):
// the slot mixes what it generates into the block and the reference set.
float* generate_true_bass(ChainCall& c, Biyf& biyf, const BiyfParams& params) {
    ProcessingChain* p = c.chain;
    float* set = claim_ss(p->pool, "biyf");
    if (!set) return nullptr;
    const int32_t log2 = p->descriptor->log2_size;
    const size_t copied = log2 <= BiyfBand::kMaxLog2 ? size_t{1} << log2 : 0;
    for (int32_t ch = 0; ch < c.channels; ch++) std::memcpy(channel(set, ch), channel(c.block, ch), copied * sizeof(float));
    if (!run_shared_module_on(c, biyf, params, set)) {
        // Nothing generated.
        for (int32_t ch = 0; ch < c.channels; ch++) std::memset(channel(set, ch), 0, kBlockChannelStride * sizeof(float));
    }
    return set;
}

void true_bass_part(ChainCall& c, int32_t k) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    Biyf* biyf = ctx->biyf[k];
    BiyfParams params = boxes ? boxes->biyf.Take() : BiyfParams{};
    const TrueBassFilterParams filters = boxes ? boxes->true_bass_filter.Take() : TrueBassFilterParams{};
    const bool on1 = params.bands.band1.on & 1;
    const bool on2 = params.bands.band2.on & 1;
    if (!(on1 || on2) || !biyf) {
        ctx->biyf_reference_freq.store(0.0f, kRelaxed);
        return;
    }
    const int32_t n = c.length;
    const BlockFormat& d = *p->descriptor;
    add_history(c, ctx->histories[2]);

    const uint8_t hear_diff = c.switches.hear_difference & 1;
    params.voice_presence = p->voice_value;
    float* t = generate_true_bass(c, *biyf, params);
    const uint8_t d1 = t && on1 ? (params.bands.band1.diff & hear_diff) : 0;
    const uint8_t d2 = t && on2 ? (params.bands.band2.diff & hear_diff) : 0;

    const float e = c.input_band_limit;
    if (t && e > 0.0f) {
        const float cutoff = filters.relative_cutoff * e;
        BandFilter* filter = ctx->band_filters[k + 2];
        if (d.log2_size > 10 && filter && filter->params) {
            filter->rate = d.rate;
            filter->SetBlockSize(d.log2_size, 0, 8);
            filter->params->low_enable = 1;
            filter->params->smooth_low = ctx->stage_switches.precise_highpass.load(kRelaxed) & 1;
            filter->params->high_freq = 100000.0f;
            filter->params->low_freq = cutoff;
            filter->ProcessBlock(&p->am[0], t, c.channels, &c.order);
        }
        if (HighpassFilter* hp = ctx->highpass[k + 1]) {
            const HighpassParams highpass{cutoff, filters.highpass_order};
            run_module_on_block(c, *hp, highpass, true, t);
        }
    }

    capture(c, d1 | d2);
    float* ref = c.reference_set;
    const float g = c.reference_gain;
    if (t) {
        const bool legacy = filters.legacy_incoming_copy & 1;
        for (int32_t ch = 0; ch < c.channels; ch++) {
            float* x = channel(c.block, ch);
            const float* y = channel(t, ch);
            if (ref) {
                float* r = channel(ref, ch);
                for (int32_t i = 0; i < n; i++) {
                    x[i] += legacy ? g * y[i] : y[i];
                    r[i] += g * y[i];
                }
            } else {
                for (int32_t i = 0; i < n; i++) x[i] += y[i];
            }
        }
    }
    const bool kept = c.chain->snapshot && c.chain->snapshot->kept_set;
    mix_in(c);
    // The reference set carries the same difference signal as the block.
    if (kept && ref) {
        for (int32_t ch = 0; ch < c.channels; ch++) {
            const float* x = channel(c.block, ch);
            float* r = channel(ref, ch);
            for (int32_t i = 0; i < n; i++) r[i] = g * x[i];
        }
    }
    if (t) release_ss(p->pool, t);
    ctx->biyf_reference_freq.store(e, kRelaxed);
    add_history(c, ctx->histories[3]);
}

void sub_bass_part(ChainCall& c, int32_t k) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    if (!(ctx->stage_switches.sub_bass.load(kRelaxed) & 1) || !c.hear.Allows(sub_bass_hear_level(k))) return;
    CurveEqualizer* eq = ctx->subbass_eq[k];
    BandGainEngine* engine = ctx->subbass_gain[k];
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!eq || !engine || !boxes) return;
    SubBassParams sb;
    boxes->sub_bass.TakeInto(sb);
    const int32_t n = c.length;
    const int32_t mid = n / 2;

    capture(c, sb.difference);
    const float r = std::min(sb.reduction, 0.99f);
    const float a = sub_bass_blend_factor(sb.reduction, sb.quick, sb.effect_strength, sb.voice_effect, p->voice_value);
    // Both sets or none: a missing set leaves the block as it is.
    float* dry = claim_ss(p->pool, "sub bass dry");
    float* keep = dry ? claim_ss(p->pool, "sub bass kept") : nullptr;
    if (!dry || !keep) {
        if (dry) release_ss(p->pool, dry);
        mix_in(c);
        return;
    }
    for (int32_t ch = 0; ch < c.channels; ch++) std::memcpy(channel(dry, ch), channel(c.block, ch), n * sizeof(float));

    const bool refresh = ctx->sub_bass_refresh_slot != k;
    if (refresh) ctx->sub_bass_refresh_slot = k;
    run_equalizer(c, *eq, sb.curve);
    ctx->later_gains.sub_bass.Publish(c.hand_off_slot, eq->peak_gain());

    float boost_mid[2] = {0.0f, 0.0f};
    for (int32_t ch = 0; ch < c.channels; ch++) {
        float* x = channel(c.block, ch);
        const float* dr = channel(dry, ch);
        float* kk = channel(keep, ch);
        for (int32_t i = 0; i < n; i++) {
            const float b = x[i] - dr[i];
            x[i] = b;
            kk[i] = r * b;
        }
        if (ch < 2) boost_mid[ch] = x[mid];
    }

    sb.gain.full_setup = refresh ? 1 : 0;
    run_module_on_block(c, *engine, sb.gain, true);
    ctx->sub_bass_slot.store(k, kRelaxed);

    for (int32_t ch = 0; ch < c.channels; ch++) {
        float* x = channel(c.block, ch);
        const float* dr = channel(dry, ch);
        const float* kk = channel(keep, ch);
        if (ch < 2) {
            const float u = x[mid];
            const float v = kk[mid];
            const float w = u < 0.0f ? std::min(a * u, v) : std::max(a * u, v);
            const float m = boost_mid[ch];
            const float ratio = m == 0.0f ? 1.0f : (m - v + w) / m;
            if (ctx->sub_bass_meter_reset[ch].exchange(0, kRelaxed) & 1) ctx->sub_bass_meter[ch].store(1.0f, kRelaxed);
            ctx->sub_bass_meter[ch].store(std::max(ctx->sub_bass_meter[ch].load(kRelaxed), ratio), kRelaxed);
        }
        for (int32_t i = 0; i < n; i++) x[i] = sub_bass_blend(dr[i], kk[i], x[i], a);
    }
    release_ss(p->pool, keep);
    release_ss(p->pool, dry);
    mix_in(c);
}

void biyf_slot(ChainCall& c, int32_t k) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    if (!ctx->settings || !p->descriptor) return;
    const int32_t location = c.switches.biyf_location;
    if (location != k || !c.hear.Allows(biyf_hear_level(location)) || (c.switches.bypass & 1) ||
        p->descriptor->log2_size < 9)
        return;
    true_bass_part(c, k);
    sub_bass_part(c, k);
    ctx->biyf_current = ctx->biyf[k];
}

// ---- HIYF steps ----

// Step H: the Highs Exciter at its place, under the module contract. Not
// the generic body: the HIYF stages run several modules, and the exciter
// works on the reference set too.
void highs_exciter_step(ChainCall& c, int32_t position, int32_t level) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    HighsExciter* he = ctx->highs_exciter;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!he || !boxes || c.switches.highs_exciter_place != position) return;
    if (!chain_step_runs(boxes->highs_exciter.On(), level, c.hear, c.switches)) return;
    const HighsExciterSettings params = boxes->highs_exciter.Take();
    capture(c, params.difference);
    BlockSpec spec;
    ModuleServices services = chain_services(c);
    services.fft = &p->work_a;
    // The threads share the exciter: it is prepared without a thread's window.
    const bool framed = chain_block_spec(c, &spec);
    spec.window = nullptr;
    if (framed && he->PrepareFor(spec, services)) {
        he->SetParams(params);
        for (float* x : {c.block, c.reference_set}) {
            if (!x) continue;
            StereoBlock block(x, c.channels, c.length, c.order, &services);
            he->Process(block);
            c.order = block.order();
        }
    }
    mix_in(c);
}

// The Absolute Highs of a position (level 35), on the block and, through the
// copy, into the reference set; its switch is tested by Chain_HQ_Hiyf, whose
// body runs the module by hand (it swaps, copies and gates around it).
void absolute_highs_step(ChainCall& c, int32_t position) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!boxes || !p->descriptor || c.switches.hiyf_location != position) return;
    if (!chain_step_runs(1, 35, c.hear, c.switches)) return;
    const AbsoluteHighsParams highs = boxes->absolute_highs.Take();
    HighsStageCall call;
    call.highs = ctx->hiyf_holes[position];
    call.record = highs.record;
    call.gate = ctx->noise_gate_hiyf;
    call.gate_level = highs.gate_level;
    call.highs_on = (highs.highs_on & 1) != 0;
    call.diff_output = c.switches.hear_difference & 1;
    call.cutoff = p->hole_result;
    call.gate_buffers = &p->work_b;
    // The module claims its copy from the block's pool.
    BlockFormat format = *p->descriptor;
    if (!format.pool) format.pool = p->pool;
    call.block = &format;
    // The threads share the highs modules: prepared without the thread's
    // window, with the services of the thread that runs the block.
    BlockSpec spec;
    ModuleServices services = chain_services(c);
    services.pool = format.pool;
    if (chain_block_spec(c, &spec)) {
        spec.window = nullptr;
        call.spec = &spec;
        call.services = &services;
    }
    call.channels = c.block;
    call.channel_count = c.channels;
    call.copy_flag = c.reference_set != nullptr;
    call.copy_target = c.reference_set;
    call.order_flag = &c.order;
    const HighsStageResult result = Chain_HQ_Hiyf(call);
    if (result.current) ctx->hiyf_current = result.current;
}

// Steps 4 and 5 of HIYF0: a Brilliance module (under the module contract)
// with the record its derivation published, on the block and, with a
// reference set, on the reference set. Run by hand: the stage runs the other
// highs effects too, and the module twice, with the chain's own FFT pair and
// frame work area.
void brilliance_step(ChainCall& c, Brightness* module, const SwitchByte& on, int32_t level,
                     const BrightnessParams& params) {
    ProcessingChain* p = c.chain;
    BlockSpec spec;
    if (!module || !p->descriptor || !step_runs(c, on, level) || !chain_block_spec(c, &spec)) return;
    spec.window = nullptr;  // the processing threads share the module
    if (!module->PrepareFor(spec, chain_services(c))) return;
    module->SetParams(params);
    capture(c, params.record.difference);
    module->ProcessFramed(&p->work_a, p->common_comp, *p->descriptor, c.block, c.channels, &c.order);
    if (c.reference_set)
        module->ProcessFramed(&p->work_a, p->common_comp, *p->descriptor, c.reference_set, c.channels, &c.order);
    mix_in(c);
}

void brilliance_steps(ChainCall& c) {
    ChainContext* ctx = c.context;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!boxes) return;
    brilliance_step(c, ctx->brightness_h, ctx->stage_switches.brightness_h, 38, boxes->brilliance.Take());
    // AM Brilliance: in mode variant 2 the extra low-pass limits only the
    // added signal; the low-pass is the second alternative upper edge when
    // that edge is enabled and (variant 2 or the early AM low-pass).
    BrightnessParams am = boxes->am_brilliance.Take();
    const bool variant2 = c.plan.variant == 2;
    const BandpassSettings* record = ctx->bandpass;
    const bool lowpass = record && (record->alt_enable_2 & 1) && (variant2 || (am.record.early_am_lowpass & 1));
    am.extra_lowpass_effect_only = variant2 ? 1 : 0;
    am.extra_lowpass_frequency = lowpass ? record->alt_upper_edge_2 : -1.0f;
    brilliance_step(c, ctx->brightness_am, ctx->stage_switches.brightness_am, 39, am);
}

// The whole record of one brilliance instance.
BrightnessParams brilliance_params(const BrightnessSettings& s) {
    BrightnessParams p;
    BrightnessSettings& r = p.record;
    r.on = rd(s.on);
    r.difference = rd(s.difference);
    r.highs_start = rd(s.highs_start);
    r.highs_end = rd(s.highs_end);
    r.measure_start = rd(s.measure_start);
    r.measure_end = rd(s.measure_end);
    r.tone_filter_level = rd(s.tone_filter_level);
    r.effect_strength = rd(s.effect_strength);
    r.filter_strength = rd(s.filter_strength);
    r.early_am_lowpass = rd(s.early_am_lowpass);
    r.stop_frequency = rd(s.stop_frequency);
    r.frame_order = rd(s.frame_order);
    return p;
}

// Step B, legacy mode: the Bass Boost under the module contract, on the
// block's channels as interleaved pairs, with the peak level of the block.
// Not the generic body: the HIYF stages run several modules. No difference
// snapshot, no reference set.
void legacy_bass_boost(ChainCall& c) {
    ChainContext* ctx = c.context;
    BassBoost* module = ctx->bass_boost;
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!module || !boxes) return;
    // The record's peak level is the one under the multiband limiter's
    // ceilings; without the limiter on the block it is the record's own.
    BassBoostParams params = boxes->bass_boost.Take();
    const bool mb_active = ctx->multiband && (ctx->stage_switches.multiband_limiter.load(kRelaxed) & 1);
    if (!mb_active) params.peak_level = bass_boost_peak_level(params.record, false, 0.0f, 0.0f, 0.0f);
    // The threads share the module.
    run_module_on_block(c, *module, params, true);
    c.order = 0;
}

// Step B at its location: the legacy mode, then the new mode (the Basstardizer
// pair, [0] on the block, [1] on the reference set).
void bass_boost_step(ChainCall& c, int32_t location) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    DspSettings* s = ctx->settings;
    if (!s || !p->descriptor) return;
    const HighsEffectsSettings& h = s->highs_effects;
    if (h.bass_boost_before_mb != location) return;
    const int32_t level = bass_boost_hear_level(location);
    if (step_runs(c, ctx->stage_switches.bass_boost_legacy, level)) legacy_bass_boost(c);
    Basstardizer* module = ctx->basstardizer[0];
    const ModuleParamsBoxes* boxes = ctx->module_params.get();
    if (!module || !boxes || !step_runs(c, ctx->stage_switches.bass_boost_new, level)) return;
    capture(c, h.bass_boost_difference);
    BasstardizerParams params = boxes->basstardizer.Take();
    params.call_type = 2;
    run_shared_module_on(c, *module, params, c.block);
    if (c.reference_set && ctx->basstardizer[1]) {
        params.call_type = 1;
        run_shared_module_on(c, *ctx->basstardizer[1], params, c.reference_set);
    }
    mix_in(c);
}

// Whether the Bass Exciter works on this block.
bool bass_exciter_runs(const ChainCall& c) {
    const ModuleParamsBoxes* boxes = c.context->module_params.get();
    const ProcessingChain* p = c.chain;
    if (!boxes || !p->descriptor || !p->bass_exciter_hole) return false;
    return (boxes->bass_exciter.On() & 1) && c.hear.Allows(58) && p->descriptor->log2_size >= 10 &&
           !(c.switches.bypass & 1);
}

// Step E (HIYF2): the Bass Exciter of the thread, after its input history
// (fed by the stage) and before its output history. With the channel swap or a
// reference set it works through a copy D of the block; without D (no free
// set) it runs in place and neither swaps nor feeds the reference. It runs
// while the next block may run its own: the histories are the context's, so
// the output history waits until the block before has fed its own. The
// module runs by hand here: the step copies, swaps and feeds around it.
void bass_exciter_step(ChainCall& c) {
    ChainContext* ctx = c.context;
    ProcessingChain* p = c.chain;
    SpectralHole* hole = p->bass_exciter_hole;
    SpectralHoleParams params = ctx->module_params->bass_exciter.Take();
    const uint8_t d = params.record.diff & c.switches.hear_difference & 1;
    const bool swap = params.record.swap_channels & 1;
    params.reference_rate = c.edge.upper;
    params.speech_amount = p->voice_value;
    params.difference = d;
    const int32_t n = c.length;
    float* copy = (swap || c.reference_set) ? claim_ss(p->pool, "bass exciter copy") : nullptr;
    if (copy)
        for (int32_t ch = 0; ch < c.channels; ch++)
            std::memcpy(channel(copy, ch), channel(c.block, ch), static_cast<size_t>(n) * sizeof(float));
    run_module_on_block(c, *hole, params, false);
    if (copy) {
        if (swap && c.channels == 2) {
            float* x = c.block;
            float* y = c.block + kBlockChannelStride;
            const float* dl = copy;
            const float* dr = copy + kBlockChannelStride;
            for (int32_t i = 0; i < n; i++) {
                const float left = x[i], right = y[i];
                if (d) {
                    x[i] = right;
                    y[i] = left;
                } else {
                    x[i] = dl[i] + right - dr[i];
                    y[i] = dr[i] + left - dl[i];
                }
            }
        }
        if (float* ref = c.reference_set) {
            for (int32_t ch = 0; ch < c.channels; ch++) {
                const float* x = channel(c.block, ch);
                const float* dd = channel(copy, ch);
                float* rr = channel(ref, ch);
                for (int32_t i = 0; i < n; i++) rr[i] += x[i] - dd[i];
            }
        }
        release_ss(p->pool, copy);
    }
    ctx->hand_off.Wait(c.thread_index, 27, 0);
    add_history(c, ctx->histories[1]);
}

}  // namespace

// ---- levels ----

int32_t equalizer_place(int32_t location) {
    switch (location) {
        case kEqBeforeMultibands:
        case kEqBetweenMultibands: return 0;
        case kEqBetweenMultibandsNew: return 1;
        case kEqBeforeMultiband2: return 2;
        case kEqBeforeClipper: return 3;
        default: return -1;
    }
}

int32_t equalizer_hear_level(int32_t place) {
    static constexpr int32_t kLevels[4] = {27, 43, 51, 63};
    return place >= 0 && place < 4 ? kLevels[place] : 27;
}

int32_t bass_eq_hear_level(int32_t location) { return location == 0 ? 29 : location == 1 ? 44 : 28; }

int32_t biyf_hear_level(int32_t location) {
    static constexpr int32_t kLevels[3] = {32, 46, 54};
    return location >= 0 && location < 3 ? kLevels[location] : 31;
}

int32_t sub_bass_hear_level(int32_t location) {
    static constexpr int32_t kLevels[3] = {34, 47, 55};
    return location >= 0 && location < 3 ? kLevels[location] : 33;
}

int32_t bass_boost_hear_level(int32_t location) { return location == 1 ? 50 : location == 2 ? 57 : 49; }

int32_t immersive_bass_hear_level(int32_t location) {
    static constexpr int32_t kLevels[6] = {17, 21, 30, 40, 45, 53};
    return location >= 0 && location < 6 ? kLevels[location] : 16;
}

float sub_bass_blend_factor(float reduction, float quick, float strength, float voice_effect, float voice) {
    const float r = std::min(reduction, 0.99f);
    return (r + quick * (strength - 1.0f)) * (1.0f - voice_effect * voice);
}

// ---- bodies ----
//
// Written by hand, each: a stage runs the equaliser, the bass compressor, the
// Immersive Bass and the bass and highs effects of the places the settings
// choose, an effect on the block and on the reference set, with their
// displays.

void eq_stage(ChainCall& c) {
    equalizer_step(c, 0);
    bass_eq_step(c, 0);
    immersive_bass_step(c, 2);
}

void eq2_stage(ChainCall& c) {
    equalizer_step(c, 1);
    bass_eq_step(c, 1);
    immersive_bass_step(c, 4);
}

void eq3_stage(ChainCall& c) { equalizer_step(c, 2); }

void eq3_after_hand_off(ChainCall& c) { immersive_bass_step(c, 5); }

void eq4_stage(ChainCall& c) { equalizer_step(c, 3); }

void biyf0_stage(ChainCall& c) { biyf_slot(c, 0); }
void biyf1_stage(ChainCall& c) { biyf_slot(c, 1); }
void biyf2_stage(ChainCall& c) { biyf_slot(c, 2); }

void hiyf0_stage(ChainCall& c) {
    absolute_highs_step(c, 0);
    highs_exciter_step(c, 0, 37);
    brilliance_steps(c);
    immersive_bass_step(c, 3);
}

void hiyf1_stage(ChainCall& c) {
    absolute_highs_step(c, 1);
    highs_exciter_step(c, 1, 48);
    bass_boost_step(c, 1);
}

void hiyf2_stage(ChainCall& c) {
    absolute_highs_step(c, 2);
    highs_exciter_step(c, 2, 56);
    bass_boost_step(c, 2);
    // The Bass Exciter's input history is fed in block order; the next block
    // may enter 27 while this one runs the Bass Exciter.
    const bool exciter = bass_exciter_runs(c);
    if (exciter) add_history(c, c.context->histories[0]);
    c.context->hand_off.Pass(c.thread_index, 27, 0);
    if (exciter) bass_exciter_step(c);
}

// ---- Derivations (chain/derive.h) ----

namespace {

// The legacy Bass Boost's record as the module takes it.
BassBoostSettings bass_boost_record(const BassBoostSettings& b) {
    BassBoostSettings r;
    r.enabled = rd(b.enabled);
    r.strength = rd(b.strength);
    r.drive = rd(b.drive);
    r.freq1 = rd(b.freq1);
    r.freq2 = rd(b.freq2);
    r.harmonics_freq1 = rd(b.harmonics_freq1);
    r.harmonics_freq2 = rd(b.harmonics_freq2);
    r.clip_level = rd(b.clip_level);
    r.clip_level_is_relative = rd(b.clip_level_is_relative);
    r.preserve_louder_peaks = rd(b.preserve_louder_peaks);
    r.difference = rd(b.difference);
    r.quick = rd(b.quick);
    r.before_mb = rd(b.before_mb);
    return r;
}

// The main equaliser's curve: the page's parametric values while they are
// chosen, else the drawn points.
CurveEqualizerParams main_equalizer_params(const DspSettings& s) {
    CurveEqualizerParams params;
    const ParametricEqFields& parametric = s.page_fields.parametric;
    params.parametric = rd(parametric.on) == 1 ? 1 : 0;
    if (params.parametric) {
        params.bands = parametric_curve_params(parametric);
    } else {
        for (int32_t k = 0; k < kCurvePoints; k++) params.points[k] = rd(s.peq_curve.state.curve[k]);
    }
    return params;
}

// True Bass's filters of its generated bass.
TrueBassFilterParams true_bass_filter_params(const DspSettings& s, int32_t highpass_order) {
    TrueBassFilterParams params;
    params.relative_cutoff = rd(s.true_bass.relative_hpf);
    params.highpass_order = highpass_order;
    params.legacy_incoming_copy = rd(s.true_bass.legacy_incoming_copy);
    return params;
}

// The drawn curve follows the record's, or the page's when the parametric
// point was given up; the parametric point's gain has no setting and keeps
// its start value of 0 dB, so the parametric curve is flat wherever the point
// sits.
void fill_sub_bass_params(const DspSettings& s, SubBassParams& params) {
    const SubBassParametricFields& sp = s.page_fields.bass.sub_bass_parametric;
    const bool use_parametric = rd(sp.on) == 1;
    const uint32_t record_version = rd(s.sub_bass.curve.version);
    if (!use_parametric && params.follows_parametric) {
        for (int32_t i = 0; i < kCurvePoints; i++) params.drawn[i] = rd(s.page_fields.bass.sub_bass_peq.curve[i]);
        params.record_version = record_version;
    } else if (!use_parametric && record_version != params.record_version) {
        for (int32_t i = 0; i < kCurvePoints; i++) params.drawn[i] = rd(s.sub_bass.curve.curve[i]);
        params.record_version = record_version;
    }
    params.follows_parametric = use_parametric ? 1 : 0;
    params.curve = CurveEqualizerParams{};
    params.curve.parametric = use_parametric ? 1 : 0;
    if (use_parametric) {
        params.curve.bands.gain[0] = rd(sp.gain);
        params.curve.bands.freq[0] = rd(sp.frequency);
        params.curve.bands.width[0] = rd(sp.q);
    } else {
        std::memcpy(params.curve.points, params.drawn, sizeof params.curve.points);
    }
    params.gain = BandGainParams::Of(s.sub_bass.gain);
    params.reduction = rd(s.sub_bass.reduction);
    params.quick = rd(s.sub_bass.quick);
    params.effect_strength = rd(s.sub_bass.effect_strength);
    params.voice_effect = rd(s.true_bass.bands.voice_effect);
    params.difference = rd(s.sub_bass.diff);
}

// The Absolute Highs' record.
AbsoluteHighsParams absolute_highs_params(const DspSettings& s) {
    const HighsEffectsSettings& h = s.highs_effects;
    AbsoluteHighsParams params;
    params.record = rd_record(h.absolute_highs);
    params.gate_level = rd(h.hiyf_gate_level);
    params.highs_on = rd(h.all_bass_highs) & rd(h.hiyf_on) & 1;
    return params;
}

// The Bass Exciter's record.
SpectralHoleParams bass_exciter_params(const DspSettings& s) {
    SpectralHoleParams params;
    params.record = rd_record(s.highs_effects.bass_exciter);
    return params;
}

uint8_t sub_bass_on(const DspSettings& s) {
    return rd(s.highs_effects.all_bass_highs) & rd(s.true_bass.on) & rd(s.sub_bass.on) & 1;
}

using SubBassRecord = LargeRecord<&ModuleParamsBoxes::sub_bass, fill_sub_bass_params, sub_bass_on>;

}  // namespace

BassBoostParams legacy_bass_boost_params(const DspSettings& s) {
    BassBoostParams params;
    params.record = bass_boost_record(s.highs_effects.bass_boost);
    const MultibandLimiterSettings& mb = s.multiband_limiter;
    params.peak_level = bass_boost_peak_level(params.record, true, rd(mb.ceiling[2]), rd(mb.ceiling[3]), rd(mb.ceiling[4]));
    return params;
}

void publish_eq_effects_records(const DspSettings& s, ModuleParamsBoxes& boxes) {
    boxes.main_equalizer.Publish(rd(s.main_equalizer.on) & 1, main_equalizer_params(s));
    boxes.true_bass_filter.Publish(1, true_bass_filter_params(s, rd(s.highpass_order.order)));
    SubBassRecord::Publish(s, boxes);
    const AbsoluteHighsParams highs = absolute_highs_params(s);
    boxes.absolute_highs.Publish(highs.highs_on, highs);
    boxes.bass_exciter.Publish(rd(s.highs_effects.bass_exciter.on) & 1, bass_exciter_params(s));
}

namespace {

// "All Bass/Highs effects" gates True Bass, the Bass Boost and the Immersive Bass.
uint8_t all_bass_highs(const DeriveContext& d) { return rd(d.s.highs_effects.all_bass_highs) & 1; }

// EQ: the equaliser places, their curve, and the bass compressor (Bass EQ).
void derive_equalizer(DeriveContext& d) {
    const uint8_t on = rd(d.s.main_equalizer.on) & 1;
    d.w.Set(d.live.equalizer, on);
    d.w.Set(d.live.bass_eq, rd(d.s.bass_compressor_place.on) & 1);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->main_equalizer, on, main_equalizer_params(d.s));
}
constexpr const char* kEqualizerReads[] = {
    "S.main_equalizer.on",   "S.bass_compressor_place.on", "S.peq_curve",           "P.parametric.on",
    "P.parametric.legacy",   "P.parametric.gain",          "P.parametric.frequency", "P.parametric.q",
    "P.parametric.gain_lf",  "P.parametric.frequency_lf",  "P.parametric.q_lf",     "P.parametric.gain_hf",
    "P.parametric.frequency_hf", "P.parametric.q_hf",      "P.parametric.gain_lf_slope",
    "P.parametric.frequency_lf_slope", "P.parametric.slope_lf"};

// BIYF: True Bass's two bands and its sub-bass equaliser, and the precise
// highpass of its band filters.
// A band's record as the module takes it, `on` its switch.
BiyfBandSettings biyf_band_params(const BiyfBandSettings& band, uint8_t on) {
    BiyfBandSettings p;
    p.on = on;
    p.diff = rd(band.diff);
    p.volume = rd(band.volume);
    p.drop_steepness = rd(band.drop_steepness);
    p.lowpass_freq = rd(band.lowpass_freq);
    p.drop_per_oct = rd(band.drop_per_oct);
    p.lpf_pre_filter = rd(band.lpf_pre_filter);
    p.prering_clip_level = rd(band.prering_clip_level);
    p.voice_start_freq = rd(band.voice_start_freq);
    p.lows_vs_voice_multiplier = rd(band.lows_vs_voice_multiplier);
    p.quick = rd(band.quick);
    return p;
}

void derive_true_bass(DeriveContext& d) {
    const BiyfSettings& bands = d.s.true_bass.bands;
    const uint8_t true_bass = all_bass_highs(d) & rd(d.s.true_bass.on) & 1;
    const uint8_t band1 = true_bass & rd(bands.band1.on);
    const uint8_t band2 = true_bass & rd(bands.band2.on);
    d.w.Set(d.live.biyf_band1, band1);
    d.w.Set(d.live.biyf_band2, band2);
    if (d.chain.module_params) {
        BiyfParams params;
        params.bands.band1 = biyf_band_params(bands.band1, band1);
        params.bands.band2 = biyf_band_params(bands.band2, band2);
        params.bands.voice_effect = rd(bands.voice_effect);
        d.w.SetParams(d.chain.module_params->biyf, (band1 | band2) & 1, params);
        d.w.SetParams(d.chain.module_params->true_bass_filter, (band1 | band2) & 1,
                      true_bass_filter_params(d.s, iir_highpass_order(rd(d.pf.highpass_order))));
    }
    SubBassRecord::Stage(d);
    d.w.Set(d.live.sub_bass, true_bass & rd(d.s.sub_bass.on));
    d.w.Set(d.live.precise_highpass, rd(d.pf.bandpass_enabled) & rd(d.pf.highpass_precise_2019) & 1);
}
constexpr const char* kTrueBassReads[] = {
    "S.highs_effects.all_bass_highs", "S.true_bass.on",     "S.true_bass.bands.band1.on",
    "S.true_bass.bands.band2.on",     "S.sub_bass.on",      "P.bandpass_enabled",
    "P.highpass_precise_2019",
    "S.true_bass.bands.band1.diff", "S.true_bass.bands.band1.volume", "S.true_bass.bands.band1.drop_steepness",
    "S.true_bass.bands.band1.lowpass_freq", "S.true_bass.bands.band1.drop_per_oct",
    "S.true_bass.bands.band1.lpf_pre_filter", "S.true_bass.bands.band1.prering_clip_level",
    "S.true_bass.bands.band1.voice_start_freq", "S.true_bass.bands.band1.lows_vs_voice_multiplier",
    "S.true_bass.bands.band1.quick",
    "S.true_bass.bands.band2.diff", "S.true_bass.bands.band2.volume", "S.true_bass.bands.band2.drop_steepness",
    "S.true_bass.bands.band2.lowpass_freq", "S.true_bass.bands.band2.drop_per_oct",
    "S.true_bass.bands.band2.lpf_pre_filter", "S.true_bass.bands.band2.prering_clip_level",
    "S.true_bass.bands.band2.voice_start_freq", "S.true_bass.bands.band2.lows_vs_voice_multiplier",
    "S.true_bass.bands.band2.quick", "S.true_bass.bands.voice_effect", "S.true_bass.relative_hpf",
    "S.true_bass.legacy_incoming_copy", "P.highpass_order", "S.sub_bass.curve", "S.sub_bass.gain",
    "S.sub_bass.gain_level", "S.sub_bass.reduction", "S.sub_bass.quick", "S.sub_bass.effect_strength",
    "S.sub_bass.diff", "P.bass.sub_bass_parametric.on", "P.bass.sub_bass_parametric.frequency",
    "P.bass.sub_bass_parametric.q", "P.bass.sub_bass_peq"};

// A Basstardizer record (the new-mode Bass Boost's or the Immersive Bass's) as
// the module takes it.
BasstardizerSettings basstardizer_record(const BasstardizerSettings& b) {
    BasstardizerSettings r;
    r.legacy_mode = rd(b.legacy_mode);
    r.lookahead = rd(b.lookahead);
    r.headroom = rd(b.headroom);
    r.lowpass_freq = rd(b.lowpass_freq);
    r.lowpass_slope = rd(b.lowpass_slope);
    r.output_highpass_freq = rd(b.output_highpass_freq);
    r.output_highpass_slope = rd(b.output_highpass_slope);
    r.output_lowpass_freq = rd(b.output_lowpass_freq);
    r.output_lowpass_slope = rd(b.output_lowpass_slope);
    r.multiply_effect = rd(b.multiply_effect);
    r.even_min_amp = rd(b.even_min_amp);
    r.even_max_amp = rd(b.even_max_amp);
    r.bass_harmonics = rd(b.bass_harmonics);
    r.enabled = rd(b.enabled);
    r.difference = rd(b.difference);
    r.place = rd(b.place);
    r.remove_harmonics = rd(b.remove_harmonics);
    r.bypass_artifact_cleanup_filter = rd(b.bypass_artifact_cleanup_filter);
    r.remove_all_harmonics_offset = rd(b.remove_all_harmonics_offset);
    for (int32_t h = 0; h < 20; h++) r.remove_specific_harmonic[h] = rd(b.remove_specific_harmonic[h]);
    return r;
}

// HIYF: the Highs Exciter, the Bass Boost (its legacy form when the
// Basstardizer's switch is set), the Immersive Bass and the two brilliance
// steps (AM Brilliance only while the AM transmitter is on).
void derive_highs_effects(DeriveContext& d) {
    const HighsEffectsSettings& h = d.s.highs_effects;
    const uint8_t all = all_bass_highs(d);
    const uint8_t boost = all & rd(h.bass_boost_enabled) & 1;
    const uint8_t legacy = rd(h.basstardizer.legacy_mode) & 1;
    const HighsExciterSettings& he = h.highs_exciter;
    HighsExciterSettings exciter;
    exciter.on = rd(he.on) & 1;
    exciter.difference = rd(he.difference);
    exciter.startFrequency = rd(he.startFrequency);
    exciter.endFrequency = rd(he.endFrequency);
    exciter.invert = rd(he.invert);
    exciter.swapChannels = rd(he.swapChannels);
    exciter.strength = rd(he.strength);
    exciter.partOfPeak = rd(he.partOfPeak);
    exciter.adjustmentSpeed = rd(he.adjustmentSpeed);
    exciter.climbingOffset = rd(he.climbingOffset);
    exciter.oversampling = rd(he.oversampling);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->highs_exciter, exciter.on, exciter);
    if (d.chain.module_params) {
        d.w.SetParams(d.chain.module_params->bass_boost, boost & legacy, legacy_bass_boost_params(d.s));
        BasstardizerParams new_boost;
        new_boost.record = basstardizer_record(h.basstardizer);
        d.w.SetParams(d.chain.module_params->basstardizer, boost & ~legacy & 1, new_boost);
        BasstardizerParams immersive;
        immersive.record = basstardizer_record(h.bassbrasko);
        d.w.SetParams(d.chain.module_params->immersive_bass, all & rd(h.bassbrasko.enabled) & 1, immersive);
        const AbsoluteHighsParams highs = absolute_highs_params(d.s);
        d.w.SetParams(d.chain.module_params->absolute_highs, highs.highs_on, highs);
        d.w.SetParams(d.chain.module_params->bass_exciter, rd(h.bass_exciter.on) & 1, bass_exciter_params(d.s));
    }
    d.w.Set(d.live.bass_boost_legacy, boost & legacy);
    d.w.Set(d.live.bass_boost_new, boost & ~legacy & 1);
    d.w.Set(d.live.immersive_bass, all & rd(h.bassbrasko.enabled) & 1);
    const uint8_t brilliance_on = rd(h.brilliance.on) & 1;
    const uint8_t am_brilliance_on = rd(h.am_brilliance.on) & rd(d.pf.bcast.am_enabled) & 1;
    d.w.Set(d.live.brightness_h, brilliance_on);
    d.w.Set(d.live.brightness_am, am_brilliance_on);
    if (d.chain.module_params) {
        d.w.SetParams(d.chain.module_params->brilliance, brilliance_on, brilliance_params(h.brilliance));
        d.w.SetParams(d.chain.module_params->am_brilliance, am_brilliance_on, brilliance_params(h.am_brilliance));
    }
}
constexpr const char* kHighsEffectsReads[] = {
    "S.highs_effects.all_bass_highs",     "S.highs_effects.bass_boost_enabled", "S.highs_effects.basstardizer.legacy_mode",
    "S.highs_effects.highs_exciter.on",   "S.highs_effects.bassbrasko.enabled", "S.highs_effects.brilliance.on",
    "S.highs_effects.am_brilliance.on",   "P.bcast.am_enabled",
    "S.highs_effects.highs_exciter.difference", "S.highs_effects.highs_exciter.startFrequency",
    "S.highs_effects.highs_exciter.endFrequency", "S.highs_effects.highs_exciter.invert",
    "S.highs_effects.highs_exciter.swapChannels", "S.highs_effects.highs_exciter.strength",
    "S.highs_effects.highs_exciter.partOfPeak", "S.highs_effects.highs_exciter.adjustmentSpeed",
    "S.highs_effects.highs_exciter.climbingOffset", "S.highs_effects.highs_exciter.oversampling",
    "S.highs_effects.brilliance.difference", "S.highs_effects.brilliance.highs_start",
    "S.highs_effects.brilliance.highs_end", "S.highs_effects.brilliance.measure_start",
    "S.highs_effects.brilliance.measure_end", "S.highs_effects.brilliance.tone_filter_level",
    "S.highs_effects.brilliance.effect_strength", "S.highs_effects.brilliance.filter_strength",
    "S.highs_effects.brilliance.stop_frequency", "S.highs_effects.am_brilliance.difference",
    "S.highs_effects.am_brilliance.highs_start", "S.highs_effects.am_brilliance.highs_end",
    "S.highs_effects.am_brilliance.measure_start", "S.highs_effects.am_brilliance.measure_end",
    "S.highs_effects.am_brilliance.tone_filter_level", "S.highs_effects.am_brilliance.effect_strength",
    "S.highs_effects.am_brilliance.filter_strength", "S.highs_effects.am_brilliance.stop_frequency",
    "S.highs_effects.am_brilliance.early_am_lowpass",
    "S.highs_effects.bass_boost.enabled", "S.highs_effects.bass_boost.strength",
    "S.highs_effects.bass_boost.drive", "S.highs_effects.bass_boost.freq1",
    "S.highs_effects.bass_boost.freq2", "S.highs_effects.bass_boost.harmonics_freq1",
    "S.highs_effects.bass_boost.harmonics_freq2", "S.highs_effects.bass_boost.clip_level",
    "S.highs_effects.bass_boost.clip_level_is_relative", "S.highs_effects.bass_boost.preserve_louder_peaks",
    "S.highs_effects.bass_boost.difference", "S.highs_effects.bass_boost.quick",
    "S.highs_effects.bass_boost.before_mb", "S.highs_effects.basstardizer.lookahead",
    "S.highs_effects.basstardizer.headroom", "S.highs_effects.basstardizer.lowpass_freq",
    "S.highs_effects.basstardizer.lowpass_slope", "S.highs_effects.basstardizer.output_highpass_freq",
    "S.highs_effects.basstardizer.output_highpass_slope", "S.highs_effects.basstardizer.output_lowpass_freq",
    "S.highs_effects.basstardizer.output_lowpass_slope", "S.highs_effects.basstardizer.multiply_effect",
    "S.highs_effects.basstardizer.even_min_amp", "S.highs_effects.basstardizer.even_max_amp",
    "S.highs_effects.basstardizer.bass_harmonics", "S.highs_effects.basstardizer.enabled",
    "S.highs_effects.basstardizer.difference", "S.highs_effects.basstardizer.place",
    "S.highs_effects.basstardizer.remove_harmonics",
    "S.highs_effects.basstardizer.bypass_artifact_cleanup_filter",
    "S.highs_effects.basstardizer.remove_all_harmonics_offset",
    "S.highs_effects.basstardizer.remove_specific_harmonic", "S.highs_effects.bassbrasko.legacy_mode",
    "S.highs_effects.bassbrasko.lookahead", "S.highs_effects.bassbrasko.headroom",
    "S.highs_effects.bassbrasko.lowpass_freq", "S.highs_effects.bassbrasko.lowpass_slope",
    "S.highs_effects.bassbrasko.output_highpass_freq", "S.highs_effects.bassbrasko.output_highpass_slope",
    "S.highs_effects.bassbrasko.output_lowpass_freq", "S.highs_effects.bassbrasko.output_lowpass_slope",
    "S.highs_effects.bassbrasko.multiply_effect", "S.highs_effects.bassbrasko.even_min_amp",
    "S.highs_effects.bassbrasko.even_max_amp", "S.highs_effects.bassbrasko.bass_harmonics",
    "S.highs_effects.bassbrasko.difference", "S.highs_effects.bassbrasko.place",
    "S.highs_effects.bassbrasko.remove_harmonics",
    "S.highs_effects.bassbrasko.bypass_artifact_cleanup_filter",
    "S.highs_effects.bassbrasko.remove_all_harmonics_offset",
    "S.highs_effects.bassbrasko.remove_specific_harmonic", "S.multiband_limiter.ceiling",
    "S.highs_effects.hiyf_on", "S.highs_effects.hiyf_gate_level", "S.highs_effects.absolute_highs",
    "S.highs_effects.bass_exciter"};

// The slots of True Bass, the Absolute Highs and the Highs Exciter (block
// switches: 0, 1 or 2 for the BIYF and HIYF rows).
void derive_effect_slots(DeriveContext& d) {
    d.switches.biyf_location = rd(d.s.true_bass.before_mb);
    d.switches.hiyf_location = rd(d.s.highs_effects.hiyf_before_mb);
    d.switches.highs_exciter_place = rd(d.s.highs_effects.highs_exciter.place);
}
constexpr const char* kEffectSlotsReads[] = {"S.true_bass.before_mb", "S.highs_effects.hiyf_before_mb",
                                             "S.highs_effects.highs_exciter.place"};

}  // namespace

const DeriveEntry kDeriveEffectSlots{"effect slots", derive_effect_slots, kEffectSlotsReads};
const DeriveEntry kDeriveEqualizer{"EQ", derive_equalizer, kEqualizerReads};
const DeriveEntry kDeriveTrueBass{"BIYF", derive_true_bass, kTrueBassReads};
const DeriveEntry kDeriveHighsEffects{"HIYF", derive_highs_effects, kHighsEffectsReads};

/*
 * Clips a block of one or two channels with one clipper per channel and, on request, a joint
 * two-channel clipper that works on the result or in its place. Process picks one of three routes:
 * spectral limiting, handing an unreached block through, or ProcessCall. ProcessCall plans the
 * block, claims scratch sets, copies the settings into the clippers, runs the per-channel road and
 * then the two-channel road, and writes a range-guarded output. The steps pass data through
 * members (params_, plan, the scratch and road pointers), so their order matters and one stage can
 * work on only one block at a time. Prepare and SetParams come before Process.
 */
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/difference_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "dsp/core/channel_jobs.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clipper_settings.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

// ProcessCall reads the claimed sets by position in this order and lists the same four again when
// it gives them back, so a change of the count has to be made in both places.
constexpr int32_t kStageSets = 4;  // in, level, out, aux
// GuardedCopy lets a sample through only when it lies strictly inside plus or minus this value, so
// infinities and NaN fall outside as well and come out as 0.
constexpr float kOutputGuard = 400000.0f;
// The smallest accepted block is 2^5 = 32 samples; together with kClipMaxOrder this bounds
// SetFftSize, Refuse, LeavesBlock and ProcessCall.
constexpr int32_t kMinOrder = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Construction, reset, destruction

Clip2ChStage::Clip2ChStage(const ClipperSettings* settings_, int32_t stage_id_, bool with_clip2ch,
                           bool base_only, OvershootRings* const* shared_rings, int32_t alt_curve_slots_,
                           bool clear_shared_rings) {
    // Order 13 is above what SetFftSize accepts, so the first valid block always differs from
    // fft_.log2_size and goes through SetFftSize, which gives the clippers their size. Starting
    // with a valid order here would let a first block of that order skip that step.
    fft_.SetSizeFields(13);
    // No real rate or block size equals -1, so the first call of UpdateDistortionCurve cannot
    // mistake the empty table for a current one.
    last_curve_rate = -1.0f;
    last_curve_version = -1;
    last_curve_size = -1;
    window_cache_length = window_cache_hop = -1;
    stereo_done = false;
    alt_curve_slots = alt_curve_slots_;
    if (settings_) {
        params_.settings = *settings_;
        // The settings are copied but the curve is only pointed to, inside the caller's record.
        // That record has to stay alive until SetParams replaces the pointer or the stage is no
        // longer used.
        params_.distortion_curve = &settings_->distortion_per;
    }
    stage_id = stage_id_;
    // The pointers are null before anything is allocated because a failed allocation further down
    // only clears construction_ok and carries on. Reset, SetFftSize and the destructor then meet a
    // partly built stage and tell by null what exists.
    channel_clipper[0] = channel_clipper[1] = nullptr;
    clip2ch = nullptr;
    spectral_base = nullptr;
    for (auto& pair : own_rings) pair[0] = pair[1] = nullptr;
    for (int32_t i = 0; i < 2; i++) {
        emphasis_settings[i] = nullptr;
        emphasis_filter[i] = nullptr;
    }
    scratch_in = scratch_level = scratch_out = keep = nullptr;
    channel_data = nullptr;
    channel_job_arg = false;
    std::memset(distortion_curve, 0, sizeof(distortion_curve));
    curve_copy_.Init();
    ResetMeters();

    // Each channel-independent emphasis pair is a settings record and a filter built on it;
    // params_.filter_index later picks the pair. Both are placed in blocks of the larger of a
    // fixed size and the type's own size. If the record cannot be allocated the filter is skipped
    // too, since it needs the record.
    for (int32_t i = 0; i < 2; i++) {
        const int32_t sbytes =
            std::max<int32_t>(kEmphasisSettingsBytes, static_cast<int32_t>(sizeof(EmphasisSettings)));
        void* sblock = clip_alloc(sbytes);
        if (!sblock) {
            construction_ok = false;
            continue;
        }
        // The record is constructed in raw memory, so the destructor has to call its destructor by
        // hand and free the block separately; a plain delete would not match this.
        auto* record = ::new (sblock) EmphasisSettings();
        record->SetDefaults();
        emphasis_settings[i] = record;
        const int32_t fbytes =
            std::max<int32_t>(kEmphasisFilterBytes, static_cast<int32_t>(sizeof(EmphasisFilter)));
        void* fblock = clip_alloc(fbytes);
        if (!fblock) {
            construction_ok = false;
            continue;
        }
        emphasis_filter[i] = new (fblock) EmphasisFilter(1, record);
    }

    // A two-channel clipper can exist and still report itself unusable, so both the pointer and
    // its flag count towards construction_ok.
    if (with_clip2ch) {
        clip2ch = Clip2Ch::Create();
        if (!clip2ch || !clip2ch->usable) construction_ok = false;
    }

    // The first index is the channel, the second the ring choice that BindCall makes with
    // params_.ring_index. A shared array is laid out channel by channel: channel 0 takes entries 0
    // and 1, channel 1 takes entries 2 and 3.
    OvershootRings* rings_of[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    for (int32_t c = 0; c < 2; c++) {
        if (shared_rings) {
            rings_of[c][0] = shared_rings[2 * c];
            rings_of[c][1] = shared_rings[2 * c + 1];
        } else {
            auto* own = static_cast<OvershootRings*>(clip_calloc(kOvershootRingsBytes));
            if (!own) construction_ok = false;
            // Only rings made here are entered in own_rings, and the destructor frees only those.
            // Shared rings stay with their owner.
            own_rings[c][0] = own;
            rings_of[c][0] = own;
        }
    }

    if (!base_only) {
        for (int32_t c = 0; c < 2; c++) {
            // The last argument asks for the rings to be cleared. It is true for the stage's own
            // rings and, for shared ones, only when the caller wants it, because clearing them
            // would wipe history that another stage may still be using.
            channel_clipper[c] =
                ChannelClipper::Create(rings_of[c][0], rings_of[c][1], clear_shared_rings || !shared_rings);
            if (!channel_clipper[c]) construction_ok = false;
        }
    } else {
        // A base-only stage has no channel clippers. Prepare accepts it, but ProcessCall refuses
        // its blocks and LeavesBlock answers false, so it is of use only on the spectral limiting
        // route.
        spectral_base = ChannelClipperBase::Create();
        spectral_base_second = ChannelClipperBase::Create();
        if (!spectral_base || !spectral_base_second) construction_ok = false;
    }
}

// Delegates with no settings and no two-channel clipper, then copies in the defaults. The
// function-local static fills the default record once, however many stages are made, and its
// initialisation is thread-safe by the language rules.
Clip2ChStage::Clip2ChStage() : Clip2ChStage(nullptr, -1, false, false, nullptr, 0) {
    static const ClipperSettings defaults = [] {
        ClipperSettings d;
        d.SetDefaults();
        return d;
    }();
    params_.settings = defaults;
}

// Null means the object's own block could not be allocated. A failure inside the constructor does
// not show here: the stage comes back non-null with construction_ok false, and Prepare then
// returns false.
Clip2ChStage* Clip2ChStage::Create(const ClipperSettings* settings_, int32_t stage_id_, bool with_clip2ch,
                                   bool base_only, OvershootRings* const* shared_rings,
                                   int32_t alt_curve_slots_, bool clear_shared_rings) {
    const int32_t bytes =
        std::max<int32_t>(kClip2ChStageBytes, static_cast<int32_t>(sizeof(Clip2ChStage)));
    void* block = clip_alloc(bytes);
    if (!block) return nullptr;
    return new (block)
        Clip2ChStage(settings_, stage_id_, with_clip2ch, base_only, shared_rings, alt_curve_slots_, clear_shared_rings);
}

// The two-channel clipper goes first because FillStereoParams left it pointers to the channel
// clippers. In the same way each emphasis filter is deleted before the record it was constructed
// on.
Clip2ChStage::~Clip2ChStage() {
    delete clip2ch;
    clip2ch = nullptr;
    for (int32_t c = 0; c < 2; c++) {
        delete channel_clipper[c];
        channel_clipper[c] = nullptr;
        for (auto& ring : own_rings[c]) {
            aligned_free_b(ring);
            ring = nullptr;
        }
    }
    delete spectral_base;
    spectral_base = nullptr;
    delete spectral_base_second;
    spectral_base_second = nullptr;
    for (int32_t i = 0; i < 2; i++) {
        delete emphasis_filter[i];
        emphasis_filter[i] = nullptr;
        if (emphasis_settings[i]) {
            emphasis_settings[i]->~EmphasisSettings();
            aligned_free_b(emphasis_settings[i]);
            emphasis_settings[i] = nullptr;
        }
    }
}

void Clip2ChStage::Reset() {
    ResetMeters();
    // The clippers' histories (their Init: states, holds and limit rows;
    // rings shared with other stages stay), the two-channel clipper's, and
    // the curve keys, so that the next block rebuilds the curve table.
    for (ChannelClipper* c : channel_clipper) {
        if (!c) continue;
        // The qualified name pins the call to the base class's Init, whatever ChannelClipper
        // declares itself; the next line then runs the clipper's own. The base part comes first so
        // that the clipper's part starts from a base already in its initial state.
        c->ChannelClipperBase::Init();
        c->Init();
    }
    for (ChannelClipperBase* base : {spectral_base, spectral_base_second})
        if (base) base->Init();
    if (clip2ch) clip2ch->Reset();
    // A rate of -1 matches no block, which alone makes UpdateDistortionCurve go past both of its
    // early returns on the next block.
    last_curve_rate = -1.0f;
    last_curve_version = -1;
    last_curve_size = -1;
    std::memset(curve_inputs, 0, sizeof(curve_inputs));
    window_cache_length = window_cache_hop = -1;
    stereo_done = false;
}

// Sets start values that the first block can replace. meter_restart makes UpdateMeters overwrite
// the level minimum and the raised maximum instead of folding into them, whereas meter_floor_min
// has no such restart and relies on starting at 2.0, so any floor below 2.0 replaces it.
void Clip2ChStage::ResetMeters() {
    meter_count_a = 0;
    meter_count_b = 0;
    for (int32_t c = 0; c < 2; c++) {
        clip_level_min[c] = 1.0f;
        raised_level_max[c] = 0.0f;
        meter_floor_min[c] = 2.0f;
        block_gain_meter[c] = 1.0f;
        block_gain_last[c] = 1.0f;
        meter_restart[c] = true;
    }
}

// Brings every object to the same block size. An order outside the range returns false before
// anything is touched, so the old size stays whole. fft_ matters most to the callers: Prepare and
// ProcessCall compare against fft_.log2_size to decide whether to come here, so resizing a clipper
// by another way would leave it out of step unnoticed.
bool Clip2ChStage::SetFftSize(int32_t order) {
    if (order < kMinOrder || order > kClipMaxOrder) return false;
    if (channel_clipper[0]) {
        for (ChannelClipper* c : channel_clipper)
            if (c) c->SetSizeFields(order);
    } else if (spectral_base) {
        spectral_base->SetSizeFields(order);
        if (spectral_base_second) spectral_base_second->SetSizeFields(order);
    }
    if (clip2ch) clip2ch->SetFftOrder(order);
    fft_.SetSizeFields(order);
    return true;
}

// With either pointer null nothing is attached, and the module keeps the buffers it had from an
// earlier call.
void Clip2ChStage::BindBuffers(FftFraming* module, const FftBufferPair* pair) {
    if (module && pair) module->AttachFftBuffers(pair);
}

// Processes one channel from the members alone, since a posted job carries just the stage pointer
// and the channel number. channel_data, road_in, road_level, scratch_out and channel_job_arg must
// therefore be set before the job is posted and left alone until it has been waited for.
int32_t Clip2ChStage::RunChannelJob(Clip2ChStage* stage, int32_t channel) {
    const int32_t off = kBlockChannelStride * channel;
    return stage->channel_clipper[channel]->ProcessChannel(
        stage->channel_data + off, stage->road_in + off, stage->road_level + off,
        stage->scratch_out + off, stage->channel_job_arg);
}

// Has the plain function shape that PostJob takes; the user pointer is the stage that
// RunChannelRoad posted. The job's result is not handed back.
void Clip2ChStage::ChannelWorkEntry(void* user, int32_t channel) {
    RunChannelJob(static_cast<Clip2ChStage*>(user), channel);
}

// ---------------------------------------------------------------------------
// Per-block helpers

namespace {
// The highs crossover of the gap protection (1,500 .. 5,000 Hz on its page)
// within 0 .. 10,000 Hz, where every band edge derived from it stays a
// frequency: a file value far beyond it gave edges past any bin.
float highs_offset_hz(const ClipperValues& s) {
    const float h = s.loud_highs_gap_protection_highs_offset;
    // NaN and infinity give 2,600, and finite values are held to 0 .. 10,000. The upper bound
    // keeps 10,000 - h, the smallest of the edges subtracted from a constant in ComputeEdges, from
    // going negative.
    return std::isfinite(h) ? std::clamp(h, 0.0f, 10000.0f) : 2600.0f;
}
}  // namespace

void Clip2ChStage::ComputeEdges(const ClipCall& call) {
    (void)call;
    const ClipperValues& s = params_.settings;
    const float h = highs_offset_hz(s);
    float* e = plan.band_edges;
    // Edges 0 to 5 form three pairs whose sums stay fixed while h moves: 10,000, 15,000 and
    // 15,000. For h = 2,600 they are 2,600 and 7,400, 3,900 and 11,100, 5,200 and 9,800. Edge 7
    // carries h itself, and edge 6 depends on the branch that calls this.
    auto modern = [&](float e6) {
        e[0] = h;
        e[1] = 10000.0f - h;
        e[2] = h + 1300.0f;
        e[3] = 13700.0f - h;
        e[4] = h + 2600.0f;
        e[5] = 12400.0f - h;
        e[6] = e6;
        e[7] = h;
    };
    // Legacy mode 0 fixes the method, the mirror choice and the flag and ignores their settings.
    // In the other modes the settings decide, and the fixed edges of the older layout are used
    // when the method is 0 or when the legacy priority is switched on.
    if (s.bass_clipping_delay_legacy_mode == 0) {
        modern(0.0f);
        plan.legacy_flag = false;
        plan.edge_method = 2;
        plan.mirror_trick = true;
    } else {
        plan.edge_method = s.clipper_new_highs_gap_protection_method;
        plan.mirror_trick = s.new_clip_method_mirror_drel != 0;
        const bool legacy_on = s.loud_highs_gap_protection_high_frequency_priority_legacy_on != 0;
        if (plan.edge_method == 0 || legacy_on) {
            plan.legacy_flag = plan.edge_method == 0 ? true : legacy_on;
            e[0] = 5800.0f;
            e[1] = 5400.0f;
            e[2] = e[3] = e[4] = e[5] = 7000.0f;
            e[6] = 0.0f;
            e[7] = h;
        } else {
            plan.legacy_flag = false;
            modern(650.0f);
        }
    }
    // Gives 7 with the 20-repetition filter and 8 without it. FillFilterParams derives the
    // clipper's reps_shift by the same expression, so the two have to change together.
    plan.window_shift = 8 - (s.clipper_filter_n7_reps20 ? 1 : 0);
    stereo_done = false;
}

// Copies settings and plan into one clipper. The plan must already hold the edges, the gap mode
// and the composite choice, so ComputeEdges, PlanHighsGap and PlanComposite come first.
// ApplyCallOverrides stands last because it overwrites fields that the earlier steps fill.
void Clip2ChStage::FillParams(ChannelClipper* c, int32_t index, const ClipCall& call, bool run_as_limiter) {
    const ClipperValues& s = params_.settings;
    // The levels are lowered only when a two-channel request lets the per-channel road run first
    // and the joint clipper after it. A reduction of 0.1 gives a factor of 0.9 on the midbass and
    // deep bass clip levels, the never-raise-above level and the bass delay's maximum level.
    // Otherwise the factor is 1.
    const bool scale = params_.two_channel_request && !plan.composite_low;
    const ParamFill f{s, call, index, s.bass_clipping_delay_legacy_mode, scale ? 1.0f - params_.clip_level_reduction : 1.0f,
                      run_as_limiter};
    FillGeneralParams(c, f);
    FillBassParams(c, f);
    FillHighsParams(c, f);
    FillPrelimiterParams(c, f);
    FillFilterParams(c, f);
    FillGapProtectionParams(c, f);
    FillImdParams(c, f);
    ApplyCallOverrides(c, f);
}

// The block, the channel, the quality and the general distortion allowances.
void Clip2ChStage::FillGeneralParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->midbass_clip_level = s.loudness_abdp_midbass_clipping_level * f.k;
    c->block_desc = f.call.block;
    c->channel_index = f.index;
    c->legacy_mode = f.legacy;
    c->legacy_off = f.legacy == 1 ? true : !s.highs_fixed_flag_a;
    c->high_start_pass = params_.high_start_pass;
    // The quality comes from one of three settings: without a two-channel request the ordinary
    // one, with it one of two composite values, picked by the mirror choice that ComputeEdges
    // made.
    c->clip_quality = params_.two_channel_request
                          ? (plan.mirror_trick ? s.clipper_quality_composite_drel : s.clipper_quality_composite)
                          : s.clipper_quality;
    c->limit_dc = params_.limit_dc;
    c->reflection_strength = s.loudness_reflection_strength;
    c->small_overlap_lq = s.clipper_small_overlap_lq_mode;
    c->oversample_lq = s.clipper_oversample_lq_mode;
    c->allow_more_distortion = s.loudness_allow_more_distortion;
    c->dirty_bass_protection = s.loudness_dirty_bass_protection;
    c->allow_more_distortion_highs = s.main_loudness_allow_more_distortion_highs;
    c->disable_distortion_on_tones = s.disable_distortion_on_tones;
    c->disable_distortion_on_little_highs = s.disable_distortion_on_little_highs;
}

// The bass clipping: levels, stop frequencies, tone measures, bass shape and delay.
void Clip2ChStage::FillBassParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->bass_clip_enabled = s.bass_clip_enabled;
    c->deep_bass_clip_level = s.loudness_clipat * f.k;
    c->stage1_lowbass_on = s.stage1_clipper_lowbass_on;
    c->stage1_stopfreq_1 = s.stage1_clipper_lowbass_static_clip_stopfreq_1;
    c->stage1_stopfreq_2 = s.stage1_clipper_lowbass_static_clip_stopfreq_2;
    c->stage1_clip_level = s.stage1_lowbass_clip_level;
    c->stage1_strict_reps = s.stage1_clipper_bass_strict_clipping_reps;
    c->stage1_bol = s.stage1_bol;
    c->stage3_lowbass_on = s.stage3_clipper_lowbass_on;
    c->stage3_stopfreq_1 = s.stage3_clipper_lowbass_static_clip_stopfreq_1;
    c->stage3_stopfreq_2 = s.stage3_clipper_lowbass_static_clip_stopfreq_2;
    c->stage3_clip_level = s.stage3_lowbass_clip_level;
    c->stage3_strict_reps = s.stage3_clipper_bass_strict_clipping_reps;
    c->static_clip_stopfreq_1 = s.clipper_lowbass_static_clip_stopfreq_1;
    c->static_clip_stopfreq_2 = s.clipper_lowbass_static_clip_stopfreq_2;
    c->pair_step_on = s.bass_fixed_flag;
    c->strict_never_raise_above = s.loudness_strict_never_raise_above * f.k;
    c->tone_measure_a = s.bass_fixed_a;
    c->measure_low_weight = s.clipper_bass_nonconstant_tone_sensitivity;
    c->measure_high_weight = s.clipper_bass_nonconstant_tone_sensitivity_highs;
    c->chunk_depth = s.sensitivity_fixed_a;
    c->tone_measure_b = s.sensitivity_fixed_b;
    c->smoothe_peak_detection_steepness = s.clipper_smoothe_peak_detection_steepness;
    c->allowed_highs_distortion = s.clipper_bass_allowed_highs_distortion;
    c->allowed_highs_distortion_tone_threshold = s.clipper_bass_allowed_highs_distortion_add_tone_threshold;
    c->reduce_asymmetric_bass = s.clipper_reduce_asymmetric_bass;
    // Legacy mode 0 forces the smooth slope on whatever the setting says, just as PrepareClippers
    // forces legacy_855_bass_clipper on in that mode.
    c->smooth_slope = f.legacy == 0 ? true : s.bass_clipping_smooth_slope != 0;
    c->bassshape_strength = s.clipper_bassshape_strength;
    c->bassshape_maxharmfreq = s.clipper_bassshape_maxharmfreq;
    c->bassshape_badness = s.clipper_bassshape_badness;
    c->bass_clipping_delay = s.bass_clipping_delay;
    c->bass_clipping_delay_maxlevel = s.bass_clipping_delay_maxlevel * f.k;
    c->bass_clipping_delay_response_speed = s.bass_clipping_delay_response_speed;
    c->bass_clipping_delay_strength = s.bass_clipping_delay_strength;
    c->two_channel_request = params_.two_channel_request;
    c->bass_strict_reps = s.clipper_bass_strict_clipping_reps;
}

// The highs and mids: clip levels, gap mode, sparkling highs, priorities, time spread and airy highs.
void Clip2ChStage::FillHighsParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->gap_protection_mode = plan.gap_mode;
    c->gap_full_quality = params_.gap_full_quality;
    c->highs_clip_level = s.loudness_abdp_highs_clipping_level;
    c->upsampled_highs_clipping = s.clipper_upsampled_highs_clipping;
    c->mids_clip_level = s.loudness_abdp_mids_clipping_level;
    c->tone_purity_vs_punch = s.tone_purity_vs_punch;
    c->big_filter_highs_distortion = s.big_filter_highs_distortion;
    c->small_filter_minimum_spread = s.small_filter_minimum_spread;
    c->sparkling_highs_on = f.run_as_limiter ? false : s.sparkling_highs_on != 0;
    c->sparkling_highs_multiplier = f.run_as_limiter ? 0.0f : s.sparkling_highs_multiplier;
    c->highs_protection_reps = s.clipper_highs_protection_reps;
    c->mids_strict_reps = s.clipper_mids_strict_clipping_reps;
    c->highs_priority = s.clipper_highs_priority;
    c->highs_priority_threshold = f.legacy == 1 ? 0.0f : s.clipper_highs_priority_reduction_threshold;
    c->time_spread_and_airy[0] = s.clipper_max_audio_time_spread_short;
    c->time_spread_and_airy[1] = s.clipper_max_audio_time_spread_medium;
    c->time_spread_and_airy[2] = s.clipper_hiss_local_distortion_multiplier;
    c->time_spread_and_airy[3] = s.clipper_hiss_longterm_distortion_multiplier;
    c->airy_highs_tone_sensitivity = s.clipper_hiss_local_distortion_multiplier_beepsens;
    c->airy_highs_safety_limiter = s.clipper_hiss_safety_limiter;
}

// The pre-limiter, the clamps, the follow-up and the controlled distortion.
void Clip2ChStage::FillPrelimiterParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->prelimiter_on = s.loudness_pre_limiter_on && !f.run_as_limiter;
    c->prelimiter_bands = s.loudness_pre_limiter_bands;
    c->prelimiter_level_clip = s.loudness_pre_limiter_level_clip;
    // The threshold is stored as a level, not as a ratio: a clip level of 0.8 with a threshold
    // setting of 0.5 gives 0.4. Changing the level setting therefore moves the threshold along
    // with it.
    c->prelimiter_clip_threshold = s.loudness_pre_limiter_level_clip * s.loudness_pre_limiter_level_clip_threshold;
    c->prelimiter_smother = s.loudness_pre_limiter_smother;
    c->prelimiter_after_abdp = s.loudness_pre_limiter_after_abdp;
    c->prelimiter_hear = s.loudness_pre_limiter_hear;
    c->prelimiter_diff = s.loudness_pre_limiter_diff;
    c->keep_input = s.bass_clip_diff;
    c->prelimiter_tones_only = s.loudness_pre_limiter_tones_only;
    c->prelimiter_tones_only_threshold = s.loudness_pre_limiter_tones_only_threshold;
    // Channel 1 can be taken out of the clamp pair by itself: clamp_second_off gives it 1.0 for
    // both bounds while channel 0 keeps the call's values.
    const bool forced_unity = f.index == 1 && params_.clamp_second_off;
    c->clamp_upper = forced_unity ? 1.0f : params_.clamp_upper;
    c->clamp_lower = forced_unity ? 1.0f : params_.clamp_lower;
    // The follow-up factor is never below 1, and exactly 1 when bass clipping is off: a setting of
    // 0.7 becomes 1.0, and 1.4 stays 1.4 only with bass clipping on.
    c->sloppy_followup = s.bass_clip_enabled ? std::max(s.loudness_sloppy_followup_distortion, 1.0f) : 1.0f;
    c->protect_voice_vibrations = s.clipper_protect_voice_vibrations;
    c->controlled_distortion = s.controlled_distortion && !f.run_as_limiter;
    c->controlled_distortion_sensitivity = s.controlled_distortion_sensitivity;
    c->controlled_distortion_threshold = s.controlled_distortion_threshold;
    c->controlled_distortion_curve = distortion_curve;
}

// The filters: small filter, repetitions, top cut, even harmonics and the block's weight buffers.
void Clip2ChStage::FillFilterParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->direct_short = params_.direct_short;
    c->smallfilter = s.clipper_smallfilter;
    c->n7_reps20 = s.clipper_filter_n7_reps20;
    c->filter_reps = s.clipper_filter_n7_reps20 ? 20 : 2;
    c->top_cut_on = params_.top_cut_on;
    c->top_cut_hz = static_cast<int32_t>(params_.top_cut_hz);
    c->even_harmonics_on = s.clipper_even_harmonics_on;
    c->even_upto_start = s.clipper_even_upto_start;
    c->even_upto_end = s.clipper_even_upto_end;
    c->even_multiply = s.clipper_even_multiply;
    c->even_limit = s.clipper_even_limit;
    // The mask is the single bit at the shift's position: 256 for a shift of 8 and 128 for a shift
    // of 7. It is computed from the field just written, so the two cannot drift apart.
    c->reps_shift = 8 - (s.clipper_filter_n7_reps20 ? 1 : 0);
    c->reps_mask = 1 << c->reps_shift;
    // The weight buffers are borrowed from the block's record. With no block or no record the
    // pointers are set to null rather than left alone, so a clipper does not keep pointers from an
    // earlier block.
    ClipBufferRecord* buffers = f.call.block ? f.call.block->buffers : nullptr;
    c->env_buf = buffers ? buffers->env_buf : nullptr;
    c->overlap_weight = buffers ? buffers->overlap_weight : nullptr;
    c->chunk_weight = buffers ? buffers->chunk_weight : nullptr;
    c->group_out_weight = buffers ? buffers->group_out_weight : nullptr;
}

// The highs and bass gap protection and the band edges of the plan.
void Clip2ChStage::FillGapProtectionParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->smoothe_highs_early = f.legacy != 0 ? s.clipper_smoothe_highs_early != 0 : false;
    c->highs_gap_stages = f.run_as_limiter ? 0 : plan.gap_stages;
    c->bass_gap_on = s.clipper_new_bass_gap_protection_on && f.legacy != 0;
    // Reads highs_gap_stages as set just above, so the order of these lines matters. With 4 highs
    // stages, 2 separate bass stages and a total setting of 5, the separate count is min(2, 4) = 2
    // and the total is min(4 + 2, 5) = 5.
    c->bass_gap_separate_stages =
        std::min(s.clipper_new_bass_gap_protection_separate_stages, c->highs_gap_stages);
    c->bass_gap_total_stages = std::min(c->highs_gap_stages + s.clipper_new_bass_gap_protection_separate_stages,
                                        s.clipper_new_bass_gap_protection_total_stages);
    c->bass_gap_freq = s.clipper_new_bass_gap_protection_bassfreq;
    c->highs_gap_threshold = s.new_highs_gap_protection_threshold;
    c->prefilter_mode = s.clipper_new_highs_gap_protection_prefilter_on ? 1 : 0;
    c->prefilter_strength = s.clipper_new_highs_gap_protection_prefilter_strength;
    c->preclip_on = s.clipper_new_highs_gap_protection_preclip_on;
    c->preclip_level = s.clipper_new_highs_gap_protection_preclip_level;
    c->highs_gap_method = plan.edge_method;
    c->high_band_split = s.gap_fixed_flag;
    c->highs_frequency_priority = s.loud_highs_gap_protection_high_frequency_priority;
    c->highs_priority_legacy = plan.legacy_flag;
    std::copy(plan.band_edges, plan.band_edges + 8, c->band_limits_hz);
}

// The bass and mids intermodulation reduction and the remaining shapes.
void Clip2ChStage::FillImdParams(ChannelClipper* c, const ParamFill& f) {
    const ClipperValues& s = f.s;
    c->bass_killer_legacy = s.clipper_bass_high_imd_reduction_legacy;
    c->bass_killer_strength = s.clipper_bass_high_imd_reduction_strength;
    // The legacy form of the bass reduction works without a threshold, without the mids reduction
    // and without the subtract pair, so all of these are set to 0 here. The mids threshold and
    // start frequency are still copied, but their strength is then 0.
    c->bass_killer_threshold = c->bass_killer_legacy ? 0.0f : s.clipper_bass_high_imd_reduction_threshold;
    c->bass_killer_start_hz = s.clipper_bass_high_imd_reduction_start;
    c->mids_killer_strength = c->bass_killer_legacy ? 0.0f : s.clipper_bass_mids_imd_reduction_strength;
    c->mids_killer_threshold = s.clipper_bass_mids_imd_reduction_threshold;
    c->mids_killer_start_hz = s.clipper_bass_mids_imd_reduction_start;
    c->bass_killer_subtract[0] = c->bass_killer_legacy ? 0.0f : s.imd_fixed_a;
    c->bass_killer_subtract[1] = c->bass_killer_legacy ? 0.0f : s.imd_fixed_b;
    c->composite_flag = plan.composite_any ? 1 : 0;
    // A value at or above the off constant means no asymptotic clipping and is passed on as 0. A
    // NaN fails the comparison and gives 0 as well.
    c->asymptotic_clip_level = s.asymptotic_clipper < ClipperValues::kAsymptoticClipperOff ? s.asymptotic_clipper : 0.0f;
    c->segment_mode = (plan.edge_method != 0 && f.legacy != 1) ? s.lossy_fixed : 0;
    c->smoothe_mids_width = s.clipper_smoothe_mids_width;
    c->sand_filter_width = s.controlled_distortion_sand_filter_width;
    c->sand_filter_threshold = s.controlled_distortion_sand_filter_threshold;
}

// A direct short call clips plainly; a call run as a limiter drops the
// distortion allowances.
void Clip2ChStage::ApplyCallOverrides(ChannelClipper* c, const ParamFill& f) {
    // A direct short call wins over a limiter run when both apply, since only one of the branches
    // is taken. Fields that PrepareClippers sets after FillParams, such as prioritize_mids and the
    // bass steps, are not reached from here.
    if (params_.direct_short) {
        c->clip_quality = 0;
        c->limit_dc = false;
        c->reflection_strength = 0.0f;
        c->small_overlap_lq = true;
        c->oversample_lq = true;
        c->allow_more_distortion = 0.0f;
        c->allow_more_distortion_highs = 0.0f;
        c->disable_distortion_on_tones = false;
        c->disable_distortion_on_little_highs = false;
        c->bass_clip_enabled = false;
        c->bassshape_strength = 0.0f;
        c->bassshape_badness = 0.0f;
        for (float& v : c->time_spread_and_airy) v = 0.0f;
        c->airy_highs_tone_sensitivity = 0.0f;
        c->airy_highs_safety_limiter = 0.0f;
        c->gap_protection_mode = 0;
        c->gap_full_quality = false;
        c->two_channel_request = false;
        c->protect_voice_vibrations = false;
        c->controlled_distortion = false;
        c->smallfilter = false;
        c->sloppy_followup = 1.0f;
        // UnreachedLevel uses the same 0.98 as kDirectShortClamp when it works out which blocks a
        // direct short pass leaves alone. The two values must be changed together, or blocks could
        // be handed through that the clamp would have touched.
        c->clamp_upper = c->clamp_lower = 0.98f;
    } else if (f.run_as_limiter) {
        c->dirty_bass_protection = 0.0f;
        c->allow_more_distortion_highs = 0.0f;
        c->disable_distortion_on_tones = false;
        c->disable_distortion_on_little_highs = false;
        for (float& v : c->time_spread_and_airy) v = 0.0f;
        c->airy_highs_tone_sensitivity = 0.0f;
        c->airy_highs_safety_limiter = 0.0f;
        c->controlled_distortion = false;
        c->sloppy_followup = 1.0f;
    }
}

// Trades quality for work as stereo_mode rises, and only ever lowers counts. A quality of 12
// becomes 10, 6, 5, 3 and 2 in modes 1, 2, 3, 4 and 5, while a quality of 1 stays 1 in all of
// them. It has to run after PrepareClippers has written new_900_bass_steps, which it caps too.
void Clip2ChStage::ApplyCaps(ChannelClipper* c) {
    const int32_t m = params_.stereo_mode;
    auto cap1 = [](int32_t& v) { v = std::min(v, 1); };
    if (m > 3) {
        c->clip_quality = std::min(c->clip_quality, m == 4 ? 3 : 2);
        c->oversample_lq = true;
        cap1(c->stage1_strict_reps);
        cap1(c->stage3_strict_reps);
        cap1(c->bass_strict_reps);
        cap1(c->mids_strict_reps);
        cap1(c->new_900_bass_steps);
        c->upsampled_highs_clipping = false;
        c->highs_gap_stages = std::min(c->highs_gap_stages, 3);
        // With the separate bass stages gone, the total can be no more than the highs stages. The
        // highs count is capped to 3 first so that this minimum uses the lowered number: 6 highs
        // and 8 total stages become 3 and 3.
        c->bass_gap_separate_stages = 0;
        c->bass_gap_total_stages = std::min(c->bass_gap_total_stages, c->highs_gap_stages);
    } else if (m == 3) {
        c->clip_quality = std::min(c->clip_quality, 5);
        c->oversample_lq = true;
        cap1(c->stage1_strict_reps);
        cap1(c->stage3_strict_reps);
        cap1(c->bass_strict_reps);
        cap1(c->mids_strict_reps);
        cap1(c->new_900_bass_steps);
        c->upsampled_highs_clipping = false;
        c->highs_gap_stages = std::min(c->highs_gap_stages, 5);
    } else if (m == 2) {
        c->clip_quality = std::min(c->clip_quality, 6);
    } else if (m == 1) {
        c->clip_quality = std::min(c->clip_quality, 10);
    }
}

// Fills the joint clipper partly from the settings and partly from channel 0's clipper. The second
// part carries values already scaled, overridden and capped, so this has to run after
// PrepareClippers. It is called from RunTwoChannelRoad, after the per-channel road, and so only
// for blocks that take the joint road.
void Clip2ChStage::FillStereoParams(const ClipCall& call) {
    Clip2Ch* x = clip2ch;
    const ClipperValues& s = params_.settings;
    const ChannelClipper* c0 = channel_clipper[0];
    x->channel_thread_on = params_.threaded;
    x->midbass_product = c0->midbass_clip_level * s.loudness_abdp_midbass_clipping_level;
    x->block_desc = call.block;
    // The joint passes place their band edges by the block rate (it stayed 0 before).
    if (call.block && call.block->sample_rate > 0.0f) x->rate = call.block->sample_rate;
    FillStereoBassParams(x, s);
    FillStereoHighsParams(x, s, c0);
    ClipBufferRecord* buffers = call.block ? call.block->buffers : nullptr;
    x->stereo_env = buffers ? buffers->env_buf : nullptr;
    x->env_buf = buffers ? buffers->env_own : nullptr;
    x->chunk_weight = buffers ? buffers->chunk_weight : nullptr;
    x->aux_weight = buffers ? buffers->aux_weight : nullptr;
    FillStereoPrelimiterParams(x, s, c0);
    FillStereoGapParams(x, s, c0);
    FillStereoImdParams(x, s, c0);
    // While the difference limiter is on, -1 takes the place of the setting, so the joint clipper
    // sees a count that does not come from the user's value.
    x->upsample_reps = params_.difference_limit_on ? -1 : s.clipper_quality_composite_drel_reps_upsampled;
    x->prioritize_mids = s.clipper_prioritize_mids;
    x->emphasis_curve = c0->emphasis_curve;
    x->stereo_mode = params_.stereo_mode;
    // The joint clipper gets the two channel clippers themselves, not copies. They remain owned by
    // this stage and have to outlive the joint clipper's use of them.
    x->channel_clipper[0] = channel_clipper[0];
    x->channel_clipper[1] = channel_clipper[1];
    ApplyStereoCaps(x);
}

// The two-channel clipper's bass clipping: legacy mode, DC, reflection and the stage levels.
void Clip2ChStage::FillStereoBassParams(Clip2Ch* x, const ClipperValues& s) {
    x->legacy_mode = s.bass_clipping_delay_legacy_mode;
    x->limit_dc = params_.limit_dc;
    x->reflection_strength = s.loudness_reflection_strength;
    x->bass_clip_enabled = s.bass_clip_enabled;
    x->stage1_lowbass_on = s.stage1_clipper_lowbass_on;
    x->stage1_stopfreq_1 = s.stage1_clipper_lowbass_static_clip_stopfreq_1;
    x->stage1_stopfreq_2 = s.stage1_clipper_lowbass_static_clip_stopfreq_2;
    x->stage1_clip_level = s.stage1_lowbass_clip_level;
    x->stage1_strict_reps = s.stage1_clipper_bass_strict_clipping_reps;
    x->stage1_bol = s.stage1_bol;
    x->stage3_lowbass_on = s.stage3_clipper_lowbass_on;
    x->stage3_stopfreq_1 = s.stage3_clipper_lowbass_static_clip_stopfreq_1;
    x->stage3_stopfreq_2 = s.stage3_clipper_lowbass_static_clip_stopfreq_2;
    x->stage3_clip_level = s.stage3_lowbass_clip_level;
    x->stage3_strict_reps = s.stage3_clipper_bass_strict_clipping_reps;
    x->static_clip_stopfreq_1 = s.clipper_lowbass_static_clip_stopfreq_1;
    x->static_clip_stopfreq_2 = s.clipper_lowbass_static_clip_stopfreq_2;
    x->pair_step_on = s.bass_fixed_flag;
    x->smoothe_mids_width = s.clipper_smoothe_mids_width;
}

// The highs and mids: gap mode, clip levels, the plan's composite choice and the repetitions.
void Clip2ChStage::FillStereoHighsParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0) {
    x->gap_protection_mode = plan.gap_mode;
    x->gap_full_quality = params_.gap_full_quality;
    x->highs_clip_level = s.loudness_abdp_highs_clipping_level;
    x->mids_band_low_hz = c0->mids_band_low_hz;
    x->mids_band_high_hz = c0->mids_band_high_hz;
    x->upsampled_highs_clipping = s.clipper_upsampled_highs_clipping;
    x->mids_clip_level = s.loudness_abdp_mids_clipping_level;
    x->stereo_call = true;
    x->analyse_here = plan.composite_low;
    x->composite_any = plan.composite_any;
    x->bass_strict_reps = s.clipper_bass_strict_clipping_reps;
    x->highs_protection_reps = s.clipper_highs_protection_reps;
    x->mids_strict_reps = s.clipper_mids_strict_clipping_reps;
}

// The pre-limiter as channel 0's clipper has it, with the record's flags.
void Clip2ChStage::FillStereoPrelimiterParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0) {
    x->prelimiter_on = c0->prelimiter_on;
    x->prelimiter_bands = c0->prelimiter_bands;
    x->prelimiter_level_clip = c0->prelimiter_level_clip;
    x->prelimiter_clip_threshold = c0->prelimiter_clip_threshold;
    x->prelimiter_flags[0] = s.loudness_pre_limiter_after_abdp;
    x->prelimiter_flags[1] = s.loudness_pre_limiter_hear;
    x->prelimiter_flags[2] = s.loudness_pre_limiter_diff;
    x->prelimiter_flags[3] = s.bass_clip_diff;
    x->smooth_slope = c0->smooth_slope;
    x->protect_voice_vibrations = s.clipper_protect_voice_vibrations;
}

// The highs and bass gap protection as channel 0's clipper has it, and the plan's band edges.
void Clip2ChStage::FillStereoGapParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0) {
    x->highs_gap_stages = c0->highs_gap_stages;
    x->bass_gap_separate_stages = c0->bass_gap_separate_stages;
    x->bass_gap_total_stages = c0->bass_gap_total_stages;
    x->bass_gap_freq = c0->bass_gap_freq;
    x->highs_gap_threshold = c0->highs_gap_threshold;
    x->prefilter_mode = c0->prefilter_mode;
    x->prefilter_strength = c0->prefilter_strength;
    x->preclip_on = c0->preclip_on;
    x->preclip_level = c0->preclip_level;
    // Copies seven edges, while a channel clipper takes all eight; the last one, h itself, does
    // not go to the joint clipper.
    std::copy(plan.band_edges, plan.band_edges + 7, x->band_limits_hz);
    x->highs_gap_method = plan.edge_method;
    x->high_band_split = s.gap_fixed_flag;
    x->highs_frequency_priority = s.loud_highs_gap_protection_high_frequency_priority;
    x->mirror_trick = plan.mirror_trick;
    // The mask pass reads the same switch for its measurement schedule (form A when set).
    if (x->vardek) x->vardek->use_pass_level_table = plan.mirror_trick ? 1 : 0;
}

// The bass and mids intermodulation reduction as channel 0's clipper has it, and the even harmonics.
void Clip2ChStage::FillStereoImdParams(Clip2Ch* x, const ClipperValues& s, const ChannelClipper* c0) {
    x->bass_killer_legacy = c0->bass_killer_legacy;
    x->bass_killer[0] = c0->bass_killer_strength;
    x->bass_killer[1] = c0->bass_killer_threshold;
    x->bass_killer[2] = c0->bass_killer_start_hz;
    x->bass_killer[3] = c0->mids_killer_strength;
    x->bass_killer[4] = c0->mids_killer_threshold;
    x->mids_killer_start_hz = c0->mids_killer_start_hz;
    x->bass_killer_subtract[0] = c0->bass_killer_subtract[0];
    x->bass_killer_subtract[1] = c0->bass_killer_subtract[1];
    x->even_harmonics_on = s.clipper_even_harmonics_on;
    x->even_upto_end = s.clipper_even_upto_end;
}

// The stereo_mode quality caps of the two-channel clipper.
void Clip2ChStage::ApplyStereoCaps(Clip2Ch* x) const {
    // The strict repetition counts and the upsampling switch come straight from the settings, so
    // the caps applied to channel 0's clipper do not reach them and have to be applied again here.
    // The gap stages come from channel 0 already capped, and taking the minimum once more leaves
    // them as they are.
    auto cap1 = [](int32_t& v) { v = std::min(v, 1); };
    if (params_.stereo_mode > 3) {
        x->bass_gap_separate_stages = 0;
        x->highs_gap_stages = std::min(x->highs_gap_stages, 3);
        x->bass_gap_total_stages = std::min(x->bass_gap_total_stages, x->highs_gap_stages);
        // The step down from method 2 to method 1 is made for the joint clipper alone; ApplyCaps
        // leaves the channel clippers' method as planned.
        if (x->highs_gap_method == 2) x->highs_gap_method = 1;
        x->upsampled_highs_clipping = false;
        cap1(x->stage1_strict_reps);
        cap1(x->stage3_strict_reps);
        cap1(x->bass_strict_reps);
        cap1(x->mids_strict_reps);
    } else if (params_.stereo_mode == 3) {
        x->upsampled_highs_clipping = false;
        cap1(x->stage1_strict_reps);
        cap1(x->stage3_strict_reps);
        cap1(x->bass_strict_reps);
        cap1(x->mids_strict_reps);
        x->highs_gap_stages = std::min(x->highs_gap_stages, 5);
    }
}

// Folds one channel's results of the block into the running meters. The first call after
// ResetMeters overwrites the level minimum and the raised maximum; later calls keep the lower and
// the higher value. After clip levels of 0.8 and 0.9 the minimum reads 0.8. The counters rise once
// per channel, so a two-channel block adds 2.
void Clip2ChStage::UpdateMeters(int32_t c) {
    const ChannelClipper* k = channel_clipper[c];
    block_gain_last[c] = k->block_gain;
    if (meter_restart[c]) {
        clip_level_min[c] = k->last_clip_level;
        raised_level_max[c] = k->last_raised_level;
    } else {
        clip_level_min[c] = std::min(clip_level_min[c], k->last_clip_level);
        raised_level_max[c] = std::max(raised_level_max[c], k->last_raised_level);
    }
    meter_floor_min[c] = std::min(meter_floor_min[c], k->meter_floor);
    meter_restart[c] = false;
    meter.Note(c, k->last_clip_level, k->last_raised_level, 1.0f);
    raised_meter.Note(c, k->last_raised_level, k->last_raised_level);
    meter_count_a++;
    meter_count_b++;
}

// Both forms read a sample before they write the same position, so dst may be the same memory as
// src; an in-place block relies on this. Exactly 400,000 does not pass: 399,999 stays and 400,000
// becomes 0. The scalar loop finishes what the groups of four leave, or does everything when they
// are not used.
void Clip2ChStage::GuardedCopy(float* dst, const float* src, int32_t n) {
    int32_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (use_optimized_kernels()) {
        // The same test four lanes at a time (a NaN fails both compares).
        using S = Simd4Native;
        const S::V hi = S::set1(kOutputGuard), lo = S::set1(-kOutputGuard), zero = S::set1(0.0f);
        for (; i + 4 <= n; i += 4) {
            const S::V v = S::loadu(src + i);
            // The comparisons give one mask per lane, so they are joined with a bitwise and, and
            // the selection is made lane by lane: one bad sample is zeroed without touching its
            // three neighbours.
            S::storeu(dst + i, ((v > lo) & (v < hi)) ? v : zero);
        }
    }
#endif
    for (; i < n; i++) {
        const float v = src[i];
        dst[i] = (v > -kOutputGuard && v < kOutputGuard) ? v : 0.0f;
    }
}

// Marks the block as refused and hands the input on through the range guard, so the output holds
// the unclipped signal rather than old memory. With a pointer missing or an order out of range the
// size cannot be relied on, and the output is left untouched. At most two channels are copied.
void Clip2ChStage::Refuse(const ClipCall& call) {
    plan.refused = true;
    if (!call.block || !call.input || !call.output) return;
    const int32_t order = call.block->order;
    if (order < kMinOrder || order > kClipMaxOrder) return;
    const int32_t n = 1 << order;
    for (int32_t c = 0; c < std::min(call.channel_count, 2); c++) {
        GuardedCopy(call.output + kBlockChannelStride * c, call.input + kBlockChannelStride * c, n);
    }
}

// Claims all the sets or none. If the third of four claims fails, the two already taken are
// released and their entries set to null before false is returned, so the caller has nothing of
// this group to give back. plan.claims and plan.releases stay in balance on that path too.
bool Clip2ChStage::ClaimAll(ScratchPool* pool, float** sets, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        sets[i] = claim_ss(pool);
        if (!sets[i]) {
            ReleaseAll(pool, sets, i);
            return false;
        }
        plan.claims++;
    }
    return true;
}

// Entries are set to null as they are released and null entries are skipped, so releasing the same
// array again does nothing.
void Clip2ChStage::ReleaseAll(ScratchPool* pool, float** sets, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        if (!sets[i]) continue;
        release_ss(pool, sets[i]);
        sets[i] = nullptr;
        plan.releases++;
    }
}

void Clip2ChStage::DifferenceLimiter(const ClipCall& call) {
    // The limiter works on its own scratch set (difference_limiter.cpp);
    // without one it is skipped.
    if (clip_difference::Run(*this, call)) {
        plan.claims++;
        plan.releases++;
    }
}

// ---------------------------------------------------------------------------
// Controlled-distortion curve

namespace {
// The curve's inputs and its 256 points as bits: a NaN compares equal to
// itself here, so a NaN parameter (which the curve's own check counts as a
// change on every call) rebuilds the table once, not on every block.
void curve_signature(const ResponseCurve& curve, uint32_t* out) {
    const CurveParams& p = *curve.params;
    int32_t k = 0;
    // Copies the bits rather than converting the value. Two zeros of opposite sign therefore count
    // as different, which costs one needless rebuild and nothing more.
    auto put = [&](float v) { std::memcpy(&out[k++], &v, sizeof v); };
    out[k++] = static_cast<uint32_t>(p.enabled);
    out[k++] = p.mode;
    for (float v : p.gain) put(v);
    for (float v : p.freq) put(v);
    for (float v : p.width) put(v);
    put(p.extra);
    put(curve.clamp_floor);
    put(curve.extra_key);
    out[k++] = static_cast<uint32_t>(curve.lookup_points);
    out[k++] = static_cast<uint32_t>(curve.combine);
    // The words written here and the size of the caller's array belong together: memcmp reads the
    // whole array, so a field added above needs kCurveSignatureWords raised by the same amount.
    std::memcpy(&out[k], curve.curve, sizeof curve.curve);
}

// What the table is designed from: the points, the band parameters and the
// table stage's keys. The copy's change counter, check state and slot caches
// stay its own.
void take_curve_inputs(const ResponseCurve& from, ResponseCurve& to) {
    std::memcpy(to.curve, from.curve, sizeof to.curve);
    to.extra_key = from.extra_key;
    to.lookup_points = from.lookup_points;
    to.clamp_floor = from.clamp_floor;
    to.combine = from.combine;
    // The copy gets its own parameters and is pointed at them; without the second assignment its
    // check would go on reading whatever record it pointed to before.
    to.own_params = *from.params;
    to.params = &to.own_params;
}
}  // namespace

// Returns true only when the table has been rewritten, which PrepareClippers passes on to the
// clippers as a changed curve. Two gates save work: the first compares the inputs, rate and size
// and is meant for the usual block; the second compares the change word after the copy has been
// checked.
bool Clip2ChStage::UpdateDistortionCurve(const ClipCall& call, float sample_rate, int32_t n) {
    if (!params_.distortion_curve) return false;
    const DistortionControl& source = *params_.distortion_curve;
    uint32_t now[kCurveSignatureWords];
    curve_signature(source, now);
    const bool same_inputs = std::memcmp(now, curve_inputs, sizeof now) == 0;
    if (same_inputs && sample_rate == last_curve_rate && n == last_curve_size) return false;
    std::memcpy(curve_inputs, now, sizeof now);
    // The record is only read: its inputs go into the stage's copy, whose
    // check recomputes the curve when the band parameters changed.
    ResponseCurve& curve = curve_copy_;
    take_curve_inputs(source, curve);
    curve.CheckParams();
    // The change word: the record's counter (the pages raise it with a new
    // curve or lower limit) beside the copy's (raised by a recomputation).
    const int64_t version = static_cast<int64_t>((uint64_t{source.version} << 32) | curve.version);
    if (sample_rate == last_curve_rate && version == last_curve_version && n == last_curve_size) return false;
    last_curve_rate = sample_rate;
    last_curve_size = n;
    last_curve_version = version;
    const int32_t cache_slot = std::clamp(CurveCacheSlot(params_.limiter_allowed, params_.slot), 0, kCurveSlots - 1);
    curve.UpdateC(n, distortion_curve, 1, cache_slot, 1, sample_rate);
    // Turns each decibel value into the gain above unity, over the bins 0 to n/2. 0 dB gives 0, 6
    // dB gives about 1.995 - 1 = 0.995, and a negative value gives 0 instead of a negative amount.
    for (int32_t i = 0; i <= n / 2; i++) {
        const float v = std::pow(10.0f, 0.05f * distortion_curve[i]);
        distortion_curve[i] = v < 1.0f ? 0.0f : v - 1.0f;
    }
    curve_rebuilds++;
    return true;
}

// Keeps the three uses in separate cache slots. Slots 0 to 6 map to 28 .. 34, or to 35 .. 41 when
// alt_curve_slots is 1, and a call that may run as a limiter takes 42. The caller clamps the
// result to the table's range.
int32_t Clip2ChStage::CurveCacheSlot(bool limiter_allowed, int32_t slot) const {
    if (limiter_allowed) return 42;
    return alt_curve_slots == 1 ? slot + 35 : slot + 28;
}

// ---------------------------------------------------------------------------
// Process

// The call's buffers, curve link, hand-off fields and rings for both
// clippers and the two-channel road.
void Clip2ChStage::BindCall(const ClipCall& call) {
    const FftBufferPair* pairs = call.fft_buffers;
    // Any value other than 1 selects ring 0, so the index into ring_objects stays within its two
    // entries.
    const int32_t ring_index = params_.ring_index == 1 ? 1 : 0;
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];
    if (pairs) BindBuffers(c0, &pairs[0]);
    c0->controlled_distortion_curve = distortion_curve;
    c0->handoff = params_.handoff;
    c0->handoff_thread = params_.slot;
    c0->handoff_stage = params_.wait_stage;
    c0->handoff_stage_after = params_.pass_stage;
    c0->handoff_lane = 0;
    c0->rings = c0->ring_objects[ring_index];
    if (pairs) BindBuffers(c1, &pairs[1]);
    c1->controlled_distortion_curve = distortion_curve;
    // Lane 0's hand-off state is copied to lane 1 before channel 1's clipper is given that lane. A
    // negative slot means the call takes no part in the hand-off, and nothing is copied.
    if (params_.handoff && params_.slot >= 0) params_.handoff->CopyLane(params_.slot, 0, 1);
    c1->handoff = params_.handoff;
    c1->handoff_thread = params_.slot;
    c1->handoff_stage = params_.wait_stage;
    c1->handoff_stage_after = params_.pass_stage;
    c1->handoff_lane = 1;
    c1->rings = c1->ring_objects[ring_index];
    if (clip2ch) {
        clip2ch->settings = &params_.settings;
        clip2ch->channel_thread = call.channel_jobs;
        // One above the number under which RunChannelRoad posts channel 1's job, so the joint
        // clipper's work on the same thread carries a different number.
        clip2ch->channel_job = stage_id + 1;
        if (pairs) {
            // The joint clipper shares channel 0's buffers, which works because it starts only
            // after the per-channel road has finished. Its helper work area is taken from the
            // second pair; ProcessCall clears that pointer at the end since the buffers are lent
            // for the call only.
            BindBuffers(clip2ch, &pairs[0]);
            clip2ch->channel_fft_work = pairs[1].fft_work;
        }
    }
    if (pairs) BindBuffers(&fft_, &pairs[0]);
}

// Runs the call's emphasis filter over its tables; returns it (its gain is
// the clippers' emphasis curve).
EmphasisFilter* Clip2ChStage::RunEmphasisTables(const ClipCall& call) {
    const int32_t index = params_.filter_index == 1 ? 1 : 0;
    EmphasisFilter* filter = emphasis_filter[index];
    EmphasisSettings* record = emphasis_settings[index];
    // Size, rate and emphasis mode are set before Process because the tables are made from them.
    // The null argument stands for no audio: only the tables are wanted. The gain table remains
    // inside the filter, so the pointer handed to the clippers holds good only while this filter
    // exists.
    filter->SetFftSize(call.block->order);
    filter->rate = call.block->sample_rate;
    record->emphasis = params_.emphasis_mode;
    filter->table_mode = filter->presence_table = filter->low_table = filter->limit_unity = 1;
    filter->deemphasis_on_table = params_.emphasis_flag ? 1 : 0;
    filter->Process(nullptr);
    return filter;
}

// The highs gap protection's stage count and mode.
void Clip2ChStage::PlanHighsGap() {
    const ClipperValues& s = params_.settings;
    const int32_t stages = s.clipper_new_highs_gap_protection;
    // Without full quality about half the stages run, rounded up so that a single stage is not
    // lost: 5 gives 3, 1 gives 1 and 0 stays 0.
    plan.gap_stages = params_.gap_full_quality ? stages : (stages + 1) / 2;
    const bool pre_hq = params_.gap_full_quality && s.clipper_highs_gap_protection_preemphasized_hq;
    int32_t mode;
    // Mode 0 is off, 1 plain and 2 the higher-quality form. With the always setting on, the result
    // is at least 1. Without it the protection runs only when both the setting and the call ask
    // for pre-emphasis, and reaches 2 when pre_hq holds too.
    if (s.clipper_highs_gap_protection_always) {
        if (s.clipper_highs_gap_protection_always_hq) mode = 2;
        else mode = s.clipper_highs_gap_protection_preemphasized ? 1 + (pre_hq ? 1 : 0) : 1;
    } else {
        mode = (s.clipper_highs_gap_protection_preemphasized && params_.gap_preemphasis) ? 1 + (pre_hq ? 1 : 0) : 0;
    }
    // The older gap mode is used only when no stages of the newer protection are planned; with one
    // or more stages it is forced to 0 so that the two do not both work on the block.
    plan.gap_mode = plan.gap_stages <= 0 ? mode : 0;
}

// Whether the composite (traditional) methods and the two-channel road run.
void Clip2ChStage::PlanComposite(const ClipCall& call) {
    const ClipperValues& s = params_.settings;
    // Higher stereo modes drop the composite work: above 1 nothing of it remains, and mode 1 keeps
    // only composite_any, and that only in legacy mode 0. Below that the settings decide, and
    // two_channel_now needs both the call's request and the low-frequency method.
    if (params_.stereo_mode > 1) {
        plan.composite_low = plan.composite_any = plan.two_channel_now = false;
    } else if (params_.stereo_mode == 1) {
        plan.composite_low = false;
        plan.composite_any = (s.composite_low_frequencies_traditional_method ||
                              s.composite_high_frequencies_traditional_method) &&
                             s.bass_clipping_delay_legacy_mode == 0;
        plan.two_channel_now = false;
    } else {
        plan.composite_low = s.composite_low_frequencies_traditional_method;
        plan.composite_any = s.composite_low_frequencies_traditional_method ||
                             s.composite_high_frequencies_traditional_method;
        plan.two_channel_now = params_.two_channel_request && plan.composite_low;
    }
    channel_clipper[0]->stereo_mode_copy = params_.stereo_mode;
    channel_clipper[1]->stereo_mode_copy = params_.stereo_mode;
}

// The parameter blocks, scratch slots, overrides and caps of the clippers in
// use (`both`: channel 1's is null for a one-channel loop).
void Clip2ChStage::PrepareClippers(const ClipCall& call, ChannelClipper* const (&both)[2], float* scratch_aux,
                                   const float* emphasis_curve, bool curve_rebuilt) {
    const ClipperValues& s = params_.settings;
    const int32_t legacy = s.bass_clipping_delay_legacy_mode;
    const bool run_as_limiter = plan.run_as_limiter;
    float mids_low, mids_high;
    if (s.highs_fixed_flag_b) {
        mids_low = s.highs_fixed_low_freq;
        mids_high = s.highs_fixed_high_freq;
    } else {
        // Without fixed limits the mids band follows the highs crossover: 2,600 gives 1,800 ..
        // 4,900 and 4,000 gives 3,200 .. 5,300. The upper limit does not fall below 4,900, and
        // both forms meet there at a crossover of 3,600, so it does not jump.
        const float h = highs_offset_hz(s);
        mids_low = h - 800.0f;
        mids_high = h < 3600.0f ? 4900.0f : h + 1300.0f;
    }
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* k = both[c];
        if (!k) continue;
        FillParams(k, c, call, run_as_limiter);
        k->mids_band_low_hz = mids_low;
        k->mids_band_high_hz = mids_high;
        k->input_spectrum = scratch_aux + kBlockChannelStride * c;
        // A rebuild is added to the flag and not assigned, so a change the clipper has not yet
        // dealt with survives a block in which the curve stayed the same.
        k->curve_changed = k->curve_changed || curve_rebuilt;
        // Each set holds both channels one stride apart, so the two clippers share the sets
        // without touching each other's part, even when they run at the same time. The sets must
        // have been claimed before this.
        for (int32_t i = 0; i < kClipScratchSlots; i++) *k->ScratchSlot(i) = slot_sets[i] + kBlockChannelStride * c;
        k->prioritize_mids = s.clipper_prioritize_mids && !run_as_limiter;
        k->emphasis_curve = emphasis_curve;
        k->soft_clip_mode = run_as_limiter;
        k->density_off = false;
        k->gain_measure_on = params_.gain_measure_on;
        // Without a measurement the clipper's gain would keep its last value and go on showing in
        // the meters, so it is put back to unity.
        if (!k->gain_measure_on) k->block_gain = 1.0f;
        k->limit_instead_times[0] = s.clipper_limit_instead_attack_time_ms;
        k->limit_instead_times[1] = s.clipper_limit_instead_release_time_ms;
        k->limit_instead_times[2] = s.clipper_limit_instead_bass_sensitivity;
        k->limit_instead_times[3] = s.clipper_limit_instead_bass_size_hz;
        k->limit_instead_max_relative_time = s.clipper_limit_instead_maximum_relative_time;
        k->limit_instead_smooth_to_right_time = s.clipper_limit_instead_smooth_to_right_time;
        k->limit_instead_legacy = s.clipper_limit_instead_legacy;
        k->legacy_855_bass_clipper = legacy == 0 ? true : s.bass_legacy_855_bass_clipper != 0;
        k->new_900_bass_steps = s.bass_new_900_bass_clipper_steps;
        k->bass_drive = s.midbass_fixed;
    }
    // Tells the joint clipper whether FillParams applied the level reduction; the condition
    // mirrors the one used there and has to follow it.
    if (params_.two_channel_request && clip2ch) clip2ch->levels_reduced = !plan.composite_low;
    // The lossy-codec override replaces values that FillParams has just written, so it must stay
    // after the loop. It turns off the allowances for extra distortion and switches on the voice
    // and tone protections.
    if (s.override_optimize_for_lossy_codec && (params_.high_start_pass || legacy == 1)) {
        for (ChannelClipper* k : both) {
            if (!k) continue;
            k->protect_voice_vibrations = true;
            k->controlled_distortion = false;
            k->sloppy_followup = 1.0f;
            for (float& v : k->time_spread_and_airy) v = 0.0f;
            k->airy_highs_tone_sensitivity = 0.0f;
            k->airy_highs_safety_limiter = 0.0f;
            k->disable_distortion_on_tones = true;
            k->disable_distortion_on_little_highs = true;
            k->sparkling_highs_on = false;
            k->allow_more_distortion = 0.0f;
            k->allow_more_distortion_highs = 0.0f;
        }
    }
    for (ChannelClipper* k : both)
        if (k) ApplyCaps(k);
}

// The per-channel road over `loops` channels (channel 1 on the channel
// thread when it runs); returns whether the two-channel road runs after it.
bool Clip2ChStage::RunChannelRoad(const ClipCall& call, int32_t loops) {
    // When the joint road is to work on the input itself, the channel clippers are skipped
    // altogether. PlanComposite decides this through two_channel_now, and without a joint clipper
    // the per-channel road still runs.
    if (plan.two_channel_now && clip2ch) return true;
    ChannelClipper* c0 = channel_clipper[0];
    bool stereo_ok = params_.two_channel_request;
    if (params_.threaded && loops == 2 && call.channel_jobs) {
        // Channel 1 goes to the channel thread while this thread works on channel 0. WaitJob has
        // to come before anything reads scratch_out or releases the sets, since the job is still
        // writing there until then.
        call.channel_jobs->PostJob(stage_id, &Clip2ChStage::ChannelWorkEntry, this);
        const int32_t result =
            c0->ProcessChannel(call.spectrum, road_in, road_level, scratch_out, params_.reduced_ceiling);
        stereo_ok = stereo_ok && result == 0;
        call.channel_jobs->WaitJob();
    } else if (params_.threaded && loops < 2) {
        const int32_t result =
            c0->ProcessChannel(call.spectrum, road_in, road_level, scratch_out, params_.reduced_ceiling);
        stereo_ok = stereo_ok && result == 0;
    } else {
        int32_t last = 0;
        for (int32_t c = 0; c < loops; c++) {
            const int32_t off = kBlockChannelStride * c;
            last = channel_clipper[c]->ProcessChannel(call.spectrum, road_in + off, road_level + off,
                                                      scratch_out + off, params_.reduced_ceiling);
        }
        stereo_ok = stereo_ok && last == 0;
    }
    if (stereo_ok && clip2ch) return true;
    // The boost flag belongs to the joint road, which sets it from the mirror choice. It is
    // cleared when that road does not follow, so that a value from an earlier block does not carry
    // over.
    c0->last_pass_boost = false;
    channel_clipper[1]->last_pass_boost = false;
    return false;
}

// The two-channel road, when it runs. The per-channel road of a two-channel
// block left the rings' ordered section open: the two-channel road's shaping
// touches the same rings and closes it. Where that shaping does not run (no
// two-channel path, no low band, an early exit), the section is closed here,
// so the next block is never held longer than this block's work.
void Clip2ChStage::RunTwoChannelRoad(const ClipCall& call, bool run_stereo, float* scratch_aux) {
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];
    // Taken before the two assignments below, which put the flags back to true for the next block;
    // read after them it would always say that nothing is open. One channel with an open section
    // is enough.
    const bool section_open = !c0->shaping_closes_section || !c1->shaping_closes_section;
    c0->shaping_closes_section = true;
    c1->shaping_closes_section = true;
    if (run_stereo) {
        FillStereoParams(call);
        clip2ch->scratch_aux = scratch_aux;
        c0->last_pass_boost = plan.mirror_trick;
        c1->last_pass_boost = plan.mirror_trick;
        clip2ch->ProcessStereo(call.spectrum, scratch_in, scratch_level, scratch_out, params_.reduced_ceiling,
                               params_.feed);
        stereo_done = true;
    }
    // Passing the stage on for both lanes lets the waiting block continue. It happens after
    // ProcessStereo because that call works on the same rings, and a pass made earlier would let
    // the next block in too soon.
    if (section_open && params_.handoff && params_.slot >= 0) {
        params_.handoff->Pass(params_.slot, params_.pass_stage, 0);
        params_.handoff->Pass(params_.slot, params_.pass_stage, 1);
    }
}

// Checks that the stage can run at all and takes over size and rate. A stage counts as complete
// with both channel clippers or with a spectral base. The block may be shorter than its transform
// but not longer: with log2_size 10, lengths from 1 to 1,024 are accepted.
bool Clip2ChStage::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!construction_ok || !((channel_clipper[0] && channel_clipper[1]) || spectral_base)) return false;
    if (spec.length < 1 || spec.length > (1 << spec.log2_size) || spec.channels < 1 || spec.channels > 2) return false;
    if (spec.log2_size != fft_.log2_size && !SetFftSize(spec.log2_size)) return false;
    fft_.rate = spec.rate;
    return true;
}

// Copies the whole parameter record, settings included, but the pointers in it stay borrowed:
// spectrum, level input, buffers, curve and hand-off have to remain valid through the Process
// calls that use them.
void Clip2ChStage::SetParams(const Params& params) { params_ = params; }

void Clip2ChStage::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    // Spectral limiting replaces the clipping of the block completely, which is why it is tested
    // first and returns. Nothing of the clipping plan is made on this route.
    if (params_.spectral_limit.on) {
        const Params::SpectralLimit& limit = params_.spectral_limit;
        ProcessSpectralBlock(services.fft, limit.context, fft_.log2_size, params_.spectrum, block.channel(0), limit.reference,
                             limit.same_bin_limits, limit.frame_factor, limit.block_factor, limit.second_frame_factor,
                             limit.harmonic_floor, block.channels(), limit.low_order_whole_block,
                             limit.channel_thread ? services.jobs : nullptr);
        return;
    }
    // The test reads every sample against the envelope but costs far less than a pass, and it is
    // made only when the caller allows it. The samples are already where the output belongs, so
    // handing the block through needs no copy.
    if (params_.skip_unreached && LeavesBlock(block.channel(0), block.channels())) {
        PassUnreached(block.channels());
        return;
    }
    ClipBlock clip_block;
    clip_block.order = fft_.log2_size;
    clip_block.sample_rate = fft_.rate;
    clip_block.buffers = params_.buffers;
    clip_block.pool = services.pool;
    clip_block.hop = params_.hop;
    // Channel 1's clipper works on the channel thread's FFT buffers (on the
    // block's own when there is no channel thread).
    FftBufferPair pairs[2];
    // Both entries start as the block's own buffers, and the second is replaced when the channel
    // thread has some. Two channels working at once on one set of buffers would overwrite each
    // other, so a channel thread needs its own.
    if (services.fft) pairs[0] = pairs[1] = *services.fft;
    if (services.channel_fft) pairs[1] = *services.channel_fft;
    ClipCall call;
    call.fft_buffers = services.fft ? pairs : nullptr;
    call.channel_jobs = services.jobs;
    call.block = &clip_block;
    call.spectrum = params_.spectrum;
    call.input = block.channel(0);
    // Without a separate level input the block serves as both audio and level reference. Output
    // and input are the same memory here, so ProcessCall must not write the output while a channel
    // is still reading.
    call.level_input = params_.level_input ? params_.level_input : block.channel(0);
    call.output = block.channel(0);
    call.channel_count = block.channels();
    ProcessCall(call);
}

float Clip2ChStage::UnreachedLevel() const {
    // The split clamp leaves a sample within 24,000 e exactly; the limit
    // passes clamp at full scale or above. The pre-clip holds the block's low
    // part, which may ring above the block's own peak near a transient, at its
    // level times the clamp pair (0.98 in a direct short pass).
    constexpr float kLowerCeiling = 24000.0f;
    constexpr float kMargin = 0.9f;            // about -0.9 dB
    constexpr float kLowPartOvershoot = 1.25f; // about +1.9 dB
    constexpr float kDirectShortClamp = 0.98f;
    // With the pre-clip off the result is 24,000 x 0.9 = 21,600. A pre-clip level of 0.5 gives 0.5
    // x 32,768 x 0.98 / 1.25, about 12,845, and with the margin about 11,561. At a level of 1.0
    // the pre-clip figure is about 25,690, so the lower ceiling of 24,000 decides.
    float level = kLowerCeiling;
    const ClipperValues& s = params_.settings;
    if (s.clipper_new_highs_gap_protection_preclip_on)
        level = std::min(level, s.clipper_new_highs_gap_protection_preclip_level * 32768.0f * kDirectShortClamp /
                                    kLowPartOvershoot);
    // A negative pre-clip level is raised to 0, which leaves only samples of exactly zero within
    // the limit.
    return std::max(level, 0.0f) * kMargin;
}

// Answers whether the block may be handed through unprocessed, and says no in any case of doubt,
// since a false only costs a normal pass. It needs a direct short call with every listed option
// off, because those options can change samples that lie below the clamp levels.
bool Clip2ChStage::LeavesBlock(const float* first, int32_t channels) const {
    const ClipperValues& s = params_.settings;
    const Params& r = params_;
    if (!construction_ok || !channel_clipper[0] || !channel_clipper[1] || !first || channels < 1 || channels > 2 ||
        fft_.log2_size < kMinOrder || fft_.log2_size > kClipMaxOrder || !r.buffers || !r.buffers->env_buf)
        return false;
    if (!r.direct_short || r.two_channel_request || r.reduced_ceiling || r.difference_limit_on || r.level_input ||
        r.spectral_limit.on || (r.limiter_allowed && s.clipper_run_as_limiter) || s.clipper_prioritize_mids ||
        s.clipper_new_highs_gap_protection_prefilter_on || s.clipper_upsampled_highs_clipping)
        return false;
    const float level = UnreachedLevel();
    // Every channel has to be within the limit; one sample above it, or a NaN in the samples or
    // the envelope, sends the whole block through the clippers.
    for (int32_t c = 0; c < channels; c++)
        if (!clip_kernels::WithinEnvelope(fft_.size, first + kBlockChannelStride * c, r.buffers->env_buf, level))
            return false;
    return true;
}

// Leaves the stage as after a block that needed no gain change: a fresh plan, unit gains and no
// boost flag. LeavesBlock has already made sure that both clippers exist, so they are used here
// without a test.
void Clip2ChStage::PassUnreached(int32_t channels) {
    plan = ClipBlockPlan{};
    stereo_done = false;
    for (ChannelClipper* k : channel_clipper) {
        k->block_gain = 1.0f;
        k->last_pass_boost = false;
    }
    if (!params_.meters_on) return;
    for (int32_t c = 0; c < channels; c++) UpdateMeters(c);
    block_gain_meter[0] = channel_clipper[0]->block_gain;
    block_gain_meter[1] = channel_clipper[1]->block_gain;
}

void Clip2ChStage::ProcessCall(const ClipCall& call) {
    // The plan is replaced before the first check so that a refused block does not show counts or
    // choices of the block before it.
    plan = ClipBlockPlan{};
    if (!construction_ok || !call.block || !call.block->pool || !channel_clipper[0] ||
        !channel_clipper[1] || !call.input || !call.level_input || !call.output || !call.spectrum ||
        call.channel_count < 1 || call.channel_count > 2) {
        Refuse(call);
        return;
    }
    ClipBlock& block = *call.block;
    // The objects are built for order 13 but hold blocks of at most 4,096:
    // take the block's size first and refuse anything larger.
    if (block.order < kMinOrder || block.order > kClipMaxOrder ||
        (block.order != fft_.log2_size && !SetFftSize(block.order))) {
        Refuse(call);
        return;
    }
    const int32_t n = fft_.size;
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];

    // The edges come first because they settle the gap method and mirror choice that the parameter
    // fill reads. The emphasis tables follow the binding of the call and are ready before
    // PrepareClippers hands their gain to the clippers.
    ComputeEdges(call);
    BindCall(call);
    const EmphasisFilter* emphasis = RunEmphasisTables(call);
    fft_.rate = block.sample_rate;
    channel_data = call.spectrum;
    channel_job_arg = params_.reduced_ceiling;
    PlanHighsGap();
    // The controlled-distortion curve, rebuilt only when its inputs changed.
    const bool rebuilt = UpdateDistortionCurve(call, block.sample_rate, n);

    // Scratch sets: four of the stage, then those of the clippers' slots. A
    // pool that cannot give them all refuses the block.
    float* stage_sets[kStageSets] = {};
    if (!ClaimAll(block.pool, stage_sets, kStageSets)) {
        Refuse(call);
        return;
    }
    if (!ClaimAll(block.pool, slot_sets, kClipScratchSlots)) {
        // The clippers' sets are given back by ClaimAll itself when it fails, so only the four
        // sets of the stage are left to release here.
        ReleaseAll(block.pool, stage_sets, kStageSets);
        Refuse(call);
        return;
    }
    scratch_in = stage_sets[0];
    scratch_level = stage_sets[1];
    scratch_out = stage_sets[2];
    float* scratch_aux = stage_sets[3];

    PlanComposite(call);
    // A two-channel request always runs two loops, so a one-channel block then goes through both
    // clippers. Without the request the loop count is the channel count.
    const int32_t loops = params_.two_channel_request ? std::max(call.channel_count, 2) : call.channel_count;
    plan.loop_count = loops;
    plan.run_as_limiter = params_.limiter_allowed && params_.settings.clipper_run_as_limiter;
    ChannelClipper* const both[2] = {c0, loops != 1 ? c1 : nullptr};
    PrepareClippers(call, both, scratch_aux, emphasis->gain, rebuilt);

    // The input. The per-channel road only reads its input and level
    // blocks (the analysis copies them first), and the output is written
    // from scratch_out after every channel is done, so without a two-channel
    // request the road reads the call's own arrays, even when the output is
    // the input's memory. A two-channel request copies them: its road hands
    // the sets on to the two-channel clipper, and a one-channel block feeds
    // channel 0 to both.
    if (!params_.two_channel_request) {
        road_in = call.input;
        road_level = call.level_input;
    } else {
        for (int32_t c = 0; c < loops; c++) {
            // The source channel is held to the last one present: with one channel both loops read
            // channel 0, with two each reads its own.
            const int32_t src = std::min(c, call.channel_count - 1) * kBlockChannelStride;
            std::memcpy(scratch_in + kBlockChannelStride * c, call.input + src, sizeof(float) * n);
            std::memcpy(scratch_level + kBlockChannelStride * c, call.level_input + src, sizeof(float) * n);
        }
        road_in = scratch_in;
        road_level = scratch_level;
    }
    const bool run_stereo = RunChannelRoad(call, loops);
    RunTwoChannelRoad(call, run_stereo, scratch_aux);
    // The clippers' sets go back in claiming order.
    ReleaseAll(block.pool, slot_sets, kClipScratchSlots);

    // Runs while the call's input still holds the unclipped block: the copy below may write over
    // it when input and output share memory.
    if (params_.difference_limit_on && !params_.two_channel_request && call.channel_count == 2) DifferenceLimiter(call);
    // The output with the range guard, and the meters.
    for (int32_t c = 0; c < call.channel_count; c++) {
        // Only the channels the call has are written. For a one-channel block on the two-channel
        // road, channel 1's result stays in the scratch set and is dropped.
        GuardedCopy(call.output + kBlockChannelStride * c, scratch_out + kBlockChannelStride * c, n);
        if (params_.meters_on) UpdateMeters(c);
    }
    // Uses the named pointers because they are the same sets as stage_sets. Release waits until
    // here because the output copy above still reads scratch_out.
    float* back[kStageSets] = {scratch_aux, scratch_in, scratch_level, scratch_out};
    ReleaseAll(block.pool, back, kStageSets);
    // The sets now belong to the pool again, and the road pointers may refer to the caller's
    // memory. Clearing them all keeps a later step from using either.
    scratch_in = scratch_level = scratch_out = nullptr;
    road_in = road_level = nullptr;
    if (params_.meters_on) {
        block_gain_meter[0] = c0->block_gain;
        block_gain_meter[1] = c1->block_gain;
    }
    if (clip2ch) clip2ch->channel_fft_work = nullptr;
}

// Hands the two holds over by address; UpdateMeters feeds them, one note per channel for each
// metered block.
void Clip2ChStage::ReportMeters(MeterSink& sink) const {
    sink.Holds("clipper", 0, &meter);
    sink.PeakHolds("clipper_raised", 0, &raised_meter);
}

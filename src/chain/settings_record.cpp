#include "chain/settings_record.h"
#include "chain/settings_store.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "chain/auto_eq_set.h"
#include "chain/bass_eq_set.h"
#include "chain/low_level_boost_record.h"
#include "chain/natural_dynamics_set.h"
#include "chain/pre_agc_set.h"
#include "chain/processing_fields_band_gain.h"
#include "runtime/aligned_alloc.h"

// ===========================================================================
// Meter levels
// ===========================================================================

void MeterLevelGroups::SetDefaults() {
    static constexpr float kEightThresholds[8] = {-25.0f, -35.0f, -45.0f, -55.0f, -65.0f, -75.0f, -80.0f, -80.0f};
    static constexpr float kNineThresholds[9] = {-19.0f, -40.0f, -42.0f, -54.0f, -50.0f,
                                                 -62.0f, -66.0f, -73.0f, -80.0f};
    std::copy(std::begin(kEightThresholds), std::end(kEightThresholds), first_eight_thresholds);
    std::copy(std::begin(kEightThresholds), std::end(kEightThresholds), second_eight_thresholds);
    nine_threshold_factors[0] = 1.42f;
    nine_threshold_factors[1] = 1.13f;
    std::copy(std::begin(kNineThresholds), std::end(kNineThresholds), nine_thresholds);
}

// ===========================================================================
// The settings record
// ===========================================================================

const DspSettings::SetArguments DspSettings::kSetArguments[kMultibandSets] = {
    {.band_count = 3, .flags = 2, .band_gains_requested = true},
    {.band_count = 3, .flags = 3},
    {.band_count = 3, .flags = 2, .count = 1, .last = true},
    {.band_count = 2, .flags = 2, .band_gains_blocked = true},
    {.band_count = 2, .flags = 2, .band_gains_blocked = true, .owner_option = true},
    {.high_envelope_threshold = true, .band_count = 1, .flags = 1},
    {.band_count = 2, .flags = 2},
};

namespace {

// A stand-alone level-control record: fresh curve state, compressor type 2,
// then its defaults.
void init_level_record(LevelControlSettings& level) {
    level.peq.Init();
    level.type_default = 2;
    level.SetDefaults();
}

}  // namespace

namespace {

// The initialisers of the signal modules' records, in field order.
void init_module_records(DspSettings& s) {
    s.clipper.SetDefaults();
    s.noise_gate.SetDefaults();
    s.noise_gate_highs.SetDefaults();
    s.multiband_limiter.SetDefaults();
    s.mono_stereo.mode = 1;
    s.mono_stereo.active = 1;
    s.mono_stereo.UpdateMatrix();
    s.fm_preemphasis.SetDefaults();
    s.fm_deemphasis.SetDefaults();
    s.delossifier_hole.filler_mode = 1;
    s.delossifier_hole.bass_mode = 0;
    s.delossifier_hole.SetDefaults();
    s.highs_effects.bass_exciter.filler_mode = 0;
    s.highs_effects.bass_exciter.bass_mode = 1;
    s.highs_effects.bass_exciter.SetDefaults();
    s.highs_effects.absolute_highs.filler_mode = 0;
    s.highs_effects.absolute_highs.bass_mode = 0;
    s.highs_effects.absolute_highs.SetDefaults();
    // The Bass Boost starts in its legacy form, as its page's switch does.
    s.highs_effects.basstardizer.legacy_mode = 1;
    s.highs_effects.brilliance.SetDefaults(false);
    s.highs_effects.am_brilliance.SetDefaults(true);
    s.output_emphasis.SetDefaults();
    // The BS.412 levels the controller reads, derived from the default target
    // (the rate set-up derives them again when the settings change).
    s.bs412.DeriveLevels();
    s.multiband_group_emphasis.SetDefaults();
    init_level_record(s.dynamics.agc_level);
    init_level_record(s.sub_bass.gain_level);
    s.sub_bass.gain.SetDefaults();
}

// Gives every band of `set` a band-gain record on the band's level-control
// record, with the record initialiser's defaults and then `start`, and points
// the set's compressor at them; bands that have one keep it. The set frees
// the records with itself (its flags have bit 1). Throws std::bad_alloc after
// the allocator has reported a failed allocation.
void give_band_gain_records(MultibandSettingsSet& set, void (*start)(BandGainSettings&)) {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (set.gain[k] || !set.band[k]) continue;
        void* block = aligned_malloc(static_cast<int32_t>(sizeof(BandGainSettings)), 64, "CLASS");
        if (!block) throw std::bad_alloc();
        BandGainSettings* g = new (block) BandGainSettings();
        g->level = &set.band[k]->level;
        g->SetDefaults();
        start(*g);
        set.gain[k] = g;
        set.compressor.bandGainSettings[k] = g;
    }
    if (set.gain[0]) set.compressor.engineKinds |= 2;
}

// Gives every band of `set` a band-envelope record on the band's level-control
// record, with the record's own constants and then `start`, and points the
// set's compressor at them: the compressor then runs its type 1 ("Digital")
// on them. The record's defaults routine would also rewrite the shared level
// records (gate, window, threshold of the envelope layout), so it runs before
// the record is tied to its level record, and the set's defaults pass (whose
// flags keep bit 0 clear) leaves these records alone; free_given_envelope_records
// frees them. Throws std::bad_alloc after the allocator has reported a failed
// allocation.
void give_band_envelope_records(MultibandSettingsSet& set, void (*start)(BandEnvelopeSettings&)) {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (set.envelope[k] || !set.band[k]) continue;
        void* block = aligned_malloc(static_cast<int32_t>(sizeof(BandEnvelopeSettings)), 64, "CLASS");
        if (!block) throw std::bad_alloc();
        BandEnvelopeSettings* e = new (block) BandEnvelopeSettings();
        e->mode = 2;
        e->SetDefaults();
        e->level = &set.band[k]->level;
        start(*e);
        set.envelope[k] = e;
        set.compressor.bandEnvelopeSettings[k] = e;
    }
    if (set.envelope[0]) set.compressor.engineKinds |= 1;
}

// The records give_band_envelope_records made (a set that owns its envelope
// records, flags bit 0, frees them itself).
void free_given_envelope_records(MultibandSettingsSet& set) {
    if (set.flags & 1) return;
    for (int32_t k = 0; k < kMultibandBands; k++) {
        BandEnvelopeSettings*& e = set.envelope[k];
        if (!e) continue;
        e->~BandEnvelopeSettings();
        aligned_free(e);
        e = nullptr;
        set.compressor.bandEnvelopeSettings[k] = nullptr;
    }
}

// Values the pages start from where they differ from the records' defaults:
// the gate slowdowns of Multiband Compressor 2's bands and of the AGC 2 bands
// are off; the AGC 2 bands (the pre-AGC compressor's set) start from the AGC
// main page's release and speed-up switches and their release gate targets.
void set_page_starts(DspSettings& s) {
    for (MultibandSettingsSet* set : {&s.multiband_5, &s.pre_agc})
        for (MultibandBandRecord* b : set->band)
            if (b) b->level.gate = 0.0f;
    s.pre_agc.compressor.allow_SPEEDUP = 1;
    for (BandGainSettings* g : s.pre_agc.gain) {
        if (!g) continue;
        g->max_release_speedup = 0.0f;
        g->no_symmetry = 1;
        g->rate2_target_ratio = 0.5f;  // -6 dB
        g->rate2_ramp_time = 2.0f;     // s
    }
    // A load gives a setting of an active row that the document leaves out its
    // page default, so a session without a settings file starts there too: the
    // compatibility switches of the multiband and wideband compressors, the
    // stereo delay's phase, BS.412's legacy switches and the cleanup method
    // start as the built-in presets load them. (The final clip's legacy values
    // and True Bass's incoming copy keep their own starts: they act while their
    // rows are inactive, where no load reaches them.)
    for (MultibandSettingsSet* set : {&s.multiband_3, &s.multiband_5}) {
        set->compressor.allow_SPEEDUP = 1;
        set->compressor.compensate_band_distance = 1;
    }
    s.gain_4.allow_SPEEDUP = 1;
    s.stereo_delay.flip_phase = 0;
    s.bs412.amplificationAutoAdjust = 0;
    s.bs412.bassWeightingCompat = 1;
    s.bs412.legacyMode = 1;
    s.page_fields.repair.cleanup_allow_harmonics = 1;
    s.page_fields.bcast.vardekmask_legacy = 1;
}

}  // namespace

DspSettings::DspSettings() {
    envelope_1.level = &envelope_1_level;
    envelope_2.level = &envelope_2_level;
    gain_1.level = &gain_1_level;
    gain_2.level = &gain_2_level;
    gain_3.level = &gain_3_level;
    // The wideband compressor's band-gain record (its analog and adaptive
    // types) shares the level record of its envelope record: one page writes both.
    gain_4.level = &envelope_2_level;
    gain_5.level = &gain_5_level;
    gain_6.level = &gain_6_level;
    gain_stage.gain.level = &gain_stage.level;
    sub_bass.gain.level = &sub_bass.gain_level;
    hot_sound.level = &hot_sound_level;
    bs412.hotLevelSettings = &hot_sound_level;
    bs412.hotEngineSettings = &hot_sound;

    // First defaults pass, in field order (the multiband sets follow in Create).
    voice_detection.SetDefaults();
    static constexpr int32_t kStereoModes[4] = {0, 0, 2, 3};
    for (int32_t k = 0; k < 4; k++) {
        stereo_matrix[k].mode = kStereoModes[k];
        stereo_matrix[k].active = 1;
        stereo_matrix[k].UpdateMatrix();
    }
    ten_band.SetDefaults();
    init_level_record(envelope_1_level);
    envelope_1.SetDefaults();
    SetPostAgcDigitalStart(envelope_1);  // the post-AGC compressor page's digital set
    init_level_record(gain_1_level);
    gain_1.SetDefaults();
    SetPostAgcAnalogStart(gain_1);  // the post-AGC compressor page's analog set
    init_level_record(gain_2_level);
    gain_2.SetDefaults();
    SetLowLevelBoostStart(gain_2, gain_2_level);  // the Low Level Boost page's record
    init_level_record(envelope_2_level);
    envelope_2.SetDefaults();
    init_level_record(gain_3_level);
    gain_3.SetDefaults();
    seven_band_1.SetDefaults();
    seven_band_2.SetDefaults();
    init_level_record(gain_stage.level);
    gain_stage.SetDefaults();
    init_level_record(gain_4_level);
    gain_4.SetDefaults();
    SetWidebandStart(envelope_2, gain_4);  // the wideband compressor page's start
    for (NineFrequencySettings& r : nine_frequency) r.SetDefaults();
    stream.SetDefaults();
    seven_band_3.SetDefaults();
    init_level_record(gain_5_level);
    gain_5.SetDefaults();
    init_level_record(gain_6_level);
    gain_6.SetDefaults();
    // The Hot Sound compressor starts off, with a 0.1 ms limit ramp.
    init_level_record(hot_sound_level);
    hot_sound.SetDefaults();
    hot_sound.limit_speed = 0.1f;
    meter_levels.SetDefaults();
    dehummer.SetDefaults();
    peq_curve.SetDefaults();
    distortion_control.Init();
    init_module_records(*this);
}

MultibandSettingsSet* DspSettings::Set(int32_t index) {
    switch (index) {
        case 0: return &multiband_1;
        case 1: return &multiband_2;
        case 2: return &multiband_3;
        case 3: return &multiband_4;
        case 4: return &multiband_5;
        case 5: return &multiband_6;
        case 6: return &multiband_7;
        default: return nullptr;
    }
}

DspSettings* DspSettings::Create() {
    // Zeroed, padding included: the engines find a changed record by comparing
    // its bytes, so no byte of it may be left undefined.
    void* block = aligned_calloc(static_cast<int32_t>(sizeof(DspSettings)), "CLASS");
    if (!block) return nullptr;
    DspSettings* s = new (block) DspSettings();
    try {
        for (int32_t k = 0; k < kMultibandSets; k++) {
            const SetArguments& arg = kSetArguments[k];
            s->Set(k)->Alloc(arg.high_envelope_threshold, arg.band_count, arg.flags, arg.count, arg.band_gains_blocked,
                             arg.owner_option, arg.band_gains_requested, arg.last);
        }
        FourBandLayout::SetDefaults(s->multiband_7);
        // The two multiband compressors of the MB3 stage run their bands on
        // band-gain records, which their pages are bound to: made here, once.
        give_band_gain_records(s->multiband_3, SetMultiband1BandGainStart);
        // Multiband Compressor 1 also offers the "Digital" type.
        give_band_envelope_records(s->multiband_3, SetMultiband1BandEnvelopeStart);
        give_band_gain_records(s->multiband_5, SetMultiband2BandGainStart);
        bass_eq_set_alloc(s->bass_eq);
        pre_agc_set_alloc(s->pre_agc);
        auto_eq_set_alloc(s->auto_eq);
        natural_dynamics_set_alloc(s->natural_dynamics);
        set_page_starts(*s);
    } catch (...) {
        Destroy(s);
        throw;
    }
    return s;
}

void DspSettings::Destroy(DspSettings* settings) {
    if (!settings) return;
    free_given_envelope_records(settings->multiband_3);
    for (int32_t k = 0; k < kMultibandSets; k++) settings->Set(k)->Free();
    settings->bass_eq.Free();
    settings->pre_agc.Free();
    settings->auto_eq.Free();
    settings->natural_dynamics.Free();
    settings->~DspSettings();
    aligned_free(settings);
}

void DspSettings::SetDefaults() {
    voice_detection.SetDefaults();
    for (StereoMatrixSettings& r : stereo_matrix) r.UpdateMatrix();
    ten_band.SetDefaults();
    multiband_1.SetDefaults();
    multiband_2.SetDefaults();
    multiband_3.SetDefaults();
    multiband_4.SetDefaults();
    envelope_1.SetDefaults();
    gain_1.SetDefaults();
    gain_2.SetDefaults();
    SetLowLevelBoostStart(gain_2, gain_2_level);
    multiband_5.SetDefaults();
    envelope_2.SetDefaults();
    multiband_6.SetDefaults();
    gain_3.SetDefaults();
    seven_band_1.SetDefaults();
    seven_band_2.SetDefaults();
    gain_stage.SetDefaults();
    gain_4_level.SetDefaults();
    gain_4.SetDefaults();
    SetWidebandStart(envelope_2, gain_4);
    for (NineFrequencySettings& r : nine_frequency) r.SetDefaults();
    stream.SetDefaults();
    seven_band_3.SetDefaults();
    gain_5.SetDefaults();
    multiband_7.SetDefaults();
    FourBandLayout::SetDefaults(multiband_7);
    gain_6.SetDefaults();
    bass_eq_set_defaults(bass_eq);
    pre_agc_set_defaults(pre_agc);
    auto_eq_set_defaults(auto_eq);
    natural_dynamics_set_defaults(natural_dynamics);
    meter_levels.SetDefaults();
    init_module_records(*this);
    set_page_starts(*this);
}

void begin_settings_store(DspSettings& settings) { settings.BeginStore(); }
void end_settings_store(DspSettings& settings) { settings.EndStore(); }

DspSettings* create_settings_record() { return DspSettings::Create(); }
void destroy_settings_record(DspSettings* settings) { DspSettings::Destroy(settings); }
ProcessingFields& settings_page_fields(DspSettings& settings) { return settings.page_fields; }

// The processing settings record.
//
// `DspSettings` is the one large record of module parameters that the
// processing reads without a lock and the settings model writes by its store
// pass. It aggregates the settings records of the modules, each declared in
// its module's folder. The sub-records get their defaults from record
// initialisers (their `SetDefaults` families), which run twice over the
// record: once when the record is built (`DspSettings::Create`) and once more
// in the second defaults pass (`DspSettings::SetDefaults`). Only the values
// written there are defaults; every other field is zero until the store pass
// of the settings model writes it.
//
// Selector fields (variant flags and mode numbers) are set by the owner of a
// record before its initialiser runs; the initialiser reads them and writes
// the matching variant.
//
// Include this header only where the record's contents are read; a pointer
// needs no more than `struct DspSettings;`.
#pragma once

#include <atomic>
#include <cstdint>

#include "chain/bandpass_settings.h"
#include "modules/composite/composite_settings.h"
#include "chain/dynamics_settings.h"
#include "chain/eq_effects_settings.h"
#include "chain/input_stereo_settings.h"
#include "chain/multiband_stage_settings.h"
#include "chain/output_stage_settings.h"
#include "chain/processing_fields.h"
#include "codec/nimbrel_stream_settings.h"
#include "dsp/analysis/peak_tracker_settings.h"
#include "dsp/analysis/voice_detection_settings.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/bass/bass_clipper_settings.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/distortion_control.h"
#include "modules/dynamics/band_envelope_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/bass_protection_settings.h"
#include "modules/dynamics/loudness_controller_settings.h"
#include "modules/dynamics/bs412_settings.h"
#include "modules/dynamics/deesser_settings.h"
#include "modules/dynamics/gain_stage_settings.h"
#include "modules/dynamics/level_control_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "modules/dynamics/singleband_settings.h"
#include "modules/eq/band_frequency_settings.h"
#include "modules/eq/peq_curve_settings.h"
#include "modules/limiting/hard_limit_settings.h"
#include "modules/limiting/simple_clipper_settings.h"
#include "modules/phase/impulse_history_settings.h"
#include "modules/phase/phase_equalizer_settings.h"
#include "modules/phase/phase_rotator_settings.h"
#include "modules/restoration/declipper_settings.h"
#include "modules/restoration/dehummer_settings.h"
#include "modules/restoration/delossifier_settings.h"
#include "modules/restoration/dequantizer_settings.h"
#include "modules/restoration/fm_hiss_settings.h"
#include "modules/restoration/noise_gate_settings.h"
#include "modules/restoration/spectral_hole_settings.h"
#include "modules/stereo/reverb_protection_settings.h"
#include "modules/stereo/stereo_delay_settings.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "modules/stereo/stereo_reverb_settings.h"

constexpr int32_t kMultibandSets = 7;

// Level thresholds of the meter groups (dB), read by meters of several areas.
struct MeterLevelGroups {
    float first_eight_thresholds[8] = {};
    float second_eight_thresholds[8] = {};
    float nine_threshold_factors[2] = {};  // the two factors that go with nine_thresholds
    float nine_thresholds[9] = {};

    void SetDefaults();
};

// ANAL FM DE's switch and emphasis type.
struct FmAnalysisSettings {
    uint8_t on = 0;
    int32_t emphasis_type = 0;
};

struct DspSettings {
    VoiceDetectionSettings voice_detection;
    StereoMatrixSettings stereo_matrix[4];  // modes 0, 0, 2, 3
    TenBandFrequencies ten_band;
    MultibandSettingsSet multiband_1;  // sets 1 to 4
    MultibandSettingsSet multiband_2;
    MultibandSettingsSet multiband_3;
    MultibandSettingsSet multiband_4;
    LevelControlSettings envelope_1_level;
    BandEnvelopeSettings envelope_1;
    LevelControlSettings gain_1_level;
    BandGainSettings gain_1;
    LevelControlSettings gain_2_level;
    BandGainSettings gain_2;
    MultibandSettingsSet multiband_5;
    LevelControlSettings envelope_2_level;
    BandEnvelopeSettings envelope_2;
    MultibandSettingsSet multiband_6;
    LevelControlSettings gain_3_level;
    BandGainSettings gain_3;
    SevenBandFrequencies seven_band_1;
    SevenBandFrequencies seven_band_2;
    GainStageSettings gain_stage;
    LevelControlSettings gain_4_level;
    BandGainSettings gain_4;
    NineFrequencySettings nine_frequency[3];
    NimbrelStreamSettings stream;
    SevenBandFrequencies seven_band_3;
    LevelControlSettings gain_5_level;
    BandGainSettings gain_5;
    MultibandSettingsSet multiband_7;  // with the four-band layout
    LevelControlSettings gain_6_level;
    BandGainSettings gain_6;
    MeterLevelGroups meter_levels;
    // The status group read by the instance's status snapshot: byte 0 is its
    // on flag, the other positions count bytes within the group.
    uint8_t status_group[24] = {};
    uint8_t status_alt_flag = 0;  // replaces the parameter set's own flag in the snapshot when that is set
    DehummerSettings dehummer;
    PeqCurveSettings peq_curve;
    DistortionControl distortion_control;
    // The records of the signal modules. Those without an initialiser take
    // their defaults from their member initialisers.
    ClipperSettings clipper;                      // bass clipper and final clippers
    FmHissSettings fm_hiss;                       // FH
    PhaseRotatorSettings phase_rotator;           // PR ETC, LP2 ETC
    ImpulseHistorySettings impulse_history;       // II
    PhaseEqualizerSettings phase_equalizer;       // PE
    NoiseGateSettings noise_gate;                 // NG ETC
    NoiseGateSettings noise_gate_highs;           // the gate of the highs stages
    SinglebandSettings singleband;                // SB1
    MultibandLimiterSettings multiband_limiter;   // the multiband stage
    ExcessiveReverbProtectionSettings reverb_protection;  // ST
    StereoDelaySettings stereo_delay;             // SD
    StereoReverbSettings stereo_reverb;           // SD
    ReverbEqualizerSettings reverb_equalizer;     // SD, after the reverb core
    SimpleClipperSettings simple_clipper;         // the Simple Clipper (Advanced Clipper off)
    HardLimitSettings hard_limit;                 // "Multipath Stereo", all three instances
    // The mono record of the processing chains' mono stereo image (mode 1,
    // active); no setting writes it.
    StereoMatrixSettings mono_stereo;
    // The dynamics stages (ND .. AG-C2).
    DynamicsStageSettings dynamics;
    // The equaliser stages and the bass and highs effect slots (EQ .. HIYF2).
    MainEqualizerSettings main_equalizer;
    BassCompressorPlace bass_compressor_place;
    // The Bass EQ's multiband set (nine bands with band-gain records): what
    // the bass compressor reads and the Bass EQ pages write (chain/bass_eq_set.h).
    // Made by Create after the seven sets, freed by Destroy.
    MultibandSettingsSet bass_eq;
    // The pre-AGC's multiband set (nine bands with band-gain records): what
    // the pre-AGC compressor reads and the pre-AGC page writes
    // (chain/pre_agc_set.h). Made by Create after the Bass EQ's set, freed by
    // Destroy.
    MultibandSettingsSet pre_agc;
    // The Auto EQ's multiband set (nine bands with band-gain records): what
    // the auto equaliser (`ncme`, at PE) reads and the Auto EQ pages write
    // (chain/auto_eq_set.h). Made by Create after the Bass EQ's, freed by Destroy.
    MultibandSettingsSet auto_eq;
    // The Natural Dynamics' multiband set (nine bands with band-envelope
    // records in look-ahead mode): what the natural-dynamics compressor (ND)
    // reads and the Natural Dynamics pages write (chain/natural_dynamics_set.h).
    // Made by Create after the Auto EQ's, freed by Destroy.
    MultibandSettingsSet natural_dynamics;
    TrueBassSettings true_bass;
    SubBassSettings sub_bass;
    HighsEffectsSettings highs_effects;
    // The front repair chain's records (DC, DQ, DL).
    DeclipperSettings declipper;
    DequantizerSettings dequantizer;
    DelossifierSettings delossifier;
    // The delossifier's spectral-hole filler (one per processing chain): the
    // hole-filling kind at its defaults.
    SpectralHoleSettings delossifier_hole;
    // ANAL FM DE: the de-emphasis of the input before the analysis. The switch
    // is off; its emphasis type (0: 50 us, 1: 75 us, negative: no pass) is
    // set every block in the filter's own copy of fm_deemphasis (the
    // context's fm_deemphasis_record), never here.
    FmAnalysisSettings fm_analysis;
    EmphasisSettings fm_deemphasis;

    // The input and stereo stages (II .. DL).
    HighpassOrderSettings highpass_order;   // all four IIR highpasses
    FakeStereoSettings fake_stereo;          // DL

    // The late stages (LP2 ETC, ES, FC, C/L).
    DeesserSettings deesser;                      // ES, split-band form
    DeesserSlopeSettings deesser_slope;           // ES, slope form
    // FC: limiter mode, limiting on, peaks held at full scale (threshold 1.0
    // of the stage level), stage level 1.
    PeakTrackerSettings peak_tracker = {0, 1.0f, 1, 0, 1.0f, 1, 1};
    EmphasisSettings fm_preemphasis;              // the chain's FM emphasis filters (50 us)
    EmphasisSettings output_emphasis;             // the output side's emphasis filters (50 us)
    // The bass clipper (LP ETC at location 1, LP2 ETC at location 0) and the
    // hear selector of its step: 0 hears it at level 65, 1 at 61, else at 60.
    BassClipperSettings bass_clipper;
    int32_t bass_clip_hear_selector = 0;

    // The multiband group (MB2 .. ILDP).
    MultibandGroupSettings multiband_group;
    EmphasisSettings multiband_group_emphasis;    // MB3's emphasis filters (50 us record; time constant per pass)
    Bs412Settings bs412;                          // 412-1, 412-1B, 412-2
    // The Hot Sound compressor of 412-1 / 412-1B: its level record (`on`
    // switches it) and its engine record; bs412 points to both.
    LevelControlSettings hot_sound_level;
    BandGainSettings hot_sound;
    OutputStageSettings output_stages;            // output delay, compensation reference, clip and limiter passes
    LoudnessControllerSettings loudness_controller;  // the live loudness control (before 412-1)
    BassProtectionSettings bass_protection;       // ILDP
    CompositeCarrierSettings composite;           // multiplex carriers and output selections
    ResponseTestSettings response_test;           // response filter, MPX test tone, test waveform
    // The band edges of the chain (the chain context points at it): derived
    // every block from the bandpass page and the transmitters' low-pass
    // settings by ParSet::UpdateChainSwitches, not written by the pages.
    BandpassSettings bandpass;

    // The values of the processing pages that the module records above do
    // not hold; the store pass of the pages writes them (relaxed atomic
    // stores), the chain and the engine read them.
    ProcessingFields page_fields;
    // Store sequence counter (a sequence lock without a lock): odd while a
    // store pass of the pages writes into this record, raised once at its
    // start and once at its end. A block takes new derived values only when
    // the counter was even and unchanged across its derivation (see
    // ParSet::UpdateChainSwitches).
    std::atomic<uint32_t> store_sequence{0};
    void BeginStore() { store_sequence.fetch_add(1, std::memory_order_acq_rel); }
    void EndStore() { store_sequence.fetch_add(1, std::memory_order_release); }

    // The record without its multiband sets: pointers between the records
    // wired, every sub-record initialised in field order (the first defaults
    // pass), the stereo records' modes and active flags set.
    DspSettings();
    ~DspSettings() = default;
    DspSettings(const DspSettings&) = delete;
    DspSettings& operator=(const DspSettings&) = delete;

    // The complete record: 64-byte aligned memory ("CLASS"), the construction
    // above, then the seven multiband sets through MultibandSettingsSet::Alloc
    // (and the four-band layout on set 7), then the band-gain records of sets
    // 3 and 5 (the two multiband compressors of the MB3 stage; start values in
    // chain/processing_fields_band_gain.h). Null when the record itself cannot
    // be allocated (reported by the allocator). When a set cannot be
    // allocated, everything made so far is freed and std::bad_alloc is
    // thrown.
    static DspSettings* Create();

    // Frees every multiband set and then the record. Null is ignored.
    static void Destroy(DspSettings* settings);

    // Multiband set index + 1 (index 0: multiband_1 .. index 6: multiband_7);
    // null for any other index.
    MultibandSettingsSet* Set(int32_t index);

    // The second defaults pass over the complete record.
    void SetDefaults();

    // How Create allocates each of the seven sets: the arguments of
    // MultibandSettingsSet::Alloc, under the names of the set's fields.
    struct SetArguments {
        bool high_envelope_threshold = false;
        int32_t band_count = 0;
        int32_t flags = 0;
        int32_t count = 0;
        bool band_gains_blocked = false;
        bool owner_option = false;
        bool band_gains_requested = false;
        bool last = false;
    };
    static const SetArguments kSetArguments[kMultibandSets];
};

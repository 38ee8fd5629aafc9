// Settings sets of the multiband dynamics.
//
// A set holds the parameter records of one multiband section: nine band
// records and, by the set's flags, nine band-envelope and nine band-gain
// records that point to the band records' level-control records. The per-band
// records are allocated separately and owned by the set.
#pragma once

#include <cstdint>

struct BandEnvelopeSettings;
struct BandGainSettings;
struct MultibandBandRecord;  // modules/dynamics/multiband_band_record.h
struct MultibandSettingsSet;

constexpr int32_t kMultibandBands = 9;

// The settings record of one multiband compressor instance (what the module
// reads every block). The per-band record pointers are those of the owning
// set, filled by MultibandSettingsSet::Alloc.
struct MultibandSettings {
    // Off until a setting switches the compressor on: like every main switch
    // of the chain, a fresh settings record leaves the programme untouched.
    uint8_t on = 0;
    uint8_t compensate_band_distance = 0;
    int32_t engineKinds = 2;            // bit 0: envelope engines, bit 1: gain engines (fixed at set-up)
    int32_t Type12 = 2;                 // compressor type: 1 envelope bands, else gain bands
    int32_t Bands = 4;                  // clamped to 0 .. 9 by the module
    float Drive = 1.0f;
    float DensityDrive = 1.0f;
    float Amplification = 1.0f;         // output level
    float flat_frequency_response = 0.0f;
    float steepness_left[kMultibandBands] = {24, 24, 24, 24, 24, 24, 24, 24, 24};
    float steepness_right[kMultibandBands] = {24, 24, 24, 24, 24, 24, 24, 24, 24};
    float Freq_band[kMultibandBands] = {80, 250, 800, 2500, 6000, 9000, 12000, 15000, 18000};
    uint8_t monitor_band[kMultibandBands] = {};
    // Coupling and links.
    float band_coupling = 0.0f;         // coupling-matrix distance weight per octave; 0 = off
    float loosen_lowest = 0.0f;
    float loosen_highest = 0.0f;
    uint8_t couplingOff = 0;
    uint8_t band_coupling_only_pull_down = 0;
    uint8_t couplingAuto[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t couplingNormalize[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float couplingMatrix[kMultibandBands][kMultibandBands] = {};
    uint8_t couplingChanged = 0;
    float link_1_0 = 0.0f;              // low link (bands 0 and 1), fraction
    float voice_link_1_0 = 0.0f;
    float link_Nm1_N = 0.0f;            // last link (bands N-2 and N-1), fraction
    uint8_t link_method = 0;
    // Band shapes.
    uint8_t wavessquared = 0;           // flat band tops
    float wavessquaredvalue[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t protect_weird_shapes = 0;
    uint8_t compatibility_skip_flat_frequency = 0;
    uint8_t lookahead_align = 0;
    uint8_t skipFirstBand = 0;
    uint8_t skipLastBand = 0;
    int32_t all_bands = 0;              // process bands marked inactive too
    // Spectral balance (cross-band coupling of the gain bands).
    uint8_t compress2_spectral_balance_on = 0;
    uint8_t compress2_spectral_balance_smoothstart = 0;
    float spectral_balance_threshold[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float spectral_balance_slope[kMultibandBands] = {};
    float spectral_balance_power[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Second low link and the dB links of the lowest pairs (32 dB and above:
    // no link).
    float link_2_1 = 0.0f;
    float voice_link_2_1 = 0.0f;
    float dBlink_1_0 = 32.0f;
    float dBlink_2_1 = 32.0f;
    uint8_t directLinks = 0;            // the low link fraction is used as is
    // High links: fraction of the second-highest pair and the dB links of the
    // high pairs (32 dB and above: no link); the two extra links reach a
    // second neighbour when dBlink_soft is 1.
    float link_Nm2_Nm1 = 0.0f;
    float dBlink_Nm1_N = 32.0f;
    float dBlink_Nm2_Nm1 = 32.0f;
    float dBlink_Nm3_Nm2 = 32.0f;
    float dBlink_Nm4_Nm3 = 32.0f;
    float dBlink_Nm2_N = 32.0f;
    float dBlink_Nm3_Nm1 = 32.0f;
    float dBlink_slow = 1.0f;           // smoothing of the dB links (0.999 or more: none)
    int32_t dBlink_soft = 0;            // 1: dB links in one pass with second neighbours
    uint8_t agc_band_link_legacy_mode = 0;
    // `ADAPTIVE_allow_bands_to_move_independently`: the offset added to the
    // lowest gate closedness of the bands for each band engine's sudden-drop
    // coupling (0: a band speeds up its release after a sudden drop only as
    // far as every band's gate is closed; 1 or more: its own gate decides).
    float ADAPTIVE_allow_bands_to_move_independently = 1.0f;
    // Band clippers: clip level per band (2,050,000 and above: no clipping),
    // soft clipping per band, and the per-sample clip window of the block
    // (null: 1.0; not owned).
    float band_clip_level[kMultibandBands] = {2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f,
                                              2050000.0f, 2050000.0f, 2050000.0f, 2050000.0f};
    uint8_t soft_clip[kMultibandBands] = {};
    const float* clipWindow = nullptr;
    // Expansion path (gain types with couplingOff), per band.
    float expansionMix[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float expansionFloor[kMultibandBands] = {-24, -24, -24, -24, -24, -24, -24, -24, -24};  // dB
    float expansionLimit[kMultibandBands] = {};      // dB
    float expansionVoice[kMultibandBands] = {};
    float expansionThreshold[kMultibandBands] = {};  // 0.016 and below: off
    float expansionRelease[kMultibandBands] = {6, 6, 6, 6, 6, 6, 6, 6, 6};  // dB per second
    float expansionSpeed[kMultibandBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Per-band parameter writes of the block process (neutral defaults).
    float TotalMultiplier = 1.0f;
    float AttackMultiplier = 1.0f;
    float ReleaseMultiplier = 1.0f;
    float ReleaseHoldMultiplier = 1.0f;
    float driveScale = 1.0f;
    float attackSpeedDivisor = 1.0f;
    float speedMultiplier = 1.0f;
    // Frequency shaping of the band weights (1.0: flat).
    float shape35A = 1.0f, shape35B = 1.0f, shape330A = 1.0f, shape330B = 1.0f;
    float shape2200A = 1.0f, shape2200B = 1.0f, shape10kA = 1.0f, shape10kB = 1.0f;
    uint8_t allow_SPEEDUP = 0;
    uint8_t symmetric_release_threshold_autopow2 = 0;
    uint8_t typeOptionOff = 0;
    // Gate side chain of the analog type (linear levels; below 1.0: none).
    float gate_speed = 1.0f;
    float gate_threshold_hard = 0.0f;
    float gate = 0.0f;
    // Speech-dependent instances.
    float Expander_Multiplier_total = 1.0f;
    float voice_effect_allbands = 0.0f;
    // Noise-controlled instances.
    uint8_t sudden_jump_protection_on = 0;
    float sudden_jump_level_boost = 0.0f;
    uint8_t no_symmetry = 0;
    int32_t rms_size = 0;
    uint8_t immediate_attack = 0;
    BandEnvelopeSettings* bandEnvelopeSettings[kMultibandBands] = {};
    BandGainSettings* bandGainSettings[kMultibandBands] = {};
};

// The four-band layout of a multiband set.
struct FourBandLayout {
    float frequencies[4] = {};  // Hz
    float limits[4] = {};       // Hz
    int32_t count = 0;
    float level = 0.0f;
    float band_levels[4] = {};

    // On `set`: frequencies 355, 1,160, 8,800 and 15,000 Hz; limits 16,000,
    // 17,000, 18,000 and 19,000 Hz; count 4; level 52.0; 12.0 for each band;
    // the clip of band records 0..3 35,000, 46,000, 46,000 and 48,000; band
    // record 4's detection type 9 and ratio 1,000.0. Missing band records are
    // skipped.
    static void SetDefaults(MultibandSettingsSet& set);
};

struct MultibandSettingsSet {
    // Bit 0: the set has band-envelope records. Bit 1: band-gain records are
    // freed with the set (and only then made).
    int32_t flags = 0;
    int32_t bands = 0;          // bands in use
    int32_t bands_pending = 0;
    int32_t count = 0;
    // Selectors, stored by Alloc.
    bool high_envelope_threshold = false;  // band envelopes in mode -1 (threshold 16,384), else mode 2 (8,192)
    bool band_gains_blocked = false;       // no band-gain records, even when requested
    bool owner_option = false;             // kept for the multiband that owns the set; no default depends on it
    uint8_t zero = 0;
    bool band_gains_requested = false;     // band-gain records are made (with flags bit 1, unless blocked)
    bool last = false;
    MultibandBandRecord* band[kMultibandBands] = {};
    BandEnvelopeSettings* envelope[kMultibandBands] = {};
    BandGainSettings* gain[kMultibandBands] = {};
    FourBandLayout layout;
    MultibandSettings compressor;  // the compressor's record; band pointers set by Alloc
    bool ready = false;

    // Stores the selectors, allocates the band records (64-byte aligned) with
    // their level-control defaults (band count of the curve 12, curve scales
    // 1.0), the band-envelope records when flags bit 0 is set (mode -1 and
    // threshold 16,384 with `high_envelope_threshold`, else mode 2 and
    // threshold 8,192), the band-gain records when flags bit 1 is set,
    // `band_gains_requested` set and `band_gains_blocked` clear, then
    // SetDefaults. A failed allocation is reported by the allocator; the set
    // frees what it had made and std::bad_alloc is thrown.
    void Alloc(bool high_envelope_threshold, int32_t band_count, int32_t flags, int32_t count,
               bool band_gains_blocked, bool owner_option, bool band_gains_requested, bool last);

    // Frees, per band, the band-envelope record (flags bit 0), the band-gain
    // record (flags bit 1) and the band record, clearing each pointer.
    void Free();

    // Writes the defaults of every band's records again: level control, band
    // envelope, band gain (those present).
    void SetDefaults();
};

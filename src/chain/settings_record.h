// The processing settings record and its initialisers.
//
// `DspSettings` is the one large record of module parameters that the
// processing reads without a lock and the settings model writes by its store
// pass. Its sub-records get their defaults from record initialisers (the
// `SetDefaults` families below), which run twice over the record: once when
// the record is built (`DspSettings::Create`) and once more in the second
// defaults pass (`DspSettings::SetDefaults`). Only the values written here are
// defaults; every other field is zero until the store pass of the settings
// model writes it.
//
// Selector fields (kind flags and mode numbers) are set by the owner of a
// record before its initialiser runs; the initialiser reads them and writes
// the matching variant.
//
// Also here: the instance-wide `Common` buffers (a static buffer and six
// allocation records that modules attach to) and the multiband settings sets,
// whose per-band records are allocated separately and owned by the set.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/core/dsp_module.h"
#include "dsp/filters/response_curve.h"

namespace NimbrelLogger {
class LogSink;
}

// ===========================================================================
// Curve state
// ===========================================================================

// The curve state of a parametric equaliser (a ResponseCurve record).
struct PeqState : ResponseCurve {
    // Flat response, version 0, band count 9, 256 points in use, combine -2,
    // linked value 0, every table slot unset (size -1, rate -1.0), and the
    // band parameters at their defaults (bands 0..9 at 10 Hz, width 1; band 10
    // at 16 Hz and band 11 at 16,000 Hz, width 0.5; extra 6; disabled), read
    // from the record's own parameter block.
    void Init();
};

// The controlled-distortion record of the final clipper: a curve state whose
// linked value holds the distortion lower limit and whose version is the
// change counter that the clipper compares.
struct DistortionControl : PeqState {
    // False (and nothing changes) when `value` equals the stored lower limit;
    // otherwise stores it, counts one change and returns true.
    bool SetLowerLimit(float value);
};

// ===========================================================================
// Level control, band gain and band envelope records
// ===========================================================================

// Limit level from which on there is no limit.
constexpr float kClipOff = 2050000.0f;

// Level-control record of a dynamics stage (one per band engine).
struct LevelControlSettings {
    uint8_t on = 0;
    uint8_t diff = 0;
    uint8_t limit_before_compress = 0;
    uint8_t level_flag3 = 0;
    int32_t Type12 = 0;           // compressor type
    int32_t aux_mode = 0;
    float DensityDrive = 0.0f;
    float TotalMultiplier = 0.0f;
    float downspeed_scale = 0.0f;
    float upspeed_scale = 0.0f;
    float amplification = 0.0f;
    float amplification_out = 0.0f;
    float amplification_out_extra = 0.0f;
    float threshold = 0.0f;       // sample units, full scale 32,768
    float knee = 0.0f;
    float downspeed = 0.0f;       // attack, ms
    float upspeed = 0.0f;         // release, ms
    int32_t DetectionType = 0;
    float feedback = 0.0f;
    float ratio = 0.0f;
    float channel_separation = 0.0f;
    uint8_t itu1770 = 0;
    uint8_t itu1770_head = 0;
    uint8_t itu1770_bass = 0;
    uint8_t peq_on = 0;
    float clip = 0.0f;            // peak limit; kClipOff and above: no limit
    float gate = 0.0f;
    float gate_aux = 0.0f;
    float window = 0.0f;
    int32_t type_default = 0;     // copied into Type12 by SetDefaults
    PeqState peq;                 // side-chain curve

    // Writes the defaults of every field from `on` to `window` (Type12 takes
    // type_default), clears the first n points of the side-chain curve (n =
    // its count of points in use, at most 256; nothing when n <= 0) and counts
    // one change of the curve.
    void SetDefaults();
};

// Parameter record of a band-gain engine. Points to its level-control record.
struct BandGainSettings {
    // Kind flags, set by the owner before SetDefaults runs.
    uint8_t adaptive = 0;  // adaptive variant, whatever the other flags say
    uint8_t kind_b = 0;    // second variant (also writes the gate pair of the level record)
    uint8_t kind_c = 0;    // third variant (the plain one, also taken when no flag is set)
    uint8_t kind_d = 0;    // third parameter 6.0 instead of 12.0
    // The record's first three parameters, in field order.
    float parameters[3] = {};
    LevelControlSettings* level = nullptr;  // not owned

    // Variant parameters: adaptive 45.0, otherwise 50.0; then 1.25; then 12.0
    // (6.0 with kind_d). The second variant writes gate 512.0 and gate_aux
    // 2,625.0 into the level record. Every variant sets the level record's
    // clip to kClipOff. A null level record is skipped.
    void SetDefaults();
};

// Parameter record of a band-envelope engine. Points to its level-control
// record (its first member).
struct BandEnvelopeSettings {
    LevelControlSettings* level = nullptr;  // not owned
    int32_t mode = 0;          // selector: 1, 2, 3 or other
    uint8_t variant_flag = 0;  // selector kept with the mode (no default depends on it)
    float first_constant = 0.0f;
    float second_constant = 0.0f;

    // The record's constants 25.0 and 70.0; in the level record (skipped when
    // null): amplification 1.0; threshold 8,192 (mode 2), 1.5 (mode 1) or
    // 16,384 (modes 0, 3 and other); clip 24,525 (mode 3) or kClipOff; gate 50
    // (mode 1) or 250 (modes 0, 2 and other; mode 3 leaves it); window 6.0
    // (mode 0), 1.0 (mode 3) or 3.0 (other modes).
    void SetDefaults();
};

// ===========================================================================
// Multiband settings sets
// ===========================================================================

constexpr int32_t kMultibandBands = 9;
constexpr int32_t kMultibandSets = 7;

// One band of a multiband set: its level-control record (with the band's
// curve state) and the band's constants.
struct MultibandBandRecord {
    LevelControlSettings level;
    float curve_scale[2][2] = {};
};

struct MultibandSettingsSet;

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

// The parameter records of one multiband section: nine band records and, by
// the set's flags, nine band-envelope and nine band-gain records that point
// to the band records' level-control records.
struct MultibandSettingsSet {
    // Bit 0: the set has band-envelope records. Bit 1: band-gain records are
    // freed with the set (and only then made).
    int32_t flags = 0;
    int32_t bands = 0;          // bands in use
    int32_t bands_pending = 0;
    int32_t count = 0;
    bool a = false;             // chooses the band-envelope variant
    bool b = false;
    bool third = false;
    uint8_t zero = 0;
    bool c = false;
    bool last = false;
    MultibandBandRecord* band[kMultibandBands] = {};
    BandEnvelopeSettings* envelope[kMultibandBands] = {};
    BandGainSettings* gain[kMultibandBands] = {};
    FourBandLayout layout;
    bool ready = false;

    // Stores the selectors, allocates the band records (64-byte aligned) with
    // their level-control defaults (band count of the curve 12, curve scales
    // 1.0), the band-envelope records when flags bit 0 is set (mode -1 and
    // threshold 16,384 with `a`, else mode 2 and threshold 8,192), the
    // band-gain records when flags bit 1 is set and `c` is set and `b` clear,
    // then SetDefaults. A failed allocation is reported by the allocator; the
    // set frees what it had made and std::bad_alloc is thrown.
    void Alloc(bool a, int32_t band_count, int32_t flags, int32_t count, bool b, bool third, bool c,
               bool last);

    // Frees, per band, the band-envelope record (flags bit 0), the band-gain
    // record (flags bit 1) and the band record, clearing each pointer.
    void Free();

    // Writes the defaults of every band's records again: level control, band
    // envelope, band gain (those present).
    void SetDefaults();
};

// ===========================================================================
// Other records of the settings record
// ===========================================================================

// Stereo matrix record of a stereo-image instance (mode 0 stereo, 1 mono,
// 2 multipath, 3 streaming).
struct StereoMatrixSettings {
    uint8_t azimuth_on = 0;
    uint8_t enabled = 0;
    uint8_t boost_on = 0;
    uint8_t limit_phase_on = 0;
    uint8_t difference = 0;
    float phase_multiplier = 0.0f;
    float separation_multiplier = 0.0f;
    float phase_shift = 0.0f;          // units of pi
    float max_angle = 0.0f;            // fraction of pi
    float max_angle_to_centre = 0.0f;  // negative: (max_angle + 1) / 2
    float level_mode = 0.0f;
    uint8_t centre_bass_align = 0;
    uint8_t centre_bass_mono = 0;
    float centre_bass_frequency = 0.0f;  // Hz
    float azimuth_limit = 0.0f;          // micrometres
    float azimuth_change_speed = 0.0f;   // micrometres per second
    float ramp_start = 0.0f;             // Hz
    float ramp_end = 0.0f;               // Hz
    uint8_t channel_max = 0;
    int32_t mode = 0;
    uint8_t active = 0;
    uint8_t phase_fix_on = 0;
    float phase_fix_good_width = 0.0f;
    float phase_fix_bad_threshold = 0.0f;  // degrees
    float phase_fix_good_hold = 0.0f;      // s
    float phase_fix_bad_hold = 0.0f;       // s
    float phase_fix_step = 0.0f;
    uint8_t lr_effects_on = 0;
    uint8_t lr_second_flag = 0;
    float lr_phase = 0.0f;
    float lr_boost = 0.0f;

    // Writes the defaults of every field except `mode` and `active`: the
    // common ones, and the phase and separation multipliers, the angle limits
    // and the ramp by mode (other modes get the common ones only).
    void UpdateMatrix();
};

// Settings of the voice detection.
struct VoiceDetectionSettings {
    uint8_t PARAM_VoiceDetection_On = 0;
    uint8_t PARAM_VoiceDetection_VoiceSibilanceOn = 0;
    uint8_t PARAM_VoiceDetection_VoiceMonoOn = 0;
    float level_reference = 0.0f;
    float PARAM_VoiceDetection_mono_adjust_time_seconds = 0.0f;
    float PARAM_VoiceDetection_stereo_voice_below = 0.0f;
    float PARAM_VoiceDetection_stereo_music_above = 0.0f;
    float PARAM_VoiceDetection_VoiceVowelsStart = 0.0f;
    float PARAM_VoiceDetection_VoiceVowelsStop = 0.0f;
    float PARAM_VoiceDetection_VoiceSiliblesStart = 0.0f;
    float PARAM_VoiceDetection_VoiceSiliblesStop = 0.0f;
    float PARAM_VoiceDetection_threshold_vocals = 0.0f;
    float PARAM_VoiceDetection_threshold_sillables = 0.0f;
    float PARAM_VoiceDetection_sil_multiplier = 0.0f;
    float PARAM_VoiceDetection_time_to_move_top_sliders_seconds = 0.0f;
    float PARAM_VoiceDetection_voice_threshold = 0.0f;
    float PARAM_VoiceDetection_music_threshold = 0.0f;
    float PARAM_VoiceDetection_voice_decided_speed_seconds = 0.0f;

    void SetDefaults();
};

// Ten band frequencies with a limit, gains and widths.
struct TenBandFrequencies {
    float frequencies[10] = {};  // Hz
    float limit = 0.0f;          // Hz
    float gains[10] = {};
    float widths[10] = {};

    void SetDefaults();
};

// Seven band frequencies with a limit, gains and widths.
struct SevenBandFrequencies {
    float frequencies[7] = {};  // Hz
    float limit = 0.0f;         // Hz
    float gains[7] = {};
    float widths[7] = {};

    void SetDefaults();
};

// A record of band frequencies chosen by two flags.
struct NineFrequencySettings {
    uint8_t first_flag = 0;   // selector
    uint8_t second_flag = 0;  // selector
    int32_t counts[3] = {};
    float frequencies[10] = {};
    float factors[2] = {};
    float further[2] = {};

    // counts 32, 1, 2; frequencies 200, 150, 400, 250, 4,500, 300, 5,000, 300,
    // 9,000, 6,000; factors 0.5 and 1.0 (first flag set: 0.25 and 1.41);
    // further values 11,025 and 9,200 (first flag set: 800 and 600), both 0
    // with the second flag set.
    void SetDefaults();
};

// A record that holds its own band-gain record and that record's level
// control.
struct GainStageSettings {
    float constant_1 = 0.0f;
    int32_t constant_2 = 0;
    float constant_3 = 0.0f;
    float constant_4 = 0.0f;
    float constant_5 = 0.0f;
    BandGainSettings gain;        // gain.level points to `level` (set by the owner)
    LevelControlSettings level;

    // Constants 1.0, 1, 1.122, 0.944, 0.5; BandGainSettings::SetDefaults on
    // `gain`; then the overrides: gain parameters 5.0, 25, 2; level
    // amplification 1.0, amplification_out 1.1885, threshold 7,770.5, knee
    // 2.4, ratio 1.122, clip 13,045.2.
    void SetDefaults();
};

constexpr int32_t kNoiseProfileBins = 4224;

// A learned noise profile of one processing variant.
struct NoiseProfile {
    int32_t block_size = 0;
    int32_t overlap = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    float minimum[2][kNoiseProfileBins] = {};
    float average[2][kNoiseProfileBins] = {};
    float signal[2][kNoiseProfileBins] = {};
};

// Settings of the hum-removal stage.
struct DehummerSettings {
    uint8_t on = 0;
    uint8_t difference = 0;
    uint8_t profile_valid = 0;
    float constants[4] = {};
    NoiseProfile profiles[2];  // Normal, Low Latency Monitoring

    // Constants 0.1, 0.3, 3.0, 0.5; both profiles cleared (and no longer valid).
    void SetDefaults();
};

constexpr int32_t kStreamOutputs = 100;
constexpr int32_t kStreamTextBytes = 65;     // 64 characters and the terminator
constexpr int32_t kStreamUrlBytes = 129;     // 128 characters and the terminator
constexpr int32_t kStreamDefaultPort = 8854;
constexpr int32_t kStreamDefaultTtl = 1;
constexpr int32_t kStreamDefaultRistMode = 21;
extern const char kStreamDefaultRistUrl[];   // "rist://127.0.0.1:8854"

// Settings of the codec stream: the coding parameters and 100 output slots
// (held as parallel arrays indexed by slot number).
struct NimbrelStreamSettings {
    uint8_t encoder_enabled = 0;
    int32_t version = 0;
    uint8_t enabled[kStreamOutputs] = {};
    char ip[kStreamOutputs][kStreamTextBytes] = {};
    int32_t interface_index[kStreamOutputs] = {};
    char name[kStreamOutputs][kStreamTextBytes] = {};
    int32_t port[kStreamOutputs] = {};
    int32_t multicast_ttl[kStreamOutputs] = {};
    uint8_t rist[kStreamOutputs] = {};
    char rist_url[kStreamOutputs][kStreamUrlBytes] = {};
    int32_t rist_mode[kStreamOutputs] = {};
    int32_t codec_sample_rate = 0;
    int32_t gps_baud_rate = 0;
    float gps_stamping_delay = 0.0f;  // s
    // The host's log sink, appended by the codec logger as its last sink.
    std::shared_ptr<NimbrelLogger::LogSink> host_log_sink;

    // Every slot: disabled (slot 0 enabled), no address or name, interface 0,
    // port 8854, TTL 1, no RIST, RIST mode 21, URL "rist://127.0.0.1:8854";
    // version 3; codec sample rate 192,000; 9,600 baud; stamping delay 0.05.
    void SetDefaults();
};

// A record holding a curve state with its own gain and step.
struct PeqCurveSettings {
    PeqState state;
    uint8_t curve_flags[2] = {};
    float gain = 0.0f;
    float step = 0.0f;

    // PeqState::Init, the curve values cleared, both flags set; gain 1.0 and
    // step 0.0078125.
    void SetDefaults();
};

// Level thresholds of the meter groups (dB).
struct MeterLevelGroups {
    float group_a[8] = {};
    float group_b[8] = {};
    float factors_c[2] = {};
    float group_c[9] = {};

    void SetDefaults();
};

// ===========================================================================
// The settings record
// ===========================================================================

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

    // The record without its multiband sets: pointers between the records
    // wired, every sub-record initialised in field order (the first defaults
    // pass), the stereo records' modes and active flags set.
    DspSettings();
    ~DspSettings() = default;
    DspSettings(const DspSettings&) = delete;
    DspSettings& operator=(const DspSettings&) = delete;

    // The complete record: 64-byte aligned memory ("CLASS"), the construction
    // above, then the seven multiband sets through MultibandSettingsSet::Alloc
    // (and the four-band layout on set 7). Null when the record itself cannot
    // be allocated (reported by the allocator). When a set cannot be
    // allocated, everything made so far is freed and std::bad_alloc is
    // thrown.
    static DspSettings* Create();

    // Frees every multiband set and then the record. Null is ignored.
    static void Destroy(DspSettings* settings);

    // The seven sets in field order (index 0 = set 1).
    MultibandSettingsSet* Set(int32_t index);

    // The second defaults pass over the complete record.
    void SetDefaults();

    // The arguments of MultibandSettingsSet::Alloc for the seven sets.
    struct SetArguments {
        bool a;
        int32_t band_count;
        int32_t flags;
        int32_t count;
        bool b;
        bool third;
        bool c;
        bool last;
    };
    static const SetArguments kSetArguments[kMultibandSets];
};

// ===========================================================================
// Common buffers
// ===========================================================================

constexpr int32_t kCommonRecords = 6;
constexpr int32_t kCommonStaticBufferBytes = 262144;

// The instance-wide scratch memory of the modules: one static buffer and six
// allocation records (block of memory, FFT work buffer) that modules attach to
// with DspModule::AttachFftBuffers. A failed allocation is reported by the
// allocator and leaves its pointer null.
struct Common {
    void* staticBuffer = nullptr;
    FftBufferPair am[kCommonRecords] = {};

    // One FFT work buffer of the global FFT work size for each record (null
    // while that size is 0); the blocks of memory stay null.
    void AllocWorkBuffers();
    // "Common::staticBuffer", 262,144 bytes.
    void AllocStaticBuffer();
    // "Common::am[0].block_of_memory", kBlockMemoryBytes (1,052,800), cleared.
    void AllocBlockMemory();
    // Frees every buffer and clears the pointers; may be called again.
    void Free();
};

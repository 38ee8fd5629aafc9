#include "chain/settings_record.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "runtime/aligned_alloc.h"
#include "runtime/nimbrel_logger.h"

// ===========================================================================
// Curve state
// ===========================================================================

void PeqState::Init() {
    std::fill(std::begin(curve), std::end(curve), 0.0f);
    version = 0;
    extra_key = 0.0f;
    owner_value = 9;  // band count
    owner_flag = 0;
    lookup_points = kCurvePoints;
    clamp_floor = 0.0f;  // linked value
    combine = -2;
    cached_enabled = 0;
    cached_version = 0;
    std::fill(std::begin(cached_params), std::end(cached_params), 0.0f);
    cached_mode = 0;
    std::fill(std::begin(slot_points), std::end(slot_points), -1);
    std::fill(std::begin(slot_rate), std::end(slot_rate), -1.0f);
    std::fill(std::begin(slot_version), std::end(slot_version), 0u);
    std::fill(std::begin(slot_owner), std::end(slot_owner), nullptr);
    std::fill(std::begin(slot_extra), std::end(slot_extra), 0.0f);
    own_params = CurveParams();
    params = &own_params;
}

bool DistortionControl::SetLowerLimit(float value) {
    if (value == clamp_floor) return false;
    clamp_floor = value;
    version++;
    return true;
}

// ===========================================================================
// Level control, band gain and band envelope records
// ===========================================================================

void LevelControlSettings::SetDefaults() {
    on = 0;
    diff = 0;
    limit_before_compress = 1;
    level_flag3 = 0;
    Type12 = type_default;
    aux_mode = 2;
    DensityDrive = 1.0f;
    TotalMultiplier = 1.0f;
    downspeed_scale = 1.0f;
    upspeed_scale = 1.0f;
    amplification = 1.0f;
    amplification_out = 1.0f;
    amplification_out_extra = 1.0f;
    threshold = 8192.0f;
    knee = 0.5f;
    downspeed = 30.0f;
    upspeed = 75.0f;
    DetectionType = 0;
    feedback = 0.0f;
    ratio = 1000.0f;
    channel_separation = 1.0f;
    itu1770 = 0;
    itu1770_head = 0;
    itu1770_bass = 0;
    peq_on = 0;
    clip = kClipOff;
    gate = 512.0f;
    gate_aux = 512.0f;
    window = 0.0f;
    // The count of points in use may have been written by the owner; the
    // curve holds at most kCurvePoints values.
    const int32_t n = std::min(peq.lookup_points, kCurvePoints);
    if (n > 0) std::fill(peq.curve, peq.curve + n, 0.0f);
    peq.version++;  // the curve's users rebuild it
}

void BandGainSettings::SetDefaults() {
    parameters[0] = (adaptive & 1) ? 45.0f : 50.0f;
    parameters[1] = 1.25f;
    parameters[2] = (kind_d & 1) ? 6.0f : 12.0f;
    if (!level) return;
    if (!(adaptive & 1) && (kind_b & 1)) {
        level->gate = 512.0f;
        level->gate_aux = 2625.0f;
    }
    level->clip = kClipOff;
}

void BandEnvelopeSettings::SetDefaults() {
    first_constant = 25.0f;
    second_constant = 70.0f;
    if (!level) return;
    level->amplification = 1.0f;
    if (mode == 2)
        level->threshold = 8192.0f;
    else if (mode == 1)
        level->threshold = 1.5f;
    else
        level->threshold = 16384.0f;
    level->clip = (mode == 3) ? 24525.0f : kClipOff;
    if (mode == 1)
        level->gate = 50.0f;
    else if (mode != 3)
        level->gate = 250.0f;
    if (mode == 0)
        level->window = 6.0f;
    else if (mode == 3)
        level->window = 1.0f;
    else
        level->window = 3.0f;
}

// ===========================================================================
// Multiband settings sets
// ===========================================================================

namespace {

// A record of type T in 64-byte aligned memory, value-initialised (zeroed
// apart from the defaults of its members). Throws std::bad_alloc after the
// allocator has reported the failure.
template <typename T>
T* new_aligned_record() {
    void* block = aligned_malloc(static_cast<int32_t>(sizeof(T)), 64, "CLASS");
    if (!block) throw std::bad_alloc();
    return new (block) T();
}

template <typename T>
void delete_aligned_record(T*& record) {
    if (!record) return;
    record->~T();
    aligned_free(record);
    record = nullptr;
}

}  // namespace

void FourBandLayout::SetDefaults(MultibandSettingsSet& set) {
    static constexpr float kFrequencies[4] = {355.0f, 1160.0f, 8800.0f, 15000.0f};
    static constexpr float kLimits[4] = {16000.0f, 17000.0f, 18000.0f, 19000.0f};
    static constexpr float kBandClips[4] = {35000.0f, 46000.0f, 46000.0f, 48000.0f};
    FourBandLayout& layout = set.layout;
    for (int32_t k = 0; k < 4; k++) {
        layout.frequencies[k] = kFrequencies[k];
        layout.limits[k] = kLimits[k];
    }
    layout.count = 4;
    layout.level = 52.0f;
    for (float& v : layout.band_levels) v = 12.0f;
    for (int32_t k = 0; k < 4; k++)
        if (set.band[k]) set.band[k]->level.clip = kBandClips[k];
    if (set.band[4]) {
        set.band[4]->level.DetectionType = 9;
        set.band[4]->level.ratio = 1000.0f;
    }
}

void MultibandSettingsSet::Alloc(bool a_arg, int32_t band_count, int32_t flags_arg, int32_t count_arg, bool b_arg,
                                 bool third_arg, bool c_arg, bool last_arg) {
    flags = flags_arg;
    count = count_arg;
    a = a_arg;
    b = b_arg;
    third = third_arg;
    zero = 0;
    c = c_arg;
    last = last_arg;
    bands = band_count;
    bands_pending = band_count;

    try {
        for (int32_t k = 0; k < kMultibandBands; k++) {
            MultibandBandRecord* record = new_aligned_record<MultibandBandRecord>();
            band[k] = record;
            LevelControlSettings& level = record->level;
            level.peq.Init();
            level.peq.lookup_points = 12;
            level.type_default = 2;
            level.SetDefaults();
            for (auto& pair : record->curve_scale) pair[0] = pair[1] = 1.0f;
        }
        if (flags & 1) {
            for (int32_t k = 0; k < kMultibandBands; k++) {
                BandEnvelopeSettings* env = new_aligned_record<BandEnvelopeSettings>();
                envelope[k] = env;
                env->level = &band[k]->level;
                env->mode = a ? -1 : 2;  // threshold 16,384 with `a`, else 8,192
                env->SetDefaults();
            }
        }
        // Band-gain records exist only where the set frees them again.
        if ((flags & 2) && c && !b) {
            for (int32_t k = 0; k < kMultibandBands; k++) {
                BandGainSettings* g = new_aligned_record<BandGainSettings>();
                gain[k] = g;
                g->level = &band[k]->level;
                g->SetDefaults();
            }
        }
    } catch (...) {
        // Everything made so far is freed, whatever the flags say.
        for (int32_t k = 0; k < kMultibandBands; k++) {
            delete_aligned_record(envelope[k]);
            delete_aligned_record(gain[k]);
            delete_aligned_record(band[k]);
        }
        throw;
    }
    SetDefaults();
    ready = true;
}

void MultibandSettingsSet::Free() {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (flags & 1) delete_aligned_record(envelope[k]);
        if (flags & 2) delete_aligned_record(gain[k]);
        delete_aligned_record(band[k]);
    }
}

void MultibandSettingsSet::SetDefaults() {
    for (int32_t k = 0; k < kMultibandBands; k++) {
        if (band[k]) {
            band[k]->level.SetDefaults();
            for (auto& pair : band[k]->curve_scale) pair[0] = pair[1] = 1.0f;
        }
        if ((flags & 1) && envelope[k]) envelope[k]->SetDefaults();
        if ((flags & 2) && gain[k]) gain[k]->SetDefaults();
    }
}

// ===========================================================================
// Other records
// ===========================================================================

void StereoMatrixSettings::UpdateMatrix() {
    azimuth_on = 0;
    enabled = 0;
    boost_on = 0;
    limit_phase_on = 0;
    difference = 0;
    phase_shift = 0.0f;
    max_angle_to_centre = -1.0f;
    level_mode = 0.0f;
    centre_bass_align = 0;
    centre_bass_mono = 0;
    centre_bass_frequency = 70.0f;
    azimuth_limit = 60.0f;
    azimuth_change_speed = 0.2f;
    channel_max = 0;
    phase_fix_on = 0;
    phase_fix_good_width = 0.4f;
    phase_fix_bad_threshold = 155.0f;
    phase_fix_good_hold = 1.0f;
    phase_fix_bad_hold = 5.0f;
    phase_fix_step = 0.05f;
    lr_effects_on = 0;
    lr_second_flag = 0;
    lr_phase = 0.25f;
    lr_boost = 1.2589254f;

    struct ByMode {
        float phase, separation, angle, ramp_start, ramp_end;
    };
    static constexpr ByMode kModes[4] = {
        {1.0f, 1.0f, 1.0f, 0.0f, 0.0f},          // stereo
        {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},          // mono
        {1.0f, 1.0f, 0.5f, 0.0f, 0.0f},          // multipath
        {0.5f, 0.5f, 0.8888889f, 1000.0f, 1400.0f},  // streaming
    };
    if (mode < 0 || mode > 3) return;
    const ByMode& m = kModes[mode];
    phase_multiplier = m.phase;
    separation_multiplier = m.separation;
    max_angle = m.angle;
    ramp_start = m.ramp_start;
    ramp_end = m.ramp_end;
}

void VoiceDetectionSettings::SetDefaults() {
    PARAM_VoiceDetection_On = 0;
    PARAM_VoiceDetection_VoiceSibilanceOn = 1;
    PARAM_VoiceDetection_VoiceMonoOn = 1;
    level_reference = 0.05f;
    PARAM_VoiceDetection_mono_adjust_time_seconds = 3.0f;
    PARAM_VoiceDetection_stereo_voice_below = -25.0f;
    PARAM_VoiceDetection_stereo_music_above = 8.0f;
    PARAM_VoiceDetection_VoiceVowelsStart = 100.0f;
    PARAM_VoiceDetection_VoiceVowelsStop = 1500.0f;
    PARAM_VoiceDetection_VoiceSiliblesStart = 5000.0f;
    PARAM_VoiceDetection_VoiceSiliblesStop = 10000.0f;
    PARAM_VoiceDetection_threshold_vocals = 0.8f;
    PARAM_VoiceDetection_threshold_sillables = 0.8f;
    PARAM_VoiceDetection_sil_multiplier = 1.5f;
    PARAM_VoiceDetection_time_to_move_top_sliders_seconds = 0.3f;
    PARAM_VoiceDetection_voice_threshold = 0.6f;
    PARAM_VoiceDetection_music_threshold = 0.8f;
    PARAM_VoiceDetection_voice_decided_speed_seconds = 1.0f;
}

void TenBandFrequencies::SetDefaults() {
    static constexpr float kFrequencies[10] = {43.07f,  86.13f,  172.27f, 344.53f,  689.06f,
                                               1378.1f, 2756.3f, 5512.5f, 10000.0f, 15000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    limit = 24000.0f;
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(widths), std::end(widths), 1.5f);
}

void SevenBandFrequencies::SetDefaults() {
    static constexpr float kFrequencies[7] = {175.0f, 350.0f, 700.0f, 1400.0f, 2750.0f, 5500.0f, 11000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    limit = 24000.0f;
    std::fill(std::begin(gains), std::end(gains), 1.0f);
    std::fill(std::begin(widths), std::end(widths), 1.5f);
}

void NineFrequencySettings::SetDefaults() {
    counts[0] = 32;
    counts[1] = 1;
    counts[2] = 2;
    static constexpr float kFrequencies[10] = {200.0f,  150.0f, 400.0f,  250.0f, 4500.0f,
                                               300.0f, 5000.0f, 300.0f, 9000.0f, 6000.0f};
    std::copy(std::begin(kFrequencies), std::end(kFrequencies), frequencies);
    const bool first = first_flag & 1;
    factors[0] = first ? 0.25f : 0.5f;
    factors[1] = first ? 1.41f : 1.0f;
    if (second_flag & 1) {
        further[0] = 0.0f;
        further[1] = 0.0f;
    } else {
        further[0] = first ? 800.0f : 11025.0f;
        further[1] = first ? 600.0f : 9200.0f;
    }
}

void GainStageSettings::SetDefaults() {
    constant_1 = 1.0f;
    constant_2 = 1;
    constant_3 = 1.122f;
    constant_4 = 0.944f;
    constant_5 = 0.5f;
    gain.SetDefaults();
    gain.parameters[0] = 5.0f;
    gain.parameters[1] = 25.0f;
    gain.parameters[2] = 2.0f;
    if (!gain.level) return;
    LevelControlSettings& l = *gain.level;
    l.amplification = 1.0f;
    l.amplification_out = 1.1885f;
    l.threshold = 7770.5f;
    l.knee = 2.4f;
    l.ratio = 1.122f;
    l.clip = 13045.2f;
}

void DehummerSettings::SetDefaults() {
    constants[0] = 0.1f;
    constants[1] = 0.3f;
    constants[2] = 3.0f;
    constants[3] = 0.5f;
    profile_valid = 0;
    // Cleared in place: a profile is far too large for a temporary on a
    // small thread stack.
    static_assert(std::is_trivially_copyable_v<NoiseProfile>);
    for (NoiseProfile& p : profiles) std::memset(static_cast<void*>(&p), 0, sizeof(p));
}

const char kStreamDefaultRistUrl[] = "rist://127.0.0.1:8854";

void NimbrelStreamSettings::SetDefaults() {
    for (int32_t n = 0; n < kStreamOutputs; n++) {
        enabled[n] = (n == 0) ? 1 : 0;
        ip[n][0] = '\0';
        interface_index[n] = 0;
        name[n][0] = '\0';
        port[n] = kStreamDefaultPort;
        multicast_ttl[n] = kStreamDefaultTtl;
        rist[n] = 0;
        std::memset(rist_url[n], 0, kStreamUrlBytes);
        std::memcpy(rist_url[n], kStreamDefaultRistUrl, sizeof(kStreamDefaultRistUrl));
        rist_mode[n] = kStreamDefaultRistMode;
    }
    version = 3;
    codec_sample_rate = 192000;
    gps_baud_rate = 9600;
    gps_stamping_delay = 0.05f;
}

void PeqCurveSettings::SetDefaults() {
    state.Init();
    std::fill(std::begin(state.curve), std::end(state.curve), 0.0f);
    curve_flags[0] = 1;
    curve_flags[1] = 1;
    gain = 1.0f;
    step = 0.0078125f;
}

void MeterLevelGroups::SetDefaults() {
    static constexpr float kGroup[8] = {-25.0f, -35.0f, -45.0f, -55.0f, -65.0f, -75.0f, -80.0f, -80.0f};
    static constexpr float kGroupC[9] = {-19.0f, -40.0f, -42.0f, -54.0f, -50.0f, -62.0f, -66.0f, -73.0f, -80.0f};
    std::copy(std::begin(kGroup), std::end(kGroup), group_a);
    std::copy(std::begin(kGroup), std::end(kGroup), group_b);
    factors_c[0] = 1.42f;
    factors_c[1] = 1.13f;
    std::copy(std::begin(kGroupC), std::end(kGroupC), group_c);
}

// ===========================================================================
// The settings record
// ===========================================================================

const DspSettings::SetArguments DspSettings::kSetArguments[kMultibandSets] = {
    // a, band count, flags, count, b, third, c, last
    {false, 3, 2, 0, false, false, true, false},
    {false, 3, 3, 0, false, false, false, false},
    {false, 3, 2, 1, false, false, false, true},
    {false, 2, 2, 0, true, false, false, false},
    {false, 2, 2, 0, true, true, false, false},
    {true, 1, 1, 0, false, false, false, false},
    {false, 2, 2, 0, false, false, false, false},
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

DspSettings::DspSettings() {
    envelope_1.level = &envelope_1_level;
    envelope_2.level = &envelope_2_level;
    gain_1.level = &gain_1_level;
    gain_2.level = &gain_2_level;
    gain_3.level = &gain_3_level;
    gain_4.level = &gain_4_level;
    gain_5.level = &gain_5_level;
    gain_6.level = &gain_6_level;
    gain_stage.gain.level = &gain_stage.level;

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
    init_level_record(gain_1_level);
    gain_1.SetDefaults();
    init_level_record(gain_2_level);
    gain_2.SetDefaults();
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
    for (NineFrequencySettings& r : nine_frequency) r.SetDefaults();
    stream.SetDefaults();
    seven_band_3.SetDefaults();
    init_level_record(gain_5_level);
    gain_5.SetDefaults();
    init_level_record(gain_6_level);
    gain_6.SetDefaults();
    meter_levels.SetDefaults();
    dehummer.SetDefaults();
    peq_curve.SetDefaults();
    distortion_control.Init();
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
    void* block = aligned_malloc(static_cast<int32_t>(sizeof(DspSettings)), 64, "CLASS");
    if (!block) return nullptr;
    DspSettings* s = new (block) DspSettings();
    try {
        for (int32_t k = 0; k < kMultibandSets; k++) {
            const SetArguments& arg = kSetArguments[k];
            s->Set(k)->Alloc(arg.a, arg.band_count, arg.flags, arg.count, arg.b, arg.third, arg.c, arg.last);
        }
        FourBandLayout::SetDefaults(s->multiband_7);
    } catch (...) {
        Destroy(s);
        throw;
    }
    return s;
}

void DspSettings::Destroy(DspSettings* settings) {
    if (!settings) return;
    for (int32_t k = 0; k < kMultibandSets; k++) settings->Set(k)->Free();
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
    multiband_5.SetDefaults();
    envelope_2.SetDefaults();
    multiband_6.SetDefaults();
    gain_3.SetDefaults();
    seven_band_1.SetDefaults();
    seven_band_2.SetDefaults();
    gain_stage.SetDefaults();
    gain_4_level.SetDefaults();
    gain_4.SetDefaults();
    for (NineFrequencySettings& r : nine_frequency) r.SetDefaults();
    stream.SetDefaults();
    seven_band_3.SetDefaults();
    gain_5.SetDefaults();
    multiband_7.SetDefaults();
    FourBandLayout::SetDefaults(multiband_7);
    gain_6.SetDefaults();
    meter_levels.SetDefaults();
}

// ===========================================================================
// Common buffers
// ===========================================================================

void Common::AllocWorkBuffers() {
    for (FftBufferPair& record : am) {
        if (!record.fft_work) record.fft_work = static_cast<float*>(fft_work_alloc());
    }
}

void Common::AllocStaticBuffer() {
    if (!staticBuffer) staticBuffer = aligned_malloc(kCommonStaticBufferBytes, 64, "Common::staticBuffer");
}

void Common::AllocBlockMemory() {
    if (!am[0].block_of_memory)
        am[0].block_of_memory =
            static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "Common::am[0].block_of_memory"));
}

void Common::Free() {
    aligned_free(staticBuffer);
    staticBuffer = nullptr;
    for (FftBufferPair& record : am) {
        aligned_free(record.block_of_memory);
        aligned_free(record.fft_work);
        record.block_of_memory = nullptr;
        record.fft_work = nullptr;
    }
}

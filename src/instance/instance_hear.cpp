// The Hear (monitor) choice of an instance (see instance_hear.h).
#include "instance/instance_hear.h"

#include <atomic>
#include <cstring>

#include "chain/settings_record.h"
#include "chain/stages_eq_effects.h"
#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "pages/config_fields.h"

namespace {

// The switches' bytes are read by the processing threads every block: plain
// relaxed atomic accesses, as the store pass writes them.
uint8_t read_byte(const uint8_t& b) { return std::atomic_ref<const uint8_t>(b).load(std::memory_order_relaxed); }
void write_byte(uint8_t& b, uint8_t v) { std::atomic_ref<uint8_t>(b).store(v, std::memory_order_relaxed); }

template <int32_t Point>
int32_t fixed(const DspSettings&) {
    return Point;
}

// The main equaliser at the level of its place (27, 43, 51, 63).
int32_t equalizer_point(const DspSettings& s) {
    const int32_t location = std::atomic_ref<const int32_t>(s.main_equalizer.before_mb).load(std::memory_order_relaxed);
    return equalizer_hear_level(equalizer_place(location));
}

// The Highs Exciter at the level of its highs stage (37, 48, 56).
int32_t highs_exciter_point(const DspSettings& s) {
    const int32_t place =
        std::atomic_ref<const int32_t>(s.highs_effects.highs_exciter.place).load(std::memory_order_relaxed);
    return place == 1 ? 48 : place == 2 ? 56 : 37;
}

#define KV_HEAR(ID, FIELD, POINT) \
    {ID, #ID, [](DspSettings& s) -> uint8_t* { return &(FIELD); }, POINT}

// A switch's point is the chain level its module's step runs at, so that the
// listener hears the block right after that module. Points 16, 28, 31, 33,
// 49 and 60 are the base points of the placed modules.
const HearSwitch kHearSwitches[] = {
    KV_HEAR(PARAM_pnr_hear, s.page_fields.repair.pnr_hear, fixed<0>),
    KV_HEAR(PARAM_declipper_Hear, s.page_fields.repair.declipper_hear, fixed<1>),
    KV_HEAR(PARAM_dequantizer_Hear, s.dequantizer.hear, fixed<2>),
    KV_HEAR(PARAM_Delossifier_PreringingKiller_Hear, s.page_fields.repair.delossifier_prk_hear, fixed<3>),
    KV_HEAR(PARAM_Delossifier_SpectralHole_Hear, s.page_fields.repair.hole_hear, fixed<4>),
    KV_HEAR(PARAM_StereoAzimuth_hear, s.page_fields.repair.azimuth_hear, fixed<6>),
    KV_HEAR(PARAM_NoiseHear, s.page_fields.repair.noise_hear, fixed<7>),
    KV_HEAR(PARAM_StereoDelay_hear, s.page_fields.wbst.stereo_delay_hear, fixed<11>),
    KV_HEAR(PARAM_stereo_reverb_hear, s.page_fields.wbst.stereo_reverb_hear, fixed<12>),
    KV_HEAR(PARAM_NATURALDYNAMICS_Hear, s.page_fields.dyn.nd.hear, fixed<15>),
    KV_HEAR(PARAM_BassBrasko_Hear, s.page_fields.bass.bassbrasko_hear, fixed<16>),
    KV_HEAR(PARAM_phaseRotator_hear, s.page_fields.phase_rotator_hear, fixed<18>),
    KV_HEAR(PARAM_phaseEqualizer_hear, s.page_fields.phase_equalizer_hear, fixed<19>),
    KV_HEAR(PARAM_NCME_Hear, s.page_fields.dyn.aeq.hear, fixed<20>),
    KV_HEAR(PARAM_Llb_hear, s.page_fields.dyn.llb.hear, fixed<22>),
    // The pre-AGC runs at level 24, the AGC and its bass pre-compressor at 25.
    KV_HEAR(PARAM_DualbandHear_PRE, s.page_fields.agc.pre_hear, fixed<24>),
    KV_HEAR(PARAM_DualbandHear, s.page_fields.agc.hear, fixed<25>),
    KV_HEAR(PARAM_Singleband1_hear, s.page_fields.post_agc.hear, fixed<26>),
    KV_HEAR(PARAM_equalizer_hear, s.page_fields.equalizer_hear, equalizer_point),
    KV_HEAR(PARAM_NCME_BASS_Hear, s.page_fields.bass.eq.hear, fixed<28>),
    KV_HEAR(PARAM_biyf_hear, s.page_fields.bass.true_bass_hear, fixed<31>),
    KV_HEAR(PARAM_biyf_equalizer_hear, s.page_fields.bass.sub_bass_hear, fixed<33>),
    KV_HEAR(PARAM_hiyf_hear, s.page_fields.bass_highs.hiyf_hear, fixed<35>),
    KV_HEAR(PARAM_HE_hear, s.page_fields.bass_highs.highs_exciter_hear, highs_exciter_point),
    KV_HEAR(PARAM_HBRIGHTNESS_hear, s.page_fields.bass_highs.brilliance_hear, fixed<38>),
    KV_HEAR(PARAM_AMBRIGHTNESS_hear, s.page_fields.bcast.am_brilliance_hear, fixed<39>),
    KV_HEAR(PARAM_multiband3_Hear, s.page_fields.mb1.hear, fixed<41>),
    KV_HEAR(PARAM_BassBoost_Hear, s.page_fields.bass_highs.bass_boost_hear, fixed<49>),
    KV_HEAR(PARAM_multiband5_Hear, s.page_fields.mb5.hear, fixed<52>),
    KV_HEAR(PARAM_BE_hear, s.page_fields.bass_highs.bass_exciter_hear, fixed<58>),
    KV_HEAR(PARAM_bandpass_hear, s.page_fields.bandpass_hear, fixed<59>),
    KV_HEAR(PARAM_BassClipper_Hear, s.page_fields.bhl.bass_clipper_hear, fixed<60>),
    KV_HEAR(PARAM_Singleband2_hear, s.page_fields.wbst.hear, fixed<62>),
};

#undef KV_HEAR

}  // namespace

const HearSwitch* hear_switches(int32_t& count) {
    count = static_cast<int32_t>(sizeof kHearSwitches / sizeof kHearSwitches[0]);
    return kHearSwitches;
}

void hear_points_from_switches(const DspSettings& s, HearSelection& hear) {
    std::memset(hear.hear, 0, sizeof hear.hear);
    // The accessors take the record by non-const reference only to hand out
    // a writable byte; nothing is written here.
    DspSettings& record = const_cast<DspSettings&>(s);
    for (const HearSwitch& sw : kHearSwitches) {
        const int32_t point = sw.point(s);
        if (point >= 0 && point < kHearPointCount && (read_byte(*sw.field(record)) & 1)) hear.hear[point] = 1;
    }
}

void hear_points_to_switches(const HearSelection& hear, DspSettings& s, const ConfigFields& c) {
    for (const HearSwitch& sw : kHearSwitches) {
        const int32_t point = sw.point(s);
        const uint8_t on = point >= 0 && point < kHearPointCount && hear.hear[point] ? 1 : 0;
        if ((read_byte(*sw.field(s)) & 1) != on) write_byte(*sw.field(s), on);
    }
    hear_state_publish(hear, s, c);
}

void hear_state_publish(const HearSelection& hear, DspSettings& s, const ConfigFields& c) {
    ProcessingFields& p = s.page_fields;
    const bool buttons = read_byte(c.sys_config.hear_and_difference) & 1;
    const bool active = buttons && hear.first_active != kNoHearPoint;
    // Written only when it changes: the walks publish the state before every
    // pass, and only a store (which holds the processing) changes it.
    if (read_byte(p.hear_active) != (active ? 1 : 0)) write_byte(p.hear_active, active ? 1 : 0);
    std::atomic_ref<int32_t> stage(p.hear_stage);
    if (stage.load(std::memory_order_relaxed) != hear.first_active)
        stage.store(hear.first_active, std::memory_order_relaxed);
}

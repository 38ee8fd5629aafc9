// Where the -v / -V summary takes its values from (see verbose_summary.h).
#include "cli/verbose_summary.h"

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widgets/enum_widget.h"

namespace {

// The gate level of a noise-gate band at full removal and relative level 1.
constexpr float kNoiseGateUnitLevel = 40.96f;
// The multiband limiter's final limit is off from this share on.
constexpr float kFinalLimitOff = 0.991f;

}  // namespace

SummarySettings CollectSummarySettings(const SummarySources& src) {
    SummarySettings s;
    const Model* model = src.model;
    auto value = [model](int32_t id, float fallback) {
        const Widget* widget = model ? model->GetWidget(id) : nullptr;
        return widget ? widget_plain_value(widget) : fallback;
    };
    auto on = [&value](int32_t id, bool fallback) { return value(id, fallback ? 1.0f : 0.0f) != 0.0f; };

    // Blocks whose settings have no record yet: the model's widgets.
    s.declipper = on(PARAM_declipper_on, s.declipper);
    s.dequantizer = on(PARAM_dequantizer_on, s.dequantizer);
    s.delossifier = on(PARAM_DelossifierEnabled, s.delossifier);
    s.auto_eq = on(PARAM_NCME_on, s.auto_eq);
    s.multiband1 = on(PARAM_multiband3_on, s.multiband1);
    s.multiband2 = on(PARAM_multiband5_on, s.multiband2);

    // The parameter set's own values.
    // PRE AMP is the gain that the chain's pre-amplifier applies (the
    // control side derives it from the Processing page's setting); the host's
    // input trim is a separate gain and not what this line reports.
    s.pre_amp = src.pre_amp;
    s.post_amp = src.output_gain;
    if (src.emphasis_on && src.emphasis && (*src.emphasis == 0 || *src.emphasis == 1)) {
        s.fm_preemphasis = true;
        s.fm_time_constant = *src.emphasis;
        s.fm_deemphasis = src.deemphasis_on;
    }
    if (src.bandpass) {
        s.bandpass = src.bandpass_on;
        s.highpass_frequency = src.bandpass->lower_edge;
        s.lowpass_frequency = src.bandpass->upper_edge;
    }

    if (!src.record) {
        s.dehummer = on(PARAM_pnr_on, s.dehummer);
        s.noise_gate = on(PARAM_NoiseEnabled, s.noise_gate);
        return s;
    }
    const DspSettings& d = *src.record;

    s.dehummer = d.dehummer.on != 0;

    // Noise gate: each band's gate level relative to the full-removal level.
    s.noise_gate = d.noise_gate.enabled != 0;
    s.noise_level = 1.0f;
    for (int b = 0; b < 7; ++b) s.noise_bands[b] = d.noise_gate.ceiling[b] / kNoiseGateUnitLevel;

    s.phase_rotation = d.phase_rotator.enabled != 0;
    s.phase_delay = d.phase_equalizer.on != 0;

    // Auto EQ: the switch the PE stage follows and the band count its
    // compressor reads.
    s.auto_eq = d.dynamics.auto_eq_on != 0;
    s.auto_eq_bands = d.auto_eq.compressor.Bands;

    // Natural Dynamics: the switch the ND stage follows and the band count its
    // compressor reads.
    s.natural_dynamics = d.dynamics.natural_dynamics_on != 0;
    s.natural_dynamics_bands = d.natural_dynamics.compressor.Bands;

    // Bass EQ: the switch the EQ stages follow and its compressor's band count.
    s.bass_eq = d.bass_compressor_place.on != 0;
    s.bass_eq_bands = d.bass_eq.compressor.Bands;

    // Stereo: the azimuth correction is a step of the first record (the phase
    // repair); the stereo image and the boost switch are those of the second
    // record, which the stereo image stage reads; the boost's amount and
    // maximum are the Stereo page's values the boost works with.
    const StereoMatrixSettings& repair = d.stereo_matrix[0];
    const StereoMatrixSettings& image = d.stereo_matrix[1];
    s.stereo = repair.azimuth_on != 0;
    s.stereo_image = image.enabled != 0;
    s.stereo_limit_azimuth = repair.azimuth_on ? repair.azimuth_limit : 0.0f;
    s.stereo_azimuth_speed = repair.azimuth_on ? repair.azimuth_change_speed : 0.0f;
    s.stereo_boost = image.boost_on != 0;
    s.stereo_boost_amount = d.reverb_protection.strength;
    s.stereo_boost_max = d.reverb_protection.max_increase;
    s.reverb_protect = d.reverb_protection.enabled != 0;

    // The band limiter ("old multiband"): ten band ceilings, its equaliser.
    const MultibandLimiterSettings& mb = d.multiband_limiter;
    s.old_multiband = mb.enabled != 0;
    for (int b = 0; b < 10; ++b) {
        s.multiband_limits[b] = mb.ceiling[b];
        s.multiband_equalize[b] = mb.equalize[b];
    }
    s.multiband_equalizer = mb.equalizer_on != 0;
    s.multiband_equalizer_before = mb.equalizer_before != 0;

    // The two multiband compressors: the band counts their settings ask for.
    s.multiband1_bands = d.multiband_3.compressor.Bands;
    s.multiband2_bands = d.multiband_5.compressor.Bands;

    // The AGC: the switch its stage follows and its target level.
    s.agc = d.dynamics.agc_level.on != 0;
    s.agc_target = d.dynamics.agc_level.threshold;

    // The main equaliser.
    s.equalizer = d.main_equalizer.on != 0;

    // The bass effects as their stages are switched (the bass and highs
    // effects all follow the common switch of their group).
    const HighsEffectsSettings& effects = d.highs_effects;
    s.immersive = effects.all_bass_highs != 0 && effects.bassbrasko.enabled != 0;
    s.truebass = effects.all_bass_highs != 0 && d.true_bass.on != 0;
    s.bassboost = effects.all_bass_highs != 0 && effects.bass_boost_enabled != 0;

    // Single-band (wideband) compressor.
    s.wideband = d.singleband.on != 0;
    s.wideband_agc_style = false;  // the record has no AGC-style switch yet
    s.wideband_gain = d.singleband.maxVolume;
    s.wideband_limit = d.singleband.limiter * 100.0f;  // "Above Top Limiter", shown in percent

    // The final limit of the band limiter.
    s.final_limiter = mb.final_limit_value > 0.0f && mb.final_limit_value < kFinalLimitOff;
    s.final_limiter_factor = mb.final_limit_value;

    // The (advanced) final clipper of the limiting page, as the output stage
    // switches it; its drive is kept less one.
    const LimitingPageFields& limiting = d.page_fields.bhl;
    s.clipper = limiting.advanced_clipper_on != 0;
    s.clipper_drive = limiting.loudness;

    s.hard_limit = d.hard_limit.enabled != 0;
    return s;
}

void print_summary_rate(std::FILE* out, float sample_rate) {
    std::fprintf(out, "SAMPLE RATE:    %d Hz\n", static_cast<int>(sample_rate));
}

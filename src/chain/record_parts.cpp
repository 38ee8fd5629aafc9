#include "chain/record_parts.h"

#include "chain/settings_record.h"

namespace record_parts {

DspSettings* create() { return DspSettings::Create(); }
void destroy(DspSettings* s) { DspSettings::Destroy(s); }
MultibandSettingsSet* set(DspSettings& s, int32_t index) { return s.Set(index); }
void set_defaults(DspSettings& s) { s.SetDefaults(); }
const std::atomic<uint32_t>& store_sequence(const DspSettings& s) { return s.store_sequence; }
uint8_t* status_group(DspSettings& s) { return s.status_group; }
const uint8_t* status_group(const DspSettings& s) { return s.status_group; }
uint8_t& status_alt_flag(DspSettings& s) { return s.status_alt_flag; }
const uint8_t& status_alt_flag(const DspSettings& s) { return s.status_alt_flag; }

VoiceDetectionSettings& voice_detection(DspSettings& s) { return s.voice_detection; }
const VoiceDetectionSettings& voice_detection(const DspSettings& s) { return s.voice_detection; }
StereoMatrixSettings* stereo_matrix(DspSettings& s) { return s.stereo_matrix; }
const StereoMatrixSettings* stereo_matrix(const DspSettings& s) { return s.stereo_matrix; }
TenBandFrequencies& ten_band(DspSettings& s) { return s.ten_band; }
const TenBandFrequencies& ten_band(const DspSettings& s) { return s.ten_band; }
MultibandSettingsSet& multiband_1(DspSettings& s) { return s.multiband_1; }
const MultibandSettingsSet& multiband_1(const DspSettings& s) { return s.multiband_1; }
MultibandSettingsSet& multiband_2(DspSettings& s) { return s.multiband_2; }
const MultibandSettingsSet& multiband_2(const DspSettings& s) { return s.multiband_2; }
MultibandSettingsSet& multiband_3(DspSettings& s) { return s.multiband_3; }
const MultibandSettingsSet& multiband_3(const DspSettings& s) { return s.multiband_3; }
MultibandSettingsSet& multiband_4(DspSettings& s) { return s.multiband_4; }
const MultibandSettingsSet& multiband_4(const DspSettings& s) { return s.multiband_4; }
LevelControlSettings& envelope_1_level(DspSettings& s) { return s.envelope_1_level; }
const LevelControlSettings& envelope_1_level(const DspSettings& s) { return s.envelope_1_level; }
BandEnvelopeSettings& envelope_1(DspSettings& s) { return s.envelope_1; }
const BandEnvelopeSettings& envelope_1(const DspSettings& s) { return s.envelope_1; }
LevelControlSettings& gain_1_level(DspSettings& s) { return s.gain_1_level; }
const LevelControlSettings& gain_1_level(const DspSettings& s) { return s.gain_1_level; }
BandGainSettings& gain_1(DspSettings& s) { return s.gain_1; }
const BandGainSettings& gain_1(const DspSettings& s) { return s.gain_1; }
LevelControlSettings& gain_2_level(DspSettings& s) { return s.gain_2_level; }
const LevelControlSettings& gain_2_level(const DspSettings& s) { return s.gain_2_level; }
BandGainSettings& gain_2(DspSettings& s) { return s.gain_2; }
const BandGainSettings& gain_2(const DspSettings& s) { return s.gain_2; }
MultibandSettingsSet& multiband_5(DspSettings& s) { return s.multiband_5; }
const MultibandSettingsSet& multiband_5(const DspSettings& s) { return s.multiband_5; }
LevelControlSettings& envelope_2_level(DspSettings& s) { return s.envelope_2_level; }
const LevelControlSettings& envelope_2_level(const DspSettings& s) { return s.envelope_2_level; }
BandEnvelopeSettings& envelope_2(DspSettings& s) { return s.envelope_2; }
const BandEnvelopeSettings& envelope_2(const DspSettings& s) { return s.envelope_2; }
MultibandSettingsSet& multiband_6(DspSettings& s) { return s.multiband_6; }
const MultibandSettingsSet& multiband_6(const DspSettings& s) { return s.multiband_6; }
LevelControlSettings& gain_3_level(DspSettings& s) { return s.gain_3_level; }
const LevelControlSettings& gain_3_level(const DspSettings& s) { return s.gain_3_level; }
BandGainSettings& gain_3(DspSettings& s) { return s.gain_3; }
const BandGainSettings& gain_3(const DspSettings& s) { return s.gain_3; }
SevenBandFrequencies& seven_band_1(DspSettings& s) { return s.seven_band_1; }
const SevenBandFrequencies& seven_band_1(const DspSettings& s) { return s.seven_band_1; }
SevenBandFrequencies& seven_band_2(DspSettings& s) { return s.seven_band_2; }
const SevenBandFrequencies& seven_band_2(const DspSettings& s) { return s.seven_band_2; }
GainStageSettings& gain_stage(DspSettings& s) { return s.gain_stage; }
const GainStageSettings& gain_stage(const DspSettings& s) { return s.gain_stage; }
LevelControlSettings& gain_4_level(DspSettings& s) { return s.gain_4_level; }
const LevelControlSettings& gain_4_level(const DspSettings& s) { return s.gain_4_level; }
BandGainSettings& gain_4(DspSettings& s) { return s.gain_4; }
const BandGainSettings& gain_4(const DspSettings& s) { return s.gain_4; }
NineFrequencySettings* nine_frequency(DspSettings& s) { return s.nine_frequency; }
const NineFrequencySettings* nine_frequency(const DspSettings& s) { return s.nine_frequency; }
NimbrelStreamSettings& stream(DspSettings& s) { return s.stream; }
const NimbrelStreamSettings& stream(const DspSettings& s) { return s.stream; }
SevenBandFrequencies& seven_band_3(DspSettings& s) { return s.seven_band_3; }
const SevenBandFrequencies& seven_band_3(const DspSettings& s) { return s.seven_band_3; }
LevelControlSettings& gain_5_level(DspSettings& s) { return s.gain_5_level; }
const LevelControlSettings& gain_5_level(const DspSettings& s) { return s.gain_5_level; }
BandGainSettings& gain_5(DspSettings& s) { return s.gain_5; }
const BandGainSettings& gain_5(const DspSettings& s) { return s.gain_5; }
MultibandSettingsSet& multiband_7(DspSettings& s) { return s.multiband_7; }
const MultibandSettingsSet& multiband_7(const DspSettings& s) { return s.multiband_7; }
LevelControlSettings& gain_6_level(DspSettings& s) { return s.gain_6_level; }
const LevelControlSettings& gain_6_level(const DspSettings& s) { return s.gain_6_level; }
BandGainSettings& gain_6(DspSettings& s) { return s.gain_6; }
const BandGainSettings& gain_6(const DspSettings& s) { return s.gain_6; }
DehummerSettings& dehummer(DspSettings& s) { return s.dehummer; }
const DehummerSettings& dehummer(const DspSettings& s) { return s.dehummer; }
PeqCurveSettings& peq_curve(DspSettings& s) { return s.peq_curve; }
const PeqCurveSettings& peq_curve(const DspSettings& s) { return s.peq_curve; }
DistortionControl& distortion_control(DspSettings& s) { return s.distortion_control; }
const DistortionControl& distortion_control(const DspSettings& s) { return s.distortion_control; }
ClipperSettings& clipper(DspSettings& s) { return s.clipper; }
const ClipperSettings& clipper(const DspSettings& s) { return s.clipper; }
FmHissSettings& fm_hiss(DspSettings& s) { return s.fm_hiss; }
const FmHissSettings& fm_hiss(const DspSettings& s) { return s.fm_hiss; }
PhaseRotatorSettings& phase_rotator(DspSettings& s) { return s.phase_rotator; }
const PhaseRotatorSettings& phase_rotator(const DspSettings& s) { return s.phase_rotator; }
ImpulseHistorySettings& impulse_history(DspSettings& s) { return s.impulse_history; }
const ImpulseHistorySettings& impulse_history(const DspSettings& s) { return s.impulse_history; }
PhaseEqualizerSettings& phase_equalizer(DspSettings& s) { return s.phase_equalizer; }
const PhaseEqualizerSettings& phase_equalizer(const DspSettings& s) { return s.phase_equalizer; }
NoiseGateSettings& noise_gate(DspSettings& s) { return s.noise_gate; }
const NoiseGateSettings& noise_gate(const DspSettings& s) { return s.noise_gate; }
NoiseGateSettings& noise_gate_highs(DspSettings& s) { return s.noise_gate_highs; }
const NoiseGateSettings& noise_gate_highs(const DspSettings& s) { return s.noise_gate_highs; }
SinglebandSettings& singleband(DspSettings& s) { return s.singleband; }
const SinglebandSettings& singleband(const DspSettings& s) { return s.singleband; }
MultibandLimiterSettings& multiband_limiter(DspSettings& s) { return s.multiband_limiter; }
const MultibandLimiterSettings& multiband_limiter(const DspSettings& s) { return s.multiband_limiter; }
ExcessiveReverbProtectionSettings& reverb_protection(DspSettings& s) { return s.reverb_protection; }
const ExcessiveReverbProtectionSettings& reverb_protection(const DspSettings& s) { return s.reverb_protection; }
StereoDelaySettings& stereo_delay(DspSettings& s) { return s.stereo_delay; }
const StereoDelaySettings& stereo_delay(const DspSettings& s) { return s.stereo_delay; }
StereoReverbSettings& stereo_reverb(DspSettings& s) { return s.stereo_reverb; }
const StereoReverbSettings& stereo_reverb(const DspSettings& s) { return s.stereo_reverb; }
ReverbEqualizerSettings& reverb_equalizer(DspSettings& s) { return s.reverb_equalizer; }
const ReverbEqualizerSettings& reverb_equalizer(const DspSettings& s) { return s.reverb_equalizer; }
SimpleClipperSettings& simple_clipper(DspSettings& s) { return s.simple_clipper; }
const SimpleClipperSettings& simple_clipper(const DspSettings& s) { return s.simple_clipper; }
HardLimitSettings& hard_limit(DspSettings& s) { return s.hard_limit; }
const HardLimitSettings& hard_limit(const DspSettings& s) { return s.hard_limit; }
StereoMatrixSettings& mono_stereo(DspSettings& s) { return s.mono_stereo; }
const StereoMatrixSettings& mono_stereo(const DspSettings& s) { return s.mono_stereo; }
DynamicsStageSettings& dynamics(DspSettings& s) { return s.dynamics; }
const DynamicsStageSettings& dynamics(const DspSettings& s) { return s.dynamics; }
MainEqualizerSettings& main_equalizer(DspSettings& s) { return s.main_equalizer; }
const MainEqualizerSettings& main_equalizer(const DspSettings& s) { return s.main_equalizer; }
BassCompressorPlace& bass_compressor_place(DspSettings& s) { return s.bass_compressor_place; }
const BassCompressorPlace& bass_compressor_place(const DspSettings& s) { return s.bass_compressor_place; }
MultibandSettingsSet& bass_eq(DspSettings& s) { return s.bass_eq; }
const MultibandSettingsSet& bass_eq(const DspSettings& s) { return s.bass_eq; }
MultibandSettingsSet& pre_agc(DspSettings& s) { return s.pre_agc; }
const MultibandSettingsSet& pre_agc(const DspSettings& s) { return s.pre_agc; }
MultibandSettingsSet& auto_eq(DspSettings& s) { return s.auto_eq; }
const MultibandSettingsSet& auto_eq(const DspSettings& s) { return s.auto_eq; }
MultibandSettingsSet& natural_dynamics(DspSettings& s) { return s.natural_dynamics; }
const MultibandSettingsSet& natural_dynamics(const DspSettings& s) { return s.natural_dynamics; }
TrueBassSettings& true_bass(DspSettings& s) { return s.true_bass; }
const TrueBassSettings& true_bass(const DspSettings& s) { return s.true_bass; }
SubBassSettings& sub_bass(DspSettings& s) { return s.sub_bass; }
const SubBassSettings& sub_bass(const DspSettings& s) { return s.sub_bass; }
HighsEffectsSettings& highs_effects(DspSettings& s) { return s.highs_effects; }
const HighsEffectsSettings& highs_effects(const DspSettings& s) { return s.highs_effects; }
DeclipperSettings& declipper(DspSettings& s) { return s.declipper; }
const DeclipperSettings& declipper(const DspSettings& s) { return s.declipper; }
DequantizerSettings& dequantizer(DspSettings& s) { return s.dequantizer; }
const DequantizerSettings& dequantizer(const DspSettings& s) { return s.dequantizer; }
DelossifierSettings& delossifier(DspSettings& s) { return s.delossifier; }
const DelossifierSettings& delossifier(const DspSettings& s) { return s.delossifier; }
SpectralHoleSettings& delossifier_hole(DspSettings& s) { return s.delossifier_hole; }
const SpectralHoleSettings& delossifier_hole(const DspSettings& s) { return s.delossifier_hole; }
EmphasisSettings& fm_deemphasis(DspSettings& s) { return s.fm_deemphasis; }
const EmphasisSettings& fm_deemphasis(const DspSettings& s) { return s.fm_deemphasis; }
HighpassOrderSettings& highpass_order(DspSettings& s) { return s.highpass_order; }
const HighpassOrderSettings& highpass_order(const DspSettings& s) { return s.highpass_order; }
FakeStereoSettings& fake_stereo(DspSettings& s) { return s.fake_stereo; }
const FakeStereoSettings& fake_stereo(const DspSettings& s) { return s.fake_stereo; }
DeesserSettings& deesser(DspSettings& s) { return s.deesser; }
const DeesserSettings& deesser(const DspSettings& s) { return s.deesser; }
DeesserSlopeSettings& deesser_slope(DspSettings& s) { return s.deesser_slope; }
const DeesserSlopeSettings& deesser_slope(const DspSettings& s) { return s.deesser_slope; }
PeakTrackerSettings& peak_tracker(DspSettings& s) { return s.peak_tracker; }
const PeakTrackerSettings& peak_tracker(const DspSettings& s) { return s.peak_tracker; }
EmphasisSettings& fm_preemphasis(DspSettings& s) { return s.fm_preemphasis; }
const EmphasisSettings& fm_preemphasis(const DspSettings& s) { return s.fm_preemphasis; }
EmphasisSettings& output_emphasis(DspSettings& s) { return s.output_emphasis; }
const EmphasisSettings& output_emphasis(const DspSettings& s) { return s.output_emphasis; }
BassClipperSettings& bass_clipper(DspSettings& s) { return s.bass_clipper; }
const BassClipperSettings& bass_clipper(const DspSettings& s) { return s.bass_clipper; }
int32_t& bass_clip_hear_selector(DspSettings& s) { return s.bass_clip_hear_selector; }
const int32_t& bass_clip_hear_selector(const DspSettings& s) { return s.bass_clip_hear_selector; }
MultibandGroupSettings& multiband_group(DspSettings& s) { return s.multiband_group; }
const MultibandGroupSettings& multiband_group(const DspSettings& s) { return s.multiband_group; }
EmphasisSettings& multiband_group_emphasis(DspSettings& s) { return s.multiband_group_emphasis; }
const EmphasisSettings& multiband_group_emphasis(const DspSettings& s) { return s.multiband_group_emphasis; }
Bs412Settings& bs412(DspSettings& s) { return s.bs412; }
const Bs412Settings& bs412(const DspSettings& s) { return s.bs412; }
LevelControlSettings& hot_sound_level(DspSettings& s) { return s.hot_sound_level; }
const LevelControlSettings& hot_sound_level(const DspSettings& s) { return s.hot_sound_level; }
BandGainSettings& hot_sound(DspSettings& s) { return s.hot_sound; }
const BandGainSettings& hot_sound(const DspSettings& s) { return s.hot_sound; }
OutputStageSettings& output_stages(DspSettings& s) { return s.output_stages; }
const OutputStageSettings& output_stages(const DspSettings& s) { return s.output_stages; }
BassProtectionSettings& bass_protection(DspSettings& s) { return s.bass_protection; }
const BassProtectionSettings& bass_protection(const DspSettings& s) { return s.bass_protection; }
CompositeCarrierSettings& composite(DspSettings& s) { return s.composite; }
const CompositeCarrierSettings& composite(const DspSettings& s) { return s.composite; }
ResponseTestSettings& response_test(DspSettings& s) { return s.response_test; }
const ResponseTestSettings& response_test(const DspSettings& s) { return s.response_test; }
BandpassSettings& bandpass(DspSettings& s) { return s.bandpass; }
const BandpassSettings& bandpass(const DspSettings& s) { return s.bandpass; }
ProcessingFields& page_fields(DspSettings& s) { return s.page_fields; }
const ProcessingFields& page_fields(const DspSettings& s) { return s.page_fields; }

}  // namespace record_parts

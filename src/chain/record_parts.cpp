#include "chain/record_parts.h"

#include "chain/settings_record.h"

namespace record_parts {

DspSettings* create() { return DspSettings::Create(); }
void destroy(DspSettings* s) { DspSettings::Destroy(s); }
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
MultibandSettingsSet& multiband_3(DspSettings& s) { return s.multiband_3; }
const MultibandSettingsSet& multiband_3(const DspSettings& s) { return s.multiband_3; }
MultibandSettingsSet& multiband_5(DspSettings& s) { return s.multiband_5; }
const MultibandSettingsSet& multiband_5(const DspSettings& s) { return s.multiband_5; }
NimbrelStreamSettings& stream(DspSettings& s) { return s.stream; }
const NimbrelStreamSettings& stream(const DspSettings& s) { return s.stream; }
DehummerSettings& dehummer(DspSettings& s) { return s.dehummer; }
const DehummerSettings& dehummer(const DspSettings& s) { return s.dehummer; }
ClipperSettings& clipper(DspSettings& s) { return s.clipper; }
const ClipperSettings& clipper(const DspSettings& s) { return s.clipper; }
PhaseRotatorSettings& phase_rotator(DspSettings& s) { return s.phase_rotator; }
const PhaseRotatorSettings& phase_rotator(const DspSettings& s) { return s.phase_rotator; }
NoiseGateSettings& noise_gate(DspSettings& s) { return s.noise_gate; }
const NoiseGateSettings& noise_gate(const DspSettings& s) { return s.noise_gate; }
MultibandLimiterSettings& multiband_limiter(DspSettings& s) { return s.multiband_limiter; }
const MultibandLimiterSettings& multiband_limiter(const DspSettings& s) { return s.multiband_limiter; }
StereoDelaySettings& stereo_delay(DspSettings& s) { return s.stereo_delay; }
const StereoDelaySettings& stereo_delay(const DspSettings& s) { return s.stereo_delay; }
StereoReverbSettings& stereo_reverb(DspSettings& s) { return s.stereo_reverb; }
const StereoReverbSettings& stereo_reverb(const DspSettings& s) { return s.stereo_reverb; }
SimpleClipperSettings& simple_clipper(DspSettings& s) { return s.simple_clipper; }
const SimpleClipperSettings& simple_clipper(const DspSettings& s) { return s.simple_clipper; }
HardLimitSettings& hard_limit(DspSettings& s) { return s.hard_limit; }
const HardLimitSettings& hard_limit(const DspSettings& s) { return s.hard_limit; }
DynamicsStageSettings& dynamics(DspSettings& s) { return s.dynamics; }
const DynamicsStageSettings& dynamics(const DspSettings& s) { return s.dynamics; }
MainEqualizerSettings& main_equalizer(DspSettings& s) { return s.main_equalizer; }
const MainEqualizerSettings& main_equalizer(const DspSettings& s) { return s.main_equalizer; }
MultibandSettingsSet& pre_agc(DspSettings& s) { return s.pre_agc; }
const MultibandSettingsSet& pre_agc(const DspSettings& s) { return s.pre_agc; }
SubBassSettings& sub_bass(DspSettings& s) { return s.sub_bass; }
const SubBassSettings& sub_bass(const DspSettings& s) { return s.sub_bass; }
HighsEffectsSettings& highs_effects(DspSettings& s) { return s.highs_effects; }
const HighsEffectsSettings& highs_effects(const DspSettings& s) { return s.highs_effects; }
DequantizerSettings& dequantizer(DspSettings& s) { return s.dequantizer; }
const DequantizerSettings& dequantizer(const DspSettings& s) { return s.dequantizer; }
SpectralHoleSettings& delossifier_hole(DspSettings& s) { return s.delossifier_hole; }
const SpectralHoleSettings& delossifier_hole(const DspSettings& s) { return s.delossifier_hole; }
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
int32_t& bass_clip_hear_selector(DspSettings& s) { return s.bass_clip_hear_selector; }
const int32_t& bass_clip_hear_selector(const DspSettings& s) { return s.bass_clip_hear_selector; }
Bs412Settings& bs412(DspSettings& s) { return s.bs412; }
const Bs412Settings& bs412(const DspSettings& s) { return s.bs412; }
OutputStageSettings& output_stages(DspSettings& s) { return s.output_stages; }
const OutputStageSettings& output_stages(const DspSettings& s) { return s.output_stages; }
CompositeCarrierSettings& composite(DspSettings& s) { return s.composite; }
const CompositeCarrierSettings& composite(const DspSettings& s) { return s.composite; }
ResponseTestSettings& response_test(DspSettings& s) { return s.response_test; }
const ResponseTestSettings& response_test(const DspSettings& s) { return s.response_test; }
BandpassSettings& bandpass(DspSettings& s) { return s.bandpass; }
const BandpassSettings& bandpass(const DspSettings& s) { return s.bandpass; }
ProcessingFields& page_fields(DspSettings& s) { return s.page_fields; }
const ProcessingFields& page_fields(const DspSettings& s) { return s.page_fields; }

}  // namespace record_parts

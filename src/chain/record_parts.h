// One part of the settings record (chain/settings_record.h), for code that
// touches only that part: it includes this and the part's own settings header
// instead of the whole record, so an edit of an unrelated module's settings
// leaves it alone. A part that is an array is reached through its first
// element.
#pragma once

#include <atomic>
#include <cstdint>

struct DspSettings;
struct BandpassSettings;
struct Bs412Settings;
struct ClipperSettings;
struct CompositeCarrierSettings;
struct DeesserSettings;
struct DeesserSlopeSettings;
struct DehummerSettings;
struct DequantizerSettings;
struct DynamicsStageSettings;
struct EmphasisSettings;
struct FakeStereoSettings;
struct HardLimitSettings;
struct HighpassOrderSettings;
struct HighsEffectsSettings;
struct MainEqualizerSettings;
struct MultibandLimiterSettings;
struct MultibandSettingsSet;
struct NimbrelStreamSettings;
struct NoiseGateSettings;
struct OutputStageSettings;
struct PeakTrackerSettings;
struct PhaseRotatorSettings;
struct ProcessingFields;
struct ResponseTestSettings;
struct SimpleClipperSettings;
struct SpectralHoleSettings;
struct StereoDelaySettings;
struct StereoMatrixSettings;
struct StereoReverbSettings;
struct SubBassSettings;
struct VoiceDetectionSettings;

namespace record_parts {

// DspSettings::Create, DspSettings::Destroy, DspSettings::Set and
// DspSettings::SetDefaults.
DspSettings* create();
void destroy(DspSettings* s);
void set_defaults(DspSettings& s);

// The store sequence counter (DspSettings::store_sequence).
const std::atomic<uint32_t>& store_sequence(const DspSettings& s);

// The status group and the snapshot's replacement flag.
uint8_t* status_group(DspSettings& s);
const uint8_t* status_group(const DspSettings& s);
uint8_t& status_alt_flag(DspSettings& s);
const uint8_t& status_alt_flag(const DspSettings& s);

VoiceDetectionSettings& voice_detection(DspSettings& s);
const VoiceDetectionSettings& voice_detection(const DspSettings& s);
StereoMatrixSettings* stereo_matrix(DspSettings& s);
const StereoMatrixSettings* stereo_matrix(const DspSettings& s);
MultibandSettingsSet& multiband_3(DspSettings& s);
const MultibandSettingsSet& multiband_3(const DspSettings& s);
MultibandSettingsSet& multiband_5(DspSettings& s);
const MultibandSettingsSet& multiband_5(const DspSettings& s);
NimbrelStreamSettings& stream(DspSettings& s);
const NimbrelStreamSettings& stream(const DspSettings& s);
DehummerSettings& dehummer(DspSettings& s);
const DehummerSettings& dehummer(const DspSettings& s);
ClipperSettings& clipper(DspSettings& s);
const ClipperSettings& clipper(const DspSettings& s);
PhaseRotatorSettings& phase_rotator(DspSettings& s);
const PhaseRotatorSettings& phase_rotator(const DspSettings& s);
NoiseGateSettings& noise_gate(DspSettings& s);
const NoiseGateSettings& noise_gate(const DspSettings& s);
MultibandLimiterSettings& multiband_limiter(DspSettings& s);
const MultibandLimiterSettings& multiband_limiter(const DspSettings& s);
StereoDelaySettings& stereo_delay(DspSettings& s);
const StereoDelaySettings& stereo_delay(const DspSettings& s);
StereoReverbSettings& stereo_reverb(DspSettings& s);
const StereoReverbSettings& stereo_reverb(const DspSettings& s);
SimpleClipperSettings& simple_clipper(DspSettings& s);
const SimpleClipperSettings& simple_clipper(const DspSettings& s);
HardLimitSettings& hard_limit(DspSettings& s);
const HardLimitSettings& hard_limit(const DspSettings& s);
DynamicsStageSettings& dynamics(DspSettings& s);
const DynamicsStageSettings& dynamics(const DspSettings& s);
MainEqualizerSettings& main_equalizer(DspSettings& s);
const MainEqualizerSettings& main_equalizer(const DspSettings& s);
MultibandSettingsSet& pre_agc(DspSettings& s);
const MultibandSettingsSet& pre_agc(const DspSettings& s);
SubBassSettings& sub_bass(DspSettings& s);
const SubBassSettings& sub_bass(const DspSettings& s);
HighsEffectsSettings& highs_effects(DspSettings& s);
const HighsEffectsSettings& highs_effects(const DspSettings& s);
DequantizerSettings& dequantizer(DspSettings& s);
const DequantizerSettings& dequantizer(const DspSettings& s);
SpectralHoleSettings& delossifier_hole(DspSettings& s);
const SpectralHoleSettings& delossifier_hole(const DspSettings& s);
HighpassOrderSettings& highpass_order(DspSettings& s);
const HighpassOrderSettings& highpass_order(const DspSettings& s);
FakeStereoSettings& fake_stereo(DspSettings& s);
const FakeStereoSettings& fake_stereo(const DspSettings& s);
DeesserSettings& deesser(DspSettings& s);
const DeesserSettings& deesser(const DspSettings& s);
DeesserSlopeSettings& deesser_slope(DspSettings& s);
const DeesserSlopeSettings& deesser_slope(const DspSettings& s);
PeakTrackerSettings& peak_tracker(DspSettings& s);
const PeakTrackerSettings& peak_tracker(const DspSettings& s);
EmphasisSettings& fm_preemphasis(DspSettings& s);
const EmphasisSettings& fm_preemphasis(const DspSettings& s);
EmphasisSettings& output_emphasis(DspSettings& s);
const EmphasisSettings& output_emphasis(const DspSettings& s);
int32_t& bass_clip_hear_selector(DspSettings& s);
const int32_t& bass_clip_hear_selector(const DspSettings& s);
Bs412Settings& bs412(DspSettings& s);
const Bs412Settings& bs412(const DspSettings& s);
OutputStageSettings& output_stages(DspSettings& s);
const OutputStageSettings& output_stages(const DspSettings& s);
CompositeCarrierSettings& composite(DspSettings& s);
const CompositeCarrierSettings& composite(const DspSettings& s);
ResponseTestSettings& response_test(DspSettings& s);
const ResponseTestSettings& response_test(const DspSettings& s);
BandpassSettings& bandpass(DspSettings& s);
const BandpassSettings& bandpass(const DspSettings& s);
ProcessingFields& page_fields(DspSettings& s);
const ProcessingFields& page_fields(const DspSettings& s);

}  // namespace record_parts

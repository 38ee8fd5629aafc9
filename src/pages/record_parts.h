// One part of the settings record, for page steps that touch only that part:
// a step includes this and the part's own settings header instead of the
// whole record, so an edit of an unrelated module's settings leaves it alone.
#pragma once

#include <cstdint>

struct DspSettings;
struct ClipperSettings;
struct DehummerSettings;
struct DynamicsStageSettings;
struct HighsEffectsSettings;
struct MultibandLimiterSettings;
struct MultibandSettingsSet;
struct NoiseGateSettings;
struct SpectralHoleSettings;
struct StereoReverbSettings;
struct SubBassSettings;

namespace record_parts {

ClipperSettings& clipper(DspSettings& s);
DehummerSettings& dehummer(DspSettings& s);
DynamicsStageSettings& dynamics(DspSettings& s);
HighsEffectsSettings& highs_effects(DspSettings& s);
MultibandLimiterSettings& multiband_limiter(DspSettings& s);
MultibandSettingsSet& pre_agc(DspSettings& s);
NoiseGateSettings& noise_gate(DspSettings& s);
SpectralHoleSettings& delossifier_hole(DspSettings& s);
StereoReverbSettings& stereo_reverb(DspSettings& s);
SubBassSettings& sub_bass(DspSettings& s);
int32_t& bass_clip_hear_selector(DspSettings& s);

}  // namespace record_parts

// Bodies and switches of the input, phase rotation, stereo, fake stereo and pre-amplifier stages (II, PR ETC, ST, SD, DL).
//
// Every body runs whenever its row is reached (also for a bypassed block): each
// step inside tests its own switch, hear level and the bypass flag, because
// some steps of these stages (II's dither, the display feeds) run regardless.
// A step whose module is absent is skipped.
#pragma once

#include <cstdint>

#include "chain/module_stage.h"

struct ChainCall;

// II: input highpass (level 59), the low-latency phase rotation (level 18)
// with the rotation displays, and the dither of every sample.
void input_limit_stage(ChainCall& call);
// PR ETC: the displays before the FFT phase rotation, the rotation (level 18)
// under the module contract (its row in chain/contract_modules.def), then the
// displays after it, the input band filter (level 59) and the first pair of
// stereo displays.
void phase_rotation_displays(ChainCall& call);
void input_band_filter_stage(ChainCall& call);
// ST: azimuth (level 6), second display pair, reverb protection (level 8),
// stereo image and stereo phase (level 9).
void stereo_stage(ChainCall& call);
// The records the derivations publish for the reverb protection and for a
// stereo image (its stereo matrix record with the envelope limit of its place).
struct DspSettings;
struct ExcessiveReverbProtectionParams;
struct StereoImageParams;
struct StereoMatrixSettings;
enum class StereoImageEnvelope : uint8_t;
ExcessiveReverbProtectionParams reverb_protection_params(const DspSettings& settings);
StereoImageParams stereo_image_params(const StereoMatrixSettings& record, StereoImageEnvelope envelope);
// SD: the stereo delay (level 11), then the stereo reverb (level 12), and DL:
// the fake stereo (level 13) run under the module contract (their rows in
// chain/contract_modules.def); then the third display pair and the
// pre-amplifier (level 14).
void fake_stereo_displays_and_pre_amp(ChainCall& call);
// The "Difference" listens of the stereo delay's and the stereo reverb's rows.
struct StereoDelaySettings;
struct StereoReverbParams;
uint8_t row_difference(const StereoDelaySettings& params);
uint8_t row_difference(const StereoReverbParams& params);

// ---- pieces of the stages, open for checks ----

// One dither value: (r AND 0xFFFF) x 1.5258789e-14 for the next value r of the
// generator `state` (a 32-bit congruential sequence); 0 <= v < 1e-9.
float input_dither_value(uint32_t& state);
// Adds the next `length` dither values to `left` and, when not null, the same
// values to `right`: exactly what one input_dither_value call per sample
// adds, the generator left where those calls leave it.
void add_input_dither(float* left, float* right, int32_t length, uint32_t& state);

// The input band filter's upper edge for a bandpass upper edge f: f + 250 Hz
// when f >= 15,750 Hz, else 16,000 Hz (the filter never cuts below 16 kHz).
float input_lowpass_edge(float bandpass_upper);

// The stereo-phase step on two channels (left at `channels`, right 4,224
// floats later), N = `length` samples: the side L - R, turned by a x pi below
// N/2 through an FFT of 2^log2_size points when |a| > 0.05 (`side` holds at
// least 2^log2_size + 2 floats, `work` an FFT work area or null), then
// L = m + g/2 x S, R = m - g/2 x S. The step is active when |a| > 0.005 or
// |g - 1| > 0.005.
bool stereo_phase_active(uint8_t flag, float a, float g);
void stereo_phase_process(float* channels, int32_t length, int32_t log2_size, float a, float g, float* side,
                          float* work);

// ---- Derivations of the rows' switches (chain/derive.h) ----

// II's records (the input highpass at the lower band edge, the low-latency
// rotation) published with their switches on, from the band edges and the
// highpass order the last derivation wrote into the record (for a block run
// without the control side: tests, benchmarks).
struct BandpassSettings;
struct DspSettings;
struct ModuleParamsBoxes;
void publish_input_records(const DspSettings& s, const BandpassSettings& bandpass, ModuleParamsBoxes& boxes);

struct DeriveEntry;
extern const DeriveEntry kDeriveInputLimit;
extern const DeriveEntry kDerivePhaseRotation;
extern const DeriveEntry kDeriveStereo;
extern const DeriveEntry kDeriveStereoDelay;
extern const DeriveEntry kDeriveStereoReverb;
extern const DeriveEntry kDeriveFakeStereo;

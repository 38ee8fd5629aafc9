// The module contract (dsp/core/module.h) for every module type that the
// chain runs through its generic stage body: the class has the contract's
// shape (checked when this file compiles), and once for all of them the laws
// the stage body relies on: Reset makes the module behave as a fresh one, a
// block allocates nothing, and a new framing prepares the module again.
//
// The list of types is the table's (chain/contract_modules.def); a new
// module adds a record that makes it work on the test block (working_params)
// and, when its output does not follow the framing's rate or window, says so
// (kFramingShapesOutput).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#define KV_CONTRACT_CLASS_HEADERS
#include "chain/contract_modules.def"
#undef KV_CONTRACT_CLASS_HEADERS
#include "chain/example_module/example_inverter.h"

#include "dsp/core/paired_block.h"
#include "dsp/filters/emphasis_filter.h"
#include "support/module_rig.h"
#include "support/multiband_view.h"
#include "support/reverb_protection_view.h"
#include "support/spectral_hole_view.h"
#include "support/noise_gate_view.h"
#include "support/stereo_image_view.h"
#include "modules/dynamics/multiband_settings.h"

#if KV_MALLOC_COUNTER
#include "support/malloc_counter.h"
#endif

namespace module_contract_test {

namespace {

// A record with which the module works on the test block.
template <class M>
typename M::Params working_params();

// The example row's module (tests/chain/example_module).
template <>
ExampleInverterSettings working_params<ExampleInverter>() {
    return ExampleInverterSettings{1};
}

template <>
MonoDownmixSettings working_params<MonoDownmix>() {
    return MonoDownmixSettings{1};
}

template <>
SimpleClipperSettings working_params<SimpleClipper>() {
    SimpleClipperSettings s;
    s.enabled = 1;
    s.pre_amp = 1.3f;
    s.pre_limit = 1;
    s.pre_limit_volume = 1.4f;
    return s;
}

template <>
LoudnessControllerParams working_params<LoudnessController>() {
    LoudnessControllerParams p;
    p.settings.enabled = 1;
    p.settings.target = -10.0f;
    p.settings.fast_speed = 40.0f;
    return p;
}

template <>
DcRemoverSettings working_params<DcRemover>() {
    return DcRemoverSettings{1};
}

template <>
StreamDeemphasisSettings working_params<StreamDeemphasis>() {
    StreamDeemphasisSettings s;
    s.on[0] = s.on[1] = 1;
    s.time_us[0] = 25.0f;
    s.time_us[1] = 8.0f;
    return s;
}

template <>
FmHissSettings working_params<FmHiss>() {
    FmHissSettings s;
    s.on = 1;
    s.reduce = 300.0f;
    s.maxMultiplier = 5.0f;
    s.delay = 0.1f;
    return s;
}

template <>
DeclipperParams working_params<Declipper>() {
    DeclipperParams p;
    p.record.declipper_on = 1;
    p.hum_remover = 1;  // the window's edge floor as well
    return p;
}

template <>
DequantizerParams working_params<Dequantizer>() {
    DequantizerParams p;
    p.record.on = 1;
    p.record.bits = 8.0f;  // a coarse word length: the restoration moves every sample
    p.edge_blend = 1;
    return p;
}

template <>
NoiseGateSettings working_params<NoiseGate>() {
    NoiseGateSettings s;
    s.SetDefaults();
    s.enabled = 1;
    return s;
}

template <>
StereoDelaySettings working_params<StereoDelay>() {
    StereoDelaySettings s;
    s.enabled = 1;
    s.level = 1.5f;
    s.maximum = 0.6f;
    return s;
}

template <>
HighsExciterSettings working_params<HighsExciter>() {
    HighsExciterSettings s;
    s.on = 1;
    s.startFrequency = 3000.0f;
    s.endFrequency = 6000.0f;
    s.strength = 2.0f;
    return s;
}

template <>
FakeStereoSettings working_params<FakeStereo>() {
    FakeStereoSettings s;
    s.on = 1;
    s.delay = 0.002f;
    return s;
}

template <>
AmEmphasisSettings working_params<AmPreemphasis>() {
    return AmEmphasisSettings{1};
}

template <>
AmEmphasisSettings working_params<AmDeemphasis>() {
    return AmEmphasisSettings{1};
}

template <>
CquamClipperSettings working_params<CquamClipper>() {
    CquamClipperSettings s;
    s.on = 1;
    s.upper = 1.25f;
    return s;
}

template <>
BassProtectionParams working_params<BassProtection>() {
    BassProtectionParams p;
    p.record.enabled = 1;
    p.record.two_steps = 1;
    p.record.clip_level = 20.0f;
    p.record.deep_bass_boost = 100.0f;
    p.level_divisor = 0.5f;
    return p;
}

template <>
HardLimitParams working_params<HardLimit>() {
    HardLimitParams p;
    p.positive_ceiling = 0.6f;
    p.negative_ceiling = 0.5f;
    return p;
}

template <>
StereoReverbParams working_params<StereoReverb>() {
    StereoReverbParams p;
    p.record.on = 1;
    p.record.collect_immediately = 1;
    p.record.room_x = 4.0f;
    p.record.room_y = 3.0f;
    p.record.room_z = 2.5f;
    p.record.wet = 0.8f;
    p.equalizer.on = 1;
    p.equalizer.parametric = 1;
    p.equalizer.bands.gain[0] = 6.0f;
    p.equalizer.bands.freq[0] = 1000.0f;
    return p;
}

template <>
OutputDelayParams working_params<OutputDelay>() {
    return OutputDelayParams{0.01f};
}

template <>
PhaseRotatorSettings working_params<PhaseRotator>() {
    PhaseRotatorSettings s;
    s.enabled = 1;
    s.startFrequency = 150.0f;
    s.startSpeed = 300.0f;
    s.rotations = 2.0f;
    s.smoothness = 0.95f;
    return s;
}

template <>
BrightnessParams working_params<Brightness>() {
    BrightnessParams p;
    p.record.SetDefaults(false);
    p.record.on = 1;
    p.record.effect_strength = 2.0f;
    p.extra_lowpass_frequency = 4000.0f;
    p.extra_lowpass_effect_only = 0;
    return p;
}

template <>
CompositeCarrierParams working_params<CompositeCarriers>() {
    CompositeCarrierParams p;
    p.switches.composite_on = 1;
    p.switches.stereo_on = 1;
    p.settings.pilot_level = 9.0f;
    return p;
}

template <>
MpxTestToneParams working_params<MpxTestTone>() {
    MpxTestToneParams p;
    p.test.tone_mode = 3;    // the difference signal: the right channel inverted
    p.test.tone_index = 10;  // 10,240 Hz
    p.mpx_shares = 0.13f;
    return p;
}

template <>
ResponseTestSettings working_params<TestWaveform>() {
    ResponseTestSettings s;
    s.generator_on = 1;
    s.generator_type = 12;   // the slow sweep: its frequency carries from sample to sample
    s.generator_frequency = 1000.0f;
    return s;
}

template <>
BiyfParams working_params<Biyf>() {
    BiyfParams p;
    p.bands.band1.on = 1;
    p.bands.band1.drop_steepness = 1.0f;
    p.bands.band2.on = 1;
    p.bands.band2.lowpass_freq = 120.0f;
    p.bands.voice_effect = 0.5f;
    p.voice_presence = 0.25f;
    return p;
}

template <>
DeesserParams working_params<Deesser>() {
    DeesserParams p;
    p.record.limit = 6000.0f;
    p.level_reference = 0.5f;
    return p;
}

// The slope form's de-emphasis filter, as an emphasis bank would hold it.
// The default emphasis record, shared by the filters and weightings below.
EmphasisSettings* test_emphasis_settings() {
    static EmphasisSettings settings = [] {
        EmphasisSettings s;
        s.SetDefaults();
        return s;
    }();
    return &settings;
}

EmphasisFilter* test_deemphasis() {
    static EmphasisFilter filter(0, test_emphasis_settings());
    return &filter;
}

template <>
DeesserSlopeParams working_params<DeesserSlope>() {
    DeesserSlopeParams p;
    p.record.slope = 0.8f;
    p.limit = 6000.0f;
    p.deemphasis = test_deemphasis();
    return p;
}

template <>
BassBoostParams working_params<BassBoost>() {
    BassBoostParams p;
    p.record.strength = 2.0f;
    p.record.drive = 2.0f;
    p.peak_level = 20000.0f;
    return p;
}

template <>
PreCompBassParams working_params<PreCompBass>() {
    PreCompBassParams p;
    p.record.on = 1;
    p.record.maxRelVolume = 0.5f;
    p.record.upSpeed = 0.0001f;
    p.record.downSpeed = 0.015f;
    p.level_reference = 3000.0f;
    return p;
}

template <>
BasstardizerParams working_params<Basstardizer>() {
    BasstardizerParams p;
    p.record.multiply_effect = 1.0f;
    p.record.lowpass_freq = 400.0f;
    p.record.output_lowpass_freq = 250.0f;
    p.call_type = 2;
    return p;
}

template <>
SinglebandFinalAgcSettings working_params<FftDynamicsStage>() {
    SinglebandFinalAgcSettings s;
    s.targetLevel = 3000.0f;
    s.downSpeed = 0.01f;
    return s;
}

// The final clipper: the defaults, clipping at a flat envelope a little
// below the programme's peaks, with a spectrum scratch of its own.
template <>
ClipStageParams working_params<Clip2ChStage>() {
    static std::vector<float> envelope(4096, 30000.0f), weights(4096, 1.0f), spectrum(2 * kBlockChannelStride);
    static ClipBufferRecord buffers;
    static ClipperSettings defaults = [] {
        ClipperSettings d;
        d.SetDefaults();
        return d;
    }();
    buffers.env_buf = buffers.env_own = envelope.data();
    buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
    buffers.group_out_weight = buffers.level_gain = weights.data();
    ClipStageParams p;
    p.settings = defaults;
    p.distortion_curve = &defaults.distortion_per;
    p.buffers = &buffers;
    p.spectrum = spectrum.data();
    return p;
}

// A stereo image that widens, centres the bass and follows the azimuth.
template <>
StereoImageParams working_params<StereoImage>() {
    StereoImageParams p;
    p.matrix.mode = 0;
    p.matrix.UpdateMatrix();
    p.matrix.active = 1;
    p.matrix.enabled = 1;
    p.matrix.separation_multiplier = 1.5f;
    p.matrix.phase_multiplier = 1.3f;
    p.matrix.centre_bass_align = 1;
    p.matrix.azimuth_on = 1;
    p.matrix.azimuth_limit = 60.0f;
    return p;
}

// The stereo boost with the protection on, on bands a little below the test
// block's level.
template <>
ExcessiveReverbProtectionParams working_params<ExcessiveReverbProtection>() {
    ExcessiveReverbProtectionParams p;
    p.protection.enabled = 1;
    p.protection.strength = 2.0f;
    for (int32_t k = 1; k <= kReverbProtectionBands; k++) p.bands.ceiling[k] = 12000.0f;
    return p;
}

// The multiband limiter at its defaults with its ceilings low enough that the
// loud test block is limited in every band.
template <>
MultibandLimiterSettings working_params<Multiband>() {
    MultibandLimiterSettings s;
    s.SetDefaults();
    s.enabled = 1;
    for (int32_t k = 1; k < kMultibandLimiterSlots; k++) s.ceiling[k] = 2000.0f;
    return s;
}

template <>
HighpassParams working_params<HighpassFilter>() {
    return {200.0f, 8};
}
template <>
ImpulseHistoryParams working_params<ImpulseHistory>() {
    // Two turns of rotation from 150 Hz on, through a short FIR.
    ImpulseHistoryParams p;
    p.rotation.enabled = 1;
    p.rotation.startFrequency = 150.0f;
    p.rotation.startSpeed = 300.0f;
    p.rotation.smoothness = 0.95f;
    p.rotation.rotations = 2.0f;
    return p;
}
template <>
PhaseEqualizerParams working_params<PhaseEqualizer>() {
    // A bell of 4 ms of delay at 1 kHz on the direct FIR, which filters the
    // first block already (the block path passes its first blocks dry while
    // its kernel settles).
    PhaseEqualizerParams p;
    p.slow_fir = 1;
    p.parametric = 1;
    p.bands.mode = 1;
    p.bands.gain[0] = 4.0f;
    p.bands.freq[0] = 1000.0f;
    return p;
}
template <>
DehummerParams working_params<Dehummer>() {
    // Learning as it runs: each block's own spectrum becomes the profile, and
    // every bin keeps half its magnitude.
    DehummerParams p;
    p.continuous = 1;
    p.min_multiplier = p.avg_multiplier = 0.5f;
    return p;
}

// The band dynamics engines: a low threshold, so that the loud block is
// turned down.
template <>
BandEnvelopeParams working_params<BandEnvelopeEngine>() {
    LevelControlSettings level;
    level.SetDefaults();
    level.threshold = 2000.0f;
    BandEnvelopeSettings record;
    record.level = &level;
    record.SetDefaults();
    return BandEnvelopeParams::Of(record);
}

template <>
BandGainParams working_params<BandGainEngine>() {
    LevelControlSettings level;
    level.type_default = 2;
    level.SetDefaults();
    level.threshold = 2000.0f;
    BandGainSettings record;
    record.level = &level;
    record.SetDefaults();
    return BandGainParams::Of(record);
}

template <>
SinglebandAgcParams working_params<SinglebandAgc>() {
    SinglebandAgcParams p;
    p.gain.max_volume = 1.2f;
    p.gain.detector_offset = 0.3f;
    return p;
}

template <>
DelossifierParams working_params<Delossifier>() {
    DelossifierParams p;
    p.record.enabled = 1;
    p.record.strength = 2.0f;
    return p;
}

template <>
CurveEqualizerParams working_params<CurveEqualizer>() {
    // A drawn curve rising from -6 dB to +6 dB over the axis.
    CurveEqualizerParams p;
    for (int32_t k = 0; k < kCurvePoints; k++) p.points[k] = -6.0f + 12.0f * k / (kCurvePoints - 1);
    return p;
}

// The bass clipper well over its threshold, with the harmonics clean-up (no
// final pass: the test has no final clipper stage).
template <>
BassClipperParams working_params<BassClipper>() {
    BassClipperParams p;
    p.record.enabled = 1;
    p.record.threshold = 0.125f;
    p.record.drive = 2.0f;
    p.record.lowpass_freq = 150.0f;
    p.record.remove_harmonics = 1.0f;
    return p;
}

// The spectral hole module of the bass kind: the bass harmonics of the
// block's tones, at twice the strength, its calibration collected at once.
template <>
SpectralHoleParams working_params<SpectralHole>() {
    SpectralHoleParams p;
    p.record.bass_mode = 1;
    p.record.SetDefaults();
    p.record.on = 1;
    p.record.volume = 2.0f;
    return p;
}

// The dual-band AGC on three bands with its bass and highs pre-pass and the
// matrix mode, well below the test block's level.
template <>
DualbandAgcParams working_params<DualbandAgc>() {
    DualbandAgcParams p;
    p.record.bands = 3;
    p.record.powerBass = p.record.powerHighs = 1;
    p.record.bassMaxBoost = p.record.highsMaxBoost = 2.0f;
    p.record.matrix = 1;
    p.record.matrixReduceStereo = 0.3f;
    p.record.attackSpeed12 = p.record.decaySpeed12 = 0.002f;
    p.level.amplification = 1.5f;
    p.level.threshold = 3000.0f;
    p.level.ratio = 4.0f;
    p.prepass = 1;
    p.weighting = test_emphasis_settings();
    return p;
}

// The multiplex-power controller's limiting with its HF limiter, on a
// target well below the test block's power.
template <>
Bs412Params working_params<Bs412Controller>() {
    static EmphasisFilter pre(1, test_emphasis_settings());
    Bs412Params p;
    p.record.targetLevel = -6.0f;
    p.record.DeriveLevels();
    p.hf_limiter = 1;
    p.pre_emphasis = &pre;
    p.de_emphasis = test_deemphasis();
    return p;
}

// Four gain bands with their thresholds well below the programme, the split
// and the band records copied out of a set made for it once (the set's
// records are allocated, a block's record must not be).
template <>
MultibandCompressorParams working_params<MultibandCompressor>() {
    static const MultibandCompressorParams params = [] {
        MultibandSettingsSet set;
        set.Alloc(false, 4, 2, 0, false, false, true, false);
        set.compressor.on = 1;
        set.compressor.Type12 = 2;
        set.compressor.Bands = 4;
        for (int32_t b = 0; b < 4; b++) set.gain[b]->level->threshold = 2000.0f;
        MultibandCompressorParams p = MultibandCompressorParams::Of(set.compressor);
        set.Free();
        return p;
    }();
    return params;
}

// What a block leaves: the block itself, and for the carriers (which write no
// plane) the block's arrays.
template <class M>
void append_results(const M&, std::vector<float>&) {}
template <>
void append_results<CompositeCarriers>(const CompositeCarriers& carriers, std::vector<float>& out) {
    for (int32_t a = 0; a < CompositeCarriers::kArrayCount; a++) {
        const float* values = carriers.array(static_cast<CompositeCarriers::Array>(a));
        out.insert(out.end(), values, values + 2048);
    }
}

// Whether the rate and the window of the framing shape the module's work (the
// downmix only takes the length).
template <class M>
constexpr bool kFramingShapesOutput = true;
template <>
constexpr bool kFramingShapesOutput<MonoDownmix> = false;
// (nor the example row's polarity inverter).
template <>
constexpr bool kFramingShapesOutput<ExampleInverter> = false;
// (nor the dequantizer: its work follows the block's samples and the block
// analysis's weights, not the rate).
template <>
constexpr bool kFramingShapesOutput<Dequantizer> = false;
// (nor the declipper here: it un-windows with the block analysis's window,
// which the second framing's window is not, so it finds no flat tops to
// repair in that block).
template <>
constexpr bool kFramingShapesOutput<Declipper> = false;

// (nor the final AGC's first block: its trackers move by the block's hop,
// the same under both framings).
template <>
constexpr bool kFramingShapesOutput<FftDynamicsStage> = false;

// The level at which the test programme is cut flat before its window (0:
// not cut): the declipper only changes a block with flat tops.
template <class M>
constexpr float kClipLevel = 0.0f;
template <>
constexpr float kClipLevel<Declipper> = 20000.0f;

// (nor the dehummer's: learning as it runs, a block's profile is the block's
// own spectrum at any rate.)
template <>
constexpr bool kFramingShapesOutput<Dehummer> = false;
// (nor the single-band AGC: its gain law has no rate in it, and it reads the
// block analysis's windows the block brings, not the framing's window; nor
// the delossifier's first block: its output lags the input by more than a
// block, so a freshly prepared one gives silence under any framing).
template <>
constexpr bool kFramingShapesOutput<SinglebandAgc> = false;
template <>
constexpr bool kFramingShapesOutput<Delossifier> = false;

// Every module of chain/contract_modules.def, then the example row's module
// (tests/chain/example_module).
using kContractModules = ::testing::Types<
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) Type,
#define KV_BODY_MODULE(Type) Type,
#include "chain/contract_modules.def"
    ExampleInverter>;

// What a module's Reset keeps by design, carried into a fresh module that is
// compared with a reset one: the noise gate caps its band gains instead of
// restoring them, so that a reset does not end a running reduction.
template <class M>
void carry_kept_state(const M&, M&) {}
template <>
void carry_kept_state<NoiseGate>(const NoiseGate& from, NoiseGate& to) {
    inside(to).run = inside(from).run;
    inside(to).saved = inside(from).saved;
}
// The stereo boost's reset caps its band gains instead of restoring them, as
// the noise gate does.
template <>
void carry_kept_state<ExcessiveReverbProtection>(const ExcessiveReverbProtection& from,
                                                 ExcessiveReverbProtection& to) {
    inside(to).core->live = inside(from).core->live;
    inside(to).core->saved = inside(from).core->saved;
}
// The stereo image's azimuth correction keeps the delay it follows across a
// reset (a tape's head tilt outlasts it).
template <>
void carry_kept_state<StereoImage>(const StereoImage& from, StereoImage& to) {
    inside(to).azimuth.current_slope = inside(from).azimuth.current_slope;
    inside(to).azimuth.slope_block_size = inside(from).azimuth.slope_block_size;
}
// The spectral hole module keeps its tracked top and knee values across a
// reset (the programme's band limit outlasts it).
template <>
void carry_kept_state<SpectralHole>(const SpectralHole& from, SpectralHole& to) {
    for (int32_t c = 0; c < 2; c++) {
        inside(to).tracking[c].top_bin = inside(from).tracking[c].top_bin;
        inside(to).tracking[c].knee_sharpness = inside(from).tracking[c].knee_sharpness;
        inside(to).tracking[c].below_knee_quiet = inside(from).tracking[c].below_knee_quiet;
        inside(to).tracking[c].last_knee = inside(from).tracking[c].last_knee;
    }
}
// (the multiband limiter too).
template <>
void carry_kept_state<Multiband>(const Multiband& from, Multiband& to) {
    inside(to).run = inside(from).run;
    inside(to).saved = inside(from).saved;
}

constexpr int32_t kLength = 2048;
constexpr int32_t kOverlap = kLength / 4;
constexpr double kPi = 3.14159265358979323846;

#if defined(__GNUC__) && !defined(__clang__)
// Every base of a class, direct or not, as the compiler lists them, and
// whether each is `Root` or derives from it.
template <class... Bases>
struct BaseList {};
template <class M>
struct AllBases {
    using type = BaseList<__bases(M)...>;
};
template <class Root, class... Bases>
constexpr bool all_from(BaseList<Bases...>) {
    return ((std::is_same_v<Bases, Root> || std::is_base_of_v<Root, Bases>) && ...);
}
#endif

// The shape: a final class of the contract with a plain record, built
// without arguments, whose one base is Module<Params> (what it needs of the
// block transforms it holds, as an FftFraming, or takes from its services).
template <class M>
constexpr bool has_contract_shape() {
    using P = typename M::Params;
    using B = typename M::Block;
    static_assert(std::is_base_of_v<Module<P, B>, M>, "derives from Module<Params>");
    static_assert(!std::is_base_of_v<DspModule, M>, "not a block object besides");
#if defined(__GNUC__) && !defined(__clang__)
    static_assert(all_from<Module<P, B>>(typename AllBases<M>::type{}), "Module<Params> is its one base");
#endif
    static_assert(std::is_same_v<B, StereoBlock> || std::is_same_v<B, WideBlock> || std::is_same_v<B, PairedBlock>,
                  "works on a block view");
    static_assert(std::is_final_v<M>, "final, so that the stage body calls it directly");
    static_assert(std::is_trivially_copyable_v<P>, "its record is a plain copyable record");
    static_assert(std::is_default_constructible_v<P> && std::is_default_constructible_v<M>);
    static_assert(std::is_same_v<decltype(&M::Process), void (M::*)(B&)>, "Process takes the block view");
    static_assert(std::is_same_v<decltype(&M::SetParams), void (M::*)(const P&)>, "SetParams takes a copy");
    return true;
}

// A loud two-channel programme block with an offset, cut flat at `clip` when
// that is above 0, under the block's input window, its channels `stride`
// floats apart; `seed` makes different blocks.
std::vector<float> programme_block(uint32_t seed, const std::vector<float>& window,
                                   int32_t stride = kBlockChannelStride, float clip = 0.0f) {
    std::vector<float> x(2 * stride, 0.0f);
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t c = 0; c < 2; c++)
        for (int32_t i = 0; i < kLength; i++) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
            const double tone = std::sin(2 * kPi * (300.0 + 200.0 * c) * i / 48000.0);
            double v = 32768.0 * (0.9 * tone + 0.5 * noise + 0.1);
            if (clip > 0.0f) v = std::clamp(v, -static_cast<double>(clip), static_cast<double>(clip));
            x[c * stride + i] = static_cast<float>(v * window[i]);
        }
    return x;
}

std::vector<float> raised_cosine(int32_t n, double power) {
    std::vector<float> w(n);
    for (int32_t i = 0; i < n; i++) w[i] = static_cast<float>(std::pow(std::sin(kPi * (i + 0.5) / n), power));
    return w;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

template <class M>
class ModuleContract : public ::testing::Test {
protected:
    static_assert(has_contract_shape<M>());

    // Prepared for `spec` with the working record.
    std::unique_ptr<M> Prepared(const BlockSpec& spec) {
        auto module = std::make_unique<M>();
        EXPECT_TRUE(module->PrepareFor(spec, rig_.services()));
        module->SetParams(working_params<M>());
        return module;
    }
    using Block = typename M::Block;

    // The block view of `x` under `window`: a wide block brings its window,
    // a stereo block's window is the framing's.
    static Block View(float* x, const ModuleServices* services, const std::vector<float>& window) {
        if constexpr (std::is_same_v<Block, WideBlock>) {
            return WideBlock(x, 2, kLength, window.data(), services);
        } else if constexpr (std::is_same_v<Block, PairedBlock>) {
            // The pairs in the first set, the result in the second.
            (void)window;
            return PairedBlock(x, x + PairedBlock::kSetFloats, kLength, services);
        } else {
            (void)window;
            return StereoBlock(x, 2, kLength, 0, services);
        }
    }
    std::vector<float> Block1(uint32_t seed, const std::vector<float>& window) const {
        if constexpr (std::is_same_v<Block, PairedBlock>) {
            // The programme as interleaved pairs, and room for the result.
            const std::vector<float> planes = programme_block(seed, window);
            std::vector<float> x(2 * PairedBlock::kSetFloats, 0.0f);
            for (int32_t i = 0; i < kLength; i++) {
                x[2 * i] = planes[i];
                x[2 * i + 1] = planes[kBlockChannelStride + i];
            }
            return x;
        } else {
            return programme_block(seed, window, Block::kStride, kClipLevel<M>);
        }
    }
    std::vector<float> Processed(M& module, std::vector<float> x) { return Processed(module, std::move(x), window_); }
    std::vector<float> Processed(M& module, std::vector<float> x, const std::vector<float>& window) {
        const ModuleServices services = rig_.services();
        Block block = View(x.data(), &services, window);
        module.Process(block);
        append_results(module, x);
        return x;
    }

    ModuleContract() { rig_.AnalyseFraming(kLength, kOverlap); }

    kvtest::ModuleServicesRig rig_;
    const std::vector<float> window_ = raised_cosine(kLength, 2.0);
    const BlockSpec spec_ = kvtest::block_spec(48000.0f, kLength, 2, window_.data(), kOverlap);
};

TYPED_TEST_SUITE(ModuleContract, kContractModules);

TYPED_TEST(ModuleContract, ResetGivesAFreshModulesOutput) {
    const std::vector<float> first = this->Block1(1, this->window_), second = this->Block1(2, this->window_);
    auto used = this->Prepared(this->spec_);
    const std::vector<float> out_first = this->Processed(*used, first);
    EXPECT_FALSE(same_bits(out_first, first)) << "the record makes the module change the block";
    used->Reset();
    auto fresh = this->Prepared(this->spec_);
    carry_kept_state(*used, *fresh);
    EXPECT_TRUE(same_bits(this->Processed(*used, second), this->Processed(*fresh, second)));
}

TYPED_TEST(ModuleContract, ABlockAllocatesNothing) {
#if KV_MALLOC_COUNTER
    if (!bench_allocation_counter_hooked()) GTEST_SKIP() << "the allocation counter is not in use";
    auto module = this->Prepared(this->spec_);
    std::vector<float> x = this->Block1(3, this->window_);
    const ModuleServices services = this->rig_.services();
    auto block = this->View(x.data(), &services, this->window_);
    const uint64_t before = bench_allocation_count();
    for (int k = 0; k < 3; k++) {
        module->SetParams(working_params<TypeParam>());
        module->Process(block);
    }
    EXPECT_EQ(bench_allocation_count(), before);
#else
    GTEST_SKIP() << "a sanitizer build keeps its own allocator";
#endif
}

TYPED_TEST(ModuleContract, ANewFramingPreparesAgain) {
    // Another rate and another window, the same length: the module that
    // worked under the first framing then gives what a module prepared for
    // the second gives, and that differs from the first framing's result.
    const std::vector<float> other_window = raised_cosine(kLength, 1.0);
    const BlockSpec other = kvtest::block_spec(32000.0f, kLength, 2, other_window.data(), kOverlap);
    const std::vector<float> block = this->Block1(4, other_window);
    auto moved = this->Prepared(this->spec_);
    this->Processed(*moved, this->Block1(5, this->window_));
    ASSERT_TRUE(moved->PrepareFor(other, this->rig_.services()));
    auto fresh = this->Prepared(other);
    carry_kept_state(*moved, *fresh);
    auto stale = this->Prepared(this->spec_);
    const std::vector<float> want = this->Processed(*fresh, block, other_window);
    EXPECT_TRUE(same_bits(this->Processed(*moved, block, other_window), want));
    if (kFramingShapesOutput<TypeParam>) {
        EXPECT_FALSE(same_bits(this->Processed(*stale, block, other_window), want))
            << "the framing changes the module's work";
    }
}

}  // namespace

}  // namespace module_contract_test

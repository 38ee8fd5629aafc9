// The build and teardown of the module set, row by row from the module list
// (chain/module_list.def), and the build functions the list names.
#include <atomic>
#include <new>
#include <stdexcept>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/derive.h"
#include "chain/module_set.h"
#include "chain/processing_chain.h"
#include "dsp/core/module.h"
#include "dsp/core/module_resets.h"
#include "chain/settings_record.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/filters/band_filter.h"
// The classes of the modules under the contract.
#define KV_CONTRACT_CLASS_HEADERS
#include "chain/contract_modules.def"
#undef KV_CONTRACT_CLASS_HEADERS
#include "dsp/analysis/peak_tracker.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/aligned_alloc.h"
#include "chain/stages_multiband.h"
#include "modules/mpx/nimbrel_feed.h"
#include "chain/clip_block_buffers.h"
#include "chain/shared_emphasis.h"
#include "chain/stages_front.h"


namespace {

// ---- build functions of the rows ----

// A module that waits for its stage switch (ChainContext::lazy_stages) is
// not built with the set, only by BuildStagesSwitchedOn.
bool waits_for_switch(const ModuleBuild& build) { return build.context->lazy_stages && !build.switched_on; }

// Only the full chain keeps the delossifier's history.
SpectrumHistory* full_chain_history(ModuleBuild& build, int32_t element) {
    if (build.context->reduced_chain & 1) return nullptr;
    return new_module<SpectrumHistory>(build, element);
}

SpectrumHistory* ready_history(ModuleBuild& build, int32_t element) {
    SpectrumHistory* history = new_module<SpectrumHistory>(build, element);
    if (history) history->power15 = 1;
    return history;
}

BandFilter* new_band_filter(ModuleBuild& build, int32_t) {
    // No buffers of its own (a = 0); the filter makes and owns its settings record.
    BandFilter* filter = new BandFilter(0, 0, 0, nullptr, 0);
    if (!filter || !filter->Ready()) build.complete = false;
    return filter;
}

// The hard limiter's band filter, also its resampler: work buffers for blocks
// up to 2^14 and two band buffers, so that the limiter can measure its peaks
// at 4x the rate (one band at least) and the composite at 16x (two).
BandFilter* new_limiter_band_filter(ModuleBuild& build, int32_t) {
    BandFilter* filter = new BandFilter(-14, 0, 2, nullptr, 0);
    if (!filter || !filter->Ready()) build.complete = false;
    return filter;
}

// A module built on its record of the settings (`Record` is the record's
// member of DspSettings). A context built without a settings record (the
// tests of the chain's framing) has none of these modules.
template <class T, auto Record>
T* with_record(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    T* module = new T(&(build.context->settings->*Record));
    if (!module) build.complete = false;
    return module;
}

// The front repair chain's modules.
Dehummer* new_dehummer(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    Dehummer* module = new Dehummer(&build.context->settings->dehummer);
    if (!module) build.complete = false;
    return module;
}
Dequantizer* new_dequantizer(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    Dequantizer* module = new Dequantizer(&build.context->settings->dequantizer, Dequantizer::kJobCode);
    if (!module) build.complete = false;
    return module;
}
Declipper* new_declipper(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<Declipper>(b, e) : nullptr; }
// The limit of PN/PN2 against the block as it came in: a clip stage on the
// final-clipper record without a channel job of its own.
Clip2ChStage* new_post_dehum_clip(ModuleBuild& build, int32_t) {
    if (!build.context->settings || waits_for_switch(build)) return nullptr;
    Clip2ChStage* stage = Clip2ChStage::Create(&build.context->settings->clipper, -1, false, false, nullptr, 0);
    if (!stage) build.complete = false;
    return stage;
}
// ANAL FM DE: a de-emphasis filter on the context's copy of the settings
// record's de-emphasis record (the stage sets the copy's emphasis type every
// block).
EmphasisFilter* new_fm_deemphasis(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    build.context->fm_deemphasis_record = build.context->settings->fm_deemphasis;
    EmphasisFilter* filter = new EmphasisFilter(0, &build.context->fm_deemphasis_record);
    if (!filter) build.complete = false;
    return filter;
}
// DL's hole filler, one per processing chain: instance 75 (its channel job),
// sharing the context's delossifier history (none in the reduced chain).
SpectralHole* new_delossifier_hole(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    SpectralHole* hole = new SpectralHole(75, build.context->delossifier_history);
    if (!hole) build.complete = false;
    return hole;
}
VoiceDetection* new_voice_detection(ModuleBuild& b, int32_t e) { return with_record<VoiceDetection, &DspSettings::voice_detection>(b, e); }
ImpulseHistory* new_impulse_history(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<ImpulseHistory>(b, e) : nullptr; }
FmHiss* new_fm_hiss(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<FmHiss>(b, e) : nullptr; }
NoiseGate* new_noise_gate(ModuleBuild& b, int32_t e) {
    return waits_for_switch(b) ? nullptr : new_module<NoiseGate>(b, e);
}
NoiseGate* new_highs_noise_gate(ModuleBuild& b, int32_t e) { return with_record<NoiseGate, &DspSettings::noise_gate_highs>(b, e); }
PhaseEqualizer* new_phase_equalizer(ModuleBuild& b, int32_t e) {
    return waits_for_switch(b) || !b.context->settings ? nullptr : new_module<PhaseEqualizer>(b, e);
}
Multiband* new_multiband(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<Multiband>(b, e) : nullptr; }

// The IIR highpasses (their stages hand them the highpass order setting).
HighpassFilter* new_highpass(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<HighpassFilter>(b, e) : nullptr; }

ExcessiveReverbProtection* new_reverb_protection(ModuleBuild& b, int32_t e) {
    return b.context->settings ? new_module<ExcessiveReverbProtection>(b, e) : nullptr;
}
// The output stages' second copy (`output` in variant 2, the bypass) has a
// clip stage and limiters of its own in every chain; with lazy stages they
// wait until a block's plan first has that copy (second_copy_on).
bool waits_for_second_copy(const ModuleBuild& build) {
    return build.context->lazy_stages && !build.context->second_copy_on;
}
// Limiter [0] is the block's; [1] is the second copy's and waits with it, as
// does [2].
HardLimit* new_hard_limit(ModuleBuild& b, int32_t e) {
    if (!b.context->settings || (e > 0 && waits_for_second_copy(b))) return nullptr;
    return new_module<HardLimit>(b, e);
}
StreamDeemphasis* new_stream_deemphasis(ModuleBuild& build, int32_t) {
    StreamDeemphasis* module = new StreamDeemphasis();
    if (!module || !module->ok()) build.complete = false;
    return module;
}
template <class M>
M* new_am_emphasis(ModuleBuild& build, int32_t) {
    M* module = new M();
    if (!module || !module->ok()) build.complete = false;
    return module;
}
// The stereo images (the azimuth and the stereo boost shared by every thread,
// the output paths' and the late matrix one per processing chain); each
// takes its stage's record with every block.
StereoImage* new_stereo_image(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    StereoImage* image = new StereoImage();
    if (!image || !image->ok()) build.complete = false;
    return image;
}

StereoReverb* new_stereo_reverb(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || waits_for_switch(build)) return nullptr;
    StereoReverb* reverb = new StereoReverb();
    if (!reverb) build.complete = false;
    return reverb;
}

// ---- equaliser stages and bass and highs slots ----

// The four main equalisers (EQ, EQ 2, EQ 3, EQ 4).
CurveEqualizer* new_main_equalizer(ModuleBuild& build, int32_t element) {
    if (!build.context->settings || element < 0 || element > 3) return nullptr;
    return new_module<CurveEqualizer>(build, element);
}

// The Sub Bass Boost equalisers of the three True Bass slots.
CurveEqualizer* new_sub_bass_equalizer(ModuleBuild& build, int32_t element) {
    return build.context->settings ? new_module<CurveEqualizer>(build, element) : nullptr;
}

BandGainEngine* new_sub_bass_gain(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    BandGainEngine* engine = new BandGainEngine(0, 4096);
    if (!engine) build.complete = false;
    return engine;
}

// True Bass of a slot; a Biyf that could not build its bands is dropped (the
// slot then runs without it).
Biyf* new_biyf(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    Biyf* biyf = new Biyf();
    if (!biyf) {
        build.complete = false;
        return nullptr;
    }
    if (!biyf->Ready()) {
        delete biyf;
        build.complete = false;
        return nullptr;
    }
    return biyf;
}


// The new-mode Bass Boost pair ([0] for the block, [1] for the reference set).
Basstardizer* new_basstardizer(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    Basstardizer* module = new Basstardizer(kFeatureBasstardizer);
    if (!module) build.complete = false;
    return module;
}

// The six Immersive Bass instances; absent in the reduced chain.
Basstardizer* new_bassbrasko(ModuleBuild& build, int32_t) {
    if (!build.context->settings || (build.context->reduced_chain & 1)) return nullptr;
    Basstardizer* module = new Basstardizer(kFeatureBassbraskizer);
    if (!module) build.complete = false;
    return module;
}

// The legacy Bass Boost; a module whose filters could not be built is
// dropped (the step is then skipped).
BassBoost* new_bass_boost(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    BassBoost* module = new BassBoost();
    if (module && !module->Ready()) {
        delete module;
        module = nullptr;
    }
    if (!module) build.complete = false;
    return module;
}

// The three Absolute Highs modules (jobs 70, 71, 72) on one record and one
// shared history.
SpectralHole* new_absolute_highs(ModuleBuild& build, int32_t element) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    SpectralHole* hole = new SpectralHole(70 + element, build.context->hiyf_history);
    if (!hole) build.complete = false;
    return hole;
}

// The Bass Exciter of one processing thread: the bass kind of the spectral
// hole module (job 120), without a shared history.
SpectralHole* new_bass_exciter(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    SpectralHole* hole = new SpectralHole(120, nullptr);
    if (!hole) build.complete = false;
    return hole;
}

// ---- dynamics stages (ND .. AG-C2) ----

// ND: on the Natural Dynamics' set (band-envelope engines in look-ahead
// mode), job base 20, the band work split over the channel thread.
MultibandCompressor* new_natural_dynamics(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || !s->natural_dynamics.ready || waits_for_switch(build)) return nullptr;
    try {
        return new MultibandCompressor(0, s->natural_dynamics.compressor, 20, 1, 0, 0);
    } catch (const std::bad_alloc&) {
        build.complete = false;
        return nullptr;
    }
}

// The bass compressor ("Bass EQ") of EQ and EQ 2: on the Bass EQ's set, job
// base 90 (the noise-controlled mode), gain engines with the wide block cap.
MultibandCompressor* new_bass_eq(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || !s->bass_eq.ready || waits_for_switch(build)) return nullptr;
    try {
        MultibandCompressor* compressor = new MultibandCompressor(0, s->bass_eq.compressor, 90, 0, 1, 0);
        compressor->UseStreamSplit();
        return compressor;
    } catch (const std::bad_alloc&) {
        build.complete = false;
        return nullptr;
    }
}

// The auto equaliser ("Auto EQ") of PE: on the Auto EQ's set, job base 80
// (the noise-controlled mode), gain engines with the wide block cap. The PE
// stage reaches it through the `auto_eq` link, set here with it.
MultibandCompressor* new_ncme(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || !s->auto_eq.ready || waits_for_switch(build)) return nullptr;
    try {
        MultibandCompressor* compressor = new MultibandCompressor(0, s->auto_eq.compressor, 80, 0, 1, 0);
        build.context->auto_eq = compressor;
        return compressor;
    } catch (const std::bad_alloc&) {
        build.complete = false;
        return nullptr;
    }
}

// The pre-AGC compressor of the AGC preparation: on the pre-AGC's set, job
// base 110 (the AGC mode), gain engines with the 128-sample block cap.
MultibandCompressor* new_pre_agc(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || !s->pre_agc.ready || waits_for_switch(build)) return nullptr;
    try {
        return new MultibandCompressor(0, s->pre_agc.compressor, 110, 0, 0, 1);
    } catch (const std::bad_alloc&) {
        build.complete = false;
        return nullptr;
    }
}

// A band-gain engine for the stage that hands it `Record` (the stage copies
// the record at every block).
template <auto Record, int32_t kCap>
BandGainEngine* gain_engine_on(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    BandGainEngine* engine = new BandGainEngine(0, kCap);
    if (!engine) build.complete = false;
    return engine;
}

// The low-level boost: both engines on one gain record.
BandGainEngine* new_low_level_boost(ModuleBuild& b, int32_t e) {
    return waits_for_switch(b) ? nullptr : gain_engine_on<&DspSettings::gain_2, 128>(b, e);
}
BandGainEngine* new_pre_agc_gain(ModuleBuild& b, int32_t e) { return gain_engine_on<&DspSettings::gain_3, 128>(b, e); }
BandGainEngine* new_post_agc_2(ModuleBuild& b, int32_t e) { return gain_engine_on<&DspSettings::gain_1, 64>(b, e); }

BandEnvelopeEngine* new_post_agc(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    BandEnvelopeEngine* engine = new BandEnvelopeEngine(0);
    if (!engine) build.complete = false;
    return engine;
}

DualbandAgc* new_dualband_agc(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    DualbandAgc* agc = new DualbandAgc();
    if (!agc) build.complete = false;
    return agc;
}

PreCompBass* new_precomp_bass(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    PreCompBass* precomp = new PreCompBass();
    if (!precomp) build.complete = false;
    return precomp;
}

// The late stages (LP2 ETC, ES, FC, C/L).
Deesser* new_deesser(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    Deesser* deesser = new Deesser();
    if (!deesser || !deesser->Ready()) build.complete = false;
    return deesser;
}
DeesserSlope* new_deesser_slope(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    DeesserSlope* slope = new DeesserSlope();
    if (!slope || !slope->Ready()) build.complete = false;
    return slope;
}
PeakTracker* new_peak_tracker(ModuleBuild& b, int32_t e) {
    if (b.context->reduced_chain & 1) return nullptr;
    return with_record<PeakTracker, &DspSettings::peak_tracker>(b, e);
}
// The chain's FM emphasis filters in member order: the LP2 ETC pre-emphasis,
// the BS.412 entry filter, the controller's de- and pre-emphasis. The entry
// filter takes the pre-emphasised block back down for the controller (LP2 ETC's
// filter emphasises it again after the controller), so it de-emphasises.
EmphasisFilter* new_fm_emphasis(ModuleBuild& build, int32_t element) {
    if (!build.context->settings) return nullptr;
    static constexpr uint8_t kDirections[4] = {1, 0, 0, 1};
    EmphasisFilter* filter = new EmphasisFilter(kDirections[element & 3], &build.context->settings->fm_preemphasis);
    if (!filter) build.complete = false;
    return filter;
}
// END's two wide output filters: de-emphasis on the output emphasis record.
EmphasisFilterWide* new_wide_emphasis(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    EmphasisFilterWide* filter = new EmphasisFilterWide(0, &build.context->settings->output_emphasis);
    if (!filter) build.complete = false;
    return filter;
}
EmphasisFilter* new_late_emphasis(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    EmphasisFilter* filter = new EmphasisFilter(0, &build.context->settings->output_emphasis);
    if (!filter) build.complete = false;
    return filter;
}

// The bank switch of the shared emphasis filters (chain/shared_emphasis.h).
SharedEmphasis* new_shared_emphasis(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    SharedEmphasis* shared = new (std::nothrow) SharedEmphasis();
    if (!shared || !shared->Ready()) {
        delete shared;
        build.complete = false;
        return nullptr;
    }
    return shared;
}

float* clip_buffer(ModuleBuild&, int32_t) {
    return static_cast<float*>(aligned_calloc(kClipBufferBytes, "ChainContext::clip_buffers"));
}

float* fft_work_buffer(ModuleBuild&, int32_t) { return static_cast<float*>(fft_work_alloc()); }

float* feed_array(ModuleBuild&, int32_t) {
    return static_cast<float*>(
        aligned_calloc(kFeedArrayFloats * static_cast<int32_t>(sizeof(float)), "ChainContext::feed_arrays"));
}

// The multiband group (MB3, SB1, 412-1, ILDP).
Bs412Controller* new_bs412_controller(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<Bs412Controller>(b, e) : nullptr; }
SinglebandAgc* new_singleband_agc(ModuleBuild& build, int32_t) {
    SinglebandAgc* agc = new SinglebandAgc();
    if (!agc) build.complete = false;
    return agc;
}
// MB3's compressors on the compressor records of multiband sets 3 and 5 (job
// bases 30 and 60). A set made without the band records that the compressor's
// engines need leaves the member null (the step is skipped) rather than
// failing the build.
template <auto Set, int32_t kJobBase>
MultibandCompressor* mb3_compressor(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s || !(s->*Set).ready || waits_for_switch(build)) return nullptr;
    try {
        return new MultibandCompressor(1, (s->*Set).compressor, kJobBase, 0, 0, 0);
    } catch (const std::bad_alloc&) {
        build.complete = false;
    } catch (const std::exception&) {
    }
    return nullptr;
}
MultibandCompressor* new_multiband3(ModuleBuild& b, int32_t e) { return mb3_compressor<&DspSettings::multiband_3, 30>(b, e); }
MultibandCompressor* new_multiband5(ModuleBuild& b, int32_t e) { return mb3_compressor<&DspSettings::multiband_5, 60>(b, e); }
// Each compressor's emphasis pair: [0] pre-emphasis, [1] de-emphasis, on the
// multiband emphasis record (the time constant is set before every pass).
EmphasisFilter* new_mb_emphasis(ModuleBuild& build, int32_t element) {
    if (!build.context->settings) return nullptr;
    EmphasisFilter* filter =
        new EmphasisFilter(element == 0 ? 1 : 0, &build.context->settings->multiband_group_emphasis);
    if (!filter) build.complete = false;
    return filter;
}
// SB1's block-FFT form on its four settings floats.
FftDynamicsStage* new_final_agc(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    FftDynamicsStage* stage = new FftDynamicsStage();
    if (!stage || !stage->Engine()) build.complete = false;
    return stage;
}
// SB2: the look-ahead envelope engine on the second envelope record.
BandEnvelopeEngine* new_singleband2(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    BandEnvelopeEngine* engine = new BandEnvelopeEngine(0);
    if (!engine) build.complete = false;
    return engine;
}
// ICN2's band-gain part: the wideband compressor's analog and adaptive types
// on its band-gain record (which shares SB2's level record).
BandGainEngine* new_wideband_gain(ModuleBuild& b, int32_t e) { return gain_engine_on<&DspSettings::gain_4, 64>(b, e); }
// The bass clipper (LP ETC at location 1, LP2 ETC at location 0).
BassClipper* new_bass_clipper(ModuleBuild& b, int32_t e) { return b.context->settings ? new_module<BassClipper>(b, e) : nullptr; }
// Nine bands of two channels (kMultibandBands x 2 x 4,224 floats).
float* band_link_buffer(ModuleBuild&, int32_t) {
    return static_cast<float*>(aligned_calloc(9 * 2 * kBlockChannelStride * static_cast<int32_t>(sizeof(float)), "ChainContext::mb_band_link"));
}

// ---- the output stages ----

// A ring and a tail per channel (2^20 floats each, zeroed pages).
OutputDelay* new_output_delay(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    OutputDelay* delay = new OutputDelay();
    if (!delay || !delay->ok()) build.complete = false;
    return delay;
}
// The final clipper's stages of the output: absent in the reduced chain. The
// chain's own stages (40, 45) keep their overshoot rings in the context's four
// shared clip buffers (channel 0's pair, then channel 1's); the context's
// stage (42) has rings of its own. The shared buffers come zeroed from their
// allocation, which is the cleared state of a ring object, so the chain's
// stages link them without clearing: a chain is built on its processing
// thread's first block, while the other chains' stages use the rings.
template <int32_t kStageId, bool kSharedRings>
Clip2ChStage* new_output_clip_stage(ModuleBuild& build, int32_t) {
    ChainContext* ctx = build.context;
    if (!ctx->settings || (ctx->reduced_chain & 1)) return nullptr;
    const bool rings_ready = ctx->clip_buffers[0] && ctx->clip_buffers[1] && ctx->clip_buffers[2] && ctx->clip_buffers[3];
    OvershootRings* rings[4] = {};
    if (kSharedRings && rings_ready)
        for (int32_t i = 0; i < 4; i++) rings[i] = reinterpret_cast<OvershootRings*>(ctx->clip_buffers[i]);
    // The chain's first stage has the two-channel clipper; the second stage
    // takes the second group of curve cache slots, the context's stage none
    // (it only runs as a limiter, on slot 42).
    constexpr bool kWithClip2Ch = kStageId == kBlockClipStageId;
    constexpr int32_t kAltCurveSlots = kStageId == kBlockClipStageId ? 0 : (kStageId == kCopyClipStageId ? 1 : -1);
    Clip2ChStage* stage = Clip2ChStage::Create(&ctx->settings->clipper, kStageId, kWithClip2Ch, false,
                                               kSharedRings && rings_ready ? rings : nullptr, kAltCurveSlots,
                                               /*clear_shared_rings=*/false);
    if (!stage) build.complete = false;
    return stage;
}
Clip2ChStage* new_block_clip_stage(ModuleBuild& b, int32_t e) {
    return new_output_clip_stage<kBlockClipStageId, true>(b, e);
}
Clip2ChStage* new_two_pass_clip_stage(ModuleBuild& b, int32_t e) {
    return new_output_clip_stage<kTwoPassClipStageId, false>(b, e);
}
Clip2ChStage* new_copy_clip_stage(ModuleBuild& b, int32_t e) {
    return waits_for_second_copy(b) ? nullptr : new_output_clip_stage<kCopyClipStageId, true>(b, e);
}
// The context's own two-channel clipper: its RF-mask pre-gain lowers the block
// after the stereo paths where its composite would exceed the mask; absent in
// the reduced chain.
Clip2Ch* new_final_clipper(ModuleBuild& build, int32_t) {
    ChainContext* ctx = build.context;
    if (!ctx->settings || (ctx->reduced_chain & 1)) return nullptr;
    Clip2Ch* clipper = Clip2Ch::Create();
    if (!clipper || !clipper->usable) {
        delete clipper;
        build.complete = false;
        return nullptr;
    }
    clipper->settings = &ctx->settings->clipper;
    return clipper;
}
// The per-sample arrays of the clip stages' block record, one set per chain.
ClipBlockBuffers* new_clip_block_buffers(ModuleBuild& b, int32_t e) { return new_module<ClipBlockBuffers>(b, e); }

// The thread's composite module: the carrier tables of its block and the
// composite coder of the clip passes. It has FFT work areas of its own, since
// its two half passes may run beside the chain's other users of the block
// memory.
NimbrelFeedModule* new_nimbrel_feed(ModuleBuild& build, int32_t) {
    NimbrelFeedModule* feed = new NimbrelFeedModule(nullptr);
    if (!feed) build.complete = false;
    return feed;
}
// The spectral-block stages of the final clipper (ICN2's clean-up clip, the
// bass clipper's final pass): id -1, no channel clippers; absent in the
// reduced chain.
Clip2ChStage* new_spectral_clip_stage(ModuleBuild& build, int32_t) {
    if (!build.context->settings || (build.context->reduced_chain & 1)) return nullptr;
    Clip2ChStage* stage = Clip2ChStage::Create(&build.context->settings->clipper, -1, false, true, nullptr, 0);
    if (!stage) build.complete = false;
    return stage;
}
// The bass clipper's final pass (LP ETC, LP2 ETC): waits for either place's
// switch.
Clip2ChStage* new_bass_clip_stage(ModuleBuild& build, int32_t element) {
    return waits_for_switch(build) ? nullptr : new_spectral_clip_stage(build, element);
}
// The path filters on the main emphasis record (the FM record while the
// context has none), the output filters on the output emphasis record.
EmphasisFilter* path_emphasis(ModuleBuild& build, uint8_t direction) {
    if (!build.context->settings) return nullptr;
    EmphasisSettings* record =
        build.context->main_emphasis ? build.context->main_emphasis : &build.context->settings->fm_preemphasis;
    EmphasisFilter* filter = new EmphasisFilter(direction, record);
    if (!filter) build.complete = false;
    return filter;
}
EmphasisFilter* new_path_pre_emphasis(ModuleBuild& b, int32_t) { return path_emphasis(b, 1); }
EmphasisFilter* new_path_de_emphasis(ModuleBuild& b, int32_t) { return path_emphasis(b, 0); }
EmphasisFilter* new_output_emphasis(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    EmphasisFilter* filter = new EmphasisFilter(0, &build.context->settings->output_emphasis);
    if (!filter) build.complete = false;
    return filter;
}

}  // namespace

// ---- ChainContext ----

void ChainContext::BuildModuleSet() {
    ModuleBuild build;
    build.context = this;
#define KV_MODULE(Type, member, count, builder) build_member<&builder>(member, build);
#define KV_BUFFER(member, count, builder) build_member<&builder>(member, build);
#define KV_FIRST_CHAIN() BuildFirstChain();
#include "chain/module_list.def"
}

namespace {

// Builds a waiting member when its stage is on; the pointer is published with
// release for the readers outside the blocks (the pages' band graphs).
template <auto kBuild, class T>
int32_t build_when_on(T*& member, bool on, ModuleBuild& build, int32_t element = 0) {
    if (!on || member) return 0;
    T* module = kBuild(build, element);
    if (!module) return 0;
    std::atomic_ref<T*>(member).store(module, std::memory_order_release);
    return 1;
}

template <auto kBuild, class T, size_t N>
int32_t build_when_on(T* (&members)[N], bool on, ModuleBuild& build) {
    int32_t built = 0;
    for (size_t i = 0; i < N; i++) built += build_when_on<kBuild>(members[i], on, build, static_cast<int32_t>(i));
    return built;
}

}  // namespace

int32_t ChainContext::BuildStagesSwitchedOn(StagedSwitches& staged, const BlockSwitches& switches) {
    if (!lazy_stages || shut_down_) return 0;
    ModuleBuild build;
    build.context = this;
    build.switched_on = true;
    StageSwitches& sw = stage_switches;
    const auto wanted = [&staged](SwitchByte& s) { return (staged.Get(s) & 1) != 0; };
    int32_t built = 0;
    built += build_when_on<&new_natural_dynamics>(natural_dynamics, wanted(sw.natural_dynamics), build);
    built += build_when_on<&new_ncme>(ncme, wanted(sw.auto_eq), build);
    built += build_when_on<&new_bass_eq>(ncme_bass, wanted(sw.bass_eq), build);
    built += build_when_on<&new_pre_agc>(agc2, wanted(sw.pre_agc), build);
    built += build_when_on<&new_multiband3>(multiband3, wanted(sw.mb_compressor_1), build);
    built += build_when_on<&new_multiband5>(multiband5, wanted(sw.mb_compressor_2), build);
    built += build_when_on<&new_noise_gate>(noise_gate, wanted(sw.noise_gate), build);
    built += build_when_on<&new_stereo_reverb>(stereo_reverb, wanted(sw.stereo_reverb), build);
    built += build_when_on<&new_phase_equalizer>(phase_equalizer, wanted(sw.phase_equalizer), build);
    built += build_when_on<&new_low_level_boost>(agc2_gains, wanted(sw.low_level_boost), build);
    built += build_when_on<&new_post_dehum_clip>(post_dehum_clip, wanted(sw.dehummer), build);
    built += build_when_on<&new_bass_clip_stage>(bass_clip_stage,
                                                 wanted(sw.early_bass_clipper) || wanted(sw.late_bass_clipper), build);
    // The second copy: every chain there is gets its modules now, a chain
    // made later builds them with its other rows.
    if (chain_output_plan(switches).variant == 2) {
        second_copy_on = true;
        for (int32_t i = 0; i < kChainSlotCount; i++) {
            ProcessingChain* chain = ChainForThread(i);
            if (!chain) continue;
            ModuleBuild chain_build;
            chain_build.context = this;
            chain_build.chain = chain;
            built += build_when_on<&new_copy_clip_stage>(chain->copy_clip_stage, true, chain_build);
            built += build_when_on<&new_hard_limit>(chain->hard_limit, true, chain_build);
        }
    }
    return built;
}

void ChainContext::ReleaseModuleSet() {
#define KV_MODULE(Type, member, count, builder) release_member<&builder>(member);
#define KV_LINK(Type, member, count) clear_member(member);
#define KV_SETTINGS(Type, member) clear_member(member);
#define KV_BUFFER(member, count, builder) aligned_free_and_clear(member);
#include "chain/module_list.def"
}

// ---- ProcessingChain ----

bool ProcessingChain::BuildModules() {
    ModuleBuild build;
    build.context = context;
    build.chain = this;
#define KV_THREAD_MODULE(Type, member, count, builder) build_member<&builder>(member, build);
#include "chain/module_list.def"
    return build.complete;
}

void ProcessingChain::ReleaseModules() {
#define KV_THREAD_MODULE(Type, member, count, builder) release_member<&builder>(member);
#include "chain/module_list.def"
}

void ChainContext::PresetAgcGain(float g) {
    if (dualband_agc) dualband_agc->PresetGain(g);
}

float ChainContext::AgcStartGain(float threshold, float startup_level, float level_factor) {
    return DualbandAgc::StartGain(threshold, startup_level, level_factor);
}

void release_nimbrel_feed(NimbrelFeedModule*& feed) { delete_and_clear(feed); }

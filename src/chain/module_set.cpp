// The build and teardown of the module set, row by row from the module list
// (chain/module_list.def), and the build functions the list names.
#include <new>

#include "chain/chain_context.h"
#include "chain/module_set.h"
#include "chain/processing_chain.h"
#include "dsp/core/module_resets.h"
#include "chain/settings_record.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/singleband.h"
#include "modules/limiting/hard_limit.h"
#include "modules/phase/impulse_history.h"
#include "modules/phase/phase_equalizer.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/dehummer.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/noise_gate.h"
#include "modules/restoration/spectrum_history.h"
#include "modules/stereo/reverb_protection.h"
#include "modules/stereo/stereo_delay.h"
#include "modules/stereo/stereo_image.h"
#include "modules/stereo/stereo_reverb.h"
#include "runtime/aligned_alloc.h"

namespace {

// ---- build functions of the rows ----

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

VoiceDetection* new_voice_detection(ModuleBuild& b, int32_t e) { return with_record<VoiceDetection, &DspSettings::voice_detection>(b, e); }
ImpulseHistory* new_impulse_history(ModuleBuild& b, int32_t e) { return with_record<ImpulseHistory, &DspSettings::impulse_history>(b, e); }
FmHiss* new_fm_hiss(ModuleBuild& b, int32_t e) { return with_record<FmHiss, &DspSettings::fm_hiss>(b, e); }
NoiseGate* new_noise_gate(ModuleBuild& b, int32_t e) { return with_record<NoiseGate, &DspSettings::noise_gate>(b, e); }
NoiseGate* new_highs_noise_gate(ModuleBuild& b, int32_t e) { return with_record<NoiseGate, &DspSettings::noise_gate_highs>(b, e); }
PhaseRotator* new_phase_rotator(ModuleBuild& b, int32_t e) { return with_record<PhaseRotator, &DspSettings::phase_rotator>(b, e); }
PhaseEqualizer* new_phase_equalizer(ModuleBuild& b, int32_t e) { return with_record<PhaseEqualizer, &DspSettings::phase_equalizer>(b, e); }
Multiband* new_multiband(ModuleBuild& b, int32_t e) { return with_record<Multiband, &DspSettings::multiband_limiter>(b, e); }
Singleband* new_singleband(ModuleBuild& b, int32_t e) { return with_record<Singleband, &DspSettings::singleband>(b, e); }

ExcessiveReverbProtection* new_reverb_protection(ModuleBuild& b, int32_t e) {
    return with_record<ExcessiveReverbProtection, &DspSettings::reverb_protection>(b, e);
}
StereoDelay* new_stereo_delay(ModuleBuild& b, int32_t e) { return with_record<StereoDelay, &DspSettings::stereo_delay>(b, e); }
HardLimit* new_hard_limit(ModuleBuild& b, int32_t e) { return with_record<HardLimit, &DspSettings::hard_limit>(b, e); }
StereoImage* new_mono_stereo_image(ModuleBuild& b, int32_t e) {
    return with_record<StereoImage, &DspSettings::mono_stereo>(b, e);
}

// The stereo images on the stereo records: the first two shared by every
// thread, multipath and streaming one per processing chain.
template <int32_t kRecord>
StereoImage* stereo_image_on(ModuleBuild& build, int32_t) {
    if (!build.context->settings) return nullptr;
    StereoImage* image = new StereoImage(&build.context->settings->stereo_matrix[kRecord]);
    if (!image || !image->ok()) build.complete = false;
    return image;
}
StereoImage* new_first_stereo_image(ModuleBuild& b, int32_t e) { return stereo_image_on<0>(b, e); }
StereoImage* new_second_stereo_image(ModuleBuild& b, int32_t e) { return stereo_image_on<1>(b, e); }
StereoImage* new_multipath_stereo_image(ModuleBuild& b, int32_t e) { return stereo_image_on<2>(b, e); }
StereoImage* new_streaming_stereo_image(ModuleBuild& b, int32_t e) { return stereo_image_on<3>(b, e); }

StereoReverb* new_stereo_reverb(ModuleBuild& build, int32_t) {
    DspSettings* s = build.context->settings;
    if (!s) return nullptr;
    StereoReverb* reverb = new StereoReverb(&s->stereo_reverb, &s->reverb_equalizer, false);
    if (!reverb) build.complete = false;
    return reverb;
}

float* clip_buffer(ModuleBuild&, int32_t) {
    return static_cast<float*>(aligned_calloc(kClipBufferBytes, "ChainContext::clip_buffers"));
}

float* fft_work_buffer(ModuleBuild&, int32_t) { return static_cast<float*>(fft_work_alloc()); }

float* feed_array(ModuleBuild&, int32_t) {
    return static_cast<float*>(
        aligned_calloc(kFeedArrayFloats * static_cast<int32_t>(sizeof(float)), "ChainContext::feed_arrays"));
}

}  // namespace

// ---- ChainContext ----

void ChainContext::BuildModuleSet() {
    ModuleBuild build;
    build.context = this;
#define KV_MODULE(Type, member, count, builder) build_member<&builder>(member, build);
#define KV_TEMPLATE_MODULE(Type, member, count, builder) build_member<&builder>(member, build);
#define KV_BUFFER(member, count, builder) build_member<&builder>(member, build);
#define KV_FIRST_CHAIN() BuildFirstChain();
#include "chain/module_list.def"
}

void ChainContext::ReleaseModuleSet() {
#define KV_MODULE(Type, member, count, builder) release_member<&builder>(member);
#define KV_TEMPLATE_MODULE(Type, member, count, builder) release_member<&builder>(member);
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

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
#include "modules/phase/impulse_history.h"
#include "modules/phase/phase_equalizer.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/noise_gate.h"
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
    if (history) history->ready = 1;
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

// The build and teardown of the module set, row by row from the module list
// (chain/module_list.def), and the build functions the list names.
#include <new>

#include "chain/chain_context.h"
#include "chain/module_set.h"
#include "chain/processing_chain.h"
#include "dsp/core/module_resets.h"
#include "dsp/filters/band_filter.h"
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

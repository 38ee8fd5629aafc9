#include "modules/limiting/stream_deemphasis.h"

#include <algorithm>

#include "runtime/scratch_pool.h"

StreamDeemphasis::StreamDeemphasis() {
    emphasis_ = new EmphasisSettings();
    if (!emphasis_) return;
    emphasis_->SetDefaults();
    emphasis_->emphasis = -1;
    for (EmphasisFilter*& f : filters_) {
        f = new EmphasisFilter(0, emphasis_);
        if (f) {
            f->custom_tau = 1;
            f->custom_tau_us = 0.0f;
        }
    }
}

StreamDeemphasis::~StreamDeemphasis() {
    for (EmphasisFilter* f : filters_) delete f;
    delete emphasis_;
}

bool StreamDeemphasis::Prepare(const BlockSpec& spec, const ModuleServices& services) {
    prepared_ = false;
    if (!ok() || !services.fft || spec.log2_size < 1 || spec.log2_size > EmphasisFilterDesign::kMaxLog2Size)
        return false;
    for (EmphasisFilter* f : filters_) f->AttachFftBuffers(services.fft);
    rate_ = spec.rate;
    log2_size_ = spec.log2_size;
    prepared_ = true;
    Design();
    return true;
}

void StreamDeemphasis::SetParams(const Params& params) {
    params_ = params;
    if (prepared_) Design();
}

bool StreamDeemphasis::StepOn(int32_t k) const {
    if (k < 0 || k >= kSteps) return false;
    const float t = params_.time_us[k];
    return (params_.on[k] & 1) && t > 0.0f;
}

// A design is made only when its inputs changed (the filter's own cache).
void StreamDeemphasis::Design() {
    for (int32_t k = 0; k < kSteps; k++) {
        designed_[k] = false;
        if (!StepOn(k)) continue;
        EmphasisFilter* f = filters_[k];
        f->custom_tau = 1;
        f->custom_tau_us = std::min(params_.time_us[k], StreamDeemphasisSettings::kTimeMax);
        f->rate = rate_;
        f->SetFftSize(log2_size_);
        designed_[k] = f->Process(nullptr) >= 0;
    }
}

const EmphasisFilter* StreamDeemphasis::Step(int32_t k) const {
    return StepOn(k) && designed_[k] ? filters_[k] : nullptr;
}

void StreamDeemphasis::Process(StereoBlock& block) {
    const int32_t n = int32_t{1} << log2_size_;
    ScratchPool* pool = block.services().pool;
    for (int32_t k = 0; k < kSteps; k++) {
        const EmphasisFilter* f = Step(k);
        if (!f) continue;
        // The filters are the module's own, the spectrum and the FFT work area
        // come from the thread's pool (one set holds both), the filter's own
        // areas only without a pool.
        float* set = pool ? claim_ss(pool, "emphasis pass") : nullptr;
        for (int32_t i = 0; i < block.channels(); i++) {
            const int32_t channel = block.first_channel() ? block.channels() - 1 - i : i;
            if (set)
                f->ApplyToChannel(block.channel(channel), set, set + n + 64);
            else
                filters_[k]->ApplyToChannel(block.channel(channel));
        }
        if (set) release_ss(pool, set);
        block.FlipOrder();
    }
}

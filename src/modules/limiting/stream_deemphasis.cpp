/*
 * Runs two custom-time de-emphasis filters, both built on one shared settings record, over a
 * stereo block. SetParams stores the settings but designs nothing until Prepare has succeeded;
 * Prepare then designs from whatever was stored. Process applies a step only when it is switched
 * on and its latest design succeeded, so a refused design leaves the block as it was for that
 * step.
 */
#include "modules/limiting/stream_deemphasis.h"

#include <algorithm>

#include "modules/limiting/emphasis_pass.h"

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
    // The filters go before the settings record, whose pointer they were built with.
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
    // Only bit 0 of the switch counts, and a time that is not a number fails the comparison, so
    // such a step stays off.
    return (params_.on[k] & 1) && t > 0.0f;
}

// A design is made only when its inputs changed (the filter's own cache).
void StreamDeemphasis::Design() {
    for (int32_t k = 0; k < kSteps; k++) {
        // Cleared first, so a step that is off or refused cannot leave an older design marked as
        // usable.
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
    for (int32_t k = 0; k < kSteps; k++)
        if (Step(k)) emphasis_pass(*filters_[k], log2_size_, block, "emphasis pass");
}

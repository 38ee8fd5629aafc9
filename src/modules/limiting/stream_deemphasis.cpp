#include "modules/limiting/stream_deemphasis.h"

#include <algorithm>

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

bool StreamDeemphasis::StepOn(int32_t k) const {
    if (k < 0 || k > 1) return false;
    const float t = settings.time_us[k];
    return (settings.on[k] & 1) && t > 0.0f;
}

EmphasisFilter* StreamDeemphasis::Step(int32_t k) {
    if (!ok() || !StepOn(k)) return nullptr;
    EmphasisFilter* f = filters_[k];
    f->custom_tau = 1;
    f->custom_tau_us = std::min(settings.time_us[k], StreamDeemphasisSettings::kTimeMax);
    return f;
}

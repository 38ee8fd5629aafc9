/*
 * Designs one emphasis response per framing and filters blocks with it; designed_ carries
 * Prepare's outcome to Process, which changes nothing until a design has succeeded.
 */
#include "modules/limiting/am_emphasis.h"

#include "modules/limiting/emphasis_pass.h"

AmEmphasis::AmEmphasis(uint8_t direction) {
    // The classes' allocator answers null rather than throwing.
    emphasis_ = new EmphasisSettings();
    if (!emphasis_) return;
    emphasis_->SetDefaults();
    emphasis_->emphasis = -1;
    filter_ = new EmphasisFilter(direction, emphasis_);
    if (filter_) filter_->fixed_shelf = 1;
}

AmEmphasis::~AmEmphasis() {
    delete filter_;
    delete emphasis_;
}

bool AmEmphasis::Prepare(const BlockSpec& spec, const ModuleServices& services) {
    // Cleared first, so a refused framing leaves blocks unfiltered rather than filtered with the
    // previous framing's response.
    designed_ = false;
    if (!ok() || !services.fft || spec.log2_size < 1 || spec.log2_size > EmphasisFilterDesign::kMaxLog2Size)
        return false;
    filter_->AttachFftBuffers(services.fft);
    filter_->fixed_shelf = 1;
    filter_->rate = spec.rate;
    filter_->SetFftSize(spec.log2_size);
    log2_size_ = spec.log2_size;
    designed_ = filter_->Process(nullptr) >= 0;
    return designed_;
}

void AmEmphasis::Process(StereoBlock& block) {
    // Only bit 0 of the switch counts: 3 runs the filter, 2 does not.
    if ((params_.on & 1) && designed_) emphasis_pass(*filter_, log2_size_, block, "AM emphasis");
}

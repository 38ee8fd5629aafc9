#include "modules/eq/curve_equalizer.h"

namespace {

// The equaliser's slot in the cache of its curve; the curve is the module's
// own, so any valid instance number serves.
constexpr int32_t kInstance = 0;

}  // namespace

CurveEqualizer::CurveEqualizer() : equalizer_(&curve_, false, kInstance) {}

bool CurveEqualizer::Prepare(const BlockSpec& spec, const ModuleServices&) {
    log2_size_ = spec.log2_size;
    rate_ = spec.rate;
    designed_ = equalizer_.Design(log2_size_, rate_);
    return designed_;
}

void CurveEqualizer::SetParams(const Params& params) {
    if (params.parametric & 1) {
        curve_.Follow(nullptr, &params.bands);
    } else {
        curve_.Follow(params.points, nullptr);
    }
    if (designed_) Design();
}

void CurveEqualizer::Design() { designed_ = equalizer_.Design(log2_size_, rate_); }

void CurveEqualizer::Process(StereoBlock& block) {
    const FftBufferPair* buffers = block.services().fft;
    if (!designed_ || !buffers) return;
    uint8_t order = block.order();
    equalizer_.Equalize(buffers, block.channel(0), block.channels(), &order);
    block.FlipOrder();
}

void CurveEqualizer::Reset() { equalizer_.Reset(); }

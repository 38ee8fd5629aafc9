/*
 * Builds two candidates for a block, the clipped samples and the unclipped samples plus the
 * thinned-out clip residue, and keeps the stronger of the two bin by bin. Both are transformed in
 * place, so on return clipped holds samples again while difference is left as a spectrum.
 */
#include "modules/clipper/pair_step.h"

#include <cmath>

#include "modules/clipper/spectral_toolkit.h"

void ChannelClipper::SpectralPairStep(float* clipped, const float* unclipped, float* difference, float* scratch) {
    const int32_t n = size;
    if (n <= 0) return;
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);
    for (int32_t i = 0; i < n; i++) difference[i] = clipped[i] - unclipped[i];
    clip_spectral::PeakRelativeSubtract(v, scratch, difference, 0.5f);
    for (int32_t i = 0; i < n; i++) difference[i] += unclipped[i];
    clip_spectral::ForwardWorking(v, clipped, clipped);
    clip_spectral::ForwardWorking(v, difference, difference);
    for (int32_t k = 0; k <= half; k++) {
        const float a = std::fma(clipped[2 * k + 1], clipped[2 * k + 1], clipped[2 * k] * clipped[2 * k]);
        const float d =
            std::fma(difference[2 * k + 1], difference[2 * k + 1], difference[2 * k] * difference[2 * k]);
        // Powers are compared, so no root is needed; a tie or a NaN on either side keeps the
        // clipped bin.
        if (a < d) {
            clipped[2 * k] = difference[2 * k];
            clipped[2 * k + 1] = difference[2 * k + 1];
        }
    }
    clip_spectral::InverseWorking(v, clipped);
}

// Spectral mix of the final clipper (ChannelClipper::SpectralMix, declared in
// clip_objects.h): limits the extra bass component in aux_block_c, adds it to
// the mix block, rebuilds the channel block as the sum of the three band
// blocks, the mix block and the bass compensation in aux_block_a, and, with
// legacy_mode_one, marks the spectral peaks of the new sum (peak_marks,
// fade_aux_table) for the later fade steps.
#pragma once

#include <cstdint>

#include "modules/clipper/clip_objects.h"

namespace clip_pass {

// out[i] = s[i] + (a + b + c + d)[i], then s[i] = (a + b + c + d)[i].
// Four-lane form: the first floor(n / 4) * 4 values only.
void SumFourInto(int32_t n, float* out, const float* a, const float* b, const float* c, const float* d, float* s);
// Generic form over all n values (sums formed as s + d + (a + b + c) and
// (a + b + c) + d).
void SumThreeInto(int32_t n, float* out, const float* a, const float* b, const float* c, const float* d, float* s);

// Peak marking over count = h + 1 values with decay u per bin: a bin stays
// marked when it reaches the envelope decaying by u from every larger value
// on its left and on its right (u = 0 marks every bin).
void MarkSpectralPeaks(const float* values, uint8_t* marks, int32_t count, float u);

}  // namespace clip_pass

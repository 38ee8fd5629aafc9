// The interleaved stereo frames that several stages hand their modules: the
// first n samples of a block (channel c at c x 4,224 floats) as n (left,
// right) pairs, and back. With one channel each sample is written twice and
// read back as (left + right) x 0.5.
#pragma once

#include <cstdint>

void chain_interleave(const float* block, int32_t channels, float* set, int32_t n);
void chain_deinterleave(const float* set, int32_t channels, float* block, int32_t n);

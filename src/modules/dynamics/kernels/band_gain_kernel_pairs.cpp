// The side-by-side loops of the fixed-flag words (BandGainKernelPair), in a
// unit of their own beside band_gain_kernel.cpp, so that the two large
// builds compile in parallel.
#include "modules/dynamics/kernels/band_gain_kernel.h"

#define KV_BG_FIXED_PAIR_KERNEL(k)                                                                        \
    template void BandGainKernelPair<StaticBandGainFlags<k>>(const BandGainFlags&, const BandGainLane&,    \
                                                             const BandGainLane&, int, int, int, float);
KV_BAND_GAIN_FIXED_KEYS(KV_BG_FIXED_PAIR_KERNEL)
#undef KV_BG_FIXED_PAIR_KERNEL

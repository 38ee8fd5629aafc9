// The two-band side-by-side loops of the fixed-flag words
// (BandGainKernelGroup with two lanes), in a unit of their own beside
// band_gain_kernel.cpp, so that the large builds compile in parallel.
#include "modules/dynamics/kernels/band_gain_kernel.h"

#define KV_BG_FIXED_PAIR_KERNEL(k)                                                                        \
    template void BandGainKernelGroup<StaticBandGainFlags<k>, 2>(const BandGainFlags&, const BandGainLane*, \
                                                                 int, int, int, float);
KV_BAND_GAIN_FIXED_KEYS(KV_BG_FIXED_PAIR_KERNEL)
#undef KV_BG_FIXED_PAIR_KERNEL

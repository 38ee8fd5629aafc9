// The three-band side-by-side loops of the fixed-flag words
// (BandGainKernelGroup with three lanes), in a unit of their own so that
// they compile in parallel with the two-band loops.
#include "modules/dynamics/kernels/band_gain_kernel.h"

#define KV_BG_FIXED_TRIPLE_KERNEL(k)                                                                      \
    template void BandGainKernelGroup<StaticBandGainFlags<k>, 3>(const BandGainFlags&, const BandGainLane*, \
                                                                 int, int, int, float);
KV_BAND_GAIN_FIXED_KEYS(KV_BG_FIXED_TRIPLE_KERNEL)
#undef KV_BG_FIXED_TRIPLE_KERNEL

// The four- and five-band side-by-side loops of the flag words with the lane
// form (BandGainKernelGroup with four and five lanes), in a unit of their own.
#include "modules/dynamics/kernels/band_gain_kernel.h"

#define KV_BG_WIDE_KERNEL(k)                                                                              \
    template void BandGainKernelGroup<StaticBandGainFlags<k>, 4>(const BandGainFlags&, const BandGainLane*, \
                                                                 int, int, int, float);                   \
    template void BandGainKernelGroup<StaticBandGainFlags<k>, 5>(const BandGainFlags&, const BandGainLane*, \
                                                                 int, int, int, float);
KV_BAND_GAIN_LANE_KEYS(KV_BG_WIDE_KERNEL)
#undef KV_BG_WIDE_KERNEL

#if defined(KV_BG_LANES)
#define KV_BG_WIDE_CHECK(k) static_assert(band_gain_detail::LaneFormFor(UnpackBandGainFlags(k)), "lane form of " #k);
KV_BAND_GAIN_LANE_KEYS(KV_BG_WIDE_CHECK)
#undef KV_BG_WIDE_CHECK
#endif

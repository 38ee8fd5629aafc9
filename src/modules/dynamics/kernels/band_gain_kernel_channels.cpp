// The loops of four and five bands over both channels at once, for the
// power-class flag words with the lane form (BandGainKernelChannelPair), in a
// unit of their own.
#include "modules/dynamics/kernels/band_gain_kernel.h"

#define KV_BG_CHANNEL_PAIR_KERNEL(k)                                                                          \
    template void BandGainKernelChannelPair<StaticBandGainFlags<k>, 4>(const BandGainFlags&, const BandGainLane*, \
                                                                       int, int, float);                      \
    template void BandGainKernelChannelPair<StaticBandGainFlags<k>, 5>(const BandGainFlags&, const BandGainLane*, \
                                                                       int, int, float);
KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_CHANNEL_PAIR_KERNEL)
#undef KV_BG_CHANNEL_PAIR_KERNEL

#if defined(KV_BG_LANES)
#define KV_BG_CHANNEL_PAIR_CHECK(k)                                                                   \
    static_assert(band_gain_detail::LaneFormFor(UnpackBandGainFlags(k)) &&                            \
                      UnpackBandGainFlags(k).cls == GainClass::M569,                                  \
                  "power-class lane form of " #k);
KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_CHANNEL_PAIR_CHECK)
#undef KV_BG_CHANNEL_PAIR_CHECK
#endif

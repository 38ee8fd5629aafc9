// Build switches of the per-channel road for the steps that other parts of
// the clipper provide. 1: the road calls the member; 0: the road runs its
// stand-in (see channel_processing.cpp and channel_limit_pass.cpp).
#pragma once

// ChannelClipper::ProcessSpectrumA (spectral clipping pass). Stand-in: the
// block is left as it is and the ordered section is passed on at once.
#ifndef KV_CLIP_ROAD_SPECTRUM_PASS
#define KV_CLIP_ROAD_SPECTRUM_PASS 0
#endif

// ChannelClipper::BuildBandGainCurve and ChannelClipper::CrossfadeBuffers.
// Stand-ins: no band gains (gains 1), and the road's own restore crossfade.
#ifndef KV_CLIP_ROAD_BAND_GAIN
#define KV_CLIP_ROAD_BAND_GAIN 0
#endif

// The reference build and the state reset of the band-envelope kernels.
#include "modules/dynamics/kernels/band_envelope_kernel.h"

BandEnvelopeChannelState::BandEnvelopeChannelState() { Reset(); }

void BandEnvelopeChannelState::Reset() {
    gain_state = 1.0f;
    release_ramp = 1.0f;
    release_accum = 0.0f;
    ceiling_gain = 1.0f;
    fast_gain_state = 1.0f;
    fast_release_ramp = 1.0f;
    fast_release_accum = 0.0f;
    fast_blend_hold = 0.0f;
    fast_gain_block_start = 1.0f;
    last_gain = 1.0f;
    applied_gain = 1.0f;
    ceiling_meter = 1.0f;
    ceiling_meter_restart = 1;
    for (int i = 0; i < kEnvelopeRow; i++) {
        fast_blend_buffer[i] = 1.0f;
        fast_gain_buffer[i] = 1.0f;
    }
    ClearHistogram();
}

void BandEnvelopeChannelState::ClearHistogram() {
    for (uint64_t& b : gain_histogram) b = 0;
    gain_histogram_count = 0;
}

void BandEnvelopeReferenceKernel(const BandEnvelopeFlags& flags, const BandEnvelopeKernelParams& prm,
                                 BandEnvelopeKernelState& st, int channel) {
    BandEnvelopeKernel<RuntimeBandEnvelopeFlags>(flags, prm, st, channel);
}

// The reference build and the state reset of the band-envelope kernels.
#include "modules/dynamics/kernels/band_envelope_kernel.h"

BandEnvelopeChannelState::BandEnvelopeChannelState() { Reset(); }

// Returns the channel to unity gain with an empty release history. dither_seed is not touched, so
// the histogram's dither sequence carries on.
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
    // Makes the next block's meter follow the limiter gain instead of keeping the minimum against
    // the old reading.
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
                                 BandEnvelopeKernelState& st, int channel, uint8_t caller_applies) {
    BandEnvelopeKernel<RuntimeBandEnvelopeFlags>(flags, prm, st, channel, caller_applies);
}

// Finishes a block whose unlimited gains are in staged_gain. The kernel must have run for this
// block first, because the follower and peak rows read here are the ones it filled.
void BandEnvelopeLimitBandGain(const BandEnvelopeKernelParams& prm, BandEnvelopeKernelState& st, int channel,
                               int32_t hold, float gain) {
    using namespace band_envelope_detail;
    if (channel < 0 || channel >= kEnvelopeChannels) return;
    BandEnvelopeChannelState& cs = st.channel[channel];
    const int row = channel * kEnvelopeRow;
    const int N = prm.block_length;
    // The limiter gain carried to the next block is the one reached after sample M - 1, not at the
    // block's end.
    const int M = N - static_cast<int>(prm.overlap_length);
    const int32_t H = hold < 0 ? 0 : (hold > kEnvelopeRow ? kEnvelopeRow : hold);
    const bool restart = (cs.ceiling_meter_restart & 1) != 0;
    const float Z = CeilingLevel(prm.clip, prm.ceiling_scale);
    const float rec = prm.ceiling_recovery;
    float* g = prm.staged_gain + row;
    const float* follow = prm.envelope_buffer + row;
    const float* peak = prm.peak_buffer + row;
    float* signal = prm.band_signal + row;
    if ((prm.force_staging & 1) != 0) {
        HoldLimitPass(g, follow, peak, N, M, H, Z, rec, restart, cs, [&](int i, float d, float L) { g[i] = d * L; });
        // The ramps come after limiting so that they also smooth the limiter's cuts. The backward
        // pass spreads a fall over earlier samples: gains 1, 1, 0.5 become about 0.5075, 0.50375,
        // 0.5. The forward pass then bounds the rises.
        GainRampBack(g, N);
        GainRampForwardApply(g, signal, gain, N);
    } else {
        // Without ramps a single pass is enough, and staged_gain keeps its unlimited values.
        HoldLimitPass(g, follow, peak, N, M, H, Z, rec, restart, cs,
                      [&](int i, float d, float L) { signal[i] = (gain * signal[i]) * (d * L); });
    }
    if (restart) cs.ceiling_meter_restart = 0;
}

// Block process of the multiband compressor: per-block set-up, band work on
// the processing thread and the channel thread, band coupling and the
// recombination of the bands.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/dynamics/multiband_compressor.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kGainFloor = 1e-7f;

}  // namespace

float* MultibandCompressor::FinalGain(int32_t band, int32_t channel) const {
    const BandGainEngine* e = gainEngine[band];
    float* base = e->mix_active[channel] && e->coupled_gain_set ? e->coupled_gain_set
                                                                 : const_cast<float*>(e->output_gain);
    return base + channel * kBandStride;
}

static_assert(kEnvelopeRow == kMbChannelStride, "envelope rows and channel buffers share one stride");

float* MultibandCompressor::BandSignal(int32_t band, int32_t channel) const {
    if (compressorType == 1) return bandSignal + (2 * band + channel) * kMbChannelStride;
    const BandGainEngine* e = gainEngine[band];
    return e && e->band_signal_set ? e->band_signal_set + channel * kMbChannelStride : nullptr;
}

void MultibandCompressor::ChannelJob(void* user, int32_t channel) {
    static_cast<MultibandCompressor*>(user)->ProcessBandsB(channel, false);
}

void MultibandCompressor::ChannelJobWork(void* user, int32_t channel) {
    static_cast<MultibandCompressor*>(user)->ProcessBandsA(channel);
}

void MultibandCompressor::ChannelJobBoth(void* user, int32_t channel) {
    auto* m = static_cast<MultibandCompressor*>(user);
    m->ProcessBandsB(channel, m->splitBandWork != 0);
    m->ProcessBandsA(channel);
}

void MultibandCompressor::ProcessBandsB(int32_t channel, bool runBandWork) {
    const int32_t n = blockN;
    const int32_t log2n = log2_size;
    const RealFftSetup* setup = fftSetup[log2n];
    float* spec = blockSpectrum + channel * kMbChannelStride;
    RealFftSetup::Forward(setup, inputSamples + channel * kMbChannelStride, spec, fftWork[channel]);
    spec[n] = spec[1];
    spec[1] = 0.0f;
    spec[n + 1] = 0.0f;
    const float inv = 1.0f / static_cast<float>(n);
    for (int32_t b = 0; b < activeBands; b++) {
        float* x = BandSignal(b, channel);
        const float* shape = live->analysisShape[b];
        for (int32_t d = 0; d <= n / 2; d++) {
            x[2 * d] = spec[2 * d] * shape[d];
            x[2 * d + 1] = spec[2 * d + 1] * shape[d];
        }
        x[1] = x[n];
        RealFftSetup::Inverse(setup, x, x, fftWork[channel]);
        for (int32_t i = 0; i < n; i++) x[i] *= inv;
    }
    if (compressorType == 1) {
        for (int32_t b = 0; b < activeBands; b++) {
            if (!Processed(b)) continue;
            envEngine[b]->BandCore(channel);
            if (runBandWork) {
                envEngine[b]->ProcessBand(channel, 0);
                SpectralStep(channel, b);
            }
        }
    } else if (runBandWork) {
        AnalyseBands(channel);
        ProcessBandsA(channel);
    }
}

void MultibandCompressor::AnalyseBands(int32_t channel) {
    if (compressorType == 1) return;  // envelope bands analyse in the split pass
    for (int32_t b = 0; b < activeBands; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->SpectralAnalysis(e->band_signal_set, e->detector_set, channel);
    }
}

void MultibandCompressor::ProcessBandsA(int32_t channel) {
    if (compressorType == 1) {
        for (int32_t b = 0; b < activeBands; b++)
            if (Processed(b)) envEngine[b]->ProcessBand(channel, 0);
        return;
    }
    for (int32_t b = 0; b < activeBands; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->ProcessBands(e->detector_set, e->detector_set_b, channel, nullptr, 0, blockN, 1.0f);
        e->ApplyLookaheadDelay(channel);
        if (settings->lookahead_align) e->AlignLookahead(channel, 1);
        SpectralStep(channel, b);
    }
}

void MultibandCompressor::ReleaseBlockSets(int32_t bands, bool shared) {
    ScratchPool* pool = gainEngine[0] ? gainEngine[0]->scratch_pool : nullptr;
    if (shared && gainEngine[0] && pool) {
        for (int32_t k = 2; k < kMaxGainBands; k++) {
            float* set = gainEngine[0]->band_gain_buffers[k];
            if (set) release_ss(pool, set);
            for (int32_t b = 0; b < bands; b++) {
                if (!gainEngine[b]) continue;
                gainEngine[b]->band_gain_buffers[k] = nullptr;
                gainEngine[b]->kp.band_gain_buffers[k] = nullptr;
            }
        }
    }
    for (int32_t b = 0; b < bands; b++)
        if (gainEngine[b]) gainEngine[b]->ReleaseScratch();
}

void MultibandCompressor::Process(const BlockFormat& block, ChannelJobs* jobs, float* samples, int32_t channels) {
    channels = std::clamp(channels, 0, 2);
    // Requests of the settings side take effect here, between blocks.
    compressorType = settings->Type12;
    TakeRequests();
    if (channels == 0 || !samples) return;
    // A type whose engines the instance was not built with passes the block.
    if (compressorType == 1 ? !envEngine[0] : !gainEngine[0]) return;
    const int32_t log2n = block.log2_size;
    if (log2n < kMbMinLog2 || log2n > kMbMaxLog2 || !block.pool) return;
    if (log2n != log2_size) SetBlockSizeLog2(log2n);
    blockN = 1 << log2n;
    sampleRate = block.rate > 0.0f ? block.rate : 48000.0f;
    channelCount = channels;
    const MultibandSettings& s = *settings;

    activeBands = EffectiveBands();
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        bool on = b < activeBands;
        if (on && s.skipLastBand && b == activeBands - 1) on = false;
        if (on && s.skipFirstBand && b == 0) on = false;
        bandActive[b] = on ? 1 : 0;
    }
    Reconfigure(&block);
    // The live tables must be those of this block's layout; otherwise (a
    // rebuild that could not run) the block passes and the next one retries.
    if (!shapesReady || live->block_size != blockN || live->bands < std::max(activeBands, 1) || activeBands == 0)
        return;
    inputSamples = samples;
    if (compressorType == 1)
        ProcessEnvelopeBands(block, jobs, samples, channels);
    else
        ProcessGainBands(block, jobs, samples, channels);
}

void MultibandCompressor::ProcessEnvelopeBands(const BlockFormat& block, ChannelJobs* jobs, float* samples,
                                               int32_t channels) {
    const int32_t nb = activeBands;
    bool ok = true;
    for (int32_t b = 0; b < nb; b++)
        ok = envEngine[b]->UpdateParameters(nullptr, block, BandSignal(b, 0), channels) && ok;
    blockSpectrum = ok ? claim_ss(block.pool) : nullptr;
    if (ok && blockSpectrum) {
        // Without split band work the engines' band work waits until both
        // channels are split and analysed, so that the channels can be linked.
        const bool runBandWork = splitBandWork != 0;
        const bool later = !runBandWork;
        auto link = [&] {
            for (int32_t b = 0; b < nb; b++)
                if (Processed(b)) envEngine[b]->LinkChannels();
        };
        if (jobs && channels == 2) {
            bandWorkInFlight.store(1, std::memory_order_release);
            if (!later) {
                jobs->PostJob(jobBase + 3, &MultibandCompressor::ChannelJobBoth, this);
                ProcessBandsB(0, runBandWork);
                ProcessBandsA(0);
                jobs->WaitJob();
            } else {
                jobs->PostJob(jobBase + 1, &MultibandCompressor::ChannelJob, this);
                ProcessBandsB(0, false);
                jobs->WaitJob();
                link();
                jobs->PostJob(jobBase + 2, &MultibandCompressor::ChannelJobWork, this);
                ProcessBandsA(0);
                jobs->WaitJob();
            }
            bandWorkInFlight.store(0, std::memory_order_release);
        } else if (!later) {
            for (int32_t c = 0; c < channels; c++) {
                ProcessBandsB(c, runBandWork);
                ProcessBandsA(c);
            }
        } else {
            for (int32_t c = 0; c < channels; c++) ProcessBandsB(c, false);
            link();
            for (int32_t c = 0; c < channels; c++) ProcessBandsA(c);
        }
        // Look-ahead engines leave their gains for the caller to apply.
        for (int32_t b = 0; b < nb; b++) {
            BandEnvelopeEngine* e = envEngine[b];
            if (!Processed(b) || !(e->settings->lookaheadMode & 1)) continue;
            e->AlignLookahead();
            for (int32_t c = 0; c < channels; c++) {
                float* x = BandSignal(b, c);
                for (int32_t i = 0; i < blockN; i++) x[i] *= e->lookaheadGain[c][i];
            }
        }
        SumBands(samples, channels, nb);
    }
    if (blockSpectrum) release_ss(block.pool, blockSpectrum);
    blockSpectrum = nullptr;
    for (int32_t b = 0; b < nb; b++) envEngine[b]->ReleaseScratch();
}

void MultibandCompressor::ProcessGainBands(const BlockFormat& block, ChannelJobs* jobs, float* samples,
                                           int32_t channels) {
    const int32_t nb = activeBands;
    const MultibandSettings& s = *settings;

    // Per-band set-up and the block's sets.
    bool ok = true;
    int32_t setUp = 0;
    for (int32_t b = 0; b < nb && ok; b++) {
        BandGainEngine* e = gainEngine[b];
        e->control_shift_request = 0;
        e->external_gate_b = 0;
        ok = e->SetupParameters(block);
        setUp = b + 1;
        if (!ok) break;
        if (b == 0) {
            for (int32_t k = 2; k < kMaxGainBands; k++) {
                e->band_gain_buffers[k] = claim_ss(block.pool);
                e->kp.band_gain_buffers[k] = e->band_gain_buffers[k];
                ok = ok && e->band_gain_buffers[k];
            }
        } else {
            for (int32_t k = 2; k < kMaxGainBands; k++) {
                e->band_gain_buffers[k] = gainEngine[0]->band_gain_buffers[k];
                e->kp.band_gain_buffers[k] = e->band_gain_buffers[k];
            }
        }
        ok = ok && e->band_signal_set && e->detector_set && e->detector_set_b;
    }
    blockSpectrum = ok ? claim_ss(block.pool) : nullptr;
    if (!ok || !blockSpectrum) {
        if (blockSpectrum) release_ss(block.pool, blockSpectrum);
        blockSpectrum = nullptr;
        ReleaseBlockSets(setUp, true);
        return;
    }

    // Band work: channel 0 here, channel 1 on the channel thread. The
    // engines' detector analysis shares one transform buffer per engine, so
    // it runs here for both channels between the split and the band work.
    if (jobs && channels == 2) {
        bandWorkInFlight.store(1, std::memory_order_release);
        jobs->PostJob(jobBase + 1, &MultibandCompressor::ChannelJob, this);
        ProcessBandsB(0, false);
        jobs->WaitJob();
        AnalyseBands(0);
        AnalyseBands(1);
        jobs->PostJob(jobBase + 2, &MultibandCompressor::ChannelJobWork, this);
        ProcessBandsA(0);
        jobs->WaitJob();
        bandWorkInFlight.store(0, std::memory_order_release);
    } else {
        for (int32_t c = 0; c < channels; c++) ProcessBandsB(c, true);
    }

    // Final gain envelopes at the full rate.
    for (int32_t b = 0; b < nb; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->LinkOutputGain(e->output_gain, channels, true, false);
        for (int32_t c = 0; c < channels; c++) e->UpsampleGainIfEnabled(e->output_gain + c * kBandStride, e->analysis_size);
    }

    // Coupling matrix: each band's gain becomes the weighted harmonic mean of
    // the bands' gains, 1 / sum(w / g).
    const bool couplingOn = !s.couplingOff && s.band_coupling > 0.0f && nb > 1;
    if (couplingOn) {
        UpdateCouplingMatrix(nb);
        for (int32_t c = 0; c < channels; c++) {
            for (int32_t r = 0; r < nb; r++) {
                float* out = couplingWork + r * kMbChannelStride;
                if (!Processed(r)) continue;
                const float* w = couplingWeight[r];
                const float* own = FinalGain(r, c);
                for (int32_t i = 0; i < blockN; i++) {
                    float sum = 0.0f;
                    for (int32_t k = couplingFirst[r]; k <= couplingLast[r]; k++) {
                        if (!Processed(k)) continue;
                        sum += w[k] / std::max(FinalGain(k, c)[i], kGainFloor);
                    }
                    float g = sum > 0.0f ? 1.0f / sum : own[i];
                    if (s.band_coupling_only_pull_down) g = std::min(g, own[i]);
                    out[i] = g;
                }
            }
            for (int32_t r = 0; r < nb; r++)
                if (Processed(r)) std::memcpy(FinalGain(r, c), couplingWork + r * kMbChannelStride, sizeof(float) * blockN);
        }
        couplingWasActive = 1;
    } else if (couplingWasActive) {
        couplingWasActive = 0;
        for (int32_t r = 0; r < kMbMaxBands; r++)
            for (int32_t c = 0; c < kMbMaxBands; c++) settings->couplingMatrix[r][c] = r == c ? 1.0f : 0.0f;
        settings->couplingChanged = 1;
    }
    // Neighbour links at both ends.
    if (nb > 1) {
        for (int32_t c = 0; c < channels; c++) {
            if (Processed(0) && Processed(1) && s.link_1_0 > 0.0f)
                ApplyGainKernel(FinalGain(0, c), FinalGain(1, c), blockN, s.link_1_0, s.link_method != 0);
            if (nb > 2 && Processed(nb - 1) && Processed(nb - 2) && s.link_Nm1_N > 0.0f)
                ApplyGainKernel(FinalGain(nb - 1, c), FinalGain(nb - 2, c), blockN, s.link_Nm1_N, s.link_method != 0);
        }
    }

    // Gains onto the band signals, then the sum.
    for (int32_t c = 0; c < channels; c++)
        for (int32_t b = 0; b < nb; b++)
            if (Processed(b)) gainEngine[b]->PostProcessGain(gainEngine[b]->band_signal_set, c, channels == 1, false);
    SumBands(samples, channels, nb);

    release_ss(block.pool, blockSpectrum);
    blockSpectrum = nullptr;
    ReleaseBlockSets(nb, true);
}

void MultibandCompressor::SumBands(float* samples, int32_t channels, int32_t nb) {
    const MultibandSettings& s = *settings;
    bool monitorActive = false;
    for (int32_t b = 0; b < nb; b++)
        monitorActive = monitorActive || (s.monitor_band[b] && monitorAllowed.load(std::memory_order_relaxed));
    const float amp = s.Amplification;
    for (int32_t c = 0; c < channels; c++) {
        float* y = samples + c * kMbChannelStride;
        bool first = true;
        for (int32_t b = 0; b < nb; b++) {
            if (monitorActive && !s.monitor_band[b]) continue;
            const float* x = BandSignal(b, c);
            if (first) {
                for (int32_t i = 0; i < blockN; i++) y[i] = amp * x[i];
                first = false;
            } else {
                for (int32_t i = 0; i < blockN; i++) y[i] += amp * x[i];
            }
        }
        if (!first && s.wavessquared) {
            // Flat band tops: the recombined sum is scaled per bin.
            const int32_t log2n = log2_size;
            float* spec = blockSpectrum + c * kMbChannelStride;
            RealFftSetup::Forward(fftSetup[log2n], y, spec, fftWork[c]);
            spec[blockN] = spec[1];
            spec[1] = 0.0f;
            spec[blockN + 1] = 0.0f;
            ScaleBinsPlain(blockN / 2, live->binNorm, spec);
            spec[1] = spec[blockN];
            RealFftSetup::Inverse(fftSetup[log2n], spec, y, fftWork[c]);
            const float inv = 1.0f / static_cast<float>(blockN);
            for (int32_t i = 0; i < blockN; i++) y[i] *= inv;
        }
    }
}

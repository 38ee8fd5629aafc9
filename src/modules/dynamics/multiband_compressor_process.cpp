// Block process of the multiband compressor: per-block set-up, band work on
// the processing thread and the channel thread, band coupling and the
// recombination of the bands.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/dynamics/multiband_compressor.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"

namespace {

constexpr float kGainFloor = 1e-7f;
constexpr int32_t kBalanceChunk = 64;     // samples per spectral-balance chunk
constexpr int32_t kBandOutputStride = 2 * kMbChannelStride;

// Shaping term of one band frequency: a raised cosine that is 1 at `corner`
// and falls towards 0 on both sides (by frequency ratio).
double CornerTerm(double f, double corner) {
    const double g = f <= corner ? f / corner : corner / f;
    return 0.5 * (1.0 - std::cos(M_PI * g));
}

bool InRange(float v) { return v > -4e27f && v < 4e27f; }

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
    static_cast<MultibandCompressor*>(user)->SplitChannelBands(channel, false);
}

void MultibandCompressor::ChannelJobWork(void* user, int32_t channel) {
    static_cast<MultibandCompressor*>(user)->WorkChannelBands(channel);
}

void MultibandCompressor::ChannelJobBoth(void* user, int32_t channel) {
    auto* m = static_cast<MultibandCompressor*>(user);
    m->SplitChannelBands(channel, m->splitBandWork != 0);
    m->WorkChannelBands(channel);
}

void MultibandCompressor::SplitChannelBands(int32_t channel, bool runBandWork) {
    const int32_t n = blockN;
    const int32_t log2n = fft_.log2_size;
    const RealFftSetup* setup = fftSetup[log2n];
    const float inv = 1.0f / static_cast<float>(n);
    if (bandInputSamples) {
        // Band signals of an earlier instance: taken as they are, processed
        // bands scaled by this instance's drive.
        const float drive = params_.compressor.Drive;
        for (int32_t b = 0; b < activeBands; b++) {
            float* x = BandSignal(b, channel);
            const float* src = bandInputSamples + b * kBandOutputStride + channel * kMbChannelStride;
            if (drive != 1.0f && Processed(b)) {
                for (int32_t i = 0; i < n; i++) x[i] = src[i] * drive;
            } else {
                std::memcpy(x, src, sizeof(float) * n);
            }
        }
    } else if (LinearSplitRuns(n)) {
        // Each band filters the stream rather than the windowed block.
        linearSplit->Prepare(channel, inputSamples + channel * kMbChannelStride);
        float* outs[kMbMaxBands];
        for (int32_t b = 0; b < activeBands; b++) outs[b] = BandSignal(b, channel);
        linearSplit->Bands(channel, outs);
    } else {
        float* spec = blockSpectrum + channel * kMbChannelStride;
        const float* in = inputSamples + channel * kMbChannelStride;
        const bool weighted = framingOn && framingLength == n;
        if (weighted) {
            float* w = stepWork[channel];
            for (int32_t i = 0; i < n; i++) w[i] = in[i] * framingWeight[i];
            in = w;
        }
        RealFftSetup::Forward(setup, in, spec, fftWork[channel]);
        spec[n] = spec[1];
        spec[1] = 0.0f;
        spec[n + 1] = 0.0f;
        for (int32_t b = 0; b < activeBands; b++) {
            float* x = BandSignal(b, channel);
            const float* shape = live->analysisShape[b];
            const float* from = spec;
            if (compressorType != 1 && bandMidSide[b]) {
                // A mid/side band splits its own mid or side signal, which the
                // block process wrote into the band signal.
                float* own = stepWork[channel];
                if (weighted)
                    for (int32_t i = 0; i < n; i++) x[i] *= framingWeight[i];
                RealFftSetup::Forward(setup, x, own, fftWork[channel]);
                own[n] = own[1];
                own[1] = 0.0f;
                own[n + 1] = 0.0f;
                from = own;
            }
            if (optimised_path())
                ComplexMultiply(n / 2, shape, from, x);
            else
                ScaleBinsPlain(n / 2, shape, from, x);
            x[1] = x[n];
            RealFftSetup::Inverse(setup, x, x, fftWork[channel]);
            if (weighted) {
                for (int32_t i = 0; i < n; i++) x[i] *= framingInverse[i];
            } else {
                for (int32_t i = 0; i < n; i++) x[i] *= inv;
            }
        }
    }
    if (compressorType == 1) {
        for (int32_t b = 0; b < activeBands; b++) {
            if (!Processed(b)) continue;
            envEngine[b]->BandCore(channel);
            if (runBandWork) {
                envEngine[b]->ProcessBand(channel, StagingRequest(b));
                SpectralStep(channel, b);
            }
        }
    } else if (runBandWork) {
        AnalyseBands(channel);
        WorkChannelBands(channel);
    }
}

void MultibandCompressor::AnalyseBands(int32_t channel, int32_t from, int32_t to) {
    if (compressorType == 1) return;  // envelope bands analyse in the split pass
    for (int32_t b = from; b < to; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->SpectralAnalysis(e->band_signal_set, e->detector_set, channel);
    }
}

void MultibandCompressor::WorkChannelBands(int32_t channel) {
    if (compressorType == 1) {
        for (int32_t b = 0; b < activeBands; b++)
            if (Processed(b)) envEngine[b]->ProcessBand(channel, StagingRequest(b));
        return;
    }
    if (spectralBalance) {
        ProcessBandWorkChunked(channel);
        return;
    }
    RunBandWork(channel, channel + 1);
}

void MultibandCompressor::WorkBothChannelBands() {
    if (compressorType == 1 || spectralBalance) {
        WorkChannelBands(0);
        WorkChannelBands(1);
        return;
    }
    RunBandWork(0, 2);
}

void MultibandCompressor::RunBandWork(int32_t c0, int32_t c1, int32_t from, int32_t to, int32_t scratch) {
    const float* control[2] = {};
    for (int32_t c = c0; c < c1; c++) control[c - c0] = gateSideChain ? gateControl + c * kMbChannelStride : nullptr;
    const auto finish = [&](int32_t b, int32_t channel) {
        BandGainEngine* e = gainEngine[b];
        e->ApplyLookaheadDelay(channel);
        if (AlignedEnvelopeOn()) e->AlignLookahead(channel, 1);
        SpectralStep(channel, b, scratch);
    };
    for (int32_t b = from; b < to; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        // The gain computers of neighbouring bands run side by side where
        // each band has one (as many as the dispatch runs side by side): the
        // band steps that follow touch only their own band's engine and
        // signal, so the next bands' gains may come first. The band work of
        // one channel touches nothing of the other's (the two may run at the
        // same time), so the channels' steps may interleave.
        int32_t run[kMaxSideBySide];
        const int32_t n = SideBySideRun(b, to, run);
        if (n > 1) {
            BandGainEngine* engines[kMaxSideBySide] = {};
            for (int32_t k = 0; k < n; k++) engines[k] = gainEngine[run[k]];
            if (c1 - c0 == 2) {
                BandGainEngine::ProcessBandsGroupBoth(engines, n, control, 0, blockN, 1.0f);
            } else {
                BandGainEngine::ProcessBandsGroup(engines, n, c0, control[0], 0, blockN, 1.0f);
            }
            for (int32_t c = c0; c < c1; c++)
                for (int32_t k = 0; k < n; k++) finish(run[k], c);
            b = run[n - 1];
            continue;
        }
        for (int32_t c = c0; c < c1; c++) {
            e->ProcessBands(e->detector_set, e->detector_set_b, c, control[c - c0], 0, blockN, 1.0f);
            finish(b, c);
        }
    }
}

int32_t MultibandCompressor::SideBySideRun(int32_t b, int32_t to, int32_t* run) const {
    int32_t count = 0;
    for (int32_t next = b; next < to && count < kMaxSideBySide; next++) {
        if (!Processed(next)) continue;
        if (!gainEngine[next]->SingleGainComputer()) break;
        run[count++] = next;
    }
    return count;
}

int32_t MultibandCompressor::BandRuns(int32_t* starts, int32_t* sizes) const {
    int32_t runs = 0;
    for (int32_t b = 0; b < activeBands; b++) {
        if (!Processed(b)) continue;
        int32_t run[kMaxSideBySide];
        const int32_t count = SideBySideRun(b, activeBands, run);
        starts[runs] = b;
        sizes[runs] = std::max(count, 1);
        runs++;
        if (count > 0) b = run[count - 1];
    }
    return runs;
}

void MultibandCompressor::RunBandShare(int32_t from, int32_t to, int32_t scratch) {
    AnalyseBands(0, from, to);
    AnalyseBands(1, from, to);
    RunBandWork(0, 2, from, to, scratch);
}

void MultibandCompressor::BandShareJob(void* user, int32_t) {
    auto* m = static_cast<MultibandCompressor*>(user);
    m->RunBandShare(m->bandShareStart, m->activeBands, 1);
}

void MultibandCompressor::WorkBandShares(ChannelJobs* jobs) {
    // A band's analysis and band work read and write only that band's
    // engine and signal (and the spectral steps the work areas of their
    // share), so the two shares may run at the same time, and each band's
    // values are those of the one pass over all bands.
    jobs->PostJob(jobBase + 2, &MultibandCompressor::BandShareJob, this);
    RunBandShare(0, bandShareStart, 0);
    jobs->WaitJob();
}

// Spectral balance: the band loop runs in 64-sample chunks; before each chunk
// every band gets a release scale from how far its gain stands above the
// average gain of the bands (the gain of each engine's first gain computer,
// at the block's resume point for the first chunk, after the previous chunk
// for the others). A band that is held down less than the others thus
// releases faster or slower as the balance settings say.
void MultibandCompressor::ProcessBandWorkChunked(int32_t channel) {
    const MultibandSettings& s = params_.compressor;
    const float* control = gateSideChain ? gateControl + channel * kMbChannelStride : nullptr;
    const int32_t n = blockN;
    int32_t chunk = 0;
    for (int32_t start = 0; start < n; start += kBalanceChunk, chunk++) {
        const int32_t end = std::min(start + kBalanceChunk, n);
        float gain[kMbMaxBands] = {};
        float sum = 0.0f;
        for (int32_t b = 0; b < activeBands; b++) {
            if (!Processed(b)) continue;
            const BandGainKernelState& ks = gainEngine[b]->ks;
            const BandGainState& st = chunk == 0 ? ks.band_state_saved[0][channel] : ks.band_state_running[0][channel];
            gain[b] = st.slot[kSlotHeldGain];
            sum += gain[b];
        }
        float avg = sum / static_cast<float>(std::max(activeBands, 1));
        avg = InRange(avg) ? std::max(avg, -3.9e27f) : 1.0f;
        for (int32_t b = 0; b < activeBands; b++) {
            if (!Processed(b)) continue;
            const float g = gain[b];
            float q = InRange(g) ? avg / std::max(g, kGainFloor) : avg;
            q = std::max(q, 1.0f);
            const float t = s.spectral_balance_threshold[b];
            const float T = t + 1.0f;
            float u;
            if (q <= T && q > 1.0f && s.compress2_spectral_balance_smoothstart)
                u = std::pow(q / T, T);
            else if (q <= 1.0f)
                u = 0.0f;
            else
                u = std::max(1.0f - t + q, 1.0f) - 1.0f;
            float c = std::pow(u * s.spectral_balance_slope[b] + 1.0f, s.spectral_balance_power[b]);
            if (!std::isfinite(c) || c <= 0.0f) c = 1.0f;
            if (chunk < kBalanceChunks) {
                balanceGain[b][channel][chunk] = g;
                balanceFactor[b][channel][chunk] = c;
            }
            BandGainEngine* e = gainEngine[b];
            e->ProcessBands(e->detector_set, e->detector_set_b, channel, control, start, end, c);
        }
    }
    if (channel == 0) balanceChunkCount = std::min(chunk, kBalanceChunks);
    for (int32_t b = 0; b < activeBands; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->ApplyLookaheadDelay(channel);
        if (AlignedEnvelopeOn()) e->AlignLookahead(channel, 1);
        SpectralStep(channel, b);
    }
}

// Band work of a block with mid/side bands (or a block converted to mid and
// side): both channels on the calling thread, with the side detector mixed
// from the mid detector where the band asks for it.
void MultibandCompressor::MidSidePath(int32_t channels) {
    for (int32_t c = 0; c < channels; c++) SplitChannelBands(c, false);
    for (int32_t c = 0; c < channels; c++) AnalyseBands(c);
    for (int32_t b = 0; b < activeBands && channels == 2; b++) {
        if (!Processed(b) || !(bandMidSide[b] || msConverted)) continue;
        BandGainEngine* e = gainEngine[b];
        const BandGainSettings& g = *GainRecord(b);
        const float x = g.side_detector_mix;
        if (!(x > 0.125f)) continue;
        const float xs = x * g.side_scale_in / std::max(g.side_scale_out_a * g.side_scale_out_b, 0.01f);
        const int32_t m = blockN >> std::clamp(e->control_shift, 0, 4);
        float* d0 = e->detector_set;
        float* d1 = e->detector_set + kMbChannelStride;
        for (int32_t i = 0; i < m; i++) d1[i] = (1.0f - x) * d1[i] + xs * d0[i];
    }
    for (int32_t c = 0; c < channels; c++) {
        const float* control = gateSideChain ? gateControl + c * kMbChannelStride : nullptr;
        for (int32_t b = 0; b < activeBands; b++) {
            if (!Processed(b)) continue;
            BandGainEngine* e = gainEngine[b];
            e->ProcessBands(e->detector_set, e->detector_set_b, c, control, 0, blockN, 1.0f);
            e->ApplyLookaheadDelay(c);
            if (AlignedEnvelopeOn()) e->AlignLookahead(c, 1);
            SpectralStep(c, b);
        }
    }
}

// Sudden-drop coupling of the band engines: the lowest gate closedness over
// the active bands, as their last commit point left it, at most 1, plus the
// independence offset. Left and right each get their own value; on the
// mid/side path one value over both channels, so that a closed side gate
// cannot speed up the mid alone. Written here, on the calling thread before
// any band job of the block, so the band loops only read it.
void MultibandCompressor::CoupleSuddenDrops(int32_t channels, bool acrossChannels) {
    const float offset = params_.compressor.ADAPTIVE_allow_bands_to_move_independently;
    const int32_t n = std::min(channels, kGainChannels);
    float lowest[kGainChannels];
    bool any = false;
    for (int32_t c = 0; c < n; c++) {
        lowest[c] = 1.0f;
        for (int32_t b = 0; b < activeBands; b++) {
            if (!bandActive[b] || !gainEngine[b]) continue;
            lowest[c] = std::min(lowest[c], gainEngine[b]->adaptive_state.gate_closedness[c]);
            any = true;
        }
    }
    if (!any) return;
    if (acrossChannels)
        for (int32_t c = 1; c < n; c++) lowest[0] = std::min(lowest[0], lowest[c]);
    for (int32_t c = 0; c < n; c++) {
        const float coupling = (acrossChannels ? lowest[0] : lowest[c]) + offset;
        for (int32_t b = 0; b < activeBands; b++)
            if (Processed(b) && gainEngine[b]) gainEngine[b]->adaptive_state.sudden_drop_coupling[c] = coupling;
    }
}

// Gate side chain of the analog type: a smoothed, windowed level of the block
// mapped to a 0 .. 1 control between the hard threshold and the gate level.
void MultibandCompressor::FormGateSideChain(int32_t channels, int32_t offset) {
    const MultibandSettings& s = params_.compressor;
    const int32_t n = blockN;
    const int32_t o = std::clamp(offset, 0, n);
    float m = 0.0f;
    for (int32_t b = 0; b < activeBands; b++)
        if (Processed(b) && gainEngine[b]) m += gainEngine[b]->kp.release_coef_scale[0];
    m /= static_cast<float>(std::max(activeBands, 1));
    const float a = std::pow(std::clamp(1.0f - m, 0.0f, 1.0f), s.gate_speed);
    const float hard = s.gate_threshold_hard;
    const float k = 1.0f / std::max(s.gate - hard, 1.0f);
    auto W = [](const float* w, int32_t i) { return w ? w[i] : 1.0f; };
    // The tail holds kMbChannelStride samples; reads past it see silence.
    auto tail = [](const float* t, int32_t i) { return i < kMbChannelStride ? t[i] : 0.0f; };
    for (int32_t c = 0; c < channels; c++) {
        if (!inputSamples) return;
        const float* x = inputSamples + c * kMbChannelStride;
        float* out = gateControl + c * kMbChannelStride;
        float* t = gateTail[c];
        float e = gateEnvelope[c];
        if (!(e >= 0.0f && e <= 1e13f)) e = 0.0f;
        auto step = [&](int32_t i, float u) {
            e = a * e + (1.0f - a) * u;
            out[i] = std::min(std::max(e - hard, 0.0f) * k, 1.0f);
        };
        if (!blockFlag) {
            if (o <= 0) gateEnvelope[c] = e;
            for (int32_t i = 0; i < o; i++) {
                step(i, std::fabs(tail(t, o + i) + W(overlapWindow, i) * x[i]));
                if (i == o - 1) gateEnvelope[c] = e;
            }
            for (int32_t i = o; i < n; i++) {
                step(i, W(levelWindow, i) * std::fabs(x[i]));
                t[i] = W(overlapWindow, i) * x[i];
            }
        } else {
            const int32_t h = n - o;
            if (h <= 0) gateEnvelope[c] = e;
            for (int32_t i = 0; i < h; i++) {
                const float v = W(overlapWindow, i) * x[i] + tail(t, h + i);
                t[i] = v;
                step(i, std::fabs(v * W(gateWindow, i)));
                if (i == h - 1) gateEnvelope[c] = e;
            }
            for (int32_t i = h; i < o; i++) {
                const float v = W(overlapWindow, i) * x[i] + tail(t, h + i);
                t[i] = v;
                step(i, std::fabs(v * W(gateWindow, i)));
            }
            for (int32_t i = std::max(o, h); i < n; i++) {
                const float v = W(overlapWindow, i) * x[i];
                t[i] = v;
                step(i, std::fabs(v * W(gateWindow, i)));
            }
        }
    }
}

// Per-band parameter writes of the block: drive and speed multipliers and the
// band weights into each band's records (the engines' set-up reads them), in
// the module's copy of them.
void MultibandCompressor::WriteBandParameters(int32_t bands) {
    const MultibandSettings& s = params_.compressor;
    const bool dynamicType = (s.Type12 & ~4) == 3;
    float maxThreshold = 1.0f;
    if (compressorType != 1)
        for (int32_t b = 0; b < bands; b++)
            if (GainRecord(b) && params_.gain[GainRecordIndex(b)].has_level)
                maxThreshold = std::max(maxThreshold, params_.gain[GainRecordIndex(b)].level.threshold);
    for (int32_t b = 0; b < bands; b++) {
        LevelControlValues* L = nullptr;
        // The level values of the other record of the band where the two
        // records share them (null: none).
        LevelControlValues* twin = nullptr;
        if (compressorType == 1) {
            if (!params_.has_envelope[b]) continue;
            BandEnvelopeSettings* R = &params_.envelope[b].envelope;
            L = params_.envelope[b].has_level ? &params_.envelope[b].level : nullptr;
            if (params_.shared_level[b]) twin = &params_.gain[b].level;
            R->brakeFactor = s.ReleaseHoldMultiplier * s.speedMultiplier;
            R->attackSpeedFactor = s.attackSpeedDivisor;
            R->boostDepthB = s.Expander_Multiplier_total * (1.0f - voiceAmount * s.voice_effect_allbands);
        } else {
            const int32_t index = GainRecordIndex(b);
            if (!params_.has_gain[index]) continue;
            BandGainSettings* G = &params_.gain[index].gain;
            L = params_.gain[index].has_level ? &params_.gain[index].level : nullptr;
            if (params_.shared_level[index]) twin = &params_.envelope[index].level;
            G->allow_SPEEDUP = s.allow_SPEEDUP;
            G->symmetric_release_threshold_autopow2 = s.symmetric_release_threshold_autopow2;
            // Both adaptive types ("Dynamic" and "Dynamic (Full)") run the same: the
            // fuller one would only keep the kernels' detector stage on (adaptive_b)
            // where the module asks it off, and nothing asks that, so the record's
            // default of 1 stands for both.
            G->force_adaptive = dynamicType ? 1 : 0;
            if (ncmeMode) {
                G->second_group = suddenJump;
                if (gainEngine[b]) gainEngine[b]->level_offset_db = s.sudden_jump_level_boost;
                if (L) L->DetectionType = s.no_symmetry ? 5 : 9;
                G->rms_size = s.rms_size;
                G->peak_mode_attack_speedup = s.immediate_attack ? 1.0f : 0.0f;
                outputValues.thresholdRatio[b] = L && L->threshold > 0.0f ? maxThreshold / L->threshold : 1.0f;
            }
        }
        if (!L) continue;
        L->DensityDrive = s.DensityDrive * s.driveScale * bandDriveWeight[b];
        L->TotalMultiplier = s.TotalMultiplier;
        L->downspeed_scale = s.AttackMultiplier * s.speedMultiplier;
        if (ncmeMode && compressorType != 1)
            L->downspeed_scale = s.ReleaseMultiplier * s.speedMultiplier / s.AttackMultiplier;
        L->upspeed_scale = s.ReleaseMultiplier * s.speedMultiplier;
        L->amplification_out_extra = bandOutputWeight[b];
        if (twin) {
            twin->DetectionType = L->DetectionType;
            twin->DensityDrive = L->DensityDrive;
            twin->TotalMultiplier = L->TotalMultiplier;
            twin->downspeed_scale = L->downspeed_scale;
            twin->upspeed_scale = L->upspeed_scale;
            twin->amplification_out_extra = L->amplification_out_extra;
        }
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

void MultibandCompressor::DeriveBlockValues() {
    const MultibandSettings& s = params_.compressor;
    spectralBalance = s.compress2_spectral_balance_on;
    suddenJump = s.sudden_jump_protection_on;
    DeriveOutputValues();
    rawBands = EffectiveBands() + (extraBand ? 1 : 0);
    firstGainRecord = agcMode && compressorType != 1 && rawBands == 1 && params_.has_gain[1] && gainEngine[1] ? 1 : 0;
    activeBands = std::min(rawBands, kMbMaxBands);
    // Neighbour-link flags from the links (the count before the clamp).
    UpdateCouplingFlags(rawBands);
    // Coupling matrix on: the distance weight is on, or some band's row is
    // taken from the settings (bands counted before the clamp, up to 9).
    couplingActive = !s.couplingOff && s.band_coupling > 0.0f;
    for (int32_t b = 0; b < std::min(rawBands, kMbMaxBands); b++)
        if (!s.couplingAuto[b]) couplingActive = 1;
    monitorActive = 0;
    for (int32_t b = 0; b < std::min(rawBands, kMbMaxBands); b++)
        if (s.monitor_band[b]) monitorActive = 1;
    DeriveBandWeights();
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        bool on = b < activeBands;
        if (on && s.skipLastBand && b == activeBands - 1) on = false;
        if (on && s.skipFirstBand && b == 0) on = false;
        bandActive[b] = on ? 1 : 0;
    }
}

// The output stage's values of the block: the links with the speech
// adjustment, the rest as the record has them (a settings change takes effect
// at the next block).
void MultibandCompressor::DeriveOutputValues() {
    const MultibandSettings& s = params_.compressor;
    // With directLinks the low link fraction stands for itself; as a dB link
    // it counts only when it is above 0 (0 stays "no link").
    MultibandOutputValues& ov = outputValues;
    const float speechLow = voiceAmount * s.voice_link_1_0;
    ov.directLinks = s.directLinks;
    ov.linkLow = s.directLinks ? s.link_1_0 : 1.0f + (1.0f - s.link_1_0) * (speechLow - 1.0f);
    ov.dbLinkLow = s.directLinks ? (s.link_1_0 > 0.0f ? s.link_1_0 : 32.0f)
                                 : std::pow(s.dBlink_1_0, 1.0f - speechLow);
    const float speechSecond = voiceAmount * s.voice_link_2_1;
    ov.linkSecond = 1.0f + (1.0f - s.link_2_1) * (speechSecond - 1.0f);
    ov.dbLinkSecond = std::pow(s.dBlink_2_1, 1.0f - speechSecond);
    ov.link_Nm1_N = s.link_Nm1_N;
    ov.link_Nm2_Nm1 = s.link_Nm2_Nm1;
    ov.dBlink_Nm1_N = s.dBlink_Nm1_N;
    ov.dBlink_Nm2_Nm1 = s.dBlink_Nm2_Nm1;
    ov.dBlink_Nm3_Nm2 = s.dBlink_Nm3_Nm2;
    ov.dBlink_Nm4_Nm3 = s.dBlink_Nm4_Nm3;
    ov.dBlink_Nm2_N = s.dBlink_Nm2_N;
    ov.dBlink_Nm3_Nm1 = s.dBlink_Nm3_Nm1;
    ov.dBlink_slow = s.dBlink_slow;
    ov.dBlink_soft = s.dBlink_soft;
    ov.agc_band_link_legacy_mode = s.agc_band_link_legacy_mode;
    ov.clipWindow = s.clipWindow;
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        ov.band_clip_level[b] = s.band_clip_level[b];
        ov.soft_clip[b] = s.soft_clip[b];
        ov.expansionMix[b] = s.expansionMix[b];
        ov.expansionFloor[b] = s.expansionFloor[b];
        ov.expansionLimit[b] = s.expansionLimit[b];
        ov.expansionVoice[b] = s.expansionVoice[b];
        ov.expansionThreshold[b] = s.expansionThreshold[b];
        ov.expansionRelease[b] = s.expansionRelease[b];
        ov.expansionSpeed[b] = s.expansionSpeed[b];
    }
    ov.voiceAmount = voiceAmount;
    ov.voice_effect_allbands = s.voice_effect_allbands;
    ov.ReleaseMultiplier = s.ReleaseMultiplier;
    ov.suddenJump = suddenJump;
}

// Band frequency weights: each band's drive and output factor from
// the record's shape terms at the band's centre frequency.
void MultibandCompressor::DeriveBandWeights() {
    const MultibandSettings& s = params_.compressor;
    for (int32_t b = 0; b < activeBands; b++) {
        const double f = s.Freq_band[b];
        const double t35 = CornerTerm(f, 35.0), t330 = CornerTerm(f, 330.0), t2200 = CornerTerm(f, 2200.0);
        const double t10k = 0.5 * (1.0 - std::cos(std::min(f, 10000.0) * M_PI / 10000.0));
        auto weight = [&](float a35, float a330, float a2200, float a10k) {
            return static_cast<float>((1.0 + (a35 - 1.0) * t35) * (1.0 + (a330 - 1.0) * t330) *
                                      (1.0 + (a2200 - 1.0) * t2200) * (1.0 + (a10k - 1.0) * t10k));
        };
        bandDriveWeight[b] = weight(s.shape35A, s.shape330A, s.shape2200A, s.shape10kA);
        bandOutputWeight[b] = weight(s.shape35B, s.shape330B, s.shape2200B, s.shape10kB);
    }
}

void MultibandCompressor::ProcessBlock(const BlockFormat& block, ChannelJobs* jobs, float* samples,
                                       int32_t channels) {
    channels = std::clamp(channels, 0, 2);
    if (channels == 0 || !samples) return;
    // A type whose engines the instance was not built with passes the block.
    if (compressorType == 1 ? !envEngine[0] : !gainEngine[0]) return;
    if (blockN < (1 << kMbMinLog2) || !block.pool) return;
    channelCount = channels;
    // Band signals of an earlier instance replace the split (gain types).
    bandInputSamples = compressorType != 1 ? params_.band_input : nullptr;
    // The live tables must be those of this block's layout; otherwise (a
    // rebuild that could not run) the block passes and the next one retries.
    if (!shapesReady || live->block_size != blockN || live->bands < std::max(activeBands, 1) || activeBands == 0)
        return;
    inputSamples = bandInputSamples ? nullptr : samples;
    blockFlag = block.half_overlapped;
    if (framedSplit)
        UpdateFramingWeight(blockN, block.overlap);
    else
        framingOn = 0;
    if (linearSplit && linearSplit->Frame(blockN, block.overlap)) {
        const float* shapes[kMbMaxBands];
        for (int32_t b = 0; b < activeBands; b++) shapes[b] = live->analysisShape[b];
        linearSplit->Plan(shapes, activeBands, publishCount);
    }
    if (compressorType == 1) {
        WriteBandParameters(activeBands);
        ProcessEnvelopeBands(block, jobs, samples, channels);
    } else {
        ProcessGainBands(block, jobs, samples, channels, params_.band_output);
    }
    UpdateDisplay();
}

void MultibandCompressor::ProcessEnvelopeBands(const BlockFormat& block, ChannelJobs* jobs, float* samples,
                                               int32_t channels) {
    const int32_t nb = activeBands;
    const bool ok = SetUpEnvelopeBands(block, channels);
    blockSpectrum = ok ? claim_ss(block.pool) : nullptr;
    if (ok && blockSpectrum) {
        RunEnvelopeBandWork(jobs, channels);
        ApplyLookaheadGains(channels);
        NoteEnvelopeBandMeters(channels);
        if (couplingActive) UpdateCouplingMatrix(nb);
        UpdateDisplayMatrix(couplingActive);
        if (CoupledEnvelopePathOn()) {
            const int32_t blockWord = block.length > 0 ? block.length : blockN;
            const int32_t overlap = std::clamp(block.overlap > 0 ? block.overlap : 0, 0, blockWord);
            for (int32_t c = 0; c < channels; c++) CoupleEnvelopeBands(c, blockWord - overlap);
        }
        for (int32_t c = 0; c < channels; c++)
            for (int32_t b = 0; b < nb; b++) ClipBand(b, c, BandSignal(b, c), blockN);
        SumBands(samples, channels, nb, nullptr);
        ApplyOutputCurve(samples, channels, blockN);
    }
    if (blockSpectrum) release_ss(block.pool, blockSpectrum);
    blockSpectrum = nullptr;
    for (int32_t b = 0; b < nb; b++) envEngine[b]->ReleaseScratch();
}

bool MultibandCompressor::SetUpEnvelopeBands(const BlockFormat& block, int32_t channels) {
    // The engines' chain rows: the level weight row (third) when the owner
    // gave one, so that their envelopes read the band level without the
    // block's analysis window.
    const float* chain[kEnvelopeChainBuffers] = {nullptr, nullptr, levelWindow, nullptr, nullptr};
    bool ok = true;
    for (int32_t b = 0; b < activeBands; b++) {
        // The band's record as it stands at the block's start (its band
        // values written just before).
        envEngine[b]->SetParams(params_.envelope[b]);
        ok = envEngine[b]->UpdateParameters(nullptr, block, BandSignal(b, 0), channels, chain) && ok;
        // The look-ahead ramps are shared by the two channels: built here,
        // before channel 1's work may start on the channel thread.
        if (envEngine[b]->settings->lookaheadMode & 1) envEngine[b]->UpdateLookaheadRamps();
    }
    return ok;
}

void MultibandCompressor::RunEnvelopeBandWork(ChannelJobs* jobs, int32_t channels) {
    // Without split band work the engines' band work waits until both
    // channels are split and analysed, so that the channels can be linked.
    const bool runBandWork = splitBandWork != 0;
    const bool later = !runBandWork;
    auto link = [&] {
        for (int32_t b = 0; b < activeBands; b++)
            if (Processed(b)) envEngine[b]->LinkChannels();
    };
    if (jobs && channels == 2) {
        bandWorkInFlight.store(1, std::memory_order_release);
        if (!later) {
            jobs->PostJob(jobBase + 3, &MultibandCompressor::ChannelJobBoth, this);
            SplitChannelBands(0, runBandWork);
            WorkChannelBands(0);
            jobs->WaitJob();
        } else {
            jobs->PostJob(jobBase + 1, &MultibandCompressor::ChannelJob, this);
            SplitChannelBands(0, false);
            jobs->WaitJob();
            link();
            jobs->PostJob(jobBase + 2, &MultibandCompressor::ChannelJobWork, this);
            WorkChannelBands(0);
            jobs->WaitJob();
        }
        bandWorkInFlight.store(0, std::memory_order_release);
    } else if (!later) {
        for (int32_t c = 0; c < channels; c++) {
            SplitChannelBands(c, runBandWork);
            WorkChannelBands(c);
        }
    } else {
        for (int32_t c = 0; c < channels; c++) SplitChannelBands(c, false);
        link();
        for (int32_t c = 0; c < channels; c++) WorkChannelBands(c);
    }
}

// Look-ahead gains: held and linked, then (bands the coupled path does not
// take) multiplied into the band signals. The Natural Dynamics bands always
// take their look-ahead gain here unless the coupling matrix is on (the
// coupled path applies it then).
void MultibandCompressor::ApplyLookaheadGains(int32_t channels) {
    const int32_t nb = activeBands;
    // A staged band's row holds the gain the kernel would have applied, its
    // output gain included; the coupled path works on the gain alone and
    // applies the output gain at the end. Look-ahead rows carry the gain
    // alone and are applied as they are.
    for (int32_t b = 0; b < nb; b++) {
        BandEnvelopeEngine* e = envEngine[b];
        applyScale[b] = 1.0f;
        if (!Processed(b) || !StagingRequest(b) || (e->settings->lookaheadMode & 1)) continue;
        const float o = e->kernelParams.args.output_gain;
        if (!(o > 1e-20f) || !std::isfinite(o)) continue;
        applyScale[b] = o;
        const float inv = 1.0f / o;
        for (int32_t c = 0; c < channels; c++)
            for (int32_t i = 0; i < blockN; i++) e->lookaheadGain[c][i] *= inv;
    }
    for (int32_t b = 0; b < nb; b++) {
        BandEnvelopeEngine* e = envEngine[b];
        const bool lookahead = (e->settings->lookaheadMode & 1) != 0;
        if (!Processed(b) || !(lookahead || naturalDynamics)) continue;
        e->AlignLookahead();
        if (StagingRequest(b)) continue;  // applied once, by the coupled path
        // Only a look-ahead engine left this block's gain in its row; a
        // direct engine has applied its own gain already.
        if (!lookahead || (naturalDynamics && (couplingActive || !Heard(b)))) continue;
        for (int32_t c = 0; c < channels; c++) {
            float* x = BandSignal(b, c);
            const float* g = e->lookaheadGain[c];
            for (int32_t i = 0; i < blockN; i++) x[i] *= g[i];
        }
    }
}

// The band meters of the envelope type: each processed band's gain (its
// histogram takes the same value for the median mark).
void MultibandCompressor::NoteEnvelopeBandMeters(int32_t channels) {
    for (int32_t b = 0; b < std::min(activeBands, kMbMaxBands); b++) {
        if (!Processed(b)) continue;
        envEngine[b]->NoteMeter(bandMeters[b], channels);
        envEngine[b]->NoteMeter(displayGains[b], channels);
        for (int32_t c = 0; c < std::min(channels, 2); c++) {
            const float g = envEngine[b]->kernelState.channel[c].applied_gain;
            bandHistograms[b][c].Add(g);
            if (channels == 1) bandHistograms[b][1].Add(g);
        }
    }
}

void MultibandCompressor::ProcessGainBands(const BlockFormat& block, ChannelJobs* jobs, float* samples,
                                           int32_t channels, float* bandOutput) {
    const int32_t nb = activeBands;
    WriteBandParameters(nb);
    int32_t setUp = 0;
    const bool ok = SetUpGainBands(block, nb, &setUp);
    ChooseGainBandPaths(nb, channels);
    blockSpectrum = ok ? claim_ss(block.pool) : nullptr;
    gateControl = ok && blockSpectrum && gateSideChain ? claim_ss(block.pool) : nullptr;
    if (!ok || !blockSpectrum || (gateSideChain && !gateControl)) {
        if (gateControl) release_ss(block.pool, gateControl);
        gateControl = nullptr;
        if (blockSpectrum) release_ss(block.pool, blockSpectrum);
        blockSpectrum = nullptr;
        ReleaseBlockSets(setUp, true);
        return;
    }
    SplitMidSide(samples, nb);
    // The engines note whether a control buffer comes; set here, before any
    // job, so that the two channels' band loops only read it.
    for (int32_t b = 0; b < nb; b++) {
        gainEngine[b]->control_given = gateSideChain;
        gainEngine[b]->kp.gate_flag_b = gateSideChain;
    }
    // With the band gains on the stream the expansion path reads each band's
    // gain rows at the save point only (ExpansionPath, StreamBandGains), apart
    // from channel 0's lowest gain of the block, which only the silence
    // values read: without those, the gain computers need not run past it.
    {
        const int32_t blockWord = block.length > 0 ? block.length : blockN;
        const int32_t hop = blockWord - std::clamp(block.overlap > 0 ? block.overlap : 0, 0, blockWord);
        bool savePointOnly = streamGains && params_.compressor.couplingOff && !suddenJump && !AlignedEnvelopeOn() &&
                             !spectralBalance && !msConverted && !anyMidSide && hop >= 1 && hop < blockN;
        for (int32_t b = 0; b < nb && savePointOnly; b++)
            savePointOnly = outputValues.expansionThreshold[b] <= 0.016f &&
                            !(Processed(b) && gainEngine[b]->upsample_gain);
        for (int32_t b = 0; b < nb; b++) gainEngine[b]->gain_rows_read = savePointOnly ? hop + 1 : INT32_MAX;
    }
    if (gateSideChain) {
        // The gate listens to the block itself, also when the bands come in.
        const float* keep = inputSamples;
        inputSamples = samples;
        FormGateSideChain(channels, block.overlap);
        inputSamples = keep;
    }
    RunGainBandWork(jobs, channels);

    // Channel linking of each band's gain envelope at its control rate. The
    // sudden-jump follower weighs each channel's bands by their aligned
    // envelopes, so those are linked the same way: a jump in one channel
    // takes the other channel's boost away as far as the link reaches.
    for (int32_t b = 0; b < nb; b++) {
        if (!Processed(b)) continue;
        BandGainEngine* e = gainEngine[b];
        e->LinkOutputGain(e->output_gain, channels, true, false);
        if (JumpFollowerOn() && e->aligned_gain_set) e->LinkOutputGain(e->aligned_gain_set, channels, false, false);
    }

    uint8_t mixBefore[kMbMaxBands][2] = {};
    for (int32_t b = 0; b < nb; b++)
        for (int32_t c = 0; c < 2; c++) mixBefore[b][c] = gainEngine[b]->mix_active[c];
    const bool expansion = CoupleGainBands(block, channels, nb, mixBefore);
    ApplyGainBands(channels, nb);
    NoteGainBandMeters(channels, nb);
    // Band clippers.
    const int32_t n = blockN;
    for (int32_t c = 0; c < channels; c++)
        for (int32_t b = 0; b < nb; b++) {
            float* x = BandSignal(b, c);
            if (!x) continue;
            if (msConverted && c == 1 && GainRecord(b) && GainRecord(b)->side_scale_out_b != 1.0f) {
                const float k = GainRecord(b)->side_scale_out_b;
                for (int32_t i = 0; i < n; i++) x[i] *= k;
            }
            ClipBand(b, c, x, n);
        }
    if (expansion)
        for (int32_t b = 0; b < nb; b++)
            for (int32_t c = 0; c < 2; c++) gainEngine[b]->mix_active[c] = mixBefore[b][c];
    SumBands(samples, channels, nb, bandOutput);
    ApplyOutputCurve(samples, channels, n);
    if (msConverted) {
        const float d = GainRecord(0)->side_scale_out_a;
        float* L = samples;
        float* R = samples + kMbChannelStride;
        for (int32_t i = 0; i < n; i++) {
            const float mid = L[i], side = R[i] * d;
            L[i] = mid + side;
            R[i] = mid - side;
        }
    }

    if (gateControl) release_ss(block.pool, gateControl);
    gateControl = nullptr;
    release_ss(block.pool, blockSpectrum);
    blockSpectrum = nullptr;
    ReleaseBlockSets(nb, true);
}

bool MultibandCompressor::SetUpGainBands(const BlockFormat& block, int32_t nb, int32_t* setUp) {
    bool ok = true;
    for (int32_t b = 0; b < nb && ok; b++) {
        BandGainEngine* e = gainEngine[b];
        e->control_shift_request = controlShiftRequest;
        e->external_gate_b = externalGateOff;
        // The band signals carry the framing's window: the detector adds the
        // overlapping blocks back together (see SpectralAnalysis).
        e->overlap_window_in = overlapWindow;
        e->overlap_window_out = levelWindow;
        // The band's record as it stands now (its band values written just
        // before).
        e->SetParams(params_.gain[GainRecordIndex(b)]);
        ok = e->SetupParameters(block);
        *setUp = b + 1;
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
    return ok;
}

void MultibandCompressor::ChooseGainBandPaths(int32_t nb, int32_t channels) {
    const MultibandSettings& s = params_.compressor;
    const bool dynamicType = (s.Type12 & ~4) == 3;
    // Mid/side bands (dynamic types, stereo blocks; not with band input).
    anyMidSide = 0;
    for (int32_t b = 0; b < kMbMaxBands; b++) {
        const BandGainSettings* g = b < nb ? GainRecord(b) : nullptr;
        bandMidSide[b] = g && dynamicType && !agcMode && channels == 2 && g->mid_side && !bandInputSamples;
        anyMidSide |= bandMidSide[b];
    }
    const BandGainSettings* g0 = GainRecord(0);
    msConverted = agcMode && channels == 2 && g0 && g0->mid_side && !bandInputSamples;
    gateSideChain = !externalGateOff && s.Type12 == 2 && (s.gate_threshold_hard >= 1.0f || s.gate >= 1.0f);
}

void MultibandCompressor::SplitMidSide(float* samples, int32_t nb) {
    const int32_t n = blockN;
    if (msConverted) {
        const BandGainSettings* g0 = GainRecord(0);
        const float k = 0.5f * g0->side_scale_in / std::max(g0->side_scale_out_a, 0.01f);
        float* L = samples;
        float* R = samples + kMbChannelStride;
        for (int32_t i = 0; i < n; i++) {
            const float l = L[i], r = R[i];
            L[i] = (l + r) * 0.5f;
            R[i] = (l - r) * k;
        }
    } else if (anyMidSide) {
        for (int32_t b = 0; b < nb; b++) {
            if (!bandMidSide[b]) continue;
            const BandGainSettings& g = *GainRecord(b);
            const float k = 0.5f * g.side_scale_in / std::max(g.side_scale_out_a, 0.01f);
            float* m = gainEngine[b]->band_signal_set;
            float* sd = m + kMbChannelStride;
            for (int32_t i = 0; i < n; i++) {
                const float l = samples[i], r = samples[kMbChannelStride + i];
                m[i] = (l + r) * 0.5f;
                sd[i] = (l - r) * k;
            }
        }
    }
}

void MultibandCompressor::RunGainBandWork(ChannelJobs* jobs, int32_t channels) {
    // Band work: channel 0 here, channel 1 on the channel thread. The
    // engines' detector analysis shares one transform buffer per engine, so
    // it runs here for both channels between the split and the band work.
    const bool midSidePath = anyMidSide || msConverted;
    CoupleSuddenDrops(channels, midSidePath);
    if (midSidePath) {
        MidSidePath(channels);
    } else if (jobs && useChannelThreads && channels == 2) {
        bandWorkInFlight.store(1, std::memory_order_release);
        jobs->PostJob(jobBase + 1, &MultibandCompressor::ChannelJob, this);
        SplitChannelBands(0, false);
        jobs->WaitJob();
        // Where channel 1's share of this block would run here after channel
        // 0's anyway, the one pass over both channels saves the time.
        //
        // The gain computers of four or five bands side by side go through
        // one loop over both channels, where the two channels' chains of
        // dependent steps overlap: one channel's pass alone takes about four
        // fifths of the time of the pass over both (measured with the
        // level-squared detectors). Two such runs are shared out by band,
        // one to each thread; the bands of one run stay together here, where
        // the one pass takes about a fifth longer on this thread than a
        // channel's pass but far less processor time than two of them.
        const bool shared = !(pairChannelBandWork || jobs->SharesOnPoster());
        int32_t starts[kMbMaxBands];
        int32_t sizes[kMbMaxBands];
        const int32_t runs = compressorType != 1 && !spectralBalance ? BandRuns(starts, sizes) : 0;
        const bool wide = runs >= 1 && runs <= 2 && sizes[0] >= 4 && (runs == 1 || sizes[1] >= 4);
        if (shared && wide && runs == 2) {
            bandShareStart = starts[1];
            WorkBandShares(jobs);
        } else {
            AnalyseBands(0);
            AnalyseBands(1);
            if (!shared || wide) {
                WorkBothChannelBands();
            } else {
                jobs->PostJob(jobBase + 2, &MultibandCompressor::ChannelJobWork, this);
                WorkChannelBands(0);
                jobs->WaitJob();
            }
        }
        bandWorkInFlight.store(0, std::memory_order_release);
    } else if (channels == 2 && compressorType != 1) {
        // Both channels here: the split, the analysis and the band work in
        // the order of the channel-thread path, with the band work of the two
        // channels in one pass.
        SplitChannelBands(0, false);
        SplitChannelBands(1, false);
        AnalyseBands(0);
        AnalyseBands(1);
        WorkBothChannelBands();
    } else {
        for (int32_t c = 0; c < channels; c++) SplitChannelBands(c, true);
    }
}

bool MultibandCompressor::CoupleGainBands(const BlockFormat& block, int32_t channels, int32_t nb,
                                          const uint8_t (*mixBefore)[2]) {
    const MultibandSettings& s = params_.compressor;
    const int32_t n = blockN;
    // Where the block's save point lies in the gain envelopes: the links and
    // the expansion keep their running state at the last new sample.
    const int32_t blockWord = block.length > 0 ? block.length : n;
    const int32_t overlap = std::clamp(block.overlap > 0 ? block.overlap : 0, 0, blockWord);
    const int32_t hop = blockWord - overlap;
    const int32_t saveLength = std::clamp(n - hop, 0, n);

    // Coupling: the matrix (each band's gain becomes the weighted harmonic
    // mean 1 / sum(w / g) of the bands' gains) and the neighbour links.
    const bool couplingActive = this->couplingActive && nb > 1;
    bool expansion = false;
    if (s.couplingOff) {
        // Expansion path: works on the control-rate gains, writes the merged
        // gains to the coupled-gain sets (flag set) and upsamples them itself.
        // A band it did not reach (no work sets) keeps its own gain, which is
        // upsampled here. The engines' own flags come back after the block.
        expansion = true;
        for (int32_t b = 0; b < nb; b++)
            if (Processed(b)) gainEngine[b]->mix_active[0] = gainEngine[b]->mix_active[1] = 0;
        ExpansionPath(block.pool, channels, hop, blockWord, overlap);
        for (int32_t b = 0; b < nb; b++) {
            if (!Processed(b)) continue;
            BandGainEngine* e = gainEngine[b];
            for (int32_t c = 0; c < channels; c++) {
                if (e->mix_active[c]) continue;
                e->mix_active[c] = mixBefore[b][c];
                e->UpsampleGainIfEnabled(FinalGain(b, c), e->analysis_size);
            }
        }
    } else if (couplingActive || anyCoupled) {
        // The coupling runs at the control rate when every processed band
        // shares band 0's; the upsampling follows once per band.
        const int32_t shift = gainEngine[0]->control_shift;
        bool controlRate = true;
        for (int32_t b = 0; b < nb; b++)
            if (Processed(b) && (!gainEngine[b]->upsample_gain || gainEngine[b]->control_shift != shift))
                controlRate = false;
        const int32_t m = controlRate ? n >> shift : n;
        if (couplingActive) UpdateCouplingMatrix(nb);
        for (int32_t c = 0; c < channels; c++) {
            if (!controlRate)
                for (int32_t b = 0; b < nb; b++)
                    if (Processed(b)) gainEngine[b]->UpsampleGainIfEnabled(FinalGain(b, c), gainEngine[b]->analysis_size);
            if (couplingActive) CoupleByMatrix(c, nb, m);
            ApplyNeighbourLinks(c, m, saveLength);
            if (controlRate)
                for (int32_t b = 0; b < nb; b++)
                    if (Processed(b)) gainEngine[b]->UpsampleGain(FinalGain(b, c), gainEngine[b]->analysis_size);
        }
    } else {
        for (int32_t b = 0; b < nb; b++) {
            if (!Processed(b)) continue;
            for (int32_t c = 0; c < channels; c++)
                gainEngine[b]->UpsampleGainIfEnabled(FinalGain(b, c), gainEngine[b]->analysis_size);
        }
    }
    UpdateDisplayMatrix(couplingActive);
    return expansion;
}

void MultibandCompressor::CoupleByMatrix(int32_t c, int32_t nb, int32_t m) {
    const MultibandSettings& s = params_.compressor;
    for (int32_t r = 0; r < nb; r++) {
        float* out = couplingWork + r * kMbChannelStride;
        if (!Processed(r)) continue;
        const float* w = couplingWeight[r];
        const float* own = FinalGain(r, c);
        for (int32_t i = 0; i < m; i++) {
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
        if (Processed(r)) std::memcpy(FinalGain(r, c), couplingWork + r * kMbChannelStride, sizeof(float) * m);
}

void MultibandCompressor::ApplyGainBands(int32_t channels, int32_t nb) {
    const int32_t n = blockN;
    // Gains onto the band signals; mid/side bands go back to left and right.
    for (int32_t c = 0; c < channels; c++)
        for (int32_t b = 0; b < nb; b++)
            if (Processed(b))
                gainEngine[b]->PostProcessGain(gainEngine[b]->band_signal_set, c, channels == 1 || bandMidSide[b],
                                               false);
    for (int32_t b = 0; b < nb; b++) {
        if (!bandMidSide[b]) continue;
        const float d = GainRecord(b)->side_scale_out_a;
        float* m = gainEngine[b]->band_signal_set;
        float* sd = m + kMbChannelStride;
        for (int32_t i = 0; i < n; i++) {
            const float mid = m[i], side = sd[i] * d;
            m[i] = mid + side;
            sd[i] = mid - side;
        }
    }
}

void MultibandCompressor::NoteGainBandMeters(int32_t channels, int32_t nb) {
    // The band meters: each processed band's smallest gain in the block's
    // middle, and its gain there in the band's histogram.
    for (int32_t b = 0; b < std::min(nb, kMbMaxBands); b++) {
        BandGainEngine* e = gainEngine[b];
        if (!e || !Processed(b)) continue;
        const int32_t h = std::clamp(e->block_overlap / 2, 0, e->analysis_size / 2);
        const int32_t m = e->analysis_size - 2 * h;
        if (m <= 0) continue;
        for (int32_t c = 0; c < channels; c++) {
            const float* g = FinalGain(b, c) + h;
            const float low = FoldMin(g[0], g + 1, m - 1);  // the equalisers' bands may lie above 1
            bandMeters[b].Note(c, low, g[m / 2], 1.0f);
            displayGains[b].Note(c, low, low, 1.0f);
            bandHistograms[b][c].Add(g[m / 2]);
            if (channels == 1) {
                bandMeters[b].Note(1, low, g[m / 2], 1.0f);
                displayGains[b].Note(1, low, low, 1.0f);
                bandHistograms[b][1].Add(g[m / 2]);
            }
        }
    }
    // Meters of the extra band (AGC2): its smallest gain in the block's
    // middle and the gain histogram.
    const int32_t K = std::min(params_.compressor.Bands, kMbMaxBands);
    if (K >= 0 && K < nb && !bandMidSide[K] && Processed(K)) {
        BandGainEngine* e = gainEngine[K];
        const int32_t h = std::clamp(e->block_overlap / 2, 0, e->analysis_size / 2);
        for (int32_t c = 0; c < channels; c++)
            UpdateGainMeters(K, c, channels, FinalGain(K, c) + h, e->analysis_size - 2 * h);
    }
}

uint8_t MultibandCompressor::StagingRequest(int32_t b) const {
    if (!CoupledEnvelopePathOn()) return 0;
    return couplingActive || bandCoupled[b] ? 1 : 0;
}

void MultibandCompressor::UpdateDisplayMatrix(bool active) {
    if (active) {
        couplingWasActive = 1;
    } else if (couplingWasActive) {
        couplingWasActive = 0;
        for (int32_t r = 0; r < kMbMaxBands; r++)
            for (int32_t c = 0; c < kMbMaxBands; c++) displayMatrix_[r][c] = r == c ? 1.0f : 0.0f;
        for (uint8_t& columns : displayColumns_) columns = kMbMaxBands;
        displayMatrixChanged_ = 1;
    }
}

// Coupled path of the envelope bands, one channel. The staged bands left
// their gains (without the engine's output gain) in lookaheadGain; with the
// matrix on, every band's gain becomes 1 / sum(w / g) of the bands' gains in
// stagedGain. The neighbour links follow, then each coupled band's gain is
// slew-limited to rise by at most 1.0075 per sample in either direction of
// time and applied with the engine's output gain.
void MultibandCompressor::CoupleEnvelopeBands(int32_t c, int32_t hop) {
    const MultibandSettings& s = params_.compressor;
    const MultibandOutputValues& v = outputValues;
    const int32_t N = activeBands;
    const int32_t n = blockN;
    auto G = [&](int32_t b) -> float* {
        return couplingActive ? envEngine[b]->stagedGain[c] : envEngine[b]->lookaheadGain[c];
    };
    if (couplingActive && N >= 1) {
        // Each row reads every band's look-ahead gain and writes only its own
        // staged row, so the rows do not disturb each other.
        for (int32_t r = 0; r < N; r++) {
            if (!Processed(r)) continue;
            float* out = envEngine[r]->stagedGain[c];
            const float* own = envEngine[r]->lookaheadGain[c];
            const float* w = couplingWeight[r];
            for (int32_t i = 0; i < n; i++) {
                float sum = 0.0f;
                for (int32_t k = couplingFirst[r]; k <= couplingLast[r]; k++) {
                    if (!Processed(k)) continue;
                    sum += w[k] / std::max(envEngine[k]->lookaheadGain[c][i], kGainFloor);
                }
                float g = sum > 0.0f ? 1.0f / sum : own[i];
                if (s.band_coupling_only_pull_down) g = std::min(g, own[i]);
                out[i] = g;
            }
        }
    }
    const bool method = s.link_method != 0;
    auto link = [&](bool on, int32_t t, int32_t m, float frac) {
        if (!on || t < 0 || m < 0 || t >= N || m >= N || !Processed(t) || !Processed(m)) return;
        ApplyGainKernel(G(t), G(m), n, frac, method);
    };
    link(bandCoupled[1] && N > 3 && v.linkSecond > 0.0f, 1, 2, v.linkSecond);
    link(bandCoupled[0] && N > 1 && v.linkLow > 0.0f, 0, 1, v.linkLow);
    if (N >= 2) {
        link(N > 3 && bandCoupled[N - 2] && v.link_Nm2_Nm1 > 0.0f, N - 2, N - 3, v.link_Nm2_Nm1);
        link(N > 1 && bandCoupled[N - 1] && v.link_Nm1_N > 0.0f, N - 1, N - 2, v.link_Nm1_N);
    }
    constexpr float kSlew = 1.0075f;
    for (int32_t b = 0; b < N; b++) {
        if (!Processed(b) || !(couplingActive || bandCoupled[b])) continue;
        BandEnvelopeEngine* e = envEngine[b];
        float* g = G(b);
        float* x = BandSignal(b, c);
        const int32_t nb = std::min(e->blockLength, n);
        if (nb <= 0) continue;
        for (int32_t i = nb - 2; i >= 0; i--) g[i] = std::min(g[i], kSlew * g[i + 1]);
        const float out = applyScale[b];
        float p = g[0];
        for (int32_t i = 0; i < nb; i++) {
            p = std::min(kSlew * p, g[i]);
            x[i] *= out * p;
        }
        linkedGainMeter[b][c] = g[std::clamp(hop, 0, nb - 1)];
    }
}

void MultibandCompressor::SumBands(float* samples, int32_t channels, int32_t nb, float* bandOutput) {
    const MultibandSettings& s = params_.compressor;
    for (int32_t c = 0; c < channels; c++) {
        float* y = samples + c * kMbChannelStride;
        bool first = true;
        for (int32_t b = 0; b < nb; b++) {
            float* out = bandOutput ? bandOutput + b * kBandOutputStride + c * kMbChannelStride : nullptr;
            const float* x = BandSignal(b, c);
            if (!Heard(b) || !x) {
                // A band that is not heard leaves no trace in the band output.
                if (out) std::memset(out, 0, sizeof(float) * blockN);
                continue;
            }
            // The noise-controlled instances keep inactive bands at a quarter
            // of the output level.
            const float amp = ncmeMode && !bandActive[b] ? s.Amplification * 0.25f : s.Amplification;
            if (optimised_path())
                SumBand(y, x, amp, blockN, first);
            else
                SumBandPlain(y, x, amp, blockN, first);
            first = false;
            if (out) {
                if (optimised_path())
                    SumBand(out, x, amp, blockN, true);
                else
                    SumBandPlain(out, x, amp, blockN, true);
            }
        }
        if (!first && s.wavessquared) {
            // Flat band tops: the recombined sum is scaled per bin.
            const int32_t log2n = fft_.log2_size;
            float* spec = blockSpectrum + c * kMbChannelStride;
            const bool weighted = framingOn && framingLength == blockN;
            if (weighted)
                for (int32_t i = 0; i < blockN; i++) y[i] *= framingWeight[i];
            RealFftSetup::Forward(fftSetup[log2n], y, spec, fftWork[c]);
            spec[blockN] = spec[1];
            spec[1] = 0.0f;
            spec[blockN + 1] = 0.0f;
            ScaleBinsPlain(blockN / 2, live->binNorm, spec);
            spec[1] = spec[blockN];
            RealFftSetup::Inverse(fftSetup[log2n], spec, y, fftWork[c]);
            const float* scale = weighted ? framingInverse : nullptr;
            const float inv = 1.0f / static_cast<float>(blockN);
            for (int32_t i = 0; i < blockN; i++) y[i] *= scale ? scale[i] : inv;
        }
    }
}

void MultibandCompressor::SumBand(float* y, const float* x, float a, int32_t n, bool first) {
    using V = Simd4Native;
    const V::V av = V::set1(a);
    int32_t i = 0;
    if (first) {
        for (; i + 4 <= n; i += 4) V::storeu(y + i, av * V::loadu(x + i));
        for (; i < n; i++) y[i] = a * x[i];
    } else {
        for (; i + 4 <= n; i += 4) V::storeu(y + i, V::loadu(y + i) + av * V::loadu(x + i));
        for (; i < n; i++) y[i] += a * x[i];
    }
}

void MultibandCompressor::SumBandPlain(float* y, const float* x, float a, int32_t n, bool first) {
    if (first) {
        for (int32_t i = 0; i < n; i++) y[i] = a * x[i];
    } else {
        for (int32_t i = 0; i < n; i++) y[i] += a * x[i];
    }
}

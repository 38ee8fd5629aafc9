// SpectralHole under the module contract: the framing and the set-up, the
// block process with its calibration, scratch sets, the channel split and the
// ordering of the shared spectrum history.
//
// Ordering of the shared state. The hole-filling instances of all processing
// chains share one SpectrumHistory (rows, ring position and the per-channel
// top/knee tracking). When the block's services bring a stage turn, a block
// runs in two phases: the band generation of both channels (the expensive
// part) runs without any ordering; then the block waits at its turn until the
// previous block has left the stage, loads the shared tracking, takes the ring position, runs the
// analysis and output of both channels, publishes the tracking and advances the
// ring by the rows it wrote. Everything that touches the shared history thus
// happens in block order, and the ring is advanced by this block's own row
// count (not by a count remembered from an older block of another chain).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dsp/core/channel_jobs.h"
#include "dsp/core/stage_handoff.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/scratch_pool.h"

namespace {

void copy_through(const float* in, float* out, int32_t channels, int32_t n) {
    if (in == nullptr || out == nullptr || in == out) return;
    for (int32_t c = 0; c < channels; c++) {
        std::memmove(out + SpectralHole::kChannelArea * c, in + SpectralHole::kChannelArea * c,
                     sizeof(float) * static_cast<size_t>(n));
    }
}

// Channel order of a pass: ascending when the toggle was clear; flips it.
bool take_order(uint8_t* toggle) {
    if (toggle == nullptr) return false;
    const bool descending = (*toggle & 1) != 0;
    *toggle ^= 1;
    return descending;
}

}  // namespace

void SpectralHole::RunChannelJob(void* user, int32_t channel) {
    auto* self = static_cast<SpectralHole*>(user);
    switch (self->run_phase) {
        case 0: self->GenerateChannel(channel); break;
        case 1: self->FinishChannel(channel); break;
        default: self->ProcessChannel(channel); break;
    }
}

void SpectralHole::ProcessChannel(int32_t channel) {
    GenerateChannel(channel);
    FinishChannel(channel);
}

void SpectralHole::UpdateBandWeights() {
    const int32_t w = band_width2 / 2;
    const int32_t D = std::max(static_cast<int32_t>(layout_distance * static_cast<float>(band_width2) + 0.9f), 1);
    const int32_t bass = params_.record.bass_mode ? 1 : 0;
    const int32_t key[6] = {gen_bin, D, w, top_bin, fft_.half, bass * 4096 + low_bin};
    if (std::equal(key, key + 6, band_weight_key)) return;
    std::copy(key, key + 6, band_weight_key);
    // Weight of a band image (start p): rising half of the second Hann table
    // over 2p - 2w .. 2p - 1, 1 over the image 2p .. 2p + 4w, falling half over
    // 2p + 4w + 1 .. 2p + 6w. Overlapping images are averaged where their
    // weights sum above 1; the outer tapers stay.
    float* sum = band_weight_inv;
    float* sum3 = third_weight_inv;
    std::fill(sum, sum + fft_.half + 1, 0.0f);
    std::fill(sum3, sum3 + fft_.half + 1, 0.0f);
    const float* h1 = hann[1];
    const int32_t first = bass ? gen_bin - D : gen_bin;
    for (int32_t p = first; p <= top_bin; p += D) {
        for (int32_t k = std::max(2 * p - 2 * w, 0); k <= std::min(2 * p + 6 * w, fft_.half); k++) {
            const int32_t j = k - 2 * p;
            float v = 1.0f;
            if (j < 0) v = h1[j + 2 * w];
            else if (j > 4 * w) v = h1[j - 2 * w];
            sum[k] += v;
        }
        if (bass && params_.record.bass_weight_b > 0.0f && p <= low_bin) {
            for (int32_t k = std::max(3 * p, 0); k <= std::min(3 * p + 6 * w, fft_.half); k++) sum3[k] += 1.0f;
        }
    }
    for (int32_t k = 0; k <= fft_.half; k++) {
        sum[k] = 1.0f / std::max(sum[k], 1.0f);
        sum3[k] = 1.0f / std::max(sum3[k], 1.0f);
    }
}

bool SpectralHole::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (spec.log2_size < 5 || spec.log2_size > 12) return false;
    fft_.rate = spec.rate;
    if (spec.log2_size != fft_.log2_size) SetBlockSize(spec.log2_size);
    fft_.overlap = std::clamp(spec.overlap, 0, fft_.size - 1);
    if (unit_window[0] != 1.0f) std::fill(unit_window, unit_window + kMaxBlock, 1.0f);
    if (has_params_) SetUp();
    return true;
}

void SpectralHole::SetParams(const SpectralHoleParams& params) {
    params_ = params;
    has_params_ = true;
    SetUp();
}

void SpectralHole::SetUp() {
    const bool filler = params_.record.filler_mode != 0;
    if (fade_kind_ != (filler ? 1 : 0)) {
        BuildFadeTable(filler);
        frames_log2 = -1;  // the frame tables follow the fade table
    }
    if (unit_window[0] != 1.0f) std::fill(unit_window, unit_window + kMaxBlock, 1.0f);
    // Frame tables (built only for N >= 2,048), then the band layout (a
    // change restarts the calibration) and its merge weights.
    UpdateFrameTables(unit_window, unit_window);
    UpdateBandLayout();
    UpdateBandWeights();
}

void SpectralHole::Process(StereoBlock& block) {
    uint8_t order = block.order();
    BlockRun run;
    run.in = run.out = block.channel(0);
    run.difference = params_.difference;
    run.channels = std::clamp(block.channels(), 1, 2);
    run.order = &order;
    RunBlock(run, block.services());
    if ((order ^ block.order()) & 1) block.FlipOrder();
    for (int32_t c = 0; c < 2; ++c)
        detection[c].store(analysis_gain[std::min(c, run.channels - 1)], std::memory_order_relaxed);
}

// Calibration. Instances that each processing thread owns (those whose blocks
// bring a stage turn) count their steps in the shared history, in block
// order: the calibration then ends at the same block whichever thread runs
// it, and an instance whose own steps fall short completes them at once (the
// noise is its own, so the tables come out the same). True when the
// calibration took the block (`processed`: whether it came through).
bool SpectralHole::Calibrate(const BlockRun& run, const ModuleServices& services, bool* processed) {
    const int32_t n = fft_.size;
    const bool counted = services.turn.hand_off != nullptr && services.turn.stage >= 0 && history != nullptr;
    bool finish = params_.record.collect_immediately != 0;
    if (counted) {
        int32_t distance_bits = 0;
        std::memcpy(&distance_bits, &layout_distance, sizeof distance_bits);
        const int32_t key[6] = {layout_log2, layout_overlap, distance_bits, gen_bin, top_bin, low_bin};
        if (!std::equal(key, key + 6, history->calibration_key)) {
            std::copy(key, key + 6, history->calibration_key);
            history->calibration_steps = 0;
        }
        finish = finish || history->calibration_steps >= kCalibrationSteps;
    }
    if (finish) {
        // Every step starts from the channel order the block arrived with,
        // as it does when the steps are spread over blocks.
        const uint8_t arrived = run.order != nullptr ? *run.order : 0;
        while (calibration_state >= 0) {
            if (counted && run.order != nullptr) *run.order = arrived;
            if (!ProcessBlock(services, run.channels, run.order)) {
                copy_through(run.in, run.out, run.channels, n);
                *processed = false;
                return true;
            }
        }
        if (counted && run.order != nullptr) *run.order = arrived;
        return false;
    }
    if (counted) history->calibration_steps += run.channels;
    ProcessBlock(services, run.channels, run.order);
    const bool descending = take_order(run.order);
    for (int32_t i = 0; i < run.channels; i++) {
        const int32_t c = descending ? run.channels - 1 - i : i;
        copy_through(run.in + kChannelArea * c, run.out + kChannelArea * c, 1, n);
    }
    *processed = true;
    return true;
}

bool SpectralHole::ClaimSets(ScratchPool* pool) {
    if (pool == nullptr) return false;
    int32_t claimed = 0;
    for (; claimed < 5; claimed++) {
        call_sets[claimed] = claim_ss(pool, "SpectralHole::Process");
        if (call_sets[claimed] == nullptr) break;
    }
    if (claimed == 5) return true;
    for (int32_t i = 0; i < claimed; i++) release_ss(pool, call_sets[i]);
    return false;
}

void SpectralHole::ReleaseSets(ScratchPool* pool) {
    for (int32_t i = 0; i < 5; i++) release_ss(pool, call_sets[i]);
}

// The frequency bounds and the call record of a run.
void SpectralHole::StartRun(const BlockRun& run) {
    const SpectralHoleSettings& st = params_.record;
    gen_start_hz = st.start_at_freq_2;
    slope_end_hz = st.filler_mode ? st.start_at_freq_2 * 1.25f : st.start_at_freq_1;
    gen_limit_hz = st.start_at_freq_2;
    if (params_.follow_cutoff > 0.0f && st.follow_delossifier) {
        gen_limit_hz = params_.follow_cutoff;
        slope_end_hz = std::max(0.9f * params_.follow_cutoff, slope_end_hz);
    }
    call_in = run.in;
    call_out = run.out;
    call_extra = run.extra;
    call_channels = run.channels;
    inner = run.inner;
    live = run.live;
    diff_only = run.difference;
    history_step = 0;
    for (int32_t c = 0; c < 2; c++) BeginChannelAnalysis(c);
}

// The channels through `phase`: on this thread in the run's channel order,
// or channel 1 on the channel thread beside channel 0 here.
void SpectralHole::RunChannels(int32_t phase, const ModuleServices& services) {
    run_phase = phase;
    ChannelJobs* jobs = services.jobs;
    if (!params_.channel_thread || jobs == nullptr || call_channels == 1) {
        const bool descending = call_channels > 1 && take_order(call_order);
        for (int32_t i = 0; i < call_channels; i++) RunChannelJob(this, descending ? call_channels - 1 - i : i);
    } else {
        jobs->PostJob(instance_number, &SpectralHole::RunChannelJob, this);
        RunChannelJob(this, 0);
        jobs->WaitJob();
    }
}

// The channels of a block whose instance shares the history: the generation
// (the expensive part) in any order; then, at the block's turn, the shared
// tracking and ring position, the analysis and output, the ring advanced by
// this block's own rows and the tracking published for the next block.
void SpectralHole::RunOrdered(const ModuleServices& services) {
    const StageTurn& turn = services.turn;
    const bool ordered = turn.hand_off != nullptr && turn.stage >= 0;
    auto take_ring = [&]() { history_slot = (history->ring_index + 1) % SpectrumHistory::kEntries; };
    auto advance_ring = [&]() {
        if (!live || history_step <= 0) return;
        history->previous_index = history->ring_index;
        // The displays read the index with acquire ordering, as from
        // SpectrumHistory::Advance: the rows of this step are in place first.
        std::atomic_ref<int32_t>(history->ring_index)
            .store((history_slot + history_step - 1) % SpectrumHistory::kEntries, std::memory_order_release);
    };
    if (ordered) {
        RunChannels(0, services);
        turn.hand_off->WaitAndPass(turn.thread_index, turn.stage, turn.stage, 0);
        LoadSharedTracking(history);
        take_ring();
        RunChannels(1, services);
        advance_ring();
        PublishSharedTracking(history);
    } else {
        take_ring();
        RunChannels(2, services);
        advance_ring();
    }
}

bool SpectralHole::RunBlock(const BlockRun& run, const ModuleServices& services) {
    const int32_t n = fft_.size;
    if (run.in == nullptr || run.out == nullptr) return false;
    call_services = &services;
    if (!run.inner && calibration_state >= 0) {
        bool processed = false;
        if (Calibrate(run, services, &processed)) return processed;
    }
    // Scratch sets; a dry pool leaves the block unchanged.
    if (!ClaimSets(services.pool)) {
        if (!run.inner) copy_through(run.in, run.out, run.channels, n);
        return false;
    }
    StartRun(run);
    call_order = run.order;
    if (params_.record.bass_mode && !inner) {
        // Build the exciter curve caches here, on one thread, so that the two
        // channels only read them.
        float* x = call_sets[3];
        std::fill(x, x + n + 2, 0.0f);
        for (int32_t set = 0; set < 2; set++) ApplyExciterCurve(x, set, fft_.log2_size, fft_.half, call_sets[4]);
    }
    if (!inner && !params_.record.bass_mode && history != nullptr) {
        RunOrdered(services);
    } else {
        RunChannels(2, services);
    }
    if (!inner) CombineChannelCutoffs(run.channels);
    ReleaseSets(services.pool);
    return true;
}

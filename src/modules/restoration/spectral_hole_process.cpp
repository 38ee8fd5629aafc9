// SpectralHole block process: block geometry, calibration restarts, scratch
// sets, the channel split and the ordering of the shared spectrum history.
//
// Ordering of the shared state. The hole-filling instances of all processing
// chains share one SpectrumHistory (rows, ring position and the per-channel
// top/knee tracking). With a stage hand-off given, a block runs in two phases:
// the band generation of both channels (the expensive part) runs without any
// ordering; then the block waits at its hand-off until the previous block has
// left the stage, loads the shared tracking, takes the ring position, runs the
// analysis and output of both channels, publishes the tracking and advances the
// ring by the rows it wrote. Everything that touches the shared history thus
// happens in block order, and the ring is advanced by this block's own row
// count (not by a count remembered from an older block of another chain).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dsp/core/block_descriptor.h"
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
    const int32_t bass = settings->bass_mode ? 1 : 0;
    const int32_t key[6] = {gen_bin, D, w, top_bin, half, bass * 4096 + low_bin};
    if (std::equal(key, key + 6, band_weight_key)) return;
    std::copy(key, key + 6, band_weight_key);
    // Weight of a band image (start p): rising half of the second Hann table
    // over 2p - 2w .. 2p - 1, 1 over the image 2p .. 2p + 4w, falling half over
    // 2p + 4w + 1 .. 2p + 6w. Overlapping images are averaged where their
    // weights sum above 1; the outer tapers stay.
    float* sum = band_weight_inv;
    float* sum3 = third_weight_inv;
    std::fill(sum, sum + half + 1, 0.0f);
    std::fill(sum3, sum3 + half + 1, 0.0f);
    const float* h1 = hann[1];
    const int32_t first = bass ? gen_bin - D : gen_bin;
    for (int32_t p = first; p <= top_bin; p += D) {
        for (int32_t k = std::max(2 * p - 2 * w, 0); k <= std::min(2 * p + 6 * w, half); k++) {
            const int32_t j = k - 2 * p;
            float v = 1.0f;
            if (j < 0) v = h1[j + 2 * w];
            else if (j > 4 * w) v = h1[j - 2 * w];
            sum[k] += v;
        }
        if (bass && settings->bass_weight_b > 0.0f && p <= low_bin) {
            for (int32_t k = std::max(3 * p, 0); k <= std::min(3 * p + 6 * w, half); k++) sum3[k] += 1.0f;
        }
    }
    for (int32_t k = 0; k <= half; k++) {
        sum[k] = 1.0f / std::max(sum[k], 1.0f);
        sum3[k] = 1.0f / std::max(sum3[k], 1.0f);
    }
}

bool SpectralHole::Process(const FftBufferPair* buffer_pair, float* work, ChannelJobs* jobs,
                           const BlockFormat& block, float* in, float* out, float* extra, uint8_t diff_only_in,
                           int32_t channels, uint8_t* order_toggle, uint8_t inner_in, uint8_t live_in,
                           StageHandOff* chain, int32_t slot, int32_t stage) {
    channels = std::clamp(channels, 1, 2);
    // 1. Call record and geometry.
    call_buffer_pair = buffer_pair;
    call_block = &block;
    call_chain = chain;
    call_slot = slot;
    call_stage = stage;
    call_jobs = jobs;
    if (block.log2_size < 5 || block.log2_size > 12 || in == nullptr || out == nullptr) {
        if (block.log2_size >= 5 && block.log2_size <= 12) copy_through(in, out, channels, 1 << block.log2_size);
        return false;
    }
    rate = block.rate;
    if (block.log2_size != log2_size) SetBlockSize(block.log2_size);
    const int32_t n = size;
    if (unit_window[0] != 1.0f) std::fill(unit_window, unit_window + kMaxBlock, 1.0f);
    const float* w1 = block_window_1 != nullptr ? block_window_1 : unit_window;
    const float* w2 = block_window_2 != nullptr ? block_window_2 : unit_window;
    // 2.
    const SpectralHoleSettings& st = *settings;
    const bool bass = st.bass_mode != 0;
    const float f1 = st.start_at_freq_1, f2 = st.start_at_freq_2;
    // 4.
    if (!inner_in && buffer_pair != nullptr) AttachFftBuffers(buffer_pair);
    // 5. Frame tables (built only for N >= 2,048).
    overlap = std::clamp(block.overlap, 0, n - 1);
    UpdateFrameTables(w1, w2);
    // 6. Band layout; a change restarts the calibration.
    UpdateBandLayout();
    UpdateBandWeights();
    // 7. Calibration. Instances that each processing thread owns (those run
    // under the stage hand-off) count their steps in the shared history, in
    // block order: the calibration then ends at the same block whichever
    // thread runs it, and an instance whose own steps fall short completes
    // them at once (the noise is its own, so the tables come out the same).
    if (!inner_in && calibration_state >= 0) {
        const bool counted = chain != nullptr && slot >= 0 && history != nullptr;
        bool finish = st.collect_immediately != 0;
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
            // Every step starts from the channel order the block arrived
            // with, as it does when the steps are spread over blocks.
            const uint8_t arrived = order_toggle != nullptr ? *order_toggle : 0;
            while (calibration_state >= 0) {
                if (counted && order_toggle != nullptr) *order_toggle = arrived;
                if (!ProcessBlock(buffer_pair, work, jobs, block, channels, order_toggle)) {
                    copy_through(in, out, channels, n);
                    return false;
                }
            }
            if (counted && order_toggle != nullptr) *order_toggle = arrived;
        } else {
            if (counted) history->calibration_steps += channels;
            ProcessBlock(buffer_pair, work, jobs, block, channels, order_toggle);
            const bool descending = take_order(order_toggle);
            for (int32_t i = 0; i < channels; i++) {
                const int32_t c = descending ? channels - 1 - i : i;
                copy_through(in + kChannelArea * c, out + kChannelArea * c, 1, n);
            }
            return true;
        }
    }
    // 8. Scratch sets; a dry pool leaves the block unchanged.
    if (block.pool == nullptr) {
        if (!inner_in) copy_through(in, out, channels, n);
        return false;
    }
    int32_t claimed = 0;
    for (; claimed < 5; claimed++) {
        call_sets[claimed] = claim_ss(block.pool, "SpectralHole::Process");
        if (call_sets[claimed] == nullptr) break;
    }
    if (claimed < 5) {
        for (int32_t i = 0; i < claimed; i++) release_ss(block.pool, call_sets[i]);
        if (!inner_in) copy_through(in, out, channels, n);
        return false;
    }
    // 9. Frequency bounds.
    gen_start_hz = f2;
    slope_end_hz = st.filler_mode ? f2 * 1.25f : f1;
    gen_limit_hz = f2;
    if (follow_cutoff > 0.0f && st.follow_delossifier) {
        gen_limit_hz = follow_cutoff;
        slope_end_hz = std::max(0.9f * follow_cutoff, slope_end_hz);
    }
    // 10. Call record.
    call_in = in;
    call_out = out;
    call_extra = extra;
    call_channels = channels;
    inner = inner_in;
    live = live_in;
    diff_only = diff_only_in;
    history_step = 0;
    for (int32_t c = 0; c < 2; c++) {
        call_work[c] = work != nullptr ? work + kChannelArea * c : nullptr;
        BeginChannelAnalysis(c);
    }
    if (bass && !inner) {
        // Build the exciter curve caches here, on one thread, so that the two
        // channels only read them.
        float* x = call_sets[3];
        std::fill(x, x + n + 2, 0.0f);
        for (int32_t set = 0; set < 2; set++) ApplyExciterCurve(x, set, log2_size, half, call_sets[4]);
    }

    // 11. Channels.
    const bool shared = !inner && !bass && history != nullptr;
    const bool ordered = shared && chain != nullptr && slot >= 0;
    auto run = [&](int32_t phase) {
        run_phase = phase;
        if (!use_channel_thread || jobs == nullptr || channels == 1) {
            const bool descending = channels > 1 && take_order(order_toggle);
            for (int32_t i = 0; i < channels; i++) RunChannelJob(this, descending ? channels - 1 - i : i);
        } else {
            jobs->PostJob(instance_number, &SpectralHole::RunChannelJob, this);
            RunChannelJob(this, 0);
            jobs->WaitJob();
        }
    };
    auto take_ring = [&]() {
        if (!shared) return;
        history_slot = (history->ring_index + 1) % SpectrumHistory::kEntries;
    };
    auto advance_ring = [&]() {
        if (!shared || !live || history_step <= 0) return;
        history->previous_index = history->ring_index;
        // The displays read the index with acquire ordering, as from
        // SpectrumHistory::Advance: the rows of this step are in place first.
        std::atomic_ref<int32_t>(history->ring_index)
            .store((history_slot + history_step - 1) % SpectrumHistory::kEntries, std::memory_order_release);
    };
    if (ordered) {
        run(0);
        chain->WaitAndPass(slot, stage, stage, 0);
        LoadSharedTracking(history);
        take_ring();
        run(1);
        advance_ring();
        PublishSharedTracking(history);
    } else {
        take_ring();
        run(2);
        advance_ring();
    }
    if (!inner) CombineChannelCutoffs(channels);
    // 12. Sets back in claim order.
    for (int32_t i = 0; i < 5; i++) release_ss(block.pool, call_sets[i]);
    return true;
}

// The collect routine (see collect.h).
#include "engine/collect.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>

#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/rms_meter.h"
#include "dsp/filters/tilt_filter.h"
#include "dsp/loudness/itu1770_meter.h"
#include "engine/framework.h"
#include "engine/processing_thread.h"
#include "runtime/simd4.h"
#include "runtime/timed_locks.h"

namespace {

constexpr int32_t kAnalysisLockCollectMs = 1003;

// Ring k (0-based) takes wide output kRingWide[k] in format kRingFormat[k].
constexpr int32_t kRingWide[kOutputRingCount] = {kWideComposite, kWideAnalysis, kWideSecondStream,
                                                 kWideFirstStream};
constexpr int32_t kRingFormat[kOutputRingCount] = {kDecimatedOverFormat, kDecimatedOverFormat, kInputFormat,
                                                   kInputFormat};

using S = Simd4Native;

// Overlap-add of one output (two channel planes) into an interleaved ring at p:
// m frames added, then n - m frames written; positions wrap at the ring end.
// With one channel only the left column is touched.
void overlap_add_into_ring(float* ring, int32_t p, const float* source, int32_t n, int32_t m,
                           int32_t channels) {
    const float* left = source;
    const float* right = source + kWideChannelStride;
    const bool stereo = channels >= 2;
    int32_t pos = p;
    int32_t i = 0;
    while (i < m) {
        const int32_t run = std::min(m - i, kRingFrames - pos);
        float* dst = ring + 2 * pos;
        int32_t k = 0;
        if (stereo) {
            for (; k + 4 <= run; k += 4) {
                S::V l, r;
                S::uninterleave(S::loadu(dst + 2 * k), S::loadu(dst + 2 * k + 4), l, r);
                S::V lo, hi;
                S::interleave(l + S::loadu(left + i + k), r + S::loadu(right + i + k), lo, hi);
                S::storeu(dst + 2 * k, lo);
                S::storeu(dst + 2 * k + 4, hi);
            }
        }
        for (; k < run; ++k) {
            dst[2 * k] += left[i + k];
            if (stereo) dst[2 * k + 1] += right[i + k];
        }
        i += run;
        pos = (pos + run) % kRingFrames;
    }
    while (i < n) {
        const int32_t run = std::min(n - i, kRingFrames - pos);
        float* dst = ring + 2 * pos;
        int32_t k = 0;
        if (stereo) {
            for (; k + 4 <= run; k += 4) {
                S::V lo, hi;
                S::interleave(S::loadu(left + i + k), S::loadu(right + i + k), lo, hi);
                S::storeu(dst + 2 * k, lo);
                S::storeu(dst + 2 * k + 4, hi);
            }
        }
        for (; k < run; ++k) {
            dst[2 * k] = left[i + k];
            if (stereo) dst[2 * k + 1] = right[i + k];
        }
        i += run;
        pos = (pos + run) % kRingFrames;
    }
}

// `count` frames of an interleaved ring from `start` (wrapping) x gain into the
// two planes of `planes` (stride kWideChannelStride); one channel: left only.
void copy_span(const float* ring, int32_t start, int32_t count, int32_t channels, float gain, float* planes) {
    float* left = planes;
    float* right = planes + kWideChannelStride;
    count = std::clamp(count, 0, kWideChannelStride);
    int32_t pos = start;
    int32_t done = 0;
    while (done < count) {
        const int32_t run = std::min(count - done, kRingFrames - pos);
        const float* src = ring + 2 * pos;
        int32_t k = 0;
        if (channels >= 2) {
            const S::V g = S::set1(gain);
            for (; k + 4 <= run; k += 4) {
                S::V l, r;
                S::uninterleave(S::loadu(src + 2 * k), S::loadu(src + 2 * k + 4), l, r);
                S::storeu(left + done + k, l * g);
                S::storeu(right + done + k, r * g);
            }
        }
        for (; k < run; ++k) {
            left[done + k] = src[2 * k] * gain;
            if (channels >= 2) right[done + k] = src[2 * k + 1] * gain;
        }
        done += run;
        pos = 0;
    }
}

// Histories of one span: plane 0 into `left_id`, plane 1 into `right_id` when
// there are two channels.
void write_span_histories(FrameWork* fw, HistoryTaps* taps, int32_t left_id, int32_t right_id, int32_t count,
                          int32_t channels, int32_t block) {
    history_write_block(taps, left_id, fw->collect_buffer, count, block);
    if (channels >= 2) history_write_block(taps, right_id, fw->collect_buffer + kWideChannelStride, count, block);
}

// What the measurements after the hand-back need of the block. Taken from the
// processing thread before its outputs are released: from then on the thread
// may already refit its formats and set its flags for its next block.
struct CollectedBlock {
    int32_t block = 0;              // block number 0 .. 7
    int32_t channels = 1;
    bool ring1 = false;             // rings 1 and 2 were collected
    float ring1_rate = 0.0f;        // rate of ring 1's format
    bool resampled = false;         // base and decimated lengths differ
    uint8_t block_flag = 0;
    int32_t collect_block_start = 0;
    int32_t decimated_overlap = 0;  // level-meter timing
    float decimated_rate = 0.0f;
    int32_t input_hop = 0;
    float input_rate = 0.0f;
    int32_t read_pos[kOutputRingCount] = {};
};

// Loudness meter (BS.1770) on the ring-1 span in the collect buffer, while
// the parameter set's switch is on. The meter halves rates above 64 kHz and
// converts to 48 kHz itself.
void feed_loudness_meter(FrameWork* fw, float rate, int32_t count, int32_t channels) {
    Itu1770Meter* m = fw->loudness_meter;
    if (!m || !fw->loudness_switch.load(std::memory_order_relaxed)) return;
    m->Feed(fw->collect_buffer, fw->collect_buffer + kWideChannelStride, std::min(count, kWideChannelStride),
            channels, rate);
}

// RMS meter on plane 0 of the span in the collect buffer (`rate`: the span's
// sample rate): the ring-1 span when ring 1 was collected, else the ring-3
// span. The meter's rate is kept here, on the only thread that feeds it, so
// that it is always the rate of the samples it gets; a change restarts its
// window at the next 1,024-sample block.
void feed_rms_meter(FrameWork* fw, float rate, int32_t count) {
    RmsMeter* m = fw->collect_rms.load(std::memory_order_relaxed);
    if (!m) return;
    if (m->rate != rate) m->rate = rate;
    const float* plane0 = fw->collect_buffer;
    m->AddSamples(plane0, std::min(count, kWideChannelStride));
}

// Display timing after the block: the input histories trail by the block's
// overlap (the processing delay of the decimated framing), the output
// histories by half of it; then the bank advances its histories by the
// frames the block completed in the audio output.
void update_history_timing(HistoryTaps* taps, const CollectedBlock& b) {
    if (!taps || !taps->bank) return;
    const float r = std::max(b.decimated_rate, 1.0f);
    const int32_t d = b.decimated_overlap;
    const float input_delay = static_cast<float>(d) / r;
    const float output_delay = static_cast<float>(d / 2) / r;
    const float seconds = static_cast<float>(b.input_hop) / std::max(b.input_rate, 1.0f);
    taps->bank->CollectedBlock(b.block, seconds, input_delay, output_delay);
}

// Whether the second stream's ring (ring index 2) has a reader: the RMS meter
// (fed from it while no composite ring is collected) or the histories of its
// span. Without either (the file processor without its web interface) the
// ring is neither added into nor copied out; its positions still move, so
// that a reader's first span starts where the blocks stand. The answer holds
// for the whole run there, so it does not depend on the block's composite.
bool second_stream_read(const FrameWork* fw, const HistoryTaps* taps) {
    if (fw->collect_rms.load(std::memory_order_relaxed)) return true;
    return taps && (taps->history[kHistRing3Left] || taps->history[kHistRing3Right]);
}

// ---- hooks of the measurements that join with their own issues ----

// Spectrum analysis of the composite signal (plane 0 of the ring-1 span).
void hook_feed_spectrum_analyser(FrameWork*, int32_t /*count*/) {}

}  // namespace

// ---- one block ----

void collect_slot(FrameWork* fw, ProcessingThread* t, bool threaded) {
    if (!t) return;
    // A dropped block left nothing to collect; its slot is passed on. It did
    // not take output_released, so that is not given back either.
    if (!t->block_context) {
        if (threaded) sem_post(&t->collected);
        return;
    }

    CollectedBlock b;
    b.block = t->block_sequence;
    b.channels = std::clamp(t->params.channel_count, 1, 2);

    // The collect mutex keeps a second collector away (threaded form only).
    //    After a time-out the pass goes on without it and must not unlock it.
    bool locked = false;
    if (threaded) {
        locked = mutex_try_lock(&fw->collect_mutex);
        while (!locked && !fw->stop_requested.load(std::memory_order_acquire)) {
            bool timed_out = false;
            sem_wait_1002ms(&fw->collect_wake, &timed_out);
            if (timed_out) {
                std::fprintf(stderr, "FrameWork::CollectThread timed out\n");
                break;
            }
            locked = mutex_try_lock(&fw->collect_mutex);
        }
    }

    // Rings 1 and 2 only for blocks with a composite output.
    b.ring1 = t->mpx_output_flag || t->second_output_flag;
    fw->ring_framing[0] = nullptr;
    const int32_t first = b.ring1 ? 0 : 2;

    HistoryTaps* taps = fw->histories.load(std::memory_order_relaxed);
    const bool second_read = second_stream_read(fw, taps);

    // Overlap-add into the rings.
    for (int32_t r = first; r < kOutputRingCount; ++r) {
        const BlockFormat* format = t->formats[kRingFormat[r]];
        const int32_t n = format->length;
        const int32_t m = format->overlap;
        const int32_t hop = n - m;
        const int32_t p = fw->ring_write_pos[r];
        if (r != 2 || second_read)
            overlap_add_into_ring(fw->output_rings[r], p, t->output_wide[kRingWide[r]], n, m, b.channels);
        fw->ring_write_pos[r] = (p + hop) % kRingFrames;
        int32_t read = fw->ring_write_pos[r] - hop;
        if (read < 0) read += kRingFrames;
        t->output_read_pos[r] = read;
        t->output_final_frames[r] = hop;
        fw->ring_new_frames[r] = hop;
        fw->ring_framing[r] = format;
    }
    for (int32_t r = 0; r < kOutputRingCount; ++r) b.read_pos[r] = t->output_read_pos[r];
    b.ring1_rate = t->formats[kDecimatedOverFormat]->rate;
    b.resampled = t->formats[kBaseFormat]->length != t->formats[kDecimatedFormat]->length;
    b.block_flag = t->block_flag;
    b.collect_block_start = t->collect_block_start;
    b.decimated_overlap = t->formats[kDecimatedFormat]->overlap;
    b.decimated_rate = t->formats[kDecimatedFormat]->rate;
    b.input_hop = t->formats[kInputFormat]->hop;
    b.input_rate = t->formats[kInputFormat]->rate;

    const int32_t block = b.block;
    const int32_t channels = b.channels;

    // The processing thread keeps away from its analysis data while the
    // measurements below run; the guard gives the lock back only when it took
    // it. The thread may take its next block once its outputs are collected.
    {
        TimedSemaphoreGuard analysis(threaded ? &t->analysis_lock : nullptr, kAnalysisLockCollectMs);
        if (threaded) {
            sem_post(&t->output_released);
            sem_post(&t->collected);
        }

        // Output ratio for the level meters: 0.99 when the block was resampled.
        fw->output_ratio.store(b.resampled ? 0.99f : 1.0f, std::memory_order_relaxed);

        if (b.ring1) {
            // The ring-1 span and its histories.
            const int32_t count = fw->ring_new_frames[0];
            copy_span(fw->output_rings[0], b.read_pos[0], count, channels, 1.0f, fw->collect_buffer);
            write_span_histories(fw, taps, kHistRing1Left, kHistRing1Right, count, channels, block);
            feed_loudness_meter(fw, b.ring1_rate, count, channels);
            history_write_block(taps, kHistRing1Mono, fw->collect_buffer, count, block);
            history_write_block(taps, kHistComposite, fw->collect_buffer, count, block);
            hook_feed_spectrum_analyser(fw, count);
            feed_rms_meter(fw, b.ring1_rate, count);
            // From the third consecutive flagged block of the thread on,
            //     the span is the analysis signal of ring 2.
            if (!b.block_flag) {
                t->flagged_run = 0;
            } else if (++t->flagged_run >= 3) {
                t->flagged_run = 2;
                copy_span(fw->output_rings[1], b.read_pos[0], count, channels, 1.0f, fw->collect_buffer);
            }
            // Collect-side tilt filter.
            TiltFilter* tilt = fw->collect_tilt.load(std::memory_order_relaxed);
            if (fw->collect_tilt_switch.load(std::memory_order_relaxed) && tilt) {
                tilt->rate = b.ring1_rate;
                tilt->UpdateCoefficients();
                history_write_block(taps, kHistCollectTiltInput, fw->collect_buffer, count, block);
                float* plane0 = fw->collect_buffer;
                for (int32_t i = 0; i < count; ++i) plane0[i] = tilt->ProcessSample(0, plane0[i]);
                history_write_block(taps, kHistCollectTiltOutput, plane0, count, block);
                if (channels >= 2) {
                    float* plane1 = fw->collect_buffer + kWideChannelStride;
                    for (int32_t i = 0; i < count; ++i) plane1[i] = tilt->ProcessSample(1, plane1[i]);
                }
            }
        }

        // The output span: ring 4, or the input when the input passes.
        const bool processed = fw->output_source.load(std::memory_order_relaxed) == kOutputSourceProcessed;
        const int32_t out_count = processed ? fw->ring_new_frames[3] : fw->ring_new_frames[2];
        const float gain = fw->output_gain.load(std::memory_order_relaxed);
        if (processed) {
            copy_span(fw->output_rings[3], b.read_pos[3], out_count, channels, gain, fw->collect_buffer);
        } else {
            copy_span(fw->input_ring_a, b.collect_block_start, out_count, channels, gain, fw->collect_buffer);
        }
        write_span_histories(fw, taps, kHistOutputLeft, kHistOutputRight, out_count, channels, block);
        if (b.ring1) {
            history_write_block(taps, kHistOutputMono, fw->collect_buffer, out_count, block);
        } else {
            // Without a composite the ring-1 histories show the output, the
            // oversampled one (the normal output waveform) as well.
            write_span_histories(fw, taps, kHistRing1Left, kHistRing1Right, out_count, channels, block);
            history_write_block(taps, kHistRing1Mono, fw->collect_buffer, out_count, block);
        }

        // The ring-3 span.
        if (second_read) {
            const int32_t count3 = fw->ring_new_frames[2];
            copy_span(fw->output_rings[2], b.read_pos[2], count3, channels, 1.0f, fw->collect_buffer);
            if (!b.ring1) feed_rms_meter(fw, b.input_rate, count3);
            write_span_histories(fw, taps, kHistRing3Left, kHistRing3Right, count3, channels, block);
        }
    }  // analysis lock back (when taken)
    if (locked) pthread_mutex_unlock(&fw->collect_mutex);

    update_history_timing(taps, b);
}

// ---- sample histories ----

// Through the history's own writer, which counts itself busy while it
// touches the ring so that a commit of a grown ring never frees it under the
// write.
void history_write(OldSamples* history, float value) {
    if (history) history->Write(value);
}

int32_t history_position(const OldSamples* history) { return history ? history->write_pos : 0; }

void history_write_block(HistoryTaps* taps, int32_t id, const float* samples, int32_t count, int32_t block_number) {
    if (!taps || id < 0 || id >= kHistoryCount) return;
    OldSamples* h = taps->history[id];
    if (!h) return;
    // Oversampled histories (factor 4) go through their four-times writer.
    h->WriteBlock(samples, count);
    const int32_t b = block_number & (kBlockSequenceCount - 1);
    taps->block_marks[id][b] = h->write_pos;
    h->MarkBlock(b);
}

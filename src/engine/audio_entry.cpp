// The audio entry: every input sample enters the engine here and every output
// sample leaves here, one call per sample and channel, channel 0 first, or one
// call per run of interleaved frames that does the same per sample.
//
// Per call: (channel 0) the dither value of the frame and, when asked for, the
// reconfiguration; the guard that replaces invalid samples by the dither value;
// the input stage (loudness-pass gain or the optional input tilt filter); the
// per-sample histories; the exchange buffer. On the last channel of a frame the
// frame goes to the FrameWork, and once per processed block the meter step runs.
// The level meters note the raw input, prepared input and output peaks of
// channels 0 and 1 per sample; the meter step hands them the frames, loads and
// loudness values and reads the RMS meter.
//
// A run of stereo frames goes through in spans where nothing between two
// frames depends on the frame before (process_stereo_span): the frames up to
// the next one that does something of its own - a block hand-out, a rate
// set-up, the store-sequence check, a meter step - take the guard, the rings,
// the exchange delay and the meters' notes as tight loops, with the same float
// operations per sample in the same order. Every other frame takes the
// per-frame path, which stays the reference.
#include <algorithm>
#include <atomic>

#include "chain/chain_context.h"
#include "chain/chain_meters.h"
#include "chain/derive.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/filters/tilt_filter.h"
#include "engine/processing_thread.h"
#include "engine/framework.h"
#include "engine/meter_store.h"
#include "dsp/loudness/itu1770_meter.h"
#include "engine/parset.h"

namespace {

// Exchange-buffer slots: the current frame (processed input, then its output)
// and the previous frame's output that the calls hand back.
constexpr int32_t kSlotCurrent = 0;
constexpr int32_t kSlotPrevious = 16;
constexpr uint32_t kExchangeChannels = 16;

// Nearest single-precision values to +-4e19; a NaN fails both comparisons.
constexpr float kInputLimit = 4e19f;

// One meter step over `frames` frames at the entry's input rate `rate`.
void meter_step(ParSet& ps, FrameWork& fw, int32_t frames, float rate, bool more_follow) {
    static_assert(sizeof(LevelMeterRequest::loudness_values) / sizeof(float) == kItu1770Averages,
                  "one running loudness value per average");
    LevelMeterRequest request;
    request.frames = frames;
    request.more_follow = more_follow;
    request.decimation = ps.decimation;
    request.channels = ps.channel_count;
    request.base_rate = ps.decimated_rate;
    // Inline processing (thread count 0) runs its blocks on slot 0's thread
    // record, whose load counts as well.
    const int32_t threads = std::clamp(ps.thread_count_setting, 1, kMaxProcessingThreads);
    for (int32_t k = 0; k < threads; ++k) {
        const ProcessingThread* t = fw.threads[k];
        if (!t) continue;
        t->load_history.Read(&request.steady[k], &request.long_span[k]);
        request.steady_max = std::max(request.steady_max, request.steady[k]);
        request.long_span_max = std::max(request.long_span_max, request.long_span[k]);
    }
    // The BS.1770 switch as the pages last wrote it ("Measure ITU.1770"), taken
    // here once per step so that a change reaches the collect side's feed at
    // once and not only with the next rate set-up.
    if (ps.settings) {
        ps.itu1770_on = rd(record_parts::page_fields(*ps.settings).repair.itu1770_display) & 1;
        fw.loudness_switch.store(ps.itu1770_on, std::memory_order_relaxed);
    }
    // Loudness: one part of the gated-level scan (a whole scan takes about one
    // second of audio) and the four running values.
    Itu1770Meter* meter = fw.loudness_meter;
    if (ps.itu1770_on && meter) {
        request.loudness = meter->UpdateGating(Itu1770Meter::GatingSteps(rate, frames));
        for (int32_t k = 0; k < kItu1770Averages; ++k) request.loudness_values[k] = meter->Value(k);
    }
    // The meter state of the modules whose stages run (a stage switched off
    // leaves its records and warning alone), with the multiplex-power
    // control behind the BS.412 warning while its stage runs.
    if (ChainContext* ctx = ps.chain_context) {
        LevelMeterSink sink(request.sources, &request.warnings);
        report_chain_meters(*ctx, sink);
    }
    // The composite: while FM processing makes one (the multiplex output, or
    // the composite planes without it, as the rate set-up took them), the
    // pass scans its history and the output levels are read against it.
    const RateSettings& rs = ps.rate_settings;
    request.sources.fm_mode = rs.fm_processing_on & 1;
    if ((rs.fm_processing_on & 1) && ((rs.mpx_on | rs.further_output) & 1) && ps.history_taps) {
        request.sources.composite_examined = 1;
        request.sources.composite_ring = ps.history_taps->history[kHistComposite];
        request.sources.composite_scale = fw.output_gain.load(std::memory_order_relaxed);
    }
    // The RMS meter of the collect side, as the displays show it.
    LevelMeters* meters = ps.level_meters;
    if (!meters) return;
    if (const RmsMeter* rms = ps.collect_rms) meters->rms_level = rms->Read(&meters->rms_fill);
    meters->Update(request);
}

// Output source from the override: 2 the processed input, 3 .. 6 the processed
// output, anything else silence; without an override the processed output.
int32_t output_source_for(const ParSet& ps) {
    if (!ps.output_source_override_active) return kOutputSourceProcessed;
    const int32_t v = ps.output_source_override;
    if (v == 2) return kOutputSourceInput;
    if (v >= 3 && v <= 6) return kOutputSourceProcessed;
    return kOutputSourceSilence;
}

// The sample rates of the display histories after a rate set-up: the input
// and output histories run at the input rate (which is also the rate of the
// block stream the displays follow), the ring-1 histories at the internal
// processing rate, the multiplex displays at the oversampled input rate, and
// the array histories, which the chain's stages write, at the chain's rate
// (the input rate after the decimation, half of it from 63 kHz up). A
// history whose rate changes starts empty.
void set_history_rates(ParSet& ps, float rate) {
    OldSamplesBank* bank = ps.old_samples_bank;
    if (!bank) return;
    const float chain_rate = ps.decimated_rate > 0.0f ? ps.decimated_rate : rate;
    bank->SetRates(rate, rate, ps.processing_rate, ps.internal_rate, chain_rate);
}

void reconfigure(ParSet& ps, float rate) {
    ps.ConfigureRates(rate);
    set_history_rates(ps, rate);
    FrameWork* fw = ps.framework;
    if (fw) {
        fw->output_source.store(output_source_for(ps), std::memory_order_relaxed);
        fw->pending = framing_from_parset(ps, rate);

        fw->collect_tilt_switch.store(ps.collect_tilt_enabled, std::memory_order_relaxed);
        fw->collect_tilt.store(ps.collect_tilt, std::memory_order_relaxed);
        fw->histories.store(ps.history_taps, std::memory_order_relaxed);
        fw->level_meters.store(ps.level_meters, std::memory_order_relaxed);
        fw->collect_rms.store(ps.collect_rms, std::memory_order_relaxed);
        fw->loudness_switch.store(ps.itu1770_on, std::memory_order_relaxed);

        fw->CommitPendingFramingIfIdle();

        // Switches of the output side; their meaning belongs to the output side
        // and is filled in with it.
        fw->block_switch_cleared = 0;
        fw->output_gain.store((ps.output_gain_bypass || ps.loudness_pass_mode == 2) ? 1.0f : ps.output_gain,
                              std::memory_order_relaxed);
        fw->second_gain.store(ps.block_gain, std::memory_order_relaxed);  // no low-latency variant in this edition
        // Set once: the processing threads read it while later set-ups run.
        if (fw->owner != &ps) fw->owner = &ps;
    }
    ps.output_step_count = ps.decimation == 4 ? 1 : (ps.decimation == 2 ? 2 : 4);
    ps.UpdateChainSwitches(fw ? fw->chain_context.load(std::memory_order_acquire) : ps.chain_context, true);
}

// The per-sample form: each entry history value goes straight to its history.
struct DirectHistories {
    ParSet& ps;
    void Write(int32_t id, float value) {
        if (ps.history_taps) history_write(ps.history_taps->history[id], value);
    }
    void WriteFrame(float x0, float x1, float y0, float y1) {
        Write(kHistInputLeft, x0);
        Write(kHistProcessedALeft, y0);
        Write(kHistProcessedBLeft, y0);
        Write(kHistInputRight, x1);
        Write(kHistProcessedARight, y1);
        Write(kHistProcessedBRight, y1);
    }
    void Flush() {}
    void BeforePush(const FrameWork&) {}
};

// The block form: the entry history values are gathered and handed to each
// history as one run. A history's ring gets the same samples in the same
// order as from per-sample writes; only the moment they appear to a reader
// moves, by at most one run. Flushed before any rate set-up (which may start
// a history again), before a frame that may complete a block (whose hand-out
// marks the history positions) and at the end of the run.
struct StagedHistories {
    static constexpr int32_t kRun = 256;
    // Taps without any entry history (a run nobody views) gather nothing.
    explicit StagedHistories(ParSet& p) : ps(p), active(has_entry_history(p.history_taps)) {}
    ParSet& ps;
    const bool active;
    int32_t count[kEntryHistoryCount] = {};
    float values[kEntryHistoryCount][kRun];

    static bool has_entry_history(const HistoryTaps* taps) {
        if (!taps) return false;
        for (int32_t id = 0; id < kEntryHistoryCount; ++id)
            if (taps->history[id]) return true;
        return false;
    }
    void Write(int32_t id, float value) {
        if (!active) return;
        values[id][count[id]] = value;
        if (++count[id] == kRun) FlushOne(id);
    }
    // The input and prepared-input values of both channels of a frame. The
    // six histories get one value each per frame, so their counts stay equal
    // and reach the run's end together.
    void WriteFrame(float x0, float x1, float y0, float y1) {
        if (!active) return;
        const int32_t n = count[kHistInputLeft];
        if (count[kHistInputRight] != n || count[kHistProcessedALeft] != n || count[kHistProcessedARight] != n ||
            count[kHistProcessedBLeft] != n || count[kHistProcessedBRight] != n) {
            Write(kHistInputLeft, x0);
            Write(kHistInputRight, x1);
            Write(kHistProcessedALeft, y0);
            Write(kHistProcessedARight, y1);
            Write(kHistProcessedBLeft, y0);
            Write(kHistProcessedBRight, y1);
            return;
        }
        values[kHistInputLeft][n] = x0;
        values[kHistInputRight][n] = x1;
        values[kHistProcessedALeft][n] = y0;
        values[kHistProcessedARight][n] = y1;
        values[kHistProcessedBLeft][n] = y0;
        values[kHistProcessedBRight][n] = y1;
        count[kHistInputLeft] = count[kHistInputRight] = n + 1;
        count[kHistProcessedALeft] = count[kHistProcessedARight] = n + 1;
        count[kHistProcessedBLeft] = count[kHistProcessedBRight] = n + 1;
        if (n + 1 == kRun) {
            for (const int32_t id : {kHistInputLeft, kHistInputRight, kHistProcessedALeft, kHistProcessedARight,
                                     kHistProcessedBLeft, kHistProcessedBRight})
                FlushOne(id);
        }
    }
    void FlushOne(int32_t id) {
        if (count[id] > 0 && ps.history_taps) {
            if (OldSamples* h = ps.history_taps->history[id]) h->WriteBlock(values[id], count[id]);
        }
        count[id] = 0;
    }
    void Flush() {
        if (!active) return;
        for (int32_t id = 0; id < kEntryHistoryCount; ++id) FlushOne(id);
    }
    // A block handed out marks the histories' write positions.
    void BeforePush(const FrameWork& fw) {
        if (active && fw.NextPushMayHandOut()) Flush();
    }
};

// The start of a frame (channel 0): its dither value and, when asked for,
// the rate set-up, or the switches derived again after a store pass.
template <class Histories>
inline void frame_start(ParSet& ps, Histories& histories, bool force_reconfigure, float rate) {
    ps.dither_value = ps.dither_table[ps.dither_index];
    ps.dither_index = (ps.dither_index + 1) & 4095;
    // A new latency or quality choice of the pages sets the rates up again.
    if (ps.framing_choice_changed.load(std::memory_order_relaxed)) ps.TakeFramingChoice();
    if (ps.reconfigure_request || ps.rate_change_pending || force_reconfigure) {
        histories.Flush();
        reconfigure(ps, rate);
    } else if ((ps.dither_index & 255) == 0 && ps.settings &&
               (ps.settings->store_sequence.load(std::memory_order_relaxed) != ps.derived_sequence ||
                (ps.framework && ps.framework->TakeBypassRederive()))) {
        // A store pass of the pages (a change from the browser, a loaded
        // file) wrote the settings record since the switches were last
        // derived, or the output has faded over for a Bypass: derive them
        // again, so that the change reaches the blocks without waiting for
        // the next rate set-up.
        FrameWork* fw = ps.framework;
        ps.UpdateChainSwitches(fw ? fw->chain_context.load(std::memory_order_acquire) : ps.chain_context);
    }
}

// The guard: an invalid or out-of-range sample is replaced by the dither value.
inline float guarded_input(float x, float dither) {
    return (x > -kInputLimit && x < kInputLimit) ? x + dither : dither;
}
inline float guarded_input(const ParSet& ps, float x) { return guarded_input(x, ps.dither_value); }

// Whether the input stage runs the input tilt filter (the loudness pass's
// gain comes first).
inline bool input_tilt_runs(const ParSet& ps) {
    return ps.loudness_pass_mode != 2 && (ps.loudness_pass_mode & 1) && ps.input_tilt_enabled && !ps.tilt_bypass &&
           ps.input_tilt;
}

// The block hook and the meter steps once the block that reached the output
// last has its meters ready.
inline void block_meters(ParSet& ps, FrameWork& fw, float rate) {
    ProcessingThread* t = meters_ready_thread(fw);
    if (!t) return;
    t->meters_ready.store(0, std::memory_order_relaxed);
    ps.RunBlockHook();
    const int32_t step = std::max(ps.decimation * ps.hop, 1);
    while (ps.meter_frame_count >= step) {
        const int32_t n = std::max(std::min(ps.meter_frame_count, step), 1);
        ps.meter_frame_count -= n;
        // The frames noted since the last batch belong to every step of this one.
        meter_step(ps, fw, n, rate, ps.meter_frame_count >= step);
    }
}

// The end of a frame (its last channel): the frame goes to the FrameWork, and
// once per processed block the meter step runs.
template <class Histories>
inline void frame_end(ParSet& ps, Histories& histories, float* exchange, float rate) {
    FrameWork* fw = ps.framework;
    if (fw) {
        histories.BeforePush(*fw);
        fw->PushFrame(&exchange[kSlotCurrent]);
    }
    ps.frames_since_start = std::min(ps.frames_since_start + 1, ps.startup_frames);
    exchange[kSlotPrevious] = exchange[kSlotCurrent];
    exchange[kSlotPrevious + 1] = exchange[kSlotCurrent + 1];
    ps.meter_frame_count += 1;
    if (fw) block_meters(ps, *fw, rate);
}

// One channel of a frame after its start: the input stage, the histories,
// the exchange buffer, and on the last channel the frame's end.
template <class Histories>
inline void channel_body(ParSet& ps, Histories& histories, float& sample, uint32_t channel, float rate) {
    const float x = guarded_input(ps, sample);
    float y = x;
    if (ps.loudness_pass_mode == 2) {
        y = x * ps.pass_gain;
    } else if (input_tilt_runs(ps)) {
        if (channel == 0) {
            histories.Write(kHistTiltInput, x);
            y = ps.input_tilt->ProcessSample(0, x);
            histories.Write(kHistTiltOutput, y);
        } else {
            y = ps.input_tilt->ProcessSample(1, x);
        }
    }

    if (channel < 2) {
        if (LevelMeters* meters = ps.level_meters) meters->NoteInput(channel, x, y);
        histories.Write(kHistInputLeft + static_cast<int32_t>(channel), x);
        histories.Write(kHistProcessedALeft + static_cast<int32_t>(channel), y);
        histories.Write(kHistProcessedBLeft + static_cast<int32_t>(channel), y);
    }

    float* exchange = ps.frame_exchange;
    exchange[kSlotCurrent + channel] = y;
    sample = exchange[kSlotPrevious + channel];
    if (channel < 2) {
        if (LevelMeters* meters = ps.level_meters) meters->NoteOutput(channel, sample);
    }

    if (static_cast<int32_t>(channel) != ps.channel_count - 1) return;
    frame_end(ps, histories, exchange, rate);
}

template <class Histories>
inline void process_frame(ParSet& ps, Histories& histories, float& sample, bool force_reconfigure, uint32_t channel,
                          float rate) {
    // The exchange buffer has 16 channel slots; a channel outside them is
    // refused: nothing enters, silence comes back.
    if (channel >= kExchangeChannels) {
        sample = 0.0f;
        return;
    }
    if (channel == 0) frame_start(ps, histories, force_reconfigure, rate);
    channel_body(ps, histories, sample, channel, rate);
}

// Both channels of one frame, as process_frame on channel 0 and then on
// channel 1: the parameter set's fields are read once for the pair.
template <class Histories>
inline void process_stereo_frame(ParSet& ps, Histories& histories, float* frame, bool force_reconfigure, float rate) {
    frame_start(ps, histories, force_reconfigure, rate);
    if (ps.channel_count != 2) {
        // Another channel layout: each channel on its own.
        channel_body(ps, histories, frame[0], 0, rate);
        channel_body(ps, histories, frame[1], 1, rate);
        return;
    }

    const float x0 = guarded_input(ps, frame[0]);
    const float x1 = guarded_input(ps, frame[1]);
    float y0 = x0;
    float y1 = x1;
    if (ps.loudness_pass_mode == 2) {
        y0 = x0 * ps.pass_gain;
        y1 = x1 * ps.pass_gain;
    } else if (input_tilt_runs(ps)) {
        histories.Write(kHistTiltInput, x0);
        y0 = ps.input_tilt->ProcessSample(0, x0);
        histories.Write(kHistTiltOutput, y0);
        y1 = ps.input_tilt->ProcessSample(1, x1);
    }
    histories.WriteFrame(x0, x1, y0, y1);

    float* exchange = ps.frame_exchange;
    const float out0 = exchange[kSlotPrevious];
    const float out1 = exchange[kSlotPrevious + 1];
    exchange[kSlotCurrent] = y0;
    exchange[kSlotCurrent + 1] = y1;
    frame[0] = out0;
    frame[1] = out1;
    if (LevelMeters* meters = ps.level_meters) {
        meters->NoteInput(0, x0, y0);
        meters->NoteInput(1, x1, y1);
        meters->NoteOutput(0, out0);
        meters->NoteOutput(1, out1);
    }
    frame_end(ps, histories, exchange, rate);
}

// Frames from here on that can run as one span (process_stereo_span): none
// where the next frame does something of its own - a rate set-up or a forced
// one, a framing choice to take, the store-sequence check of every 256th
// dither step, another channel layout, an input stage other than the plain
// guard, histories that gather, or a push that FrameWork::SpanRoom keeps for
// itself (a block hand-out, a restart, a halted output).
constexpr int32_t kMaxSpan = 255;
inline int32_t span_room(const ParSet& ps, bool force_reconfigure) {
    if (force_reconfigure || ps.reconfigure_request || ps.rate_change_pending || ps.channel_count != 2 ||
        ps.loudness_pass_mode == 2 || input_tilt_runs(ps) || !ps.framework ||
        ps.framing_choice_changed.load(std::memory_order_relaxed))
        return 0;
    // The frame whose dither step lands on a multiple of 256 runs alone.
    const int32_t dither_room = kMaxSpan - (ps.dither_index & 255);
    return std::min(dither_room, ps.framework->SpanRoom());
}

// Up to `n` stereo frames (n <= span_room) in one go, each as
// process_stereo_frame would take it: the same values in the same order, with
// the frame work's pushes as one span (FrameWork::PushSpan). The span ends
// early after the push past which a block's meters are ready, and that
// frame's meter step follows as at the end of a single frame. Returns the
// frames taken.
int32_t process_stereo_span(ParSet& ps, float* frames, int32_t n, float rate) {
    FrameWork& fw = *ps.framework;
    float in[2 * kMaxSpan];
    float out[2 * kMaxSpan];
    const int32_t first = ps.dither_index;
    for (int32_t k = 0, d = first; k < n; ++k, d = (d + 1) & 4095) {
        const float dither = ps.dither_table[d];
        in[2 * k] = guarded_input(frames[2 * k], dither);
        in[2 * k + 1] = guarded_input(frames[2 * k + 1], dither);
    }
    const int32_t m = fw.PushSpan(in, out, n);
    ps.dither_value = ps.dither_table[(first + m - 1) & 4095];
    ps.dither_index = (first + m) & 4095;

    // The exchange delay: each frame hands back the previous frame's output.
    float* exchange = ps.frame_exchange;
    frames[0] = exchange[kSlotPrevious];
    frames[1] = exchange[kSlotPrevious + 1];
    std::copy(out, out + 2 * (m - 1), frames + 2);
    exchange[kSlotCurrent] = exchange[kSlotPrevious] = out[2 * (m - 1)];
    exchange[kSlotCurrent + 1] = exchange[kSlotPrevious + 1] = out[2 * (m - 1) + 1];
    if (LevelMeters* meters = ps.level_meters) meters->NoteFrames(in, in, frames, m);

    // One step at a time the count stops at the start-up length.
    const uint32_t startup = ps.startup_frames;
    const uint32_t since = ps.frames_since_start;
    ps.frames_since_start = (since >= startup || startup - since <= static_cast<uint32_t>(m)) ? startup : since + m;
    ps.meter_frame_count += m;
    block_meters(ps, fw, rate);
    return m;
}

}  // namespace

Framing framing_from_parset(const ParSet& ps, float rate) {
    Framing f;
    f.thread_count = std::clamp(ps.thread_count_setting, 0, kMaxProcessingThreads);
    f.block_exponent = ps.block_exponent;
    f.input_length = ps.block_length * ps.decimation;
    f.input_overlap = ps.overlap * ps.decimation;
    f.length = ps.block_length;
    f.overlap = ps.overlap;
    f.base_length = ps.base_block;
    f.base_overlap = ps.base_overlap;
    f.input_rate = rate;
    f.processing_rate = static_cast<float>(ps.total_factor) * ps.decimated_rate;
    f.decimated_rate = ps.decimated_rate;
    f.base_rate = ps.base_rate;
    f.decimation = ps.decimation;
    f.oversampling = ps.total_factor;
    f.channel_count = ps.channel_count;
    return f;
}

namespace {

// A frame call of the audio entry: a settings write from another thread waits
// until it has left (engine/settings_gate.h).
struct AudioCall {
    explicit AudioCall(SettingsGate& g) : gate(g) { gate.EnterAudio(); }
    ~AudioCall() { gate.LeaveAudio(); }
    AudioCall(const AudioCall&) = delete;
    AudioCall& operator=(const AudioCall&) = delete;
    SettingsGate& gate;
};

}  // namespace

void ParSet::ProcessFrame(float& sample, uint32_t channel, float rate) {
    AudioCall call(settings_gate);
    DirectHistories histories{*this};
    process_frame(*this, histories, sample, false, channel, rate);
}

void ParSet::ProcessFrameEx(float& sample, bool force_reconfigure, uint32_t channel, float rate) {
    AudioCall call(settings_gate);
    DirectHistories histories{*this};
    process_frame(*this, histories, sample, force_reconfigure, channel, rate);
}

void ParSet::ProcessFrames(float* samples, int32_t frames, uint32_t channels, bool force_reconfigure, float rate) {
    if (!samples || frames <= 0 || channels == 0) return;
    AudioCall call(settings_gate);
    StagedHistories histories(*this);
    // Gathered histories take their frames one at a time.
    const bool spans = channels == 2 && !histories.active;
    for (int32_t f = 0; f < frames;) {
        float* frame = samples + static_cast<size_t>(f) * channels;
        const bool force = force_reconfigure && f == 0;
        if (spans) {
            if (const int32_t room = std::min(span_room(*this, force), frames - f); room > 0) {
                f += process_stereo_span(*this, frame, room, rate);
                continue;
            }
        }
        ++f;
        if (channels == 2) {
            process_stereo_frame(*this, histories, frame, force, rate);
            continue;
        }
        process_frame(*this, histories, frame[0], force, 0, rate);
        for (uint32_t ch = 1; ch < channels; ++ch) process_frame(*this, histories, frame[ch], false, ch, rate);
    }
    histories.Flush();
}

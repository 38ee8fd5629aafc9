// The codec feed (see codec_feed.h).
#include "codec/codec_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec_log.h"
#include "codec/encoder_thread.h"
#include "codec/nimbrel_output.h"

namespace nimbrel {

namespace {

// Left and right come at full scale 32,767 and go to the coder at full scale
// 1; the quadrature component is on the composite coder's scale, where a 4x
// channel carries a quarter of its amplitude.
constexpr float kChannelScale = 1.0f / 32768.0f;
constexpr float kQuadratureScale = 1.0f / 16384.0f;

double wrap4(double phase) {
    phase = std::fmod(phase, 4.0);
    if (phase < 0.0) phase += 4.0;
    if (phase >= 4.0) phase -= 4.0;
    return phase;
}

}  // namespace

CodecFeed::CodecFeed(NimbrelOutput* output) : output_(output) {
    for (InputRecord& r : chunk_) {
        std::memset(&r, 0, sizeof r);
        r.value[4] = 1.0f;
    }
}

bool CodecFeed::SupportedRate(int32_t rate) {
    switch (rate) {
        case 38400: case 48000: case 76800: case 96000: case 153600: case 192000: return true;
        default: return false;
    }
}

bool CodecFeed::Accepts(float rate) {
    const int32_t r = static_cast<int32_t>(rate);
    bool ok = output_ != nullptr;
    if (ok) {
        if (auto* s = static_cast<NimbrelStreamSettings*>(output_->stream_settings))
            std::atomic_ref<int32_t>(s->codec_sample_rate).store(r, std::memory_order_relaxed);
        const bool running = output_->running();
        ok = SupportedRate(r) && running && output_->source() && output_->encoder_thread();
        // A programme at a rate the codec does not take would leave the
        // stream silent without a word: say so once, when the stream is
        // switched on or the rate changes, never per block.
        if (!running || SupportedRate(r)) {
            refused_rate_.store(0, std::memory_order_relaxed);
        } else if (refused_rate_.exchange(r, std::memory_order_relaxed) != r) {
            ReportRefusedRate(r);
        }
    }
    if (!ok) broken_.store(true, std::memory_order_relaxed);
    return ok;
}

void CodecFeed::ReportRefusedRate(int32_t rate) {
    NimbrelContext* context = output_->context();
    if (context == nullptr) return;
    char text[kMessageTextBytes];
    std::snprintf(text, sizeof text,
                  "Stream not sent: a programme at %d Hz (composite at %d Hz) cannot be coded; the stream takes "
                  "programmes at 9600, 12000, 19200, 24000, 38400 or 48000 Hz",
                  rate / 4, rate);
    context->PostMessage(kRefusedRateSeverity, text);
    codec_log(context, NimbrelLogger::kLevelError, text);
}

void CodecFeed::WriteChunk(AudioSource& source, uint32_t count) {
    EncoderThread& thread = *output_->encoder_thread();
    // While the reset after an overflow is still to be carried out, the ring
    // is full of what is to be dropped: a chunk that does not fit goes too,
    // without another line, and the reset moves on to what is written now,
    // so that what the ring keeps after the reset has no hole in it (a chunk
    // written before this one, while the ring had room, is dropped with it).
    if (reset_waiting_ && thread.resets() == resets_seen_) {
        if (source.input().available() + count > kInputRingSize) {
            thread.NotWritten(count);
            thread.ResetInput(false);
            return;
        }
    } else {
        reset_waiting_ = false;
    }
    const uint64_t written = source.input().Write(chunk_, count);
    if (written < count) {
        // The encoder fell behind by a whole ring: start again from a reset
        // packet rather than send a stream with a hole in it.
        overflows_.fetch_add(1, std::memory_order_relaxed);
        codec_log(output_->context(), NimbrelLogger::kLevelError,
                  "Input buffer full, resetting buffers in audiosource");
        resets_seen_ = thread.resets();
        reset_waiting_ = true;
        thread.NotWritten(count - written);
        thread.ResetInput(false);
        return;
    }
    records_fed_.fetch_add(count, std::memory_order_relaxed);
    thread.AddSamples(count);
}

void CodecFeed::Feed(const FeedBlock& b) {
    AudioSource* source = output_ ? output_->source() : nullptr;
    EncoderThread* thread = output_ ? output_->encoder_thread() : nullptr;
    NimbrelContext* context = output_ ? output_->context() : nullptr;
    const int32_t v = b.length;
    if (!source || !thread || !context || v <= 0 || v > kMaxLength || !b.left || !(b.rate > 0.0f)) return;
    // The state the previous Feed left (on whichever thread it ran) is ours
    // from here, and ours goes to the next one when this Feed ends.
    struct HandOver {
        std::atomic<uint64_t>& count;
        const uint64_t taken;
        explicit HandOver(std::atomic<uint64_t>& c) : count(c), taken(c.load(std::memory_order_acquire)) {}
        ~HandOver() { count.store(taken + 1, std::memory_order_release); }
    } hand_over(blocks_fed_);
    const int32_t w = std::clamp(b.overlap, 0, v - 1);
    const int32_t n = v - w;
    const double fs = b.rate;
    const double step19 = kPilotHz / fs;
    // The pilot phase of the block's last sample.
    const double end_phase = wrap4(b.pilot_phase_end - step19);

    // A fresh start (the first block, or one after a gap): nothing to add to,
    // no phase to follow, and the encoder starts from a reset packet.
    const uint32_t rate = static_cast<uint32_t>(fs);
    const bool fresh = broken_.exchange(false, std::memory_order_relaxed);
    if (fresh) {
        for (auto& tail : tails_) std::memset(tail, 0, sizeof tail);
        phase_memory_ = wrap4(end_phase - double(v - 1) * step19);
    }
    if (rate != input_rate_memo_) {
        input_rate_memo_ = rate;
        thread->SetInputRate(rate);
        thread->ResetInput(true);
    } else if (fresh) {
        thread->ResetInput(true);
    }

    // Overlap-add: the first w samples continue the previous block's tail
    // (which starts one hop on), the rest start afresh. Ascending order reads
    // each tail value before it is overwritten.
    const float* inputs[3] = {b.left, b.right ? b.right : b.left, b.quadrature};
    for (int32_t c = 0; c < 3; ++c) {
        float* out = tails_[c];
        const float* in = inputs[c];
        if (!in) {
            for (int32_t i = 0; i < w; ++i) out[i] = out[i + n];
            std::memset(out + w, 0, sizeof(float) * size_t(v - w));
            continue;
        }
        for (int32_t i = 0; i < w; ++i) out[i] = out[i + n] + in[i];
        std::memcpy(out + w, in + w, sizeof(float) * size_t(v - w));
    }

    // Pilot frequency: the phase the modulator reached against the phase the
    // last block left; a mismatch is taken out over this block, a large one
    // (a jump) is ignored.
    double d = (end_phase - phase_memory_) - double(v - 1) * step19;
    d -= std::floor(d + 0.5);
    if (std::fabs(d) > 0.4) d = 0.0;
    const double f = kPilotHz + d * fs / double(v);
    const double step = f / fs;
    last_pilot_hz_ = f;

    const float level = (b.pilot_on & 1) ? b.pilot_level_percent * 0.01f : 0.0f;
    // The encoder thread reads the switch for each packet.
    std::atomic_ref<uint8_t>(context->rds_on).store(b.rds_on & 1, std::memory_order_relaxed);
    for (int32_t p = 0; p < n; p += kChunk) {
        const int32_t count = std::min(kChunk, n - p);
        double phase = wrap4(end_phase - double(v - p - 1) * step);
        for (int32_t i = 0; i < count; ++i) {
            InputRecord& r = chunk_[i];
            r.value[0] = tails_[0][p + i] * kChannelScale;
            r.value[1] = tails_[1][p + i] * kChannelScale;
            r.value[2] = tails_[2][p + i] * kQuadratureScale;
            r.value[3] = static_cast<float>(phase);
            for (int32_t k = 0; k < 4; ++k) r.value[5 + k] = b.rds[k] ? b.rds[k][p + i] : 0.0f;
            phase += step;
            if (phase >= 4.0) phase -= 4.0;
        }
        source->pilot_present.store(level >= 0.01f ? 1 : 0, std::memory_order_relaxed);
        WriteChunk(*source, uint32_t(count));
        if (level >= 0.01f) source->pilot_level.store(std::min(level * 5.5555553f, 1.0f), std::memory_order_relaxed);
        source->reset_block_flag.store(0, std::memory_order_relaxed);
    }
    phase_memory_ = wrap4(end_phase - double(v - 1 - n) * step);
    // The block's new samples against the steady clock: the measured input
    // rate steers the GPS stamps of the packets.
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    source->MeasureSampleRate(now_ns, double(n), rate);
}

}  // namespace nimbrel

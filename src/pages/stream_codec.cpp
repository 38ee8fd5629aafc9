// The codec stream output in its least form (see stream_codec.h).
#include "pages/stream_codec.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

#include "chain/record_parts.h"
#include "codec/nimbrel_context.h"
#include "codec/nimbrel_output.h"
#include "codec/nimbrel_stream_settings.h"
#include "codec/stream_sender.h"
#include "pages/config_fields.h"

namespace {

// A steady clock never jumps when the system time is set, so differences between two readings are
// valid durations. The readings are not a time of day; PostMessage uses std::time for that.
int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Accepts both letter cases and returns -1 for any other character, which DecodeKey relies on to
// reject a text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The stream's own bit rate in kbit/s: the choice that the version and Plus select.
int32_t stream_bitrate(const NimbrelStreamSettings& s, const StreamPageFields& f) {
    // Version 0 or below comes first, so Plus has no effect there. Plus counts from version 3 on:
    // version 2 with Plus enabled still uses bitrate_v1.
    if (s.version <= 0) return f.bitrate_v0;
    if (f.plus_enabled && s.version > 2) return f.bitrate_v4plus;
    return f.bitrate_v1;
}

}  // namespace

// clock_ns is set in the initializer list because the body already calls it. The settings and
// config pointers are kept as given and must stay valid while this object uses them; either may be
// null, and ApplyLocked then applies nothing.
StreamCodecOutput::StreamCodecOutput(DspSettings* settings, ConfigFields* config, bool rist_usable)
    : clock_ns(steady_now_ns), settings_(settings), config_(config), rist_usable_(rist_usable) {
    const int64_t now = clock_ns();
    average_start_ns = now;
    total_start_ns = now;
}

// The draw is counted even when there is no codec to pass it to.
void StreamCodecOutput::DrawRandomValue() {
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    ++random_draws;
    if (codec_) codec_->DrawRandomValue();
}

// Only stores the text; it reaches the sender with the next apply. Null counts as empty, and a
// text longer than the buffer is cut.
void StreamCodecOutput::SetKeyText(const char* key) {
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    std::snprintf(key_text_, sizeof key_text_, "%s", key ? key : "");
}

// Unlike SetKeyText, this rejects null, before taking the lock or changing anything, and applies
// the key at once.
void StreamCodecOutput::SetStreamKey(const char* key) {
    if (!key) throw std::invalid_argument("stream key text is null");
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    ++key_sets;
    std::snprintf(key_text_, sizeof key_text_, "%s", key);
    ApplyLocked();
}

void StreamCodecOutput::ApplyOutputSettings() {
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    ApplyLocked();
}

// Never waits for the lock, so a page holding it cannot stall the block. False means nothing was
// applied and the caller has to try again later.
bool StreamCodecOutput::ApplyOnBlock() {
    std::unique_lock<std::recursive_mutex> hold(BlockLock(), std::try_to_lock);
    if (!hold.owns_lock()) return false;
    ApplyLocked();
    return true;
}

// The caller must hold BlockLock(). The order matters: the page's derived fields and the
// destinations are settled first, and then the codec, if there is one, gets its settings.
void StreamCodecOutput::ApplyLocked() {
    ++applies;
    if (!settings_ || !config_) return;
    NimbrelStreamSettings& s = record_parts::stream(*settings_);
    StreamPageFields& f = config_->sys_stream;
    f.rist_available = rist_usable_ ? 1 : 0;
    f.key_present = key_text_[0] != '\0' ? 1 : 0;
    const int32_t rate = stream_bitrate(s, f);
    int32_t offset = rate;
    // Redundancy raises the real rate by (delay + overhead) / delay: 128 kbit/s with delay 4 and
    // overhead 1 becomes 160. Both must be above zero, which also keeps the division valid;
    // otherwise the plain rate stands.
    if (f.redundancy_delay > 0 && f.redundancy_overhead > 0)
        offset = static_cast<int32_t>(std::ceil(static_cast<double>(rate) *
                                                (f.redundancy_delay + f.redundancy_overhead) / f.redundancy_delay));
    f.rate_limit_offset = offset;
    // The allowance is added on top of the rate with redundancy, then turned from kbit/s into
    // bytes: 160 + 32 gives 24000 bytes per second. Zero means no limit.
    rate_limit_bytes_per_second =
        f.rate_limit > 0 ? static_cast<int64_t>(std::ceil((offset + f.rate_limit) * 1000.0 / 8.0)) : 0;
    for (int32_t n = 0; n < kStreamOutputs; ++n) {
        const int32_t port = s.port[n];
        const int32_t ttl = s.multicast_ttl[n];
        const bool port_bad = port < 0 || port > 65535;
        const bool ttl_bad = ttl < 0 || ttl > 255;
        // Bit 0 marks a bad port and bit 1 a bad TTL, so the value also tells whether the reason
        // has changed since the last apply.
        const uint8_t refused = static_cast<uint8_t>((port_bad ? 1 : 0) | (ttl_bad ? 2 : 0));
        // Apply can run on every block, so a message is posted only when an enabled output's
        // reason differs from the remembered one. With both values bad, the text names the port.
        if (refused && s.enabled[n] && refused != refused_[n]) {
            char text[kStreamMessageBytes];
            if (port_bad)
                std::snprintf(text, sizeof text, "Output %d not sent: port %d is outside 0 to 65535", n + 1, port);
            else
                std::snprintf(text, sizeof text, "Output %d not sent: multicast TTL %d is outside 0 to 255", n + 1, ttl);
            PostMessage(kStreamMessageError, text);
        }
        // A disabled output forgets its reason, so enabling it again with the same bad value posts
        // the message again.
        refused_[n] = s.enabled[n] ? refused : 0;
        applied_port[n] = refused ? 0 : port;
        applied_ttl[n] = refused ? 0 : ttl;
        // A refused output gets an empty address, copying just the terminator. Otherwise the whole
        // field is copied, so the source must be at least as large as applied_ip[n]; the next line
        // ends the text even if the source has no terminator.
        std::memcpy(applied_ip[n], refused ? "" : s.ip[n], refused ? 1 : sizeof applied_ip[n]);
        applied_ip[n][sizeof applied_ip[n] - 1] = '\0';
    }
    if (codec_) {
        NimbrelCoding coding;
        // Masking with 1 keeps only the lowest bit of the page's switch value, here and for the
        // other switches below.
        coding.plus = f.plus_enabled & 1;
        coding.vbr = f.variable_bitrate & 1;
        coding.vbr_noise_threshold = f.vbr_noise_bits;
        coding.vbr_max_bit_rate = f.vbr_max_bitrate;
        coding.bit_rate_v0 = f.bitrate_v0;
        coding.bit_rate_v1 = f.bitrate_v1;
        coding.bit_rate_v4plus = f.bitrate_v4plus;
        coding.reset_interval = f.reset_interval;
        coding.redundancy_interval = f.redundancy_delay;
        coding.redundancy_count = f.redundancy_overhead;
        coding.rate_limit_on = f.rate_limit > 0 ? 1 : 0;
        // The codec gets the bare allowance, not the sum computed above for
        // rate_limit_bytes_per_second.
        coding.rate_limit_allowance = f.rate_limit;
        codec_->ApplyOutputSettings(coding);
        // The stream key and protection switch go to the sender (made by the
        // first running apply), which takes a new key over at its next
        // packet; the GPS choices go to the codec context, whose time reader
        // reads them under its lock.
        if (nimbrel::StreamSender* sender = codec_->sender()) {
            // pushed_key_ remembers what the sender was last given, so an unchanged key is not
            // handed over again on each apply.
            if (pushed_key_ != key_text_) {
                sender->SetStreamKey(key_text_);
                pushed_key_ = key_text_;
            }
            // Asked-for protection without a key withholds the stream (the
            // sender reports it once) rather than sending it in the clear.
            sender->SetProtection(f.password_protect & 1);
        }
        if (nimbrel::NimbrelContext* c = codec_->context()) {
            {
                // Taken while BlockLock() is already held. Code that needs both locks must take
                // them in this same order, or two threads can block each other.
                std::lock_guard<std::mutex> gps_hold(c->gps_lock);
                c->gps_device_selection = f.gps_device;
                c->gps_clock_offset = f.gps_clock_offset;
                c->gps_baud_rate = s.gps_baud_rate;
                if (c->gps_device_name != f.gps_device_name) c->gps_device_name = f.gps_device_name;
            }
            // The packet path reads the reception delay without the lock.
            std::atomic_ref<float>(c->gps_stamping_delay).store(s.gps_stamping_delay, std::memory_order_relaxed);
            // Relaxed atomic stores keep each value whole but do not tie the two together: a
            // reader may briefly see the new delay with the old switch.
            std::atomic_ref<uint8_t>(c->gps_stamping_on).store(f.gps_enabled & 1, std::memory_order_relaxed);
        }
    }
}

// Two digits make one byte: "4f" gives 4 * 16 + 15 = 79. The key is filled as the text is read, so
// after a false result it may be partly overwritten and must not be used.
bool StreamCodecOutput::DecodeKey(const char* text, uint8_t key[16]) {
    bool ok = text && std::strlen(text) == kStreamKeyDigits;
    for (int32_t k = 0; ok && k < 16; ++k) {
        const int hi = hex_digit(text[2 * k]), lo = hex_digit(text[2 * k + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else key[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (!ok) {
        static const char kText[] = "Failed to decode stream protection key, incorrect length";
        PostMessage(kStreamMessageDecode, kText);
        if (logging_enabled) Log(kStreamLogWarning, kText);
    }
    return ok;
}

// The lock is recursive, so ApplyLocked can post while holding it. The message goes into the first
// unused slot; when all are in use it is dropped, so slots must be released for later messages to
// appear.
void StreamCodecOutput::PostMessage(int32_t kind, const char* text) {
    // The per-block apply posts too (refused destinations).
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    for (StreamMessage& m : messages) {
        if (m.used) continue;
        m.used = true;
        m.kind = kind;
        m.time = static_cast<int64_t>(std::time(nullptr));
        std::snprintf(m.text, sizeof m.text, "%s", text ? text : "");
        return;
    }
}

// Without a sink the line is dropped; a null text is passed on as an empty one.
void StreamCodecOutput::Log(int32_t level, const char* text) {
    if (log_sink) log_sink(level, text ? text : "");
}

// Results are in bits per second: 500,000 bytes over 4 seconds give 1,000,000. With a sender its
// own statistics are used, otherwise the counters fed by CountSent. On false both outputs are left
// untouched.
bool StreamCodecOutput::GetAverageBitrates(double& average, double& total) {
    if (nimbrel::StreamSender* sender = codec_ ? codec_->sender() : nullptr) {
        // The stream's own packets (offered once) and what went out to all
        // destinations together, over the time since the statistics start.
        const int64_t ns = clock_ns() - sender->stats_start_ns();
        const uint64_t offered = sender->bytes_offered();
        if (ns < 2001000000LL || offered == 0) return false;
        const double seconds = static_cast<double>(ns) * 1e-9;
        average = static_cast<double>(offered) * 8.0 / seconds;
        total = static_cast<double>(sender->bytes_sent()) * 8.0 / seconds;
        return true;
    }
    const int64_t now = clock_ns();
    const int64_t avg_bytes = average_bytes.load(std::memory_order_relaxed);
    const int64_t avg_ns = now - average_start_ns.load(std::memory_order_relaxed);
    const int64_t ttl_ns = now - total_start_ns.load(std::memory_order_relaxed);
    // At least 2,001 ms of measurement with something counted.
    if (avg_ns < 2001000000LL || avg_bytes == 0) return false;
    average = static_cast<double>(avg_bytes) * 8.0 / (static_cast<double>(avg_ns) * 1e-9);
    // The total has its own start time, so a zero or negative span is caught here rather than
    // dividing by it.
    total = ttl_ns > 0 ? static_cast<double>(total_bytes_without_rist.load(std::memory_order_relaxed)) * 8.0 /
                             (static_cast<double>(ttl_ns) * 1e-9)
                       : 0.0;
    return true;
}

// Restarts both sources that GetAverageBitrates can read, so the result does not depend on whether
// a sender exists. Afterwards no bitrate is reported until 2,001 ms have passed again.
void StreamCodecOutput::ResetMeasurements() {
    if (nimbrel::StreamSender* sender = codec_ ? codec_->sender() : nullptr) sender->ResetStatistics();
    const int64_t now = clock_ns();
    average_bytes.store(0, std::memory_order_relaxed);
    total_bytes_without_rist.store(0, std::memory_order_relaxed);
    average_start_ns.store(now, std::memory_order_relaxed);
    total_start_ns.store(now, std::memory_order_relaxed);
}

// Takes no lock, only relaxed atomic adds. Bytes sent over RIST count towards the average but not
// the total.
void StreamCodecOutput::CountSent(int64_t bytes, bool over_rist) {
    average_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!over_rist) total_bytes_without_rist.fetch_add(bytes, std::memory_order_relaxed);
}

// Clears only the applied copy: the next apply with settings present fills the slot again from the
// record. Forgetting the refusal lets a bad destination be reported anew.
void StreamCodecOutput::ClearSlot(int32_t n) {
    if (n < 0 || n >= kStreamOutputs) return;
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    applied_port[n] = 0;
    applied_ttl[n] = 0;
    applied_ip[n][0] = '\0';
    refused_[n] = 0;
}

void StreamCodecOutput::CopySlot(int32_t from, int32_t to) {
    // Equal slots return early because memcpy must not be given overlapping memory.
    if (from < 0 || from >= kStreamOutputs || to < 0 || to >= kStreamOutputs || from == to) return;
    std::lock_guard<std::recursive_mutex> hold(BlockLock());
    applied_port[to] = applied_port[from];
    applied_ttl[to] = applied_ttl[from];
    std::memcpy(applied_ip[to], applied_ip[from], sizeof applied_ip[to]);
    // The refusal reason moves with the destination, so the next apply does not report the same
    // bad value again for the new slot.
    refused_[to] = refused_[from];
}

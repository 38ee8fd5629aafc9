// The RDS encoder (see rds_encoder.h).
#include "rds/rds_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/aligned_alloc.h"

using rds::block_word;

namespace {

constexpr double kGroupSeconds = 0.0875789;   // 104 bits at 1,187.5 bit/s

uint16_t chars(const char* s, int32_t i) {
    // The first character goes into the high byte: "AB" gives 0x4142. Without the uint8_t casts,
    // characters from 0x80 up could be sign-extended and spoil the other byte.
    return static_cast<uint16_t>((static_cast<uint8_t>(s[i]) << 8) | static_cast<uint8_t>(s[i + 1]));
}

}  // namespace

// Being noexcept, this may return null, and the new expression then yields null without running
// the constructor. That is why FmRds tests its encoder pointer before use.
void* RdsEncoder::operator new(size_t bytes) noexcept { return aligned_malloc(bytes, 64, "CLASS"); }
void RdsEncoder::operator delete(void* block) noexcept { aligned_free(block); }

RdsEncoder::RdsEncoder() {
    // -1 marks an unused place in these tables.
    std::fill(af_codes_, af_codes_ + kAfCodes, -1);
    std::fill(tuning_, tuning_ + kAfLists, -1);
    std::fill(sequence_, sequence_ + kSequence, -1);
    for (auto& row : alternatives_) std::fill(row, row + 32, -1);
    std::fill(eon_psn_, eon_psn_ + kEonEntries, -1);
    for (auto& c : counters_) c.store(0);
    clear_untouched_tables(eon_mapped_);
    // Until the first group is built, a stream that cannot build one (the
    // settings side holds the lock) sends valid groups of zeros.
    for (auto& s : words_) {
        s[0] = block_word(0, rds::kOffsetA);
        s[1] = block_word(0, rds::kOffsetB);
        s[2] = block_word(0, rds::kOffsetC);
        s[3] = block_word(0, rds::kOffsetD);
    }
    text_[kPs].buffer.Init(8, true);
    text_[kRt].buffer.Init(64, false);
    text_[kPtyn].buffer.Init(8, false);
    text_[kRt].source.rt_plus = true;
    // The text sources keep a pointer to a member of this object, so an encoder must stay where it
    // was built.
    for (int32_t g : {kPs, kRt, kPtyn}) text_[g].source.files = &files_;
    text_[kRt].ab_flag = 1;
    // Fills the AF pairs from the still empty code list, so that pairs exist before a PS group is
    // built.
    RebuildAfList();
}

// ---- Setters -------------------------------------------------------------------------------

#define KV_RDS_SET(name, type, field)            \
    void RdsEncoder::name(type v) {              \
        std::lock_guard<std::mutex> hold(lock_); \
        field = v;                               \
    }
// These setters share one pattern: take the lock and store the value, which the next group built
// from it picks up. The bit output uses try_lock and never waits for them, so a held lock costs a
// repeated group and not a gap in the signal.
KV_RDS_SET(SetPi, int32_t, pi_)
KV_RDS_SET(SetTp, bool, tp_)
KV_RDS_SET(SetPty, int32_t, pty_)
KV_RDS_SET(SetStereo, bool, stereo_)
KV_RDS_SET(SetArtificialHead, bool, artificial_head_)
KV_RDS_SET(SetCompressed, bool, compressed_)
KV_RDS_SET(SetDynamicPty, bool, dynamic_pty_)
KV_RDS_SET(SetMusic, bool, music_)
KV_RDS_SET(SetRtEnabled, bool, rt_enabled_)
KV_RDS_SET(SetLongPsEnabled, bool, long_ps_enabled_)
KV_RDS_SET(SetClockTimeEnabled, bool, clock_enabled_)
KV_RDS_SET(SetPtynEnabled, bool, ptyn_enabled_)
KV_RDS_SET(SetGroupSequenceEnabled, bool, sequence_enabled_)
KV_RDS_SET(SetEonEnabled, bool, eon_enabled_)
KV_RDS_SET(SetEonFilterPsn, bool, eon_filter_psn_)
#undef KV_RDS_SET

void RdsEncoder::SetTa(bool ta) {
    std::lock_guard<std::mutex> hold(lock_);
    // A change of TA queues four fast groups, so receivers hear of it ahead of the normal
    // rotation.
    if (ta != ta_) {
        fast_pending_ = true;
        fast_count_ = 4;
    }
    ta_ = ta;
    ta_active_.store(ta);
    ta_expired_.store(false);
    // The time-out is counted in bits: 120 s is 142,500 of them, taken off one by one in
    // NextGroupBit. The count restarts on each call with TA on, even when TA was on already, and
    // is 0 when TA or the time-out is off.
    ta_countdown_.store(ta && ta_timeout_enabled_ ? static_cast<int32_t>(ta_timeout_seconds_ * 1187.5f + 0.5f) : 0);
}

void RdsEncoder::SetTaTimeout(bool enabled, float seconds) {
    std::lock_guard<std::mutex> hold(lock_);
    ta_timeout_enabled_ = enabled;
    // The upper bound keeps the bit count inside 32 bits: 1,000,000 s is 1,187,500,000 bits. A new
    // duration takes effect at the next SetTa, which is where the count is loaded.
    ta_timeout_seconds_ = std::clamp(seconds, 0.0f, 1.0e6f);
    // The count-down follows its switch: off stops a running one.
    if (!enabled) ta_countdown_.store(0);
}

void RdsEncoder::SetAf(int32_t n, int32_t code) {
    if (n < 0 || n >= kAfCodes) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Reaches the air when BuildPs starts the AF list again from its first pair.
    af_codes_[n] = code;
}

void RdsEncoder::SetAfMethod(int32_t method) {
    std::lock_guard<std::mutex> hold(lock_);
    af_method_ = method;
}

void RdsEncoder::SetAfTuningFrequency(int32_t list, int32_t code) {
    if (list < 0 || list >= kAfLists) return;
    std::lock_guard<std::mutex> hold(lock_);
    tuning_[list] = code;
}

void RdsEncoder::SetAfMethodBFlag(int32_t list, int32_t kind, int32_t code, bool on) {
    // The codes run from 0 to 205 as offsets from 87.5 MHz in steps of 0.1 MHz; kind 0 is the same
    // programme and kind 1 a regional one.
    if (list < 0 || list >= kAfLists || kind < 0 || kind > 1 || code < 0 || code > 205) return;
    std::lock_guard<std::mutex> hold(lock_);
    af_flags_[list][kind][code] = on;
}

void RdsEncoder::ClearAfMethodBFlags(int32_t list, int32_t kind) {
    if (list < 0 || list >= kAfLists || kind < 0 || kind > 1) return;
    std::lock_guard<std::mutex> hold(lock_);
    std::memset(af_flags_[list][kind], 0, sizeof af_flags_[list][kind]);
}

void RdsEncoder::SetTextTemplate(int32_t g, const char* text) {
    TextGenerator* t = Text(g);
    if (!t) return;
    // Called before the lock is taken, so its running time doesn't hold up group building.
    files_.WatchTemplate(text);
    std::lock_guard<std::mutex> hold(lock_);
    // The template is stored aside, cut to kRdsTemplateChars, and marked as pending.
    // ChooseAndBuild puts it in use between two passes of the current text, so a text isn't broken
    // off in the middle. A second call before that replaces the waiting one.
    const size_t n = text ? strnlen(text, kRdsTemplateChars) : 0;
    std::memcpy(t->pending_text, text ? text : "", n);
    t->pending_text[n] = '\0';
    t->pending = true;
}

void RdsEncoder::SetLongPsText(const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    std::snprintf(long_ps_, sizeof long_ps_, "%s", text ? text : "");
}

void RdsEncoder::SetInputEncoding(int32_t encoding) {
    std::lock_guard<std::mutex> hold(lock_);
    for (int32_t g : {0, 1, 3}) text_[g].source.encoding = encoding;
}

void RdsEncoder::SetGroupSequence(const int32_t* codes, int32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    count = std::clamp(count, 0, kSequence);
    // Codes are type x 2 + version and must be below 32, since Choose uses them as an index into
    // the tables of alternatives.
    for (int32_t i = 0; i < kSequence; ++i) sequence_[i] = i < count ? codes[i] : -1;
    sequence_length_ = count;
    sequence_position_ = 0;
    // -1 means that the code itself is tried before its alternatives. The sequence also restarts
    // at its first entry.
    alternative_position_ = -1;
}

void RdsEncoder::SetAlternatives(int32_t code, const int32_t* codes, int32_t count) {
    if (code < 0 || code >= 32) return;
    std::lock_guard<std::mutex> hold(lock_);
    count = std::clamp(count, 0, 32);
    for (int32_t i = 0; i < 32; ++i) alternatives_[code][i] = i < count ? codes[i] : -1;
    alternative_counts_[code] = count;
    // The scheduler may be part way through the old alternatives, so it starts again with the code
    // itself.
    alternative_position_ = -1;
}

void RdsEncoder::ClearAlternatives() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& row : alternatives_) std::fill(row, row + 32, -1);
    std::fill(alternative_counts_, alternative_counts_ + 32, 0);
    alternative_position_ = -1;
}

void RdsEncoder::SetSlowLabelling(int32_t variant, int32_t code) {
    if (variant < 0 || variant > 7) return;
    std::lock_guard<std::mutex> hold(lock_);
    slow_codes_[variant] = code;
}

void RdsEncoder::SetPin(int32_t pin) {
    std::lock_guard<std::mutex> hold(lock_);
    if (pin == pin_) return;
    pin_ = pin;
    // An unchanged number returns above. A new one brings slow labelling groups every fourth turn
    // instead of every ninth until four such turns have passed.
    pin_repeats_ = 4;
}

int32_t RdsEncoder::EonSlotOf(int32_t source, int32_t n) const {
    // Source 1 names a slot directly. Source 0 names an entry: one with a PSN of 0 to 255 shares
    // the slot of that number, another has its private slot from 256 up. Entry 3 with PSN 12 uses
    // slot 12, and with PSN -1 slot 259. Arguments out of range give 256, the private slot of
    // entry 0, so the result can be used as an index without a further test.
    if (source == 1) return n >= 0 && n < kEonSlots ? n : 256;
    if (source != 0 || n < 0 || n >= kEonEntries) return 256;
    return eon_psn_[n] >= 0 && eon_psn_[n] <= 255 ? eon_psn_[n] : 256 + n;
}

void RdsEncoder::SetEonItemEnabled(int32_t n, bool on) {
    if (n < 0 || n >= kEonEntries) return;
    std::lock_guard<std::mutex> hold(lock_);
    eon_entry_enabled_[n] = on;
}

void RdsEncoder::SetEonPsn(int32_t n, int32_t psn) {
    if (n < 0 || n >= kEonEntries) return;
    std::lock_guard<std::mutex> hold(lock_);
    // This redirects the entry to another slot but moves no data, so the PSN has to be set before
    // the entry's other values.
    eon_psn_[n] = psn;
}

void RdsEncoder::SetEonPs(int32_t source, int32_t n, const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    char* ps = eon_[EonSlotOf(source, n)].ps;
    // Nine bytes are cleared and at most eight copied, so the name stays terminated. An empty name
    // keeps variants 0 to 3 off the air.
    std::memset(ps, 0, 9);
    if (text) std::memcpy(ps, text, strnlen(text, 8));
}

#define KV_RDS_EON(name, type, field)               \
    void RdsEncoder::name(int32_t source, int32_t n, type v) { \
        std::lock_guard<std::mutex> hold(lock_);    \
        eon_[EonSlotOf(source, n)].field = v;               \
    }
KV_RDS_EON(SetEonPi, int32_t, pi)
KV_RDS_EON(SetEonTp, bool, tp)
KV_RDS_EON(SetEonPty, int32_t, pty)
KV_RDS_EON(SetEonPin, int32_t, pin)
KV_RDS_EON(SetEonLinkage, int32_t, linkage)
KV_RDS_EON(SetEonSendLinkage, bool, send_linkage)
KV_RDS_EON(SetEonSendPin, bool, send_pin)
KV_RDS_EON(SetEon14BBurst, bool, burst_on_ta)
#undef KV_RDS_EON

void RdsEncoder::SetEonTa(int32_t source, int32_t n, bool ta) {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t s = EonSlotOf(source, n);
    EonSlot& slot = eon_[s];
    // A burst belongs to the change from off to on; repeating the same state must not start
    // another.
    if (slot.ta == ta) return;
    slot.ta = ta;
    // The flag is stored before this test, so the burst groups carry the new TA. Eight groups are
    // queued for a network that has a PI and may be sent.
    if (ta && slot.burst_on_ta && slot.pi > 0 && EonSlotAllowed(s)) {
        eon_burst_count_ = 8;
        eon_burst_network_ = s;
    }
}

void RdsEncoder::SetEonMappedFrequencies(int32_t source, int32_t n, const int32_t (*entries)[3], int32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    const int32_t s = EonSlotOf(source, n);
    EonSlot& slot = eon_[s];
    count = std::clamp(count, 0, kEonMapped);
    for (int32_t i = 0; i < count; ++i)
        for (int32_t k = 0; k < 3; ++k) eon_mapped_[s][i][k] = entries[i][k];
    slot.mapped_count = count;
    slot.mapped_index = 0;
}

void RdsEncoder::SetLogo(int32_t number, const uint8_t* bytes, int32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    // A size above kLogoBytes is kept as the sign of a file that is too large; otherwise null
    // bytes or a negative size become 0.
    if (size <= kLogoBytes) size = bytes ? std::max(size, 0) : 0;
    // Compared before the copy below overwrites the stored logo. Sending the same logo again keeps
    // its version, while new content moves the three-bit version on, from 7 back to 0.
    const bool same = size == logo_size_ && (size == 0 || std::memcmp(bytes, logo_, static_cast<size_t>(size)) == 0);
    logo_number_ = number;
    if (size > kLogoBytes) {
        logo_size_ = 0;
        logo_status_ = -2;
    } else {
        if (!same && size > 0) logo_version_ = (logo_version_ + 1) % 8;
        if (size > 0) std::memcpy(logo_, bytes, static_cast<size_t>(size));
        // Data groups take five bytes at a time, so the last one can read up to four past the end.
        // With 7 bytes the second group reads positions 5 to 9, and 7 to 9 must be zero.
        std::memset(logo_ + size, 0, 5);
        logo_size_ = size;
        if (size == 0 && number <= 128) logo_status_ = -1;
    }
    // Starts a new transfer, headers included, so that a receiver isn't given the head of one logo
    // and the tail of another.
    logo_position_ = -1;
}

int32_t RdsEncoder::LogoStatus(int32_t* transfers, int32_t* version, int32_t* size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (transfers) *transfers = logo_transfers_;
    if (version) *version = logo_version_;
    if (size) *size = logo_size_;
    return logo_status_;
}

// ---- Readers -------------------------------------------------------------------------------

void RdsEncoder::CurrentText(int32_t g, char* out, int32_t capacity, bool* changed) {
    if (capacity <= 0) return;
    out[0] = '\0';
    TextGenerator* t = Text(g);
    if (!t || (g != kPs && g != kRt)) return;
    std::lock_guard<std::mutex> hold(lock_);
    // on_air holds a text once a segment has been started; before that the result stays empty. The
    // precision limits the copy to the generator's width.
    if (t->segment >= 0) std::snprintf(out, static_cast<size_t>(capacity), "%.*s", t->buffer.width, t->on_air);
    if (changed) *changed = t->changed;
    // Reading clears the flag, even when the caller passed null for it, so two readers would take
    // changes from each other.
    t->changed = false;
}

bool RdsEncoder::LatestClockTimeText(char* out, int32_t capacity, bool* changed) {
    if (capacity <= 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    std::snprintf(out, static_cast<size_t>(capacity), "%s", clock_text_);
    if (changed) *changed = clock_text_changed_;
    clock_text_changed_ = false;
    return clock_text_[0] != '\0';
}

int32_t RdsEncoder::CurrentPi() {
    std::lock_guard<std::mutex> hold(lock_);
    return pi_;
}

bool RdsEncoder::TakeTrackInfoNotice() {
    bool asked = false;
    // The exchange stands on the left so that it runs for all three generators. With the operands
    // swapped, the first notice found would short-circuit the rest and leave their flags set for
    // the next call.
    for (int32_t g : {kPs, kRt, kPtyn}) asked = text_[g].source.track_info_asked.exchange(false) || asked;
    return asked;
}

int64_t RdsEncoder::GroupCounter(int32_t type, int32_t version) const {
    if (type < 0 || type > 15 || version < 0 || version > 1) return 0;
    // The counters are atomic and read without the lock, so polling them can't make the bit output
    // repeat a group.
    return counters_[type * 2 + version].load(std::memory_order_relaxed);
}

void RdsEncoder::ResetGroupCounters() {
    for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
}

// ---- Bit output ----------------------------------------------------------------------------

int32_t RdsEncoder::OutputBit(int32_t n) {
    // A block is 26 bits sent from the highest down: index 0 takes bit 25 and index 25 takes bit
    // 0. After the fourth block block_index_ is 4, and the caller must reset it before the next
    // call, since it selects the word.
    const int32_t bit = (words_[n][block_index_[n]] >> (25 - bit_index_[n])) & 1;
    if (++bit_index_[n] > 25) {
        bit_index_[n] = 0;
        ++block_index_[n];
    }
    return bit;
}

int32_t RdsEncoder::NextStreamBit(int32_t n) {
    if (n < 1 || n > 3) return 0;
    if (block_index_[n] > 3) {
        // The indices go back first, whether or not a new group gets built, so that the old words
        // can be sent again.
        block_index_[n] = 0;
        bit_index_[n] = 0;
        // Busy settings side: the previous group once more.
        if (lock_.try_lock()) {
            BuildLogo(n, words_[n]);
            lock_.unlock();
        }
    }
    return OutputBit(n);
}

int32_t RdsEncoder::NextGroupBit() {
    // One bit off the TA count-down (a setter may re-arm it at any time).
    int32_t left = ta_countdown_.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so a value stored by a setter in the meantime is respected.
    // After a successful one left still holds the value before the step, so 1 means that this call
    // took the last bit.
    while (left > 0 && !ta_countdown_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left == 1) ta_expired_.store(true);
    if (block_index_[0] > 3) {
        block_index_[0] = 0;
        bit_index_[0] = 0;
        if (lock_.try_lock()) {
            // Expiry waits for a group boundary because it needs the lock. When the lock is busy
            // the flag stays set and is handled at a later group.
            if (ta_expired_.exchange(false)) ExpireTa();
            ChooseAndBuild();
            lock_.unlock();
        } else {
            // The settings side holds the encoder: the previous group goes out
            // again, and counts as sent.
            CountOnAir(words_[0]);
        }
    }
    return OutputBit(0);
}

void RdsEncoder::ExpireTa() {
    // Has the effect of SetTa(false) but must not take the lock, which NextGroupBit already holds
    // and which a std::mutex does not grant twice.
    if (ta_) {
        fast_pending_ = true;
        fast_count_ = 4;
    }
    ta_ = false;
    ta_active_.store(false);
}

time_t RdsEncoder::Now() { return clock_ ? clock_(clock_user_) : std::time(nullptr); }

// ---- Scheduler -----------------------------------------------------------------------------

int32_t RdsEncoder::Choose() {
    // repeats counts how often the current PS has been shown and returns to 0 when it changes. A
    // fresh name gets a burst of 8 and so more PS groups; after three showings it is 4, after six
    // 2.
    const int32_t repeats = text_[kPs].repeats;
    const int32_t burst = repeats <= 2 ? 8 : repeats <= 5 ? 4 : 2;
    if (clock_enabled_) {
        const time_t now = Now();
        std::tm local{};
        localtime_r(&now, &local);
        // About eleven groups fit into second 0, and the stored minute limits them to one clock
        // group. Priority then runs from fast groups over a started EON burst and the user's
        // sequence to the built-in rotation.
        if (local.tm_sec == 0 && local.tm_min != last_clock_minute_) {
            last_clock_minute_ = local.tm_min;
            return kClock;
        }
    }
    if (fast_pending_) return kFast;
    // A burst starts at EON's ordinary turn, inside NextEonVariant. From then on this line keeps
    // its groups back to back.
    if (eon_burst_active_ && NextEonVariant()) return kEon;
    if (sequence_enabled_ && sequence_length_ > 0) {
        const int32_t L = sequence_length_;
        // Limits the search to one round, so a sequence with nothing to send falls through to the
        // rotation instead of looping for good.
        sequence_steps_ = 0;
        for (;;) {
            if (sequence_position_ >= L) sequence_position_ = 0;
            const int32_t code = sequence_[sequence_position_];
            // Position -1 stands for the code itself, 0 and up for its alternatives. With
            // RadioText off, code 4 (2A) gives nothing, and an alternative 0 then puts a PS group
            // in its place.
            const int32_t c = alternative_position_ < 0 ? code
                              : code >= 0 && code < 32 ? alternatives_[code][alternative_position_] : -1;
            if (code < 0 || c < 0 || sequence_steps_ >= L) break;
            int32_t g = -1;
            switch (c) {
                case 0: g = kPs; break;
                case 4: g = rt_enabled_ ? kRt : -1; break;
                case 2: g = NextSlowVariant() ? kSlow : -1; break;
                case 20: g = ptyn_enabled_ ? kPtyn : -1; break;
                case 28: g = NextEonVariant() ? kEon : -1; break;
                case 30: g = long_ps_enabled_ ? kLongPs : -1; break;
                default: break;
            }
            if (g >= 0) {
                sequence_position_ = (sequence_position_ + 1) % L;
                ++sequence_steps_;
                alternative_position_ = -1;
                return g;
            }
            // Stay on this entry while alternatives are left; after the last, go on to the next
            // entry and start with its own code.
            if (++alternative_position_ < alternative_counts_[code]) continue;
            sequence_position_ = (sequence_position_ + 1) % L;
            alternative_position_ = -1;
            ++sequence_steps_;
        }
    }
    // The rotation is a chain of counters, and a turn that one of them takes does not reach those
    // below. Slow labelling comes up every ninth turn, or every fourth while a new PIN is being
    // repeated.
    slow_counter_ = (slow_counter_ + 1) % (pin_repeats_ <= 0 ? 9 : 4);
    if (slow_counter_ == 0) {
        pin_repeats_ = std::max(pin_repeats_, 1) - 1;
        if (NextSlowVariant()) return kSlow;
    }
    eon_counter_ = (eon_counter_ + 1) % 5;
    if (eon_counter_ == 0 && NextEonVariant()) return kEon;
    if (++ptyn_counter_ > 8 && ptyn_enabled_) {
        ptyn_counter_ = 0;
        return kPtyn;
    }
    // With a burst of 8 this sends seven turns on to the PS branch below and gives the eighth to
    // RadioText, or to PS when RadioText is off.
    if (++rt_counter_ >= burst) {
        rt_counter_ = 0;
        return rt_enabled_ ? kRt : kPs;
    }
    // The turns left over are PS, except that every burst-th one goes to the long PS when that is
    // enabled.
    if (long_ps_counter_ + 1 < burst) {
        ++long_ps_counter_;
        return kPs;
    }
    long_ps_counter_ = 0;
    return long_ps_enabled_ ? kLongPs : kPs;
}

void RdsEncoder::ChooseAndBuild() {
    int32_t saved[4];
    // BuildGroup overwrites the words before it knows whether it can build a group, so the last
    // good group is kept for the case that the attempts fail.
    std::memcpy(saved, words_[0], sizeof saved);
    for (int32_t attempt = 0; attempt < 3; ++attempt) {
        const int32_t g = Choose();
        TextGenerator* t = Text(g);
        // A waiting template is taken up before a pass starts, after it ends, or when no segment
        // is running, and not in between.
        if (t && t->pending &&
            (t->position == 0 || t->position >= t->buffer.width || t->segment < 0)) {
            t->pending = false;
            t->source.Set(t->pending_text);
            t->segment = -1;
            // A position beyond any width marks the old text as finished. Should RebuildItems
            // fail, the next attempt can't continue it; on success RebuildItems sets the position
            // to 0.
            t->position = 99999;
            if (RebuildItems(g) && BuildTimed(g, 0)) {
                Count(words_[0]);
                return;
            }
            continue;
        }
        if (BuildTimed(g, 0)) {
            Count(words_[0]);
            return;
        }
        // BuildTimed fails when the items are used up, so the next ones are fetched and the same
        // generator gets a second try. After that the loop asks Choose for another group.
        if (RebuildItems(g) && BuildTimed(g, 0)) {
            Count(words_[0]);
            return;
        }
    }
    // No group could be built: the previous (valid) group goes out again.
    std::memcpy(words_[0], saved, sizeof saved);
    Count(words_[0]);
}

void RdsEncoder::Count(const int32_t* w) {
    ++group_tick_;
    CountOnAir(w);
}

void RdsEncoder::CountOnAir(const int32_t* w) {
    // Dropping the 10-bit checkword and then 11 data bits leaves type x 2 + version. A 2A block
    // starts with 0x2000, which gives 4, the same numbering as the sequence codes.
    const int32_t code = (w[1] >> 10) >> 11;
    counters_[code & 31].fetch_add(1, std::memory_order_relaxed);
}

RdsEncoder::TextGenerator* RdsEncoder::Text(int32_t g) {
    return g == kPs || g == kRt || g == kPtyn ? &text_[g] : nullptr;
}

bool RdsEncoder::RebuildItems(int32_t g) {
    TextGenerator* t = Text(g);
    // Groups without a text generator have no items to rebuild, so the caller can simply go on.
    if (!t) return true;
    char* const timing = fetched_timing_;
    char* const text = fetched_text_;
    const time_t now_t = Now();
    std::tm now{};
    localtime_r(&now_t, &now);
    int32_t scroll = 0, split = 0;
    bool got = false;
    // One try may end the template, the next restart it, and empty results use up tries too. The
    // limit of four keeps a template that yields nothing from looping here.
    for (int32_t attempt = 0; attempt < 4 && !got; ++attempt) {
        if (!t->source.Fetch(now, timing, text, &scroll, &split)) {
            // Used up: a waiting template takes over, or the same one starts again.
            if (t->pending) {
                t->pending = false;
                t->source.Set(t->pending_text);
            } else {
                t->source.Restart();
            }
            continue;
        }
        if (text[0] == '\0') {
            if (attempt < 3) continue;
            // After the last empty result a single space is sent, so that an empty template clears
            // the display instead of leaving no group to build.
            text[0] = ' ';
            text[1] = '\0';
            if (!timing[0]) std::snprintf(timing, sizeof fetched_timing_, "1t");
        }
        got = true;
    }
    if (!got) return false;
    rds_cut_segment(t->buffer, g == kPs, text, timing, scroll, split, t->source.static_text(),
                    g == kRt ? 30.0f : 3.0f);
    // The tags stay with the source and are attached when this fetch updated them; with a null
    // pointer BuildRt treats the text as having none.
    t->buffer.rt_plus = g == kRt && t->source.tags_updated ? t->source.tags : nullptr;
    t->segment = 0;
    t->position = 0;
    t->start_tick = group_tick_;
    return t->buffer.count > 0;
}

// Builds generator g's next group into the main stream, stepping the text
// items under their display times and repetition counts.
bool RdsEncoder::BuildTimed(int32_t g, int32_t mode) {
    // A text generator that fails here has sent its item to the end, which counts as one
    // repetition. Other groups have no items and return.
    if (BuildGroup(g, mode)) return true;
    TextGenerator* t = Text(g);
    if (!t) return false;
    t->position = 0;
    ++t->repeats;
    const int32_t i = t->segment;
    const RdsTextBuffer& b = t->buffer;
    if (i >= 0 && i < b.count) {
        // An item stays until it has had both its repetitions and its time.
        if (t->repeats < b.repeats[i]) return BuildGroup(g, mode);
        // The time is counted in groups since the item began. An item of 3 s stays at 34 groups
        // (2.98 s) and is replaced at 35 (3.07 s).
        const int32_t n = std::max(group_tick_ - t->start_tick + 1, 1);
        if (static_cast<double>(b.seconds[i]) > n * kGroupSeconds) return BuildGroup(g, mode);
    }
    t->segment = i + 1;
    t->start_tick = group_tick_;
    if (i + 1 < b.count) return BuildGroup(g, mode);
    // The last item is over. Returning false makes ChooseAndBuild fetch the next ones.
    t->segment = 0;
    return false;
}

bool RdsEncoder::BuildGroup(int32_t g, int32_t mode) {
    int32_t* w = words_[0];
    for (int32_t k = 0; k < 4; ++k) w[k] = 0x3FFFFFF;
    switch (g) {
        case kPs: {
            TextGenerator& t = text_[kPs];
            // Past the eighth character the name is complete, and false lets BuildTimed count the
            // showing. The other text builders make this test themselves.
            if (t.position >= 8 || t.segment < 0 || t.segment >= t.buffer.count) return false;
            BuildPs(w);
            return true;
        }
        case kRt: return BuildRt(w, mode);
        case kClock: BuildClock(w); return true;
        case kPtyn: return BuildPtyn(w);
        case kEon: BuildEon(w); return true;
        case kSlow: BuildSlow(w); return true;
        case kFast: BuildFast(w); return true;
        case kLongPs: BuildLongPs(w); return true;
        default: return false;
    }
}

uint16_t RdsEncoder::Block2(uint16_t type_bits) const {
    // TP is bit 10 and PTY bits 5 to 9, so the caller may use the five bits above and the five
    // below. 0x2000 with TP on and PTY 10 gives 0x2540.
    return static_cast<uint16_t>(type_bits | (tp_ ? 0x400 : 0) | ((pty_ & 31) << 5));
}

namespace {

// Copies the item on air and reports a change.
void take_item(const RdsTextBuffer& b, int32_t segment, char* on_air, int32_t* repeats, bool* changed) {
    const char* item = b.Item(segment);
    // The whole width is compared, padding included. A new item resets the repeat count, which for
    // PS also brings back the long burst in Choose.
    if (std::memcmp(item, on_air, static_cast<size_t>(b.width)) != 0) {
        std::memcpy(on_air, item, static_cast<size_t>(b.width));
        on_air[b.width] = '\0';
        *repeats = 0;
        *changed = true;
    }
}

}  // namespace

void RdsEncoder::RebuildAfList() {
    if (af_method_ == 0) {
        rds::build_af_method_a(af_codes_, kAfCodes, af_pairs_);
        return;
    }
    int32_t list = 0;
    if (af_method_ == 2) {
        list = -1;
        for (int32_t k = 0; k < 10; ++k) {
            // Method 2 sends one list after another. The search starts behind the last one sent,
            // covers slots 1 to 10 and skips those without a tuning frequency; slot 0 belongs to
            // the other method.
            af_rotation_ = (af_rotation_ + 1) % 10;
            if (tuning_[af_rotation_ + 1] > 0) {
                list = af_rotation_ + 1;
                break;
            }
        }
        if (list < 0) {
            // No list has a tuning frequency. 224 is the count code for zero frequencies, so the
            // pair announces an empty list.
            af_pairs_.bytes[0] = 224;
            af_pairs_.bytes[1] = 224;
            af_pairs_.count = 1;
            return;
        }
    }
    rds::build_af_method_b(tuning_[list], af_flags_[list], af_pairs_);
}

void RdsEncoder::BuildPs(int32_t* w) {
    TextGenerator& t = text_[kPs];
    take_item(t.buffer, t.segment, t.on_air, &t.repeats, &t.changed);
    // The list is rebuilt just when the previous one has gone out in full, so a setting changed
    // half way can't mix two lists.
    if (af_pair_index_ == 0) RebuildAfList();
    const int32_t seg = t.position / 2;
    // Segment 0 carries the dynamic PTY bit, 1 compressed, 2 artificial head and 3 stereo, so the
    // order of this array is fixed. With TA, music and stereo on, segment 3 ends block 2 with
    // 0x1F.
    const bool di[4] = {dynamic_pty_, compressed_, artificial_head_, stereo_};
    const uint16_t b2 = Block2(static_cast<uint16_t>((ta_ ? 0x10 : 0) | (music_ ? 8 : 0) | (di[seg] ? 4 : 0) | seg));
    const int32_t k = af_pair_index_;
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(b2, rds::kOffsetB);
    w[2] = block_word(static_cast<uint16_t>(af_pairs_.bytes[2 * k] << 8 | af_pairs_.bytes[2 * k + 1]), rds::kOffsetC);
    w[3] = block_word(chars(t.on_air, t.position), rds::kOffsetD);
    // The AF index wraps by itself: a list may be longer or shorter than the four groups of a
    // name.
    af_pair_index_ = k + 1 >= af_pairs_.count ? 0 : k + 1;
    t.position += 2;
}

bool RdsEncoder::BuildRt(int32_t* w, int32_t mode) {
    TextGenerator& t = text_[kRt];
    if (t.segment < 0 || t.segment >= t.buffer.count) return false;
    take_item(t.buffer, t.segment, t.on_air, &t.repeats, &t.changed);
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    // The state is set to -2 after each complete text. It then steps through the announcement (-2)
    // and the tag group (-1) to the text itself (0).
    if (t.rt_plus_state < 0) {
        RtPlusTag* tags = t.buffer.rt_plus;
        // Without tags nothing is sent until they have been announced once. Afterwards the tag
        // group goes on with its running bit at 0, which tells receivers that the old tags are
        // over.
        if (!tags && !t.rt_plus_announced) {
            t.rt_plus_state = 0;
        } else if (t.rt_plus_state == -2) {
            // 0x18 is 24, or 12A as type x 2 + version: the group type that carries the tags
            // below.
            w[1] = block_word(Block2(0x3000 | 0x18), rds::kOffsetB);
            w[2] = block_word(0x0000, rds::kOffsetC);
            w[3] = block_word(0x4BD7, rds::kOffsetD);
            t.rt_plus_announced = true;
            ++t.rt_plus_state;
            return true;
        } else {
            int32_t type[2] = {0, 0}, start[2] = {0, 0}, len[2] = {0, 0};
            int32_t taken = 0;
            bool changed = false;
            // The index is the content type, and a group has room for two tags, so the two lowest
            // types present are sent. Lengths go out as one less than the number of characters.
            for (int32_t k = 0; tags && k < 64 && taken < 2; ++k) {
                if (!tags[k].present) continue;
                type[taken] = k;
                start[taken] = std::max(tags[k].start, 0);
                len[taken] = std::max(tags[k].length, 1) - 1;
                changed = changed || tags[k].changed;
                tags[k].changed = 0;
                ++taken;
            }
            // The toggle bit marks a new item. It flips once however many of the sent tags
            // changed, and their marks are cleared above so that a repeat doesn't flip it again.
            if (changed) t.rt_plus_toggle = 1 - t.rt_plus_toggle;
            // The second length has five bits and the first six, so the longer tag moves to the
            // front. Lengths 10 and 40 become 40 and 10; 40 and 45 become 45 and 31.
            if (len[1] > 31) {
                if (len[0] < len[1]) {
                    std::swap(type[0], type[1]);
                    std::swap(start[0], start[1]);
                    std::swap(len[0], len[1]);
                }
                len[1] = std::min(len[1], 31);
            }
            const uint16_t running = taken > 0 ? 8 : 0;
            w[1] = block_word(Block2(static_cast<uint16_t>(0xC000 | t.rt_plus_toggle << 4 | running | (type[0] >> 3))),
                              rds::kOffsetB);
            // The six bits of the first type are split over blocks 2 and 3, those of the second
            // over blocks 3 and 4. A first type 4 with start 0 and ten characters gives 0x8012
            // here, if the second type is below 32.
            w[2] = block_word(static_cast<uint16_t>((type[0] & 7) << 13 | (start[0] & 63) << 7 | (len[0] & 63) << 1 |
                                                    (type[1] >> 5)),
                              rds::kOffsetC);
            w[3] = block_word(static_cast<uint16_t>((type[1] & 31) << 11 | (start[1] & 63) << 5 | (len[1] & 31)),
                              rds::kOffsetD);
            ++t.rt_plus_state;
            return true;
        }
    }
    if (t.position >= 64) return false;
    // The text A/B flag flips when a changed text starts, which tells receivers to clear their
    // display. A repeated text must keep the flag.
    if (t.position == 0 && std::memcmp(t.on_air, t.last_text, 64) != 0) {
        std::memcpy(t.last_text, t.on_air, 64);
        if (mode == 0) t.ab_flag = 1 - t.ab_flag;
    }
    if (mode == 2) t.ab_flag = 1 - t.ab_flag;
    w[1] = block_word(Block2(static_cast<uint16_t>(0x2000 | t.ab_flag << 4 | t.position / 4)), rds::kOffsetB);
    w[2] = block_word(chars(t.on_air, t.position), rds::kOffsetC);
    w[3] = block_word(chars(t.on_air, t.position + 2), rds::kOffsetD);
    t.position += 4;
    if (t.position > 63) t.rt_plus_state = -2;
    return true;
}

void RdsEncoder::BuildClock(int32_t* w) {
    // Adding 30 s rounds to the nearest minute, so a group built slightly before or after the full
    // minute names the same one.
    const time_t t = Now() + 30;
    std::tm utc{}, local{};
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    const rds::ClockTime c = rds::clock_time(utc, local);
    const int32_t h = c.half_hours;
    // Local offset in half hours as sign and magnitude: +2 h is 4, and -3.5 h is 0x20 | 7 = 0x27.
    const uint16_t offset = static_cast<uint16_t>(h >= 0 ? (h & 31) : 0x20 | ((-h) & 31));
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(Block2(static_cast<uint16_t>(0x4000 | ((c.mjd >> 15) & 3))), rds::kOffsetB);
    // The day number has 17 bits, two in block 2 and fifteen here. The hour is split as well: 17
    // puts its top bit here and leaves 1 for block 4.
    w[2] = block_word(static_cast<uint16_t>((c.mjd & 0x7FFF) << 1 | (c.hour >> 4)), rds::kOffsetC);
    w[3] = block_word(static_cast<uint16_t>((c.hour & 15) << 12 | c.minute << 6 | offset), rds::kOffsetD);
    const int32_t a = h < 0 ? -h : h;
    std::snprintf(clock_text_, sizeof clock_text_, "%4d/%02d/%02d  %2d:%02d %s %02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, h >= 0 ? "+" : "-", a / 2, a % 2 ? 30 : 0);
    clock_text_changed_ = true;
}

bool RdsEncoder::BuildPtyn(int32_t* w) {
    TextGenerator& t = text_[kPtyn];
    if (t.segment < 0 || t.segment >= t.buffer.count) return false;
    take_item(t.buffer, t.segment, t.on_air, &t.repeats, &t.changed);
    if (t.position >= 8) return false;
    // As with RadioText, the flag flips for a changed name and not for a repeat. The eight
    // characters take two groups.
    if (t.position == 0 && std::memcmp(t.on_air, t.last_text, 8) != 0) {
        t.ab_flag = 1 - t.ab_flag;
        std::memcpy(t.last_text, t.on_air, 8);
    }
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(Block2(static_cast<uint16_t>(0xA000 | t.ab_flag << 4 | t.position / 4)), rds::kOffsetB);
    w[2] = block_word(chars(t.on_air, t.position), rds::kOffsetC);
    w[3] = block_word(chars(t.on_air, t.position + 2), rds::kOffsetD);
    t.position += 4;
    return true;
}

bool RdsEncoder::EonSlotAllowed(int32_t s) const {
    // A private slot counts when its entry is on and has no PSN, since an entry with one uses the
    // shared slot. With the filter on, a shared slot needs an enabled entry that names it.
    if (s >= 256) return eon_entry_enabled_[s - 256] != 0 && eon_psn_[s - 256] < 0;
    if (!eon_filter_psn_) return true;
    for (int32_t k = 0; k < kEonEntries; ++k)
        if (eon_entry_enabled_[k] && eon_psn_[k] == s) return true;
    return false;
}

bool RdsEncoder::NextEonVariant() {
    if (!eon_enabled_) return false;
    // Burst groups come before the ordinary variants and leave the variant and network positions
    // alone, so the cycle resumes where it stopped.
    if (eon_burst_count_ > 0) {
        --eon_burst_count_;
        eon_burst_active_ = true;
        return true;
    }
    eon_burst_active_ = false;
    int32_t s = eon_network_;
    for (int32_t tried = 0; tried < kEonSlots; ++tried) {
        const EonSlot& n = eon_[s];
        if (n.pi > 0 && EonSlotAllowed(s)) {
            // Goes on behind the last variant sent. A network with a name, mapped frequencies, no
            // linkage and no PIN gives 0, 1, 2, 3, 4, 13, and then the next network follows.
            // Variants 5 to 11 don't apply here; BuildEon sends 5 to 9 in the place of 4.
            for (int32_t v = eon_variant_ + 1; v <= 14; ++v) {
                bool applies = false;
                if (v <= 3) applies = n.ps[0] != 0;
                else if (v == 4) applies = n.mapped_count > 0;
                else if (v == 12) {
                    if (!n.send_linkage) v = 13;
                    applies = true;
                } else if (v == 13) applies = true;
                else if (v == 14) applies = n.send_pin && n.pin > 0;
                if (applies) {
                    eon_variant_ = v;
                    eon_network_ = s;
                    return true;
                }
            }
        }
        s = (s + 1) % kEonSlots;
        // The next network starts before variant 0. If it is the sole one, the search comes round
        // to it and returns false once, and the next call begins its cycle again.
        eon_variant_ = -1;
        eon_network_ = s;
    }
    return false;
}

void RdsEncoder::BuildEon(int32_t* w) {
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    if (eon_burst_active_ && eon_burst_network_ >= 0) {
        const EonSlot& n = eon_[eon_burst_network_];
        // The burst group carries the network's present TP and TA, so a TA switched off during the
        // burst shows in the groups that remain.
        w[1] = block_word(Block2(static_cast<uint16_t>(0xE800 | n.tp << 4 | n.ta << 3)), rds::kOffsetB);
        w[2] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetCPrime);
        w[3] = block_word(static_cast<uint16_t>(n.pi), rds::kOffsetD);
        return;
    }
    EonSlot& n = eon_[eon_network_];
    const int32_t v = eon_variant_;
    int32_t code = v;
    uint16_t b3 = 0xFFFF;
    if (v >= 0 && v <= 3) {
        b3 = chars(n.ps, 2 * v);
    } else if (v == 4) {
        const int32_t* e = eon_mapped_[eon_network_][std::clamp(n.mapped_index, 0, kEonMapped - 1)];
        // The stored entry supplies the variant code, 4 to 9. One entry is sent per round of the
        // network, and the index carries on from round to round.
        code = e[0];
        b3 = static_cast<uint16_t>((e[1] & 255) << 8 | (e[2] & 255));
        n.mapped_index = n.mapped_index + 1 >= n.mapped_count ? 0 : n.mapped_index + 1;
    } else if (v == 12) {
        b3 = static_cast<uint16_t>(n.linkage);
    } else if (v == 13) {
        b3 = static_cast<uint16_t>(std::max(n.pty, 0) << 11 | n.ta);
    } else if (v == 14) {
        b3 = static_cast<uint16_t>(n.pin);
    }
    w[1] = block_word(Block2(static_cast<uint16_t>(0xE000 | n.tp << 4 | (code & 15))), rds::kOffsetB);
    w[2] = block_word(b3, rds::kOffsetC);
    w[3] = block_word(static_cast<uint16_t>(n.pi), rds::kOffsetD);
}

bool RdsEncoder::NextSlowVariant() {
    bool any = pin_ > 0;
    for (int32_t c : slow_codes_) any = any || c > 0;
    if (!any) return false;
    int32_t v = slow_variant_;
    bool found = false;
    for (int32_t k = 0; k < 8; ++k) {
        // Adding 8 keeps the index valid when the last variant is still -1. The search begins
        // behind the variant sent last, so those with a code take turns.
        v = (v + 1 + 8) % 8;
        if (slow_codes_[v] > 0) {
            found = true;
            break;
        }
    }
    // With no code set, the group still has to go out for the PIN in its fourth block, and variant
    // 3 is sent with code 0.
    slow_variant_ = found ? v : 3;
    return true;
}

void RdsEncoder::BuildSlow(int32_t* w) {
    const int32_t v = std::max(slow_variant_, 0);
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(Block2(0x1000), rds::kOffsetB);
    // The variant sits in bits 12 to 14 above twelve bits of data: variant 3 with code 0x123 gives
    // 0x3123, plus 0x8000 when the linkage actuator is set.
    w[2] = block_word(static_cast<uint16_t>((linkage_actuator_ ? 0x8000 : 0) | v << 12 |
                                            (std::max(slow_codes_[v], 0) & 0xFFF)),
                      rds::kOffsetC);
    w[3] = block_word(static_cast<uint16_t>(std::max(pin_, 0)), rds::kOffsetD);
}

void RdsEncoder::BuildFast(int32_t* w) {
    const int32_t c = fast_count_;
    fast_count_ = c - 1;
    if (fast_count_ <= 0) fast_pending_ = false;
    // The count runs 4, 3, 2, 1 and gives the segments 0, 2, 0, 2. A group carries segment a and a
    // + 1, so four groups send all four decoder bits twice.
    const int32_t a = (2 * c) % 4 == 0 ? 0 : 2;
    const bool di[4] = {dynamic_pty_, compressed_, artificial_head_, stereo_};
    auto word = [&](int32_t seg) {
        return Block2(static_cast<uint16_t>(0xF800 | (ta_ ? 0x10 : 0) | (music_ ? 8 : 0) | (di[seg] ? 4 : 0) | seg));
    };
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(word(a), rds::kOffsetB);
    w[2] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetCPrime);
    w[3] = block_word(word(a + 1), rds::kOffsetD);
}

void RdsEncoder::BuildLongPs(int32_t* w) {
    if (long_ps_position_ > 31) long_ps_position_ = 0;
    const int32_t len = static_cast<int32_t>(strnlen(long_ps_, 32));
    if (long_ps_position_ == 0 && std::strncmp(long_ps_, long_ps_last_, 32) != 0)
        std::snprintf(long_ps_last_, sizeof long_ps_last_, "%s", long_ps_);
    // Positions past the text read as 0x0D, the end mark, so the text needs no padding.
    auto ch = [&](int32_t i) { return i < len ? static_cast<uint8_t>(long_ps_[i]) : uint8_t{0x0D}; };
    const int32_t p = long_ps_position_;
    w[0] = block_word(static_cast<uint16_t>(pi_), rds::kOffsetA);
    w[1] = block_word(Block2(static_cast<uint16_t>(0xF000 | (ta_ ? 0x10 : 0) | p / 4)), rds::kOffsetB);
    w[2] = block_word(static_cast<uint16_t>(ch(p) << 8 | ch(p + 1)), rds::kOffsetC);
    w[3] = block_word(static_cast<uint16_t>(ch(p + 2) << 8 | ch(p + 3)), rds::kOffsetD);
    long_ps_position_ = p + 4;
    // An end mark in the last place of the group finishes the text early, and the large position
    // makes the next call start over. Ten bytes take three groups; eight also take three, the last
    // one being end marks.
    if (ch(p + 3) == 0x0D) long_ps_position_ = 10000;
}

void RdsEncoder::BuildLogo(int32_t n, int32_t* w) {
    if (logo_position_ < 0) {
        logo_segment_ = 0;
        // A new transfer begins. The three streams share one position and one segment count, so
        // each call takes the next piece of the file whichever stream asks, while the header is
        // owed once by each stream.
        for (int32_t k = 1; k <= 3; ++k) logo_header_[k] = true;
        if (logo_size_ > 0) {
            ++logo_transfers_;
            logo_position_ = 0;
        }
    }
    for (int32_t k = 0; k < 4; ++k) w[k] = 0x3FFFFFF;
    if (logo_size_ == 0 || logo_number_ == 254) {
        // An empty group: zeros, each block with its checkword (a block left
        // all ones would reach the receiver as an error).
        const uint16_t offsets[4] = {rds::kOffsetA, rds::kOffsetB, rds::kOffsetC, rds::kOffsetD};
        for (int32_t k = 0; k < 4; ++k) w[k] = block_word(0, offsets[k]);
        if (logo_number_ == 254) logo_status_ = -3;
        return;
    }
    if (logo_number_ == 255) {
        const uint16_t offsets[4] = {rds::kOffsetA, rds::kOffsetB, rds::kOffsetC, rds::kOffsetD};
        for (int32_t k = 0; k < 4; ++k) {
            random_ = random_ * 1664525u + 1013904223u;
            w[k] = block_word(static_cast<uint16_t>((random_ >> 8) % 65535u), offsets[k]);
        }
        logo_status_ = -4;
        return;
    }
    if (logo_header_[n]) {
        logo_header_[n] = false;
        w[0] = block_word(0x8000, rds::kOffsetA);
        w[1] = block_word(0xFF7F, rds::kOffsetB);
        // The version goes into the bits from 8 up and the logo number into bits 2 to 7. The size
        // in block 4 has 16 bits, which bounds the length of a logo.
        w[2] = block_word(static_cast<uint16_t>(logo_version_ << 8 | (logo_number_ & 63) << 2), rds::kOffsetC);
        w[3] = block_word(static_cast<uint16_t>(logo_size_), rds::kOffsetD);
        logo_status_ = 0;
        return;
    }
    // A data group: five bytes; the last group stops at the logo's size
    // (zeros past it).
    const uint8_t* b = logo_ + logo_position_;
    // The segment number is split over blocks 1 and 2: segment 300 (0x012C) gives 0x2001 and 0x2C
    // in the high byte of the next. It lets a receiver put pieces from different streams in order.
    w[0] = block_word(static_cast<uint16_t>(0x2000 | (logo_segment_ >> 8)), rds::kOffsetA);
    w[1] = block_word(static_cast<uint16_t>((logo_segment_ & 255) << 8 | b[0]), rds::kOffsetB);
    w[2] = block_word(static_cast<uint16_t>(b[1] << 8 | b[2]), rds::kOffsetC);
    w[3] = block_word(static_cast<uint16_t>(b[3] << 8 | b[4]), rds::kOffsetD);
    logo_status_ = 0;
    logo_position_ += 5;
    // The end of the logo starts a new transfer at the next call, so the logo repeats for as long
    // as it is set.
    if (logo_position_ >= logo_size_) logo_position_ = -1;
    ++logo_segment_;
}

// Display history maintenance: two-phase ring growth, display and read
// positions, the lock-free reader and writer protocol, and the interface
// preferences record (see display_history.h and old_samples.h).
#include "dsp/analysis/display_history.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "dsp/analysis/old_samples.h"
#include "dsp/fft/real_fft.h"
#include "runtime/aligned_alloc.h"
#include "runtime/timed_locks.h"

namespace {

template <class T>
T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_seq_cst);
}
template <class T>
void store(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_seq_cst);
}
template <class T>
T load_relaxed(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <class T>
void store_relaxed(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

// trunc(x) as an integer; a NaN or a value outside +-2^31 counts as 0 so that a
// broken rate or delay never produces an undefined conversion.
int64_t trunc_to_int(float x) {
    if (!(std::fabs(x) < 2147483648.0f)) return 0;
    return static_cast<int64_t>(std::trunc(x));
}

void sleep_1ms() {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// OldSamples: maintenance

void OldSamples::RequestLength(int32_t samples) {
    if (samples > kMaxRequestedLength) samples = kMaxRequestedLength;
    int32_t cur = requested_length.load();
    while (samples > cur && !requested_length.compare_exchange_weak(cur, samples)) {
    }
}

void OldSamples::BeginGrowth(int32_t requested, int32_t length) {
    const int32_t new_length = ((requested + 16) & ~15) + kHistoryGrowth;
    auto* holder = static_cast<SampleHolder*>(aligned_malloc(kSampleHolderBytes, 64, "OldSamples::new_samples"));
    if (holder == nullptr) return;  // growth abandoned, the old ring stays current
    std::memset(holder, 0, kSampleHolderBytes);
    holder->data = static_cast<float*>(
        aligned_calloc(new_length * static_cast<int32_t>(sizeof(float)), "OldSamples::new_samples->data"));
    if (holder->data == nullptr) {
        aligned_free(holder);
        return;
    }
    // Indices below write_pos keep their place; the older part moves up so
    // that every index keeps its age relative to write_pos.
    SampleHolder* old = current_samples;
    // The writer may be another thread (the audio entry's histories).
    const int32_t wp = load_relaxed(write_pos);
    const int32_t w = wp < length ? wp : 0;
    const int32_t shift = new_length - length;
    for (int32_t i = 0; i < w; ++i) holder->data[i] = load_relaxed(old->data[i]);
    for (int32_t d = w; d < length; ++d) holder->data[d + shift] = load_relaxed(old->data[d]);

    grown_length = new_length;
    store(retired_samples, old);
    store(current_samples, holder);
    store(grow_pending, static_cast<uint8_t>(1));
}

void OldSamples::Advance(int32_t slot) {
    const int32_t length = load(history_length);
    if (length <= 0 || load(current_samples) == nullptr) return;

    int32_t req = requested_length.load();
    if (req > kMaxRequestedLength) req = kMaxRequestedLength;
    if (req > length && load(retired_samples) == nullptr && load(grow_pending) == 0) BeginGrowth(req, length);

    const int32_t b = slot & (kBlockSlots - 1);
    const float back = std::fmaf(load_relaxed(scaled_rate), load_relaxed(delay), 0.5f);
    int64_t p = static_cast<int64_t>(load_relaxed(block_write_pos[b])) - trunc_to_int(back);
    // The oversampled writer's ring trails its input by the unfinished block.
    if (factor > 1) p += 4 * static_cast<int64_t>(load_relaxed(fill));
    p %= length;
    if (p < 0) p += length;
    store_relaxed(display_pos, static_cast<int32_t>(p));
}

void OldSamples::TryCommit() {
    if (load(retired_samples) == nullptr) return;
    // The hold counts live in the old record, which a commit on another poll
    // thread may free: look at them only under the lock, after reading the
    // record again.
    if (!mutex_lock_1s(&mutex)) return;
    SampleHolder* old = load(retired_samples);
    bool in_use = false;
    for (int32_t j = 0; old != nullptr && j < kReaderEntries && !in_use; ++j)
        in_use = hold_flags[j].load() != 0 || load(old->holds[j]) != 0;
    if (!in_use && load(grow_pending) == 1 && old != nullptr) {
        swapping.store(1);
        for (int32_t i = 0; i < 1000 && reader_busy.load() != 0; ++i) sleep_1ms();
        if (reader_busy.load() == 0) {
            aligned_free(old->data);
            aligned_free(old);
            store(retired_samples, static_cast<SampleHolder*>(nullptr));
            store(history_length, grown_length);
            store(grow_pending, static_cast<uint8_t>(0));
        }
        // Still busy after a second: keep the old ring and retry next poll.
        swapping.store(0);
    }
    pthread_mutex_unlock(&mutex);
}

void OldSamples::SetReadPosition(int32_t slot, float backlog) {
    if (slot < 0 || 2 * slot + 1 >= kReaderEntries) return;
    TryCommit();
    const int32_t length = load(history_length);
    if (length <= 0) return;
    const int64_t q = trunc_to_int(std::fmaf(load_relaxed(scaled_rate), backlog, 0.5f));
    // Remainder with the dividend's sign: negative when q exceeds a whole ring
    // ahead of the display position (readers add the length).
    const int64_t p = (static_cast<int64_t>(load_relaxed(display_pos)) + length - q) % length;
    store_relaxed(read_pos[2 * slot], static_cast<int32_t>(p));
    store_relaxed(read_pos[2 * slot + 1], static_cast<int32_t>(p));
}

void OldSamples::Clear() {
    reader_busy.fetch_add(1);
    if (swapping.load() == 0) {
        SampleHolder* h = load(current_samples);
        const int32_t length = load(history_length);
        if (h != nullptr && h->data != nullptr && ring_written.load(std::memory_order_acquire) != 0)
            for (int32_t i = 0; i < length; ++i) store_relaxed(h->data[i], 0.0f);
    }
    reader_busy.fetch_sub(1);
    for (int32_t& m : markers) store_relaxed(m, -1);
}

// ---------------------------------------------------------------------------
// OldSamples: writer and reader protocol

void OldSamples::Write(float value) {
    if (factor > 1) {
        WriteOversampled(&value, 1);
        return;
    }
    StoreRun(&value, 1);
}

void OldSamples::WriteBlock(const float* samples, int32_t count) {
    if (samples == nullptr || count <= 0) return;
    if (factor > 1) {
        WriteOversampled(samples, count);
        return;
    }
    StoreRun(samples, count);
}

// `count` samples at write_pos, wrapping at the ring length, inside one busy
// window so that a commit never frees the ring under the copy. The position
// advances even while a commit replaces the ring (the samples are dropped).
void OldSamples::StoreRun(const float* values, int32_t count) {
    const int32_t length = load(history_length);
    if (length <= 0 || count <= 0) return;
    // write_pos has one writer (this thread); the growth on the collect thread
    // reads it, hence the atomic store.
    int32_t pos = write_pos;
    if (pos < 0 || pos >= length) pos = 0;  // never expected; stays inside the ring
    reader_busy.fetch_add(1);
    if (swapping.load() == 0) {
        SampleHolder* h = load(current_samples);
        if (h != nullptr) {
            if (ring_written.load(std::memory_order_relaxed) == 0) ring_written.store(1, std::memory_order_release);
            // In straight runs up to the ring's end, then from its start.
            int32_t p = pos;
            for (int32_t i = 0; i < count;) {
                const int32_t run = std::min(count - i, length - p);
                float* to = h->data + p;
                const float* from = values + i;
                for (int32_t j = 0; j < run; ++j) store_relaxed(to[j], from[j]);
                i += run;
                p += run;
                if (p >= length) p = 0;
            }
        }
    }
    reader_busy.fetch_sub(1);
    for (int32_t left = count; left > 0;) {
        const int32_t run = std::min(left, length - pos);
        pos += run;
        left -= run;
        if (pos >= length) {
            pos = 0;
            ++wrap_count;
        }
    }
    store_relaxed(write_pos, pos);
}

// ---------------------------------------------------------------------------
// OldSamples: four-times oversampling writer
//
// Each finished block of 256 input samples is tapered over its first and last
// 32 samples (fade_edges, a sine and a cosine quarter), transformed, widened
// to a 1,024-point spectrum with zeros above the old Nyquist frequency and
// transformed back: the band-limited interpolation of the block at four
// times its rate. Consecutive blocks share 32 input samples (128 output
// samples); there the outputs are cross-faded with fade_pair, whose fade-in
// and fade-out, multiplied by the tapers, add up to one. Of every block the
// first 896 output samples are final and go to the ring; the last 128 wait
// in the tail for the next block.
//
// Buffers (allocated with the history): ov_in_buffer[0] gathers the input
// block, ov_in_buffer[1] keeps the 128-sample tail, ov_out_buffer[0] holds the
// spectrum and the output, ov_out_buffer[1] is the transforms' work area.

namespace {

struct OversamplerTransforms {
    RealFftSetup* block = nullptr;        // 256 points
    RealFftSetup* oversampled = nullptr;  // 1,024 points
};

const OversamplerTransforms& oversampler_transforms() {
    // Built once, kept for the life of the process (shared by every history).
    static const OversamplerTransforms t{RealFftSetup::Create(OldSamples::kOvBlock),
                                         RealFftSetup::Create(OldSamples::kOvBlock * OldSamples::kOvRatio)};
    return t;
}

constexpr int32_t kOvOutLength = OldSamples::kOvBlock * OldSamples::kOvRatio;        // 1,024
constexpr int32_t kOvFadeLength = OldSamples::kOvOverlap * OldSamples::kOvRatio;    // 128
constexpr int32_t kOvFinalLength = OldSamples::kOvHop * OldSamples::kOvRatio;       // 896

}  // namespace

bool OldSamples::PrepareOversampledWriter() {
    const OversamplerTransforms& t = oversampler_transforms();
    return t.block != nullptr && t.oversampled != nullptr;
}

void OldSamples::WriteOversampled(const float* samples, int32_t count) {
    float* in = ov_in_buffer[0];
    float* tail = ov_in_buffer[1];
    if (in == nullptr || tail == nullptr || ov_out_buffer[0] == nullptr || ov_out_buffer[1] == nullptr ||
        !PrepareOversampledWriter()) {
        // A history built without the oversampling buffers: hold each sample
        // for four ring samples, so that the ring still runs at its rate.
        for (int32_t i = 0; i < count; ++i) {
            const float held[kOvRatio] = {samples[i], samples[i], samples[i], samples[i]};
            StoreRun(held, kOvRatio);
        }
        return;
    }
    int32_t f = fill;
    if (f < kOvOverlap || f >= kOvBlock) {
        // First use: the stream starts after one overlap of silence, so that
        // the first input samples are not lost under a fade-in.
        std::memset(in, 0, sizeof(float) * kOvOverlap);
        std::memset(tail, 0, sizeof(float) * kOvFadeLength);
        f = kOvOverlap;
    }
    for (int32_t i = 0; i < count;) {
        const int32_t run = std::min(count - i, kOvBlock - f);
        std::memcpy(in + f, samples + i, sizeof(float) * static_cast<size_t>(run));
        f += run;
        i += run;
        if (f == kOvBlock) {
            FinishOversampledBlock();
            f = kOvOverlap;
        }
        store_relaxed(fill, f);
    }
}

void OldSamples::FinishOversampledBlock() {
    const OversamplerTransforms& t = oversampler_transforms();
    float* in = ov_in_buffer[0];
    float* tail = ov_in_buffer[1];
    float* buf = ov_out_buffer[0];
    float* work = ov_out_buffer[1];

    for (int32_t i = 0; i < kOvOverlap; ++i) buf[i] = in[i] * fade_edges[i];
    for (int32_t i = kOvOverlap; i < kOvHop; ++i) buf[i] = in[i];
    for (int32_t i = kOvHop; i < kOvBlock; ++i) buf[i] = in[i] * fade_edges[i];
    RealFftSetup::Forward(t.block, buf, buf, work);

    // Bins 1 .. 127 keep their places in the wider layout. The old Nyquist
    // bin becomes bin 128, halved: the real inverse counts it for both
    // signs of the frequency. Everything above is zero.
    const float nyquist = buf[1];
    buf[1] = 0.0f;
    buf[kOvBlock] = 0.5f * nyquist;
    buf[kOvBlock + 1] = 0.0f;
    std::memset(buf + kOvBlock + 2, 0, sizeof(float) * static_cast<size_t>(kOvOutLength - kOvBlock - 2));
    RealFftSetup::Inverse(t.oversampled, buf, buf, work);

    // The inverse returns 256 times the interpolated block.
    constexpr float kScale = 1.0f / static_cast<float>(kOvBlock);
    for (int32_t m = 0; m < kOvFadeLength; ++m) buf[m] = tail[m] + buf[m] * kScale * fade_pair[m];
    for (int32_t m = kOvFadeLength; m < kOvFinalLength; ++m) buf[m] *= kScale;
    for (int32_t m = 0; m < kOvFadeLength; ++m)
        tail[m] = buf[kOvFinalLength + m] * kScale * fade_pair[kOvFadeLength + m];
    StoreRun(buf, kOvFinalLength);

    // The last overlap of this block opens the next.
    std::memmove(in, in + kOvHop, sizeof(float) * kOvOverlap);
}

void OldSamples::MarkBlock(int32_t slot) {
    store_relaxed(block_write_pos[slot & (kBlockSlots - 1)], write_pos);
}

SampleHolder* OldSamples::HoldRing(int32_t entry) {
    if (entry < 0 || entry >= kReaderEntries) return nullptr;
    hold_flags[entry].store(1);
    SampleHolder* h = load(current_samples);
    if (h != nullptr) std::atomic_ref<int32_t>(h->holds[entry]).fetch_add(1);
    hold_flags[entry].store(0);
    return h;
}

void OldSamples::ReleaseRing(int32_t entry, SampleHolder* holder) {
    if (holder == nullptr || entry < 0 || entry >= kReaderEntries) return;
    std::atomic_ref<int32_t>(holder->holds[entry]).fetch_sub(1);
}

int32_t OldSamples::ReadRing(const SampleHolder* holder, int32_t end, int32_t count, float* out) {
    if (holder == nullptr || holder->data == nullptr || count <= 0) return 0;
    reader_busy.fetch_add(1);
    int32_t copied = 0;
    // The length of a held ring: a ring still held is never the old ring of a
    // commit, so the length read here never exceeds the ring held.
    const int32_t length = load(history_length);
    if (swapping.load() == 0 && length > 0) {
        if (count > length) count = length;
        int64_t i = (static_cast<int64_t>(end) - count) % length;
        if (i < 0) i += length;
        for (; copied < count; ++copied) {
            out[copied] = load_relaxed(holder->data[i]);
            if (++i >= length) i = 0;
        }
    }
    reader_busy.fetch_sub(1);
    return copied;
}

float OldSamples::PeakOfRing(const SampleHolder* holder, int32_t end, int32_t count, int32_t step) {
    if (holder == nullptr || holder->data == nullptr || count <= 0 || step <= 0) return 0.0f;
    reader_busy.fetch_add(1);
    float peak = 0.0f;
    const int32_t length = load(history_length);
    if (swapping.load() == 0 && length > 0) {
        if (count > length) count = length;
        int64_t i = (static_cast<int64_t>(end) - count) % length;
        if (i < 0) i += length;
        // In at most two runs (before and after the wrap), without a test of
        // the wrap per value: [i, i + count) with the part past the end at 0.
        float* data = holder->data;
        const int64_t stop = i + count;
        auto run = [&](int64_t from, int64_t to) {
            int64_t k = from;
            for (; k < to; k += step) {
                const float v = std::fabs(load_relaxed(data[k]));
                if (v > peak && v <= 3.4e38f) peak = v;  // NaN and infinity left out
            }
            return k;
        };
        const int64_t next = run(i, std::min<int64_t>(stop, length));
        if (stop > length) run(next - length, stop - length);
    }
    reader_busy.fetch_sub(1);
    return peak;
}

// ---------------------------------------------------------------------------
// Interface preferences

bool SavedText::Differs() const { return std::strncmp(current, saved, kChars) != 0; }

void SavedText::Revert() {
    std::memcpy(current, saved, sizeof current);
    current[kChars] = '\0';
}

void SavedText::Commit() {
    std::memcpy(saved, current, sizeof saved);
    saved[kChars] = '\0';
}

void SavedText::SetBoth(const char* text) {
    if (text == nullptr) text = "";
    std::strncpy(current, text, kChars);
    current[kChars] = '\0';
    std::strncpy(saved, text, kChars);
    saved[kChars] = '\0';
}

const char* const kWarningKeys[InterfacePreferences::kWarnings] = {
    "GlobMBRS", "GlobMBR5", "GlobMB3M", "GlobNCR5", "GlobNCR6", "GlobNDRS", "GlobWClo", "GlobWClT",
    "GlobNExt", "GlobLegC", "GlobWLoL", "GlobWFmQ", "GlobW412", "GlobSRS",  "GlobDGR",  "GlobDBD",
    "GlobWPol", "GlobWNoi", "GlobWAgc", "GlobWLow", "GlobW41B", "GlobHCPU", "GlobSDSh", "GlobSCTR",
    "GlobMPX0", "GlobBfNo", "GlobBfFm", "GlobWADe", "GlobLoad"};

// ---------------------------------------------------------------------------
// Layout of the bank's histories

namespace {
constexpr DisplayHistoryLayout kIn192{192000, 1, 0, 4, 1, kRateInput};
constexpr DisplayHistoryLayout kIn19k{19200, 1, 0, 4, 1, kRateInput};
}  // namespace

const DisplayHistoryLayout kDisplayMemberLayout[kDisplayMembers] = {
    kIn192, kIn192, kIn192, kIn192, kIn192, kIn192,      // 1 .. 6
    kIn19k, kIn19k, kIn19k, kIn19k,                      // 7 .. 10
    {192000, 4, 0, 4, 1, kRateProcessing},               // 11
    {192000, 4, 0, 4, 4, kRateProcessing},               // 12
    {192000, 1, 0, 4, 1, kRateProcessing},               // 13
    kIn192, kIn192, kIn192, kIn192,                      // 14 .. 17
    {192000, 4, 0, 4, 4, kRateOversampled},              // 18
    {19200, 1, 0, 4, 1, kRateOversampled},               // 19
    {19200, 1, 0, 4, 1, kRateOversampled},               // 20
    {192000, 1, 0, 4, 1, kRateBlock},                    // 21
    {192000, 4, 1, 5, 4, kRateInput},                    // 22
    {192000, 1, 1, 5, 1, kRateInput},                    // 23
    {192000, 4, 1, 5, 4, kRateInput},                    // 24
    {192000, 1, 1, 5, 1, kRateInput},                    // 25
    {48000, 1, 0, 5, 1, kRateBlock},                     // 26
    {48000, 1, 0, 5, 1, kRateBlock},                     // 27
    {48000, 1, 0, 4, 1, kRateBlock},                     // 28
    {48000, 1, 0, 4, 1, kRateBlock},                     // 29
    {48000, 1, 0, 4, 1, kRateBlock},                     // 30
    {48000, 1, 0, 4, 1, kRateBlock},                     // 31
};
const DisplayHistoryLayout kDisplayArrayLayout{48000, 1, 0, 4, 1, kRateArray};

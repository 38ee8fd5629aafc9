// Sample history of one signal: a ring of recent samples with the overlap
// buffers of the oversampled writer and two fade tables.
//
// Only construction and teardown live here; growing the ring, writing samples
// and the readers' protocol belong to the history code that uses the object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "dsp/core/dsp_module.h"

// The record that holds a ring: the sample block and one hold count per
// reader entry. Allocated 64-byte aligned.
struct SampleHolder {
    float* data;
    int32_t holds[24];
};

constexpr int32_t kHistoryGrowth = 28672;        // samples added by the first growth
constexpr int32_t kOvInBufferBytes = 1152;       // 288 floats
constexpr int32_t kOvOutBufferBytes = 4224;      // 1,056 floats
constexpr int32_t kSampleHolderBytes = 128;

class OldSamples : public DspModule {
public:
    // rate x factor / 8 samples of history (/ 16 when bit 0 of `flag` is set),
    // plus the first growth of 28,672. The overlap buffers exist only when
    // factor is not 1. When the ring cannot be allocated the history is left
    // empty: no holder, history_length 0.
    OldSamples(void* owner, int32_t rate, int32_t factor, int32_t flag);
    ~OldSamples() override;

    OldSamples(const OldSamples&) = delete;
    OldSamples& operator=(const OldSamples&) = delete;

    float* ov_in_buffer[2];
    float* ov_out_buffer[2];
    int32_t history_length;
    SampleHolder* current_samples;
    int32_t write_pos;         // ring position
    int32_t wrap_count;
    int32_t fill;
    int32_t factor;            // 1 at construction
    void* owner;
    SampleHolder* retired_samples;
    int32_t grown_length;
    uint8_t grow_pending;
    std::atomic<uint8_t> reader_busy;
    std::atomic<uint8_t> swapping;
    pthread_mutex_t mutex;     // recursive
    int32_t markers[48];       // twelve 16-byte entries, every bit set
    float fade_edges[256];
    float fade_pair[256];

    // ---- display maintenance (display_history.cpp) ----
    // Naming: history_length is the ring length readers and writers use,
    // current_samples the current ring, retired_samples the old ring of a
    // pending growth, grown_length the length a pending growth commits,
    // reader_busy a count of writers and readers inside the sample data,
    // swapping set while a commit replaces the ring.
    static constexpr int32_t kBlockSlots = 16;
    static constexpr int32_t kReaderEntries = 24;
    // Largest ring a display may ask for (about 2.7 s at 768 kHz): a request
    // from the web side must not force unbounded allocations on the collect
    // thread.
    static constexpr int32_t kMaxRequestedLength = 1 << 21;

    int32_t block_write_pos[kBlockSlots] = {};
    int32_t read_pos[kReaderEntries] = {};   // entry 2 x slot + k
    int32_t display_pos = 0;
    float rate = 0.0f;
    float scaled_rate = 0.0f;                // factor x rate
    float delay = 0.0f;                      // seconds the display trails the writing
    std::atomic<uint8_t> hold_flags[kReaderEntries] = {};
    std::atomic<int32_t> requested_length{0};
    // Set by the first sample stored: until then every ring is as it was
    // allocated, all zero, and Clear has nothing to zero (its pages are then
    // never touched).
    std::atomic<uint8_t> ring_written{0};

    // After each collected block: first phase of a pending growth, then the
    // display position of block slot `slot` (below 16).
    void Advance(int32_t slot);
    // On a display poll: commit a pending growth when no reader holds the old
    // ring, then place both read entries of reader slot `slot` (0 .. 11)
    // `backlog` seconds behind the display position.
    void SetReadPosition(int32_t slot, float backlog);
    // Zero the ring (unless a commit is replacing it) and reset the markers.
    void Clear();
    // Raise requested_length to `samples` (capped at kMaxRequestedLength).
    void RequestLength(int32_t samples);
    // Writer side: one sample at write_pos, wrapping at history_length; and
    // the end of a block's data for block slot `slot`. With a factor of 2 or
    // more the samples go through the four-times oversampling writer: it
    // gathers them in blocks of kOvBlock (the last kOvOverlap of a block begin
    // the next, `fill` counts the unfinished block) and writes each finished
    // block as 4 x kOvHop interpolated ring samples, so that the ring trails
    // the input by 4 x fill samples.
    void Write(float value);
    void WriteBlock(const float* samples, int32_t count);
    void MarkBlock(int32_t slot);
    // Builds the transforms of the oversampling writer once per process;
    // the bank calls it while it is built, so that no writer allocates.
    static bool PrepareOversampledWriter();

    static constexpr int32_t kOvBlock = 256;
    static constexpr int32_t kOvOverlap = 32;
    static constexpr int32_t kOvHop = kOvBlock - kOvOverlap;  // 224 input samples per finished block
    static constexpr int32_t kOvRatio = 4;
    // Reader side, per reader entry (0 .. 23): take hold of the current ring,
    // copy `count` samples ending just before ring index `end` (negative
    // indices wrap) and let go of it. ReadRing returns the samples copied (0
    // while a commit replaces the ring).
    SampleHolder* HoldRing(int32_t entry);
    int32_t ReadRing(const SampleHolder* holder, int32_t end, int32_t count, float* out);
    // The largest finite |value| of every `step`-th of the `count` values that
    // end just before ring index `end` (the first one `count` values back);
    // 0 while a commit replaces the ring. Reads in place, copies nothing.
    float PeakOfRing(const SampleHolder* holder, int32_t end, int32_t count, int32_t step);
    void ReleaseRing(int32_t entry, SampleHolder* holder);

private:
    void StoreRun(const float* values, int32_t count);
    void WriteOversampled(const float* samples, int32_t count);
    void FinishOversampledBlock();
    void BeginGrowth(int32_t requested, int32_t length);
    void TryCommit();
};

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
};

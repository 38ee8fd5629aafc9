// The chain context: build, chain lookup, shared switch record, display-ring
// feeds and shut-down.
#include "chain/chain_context.h"

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "chain/bandpass_settings.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"
#include "runtime/timed_locks.h"

const char* const kHearStageNames[kHearStageCount] = {
    "Dehummer",
    "Declipper",
    "Dequantizer",
    "Delossifier",
    "Delossifier Hole Filler",
    "PhoneBooster",
    "repair phase issues",
    "Noise Gate",
    "Stereo Boost",
    "Stereo Image",
    "Stereo Phase",
    "Stereo Delay",
    "Stereo Reverb",
    "Fake Stereo",
    "(unknown)",
    "Natural Dynamics",
    "Immersive Bass",
    "Immersive Bass",
    "Phase Rotation",
    "Phase Delay",
    "Auto EQ",
    "Immersive Bass",
    "Low Level Boost",
    "Pre-AGC",
    "AGC",
    "AGC",
    "Post AGC Compressor",
    "Equalizer",
    "Bass EQ",
    "Bass EQ",
    "Immersive Bass",
    "True Bass",
    "True Bass",
    "Sub Bass Boost",
    "Sub Bass Boost",
    "Absolute Highs",
    "Highs Exciter",
    "Highs Exciter",
    "(unknown)",
    "AM Brightness",
    "Immersive Bass",
    "Multiband Compressor 1",
    "Old Multiband Compressor",
    "(unknown)",
    "Bass EQ",
    "Immersive Bass",
    "True Bass",
    "Sub Bass Boost",
    "Highs Exciter",
    "Bass Boost",
    "Bass Boost",
    "(unknown)",
    "Multiband Compressor 2",
    "Immersive Bass",
    "True Bass",
    "Sub Bass Boost",
    "Highs Exciter",
    "Bass Boost",
    "Bass Exciter",
    "Bandpass filter",
    "Bass Clipper",
    "Bass Clipper",
    "Wideband Compressor",
    "(unknown)",
    "cleanup stage",
    "Bass Clipper",
    "Advanced Clipper",
};

const char* hear_stage_name(int32_t level) {
    if (level < 0 || level >= kHearStageCount) return "(unknown)";
    return kHearStageNames[level];
}

// ---- SharedSwitches ----

SharedSwitches::SharedSwitches() { Store(BlockSwitches{}); }

void SharedSwitches::Store(const BlockSwitches& record) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &record, sizeof record);
    const uint32_t version = version_.load(std::memory_order_relaxed);
    const uint32_t target = (version + 1) & 1u;
    // A reader that sees any word of this write also sees the version that
    // made the other copy current, and so reads again.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; i++) words_[target][i].store(words[i], std::memory_order_relaxed);
    version_.store(version + 1, std::memory_order_release);
}

BlockSwitches SharedSwitches::Load() const {
    uint64_t words[kWords];
    for (;;) {
        const uint32_t before = version_.load(std::memory_order_acquire);
        const uint32_t current = before & 1u;
        for (size_t i = 0; i < kWords; i++) words[i] = words_[current][i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version_.load(std::memory_order_relaxed) == before) break;
    }
    BlockSwitches record;
    std::memcpy(&record, words, sizeof record);
    return record;
}

// ---- display rings ----

namespace {

void store_slot_position(ScopeRing* ring, int32_t slot) {
    if (slot < 0) {
        for (int32_t& entry : ring->slot_pos) entry = ring->write_pos;
    } else if (slot < kScopeSlotCount) {
        ring->slot_pos[slot] = ring->write_pos;
    }
}

}  // namespace

HistoryFeed::~HistoryFeed() { aligned_free(tail); }

void HistoryFeed::Attach(OldSamples* h) {
    history = h;
    tail_length = 0;
    if (h && !tail) tail = static_cast<float*>(aligned_malloc(kMaxTail * static_cast<int32_t>(sizeof(float)), 64, "CLASS"));
    if (!tail) history = nullptr;
}

void history_feed(HistoryFeed& feed, const float* x, int32_t length, int32_t overlap) {
    OldSamples* h = feed.history;
    if (!h || !x || !feed.tail || length <= 0 || length > HistoryFeed::kMaxTail) return;
    const int32_t ov = std::clamp(overlap, 0, length);
    const int32_t hop = length - ov;
    if (hop <= 0) return;
    if (feed.tail_length != ov) {
        std::memset(feed.tail, 0, sizeof(float) * static_cast<size_t>(ov));
        feed.tail_length = ov;
    }
    // The new samples go to the history in runs through a small buffer.
    constexpr int32_t kRun = 256;
    float run[kRun];
    for (int32_t i = 0; i < hop; i += kRun) {
        const int32_t n = std::min(kRun, hop - i);
        // The first `ov` samples of the block add the previous tail; the
        // rest add zero (which turns a -0.0f into +0.0f, as before).
        const int32_t with_tail = std::clamp(ov - i, 0, n);
        simd4_add(run, x + i, feed.tail + i, with_tail);
        simd4_offset(run + with_tail, x + i + with_tail, 0.0f, n - with_tail);
        h->WriteBlock(run, n);
    }
    // What the next block adds to: the previous tail beyond this hop, then
    // this block's tail.
    const int32_t carried = std::max(ov - hop, 0);
    // (In place: each step loads tail[i + hop ..] before it stores tail[i ..],
    // and earlier steps stored only below i, so every value read is the old one.)
    simd4_add(feed.tail, feed.tail + hop, x + hop, carried);
    simd4_offset(feed.tail + carried, x + hop + carried, 0.0f, ov - carried);
    for (int32_t slot = 0; slot < OldSamples::kBlockSlots; ++slot) h->MarkBlock(slot);
}

void scope_ring_feed(ScopeRing* ring, const float* x, const float* window, int32_t length, int32_t overlap,
                     int32_t slot) {
    if (!ring) return;
    ring->busy.store(1, std::memory_order_relaxed);
    if (!(ring->hold.load(std::memory_order_relaxed) & 1) && ring->samples && ring->length > 0 && length > 0) {
        float* data = ring->samples;
        const int32_t size = ring->length;
        const int32_t ov = std::clamp(overlap, 0, length);
        const int32_t body_end = length - ov;
        const int32_t h = std::min(ov, body_end);
        int32_t pos = std::clamp(ring->write_pos, 0, size - 1);
        auto advance = [&] {
            if (++pos >= size) {
                pos = 0;
                ring->wraps++;
            }
        };
        for (int32_t i = 0; i < h; i++) {
            const float t = (static_cast<float>(i) + 0.5f) / static_cast<float>(h);
            const float w = window ? window[i] : 1.0f;
            data[pos] = (1.0f - t) * data[pos] + t * w * x[i];
            advance();
        }
        for (int32_t i = std::max(h, 0); i < body_end; i++) {
            data[pos] = x[i];
            advance();
        }
        // The windowed tail goes ahead of the stored position: the next feed
        // crossfades over it.
        int32_t ahead = pos;
        for (int32_t i = body_end; i < length; i++) {
            data[ahead] = (window ? window[i] : 1.0f) * x[i];
            if (++ahead >= size) ahead = 0;
        }
        ring->write_pos = pos;
    }
    ring->busy.store(0, std::memory_order_relaxed);
    store_slot_position(ring, slot);
}

void marker_ring_feed(ScopeRing* ring, const uint8_t* marks, int32_t count, int32_t slot) {
    if (!ring) return;
    ring->busy.store(1, std::memory_order_relaxed);
    if (!(ring->hold.load(std::memory_order_relaxed) & 1) && ring->samples && ring->length > 0) {
        int32_t pos = std::clamp(ring->write_pos, 0, ring->length - 1);
        for (int32_t i = 0; i < count; i++) {
            ring->samples[pos] = (marks && marks[i] == 0) ? 4.0f : 0.0f;
            if (++pos >= ring->length) {
                pos = 0;
                ring->wraps++;
            }
        }
        ring->write_pos = pos;
    }
    ring->busy.store(0, std::memory_order_relaxed);
    store_slot_position(ring, slot);
}

// ---- ChainContext ----

ChainContext::ChainContext() : module_params(new (std::nothrow) ModuleParamsBoxes()) {
    BlockSwitches initial;
    initial.hear_difference = 1;
    switch_record.Store(initial);
}

ChainContext::~ChainContext() { ShutdownNormal(); }

void* ChainContext::operator new(size_t bytes) noexcept {
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}

void ChainContext::operator delete(void* block) noexcept { aligned_free(block); }

void ChainContext::BuildNormal(const CpuAffinitySetting* table, uint8_t reduced, uint8_t second_flag,
                               DspSettings* dsp_settings, OldSamplesBank* bank) {
    // The phase-rotation waveforms' and the curve displays' histories;
    // the other tap feeds of the sample-history bank are not taken over in
    // this edition.
    rotation_histories[0].Attach(bank ? bank->ArraySlot(kRotationInputSlot) : nullptr);
    rotation_histories[1].Attach(bank ? bank->ArraySlot(kRotationOutputSlot) : nullptr);
    eq_histories[0].Attach(bank ? bank->ArraySlot(kEqualizerInputSlot) : nullptr);
    eq_histories[1].Attach(bank ? bank->ArraySlot(kEqualizerOutputSlot) : nullptr);
    agc_eq_history.Attach(bank ? bank->ArraySlot(kAgcEqualizerSlot) : nullptr);
    for (int32_t k = 0; k < 2; ++k)
        for (int32_t side = 0; side < 2; ++side)
            multiband_histories[k][side].Attach(bank ? bank->ArraySlot(kMultibandGraphSlots[k][side]) : nullptr);
    affinity_table = table;
    reduced_chain = reduced;
    second_build_flag = second_flag;
    settings = dsp_settings;
    // The band edges are the settings record's bandpass part.
    bandpass = dsp_settings ? &record_parts::bandpass(*dsp_settings) : nullptr;
    stop.store(0, std::memory_order_relaxed);
    BuildModuleSet();
}

void ChainContext::BuildFirstChain() {
    ProcessingChain* first = EnsureChain(0);
    if (!first) return;
    chain0_clip_stage = first->block_clip_stage;
    chain0_hard_limit = first->hard_limit[0];
    chain0_hole = first->delossifier_hole;
}

ProcessingChain* ChainContext::ChainForThread(int32_t index) const {
    if (index < 0 || index >= kChainSlotCount) return nullptr;
    return chains[index].load(std::memory_order_acquire);
}

ProcessingChain* ChainContext::EnsureChain(int32_t index) {
    if (index < 0 || index >= kChainSlotCount) return nullptr;
    ProcessingChain* chain = chains[index].load(std::memory_order_acquire);
    if (chain) return chain;
    // Only the processing thread of this index (or the builder, before any
    // processing) makes the chain of the index.
    chain = new ProcessingChain(this, index);
    if (chain) chains[index].store(chain, std::memory_order_release);
    return chain;
}

namespace {

// Waits, at most `limit_ms`, for a channel thread's `done`. A thread that
// never started or died without saying so must not hold the shut-down forever.
void wait_for_channel_stop(ProcessingChain* chain, int32_t channel, int32_t limit_ms) {
    ChannelJob& job = chain->jobs[channel];
    for (;;) {
        bool timed_out = false;
        if (sem_wait_ms(&job.done, limit_ms, &timed_out) == 0) return;
        if (timed_out) {
            std::fprintf(stderr, "%s did not stop within %d ms\n",
                         chain->channels[channel] ? chain->channels[channel]->name : "ProcessingChain", limit_ms);
            return;
        }
        std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
    }
}

}  // namespace

void ChainContext::ShutdownNormal(int32_t wait_limit_ms) {
    if (shut_down_) return;
    shut_down_ = true;
    StopChannelThreads(wait_limit_ms);

    // The copies of chain 0's members go with the chains, and so do the
    // output stages the meters read.
    block_limiter.store(nullptr, std::memory_order_relaxed);
    block_clipper.store(nullptr, std::memory_order_relaxed);
    chain0_clip_stage = nullptr;
    chain0_hard_limit = nullptr;
    chain0_hole = nullptr;

    // The chains, their channel threads joined.
    for (auto& slot : chains) delete slot.exchange(nullptr, std::memory_order_acq_rel);

    // Then the module set, which the chains' modules may use until they are gone.
    ReleaseModuleSet();
}

void ChainContext::StopChannelThreads(int32_t wait_limit_ms) {
    if (channel_threads_stopped_) return;
    channel_threads_stopped_ = true;

    // No thread may stay blocked in the hand-off: every stage of every block
    // counts as passed from now on.
    hand_off.ReleaseAll();

    // Channel threads and the context learn that they stop.
    for (auto& slot : chains) {
        ProcessingChain* chain = slot.load(std::memory_order_acquire);
        if (chain && chain->channels[1]) chain->channels[1]->stop.store(true, std::memory_order_release);
    }
    stop.store(1, std::memory_order_release);

    // A channel thread waiting for a job wakes up and sees the stop.
    for (auto& slot : chains) {
        ProcessingChain* chain = slot.load(std::memory_order_acquire);
        if (!chain) continue;
        for (ChannelJob& job : chain->jobs) sem_post(&job.posted);
    }

    // Nothing is freed before each running channel thread has said that it stopped.
    for (auto& slot : chains) {
        ProcessingChain* chain = slot.load(std::memory_order_acquire);
        if (!chain) continue;
        for (int32_t channel = 0; channel < 2; channel++) {
            if (!chain->jobs[channel].stopped.load(std::memory_order_acquire))
                wait_for_channel_stop(chain, channel, wait_limit_ms);
        }
    }

    // Each channel thread joined.
    for (auto& slot : chains) {
        ProcessingChain* chain = slot.load(std::memory_order_acquire);
        if (chain && chain->channels[1]) chain->channels[1]->Stop();
    }
}

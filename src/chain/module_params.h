// The settings records of the modules that run under the module contract
// (dsp/core/module.h), on their way from the control side to the blocks.
//
// A row's derivation builds the module's Params from the settings record and
// stages it with its switch (StagedSwitches::SetParams, chain/derive.h); the
// commit publishes both in the context's mailbox, and the module's stage takes
// a copy at the start of each block (chain/module_stage.h). One writer (the
// control side), any number of readers (the processing threads): a reader
// never sees half of one record and half of the next.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "modules/dynamics/bass_protection_settings.h"
#include "modules/limiting/dc_remover_settings.h"
#include "modules/limiting/mono_downmix_settings.h"
#include "modules/limiting/simple_clipper_settings.h"
#include "modules/limiting/stream_deemphasis_settings.h"

template <class P>
class ParamsMailbox {
    static_assert(std::is_trivially_copyable_v<P>, "a module's Params is a plain record");

public:
    ParamsMailbox() { Store(P{}); }

    // Control side: the switch and the record, published together.
    void Publish(uint8_t on, const P& params) {
        const uint32_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);  // odd: a write is under way
        std::atomic_thread_fence(std::memory_order_release);
        on_.store(on, std::memory_order_relaxed);
        Store(params);
        sequence_.store(s + 2, std::memory_order_release);
    }

    // Block side: the stage's switch (bit 0).
    uint8_t On() const { return on_.load(std::memory_order_relaxed); }

    // Block side: a copy of the last record published (the defaults before
    // the first).
    P Take() const {
        std::array<uint32_t, kWords> words;
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (!(before & 1) && sequence_.load(std::memory_order_relaxed) == before) break;
        }
        P params;
        std::memcpy(static_cast<void*>(&params), words.data(), sizeof(P));
        return params;
    }

private:
    static constexpr size_t kWords = (sizeof(P) + 3) / 4;

    void Store(const P& params) {
        std::array<uint32_t, kWords> words{};
        std::memcpy(words.data(), &params, sizeof(P));
        for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    }

    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint8_t> on_{0};
    std::atomic<uint32_t> words_[kWords];
};

// One mailbox per module type that runs under the contract.
struct ModuleParamsBoxes {
    ParamsMailbox<MonoDownmixSettings> mono_downmix;
    ParamsMailbox<SimpleClipperSettings> simple_clipper;
    ParamsMailbox<DcRemoverSettings> dc_remover;
    ParamsMailbox<StreamDeemphasisSettings> stream_deemphasis;
    ParamsMailbox<BassProtectionParams> bass_protection;
};

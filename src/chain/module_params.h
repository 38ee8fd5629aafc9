// The settings records of the modules that run under the module contract
// (dsp/core/module.h), on their way from the control side to the blocks.
//
// A row's derivation builds the module's Params from the settings record and
// stages it with its switch (StagedSwitches::SetParams, chain/derive.h); the
// commit publishes both in the context's mailbox, and the module's stage takes
// a copy at the start of each block (chain/module_stage.h). One writer (the
// control side), any number of readers (the processing threads): a reader
// never sees half of one record and half of the next, and never waits for
// the writer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define KV_CONTRACT_SETTINGS_HEADERS
#include "chain/contract_modules.def"
#undef KV_CONTRACT_SETTINGS_HEADERS

template <class P>
class ParamsMailbox {
    static_assert(std::is_trivially_copyable_v<P>, "a module's Params is a plain record");

public:
    ParamsMailbox() { Store(0, P{}); }

    // Control side: the switch and the record, published together. The
    // record goes into the copy that readers are not reading, which then
    // becomes the current one.
    void Publish(uint8_t on, const P& params) {
        const uint32_t version = version_.load(std::memory_order_relaxed);
        // A reader that sees any word of this write also sees the version
        // that made the other copy current, and so reads again.
        std::atomic_thread_fence(std::memory_order_release);
        on_.store(on, std::memory_order_relaxed);
        Store((version + 1) & 1u, params);
        version_.store(version + 1, std::memory_order_release);
    }

    // Block side: the stage's switch (bit 0).
    uint8_t On() const { return on_.load(std::memory_order_relaxed); }

    // Block side: a copy of the last record published (the defaults before
    // the first). The reader never waits for a write under way: that write
    // fills the other copy. (A writer can lose its processor in the middle
    // of a write, even to this very reader: the processing threads run at a
    // real-time priority above the control side's, and on few processors
    // they may hold them all.) It reads again only when a publication
    // ended while it read (the next one may then be filling the copy it
    // read).
    P Take() const {
        std::array<uint32_t, kWords> words;
        for (;;) {
            const uint32_t before = version_.load(std::memory_order_acquire);
            const uint32_t current = before & 1u;
            for (size_t i = 0; i < kWords; ++i) words[i] = words_[current][i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version_.load(std::memory_order_relaxed) == before) break;
        }
        P params;
        std::memcpy(static_cast<void*>(&params), words.data(), sizeof(P));
        return params;
    }

private:
    static constexpr size_t kWords = (sizeof(P) + 3) / 4;

    void Store(uint32_t copy, const P& params) {
        std::array<uint32_t, kWords> words{};
        std::memcpy(words.data(), &params, sizeof(P));
        for (size_t i = 0; i < kWords; ++i) words_[copy][i].store(words[i], std::memory_order_relaxed);
    }

    std::atomic<uint32_t> version_{0};
    std::atomic<uint8_t> on_{0};
    std::atomic<uint32_t> words_[2][kWords];
};

// The mailbox of a Params record too big for the staging area and for a copy
// on the stack (a multiband compressor's, with its band records): the same
// two copies and the same guarantees as ParamsMailbox, but the control side
// builds the record in a draft of the mailbox's own, and a block takes the
// current copy into a record it gives.
template <class P>
class LargeParamsMailbox {
    static_assert(std::is_trivially_copyable_v<P>, "a module's Params is a plain record");

public:
    LargeParamsMailbox() { Store(0); }

    // Control side: the record of the next publication, built in place.
    P& Draft() { return draft_; }
    // Control side: the switch and the draft, published together; the draft
    // goes into the copy that readers are not reading, which then becomes
    // the current one.
    void PublishDraft(uint8_t on) {
        const uint32_t version = version_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        on_.store(on, std::memory_order_relaxed);
        Store((version + 1) & 1u);
        version_.store(version + 1, std::memory_order_release);
    }

    // Block side: the stage's switch (bit 0).
    uint8_t On() const { return on_.load(std::memory_order_relaxed); }

    // Block side: the last record published (the defaults before the first)
    // into `out`. It never waits for a write under way, and reads again only
    // when a publication ended while it read (see ParamsMailbox::Take).
    void TakeInto(P& out) const {
        auto* bytes = reinterpret_cast<unsigned char*>(&out);
        for (;;) {
            const uint32_t before = version_.load(std::memory_order_acquire);
            const auto& words = words_[before & 1u];
            for (size_t i = 0; i < kWords; ++i) {
                const uint64_t w = words[i].load(std::memory_order_relaxed);
                std::memcpy(bytes + 8 * i, &w, i + 1 < kWords ? 8 : sizeof(P) - 8 * i);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version_.load(std::memory_order_relaxed) == before) return;
        }
    }

private:
    static constexpr size_t kWords = (sizeof(P) + 7) / 8;

    void Store(uint32_t copy) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&draft_);
        for (size_t i = 0; i < kWords; ++i) {
            uint64_t w = 0;
            std::memcpy(&w, bytes + 8 * i, i + 1 < kWords ? 8 : sizeof(P) - 8 * i);
            words_[copy][i].store(w, std::memory_order_relaxed);
        }
    }

    P draft_{};
    std::atomic<uint32_t> version_{0};
    std::atomic<uint8_t> on_{0};
    std::atomic<uint64_t> words_[2][kWords];
};

// The mailboxes of the modules under the contract (chain/contract_modules.def):
// one per row that runs alone in its stage, and those of the modules that
// stage bodies written by hand run.
struct ModuleParamsBoxes {
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) ParamsMailbox<Params> box;
#define KV_PARAMS_BOX(Params, box) ParamsMailbox<Params> box;
#define KV_LARGE_PARAMS_BOX(Params, box) LargeParamsMailbox<Params> box;
#include "chain/contract_modules.def"
};

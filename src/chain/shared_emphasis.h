// The emphasis filters that every processing thread shares (the context's
// fm_emphasis, late_emphasis and wide_emphasis) and the emphasis records the
// threads' own path and output filters read, kept in two banks.
//
// A block never designs a shared filter: its response is designed into the
// bank that no block reads, when one of its inputs changed (the FM and output
// emphasis time constants, the emphasis-output block switches that put the
// output side on the FM time constant, the de-emphasis phase switch, the
// block's rate and FFT size), and then published. The control side asks for that with every
// block set-up (ParSet::UpdateChainSwitches); the main chain asks again at the
// start of a block, before any stage, which designs only when the published
// bank does not hold the block's inputs (a new block framing, or a context
// run without a control side). Each block pins the published bank for its whole run (Chain_HQ) and
// reads only that bank's filters and records; a bank is rewritten only while
// no block has it pinned, so a settings change that comes while a slow block
// still reads the spare bank waits for the next request (a new rate or FFT
// size waits in Pin until that block is done).
//
// Pinning: the block reads the generation, stores the bank in its pin slot
// and reads the generation again (retrying until both agree); the designer
// looks at every pin slot before it writes the spare bank. Sequentially
// consistent order on both sides keeps a block from pinning a bank that is
// being written.
#pragma once

#include <atomic>
#include <cstdint>

#include "chain/chain_context.h"
#include "dsp/filters/emphasis_filter.h"

class ProcessingChain;

class SharedEmphasis {
public:
    static constexpr int32_t kBanks = 2;
    static constexpr int32_t kFm = 4;    // fm_emphasis: LP2 ETC, BS.412 entry, controller de/pre
    static constexpr int32_t kLate = 3;  // late_emphasis: ES slope, C/L first, C/L second
    static constexpr int32_t kWide = 2;  // wide_emphasis: END's two wide output filters

    // The inputs of one bank's designs.
    struct Key {
        int32_t fm_time = -1;          // emphasis of the FM pre-emphasis record
        int32_t output_time = -1;      // emphasis of the output emphasis record (the FM one
                                       // with an emphasis-output block switch set)
        int32_t main_time = -1;        // emphasis of the main record (the FM one without it)
        uint8_t min_phase = 0;         // the output's de-emphasis has the network's phase
        float rate = 0.0f;
        int32_t log2_size = 0;
        bool operator==(const Key&) const = default;
    };

    // One bank: its filters are members of the context (bank 0 the rows
    // fm_emphasis, late_emphasis, wide_emphasis; bank 1 their `_next` rows),
    // looked up at every use so that a member left out is skipped.
    struct Bank {
        // Copies of the records, taken when the bank was designed: the
        // threads' own filters read these instead of the live records.
        EmphasisSettings* fm_record = nullptr;
        EmphasisSettings* output_record = nullptr;
        EmphasisSettings* main_record = nullptr;
        Key key;
        bool valid = false;            // designed for `key`
    };

    SharedEmphasis();
    ~SharedEmphasis();
    SharedEmphasis(const SharedEmphasis&) = delete;
    SharedEmphasis& operator=(const SharedEmphasis&) = delete;

    bool Ready() const;

    // Results of Update.
    static constexpr int32_t kCurrent = 0;   // the published bank already holds these inputs
    static constexpr int32_t kDesigned = 1;  // the spare bank was (re)designed and published
    static constexpr int32_t kDeferred = -1; // a block still reads the spare bank, or another
                                             // caller is designing: asked again later
    static constexpr int32_t kNoInputs = -2; // no settings record, or no block geometry yet

    // Designs for the block geometry of the last block (control side).
    int32_t Update(ChainContext* context);
    // Designs for `rate` and 2^log2_size.
    int32_t Update(ChainContext* context, float rate, int32_t log2_size);

    // Block side: pins the published bank for the chain of thread `slot`
    // (after designing for the block's geometry when nothing did yet) and
    // unpins it. At a new rate or size, Pin waits until no other block reads
    // the spare bank and designs it. Pin returns the bank, or null when no
    // design for the block's rate and size can be made (inputs out of range,
    // a filter refused it): the shared emphasis passes are then skipped.
    const Bank* Pin(ChainContext* context, int32_t slot, float rate, int32_t log2_size);
    void Unpin(int32_t slot);
    // The bank the chain of `slot` pinned for its block (null: none).
    const Bank* Pinned(int32_t slot) const;
    int32_t PinnedIndex(int32_t slot) const;  // -1: none

    // Diagnostics.
    int32_t published() const { return static_cast<int32_t>(generation_.load() & 1); }
    const Bank& bank(int32_t index) const { return banks_[index & 1]; }
    // A filter of a bank (null when the member is not built).
    static EmphasisFilter* FmFilter(const ChainContext* context, int32_t bank, int32_t i) {
        return FmFilters(context, bank)[i];
    }
    uint32_t designs() const { return designs_.load(std::memory_order_relaxed); }
    uint32_t deferrals() const { return deferrals_.load(std::memory_order_relaxed); }

private:
    Bank banks_[kBanks];
    std::atomic<uint32_t> generation_{0};           // bank in use = generation & 1
    std::atomic<int32_t> pins_[kChainSlotCount];    // bank pinned by each thread slot, -1: none
    std::atomic<uint8_t> designing_{0};
    std::atomic<float> block_rate_{0.0f};           // geometry of the last block
    std::atomic<int32_t> block_log2_{0};
    std::atomic<uint32_t> designs_{0};
    std::atomic<uint32_t> deferrals_{0};

    static EmphasisFilter* const* FmFilters(const ChainContext* context, int32_t bank);
    static EmphasisFilter* const* LateFilters(const ChainContext* context, int32_t bank);
    static EmphasisFilterWide* const* WideFilters(const ChainContext* context, int32_t bank);

    Key Inputs(const ChainContext* context, float rate, int32_t log2_size) const;
    // Pins the published bank for `slot` and returns its index.
    int32_t PinPublished(int32_t slot);
    bool Design(ChainContext* context, Bank& bank, const Key& key);
};

// The shared filters as a block reads them: from the bank that the block's
// chain pinned; null when there is none (or the member is not built).
EmphasisFilter* shared_fm_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i);
EmphasisFilter* shared_late_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i);
EmphasisFilterWide* shared_wide_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i);

// Scope guard of Chain_HQ: pins the published bank for the block and unpins
// it when the block leaves the chain (also through an exception). Points the
// chain's own path and output filters at the pinned bank's records.
class SharedEmphasisPin {
public:
    SharedEmphasisPin(ChainContext* context, ProcessingChain* chain);
    ~SharedEmphasisPin();
    SharedEmphasisPin(const SharedEmphasisPin&) = delete;
    SharedEmphasisPin& operator=(const SharedEmphasisPin&) = delete;

private:
    SharedEmphasis* shared_ = nullptr;
    int32_t slot_ = -1;
};

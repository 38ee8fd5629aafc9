// The shared emphasis banks (see shared_emphasis.h).
#include "chain/shared_emphasis.h"

#include <atomic>
#include <thread>

#include "chain/processing_chain.h"
#include "chain/record_parts.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/filters/emphasis_settings.h"

namespace {

// A field of a record that the control side writes while blocks run.
template <class T>
T read_field(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

EmphasisSettings* new_record() {
    EmphasisSettings* record = new EmphasisSettings();  // null on failure (aligned allocator)
    if (record) record->SetDefaults();
    return record;
}

// The record copy a bank keeps: the time constant of the live record. The
// equaliser curve is not carried (the chain's emphasis records have it off).
void take_time(EmphasisSettings* copy, int32_t emphasis) {
    copy->emphasis = emphasis;
    copy->curve_on = 0;
}

// Designs one filter of a bank on its record copy; false when refused.
bool design(EmphasisFilterDesign* f, EmphasisSettings* record, const SharedEmphasis::Key& key, uint8_t min_phase) {
    if (!f) return true;  // a member left out is skipped
    f->settings = record;
    f->rate = key.rate;
    f->SetFftSize(key.log2_size);
    f->min_phase = min_phase;
    return f->Process(nullptr) >= 0;
}

// With an emphasis-output switch set, the output-side filters take the time
// constant of the FM filters (LP2 ETC's): the output record is not read then.
bool output_takes_fm_time(const BlockSwitches& switches) {
    return ((switches.emphasis_output[0] | switches.emphasis_output[1]) & 1) != 0;
}

}  // namespace

SharedEmphasis::SharedEmphasis() {
    for (auto& pin : pins_) pin.store(-1, std::memory_order_relaxed);
    for (Bank& bank : banks_) {
        bank.fm_record = new_record();
        bank.output_record = new_record();
        bank.main_record = new_record();
    }
}

SharedEmphasis::~SharedEmphasis() {
    for (Bank& bank : banks_) {
        delete bank.fm_record;
        delete bank.output_record;
        delete bank.main_record;
    }
}

bool SharedEmphasis::Ready() const {
    for (const Bank& bank : banks_)
        if (!bank.fm_record || !bank.output_record || !bank.main_record) return false;
    return true;
}

EmphasisFilter* const* SharedEmphasis::FmFilters(const ChainContext* context, int32_t bank) {
    return bank == 0 ? context->fm_emphasis : context->fm_emphasis_next;
}
EmphasisFilter* const* SharedEmphasis::LateFilters(const ChainContext* context, int32_t bank) {
    return bank == 0 ? context->late_emphasis : context->late_emphasis_next;
}
EmphasisFilterWide* const* SharedEmphasis::WideFilters(const ChainContext* context, int32_t bank) {
    return bank == 0 ? context->wide_emphasis : context->wide_emphasis_next;
}

SharedEmphasis::Key SharedEmphasis::Inputs(const ChainContext* context, float rate, int32_t log2_size) const {
    Key key;
    const DspSettings* s = context->settings;
    key.fm_time = read_field(record_parts::fm_preemphasis(*s).emphasis);
    key.output_time = output_takes_fm_time(context->switch_record.Load())
                          ? key.fm_time
                          : read_field(record_parts::output_emphasis(*s).emphasis);
    key.main_time = context->main_emphasis ? read_field(context->main_emphasis->emphasis) : key.fm_time;
    key.min_phase = context->stage_switches.min_phase_deemphasis.load(std::memory_order_relaxed) & 1;
    key.rate = rate;
    key.log2_size = log2_size;
    return key;
}

bool SharedEmphasis::Design(ChainContext* context, Bank& bank, const Key& key) {
    const int32_t index = static_cast<int32_t>(&bank - banks_);
    take_time(bank.fm_record, key.fm_time);
    take_time(bank.output_record, key.output_time);
    take_time(bank.main_record, key.main_time);
    bool ok = true;
    // fm_emphasis works on the FM record; late and wide on the output record.
    // The first C/L filter and the first wide filter take the output back
    // down to flat: they carry the network's phase when it is asked for.
    EmphasisFilter* const* fm = FmFilters(context, index);
    for (int32_t i = 0; i < kFm; i++) ok &= design(fm[i], bank.fm_record, key, 0);
    EmphasisFilter* const* late = LateFilters(context, index);
    for (int32_t i = 0; i < kLate; i++) ok &= design(late[i], bank.output_record, key, i == 1 ? key.min_phase : 0);
    EmphasisFilterWide* const* wide = WideFilters(context, index);
    for (int32_t i = 0; i < kWide; i++) ok &= design(wide[i], bank.output_record, key, i == 0 ? key.min_phase : 0);
    bank.key = key;
    bank.valid = ok;
    designs_.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

int32_t SharedEmphasis::Update(ChainContext* context) {
    const int32_t log2_size = block_log2_.load(std::memory_order_acquire);
    const float rate = block_rate_.load(std::memory_order_acquire);
    if (log2_size <= 0) return kNoInputs;
    return Update(context, rate, log2_size);
}

int32_t SharedEmphasis::Update(ChainContext* context, float rate, int32_t log2_size) {
    if (!context || !context->settings || !Ready() || !(rate > 0.0f) || log2_size < 1 ||
        log2_size > EmphasisFilterDesign::kMaxLog2Size)
        return kNoInputs;
    // One designer at a time; the acquire here sees every write of the last one.
    if (designing_.exchange(1, std::memory_order_acquire)) {
        deferrals_.fetch_add(1, std::memory_order_relaxed);
        return kDeferred;
    }
    int32_t result = kCurrent;
    const Key key = Inputs(context, rate, log2_size);
    const uint32_t generation = generation_.load(std::memory_order_seq_cst);
    const Bank& current = banks_[generation & 1];
    if (!current.valid || !(current.key == key)) {
        const int32_t spare = static_cast<int32_t>((generation + 1) & 1);
        bool pinned = false;
        for (const auto& pin : pins_) pinned |= pin.load(std::memory_order_seq_cst) == spare;
        if (pinned) {
            deferrals_.fetch_add(1, std::memory_order_relaxed);
            result = kDeferred;
        } else {
            Bank& bank = banks_[spare];
            // A spare bank that already holds these inputs (a change taken
            // back) is published again as it is.
            if (!bank.valid || !(bank.key == key)) Design(context, bank, key);
            generation_.store(generation + 1, std::memory_order_seq_cst);
            result = kDesigned;
        }
    }
    designing_.store(0, std::memory_order_release);
    return result;
}

const SharedEmphasis::Bank* SharedEmphasis::Pin(ChainContext* context, int32_t slot, float rate,
                                                int32_t log2_size) {
    if (slot < 0 || slot >= kChainSlotCount) return nullptr;
    block_rate_.store(rate, std::memory_order_release);
    block_log2_.store(log2_size, std::memory_order_release);
    // The control side has normally designed for these inputs already; a
    // context without one (or a new block geometry) is designed here, before
    // the block reads anything. The published bank's key is read only while
    // it is pinned: an unpinned bank may be the spare that a designer rewrites.
    int32_t index = PinPublished(slot);
    if (context && context->settings) {
        const Bank* pinned = &banks_[index];
        if (!pinned->valid || !(pinned->key == Inputs(context, rate, log2_size))) {
            pins_[slot].store(-1, std::memory_order_seq_cst);
            int32_t result = Update(context, rate, log2_size);
            index = PinPublished(slot);
            pinned = &banks_[index];
            // A new rate or FFT size must not cost the block its shared
            // emphasis: while the spare bank is still read by another block
            // (or another caller designs), wait with nothing pinned and ask
            // again. A block holds its pin only until its own block ends and
            // never waits for a later block, so the holder gets through. A
            // change of the settings alone does not wait: the published bank
            // fits the block, and the next request takes the change.
            while (result == kDeferred && (!pinned->valid || pinned->key.rate != rate ||
                                           pinned->key.log2_size != log2_size)) {
                pins_[slot].store(-1, std::memory_order_seq_cst);
                std::this_thread::yield();
                result = Update(context, rate, log2_size);
                index = PinPublished(slot);
                pinned = &banks_[index];
            }
        }
    }
    const Bank& bank = banks_[index];
    if (!bank.valid || bank.key.rate != rate || bank.key.log2_size != log2_size) {
        pins_[slot].store(-1, std::memory_order_release);
        return nullptr;
    }
    return &bank;
}

int32_t SharedEmphasis::PinPublished(int32_t slot) {
    // Pin, then check that the bank is still the published one: a designer
    // that looked at the pins before this store found the bank published and
    // left it alone; one that looks after it sees the pin.
    uint32_t generation = generation_.load(std::memory_order_seq_cst);
    for (;;) {
        pins_[slot].store(static_cast<int32_t>(generation & 1), std::memory_order_seq_cst);
        const uint32_t again = generation_.load(std::memory_order_seq_cst);
        if (again == generation) return static_cast<int32_t>(generation & 1);
        generation = again;
    }
}

void SharedEmphasis::Unpin(int32_t slot) {
    if (slot >= 0 && slot < kChainSlotCount) pins_[slot].store(-1, std::memory_order_seq_cst);
}

int32_t SharedEmphasis::PinnedIndex(int32_t slot) const {
    if (slot < 0 || slot >= kChainSlotCount) return -1;
    return pins_[slot].load(std::memory_order_relaxed);  // written by the slot's own thread
}

const SharedEmphasis::Bank* SharedEmphasis::Pinned(int32_t slot) const {
    const int32_t bank = PinnedIndex(slot);
    return bank < 0 ? nullptr : &banks_[bank];
}

// ---- the block's view ----

namespace {

int32_t pinned_bank(const ChainContext* context, const ProcessingChain* chain) {
    if (!context || !chain || !context->shared_emphasis) return -1;
    return context->shared_emphasis->PinnedIndex(chain->index);
}

}  // namespace

EmphasisFilter* shared_fm_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i) {
    const int32_t bank = pinned_bank(context, chain);
    if (bank < 0 || i < 0 || i >= SharedEmphasis::kFm) return nullptr;
    return (bank == 0 ? context->fm_emphasis : context->fm_emphasis_next)[i];
}

EmphasisFilter* shared_late_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i) {
    const int32_t bank = pinned_bank(context, chain);
    if (bank < 0 || i < 0 || i >= SharedEmphasis::kLate) return nullptr;
    return (bank == 0 ? context->late_emphasis : context->late_emphasis_next)[i];
}

EmphasisFilterWide* shared_wide_emphasis(const ChainContext* context, const ProcessingChain* chain, int32_t i) {
    const int32_t bank = pinned_bank(context, chain);
    if (bank < 0 || i < 0 || i >= SharedEmphasis::kWide) return nullptr;
    return (bank == 0 ? context->wide_emphasis : context->wide_emphasis_next)[i];
}

// ---- the pin of a block ----

SharedEmphasisPin::SharedEmphasisPin(ChainContext* context, ProcessingChain* chain) {
    if (!context || !chain || !context->shared_emphasis || !chain->descriptor) return;
    shared_ = context->shared_emphasis;
    slot_ = chain->index;
    const SharedEmphasis::Bank* bank =
        shared_->Pin(context, slot_, chain->descriptor->rate, chain->descriptor->log2_size);
    // The chain's own filters read the records of the pinned bank (the live
    // records change while blocks run); without a bank, the live records.
    EmphasisSettings* path_record = nullptr;
    EmphasisSettings* output_record = nullptr;
    if (bank) {
        path_record = context->main_emphasis ? bank->main_record : bank->fm_record;
        output_record = bank->output_record;
    } else if (context->settings) {
        path_record = context->main_emphasis ? context->main_emphasis : &record_parts::fm_preemphasis(*context->settings);
        output_record = output_takes_fm_time(chain->switches) ? &record_parts::fm_preemphasis(*context->settings)
                                                              : &record_parts::output_emphasis(*context->settings);
    } else {
        return;
    }
    if (chain->pre_emphasis) chain->pre_emphasis->settings = path_record;
    if (chain->de_emphasis) chain->de_emphasis->settings = path_record;
    if (chain->emphasis_e) chain->emphasis_e->settings = output_record;
    if (chain->emphasis_f) chain->emphasis_f->settings = output_record;
}

SharedEmphasisPin::~SharedEmphasisPin() {
    if (shared_) shared_->Unpin(slot_);
}

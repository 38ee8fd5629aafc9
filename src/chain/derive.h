// The derivation of the chain's switches from the settings record.
//
// Every block set-up the control side (ParSet::UpdateChainSwitches) derives
// the stage switches, the block switches and a few record values from the
// settings record that the pages' store pass writes. Each stage row of the
// stage tables carries the derivation of its own switches (StageRow::derive,
// written next to the stage's body and switch); what is not one stage's switch
// (bypass, hear, band edges, effect slots, emphasis time, BS.412 derived
// levels, highpass set-up, pre-amplifier) is a named step of kDeriveSteps.
// run_derivation walks both in a fixed order:
//
//   kDeriveStepsFirst, then the front and main stage rows in chain order,
//   then kDeriveStepsLast
//
// so that a row may read what an earlier row staged (w.Get) and every row may
// read the band edges.
//
// A derivation only stages: switch bytes go into StagedSwitches, record values
// into DerivedValues, block switches into the copy being built. The caller
// commits them once it knows the record was not written meanwhile (the store
// sequence check), and else drops them.
//
// Each entry declares the settings it reads (`reads`: "P.group.field" for the
// page fields, "S.path" for the module records, as the pages' bound-field
// column spells them without indices), so that a test can tell which bound
// fields reach the processing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "chain/bandpass_settings.h"
#include "dsp/filters/band_engine_state.h"
#include "dsp/filters/response_curve.h"
#include "modules/dynamics/bs412_settings.h"
#include "runtime/assert_handler.h"

struct BlockSwitches;
struct ChainContext;
template <class P>
class ParamsMailbox;
template <class P>
class LargeParamsMailbox;
struct DspSettings;
struct ModuleParamsBoxes;
struct ProcessingFields;
struct StageSwitches;

// Relaxed atomic read of one settings field: the store pass of the pages
// writes them through relaxed atomic stores while blocks run.
template <class T>
T rd(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// Relaxed atomic read of a whole plain record, word by word, for a record
// whose fields a derivation takes as they are.
template <class T>
T rd_record(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>, "a plain record");
    T out;
    auto* to = reinterpret_cast<unsigned char*>(&out);
    auto* from = reinterpret_cast<unsigned char*>(const_cast<T*>(&record));
    size_t k = 0;
    if constexpr (alignof(T) >= alignof(uint32_t)) {
        for (; k + 4 <= sizeof(T); k += 4) {
            const uint32_t word =
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(from + k)).load(std::memory_order_relaxed);
            std::memcpy(to + k, &word, 4);
        }
    }
    for (; k < sizeof(T); ++k) to[k] = std::atomic_ref<unsigned char>(from[k]).load(std::memory_order_relaxed);
    return out;
}

// The order the IIR highpasses run at for the page's order setting: even,
// 2 to 8.
inline int32_t iir_highpass_order(int32_t setting) { return std::clamp(setting - setting % 2, 2, 8); }

// The fields of a band-engine record that every module built on it reads (the
// noise gate, the multiband limiter): the switch, the difference listen, each
// slot's ceiling, speeds, clip position, frequency and equaliser position, the
// equaliser's two switches and the limiter share, each read once into `out`.
template <int32_t Slots>
void read_band_limiter_core(const BandLimiterRecord<Slots>& s, BandLimiterRecord<Slots>& out) {
    out.enabled = rd(s.enabled);
    out.difference = rd(s.difference);
    for (int32_t k = 0; k < Slots; ++k) {
        out.ceiling[k] = rd(s.ceiling[k]);
        out.upspeed[k] = rd(s.upspeed[k]);
        out.downspeed[k] = rd(s.downspeed[k]);
        out.clip[k] = rd(s.clip[k]);
        out.frequency[k] = rd(s.frequency[k]);
        out.equalize[k] = rd(s.equalize[k]);
    }
    out.equalizer_on = rd(s.equalizer_on);
    out.equalizer_before = rd(s.equalizer_before);
    out.limiter_share = rd(s.limiter_share);
}

// The switch writes of one derivation, held back until the derivation is
// known to have read one consistent state of the settings record. Reads of a
// switch written earlier in the same derivation see the staged value.
class StagedSwitches {
public:
    template <class T, class V>
    void Set(std::atomic<T>& target, V v) {
        Slot<T>* slot = Find(target);
        if (!slot) slot = Add<T>(&target);
        if (slot) slot->value = static_cast<T>(v);
    }
    template <class T>
    T Get(std::atomic<T>& target) {
        Slot<T>* slot = Find(target);
        return slot ? slot->value : target.load(std::memory_order_relaxed);
    }
    // A module's switch and Params record (chain/module_params.h), published
    // together at the commit.
    template <class P>
    void SetParams(ParamsMailbox<P>& box, uint8_t on, const P& params) {
        static_assert(sizeof(P) <= kParamsBytes, "a Params record larger than the staging area");
        StagedParams* slot = nullptr;
        for (int32_t k = 0; k < params_n_ && !slot; ++k)
            if (params_[k].box == &box) slot = &params_[k];
        if (!slot) {
            // Sized for every module under the contract.
            const size_t offset = (params_used_ + 7) & ~size_t{7};
            if (params_n_ >= kParamsSlots || offset + sizeof(P) > kParamsBytes) {
                // A record left out would leave its module on its last
                // settings: the area is sized for every mailbox, so this is
                // a fault of the build, reported rather than dropped quietly.
                params_overflow_ = true;
                assert_failed("StagedSwitches: the staged Params records do not fit the staging area");
                return;
            }
            slot = &params_[params_n_++];
            slot->offset = offset;
            params_used_ = offset + sizeof(P);
        }
        slot->box = &box;
        slot->on = on;
        slot->publish = [](void* target, uint8_t switch_byte, const void* bytes) {
            P record;
            std::memcpy(static_cast<void*>(&record), bytes, sizeof(P));
            static_cast<ParamsMailbox<P>*>(target)->Publish(switch_byte, record);
        };
        std::memcpy(params_bytes_ + slot->offset, &params, sizeof(P));
    }
    // A module's switch and a Params record too big to stage
    // (LargeParamsMailbox): at the commit, Fill(source, draft) builds the
    // record in the mailbox's draft and the mailbox publishes it with the
    // switch. The commit runs while no store pass writes the record.
    template <auto Fill, class P, class Source>
    void SetLargeParams(LargeParamsMailbox<P>& box, uint8_t on, const Source& source) {
        StagedLarge* slot = nullptr;
        for (int32_t k = 0; k < large_n_ && !slot; ++k)
            if (large_[k].box == &box) slot = &large_[k];
        if (!slot) {
            if (large_n_ >= kLargeSlots) {
                params_overflow_ = true;
                assert_failed("StagedSwitches: more large Params records than slots");
                return;
            }
            slot = &large_[large_n_++];
        }
        slot->box = &box;
        slot->source = &source;
        slot->on = on;
        slot->publish = [](void* target, uint8_t switch_byte, const void* from) {
            auto* mailbox = static_cast<LargeParamsMailbox<P>*>(target);
            Fill(*static_cast<const Source*>(from), mailbox->Draft());
            mailbox->PublishDraft(switch_byte);
        };
    }
    // Whether a Params record did not fit (see SetParams).
    bool params_overflowed() const { return params_overflow_; }
    void Commit() {
        for (int32_t k = 0; k < bytes_n_; ++k) bytes_[k].target->store(bytes_[k].value, std::memory_order_relaxed);
        for (int32_t k = 0; k < ints_n_; ++k) ints_[k].target->store(ints_[k].value, std::memory_order_relaxed);
        for (int32_t k = 0; k < floats_n_; ++k) floats_[k].target->store(floats_[k].value, std::memory_order_relaxed);
        for (int32_t k = 0; k < params_n_; ++k)
            params_[k].publish(params_[k].box, params_[k].on, params_bytes_ + params_[k].offset);
        for (int32_t k = 0; k < large_n_; ++k) large_[k].publish(large_[k].box, large_[k].on, large_[k].source);
    }

private:
    static constexpr int32_t kParamsSlots = 64;
    static constexpr size_t kParamsBytes = 16384;  // the staged records, one after the other
    struct StagedParams {
        void* box;
        void (*publish)(void* box, uint8_t on, const void* bytes);
        uint8_t on;
        size_t offset;  // of the record in params_bytes_
    };
    StagedParams params_[kParamsSlots];
    static constexpr int32_t kLargeSlots = 16;  // sized for every large mailbox (chain/contract_modules.def)
    struct StagedLarge {
        void* box;
        const void* source;
        void (*publish)(void* box, uint8_t on, const void* source);
        uint8_t on;
    };
    StagedLarge large_[kLargeSlots];
    int32_t large_n_ = 0;
    int32_t params_n_ = 0;
    size_t params_used_ = 0;
    bool params_overflow_ = false;
    alignas(8) unsigned char params_bytes_[kParamsBytes];

    template <class T>
    struct Slot {
        std::atomic<T>* target;
        T value;
    };
    // Each type's slots keep the order of their first Set (Commit writes in
    // that order); an open-addressing index over the targets finds a slot in
    // a step or two, where a scan of the slots made every Set of a
    // derivation of some hundred switches cost a pass over all staged so far.
    static constexpr int32_t kSlots = 128;
    static constexpr int32_t kIndexBits = 8;  // twice the slots: short probe runs
    static constexpr int32_t kIndexSize = 1 << kIndexBits;
    static uint32_t Home(const void* target) {
        const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target));
        return static_cast<uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits));
    }
    template <class T>
    struct TypeTable {
        Slot<T>* slots;
        int32_t* count;
        uint8_t* index;  // slot number + 1, 0 for a free place
        // The index place of `target`: the one naming its slot, or the free
        // place where it goes.
        uint8_t* Place(const std::atomic<T>* target) const {
            for (uint32_t h = Home(target);; h = (h + 1) & (kIndexSize - 1))
                if (index[h] == 0 || slots[index[h] - 1].target == target) return &index[h];
        }
    };
    template <class T>
    Slot<T>* Find(std::atomic<T>& target) {
        const TypeTable<T> t = Table<T>();
        const uint8_t at = *t.Place(&target);
        return at ? &t.slots[at - 1] : nullptr;
    }
    template <class T>
    Slot<T>* Add(std::atomic<T>* target) {
        const TypeTable<T> t = Table<T>();
        if (*t.count >= kSlots) return nullptr;  // table sized for every switch of the derivation
        *t.Place(target) = static_cast<uint8_t>(*t.count + 1);
        t.slots[*t.count] = Slot<T>{target, T{}};
        return &t.slots[(*t.count)++];
    }
    template <class T>
    TypeTable<T> Table() {
        if constexpr (std::is_same_v<T, uint8_t>) return {bytes_, &bytes_n_, index_[0]};
        else if constexpr (std::is_same_v<T, int32_t>) return {ints_, &ints_n_, index_[1]};
        else return {floats_, &floats_n_, index_[2]};
    }
    Slot<uint8_t> bytes_[kSlots];
    Slot<int32_t> ints_[kSlots];
    Slot<float> floats_[kSlots];
    int32_t bytes_n_ = 0, ints_n_ = 0, floats_n_ = 0;
    uint8_t index_[3][kIndexSize] = {};
};

// What the derivation takes from the parameter set (the control side's own
// values, not part of the settings record).
struct DeriveInputs {
    int32_t block_size_exponent = 12;  // the block size setting (log2 of the FFT size)
    float base_rate = 44100.0f;        // the rate the block FFT runs at
    uint8_t multicore_active = 0;      // the committed multi-core level
    int32_t thread_count = 0;          // processing threads that run blocks
    int32_t cpu_limit_level = 0;       // the "Limit CPU" level
    // The output has faded over to the unprocessed programme, so a requested
    // Bypass may reach the chain (the engine's cross-fade holds it off until
    // then: a block bypassed earlier would cut the fade short).
    uint8_t bypass_allowed = 1;
};

// The band edges of the chain for one block: the bandpass page's highpass and
// low-pass, and the FM or AM transmitter's low-pass.
struct ChainBandEdges {
    BandpassSettings record;
    uint8_t upper_switch = 0;     // an upper edge applies (the context's upper-edge switch)
    uint8_t input_lowpass = 0;    // the input band filter (never below 16 kHz) runs too
    uint8_t iir_highpass = 0;     // II's highpass at the lower edge
    uint8_t highpass_on = 0;      // a lower edge is set (band filter B's first switch)
    uint8_t linear_highpass = 0;  // the lower edge goes to band filter B (FFT, phase linear)
};

// The final clipper's composite-clipping and RF-mask values, as the broadcasting
// page holds them (written into the clipper record).
struct ClipperCompositeValues {
    uint8_t mirror_drel = 0;               // "Drel's CPU load trick"
    int32_t drel_strictness = 8;           // its clipping strictness
    int32_t drel_upsampled = 4;            // its upsample quality
    int32_t strictness = 0;                // "Clipping strictness"
    uint8_t clip_demodulated = 0;          // "Clip demodulated peaks"
    float clip_demodulated_level = 1.0f;
    uint8_t low_traditional = 0;           // "Not for low frequencies"
    uint8_t high_traditional = 0;          // "Also for high frequencies"
    uint8_t preclip_x16 = 0;               // "Use oversampling during pre-clipping"
    uint8_t quadrature = 0;                // "Allow L-R asymmetry"
    int32_t quadrature_steps = 0;
    float quadrature_level = 0.0f;
    float mask_move_up = 0.0f;             // RF mask ("Vardekmask") values
    int32_t mask_audio_quality = 3;
    float mask_use_area = 0.9f;
    uint8_t mask_legacy = 0;
    uint8_t mask_strict_filter = 1;
    float mask_sides_level = 40.0f;
    uint8_t mask_improved_gaussian = 0;
};

// The record values of one derivation, written after the store sequence check.
struct DerivedValues {
    ChainBandEdges edges;            // the bandpass record and the edge switches
    int32_t fm_time = 0;             // emphasis time of the FM and output emphasis records (0: 50 us, 1: 75 us)
    Bs412Settings bs412;             // BS.412 with its derived levels
    float highpass_frequency = 0.0f; // the band-pass highpass set-up (frequency and order as one pair)
    int32_t highpass_order = 0;
    CurveParams llb_side_chain;      // the low-level boost's side-chain curve from its parametric values
    CurveParams agc_side_chain;      // the AGC's side-chain curve from its parametric values
    uint8_t agc_curve_on = 0;        // the AGC weighting adds a side-chain curve
    // MB3's two compressors: emphasis time (us; 0: off) and hold frequency
    // (Hz), and the second one's share in the parallel mix.
    float mb_emphasis[2] = {0.0f, 0.0f};
    float mb_emphasis_upto[2] = {0.0f, 0.0f};
    float mb_blend = 0.5f;
    ClipperCompositeValues clipper_composite;  // the clipper record's composite and RF-mask values
};

// What one derive entry works on.
struct DeriveContext {
    const DspSettings& s;           // the settings record (read only, through rd)
    const ProcessingFields& pf;     // its page fields
    StagedSwitches& w;              // the staged switch writes
    StageSwitches& live;            // the switches the stages read (targets of w)
    ChainContext& chain;            // its context-level switches (targets of w)
    BlockSwitches& switches;        // the block switches being built
    const DeriveInputs& in;
    DerivedValues& values;
};

using DeriveFn = void (*)(DeriveContext& d);

// One derivation: a stage row's, or a named step.
struct DeriveEntry {
    const char* name;
    DeriveFn derive;
    std::span<const char* const> reads;  // the settings it reads ("P.x.y", "S.x.y")
};

// The named steps that are not one stage's switches, run before and after
// the stage rows.
extern const std::span<const DeriveEntry* const> kDeriveStepsFirst;
extern const std::span<const DeriveEntry* const> kDeriveStepsLast;

// Runs every derivation (steps first, stage rows, steps last) for one block.
void run_derivation(DeriveContext& d);

// The records of the multiband compressors and of the hand-written stage
// bodies published in their mailboxes from the settings record as the
// derivation publishes them, with the band edges of `bandpass` (null: none)
// and the highpass order the last derivation wrote into the record: for
// blocks run without the control side (tests, benchmarks).
void publish_block_records(const DspSettings& s, const BandpassSettings* bandpass, ModuleParamsBoxes& boxes);

// Writes the record values of a derivation whose reads were consistent, each
// only when it changes: the emphasis time (and brings the context's shared
// emphasis banks up to date with it), BS.412's derived levels, the band edges,
// the highpass order, the band parameters of the low-level boost's side-chain
// curve, the emphasis and blend values of MB3's compressors and the final
// clipper's composite-clipping and RF-mask values.
void write_derived_values(DspSettings& s, ChainContext* context, const DerivedValues& v);

// Relaxed atomic write of one field that blocks read, made only when the
// value changes.
template <class T>
void wr(T& field, T v) {
    if (rd(field) != v) std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

// ---- The named steps, next to the stages they serve ----

// stages_front.cpp
extern const DeriveEntry kDeriveBypass;       // "Bypass" of the configuration page
extern const DeriveEntry kDeriveHear;         // the Hear mode the store pass chose
extern const DeriveEntry kDeriveCpuLimit;     // the "Limit CPU" level
// stages_am.cpp
extern const DeriveEntry kDeriveTransmitterEdges;  // the alternative-edge flags: the outputs the block feeds
// stages_input_stereo.cpp
extern const DeriveEntry kDeriveBandEdges;    // bandpass page and transmitter low-pass
extern const DeriveEntry kDerivePreAmp;       // the Processing page's pre-amplifier
extern const DeriveEntry kDeriveHighpassSetup;  // the band-pass highpass set-up
extern const DeriveEntry kDeriveStereoImages;  // the stereo images' records, after their stages' switches
// stages_eq_effects.cpp
extern const DeriveEntry kDeriveEffectSlots;  // True Bass, Absolute Highs and Highs Exciter slots
// stages_multiband.cpp
extern const DeriveEntry kDeriveBs412Levels;  // BS.412's derived levels
extern const DeriveEntry kDeriveCleanupMethod;  // the clean-up clip's harmonic floor ("Legacy cleanup method")
// stages_output.cpp
extern const DeriveEntry kDeriveEmphasisTime; // the FM and output emphasis time
// derive_composite.cpp
extern const DeriveEntry kDeriveComposite;    // the composite (multiplex) switches of the block
extern const DeriveEntry kDeriveCompositeClip;  // the final clipper's composite, RF-mask and difference-limit values

// Whether the FM transmitter pre-emphasises the programme ("Pre-emphasize"
// with FM enabled): the END source flag and the late emphasis options.
uint8_t fm_emphasis_on(const ProcessingFields& pf);

// The two chain frames of one block: the front repair chain and the main chain.
//
// Both run on a processing thread, on the thread's block buffer (channel c
// starting c x 4,224 floats after channel 0), with the thread's ProcessingChain
// prepared for the block. Each frame walks its stage table
// (chain/stage_table.h): the stages, their checkpoint texts and hand-offs are
// rows there. With bit 0 of the chain pass mode clear (the later passes of the
// loudness mode) the front chain ends after IN and the main chain starts at
// 412-1.
#pragma once

#include <atomic>
#include <cstdint>

#include "chain/chain_context.h"

class ProcessingChain;
struct OutputSideBlock;

// The front repair chain on `block`, in place. `slot` is the processing
// thread's index. Returns at once, storing nothing, when the thread has no
// ProcessingChain.
void Chain_HQ_Front(ChainContext* context, int32_t slot, float* block, std::atomic<const char*>* stage_slot);

// The main chain on `block`, in place. `output2_ready` is cleared at entry;
// END sets a ready flag when it filled the matching buffer (`output_ready` may
// already be set by an earlier stage). Returns at once, touching nothing, when
// the thread has no ProcessingChain.
void Chain_HQ(ChainContext* context, int32_t slot, float* block, float* output, uint8_t* output_ready,
              float* output2, uint8_t* output2_ready, std::atomic<const char*>* stage_slot);

// Where the main chain leaves the block's two output copies (as Chain_HQ
// takes them).
struct ChainOutputs {
    float* output = nullptr;
    uint8_t* output_ready = nullptr;
    float* output2 = nullptr;
    uint8_t* output2_ready = nullptr;
};

// One block down the chain, as a processing thread runs it: the front repair
// chain, the block's multiplex carriers (in block order after the front,
// chain/composite_output.h) and the main chain, on `block` in place. `side`
// names the context, the thread's index and chain and what the carriers
// need.
void Chain_HQ_Block(const OutputSideBlock& side, float* block, const ChainOutputs& outputs,
                    std::atomic<const char*>* stage_slot);

// ---- Decisions of the main chain's entry ----

// Output mode, mode variant, the context's bypass-output byte and END's copy
// flag:
//   bypass flag set, or mode 6               6, variant 2, bypass-output 1, copy 0
//   mode 4 or 5 with the second-output flag   variant 2, bypass-output 1, copy = (mode 5)
//   mode 4 or 5 without it                    variant 1, bypass-output 0, copy = (mode 5)
//   mode 3                                    variant 1, copy = not the copy-inhibit flag
//   any other mode                            variant 1, nothing set
struct OutputPlan {
    int32_t mode = 0;
    int32_t variant = 1;
    uint8_t bypass_output = 0;
    uint8_t end_copy = 0;
};
OutputPlan chain_output_plan(const BlockSwitches& switches);

// The bandpass upper edge f of a block and the flags derived from it. f is the
// record's upper edge when the upper-edge switch is set (else 100,000 Hz);
// then each alternative edge whose block flag and enable byte are set applies
// (variant 2: f = max(f, alternative); variant 1: f = alternative).
struct BandpassEdge {
    float upper = kNoUpperEdge;
    uint8_t edge_source = 0;   // the switch was set or an alternative applied
    uint8_t edge_limit = 0;    // upper < 100,000 Hz
    uint8_t band_flag_1 = 0;   // the record's last flag byte (switch and first flag set)
    uint8_t band_flag_2 = 0;   // its second flag byte (the same, and the edge limit)
    uint8_t band_flag_any = 0;
};
BandpassEdge chain_bandpass_edge(const BlockSwitches& switches, const BandpassSettings* record,
                                 uint8_t upper_edge_switch, int32_t variant);

// The tail-work flag of a block: ICN1 keeps a reference copy of the AGC input
// and ICN2 clips the block against it. Set when the bypass flag is clear and
// a step between ICN1 and ICN2 that also works on the reference copy is
// switched on: the True Bass bands and Sub Bass Boost, the highs exciter, the
// two brightness steps, Bass Boost (either form), Immersive Bass, Absolute
// Highs (`highs_on`: its settings' switches), LP ETC's bandpass filter (the
// edge-source flag with an upper edge below 100,000 Hz) or band filter B.
// `exciter_on`: the highs exciter's switch (its mailbox's).
uint8_t chain_tail_work(const BlockSwitches& switches, const StageSwitches& stage, const BandpassEdge& edge,
                        bool highs_on, bool exciter_on);

// The hear fields as one block reads them.
struct HearRule {
    uint8_t hear = 0;
    int32_t stage = kHearStageDefault;
    bool Allows(int32_t level) const { return !(hear & 1) || stage >= level; }
};

// Whether a step of hear level `level` under `stage_switch` runs for a block.
inline bool chain_step_runs(uint8_t stage_switch, int32_t level, const HearRule& hear,
                            const BlockSwitches& switches) {
    return (stage_switch & 1) && hear.Allows(level) && !(switches.bypass & 1);
}

// ---- END's output hand-over ----

// A wide pass: filter 0 (first wide output filter) or 1 (second) from `src`
// into `dst` (the same buffer for a pass in place), `length` samples of
// `channels` channels 4,224 floats apart.
using WidePassFn = void (*)(void* user, int32_t filter, const float* src, float* dst, int32_t length,
                            int32_t channels);

struct EndHandover {
    int32_t output_mode = 0;
    int32_t variant = 1;
    uint8_t end_copy = 0;
    uint8_t copy_inhibit = 0;
    uint8_t second_copy = 0;
    uint8_t emphasis_output[2] = {0, 0};
    uint8_t cl_second_filter = 0;   // C/L ran its second filter on `output`
    uint8_t output_deemphasised = 0; // C/L's first filter already took `output` back down
    int32_t length = 0;
    int32_t channels = 1;
};

// What the caller finds in `block`, `output` and `output2` and their ready
// flags after the chain, by the copy-inhibit flag, the mode variant, the
// output mode, the second-copy switch and END's copy flag.
void end_output_handover(const EndHandover& plan, float* block, float* output, uint8_t* output_ready,
                         float* output2, uint8_t* output2_ready, WidePassFn pass, void* user);

// ---- State of one chain call: what every stage body works with ----

struct ChainCall {
    ChainCall(ChainContext* context_, int32_t thread_index_, ProcessingChain* chain_, float* block_,
              std::atomic<const char*>* stage_slot_);

    // Stores a checkpoint text (and tells the context's observer).
    void Checkpoint(const char* text) const {
        if (stage_slot) stage_slot->store(text, std::memory_order_release);
        if (context->checkpoint_observer) context->checkpoint_observer(context->checkpoint_user, thread_index, text);
    }

    ChainContext* context;
    int32_t thread_index;
    ProcessingChain* chain;
    float* block;
    std::atomic<const char*>* stage_slot;
    const BlockSwitches& switches;
    HearRule hear;
    int32_t hand_off_slot;      // the block's slot in the hand-off
    int32_t channels;           // 1 or 2
    int32_t length;             // N
    int32_t overlap;
    const float* window;        // the block's analysis window (null: ones)
    uint8_t order = 0;          // channel order flag: which channel a loop takes first

    // Front chain only.
    float* front_set = nullptr;     // the front scratch set, claimed at the entry, given back at the exit
    uint8_t dehum_ran = 0;          // PN ran (the option bytes of DC and DQ)

    // Main chain only.
    float* output = nullptr;
    uint8_t* output_ready = nullptr;
    float* output2 = nullptr;
    uint8_t* output2_ready = nullptr;
    float* chain_set = nullptr;     // the chain scratch set, claimed at entry, given back at END
    OutputPlan plan;
    BandpassEdge edge;
    uint8_t tail_work = 0;
    float input_band_limit = 0.0f;  // the bandpass lower edge when II's highpass ran, else 0.0
    uint8_t cl_second_filter = 0;   // C/L ran its second filter on `output`
    uint8_t cl_first_filter = 0;    // C/L's first filter took `output` back down to flat
    // The emphasis filters' option bytes and levels of this block by role
    // (LP2 ETC sets them up; indices in chain/stages_late.h).
    EmphasisRoleOptions emphasis_roles[9];
    float compensation_gain = 1.0f; // END's second gain; the output stages may set it
    uint8_t two_pass_clip = 0;      // the output stages clipped the block in two passes
    // FC's tracker step for its clip step: whether the tracker ran (the block's
    // snapshot is then captured), the de-esser byte it read (set: no clip
    // pass) and the tracker's level of this block.
    uint8_t tracker_ran = 0;
    uint8_t tracker_hold = 0;
    float tracker_level = 1.0f;
    // The dynamics stages (ND .. AG-C2) and what ICN2 reads.
    float low_frequency = 0.0f;     // L, computed ahead of ND for the chain's multiband compressors
    float* agc_output = nullptr;    // V: the AGC's output set, claimed at AG, the chain set from ICN1 on
    float* reference_set = nullptr; // X: ICN1's reference copy, given back by ICN2
    float reference_gain = 1.0f;    // g: the scale of what the effects between ICN1 and ICN2 add to X
    int32_t icn_level = 0;          // 1 when the block has a reference set
    uint8_t biyf_legacy = 0;        // the True Bass legacy flag read at ICN1
    // Kept from the earlier stages for the bass and highs slots (input_band_limit,
    // reference_set, reference_gain and low_frequency above serve them too).
    float preamp_gain = 1.0f;       // the pre-amplifier gain of DL
};

// The stage tables of the front repair chain and the main chain (with END).
//
// A chain frame walks its table row by row. A row stores its checkpoint text
// in the thread's current-activity slot, makes its hand-off before the body,
// runs the body when the row's switch is set, the hear rule allows the row's
// level and the block is not bypassed, and then makes its hand-offs after the
// body. A row without a body still stores its text and makes its hand-offs, so
// a stage whose module does not exist yet passes the block unchanged while
// blocks keep their order through it. Rows with a null text are the frame's own
// bookkeeping between stages (scratch sets, display feeds, values kept for
// later stages).
//
// The hand-offs keep the stateful stages of consecutive blocks in block order
// (dsp/core/stage_handoff.h): "wait and pass n" waits until the previous block
// has left stage n and then takes it.
//
// Adding a stage: one row in stage_table.cpp at its place in the chain, one
// body `void name(ChainCall&)` declared below, and the derivation of its
// switches (a DeriveEntry next to the body, chain/derive.h). The walk allocates nothing and
// costs one indirect call per body that runs.
#pragma once

#include <cstdint>
#include <span>

struct ChainCall;
struct DeriveEntry;

// The stage's work on the block.
using StageBody = void (*)(ChainCall& call);
// The switch that enables a body: bit 0 of the returned byte.
using StageGate = uint8_t (*)(const ChainCall& call);

enum class HandOffKind : uint8_t {
    kNone,
    kWaitAndPass,    // wait until the previous block has left the stage, then take it
    kPass,           // take the stage without waiting
    // Wait and pass when the previous block's two-pass clip asked for it (the
    // context's wait_412_2 byte, cleared here); otherwise pass.
    kWaitIfAsked,
};

struct HandOffStep {
    HandOffKind kind = HandOffKind::kNone;
    int8_t stage = 0;
    int8_t lane = 0;
};

constexpr HandOffStep wait_and_pass(int32_t stage) {
    return {HandOffKind::kWaitAndPass, static_cast<int8_t>(stage), 0};
}
constexpr HandOffStep pass(int32_t stage, int32_t lane) {
    return {HandOffKind::kPass, static_cast<int8_t>(stage), static_cast<int8_t>(lane)};
}
constexpr HandOffStep wait_if_asked(int32_t stage) {
    return {HandOffKind::kWaitIfAsked, static_cast<int8_t>(stage), 0};
}

// Which passes of the loudness mode run a row: with bit 0 of the chain pass
// mode clear (the later passes) only the rows of every pass run.
enum class StagePass : uint8_t { kEvery, kFull };

struct StageRow {
    const char* text;       // checkpoint text; null: the row stores none
    StagePass pass;
    HandOffStep before;     // before the body
    StageGate gate;         // null: the body runs whenever the row is reached
    int8_t hear_level;      // level in kHearStageNames that must be allowed; -1: none yet
    StageBody body;         // null: no work on the block
    // The derivation of the row's switches from the settings record
    // (chain/derive.h), run by the control side between blocks; null: the row
    // owns no switch (or shares one an earlier row derives).
    const DeriveEntry* derive;
    HandOffStep after[2];   // after the body, in order
};

// The tables.
extern const std::span<const StageRow> kFrontStages;
extern const std::span<const StageRow> kMainStages;

// Walks `rows` for one chain call.
void run_stages(std::span<const StageRow> rows, ChainCall& call);

// ---- Switches ----

// A stage whose module does not exist yet: no switch, so a body never runs.
uint8_t no_switch(const ChainCall& call);
// The context's stereo-output switch.
uint8_t stereo_output(const ChainCall& call);

// ---- Bodies (chain_hq.cpp, chain_end.cpp) ----

// Front chain entry: the front scratch set claimed, the voice value cleared.
void front_entry(ChainCall& call);
// The declipper's two display rings (input and clip markers).
void declip_displays(ChainCall& call);
// The spectral-hole module of the delossifier kept as the one used last.
void keep_last_hole(ChainCall& call);
// Front chain exit: the front scratch set given back.
void front_exit(ChainCall& call);
// The stereo output path: "Multipath Stereo" or "Streaming Stereo" as the
// checkpoint text.
void stereo_output_path(ChainCall& call);
// The limiter and clipper of the block kept for the output side.
void keep_output_stages(ChainCall& call);
// END: final gains, output scope, output hand-over, chain scratch set given back.
void end_stage(ChainCall& call);

// The stage tables, their switches and the walk.
#include "chain/stage_table.h"

#include "chain/chain_hq.h"
#include "chain/stages_front.h"
#include "chain/stages_input_stereo.h"
#include "chain/stages_dynamics.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_multiband.h"
#include "chain/stages_late.h"
#include "chain/stages_output.h"
#include "dsp/core/stage_handoff.h"

namespace {

constexpr StagePass kEvery = StagePass::kEvery;
constexpr StagePass kFull = StagePass::kFull;
constexpr StageGate kUngated = nullptr;
constexpr int32_t kFinished = StageHandOff::kStageFinished;

// The front repair chain. With bit 0 of the pass mode clear it ends after IN.
constexpr StageRow kFrontRows[] = {
    // text                    pass    before             switch         hear body                after
    {"Chain_HQ PC IN",         kEvery, {},                kUngated,      -1,  nullptr,            {wait_and_pass(4)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  front_entry,        {}},
    {"Chain_HQ PC ANAL FM DE", kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC PN",         kFull,  {},                no_switch,     0,   nullptr,            {}},
    {"Chain_HQ PC DC",         kFull,  {},                no_switch,     1,   nullptr,            {}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  declip_displays,    {wait_and_pass(5)}},
    {"Chain_HQ PC DQ",         kFull,  {},                no_switch,     2,   nullptr,            {wait_and_pass(6)}},
    {"Chain_HQ PC PN2",        kFull,  {},                no_switch,     0,   nullptr,            {wait_and_pass(7)}},
    // The delossifier's spectral-hole filling passes 9 itself.
    {"Chain_HQ PC DL",         kFull,  wait_and_pass(8),  no_switch,     3,   nullptr,            {wait_and_pass(10),
                                                                                                   wait_and_pass(11)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  keep_last_hole,     {}},
    {"Chain_HQ PC FH",         kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC NG ETC",     kFull,  {},                no_switch,     7,   nullptr,            {}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  front_exit,         {wait_and_pass(12)}},
};

// The main chain. With bit 0 of the pass mode clear it starts at 412-1.
constexpr StageRow kMainRows[] = {
    // text                    pass    before             switch         hear body                after
    {"Chain_HQ PC II",         kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(14)}},
    {"Chain_HQ PC PR ETC",     kFull,  {},                no_switch,     18,  nullptr,            {}},
    {"Chain_HQ PC ST",         kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC SD",         kFull,  {},                no_switch,     11,  nullptr,            {}},
    {"Chain_HQ PC DL",         kFull,  {},                no_switch,     13,  nullptr,            {wait_and_pass(15)}},
    {"Chain_HQ PC ND",         kFull,  {},                no_switch,     15,  nullptr,            {wait_and_pass(16)}},
    {"Chain_HQ PC PE",         kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(17)}},
    {"Chain_HQ PC AG",         kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC ICN1",       kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC AG2",        kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC AG-C",       kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC AG-C2",      kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(20)}},
    {"Chain_HQ PC EQ",         kFull,  {},                no_switch,     27,  nullptr,            {}},
    {"Chain_HQ PC BIYF0",      kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC HIYF0",      kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(21)}},
    {"Chain_HQ PC MB2",        kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC MB3",        kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(22)}},
    {"Chain_HQ PC EQ 2",       kFull,  wait_and_pass(23), no_switch,     -1,  nullptr,            {wait_and_pass(24)}},
    {"Chain_HQ PC BIYF1",      kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC HIYF1",      kFull,  {},                no_switch,     -1,  nullptr,            {}},
    // 25 follows EQ 3's equaliser step, 26 its end.
    {"Chain_HQ PC EQ 3",       kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(25),
                                                                                                   wait_and_pass(26)}},
    {"Chain_HQ PC BIYF2",      kFull,  {},                no_switch,     -1,  nullptr,            {}},
    // HIYF2 lets the next block into 27 before it finishes.
    {"Chain_HQ PC HIYF2",      kFull,  {},                no_switch,     -1,  nullptr,            {pass(27, 0),
                                                                                                   wait_and_pass(28)}},
    {"Chain_HQ PC LP ETC",     kFull,  {},                no_switch,     -1,  nullptr,            {wait_and_pass(29)}},
    {"Chain_HQ PC SB1",        kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC SB2",        kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC ICN2",       kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC EQ 4",       kFull,  {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC 412-1",      kEvery, {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC ILDP",       kEvery, {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC LP2 ETC",    kEvery, {},                no_switch,     -1,  nullptr,            {wait_and_pass(30)}},
    {"Chain_HQ PC ES",         kEvery, {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC FC",         kEvery, {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC 412-1B",     kEvery, {},                no_switch,     -1,  nullptr,            {}},
    {"Chain_HQ PC C/L",        kEvery, {},                no_switch,     -1,  nullptr,            {}},
    // The previous block's two-pass clip may ask this block to wait.
    {"Chain_HQ PC 412-2",      kEvery, {},                no_switch,     -1,  nullptr,            {wait_if_asked(31)}},
    // The output stages (hear level 66, "Advanced Clipper").
    {nullptr,                  kEvery, {},                stereo_output, 66,  stereo_output_path, {}},
    {nullptr,                  kEvery, {},                kUngated,      -1,  keep_output_stages, {wait_and_pass(42)}},
    // Lane 1 learns that the block ended.
    {"Chain_HQ PC END",        kEvery, {},                kUngated,      -1,  end_stage,          {wait_and_pass(43),
                                                                                                   pass(kFinished, 1)}},
};

inline void take_hand_off(const ChainCall& call, const HandOffStep& step) {
    StageHandOff& hand_off = call.context->hand_off;
    switch (step.kind) {
        case HandOffKind::kNone:
            return;
        case HandOffKind::kWaitAndPass:
            hand_off.WaitAndPass(call.thread_index, step.stage, step.stage, step.lane);
            return;
        case HandOffKind::kPass:
            hand_off.Pass(call.thread_index, step.stage, step.lane);
            return;
        case HandOffKind::kWaitIfAsked:
            if (call.context->wait_412_2.exchange(0, std::memory_order_acq_rel) & 1) {
                hand_off.WaitAndPass(call.thread_index, step.stage, step.stage, step.lane);
            } else {
                hand_off.Pass(call.thread_index, step.stage, step.lane);
            }
            return;
    }
}

}  // namespace

const std::span<const StageRow> kFrontStages{kFrontRows};
const std::span<const StageRow> kMainStages{kMainRows};

uint8_t no_switch(const ChainCall&) { return 0; }

uint8_t stereo_output(const ChainCall& call) {
    return call.context->stereo_output_switch.load(std::memory_order_relaxed);
}

void run_stages(std::span<const StageRow> rows, ChainCall& call) {
    const bool full_pass = call.switches.pass_mode & 1;
    for (const StageRow& row : rows) {
        if (row.pass == StagePass::kFull && !full_pass) continue;
        if (row.text) call.Checkpoint(row.text);
        if (row.before.kind != HandOffKind::kNone) take_hand_off(call, row.before);
        if (row.body &&
            (!row.gate || chain_step_runs(row.gate(call), row.hear_level, call.hear, call.switches)))
            row.body(call);
        for (const HandOffStep& step : row.after) {
            if (step.kind == HandOffKind::kNone) break;
            take_hand_off(call, step);
        }
    }
}

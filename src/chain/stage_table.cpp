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
#include "chain/stages_am.h"
#include "dsp/core/stage_handoff.h"

namespace {

constexpr StagePass kEvery = StagePass::kEvery;
constexpr StagePass kFull = StagePass::kFull;
constexpr StageGate kUngated = nullptr;
constexpr int32_t kFinished = StageHandOff::kStageFinished;

// The front repair chain. With bit 0 of the pass mode clear it ends after IN.
constexpr StageRow kFrontRows[] = {
    // text                    pass    before             switch         hear body             derive                     after
    {"Chain_HQ PC IN",         kEvery, {},                kUngated,      -1,  nullptr,          nullptr,                    {wait_and_pass(4)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  front_entry,      nullptr,                    {}},
    {"Chain_HQ PC ANAL FM DE", kFull,  {},                kUngated,      -1,  front_analysis,   &kDeriveFmAnalysis,         {}},
    {"Chain_HQ PC PN",         kFull,  {},                dehum_before_switch, 0, dehum_stage,      &kDeriveDehummer,           {}},
    module_row<Declipper>("Chain_HQ PC DC", kFull, 1, &kDeriveDeclipper),
    {nullptr,                  kFull,  {},                kUngated,      -1,  declip_displays,  nullptr,                    {wait_and_pass(5)}},
    module_row<Dequantizer>("Chain_HQ PC DQ", kFull, 2, &kDeriveDequantizer),
    {nullptr,                  kFull,  {},                kUngated,      -1,  nullptr,          nullptr,                    {wait_and_pass(6)}},
    {"Chain_HQ PC PN2",        kFull,  {},                dehum_after_switch, 0, dehum_stage,      nullptr,                    {wait_and_pass(7)}},
    // The delossifier's spectral pass runs before 8, which the body passes on
    // every path; its spectral-hole filling comes after 8 and passes 9 itself.
    {"Chain_HQ PC DL",         kFull,  {},                kUngated,      -1,  delossifier_stage, &kDeriveDelossifier,        {wait_and_pass(10),
                                                                                                                            wait_and_pass(11)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  keep_last_hole,   nullptr,                    {}},
    module_row<FmHiss>("Chain_HQ PC FH", kFull, 7, &kDeriveFmHiss),
    module_row<NoiseGate>("Chain_HQ PC NG ETC", kFull, 7, &kDeriveNoiseGate),
    {nullptr,                  kFull,  {},                kUngated,      -1,  front_exit,       nullptr,                    {wait_and_pass(12)}},
};

// The main chain. With bit 0 of the pass mode clear it starts at 412-1.
constexpr StageRow kMainRows[] = {
    // text                    pass    before             switch         hear body             derive                     after
    {"Chain_HQ PC II",         kFull,  {},                kUngated,      -1,  input_limit_stage, &kDeriveInputLimit,         {wait_and_pass(14)}},
    {"Chain_HQ PC PR ETC",     kFull,  {},                kUngated,      -1,  phase_rotation_displays, &kDerivePhaseRotation,   {}},
    module_row<PhaseRotator>(kFull, 18, nullptr),
    {nullptr,                  kFull,  {},                kUngated,      -1,  input_band_filter_stage, nullptr,                 {}},
    {"Chain_HQ PC ST",         kFull,  {},                kUngated,      -1,  stereo_stage,     &kDeriveStereo,             {}},
    {"Chain_HQ PC SD",         kFull,  {},                kUngated,      -1,  nullptr,          nullptr,                    {}},
    module_row<StereoDelay>(kFull, 11, &kDeriveStereoDelay),
    module_row<StereoReverb>(kFull, 12, &kDeriveStereoReverb),
    module_row<FakeStereo>("Chain_HQ PC DL", kFull, 13, &kDeriveFakeStereo),
    {nullptr,                  kFull,  {},                kUngated,      -1,  fake_stereo_displays_and_pre_amp, nullptr,     {wait_and_pass(15)}},
    // ND: natural dynamics and its display; the Immersive Bass at position 0 follows hand-off 16.
    {"Chain_HQ PC ND",         kFull,  {},                kUngated,      -1,  nd_stage,         &kDeriveNaturalDynamics,    {wait_and_pass(16)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  nd_after_hand_off, nullptr,                    {}},
    // PE: phase and auto equaliser; the AGC preparation follows hand-off 17 under the same text.
    {"Chain_HQ PC PE",         kFull,  {},                kUngated,      -1,  pe_stage,         &kDerivePhaseEq,            {wait_and_pass(17)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  agc_preparation,  &kDeriveAgcPreparation,     {}},
    {"Chain_HQ PC AG",         kFull,  {},                agc_switch,    25,  ag_stage,         &kDeriveAgc,                {}},
    {"Chain_HQ PC ICN1",       kFull,  {},                kUngated,      -1,  icn1_stage,       nullptr,                    {}},
    {"Chain_HQ PC AG2",        kFull,  {},                kUngated,      -1,  ag2_stage,        &kDerivePrecompBass,        {}},
    {"Chain_HQ PC AG-C",       kFull,  {},                post_agc_switch, 26, post_agc_stage,   &kDerivePostAgc,            {}},
    {"Chain_HQ PC AG-C2",      kFull,  {},                post_agc_2_switch, 26, post_agc_2_stage, &kDerivePostAgc2,           {wait_and_pass(20)}},
    // EQ stores its text itself, only when the equaliser sits there.
    {nullptr,                  kFull,  {},                kUngated,      27,  eq_stage,         &kDeriveEqualizer,          {}},
    {"Chain_HQ PC BIYF0",      kFull,  {},                kUngated,      -1,  biyf0_stage,      &kDeriveTrueBass,           {}},
    {"Chain_HQ PC HIYF0",      kFull,  {},                kUngated,      -1,  hiyf0_stage,      &kDeriveHighsEffects,       {wait_and_pass(21)}},
    module_row<Multiband>("Chain_HQ PC MB2", kFull, 42, &kDeriveMultibandLimiter),
    // MB3 passes 22 itself, between its first and its second compressor.
    {"Chain_HQ PC MB3",        kFull,  {},                kUngated,      -1,  multiband_compressor_stage, &kDeriveMultibandCompressors, {}},
    {"Chain_HQ PC EQ 2",       kFull,  wait_and_pass(23), kUngated,      -1,  eq2_stage,        nullptr,                    {wait_and_pass(24)}},
    {"Chain_HQ PC BIYF1",      kFull,  {},                kUngated,      -1,  biyf1_stage,      nullptr,                    {}},
    {"Chain_HQ PC HIYF1",      kFull,  {},                kUngated,      -1,  hiyf1_stage,      nullptr,                    {}},
    // EQ 3: the equaliser step, 25, the second multiband compressor in
    // series, 26, the Immersive Bass at position 5.
    {"Chain_HQ PC EQ 3",       kFull,  {},                kUngated,      -1,  eq3_stage,        nullptr,                    {wait_and_pass(25)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  serial_multiband_2_stage, nullptr,             {wait_and_pass(26)}},
    {nullptr,                  kFull,  {},                kUngated,      -1,  eq3_after_hand_off, nullptr,                   {}},
    {"Chain_HQ PC BIYF2",      kFull,  {},                kUngated,      -1,  biyf2_stage,      nullptr,                    {}},
    // HIYF2 passes 27 itself (the next block may enter 27 while the Bass Exciter runs).
    {"Chain_HQ PC HIYF2",      kFull,  {},                kUngated,      -1,  hiyf2_stage,      nullptr,                    {wait_and_pass(28)}},
    // LP ETC passes 29 itself, between its bandpass filters and the bass clipper.
    {"Chain_HQ PC LP ETC",     kFull,  {},                kUngated,      -1,  bandpass_stage,   &kDeriveBandpass,           {}},
    {"Chain_HQ PC SB1",        kFull,  {},                singleband_switch, 62, singleband_stage, &kDeriveSingleband,         {}},
    {"Chain_HQ PC SB2",        kFull,  {},                singleband2_switch, 62, singleband2_stage, &kDeriveSingleband2,        {}},
    {"Chain_HQ PC ICN2",       kFull,  {},                kUngated,      -1,  cleanup_stage,    nullptr,                    {}},
    {"Chain_HQ PC EQ 4",       kFull,  {},                kUngated,      -1,  eq4_stage,        nullptr,                    {}},
    // 412-1 and 412-1B keep the controller's pass in block order on lane 1
    // (50 .. 51) themselves; 412-1 prepares the block before it waits for
    // the previous block's statistics' levels (412-2's 52 on lane 1), and
    // writes the day meters after the whole statistics (412-2's 33).
    // The live loudness control, after the levelling and compression and
    // before the final clipping and limiting, which hold the peaks.
    module_row<LoudnessController>(kFull, 62, &kDeriveLoudnessController),
    {"Chain_HQ PC 412-1",      kEvery, {},                kUngated,      -1,  bs412_first_stage, &kDeriveBs412First,         {}},
    module_row<BassProtection>("Chain_HQ PC ILDP", kEvery, 66, &kDeriveBassProtection),
    // LP2 ETC passes 30 between its bass clipper and its stereo matrix: the
    // next block waits there until this one has left FC's tracker (31).
    {"Chain_HQ PC LP2 ETC",    kEvery, {},                kUngated,      -1,  lp2_etc_stage,    &kDeriveLp2Etc,             {wait_and_pass(30)}},
    {nullptr,                  kEvery, {},                kUngated,      -1,  lp2_etc_matrix_stage, nullptr,                    {}},
    // ES, 412-1B and 412-2 have no gate of their own: their bodies test their
    // switches (all three run in bypass).
    {"Chain_HQ PC ES",         kEvery, {},                kUngated,      -1,  deesser_stage,    &kDeriveDeesser,            {}},
    // FC tests its tracker steps itself. The tracker keeps block order inside
    // 30 .. 31; the first clip pass runs outside any section (the next block's
    // ES and tracker may overlap it), and the variant-2 copy into `output`
    // always runs. 412-1B, C/L and 412-2 follow in block order (32 .. 33).
    {"Chain_HQ PC FC",         kEvery, {},                kUngated,      -1,  final_clip_stage, nullptr,                    {pass(31, 0)}},
    {nullptr,                  kEvery, {},                kUngated,      -1,  final_clip_pass_stage, nullptr,               {wait_and_pass(32)}},
    {"Chain_HQ PC 412-1B",     kEvery, {},                kUngated,      -1,  bs412_late_stage, &kDeriveBs412Late,          {}},
    {"Chain_HQ PC C/L",        kEvery, {},                kUngated,      -1,  cl_stage,         nullptr,                    {}},
    // 412-2 passes 52 on lane 1 itself, once its levels are final. The
    // previous block's two-pass clip may ask this block to wait.
    {"Chain_HQ PC 412-2",      kEvery, {},                kUngated,      -1,  bs412_stats_stage, nullptr,                    {wait_if_asked(33)}},
    // The AM downmix and the Simple Clipper (in place of the Advanced Clipper) before the output stages.
    module_row<MonoDownmix>(kEvery, 66, &kDeriveAmMono),
    // The AM programme's NRSC pre-emphasis, so that the clippers bound what the transmitter radiates.
    module_row<AmPreemphasis>(kEvery, 66, &kDeriveAmPreemphasis),
    module_row<SimpleClipper>(kEvery, 66, &kDeriveSimpleClipper),
    // The output stages (hear level 66, "Advanced Clipper").
    {nullptr,                  kEvery, {},                output_stages_switch, 66, output_stages,    &kDeriveOutputStages,       {}},
    // After the clipper and the hard limiter: the offset, then the streaming outputs' de-emphasis.
    module_row<DcRemover>(kEvery, 66, &kDeriveDcRemover),
    // AM: the stereo (C-QUAM) modulation limits, then back to flat unless the output stays pre-emphasised.
    module_row<CquamClipper>(kEvery, 66, &kDeriveCquamClipper),
    module_row<AmDeemphasis>(kEvery, 66, &kDeriveAmDeemphasis),
    module_row<StreamDeemphasis>(kEvery, 66, &kDeriveStreamDeemphasis),
    {nullptr,                  kEvery, {},                kUngated,      -1,  output_stages_end, nullptr,                    {wait_and_pass(44)}},
    // Lane 1 learns that the block ended.
    {"Chain_HQ PC END",        kEvery, {},                kUngated,      -1,  end_stage,        &kDeriveEnd,                {wait_and_pass(45),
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

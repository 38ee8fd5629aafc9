// The declared users of the module-set members (chain/stage_uses.h).
#include "chain/stage_uses.h"

#include "chain/chain_hq.h"
#include "chain/stages_front.h"
#include "chain/stages_input_stereo.h"
#include "chain/stages_dynamics.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_multiband.h"
#include "chain/stages_late.h"
#include "chain/stages_output.h"
#include "chain/stages_am.h"

namespace {

// Ties each stage body of the chain to the module-set members it works with, spelled as strings.
// Three constant tables come out of it: bodies with their member lists, members used from outside
// the stage bodies, and members exempt from having a user. The first is keyed by the body's
// function pointer; bodies that run one module alone get their rows from contract_modules.def, the
// hand-written ones are entered by hand. Nothing here runs on a block or touches a module. The
// strings have no tie to the members they spell, so a rename or a new use must be carried over
// here.
constexpr const char* kFrontAnalysisUses[] = {"fm_deemphasis_analysis", "voice_detection"};
// One list serves both PN and PN2: the two rows run this same body behind different gates.
constexpr const char* kDehumStageUses[] = {"dehummer", "post_dehum_clip"};
constexpr const char* kDeclipDisplaysUses[] = {"declipper"};
constexpr const char* kDelossifierStageUses[] = {"delossifier", "delossifier_hole"};
// The hole filler is named a second time because this body is a row of its own, after the
// delossifier has made hand-offs 10 and 11.
constexpr const char* kKeepLastHoleUses[] = {"delossifier_hole"};
constexpr const char* kInputLimitStageUses[] = {"bandpass", "highpass", "impulse_history"};
constexpr const char* kInputBandFilterStageUses[] = {"band_filters", "bandpass"};
constexpr const char* kStereoStageUses[] = {"fft_work", "reverb_protection", "stereo_azimuth",
    "stereo_boost", "stereo_matrix"};
constexpr const char* kNdStageUses[] = {"bandpass", "natural_dynamics"};
// The Immersive Bass can sit at several places in the chain, so six lists name bassbrasko, from
// this one (position 0) to the one after EQ 3 (position 5). A change to how it is used concerns
// all six.
constexpr const char* kNdAfterHandOffUses[] = {"bassbrasko"};
constexpr const char* kPeStageUses[] = {"auto_eq", "phase_equalizer"};
constexpr const char* kAgcPreparationUses[] = {"agc2", "agc2_gains", "agc_gain", "bassbrasko"};
constexpr const char* kAgStageUses[] = {"dualband_agc"};
constexpr const char* kIcn1StageUses[] = {"band_gain_a", "band_gain_b", "bass_boost", "bass_protection",
    "biyf", "bs412", "deesser", "dualband_agc", "equalizers", "multiband", "multiband3", "multiband5",
    "ncme_bass", "singleband1", "singleband2", "singleband_agc", "subbass_eq"};
constexpr const char* kAg2StageUses[] = {"precomp_bass"};
// Member names do not follow the stage texts: AG-C works with singleband1, while SB1 further down
// lists final_agc and singleband_agc.
constexpr const char* kPostAgcStageUses[] = {"singleband1"};
constexpr const char* kPostAgc2StageUses[] = {"band_gain_a"};
constexpr const char* kEqStageUses[] = {"bassbrasko", "equalizers", "ncme_bass"};
// The BIYF0, BIYF1 and BIYF2 lists hold the same eight members but are written out separately, so
// a member added for one slot does not reach the other two by itself.
constexpr const char* kBiyf0StageUses[] = {"band_filters", "biyf", "biyf_current", "fft_work", "highpass",
    "histories", "subbass_eq", "subbass_gain"};
constexpr const char* kHiyf0StageUses[] = {"bandpass", "bassbrasko", "brightness_am", "brightness_h",
    "highs_exciter", "hiyf_current", "hiyf_holes", "noise_gate_hiyf"};
// Both compressors are listed because the second one runs here in parallel mode; otherwise it runs
// in the serial step after EQ 3, whose list repeats multiband5, its filters and the band link.
constexpr const char* kMultibandCompressorStageUses[] = {"mb_band_link", "multiband3", "multiband3_filters",
    "multiband5", "multiband5_filters"};
constexpr const char* kEq2StageUses[] = {"bassbrasko", "equalizers", "ncme_bass"};
constexpr const char* kBiyf1StageUses[] = {"band_filters", "biyf", "biyf_current", "fft_work", "highpass",
    "histories", "subbass_eq", "subbass_gain"};
constexpr const char* kHiyf1StageUses[] = {"bass_boost", "basstardizer", "highs_exciter", "hiyf_current",
    "hiyf_holes", "multiband", "noise_gate_hiyf"};
constexpr const char* kEq3StageUses[] = {"equalizers"};
constexpr const char* kSerialMultiband2StageUses[] = {"mb_band_link", "multiband5", "multiband5_filters"};
constexpr const char* kEq3AfterHandOffUses[] = {"bassbrasko"};
constexpr const char* kBiyf2StageUses[] = {"band_filters", "biyf", "biyf_current", "fft_work", "highpass",
    "histories", "subbass_eq", "subbass_gain"};
constexpr const char* kHiyf2StageUses[] = {"bass_boost", "bass_exciter_hole", "basstardizer", "fft_work",
    "highs_exciter", "histories", "hiyf_current", "hiyf_holes", "multiband", "noise_gate_hiyf"};
// The bass clipper's members stand here and under LP2 ETC, since its position setting picks the
// place: 1 runs it in LP ETC, 0 in LP2 ETC.
constexpr const char* kBandpassStageUses[] = {"band_filters", "bandpass", "bass_clip_stage", "bass_clipper",
    "bass_protection", "bs412_filters"};
constexpr const char* kSinglebandStageUses[] = {"final_agc", "singleband_agc"};
constexpr const char* kSingleband2StageUses[] = {"singleband2"};
constexpr const char* kCleanupStageUses[] = {"band_gain_b", "cleanup_clip"};
constexpr const char* kEq4StageUses[] = {"equalizers"};
constexpr const char* kBs412FirstStageUses[] = {"bs412"};
constexpr const char* kLp2EtcStageUses[] = {"bandpass", "bass_clip_stage", "bass_clipper", "bs412_filters",
    "late_phase_rotator"};
// LP2 ETC is split into two bodies by hand-off 30, and only the stereo matrix falls behind it.
constexpr const char* kLp2EtcMatrixStageUses[] = {"stereo_matrix"};
constexpr const char* kDeesserStageUses[] = {"deesser", "deesser_slope"};
// The peak tracker belongs to this body and not to the clip pass below: this one ends with the
// pass of 31, which closes the tracker's section, while the clip pass may overlap the next block's
// tracker.
constexpr const char* kFinalClipStageUses[] = {"bs412", "deesser", "peak_tracker"};
constexpr const char* kFinalClipPassStageUses[] = {"clip_block_buffers", "block_clip_stage", "nimbrel_feed"};
constexpr const char* kBs412LateStageUses[] = {"bs412"};
constexpr const char* kBs412StatsStageUses[] = {"bs412"};
constexpr const char* kOutputStagesUses[] = {"bandpass", "bs412", "clip_block_buffers", "block_clip_stage",
    "two_pass_clip_stage", "copy_clip_stage", "de_emphasis", "emphasis_e", "emphasis_f", "filter_a",
    "filter_b", "filter_c", "final_clipper", "hard_limit", "nimbrel_feed", "output_delay", "pre_emphasis", "stereo_matrix", "stereo_multipath",
    "stereo_streaming"};
// These three members are in the output stages' list too. That body has a gate and this one has
// none, so this one reaches them even for a block whose output stages are skipped.
constexpr const char* kOutputStagesEndUses[] = {"block_clip_stage", "two_pass_clip_stage", "hard_limit"};

// A row that runs one module alone (chain/contract_modules.def) uses its member.
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) constexpr const char* kRowUses_##member[] = {#member};
#include "chain/contract_modules.def"

// Each def entry gives one row here and one array above: a member `foo` becomes kRowUses_foo,
// holding "foo". A member can therefore stand in the def file only once, or its array would be
// defined twice. The macro is defined again with another body and no #undef between, which
// compiles only because the def file drops it at its end. The hand-written rows follow the order
// of the stage tables, each body once; an empty list declares that the body uses no member.
constexpr StageUses kUses[] = {
#define KV_ROW_MODULE(Type, Params, owner, member, box, hooks) {module_stage<Type>, kRowUses_##member},
#include "chain/contract_modules.def"
    {front_entry, {}},
    {front_analysis, kFrontAnalysisUses},
    {dehum_stage, kDehumStageUses},
    {declip_displays, kDeclipDisplaysUses},
    {delossifier_stage, kDelossifierStageUses},
    {keep_last_hole, kKeepLastHoleUses},
    {front_exit, {}},
    {input_limit_stage, kInputLimitStageUses},
    {phase_rotation_displays, {}},
    {input_band_filter_stage, kInputBandFilterStageUses},
    {stereo_stage, kStereoStageUses},
    {fake_stereo_displays_and_pre_amp, {}},
    {nd_stage, kNdStageUses},
    {nd_after_hand_off, kNdAfterHandOffUses},
    {pe_stage, kPeStageUses},
    {agc_preparation, kAgcPreparationUses},
    {ag_stage, kAgStageUses},
    {icn1_stage, kIcn1StageUses},
    {ag2_stage, kAg2StageUses},
    {post_agc_stage, kPostAgcStageUses},
    {post_agc_2_stage, kPostAgc2StageUses},
    {eq_stage, kEqStageUses},
    {biyf0_stage, kBiyf0StageUses},
    {hiyf0_stage, kHiyf0StageUses},
    {multiband_compressor_stage, kMultibandCompressorStageUses},
    {eq2_stage, kEq2StageUses},
    {biyf1_stage, kBiyf1StageUses},
    {hiyf1_stage, kHiyf1StageUses},
    {eq3_stage, kEq3StageUses},
    {serial_multiband_2_stage, kSerialMultiband2StageUses},
    {eq3_after_hand_off, kEq3AfterHandOffUses},
    {biyf2_stage, kBiyf2StageUses},
    {hiyf2_stage, kHiyf2StageUses},
    {bandpass_stage, kBandpassStageUses},
    {singleband_stage, kSinglebandStageUses},
    {singleband2_stage, kSingleband2StageUses},
    {cleanup_stage, kCleanupStageUses},
    {eq4_stage, kEq4StageUses},
    {bs412_first_stage, kBs412FirstStageUses},
    {lp2_etc_stage, kLp2EtcStageUses},
    {lp2_etc_matrix_stage, kLp2EtcMatrixStageUses},
    {deesser_stage, kDeesserStageUses},
    {final_clip_stage, kFinalClipStageUses},
    {final_clip_pass_stage, kFinalClipPassStageUses},
    {bs412_late_stage, kBs412LateStageUses},
    {cl_stage, {}},
    {bs412_stats_stage, kBs412StatsStageUses},
    {output_stages, kOutputStagesUses},
    {output_stages_end, kOutputStagesEndUses},
    {end_stage, {}},
};

// Each row gives the member, who uses it and what for. A row here does not rule out a stage use:
// histories is also named by the BIYF lists and by HIYF2. ncme is the opposite case, as PE's list
// knows it only under the link's name, auto_eq.
constexpr ModuleUser kOutside[] = {
    {"histories", "the engine's display histories (parset.cpp, audio_entry.cpp, collect.cpp, meter_store.cpp)",
     "the sample histories the control side feeds and the meters read"},
    {"shared_emphasis", "ParSet::UpdateChainSwitches and Chain_HQ (chain/shared_emphasis.cpp)",
     "designs the shared emphasis banks between blocks and pins one per block"},
    {"fm_emphasis", "SharedEmphasis (chain/shared_emphasis.cpp)",
     "bank 0 of the FM emphasis filters, read by the late stages through the pinned bank"},
    {"late_emphasis", "SharedEmphasis (chain/shared_emphasis.cpp)", "bank 0 of the ES and C/L emphasis filters"},
    {"wide_emphasis", "SharedEmphasis (chain/shared_emphasis.cpp)", "bank 0 of END's wide output filters"},
    {"fm_emphasis_next", "SharedEmphasis (chain/shared_emphasis.cpp)", "bank 1 of the FM emphasis filters"},
    {"late_emphasis_next", "SharedEmphasis (chain/shared_emphasis.cpp)", "bank 1 of the ES and C/L emphasis filters"},
    {"wide_emphasis_next", "SharedEmphasis (chain/shared_emphasis.cpp)", "bank 1 of END's wide output filters"},
    {"main_emphasis", "SharedEmphasis (chain/shared_emphasis.cpp)", "the main emphasis record the banks copy"},
    {"ncme", "PE through the link auto_eq (module_set.cpp points auto_eq at it)", "the auto equaliser's module"},
    {"delossifier_history", "the delossifier (module_set.cpp hands it over at build)", "its spectrum history"},
    {"hiyf_history", "the Absolute Highs modules hiyf_holes (module_set.cpp hands it over at build)",
     "the spectrum history HIYF0-2 share"},
    {"clip_buffers", "the clip stages (module_set.cpp hands them over as overshoot rings)",
     "the rings of the final clip's two channels"},
};

// The user column reads "none" throughout and the last column gives the reason. A member that a
// stage body starts to use belongs in that body's list instead.
constexpr ModuleUser kExempt[] = {
    {"bassbrasko_clip", "none", "not built: the Immersive Bass runs its instances and no clip stage"},
    {"multiband3_emphasis", "none", "never set: MB3's emphasis filters read the multiband group record"},
    {"multiband5_emphasis", "none", "never set: the second compressor's filters read the multiband group record"},
    {"taps", "none", "never set: the instance links the sample bank's taps into the parameter set (history_taps)"},
    {"feed_arrays", "none", "built and zeroed, read by nothing yet"},
};

}  // namespace

// The spans take their lengths from the arrays, so a new row needs no count changed. The arrays
// are private to this file but live as long as the program, which keeps the views valid.
const std::span<const StageUses> kStageUses{kUses};
const std::span<const ModuleUser> kOutsideModuleUsers{kOutside};
const std::span<const ModuleUser> kModuleExemptions{kExempt};

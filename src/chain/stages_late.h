// Bodies and switches of the LP2 ETC, ES, FC, 412-1B, C/L and 412-2 stages.
//
// LP2 ETC   deferred band filter, late phase rotation, late bass clipper
//           (hand-off 30 follows), then the stereo matrix, the emphasis
//           option set-up of the block and the END-source emphasis pass;
// ES        the de-esser (slope form or split-band form) on the interleaved block;
// FC        the peak tracker (hand-off 31 follows) and, with the de-esser off,
//           the first final clip pass; in output variant 2 the block is
//           copied into `output` (hand-off 32 follows);
// 412-1B    the multiplex-power controller after the clipper (position != 0);
// C/L       `output_ready`, the C/L-ran byte and the C/L filters on `output`;
// 412-2     the controller's block statistics (hand-off 33 is the row's).
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/dynamics/bs412_settings.h"

class Bs412Controller;
struct ChainCall;
struct EmphasisRoleOptions;
class EmphasisFilterDesign;
class ProcessingChain;

// The emphasis filters by role: indices of ChainCall::emphasis_roles.
enum EmphasisRole : int32_t {
    kEmphasisLp2 = 0,         // the LP2 ETC emphasis filter (fm_emphasis[0])
    kEmphasisBs412Entry,      // the BS.412 entry filter (fm_emphasis[1])
    kEmphasisControllerDe,    // the controller's de-emphasis filter (fm_emphasis[2])
    kEmphasisControllerPre,   // the controller's pre-emphasis filter (fm_emphasis[3])
    kEmphasisDeesser,         // the de-esser's emphasis filter (late_emphasis[0])
    kEmphasisClFirst,         // the first C/L filter (late_emphasis[1])
    kEmphasisClSecond,        // the second C/L filter (late_emphasis[2])
    kEmphasisWideFirst,       // the first wide output filter (wide_emphasis[0])
    kEmphasisWideSecond,      // the second wide output filter (wide_emphasis[1])
    kEmphasisRoleCount
};

// What the emphasis set-up of a block is decided by.
struct EmphasisInputs {
    uint8_t emphasis_output[2] = {0, 0};  // the block switches' two emphasis-output switches
    uint8_t emphasis_option = 0;
    uint8_t output_emphasis_option = 0;
    uint8_t composite_option = 0;
    float emphasis_level = 0.0f;
};

// The option bytes and levels of every role for one block (`roles` holds
// kEmphasisRoleCount entries and keeps the values of the roles the table
// leaves unchanged). Returns true when the output-side filters take the
// emphasis type of the LP2 ETC filter (one emphasis-output switch set).
bool late_emphasis_setup(const EmphasisInputs& in, EmphasisRoleOptions* roles);

// One emphasis pass with filter `f` over `channels` channel buffers of `x`
// (4,224 floats apart) in place: the filter's response for the block's size
// and rate, then per channel forward FFT, gains (and the complex response when
// designed), inverse FFT and 1/M. False (nothing touched) without a filter or
// when the filter refuses the design.
bool late_emphasis_pass(EmphasisFilterDesign* f, ProcessingChain* p, float* x, int32_t channels,
                        uint8_t* order);
// The same pass with a filter that the processing threads share: the filter
// is only read, and only a design for the block's size and rate is used (false,
// nothing touched, otherwise or when the thread's pool gives no set).
bool shared_emphasis_pass(const EmphasisFilterDesign* f, ProcessingChain* p, float* x, int32_t channels,
                          uint8_t* order);

// The services of a final clip pass: the clip stages transform on the
// thread's work pairs (the channel thread's second pair for channel 1).
ModuleServices clip_pass_services(const ChainCall& call);

// The multiplex-power controller is one object for all processing threads.
// Its limiting pass (412-1 or 412-1B) reads the gain and the level factor
// that the previous block's statistics (412-2) left, and the statistics read
// and write state of their own from block to block; LP2 ETC's hand-off 30
// lets the next block in while this one still clips. Before a block reads
// what the statistics write it therefore waits until the previous block has
// passed 412-2's hand-off 33 (or, for the level factor and the 60-second
// level alone, 52 on lane 1, below): every pass then sees the controller
// exactly as one thread running the blocks one after the other would leave it.
void bs412_after_previous_statistics(const ChainCall& call);

// The controller's limiting pass of a block (Prepare and Process, in 412-1 or
// 412-1B) is also kept in block order on its own, on lane 1 of the hand-off:
// entering waits until the previous block has left its pass (or ended), so
// that 412-1 can prepare the next block (drive, the LF limiter's weighted
// copy and detection, which read and write no state of the statistics) before
// the previous block's statistics are done. A block that runs no pass leaves lane 1 at its
// end; the next block's pass then waits for that.
void bs412_enter_controller_pass(const ChainCall& call);
void bs412_leave_controller_pass(const ChainCall& call);

// The controller's record for the block: the derivation's, with the block's
// emphasis pair and the HF limiter's switch.
Bs412Params bs412_block_params(const ChainCall& call);
// The controller prepared for the block's framing (without the thread's
// window: the threads share it); false when it cannot work on such blocks.
bool bs412_prepared(ChainCall& call, Bs412Controller& controller);

// 412-2 passes 52 on lane 1 as soon as the statistics have made the level
// factor and the 60-second level final (before the gain, the scaling of the
// block and the history feed), or at its end when the block has no
// statistics. 412-1's limiting reads only those two of what the statistics
// write, so it waits for this instead of hand-off 33; what reads the gain
// (the hot compressor, the day meters) still waits for 33. Between 52 and 33
// the statistics and the history feed touch nothing the limiting touches.
void bs412_after_previous_levels(const ChainCall& call);

// ---- switches ----
// ES, 412-1B and 412-2 have no bypass test: their rows are ungated and the
// bodies test these switches (ES also the hear level 66) themselves.
uint8_t deesser_switch(const ChainCall& call);       // ES: switch, module, first setting below the off value
uint8_t bs412_late_switch(const ChainCall& call);    // 412-1B: BS.412 switch, position != 0, controller
uint8_t bs412_stats_switch(const ChainCall& call);   // 412-2: BS.412 switch, controller

// ---- bodies ----
void lp2_etc_stage(ChainCall& call);        // steps before hand-off 30
void lp2_etc_matrix_stage(ChainCall& call); // stereo matrix, emphasis set-up, END-source pass
// The bass clipper on the block at either of its places (LP ETC, LP2 ETC),
// inside the hear tap's snapshot bracket; the caller decides that it runs.
void bass_clipper_step(ChainCall& call);
void deesser_stage(ChainCall& call);
// FC in two steps. The peak tracker keeps state from block to block and runs
// in the section that LP2 ETC's hand-off 30 opens; its row passes 31 behind
// it, so the next block's ES and tracker may run while this block's first
// clip pass does. That pass (FC's second row) keeps nothing from block to
// block outside the thread's own chain: its direct short road runs no bass
// clip and so never enters the shared overshoot rings, it asks for no
// two-channel road, and its curve table is filled under the curve lock from
// the settings alone. The row passes 32 after it, once the previous block has
// left 412-2 (33), so that 412-1B, C/L and 412-2 keep block order.
void final_clip_stage(ChainCall& call);       // FC: the peak tracker (ungated row)
void final_clip_pass_stage(ChainCall& call);  // FC: the first clip pass, the variant-2 copy (always runs)
void bs412_late_stage(ChainCall& call);
void cl_stage(ChainCall& call);
void bs412_stats_stage(ChainCall& call);

// ---- Derivations of the rows' switches (chain/derive.h) ----

struct DeriveEntry;
struct ProcessingFields;

// The Advanced Clipper's drive (stored as drive - 1) while that clipper is on,
// else 0: the drive level by which the de-esser and the bass protection scale
// their thresholds.
float advanced_clipper_drive_level(const ProcessingFields& pf);
extern const DeriveEntry kDeriveLp2Etc;
extern const DeriveEntry kDeriveDeesser;
extern const DeriveEntry kDeriveBs412Late;

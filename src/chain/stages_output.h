// Bodies and switches of the output stages and stereo output paths.
//
// After 412-2 the block is shaped for its outputs, in this order:
//   output delay      (first alternative-edge output, delay enabled)
//   band limit        per output (late band filter at the output's cutoff)
//   late stereo image (when LP2 ETC ran no stereo matrix of its own)
//   output emphasis   the two output emphasis filters (no alternative edge)
//   stereo path       "Multipath Stereo" or "Streaming Stereo": the path's
//                     stereo image, a drive gain, the final clip (optionally
//                     mid/side, optionally in two passes), the BS.412
//                     compensation taken back
//   band limit at f and the hard limiter (optionally mid/side, optionally twice)
//   sample guard      NaN and overflowing samples become 0.0
// In output variant 2 the same procedure then runs on `output` with the
// thread's second clip stage and second limiter. The end row keeps the
// block's limiter and clipper for the output side.
#pragma once

#include <cstdint>

#include "chain/module_stage.h"

struct ChainCall;
struct BandpassSettings;
struct BlockSwitches;

// ---- decisions ----

// The cutoff of the per-output band limit (100,000 Hz: none).
float output_band_cutoff(const BlockSwitches& switches, const BandpassSettings* record,
                         uint8_t upper_edge_switch);
// Whether the Multipath path (else the Streaming path) serves the block.
bool output_multipath(const BlockSwitches& switches, const BandpassSettings* record, float upper_edge);
// The BS.412 compensation drive: x = (75 - reference) x factor; 75 / (75 - x),
// and kMaxCompensationDrive once x passes 74.9999 (where 75 / (75 - x) would
// grow without end). A NaN x leaves the block as it is (1.0).
constexpr float kMaxCompensationDrive = 750000.0f;
float output_compensation_drive(float reference, float factor);
// The factor that takes that drive back after the clip: min(1 / drive, 1).
float output_compensation_restore(float drive);

// The flags of the final clip calls of the output stages, by kind of call.
// Only the context's stage (the two-pass clip) may run as a limiter, and so
// uses the shared curve slot 42; the copy on `output` uses the stage's second
// emphasis filter, as does the two-pass clip on it; only the block's single
// pass on the chain's first stage carries the two-channel request.
enum class OutputClipKind {
    kSingle,             // the block's single pass (chain stage 40)
    kMidSide,            // the block's mid/side pass (chain stage 40)
    kSecondCopy,         // the passes on `output` (chain stage 45)
    kTwoPass,            // the two-pass clip on the block (context stage 42)
    kTwoPassSecondCopy,  // the two-pass clip on `output` (context stage 42)
};
struct OutputClipFlags {
    bool two_channel_request = false;
    bool limiter_allowed = false;
    int32_t filter_index = 0;
    int32_t ring_index = 0;
};
OutputClipFlags output_clip_flags(OutputClipKind kind, bool two_channel_request);

// Sample guard: NaN or outside (-4e27, 4e27) becomes 0.0, everything else is
// limited from below to -3.9e27.
void output_sample_guard(float* block, int32_t channels, int32_t length);

// ---- switch and bodies ----

// The output stages run whenever the row is reached (hear level and bypass
// are the row's); every step tests its own switch.
uint8_t output_stages_switch(const ChainCall& call);
void output_stages(ChainCall& call);
// The end row: the sample guard on the block and the block's limiter and
// clipper kept for the output side (hand-off 44 is the row's).
void output_stages_end(ChainCall& call);

// The AM downmix and the Simple Clipper before the output stages, the offset
// removal after the Advanced Clipper and the streaming outputs' de-emphasis
// after both run under the module contract, on the block and, in variant 2,
// on `output`: their rows in chain/contract_modules.def.
// The Simple Clipper's "Difference" listen.
struct SimpleClipperSettings;
uint8_t row_difference(const SimpleClipperSettings& params);

// ---- Derivations of the rows' switches (chain/derive.h) ----

// The output delay's record published with its switch as the derivation
// publishes it (for a block run without the control side: tests, benchmarks).
struct DspSettings;
struct ModuleParamsBoxes;
void publish_output_records(const DspSettings& s, ModuleParamsBoxes& boxes);

struct DeriveEntry;
extern const DeriveEntry kDeriveOutputStages;
extern const DeriveEntry kDeriveEnd;
extern const DeriveEntry kDeriveAmMono;
extern const DeriveEntry kDeriveSimpleClipper;
extern const DeriveEntry kDeriveDcRemover;
extern const DeriveEntry kDeriveStreamDeemphasis;

// The output side of a block: the multiplex carriers of a block and the
// composite outputs (planes 1 and 2 of a processing thread's wide outputs)
// with the MPX test tone and the test waveform.
//
// Between the front chain and the main chain the block body has the carriers
// of the block prepared at the oversampled base rate (CompositeCarriers, one
// object shared by the processing threads: consecutive blocks reach it in
// block order because the front chain's stage hand-off orders them). After the
// main chain, once the engine has brought the processed block to the
// decimated-over framing as plane 1, the output side scales it by the second
// gain, overlays the test tone and waveform, feeds the codec and makes plane 2
// (its analysis version). The carriers, the test tone and the test waveform
// are modules of the module contract (modules/composite) on the wide planes
// (WideBlock), shared by the processing threads and carried from block to
// block through the values saved at the hop. The engine hands each step what
// it needs as an OutputSideBlock; the steps read nothing of the engine.
//
// Allocation: the per-sample arrays are made at construction; a block
// allocates nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include "dsp/core/dsp_module.h"
#include "dsp/core/module.h"
#include "modules/composite/composite_carriers.h"
#include "modules/composite/composite_settings.h"
#include "modules/composite/response_filter.h"
#include "modules/composite/test_signals.h"

class EmphasisFilterAnalysis;
struct EmphasisSettings;
class FmRds;
struct BlockFormat;
class NimbrelFeedModule;
class NimbrelOutput;
class ProcessingChain;
struct ChainContext;

// What the output side keeps for the processing threads (one per FrameWork).
struct OutputSideState {
    CompositeCarriers carriers;
    MpxTestTone test_tone;
    TestWaveform test_waveform;
    // The emphasis-analysis modules are shared by the processing threads:
    // their design and its use by one block run under this lock.
    std::mutex analysis_mutex;
};

// What makes plane 2 (the analysis version of plane 1) of one block.
struct AnalysisPlaneRequest {
    // The response filter, when the base and decimated lengths agree.
    const ResponseTestSettings* response = nullptr;
    bool response_on = false;
    // The emphasis analysis: each module runs when it exists and its level
    // is above 0, the second on the first one's result when both run.
    EmphasisFilterAnalysis* emphasis[2] = {};
    float emphasis_levels[2] = {0.0f, 0.0f};
    bool emphasis_on = false;
};

// Plane 2 of a block from plane 1 (2^log2n samples a channel at `rate`; the
// planes' channel counts agree): the response filter when it is on, else the
// emphasis analysis when it is on and a module ran, else silence. `spectrum`
// (N + 2 floats) and `work` are the thread's own FFT areas. Returns 1 when
// plane 2 holds an analysis signal (the block's flag for the collect thread),
// else 0.
uint8_t write_analysis_plane(OutputSideState& state, const AnalysisPlaneRequest& request, const WideBlock& plane1,
                             const WideBlock& plane2, int32_t log2n, float rate, float* spectrum, float* work);

// Scale of the composite tables: the carriers' aux signal (full scale 32,767
// at 100 % modulation) on the composite scale of the 4x coder, where a 4x
// channel carries a quarter of its block-rate amplitude, so that 100 %
// modulation is (32,767 + 32,767) / 4.
constexpr float kCompositeAuxScale = 0.5f;

// Writes the thread's composite tables from the carriers of the block
// (`length` samples at `rate`, four times the block's): pilot (with RDS) at
// kCompositeAuxScale, the 38 kHz sine as subcarrier and its cosine as
// quadrature subcarrier, half and whole tables alike; the quadrature signal is
// cleared over the block. Without carriers (their output cleared) or with a
// length the tables cannot hold, the tables are cleared and marked invalid.
void write_composite_tables(NimbrelFeedModule& feed, const CompositeCarriers& carriers, int32_t length, float rate,
                            uint8_t stereo);

// One block of one processing thread, as the output side's steps see it.
struct OutputSideBlock {
    ChainContext* context = nullptr;
    ProcessingChain* chain = nullptr;        // the thread's chain (its composite tables); may be null
    int32_t thread_index = 0;
    OutputSideState* state = nullptr;        // shared by the processing threads; null: none
    // The block's framings and the base-over framing's input window (null:
    // flat).
    const BlockFormat* base = nullptr;
    const BlockFormat* decimated = nullptr;
    const BlockFormat* base_over = nullptr;
    const BlockFormat* decimated_over = nullptr;
    const float* base_over_window = nullptr;
    int32_t channels = 1;                    // 1 or 2
    // Planes 1 and 2 of the wide outputs (WideBlock's channel planes) and
    // the thread's FFT areas.
    float* plane1 = nullptr;
    float* plane2 = nullptr;
    FftBufferPair fft{nullptr, nullptr};
    // What the control side adds: whether there is one (a block without one
    // gets a silent plane 2), the second gain, the RDS source, the codec
    // output, whether the multiplex path runs in its feed regime (four times
    // oversampled, FM processing and multiplex on, an encoder feed), and the
    // emphasis analysis with its pre-emphasis curve.
    bool control = false;
    float second_gain = 1.0f;
    FmRds* rds = nullptr;
    NimbrelOutput* codec = nullptr;
    bool feed_regime = false;
    EmphasisFilterAnalysis* emphasis_analysis[2] = {};
    EmphasisSettings* preemphasis_curve = nullptr;
};

// The step between the front and the main chain: the carriers of the block
// when the block's composite switch is on (else the carriers' output is
// cleared), at four times the block rate, and the composite tables of the
// thread's chain from them. Nothing without the shared state.
void prepare_composite_carriers(const OutputSideBlock& block);

// The step after the main chain, on plane 1 as the engine made it: the second
// gain, then in the feed regime the test tone, the codec feed and the test
// waveform, then plane 2 from the finished plane 1. Returns the block's
// analysis flag (1: plane 2 holds an analysis signal); `fed` says whether the
// block reached the codec feed.
uint8_t write_composite_outputs(const OutputSideBlock& block, bool* fed);

// The codec feed of one block (inside write_composite_outputs, feed regime):
// `left` and `right` hold the block at the decimated-over framing `over`, four
// times the block rate. Does nothing unless the block has a codec output whose
// stream runs at this rate; then waits for the previous block's feed, feeds
// this one and lets the next block's feed go on.
void feed_codec(const OutputSideBlock& block, const float* left, const float* right, const BlockFormat& over);

// The FM composite (multiplex) module of a processing chain.
//
// It carries the per-block composite tables that the block driver writes (pilot,
// 38 kHz subcarrier and quadrature subcarrier, one value per sample at four times
// the block rate; a "half" set for the two half-block passes and a "whole" set
// for whole-block coding), the quadrature component with its low-pass
// (TransformChannel), and the FM stereo coder and decoder of the final clipper's
// composite passes (EncodeComposite / DecodeComposite). It also keeps the codec
// feed's switches and the link to the stream output holder.
//
// Size fields come from DspModule: log2_size (the module's transform order,
// log2 of four times the block length), size, mask, half, half_mask, and rate =
// the composite rate in Hz (four times the block rate).
//
// Ranges by part (n = block length at the block rate):
//   part 1: [0, 2n) at 4x, part 2: [2n, 4n), part 3 (whole block): [0, 4n).
// EncodeComposite treats every part other than 1 and 2 as 3; DecodeComposite
// has no whole-block form and treats every part other than 1 as 2.
//
// Threads: parts 1 and 2 may run at the same time on two threads. They use
// separate sample ranges, spectrum scratch, FFT work areas and single-sideband
// curves; both may store 1 into quadratureUsed.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/dsp_module.h"

class NimbrelOutput;

// Record of the current transform as the block driver publishes it: the
// transform size N and, four words further on, log2 N.
struct FeedBlockSizeInfo {
    int32_t size = 0;
    int32_t reserved[3] = {0, 0, 0};
    int32_t log2_size = 0;
};

// Rate, type and transform size for which a single-sideband curve was built.
struct SsbCurveKey {
    float rate = -1.0f;
    int32_t type = -1;
    int32_t size = -1;
};

// What the block driver wrote into a module's composite tables for the
// current block; the clip passes code the composite only with valid tables.
struct CompositeTables {
    uint8_t valid = 0;            // bit 0: the tables hold this block's carriers
    uint8_t stereo = 0;           // bit 0: the pilot and 38 kHz subcarrier are on
    int32_t length = 0;           // table values of the block (four times its length)
    float rate = 0.0f;            // Hz, the composite rate (four times the block rate)
    float pilot_phase_end = 0.0f; // pilot phase after the block, in pilot periods (0 .. 4)
};

class NimbrelFeedModule : public DspModule {
public:
    static constexpr int32_t kTableFloats = 16416;      // one value per 4x sample, block <= 4,096
    static constexpr int32_t kMaxBlock = 4096;          // longest block of the composite passes
    static constexpr int32_t kHalfCurveSize = 8192;     // 2n for n = 4,096
    static constexpr int32_t kWholeCurveSize = 16384;   // 4n
    static constexpr int32_t kPartScratchFloats = 8208; // 2n + 2 and spare; part 3 uses two in a row
    static constexpr int32_t kWorkFloats = 16416;       // FFT work area of the largest transform
    static constexpr float kQuadratureClipScale = 11585.237f;  // 8,192 x sqrt 2
    static constexpr float kQuadratureClipOff = 0.707f;        // clip levels from here on: no clamp

    // The module over the block-memory pair `am` (may be null; its FFT work area
    // then serves part 1). `work2` is the FFT work area of part 2 and whole-block
    // transforms (at least kWorkFloats floats); null uses an area of the module.
    explicit NimbrelFeedModule(const FftBufferPair* am, float* work2 = nullptr);

    // DspModule::Reset; flags to their defaults (mono 0, monoAsStereo 1,
    // ssbType 3, SSB off), tables and quadratureSignal cleared, quadratureUsed 0,
    // quadratureCutoff 16,000 Hz. The transform size and the buffers stay.
    void Reset() override;

    // Transform order of the module (log2 of four times the block length).
    void SetFftSize(int32_t order);

    // Low-passes quadratureSignal in place at quadratureCutoff: part 1 the first
    // half, 2 the second half, anything else the whole block.
    void TransformChannel(int32_t part);

    // Codes the two 4x channels into the FM stereo composite over the part's
    // range, written over `left`; `right` is not changed. n is the block length.
    // Bit 0 of quadratureFlag adds the quadrature component (double sideband).
    void EncodeComposite(int32_t part, float* left, float* right, int32_t n, uint8_t quadratureFlag);

    // Decodes the (clipped) composite in `composite` back into left (written over
    // the composite) and right, over the part's range. With bit 0 of
    // quadratureFlag (stereo only) the quadrature component is recovered into
    // quadratureSignal, low-passed and, for clipLevel < 0.707, limited to
    // clipLevel x 11,585.237 x quadratureEnvelope and low-passed again; with
    // quadratureOnly set the channels are not written.
    void DecodeComposite(int32_t part, float* composite, float* right, int32_t n, uint8_t quadratureFlag,
                         uint8_t quadratureOnly, float clipLevel);

    // The single-sideband weight curve of `type` for a transform of `size`
    // points at composite rate `rate` (size weights; bins past the Nyquist bin
    // are left at 1 and never used).
    static void BuildSsbCurve(float* curve, float rate, int32_t type, int32_t size);

    // ---- Codec feed switches (read by the codec side).
    uint8_t feed = 0;
    uint8_t mono_sum = 0;
    uint8_t mono_cancel = 0;
    NimbrelOutput* output = nullptr;  // linked by the build (not owned)

    // ---- Written by the block driver per block.
    float* fftWork2 = nullptr;        // FFT work area of part 2 and whole-block transforms
    uint8_t ssbOn = 0;                // bit 0: single sideband (setting on, type not 0)
    uint8_t ssbAllowed = 0;           // bit 0: second condition of single sideband
    int32_t ssbType = 3;              // 1 standard, 2 optimal, 3 steep optimal, 4 Hilbert; others as 2
    uint8_t mono = 0;                 // bit 0: mono output
    uint8_t monoAsStereo = 1;         // bit 0: with mono, code and decode as stereo
    float quadratureCutoff = 16000.0f;  // Hz
    const FeedBlockSizeInfo* blockSizeInfo = nullptr;  // null: the module's own size fields
    const float* quadratureEnvelope = nullptr;  // per 4x sample; null: limit to the level alone
    std::atomic<uint8_t> quadratureUsed{0};     // set whenever a call codes or decodes the quadrature
    std::atomic<uint32_t> ssbCurveBuilds{0};  // curves built since construction (diagnostics)

    CompositeTables tables;           // what the tables below hold for this block

    alignas(64) float pilotTableHalf[kTableFloats];
    alignas(64) float pilotTableWhole[kTableFloats];
    alignas(64) float subcarrierTableHalf[kTableFloats];
    alignas(64) float subcarrierTableWhole[kTableFloats];
    alignas(64) float quadratureTableHalf[kTableFloats];
    alignas(64) float quadratureTableWhole[kTableFloats];
    alignas(64) float quadratureSignal[kTableFloats];
    // The four RDS signals of the block (main RDS and the three RDS2 streams),
    // one value per 4x sample, for the codec feed; valid with the tables.
    alignas(64) float rdsSignals[4][kTableFloats];

    // Single-sideband curves: one half curve per part (so the two halves never
    // share one that is being rebuilt) and the whole-block curve.
    alignas(64) float ssbCurveHalf[2][kHalfCurveSize];
    alignas(64) float ssbCurveWhole[kWholeCurveSize];
    SsbCurveKey ssbCurveKeyHalf[2];
    SsbCurveKey ssbCurveKeyWhole;

private:
    // Reset in two parts: the flags and the cleared tables (`clear` clears
    // one range: memset, or clear_untouched while the object is new).
    void ResetFlags();
    void ClearTables(void (*clear)(void*, size_t));
    float* WorkFor(int32_t part);
    void EnsureSsbCurve(int32_t part, int32_t size);
    void HilbertRange(float* spec, const float* in, float* out, int32_t size, float* work);

    // Spectrum scratch: part 1 at offset 0, part 2 at kPartScratchFloats; part 3
    // uses both as one buffer.
    alignas(64) float hilbertLeft[2 * kPartScratchFloats];
    alignas(64) float hilbertRight[2 * kPartScratchFloats];
    alignas(64) float filterScratch[2 * kPartScratchFloats];
    alignas(64) float transformScratch[2 * kPartScratchFloats];
    alignas(64) float ownWork1[kWorkFloats];
    alignas(64) float ownWork2[kWorkFloats];
};

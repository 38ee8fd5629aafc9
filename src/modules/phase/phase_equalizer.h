// Phase equalizer: delays frequency regions against each other by a drawn
// delay curve.
//
// Under the module contract (dsp/core/module.h) Prepare takes the framing,
// SetParams the options and the delay curve and, when the rate, the curve or
// the look-ahead changed, turns the curve into a long FIR (see
// phase_eq_design.h) and writes the taps into the equalizer's core; Process
// filters the block with the weights of the block analysis its services
// bring. The core filters either by FFT
// convolution of the block (the block path) or, with "Slow FIR (testing)", by a
// direct time-domain FIR (the slow path). Both keep the chain's block framing:
// the block's last R samples, which the next block processes again, are
// filtered speculatively and their effect is taken back at the next block, so
// the output equals one continuous filtering of the stream.
//
// Tap convention: with S = lookAhead + lookBack, coefficient[k] multiplies the
// input sample S - k places back, for k = 0 .. S - 1 (samples S .. 1 back).
// Both paths apply exactly these S taps, the ones the design writes; no tap
// position outside the 12,288-entry array is ever read.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/phase/phase_equalizer_settings.h"

struct ScratchPool;

// The window pointers and lengths of one block as the core uses them.
struct PhaseEqFraming {
    int32_t length = 0;       // L
    int32_t crossfade = 0;    // X: samples at the block start shared with the previous block
    int32_t tail = 0;         // R: samples at the block end that the next block processes again
    int32_t hop = 0;          // P
    uint8_t overlapAdd = 0;   // overlap-add mode
    const float* w4 = nullptr;   // output window
    const float* w5 = nullptr;   // fade window
    const float* w12 = nullptr;  // tail weight
    const float* w22 = nullptr;  // overlap-add input weight
    ScratchPool* pool = nullptr;
};

class PhaseEqualizerCore : public DspModule {
public:
    static constexpr int32_t kMaxTaps = 12288;
    static constexpr int32_t kRingLength = 12288;
    static constexpr int32_t kMaxBlock = 4096;
    static constexpr int32_t kMaxLog2Transform = 14;
    static constexpr int32_t kFrameFloats = 16416;
    static constexpr int32_t kChannels = 2;

    PhaseEqualizerCore();
    ~PhaseEqualizerCore() override;
    // Base reset; clears the framing state (saved input, kernel, frame, fed,
    // tail) and sets lookAhead 20, lookBack 112 and no dry blocks. The cached
    // transform size, kernel key and tail length stay.
    void Reset() override;
    // The running state of a new core: Reset, the FIR lines and the cached
    // transform and kernel sizes cleared; the taps stay, and with lookAhead 0
    // and lookBack `taps` (rebuilt at the next block) when `taps` > 0.
    void Restart(int32_t taps);

    // One block, in place, on `count` channels of `channels` (kBlockChannelStride
    // floats apart). `order` is the chain's channel-order byte (toggled by each
    // pass). `slow` selects the direct FIR; `key` is the kernel key (a change
    // rebuilds the kernel). `fft_work` is an area of at least 16,384 floats or
    // null (then the core's own is used).
    void ProcessBlock(const PhaseEqFraming& framing, float* channels, int32_t count, uint8_t* order,
                      bool slow, float key, float* fft_work);

    // Transform size exponent for S taps and blocks of L: log2 of
    // 2^min(floor(log2(2 (S + L) - 1)), 14).
    static int32_t TransformLog2(int32_t taps, int32_t length);

    int32_t lookAhead;
    int32_t lookBack;
    alignas(64) float coefficient[kMaxTaps];
    alignas(64) float savedInput[kChannels][kMaxBlock];
    alignas(64) float ring[kChannels][kRingLength];
    alignas(64) float savedRing[kChannels][kRingLength];
    int32_t position[kChannels];
    int32_t savedPosition[kChannels];
    alignas(64) float kernel[kFrameFloats];
    alignas(64) float frame[kFrameFloats];
    alignas(64) float fed[kChannels][kFrameFloats];
    alignas(64) float tail[kChannels][kFrameFloats];
    int32_t log2Transform;
    int32_t transformSize;
    uint8_t tapsChanged;
    int32_t kernelSize;
    float kernelKey;
    int32_t tailLength;
    int32_t dryCountdown;

private:
    void SlowPath(const PhaseEqFraming& framing, float* channels, int32_t count, uint8_t* order);
    void BlockPath(const PhaseEqFraming& framing, float* channels, int32_t count, uint8_t* order,
                   float key, float* fft_work);
    // The block path's steps: the input kept for a dry block (null when the
    // block is not dry or no scratch set was free), and the frame of channel
    // `c` from its input `x` and the samples kept from the previous block.
    float* BeginDryBlock(const PhaseEqFraming& framing, const float* channels, int32_t count, uint8_t* order,
                         bool rebuilt, int32_t transform_size);
    void FillFrame(const PhaseEqFraming& framing, int32_t c, const float* x);
    bool RebuildKernel(int32_t log2_size, float key, float* fft_work);
    void FilterFrame(int32_t channel, int32_t log2_size, float* fft_work);
    float FirStep(int32_t channel, float x);

    alignas(64) float ownWork_[kFrameFloats];
};

class PhaseEqualizer final : public Module<PhaseEqualizerParams> {
public:
    static constexpr int32_t kDesignSize = 16384;
    static constexpr int32_t kDesignBins = kDesignSize / 2 + 1;  // 8,193

    // Creates the core, base framing of 4,096 (log2 size 12) and an empty
    // design cache.
    PhaseEqualizer();
    // Deletes the core.
    ~PhaseEqualizer() override;

    // Takes the framing (rate, length, overlap); false for a block longer
    // than 4,096 or without a rate.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // Keeps the record, follows its curve and designs again when the
    // prepared rate, the curve or the two fade values changed.
    void SetParams(const Params& params) override;
    // The phase-delay stage's block: the core filters the block in place
    // with windows 4, 5, 12 and 22 of the block analysis and the FFT buffers
    // and pool the block's services bring. A block without an analysis is
    // left as it is.
    void Process(StereoBlock& block) override;
    // The core's running state as a new core's; the design stays.
    void Reset() override;

    const Params& params() const { return params_; }
    // Taps of the design in use: its look-ahead and look-back (0 before the
    // first design).
    int32_t DesignTaps() const { return core ? core->lookAhead + core->lookBack : 0; }

private:
    friend class PhaseEqualizerTestView;  // tests/support/phase_equalizer_view.h
    // Design cache (see phase_eq_design.h).
    uint64_t cachedCurveVersion;
    float cachedRate;
    int32_t designSize;
    float cachedLookahead;
    float cachedLookaheadSlope;
    int32_t latency;  // look-ahead of the last design, in samples
    alignas(64) float delayCurve[kDesignSize];
    alignas(64) float designBuffer[kDesignSize + 32];
    PhaseEqualizerCore* core;
    // The delay curve the design reads, following the record's.
    ResponseCurve curve;

private:
    Params params_;
    BlockFormat format_;
    bool prepared_ = false;
    bool has_params_ = false;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    friend bool phase_eq_update_design(PhaseEqualizer& equalizer, float rate);
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

// Impulse history: the phase rotation as a short time-domain FIR filter.
//
// The taps are the phase rotator's own impulse response, cut to `lookAhead`
// samples before its centre and `lookBack` samples after it, so that the
// rotation runs with a latency of `lookAhead` samples instead of a block FFT.
// Because the cut changes the magnitude response, each block is followed by a
// per-bin magnitude correction in the block FFT.
//
// The response is measured on a private rotator that takes a copy of the
// rotation's record.
//
// Under the module contract (dsp/core/module.h) Prepare takes the framing,
// SetParams the lengths and the rotation's record and rebuilds the taps and
// gains when they, the block size or the rate changed (on memory of the
// module's own), and Process runs the FIR pass and the magnitude correction
// with the windows of the block analysis the block's services bring.
//
// Blocks carry a tail that the next block processes again: the filter takes a
// checkpoint of its delay line before the tail and goes back to it after, so
// that the output equals one continuous filtering of the stream.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/dsp_module.h"
#include "dsp/core/fft_framing.h"
#include "modules/phase/impulse_history_settings.h"
#include "modules/phase/phase_rotator.h"

// The framing of one block as the FIR pass sees it: lengths and the four
// weights it multiplies by (all `length` long).
struct ImpulseHistoryFraming {
    int32_t length = 0;         // L
    int32_t crossFade = 0;      // X: block-start samples shared with the previous block
    int32_t tail = 0;           // R: block-end samples the next block processes again
    int32_t hop = 0;            // P: overlap-add hop
    bool overlapAdd = false;    // overlap-add mode
    const float* output = nullptr;     // window 4
    const float* fade = nullptr;       // window 5
    const float* tailWeight = nullptr; // window 12
    const float* olaInput = nullptr;   // window 22
};

// Taps and per-channel filter state.
class ImpulseHistoryBuffer : public DspModule {
public:
    static constexpr int32_t kTaps = 4096;
    static constexpr int32_t kMask = kTaps - 1;
    static constexpr int32_t kChannels = 2;
    // Largest lengths that keep the taps inside the 4,096 measured samples
    // (lookBack) and the window of taps at the centre or after it (lookAhead);
    // together at most 4,095 taps after the first.
    static constexpr int32_t kMaxLookAhead = 2048;
    static constexpr int32_t kMaxLookBack = 2047;
    // Lower bound that keeps lookAhead + lookBack from overflowing.
    static constexpr int32_t kMinLength = -kTaps;

    ImpulseHistoryBuffer();
    ~ImpulseHistoryBuffer() override = default;

    // Clears the block history and sets the lengths 20 and 112. Only the
    // constructor calls it; the delay lines stay.
    void Reset() override;
    // Clears the block history, the delay lines and the checkpoints; the
    // taps and the lengths stay.
    void ClearLines();

    // One FIR step on channel `channel`: writes `input` into the delay line and
    // returns sum over k = 0..span of coefficient[k] x (the input k - span steps
    // back); 0 when span < 0.
    float FilterSample(float input, int32_t channel);

    // The same sum without four-lane accumulation, for comparison.
    float FilterSamplePlain(float input, int32_t channel);

    // Stores the delay-line position and the `count` delay-line values that the
    // next `count` steps will overwrite; RestoreCheckpoint puts them back.
    void SaveCheckpoint(int32_t channel, int32_t count);
    void RestoreCheckpoint(int32_t channel);

    int32_t lookAhead = 20;
    int32_t lookBack = 112;
    int32_t span = 132;                      // lookAhead + lookBack
    float coefficient[kTaps] = {};           // taps: the time-reversed impulse response
    float history[kChannels][kTaps] = {};    // the filter inputs of the current block
    // Delay line, kept twice (entry i also at i + 4,096) so that every window of
    // taps is one contiguous run.
    float ring[kChannels][2 * kTaps] = {};
    float savedRing[kChannels][kTaps] = {};  // values the tail overwrote
    int32_t position[kChannels] = {};        // next write index into ring
    int32_t savedPosition[kChannels] = {};
    int32_t savedCount[kChannels] = {};
};

class ImpulseHistory final : public Module<ImpulseHistoryParams> {
public:
    static constexpr int32_t kMeasureSize = 4096;      // points of the measured response
    static constexpr int32_t kMeasureLog2 = 12;
    static constexpr int32_t kMeasureCentre = 2048;    // the impulse position
    static constexpr int32_t kMaxLog2Size = 12;        // largest block FFT handled
    static constexpr int32_t kMinLog2Size = PhaseRotator::kMinLog2Size;

    ImpulseHistory();
    ~ImpulseHistory() override;

    // Takes the framing; false for an FFT size outside 2^5 .. 2^12 or a
    // block longer than it (such blocks pass unchanged).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // Keeps the record and rebuilds taps and gains when the rotation's
    // record, the lengths, the block size or the rate changed.
    void SetParams(const Params& params) override;
    // One block of the low-latency rotation, in place: the FIR pass, then
    // the magnitude correction; the block's channel order ends as it began.
    void Process(StereoBlock& block) override;
    // The filter's delay lines and block history cleared; taps and gains stay.
    void Reset() override;

    // The FIR pass over a block, in place, with the windows of the block's
    // analysis record (windows 4, 5, 12 and 22). Toggles *order and visits the
    // channels backwards when it was set.
    static void AnalyzeBlock(ImpulseHistoryBuffer* buffer, const BlockFormat& info, float* channels,
                             int32_t channelCount, uint8_t* order);
    static void AnalyzeBlock(ImpulseHistoryBuffer* buffer, const ImpulseHistoryFraming& framing,
                             float* channels, int32_t channelCount, uint8_t* order);

    const Params& params() const { return params_; }
    // True when the last block ran with taps rebuilt for it (by the
    // SetParams or the Prepare before it).
    bool Rebuilt() const { return rebuilt; }

private:
    friend class ImpulseHistoryTestView;  // tests/support/impulse_history_view.h
    bool rebuilt = false;                  // see Rebuilt

    ImpulseHistoryBuffer* buffer = nullptr;
    float cachedStartFrequency = 0.0f;
    float cachedStartSpeed = 0.0f;
    float cachedSmoothness = 0.0f;
    int32_t cachedBinsBelow10k = -1;
    float cachedRotations = 0.0f;
    int32_t cachedBlockSize = 0;
    int32_t cachedLookAhead = -1;
    int32_t cachedLookBack = -1;
    float cachedRate = -1.0f;
    float gain[kMeasureSize] = {};           // per block bin 0 .. N/2

    // Rebuilds taps and gains for the prepared framing when an input of them
    // changed.
    void RebuildIfChanged();
    // Measures the response on the private rotator and designs taps and gains.
    void Rebuild(int32_t log2n);

    PhaseRotatorSettings probeSettings_{};
    PhaseRotator* probe_ = nullptr;
    Params params_;
    BlockFormat format_;
    bool prepared_ = false;
    bool has_params_ = false;
    bool taps_rebuilt_ = false;  // since the last block
    // The response, the cut taps and the unit impulse of a rebuild
    // (kMeasureSize + 2 floats each), and its FFT work area.
    float* measure_ = nullptr;
    float* measure_work_ = nullptr;
    FftBufferPair measure_pair_{};

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

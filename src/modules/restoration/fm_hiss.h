// FM stereo hiss reduction.
//
// FM stereo reception adds hiss to the difference (L - R) signal only. The module
// looks, bin by bin of a stereo spectrum, for energy that the two channels do not
// share in phase, estimates a noise level from a percentile of that measure over
// the spectrum and over a history of frames, and takes from each bin an
// opposite-phase component no larger than the estimated level. What the channels
// share in phase (the programme) is never touched.
//
// Under the module contract (dsp/core/module.h) a block of one or two channel
// buffers (Process) is turned into interleaved stereo frames (a one-channel
// block feeds both sides and gets their mean back), run as below and written
// back. Two ways to run it on a block of interleaved stereo frames
// (ProcessInterleaved):
//   - a block of 32 to 512 frames (a power of two) is one frame of the block's own
//     size: forward transform, Process, inverse transform, no delay;
//   - any other block is streamed through 1,024-point frames with a hop of 512:
//     each frame is the previous hop and the new hop with their channel means
//     taken out and a rising / falling ramp applied (the two ramps of a hop add up
//     to 1, so plain overlap-add rebuilds the signal). The output lags the input by
//     StreamLatency() frames.
// With `difference` set the block becomes what was removed: the (aligned) input
// minus the output.
//
// The module works with the copy of its settings record it was last handed
// (SetParams) and keeps the noise history, the smoothed level and the hold
// counters from frame to frame. All memory is taken at construction; a block
// allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/restoration/fm_hiss_settings.h"

struct BlockFormat;
struct ScratchPool;

class FmHiss final : public Module<FmHissSettings> {
public:
    static constexpr int32_t kMinLog2Size = 5;      // smallest frame the FFT set-ups serve
    static constexpr int32_t kMaxLog2Size = 10;     // streaming frame size, also the largest
    static constexpr int32_t kMaxSize = 1 << kMaxLog2Size;
    static constexpr int32_t kMaxBins = kMaxSize / 2;
    static constexpr int32_t kMaxHistory = 1023;    // frames of level history used at most
    static constexpr int32_t kMeasureFloats = 2080;
    static constexpr int32_t kMaxBlock = 4096;      // samples per channel of a block under the contract

    // Allocates and zeroes every buffer, frames the module at 1,024 points and
    // starts the learning phase, with the record's defaults.
    FmHiss();
    ~FmHiss() override;

    // Takes the framing's rate; false for a length outside 1 .. kMaxBlock or
    // when a buffer could not be allocated.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The FH stage's work on the block's channel buffers, in place.
    void Process(StereoBlock& block) override;
    // The state of a module just built: framed at 1,024 points, learning, no
    // level history, the stream primed afresh at the next block.
    void Reset() override;
    // The hiss meter: the reference level (reading 0) and the reduced level
    // (reading 1) of the last frame.
    void ReportMeters(MeterSink& sink) const override;

    // Re-frames the module for 2^n points (n limited to 5 .. 10) when n differs
    // from the current size; otherwise nothing.
    void SetFftSize(int32_t n);
    // Frames the module for 2^n points (n limited to 5 .. 10): size fields, ramp,
    // history and learning state; the stream is primed afresh at the next block.
    void Init(int32_t n);

    // Hiss reduction of one frame, in place on a stereo spectrum (bins of four
    // floats: L.re, L.im, R.re, R.im) of the current size; bins 0 .. size/2 - 1
    // are worked on, the Nyquist bin is left alone. Uses `sampleRate`.
    void ProcessFrame(float* spectrum);

    // One streaming hop: frames the previous and the new hop (first_buffer),
    // transforms, Process, inverse transform and overlap-add of `hop` frames into
    // the output ring.
    void ProcessBlock();

    // Copies `count` floats from source to destination and sorts the copy ascending.
    void SortBins(const float* source, float* destination, int32_t count);

    // The work on `format.length` interleaved stereo frames in place: takes
    // the rate from the descriptor and scratch from its pool (when it has
    // one). Nothing happens when a buffer could not be allocated.
    void ProcessInterleaved(const BlockFormat& format, float* stereo);

    // The record the module works with.
    const Params& params() const { return params_; }

    // Frames by which the streamed output lags its input (size - 1).
    int32_t StreamLatency() const { return fft_.size - 1; }

    // History length in frames for a delay in seconds at `rate` Hz and frames of
    // 2^log2n points: (int)(delay * rate / hop), limited to 0 .. kMaxHistory.
    static int32_t HistoryFrames(float delay, float rate, int32_t log2n);

    // True when every buffer was allocated.
    bool ok() const;

    // The display's new-data byte: raised by each frame the module works on,
    // cleared by the display that takes it.
    uint8_t* NewDataFlag() { return &newData; }

private:
    friend class FmHissTestView;  // tests/support/fm_hiss_view.h

    // Owned buffers (64-byte aligned, zeroed at construction).
    float* comp = nullptr;               // spectrum of one frame (4,096 floats)
    float* mem = nullptr;                // previous hop, stereo frames (1,024 floats)
    float* backup = nullptr;             // synthesis tail of the previous frame (2,048)
    float* first_buffer = nullptr;       // input hop being collected (2,048)
    float* buffer = nullptr;             // output ring (4,096 floats = 2,048 frames)
    float* org_buffer = nullptr;         // input delay ring for difference output (4,096)
    float* overlap_multiplier = nullptr; // analysis ramp w[0 .. size/2 - 1] (512)
    float* frame = nullptr;              // time-domain frame (2,048)
    float* transform = nullptr;          // left and right channel spectra and FFT work

    float sampleRate = 44100.0f;
    float sortedSide[4096];
    float historicLevel = 0.0f;
    float currentLevel = 0.0f;
    float limitedLevel = 0.0f;
    float finalLevel = 0.0f;
    float variability = 0.0f;
    float removedSum = 0.0f;
    float inputSum = 0.0f;
    float sideSum = 0.0f;
    uint8_t newData = 0;                 // set by Process, cleared by the display
    float sortedFloor[4096];
    float levelHistory[1024];            // recent values of currentLevel, newest first
    float sortedHistory[1024];
    float smoothedLevel = 0.0f;
    uint8_t learning = 1;
    // The level meters' view of the last frame: the input level summed over
    // the bins (the reference) and the level removed from it.
    std::atomic<float> meterReference{0.0f};
    std::atomic<float> meterReduced{0.0f};
    int32_t learnCount = 0;
    int32_t holdCount = 0;
    int32_t floorHoldCount = 0;
    float mean[kMeasureFloats];          // A: mean magnitude of the two channels
    float side[kMeasureFloats];          // B: opposite-phase measure
    float floor[kMeasureFloats];         // C: floor measure
    float sortScratch[4096];

    void Fresh();
    // The steps of ProcessFrame.
    float FrameLevel(const float* spectrum, float* floor_limit);
    float TargetLevel(float level, int32_t history_frames);
    float HeldFloorLimit(float floor_limit, float target_level, int32_t history_frames);
    void ReduceBins(float* spectrum, float target_level, float floor_limit);
    void PrimeStream();
    void Frames(float* stereo, int32_t frames, ScratchPool* pool);
    void WholeBlock(ScratchPool* pool, float* stereo, int32_t log2n, bool difference);
    void Stream(float* stereo, int32_t frames, bool difference);

    float frameMean[2] = {0.0f, 0.0f};
    int32_t hopFill = 0;      // frames collected in first_buffer
    int32_t ringRead = 0;     // output ring position read next (frames)
    int32_t ringWritePos = 0; // output ring position ProcessBlock writes next (frames)

    Params params_;
    int32_t length_ = 0;                 // samples per channel of the prepared framing
    float* interleaved_ = nullptr;       // a block's stereo frames (2 x kMaxBlock floats)

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
    uint8_t run_flag = 0;  // set once the stream is primed
};

// Brightness ("Brilliance" and "AM Brilliance"): adds to each channel a
// brilliance signal made from the channel's own highs, transposed one octave
// down.
//
// Per channel the block is cut into short windowed frames laid down at a
// little under half their input spacing (squeezing the block to half its
// length with each frame's pitch kept); each frame's highs are held under a
// ceiling set by the measured level of the highs. The four interleaved frame
// streams are stretched back to full length (a zero after every sample), merged
// by the phase-aligning mono stereo image, band-limited and shaped, held under
// the input's own spectrum around the same frequency (each bin under the sum
// of the input's bin and its two neighbours) by the final clipper's spectral
// limit block, low-passed at the stop frequency and mixed in with the effect
// strength. So the brilliance lifts highs the programme already has; a lone
// treble tone gets no tone an octave below it. With the defaults the added signal lies between 1.6 and 5 kHz and
// is made from the input between 3.2 and 10 kHz.
//
// Nothing is allocated per block: seven scratch sets come from the block's
// pool, the frame buffer lives in the module.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/highs/brightness_settings.h"

class StereoImage;
struct StereoMatrixSettings;
struct ClipperSettings;
class Clip2ChStage;

// Comb constant of the shaping step for block size n and frame order m; 0:
// no comb step (every size not in the table, 8,192 among them).
int32_t brightness_comb_constant(int32_t n, int32_t m);

// What the last Process settled (for the tests and the meters).
struct BrightnessPlan {
    int32_t frame_size = 0;    // M
    int32_t frame_hop = 0;     // input hop h
    int32_t frame_count = 0;   // F
    int32_t comb = 0;
    // A half-overlapped framing's corrections of the envelope: the weight of
    // its edge term and its gain (both 1 otherwise).
    float edge_weight = 1.0f, envelope_gain = 1.0f;
    bool second_pass = false;
    bool ran = false;
    int32_t first_channel = 0;  // channel processed first
};

class Brightness final : public Module<BrightnessParams> {
public:
    static constexpr int32_t kMaxFrame = 1024;

    // The mono stereo image and the spectral limit stage it owns; the
    // defaults' record, no extra low-pass.
    Brightness();
    ~Brightness() override;
    Brightness(const Brightness&) = delete;
    Brightness& operator=(const Brightness&) = delete;

    // Takes the framing (orders 7 .. 12 at a rate above 0; false otherwise).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record and of the extra low-pass.
    void SetParams(const Params& params) override;
    // One block in place with the services the block brings (scratch pool,
    // block analysis, FFT buffers); as ProcessFramed.
    void Process(StereoBlock& block) override;
    // The mono stereo image and the spectral limit stage reset.
    void Reset() override;

    // One block in place: `channel_count` channel buffers 4,224 floats apart
    // from `channels`. work: frame work area handed on to the spectral limit
    // (258 floats or more; null: the stage's own). channel_order: the
    // chain's byte; inverted once per run. Blocks of orders outside 7 .. 12,
    // a rate of 0, or a dry pool leave the channels unchanged.
    void ProcessFramed(const FftBufferPair* fft_buffers, float* work, const BlockFormat& info, float* channels,
                       int32_t channel_count, uint8_t* channel_order);

    // In-place FFT low-pass of one buffer of the module's block size: bins
    // from nc = int(f / fs x N) on fall linearly to 0 over nc / 2 bins. nc of
    // 0 or less keeps the DC bin alone.
    void LowpassFft(float* buffer, float frequency);

    const Params& params() const { return params_; }
    // What the last block's Process settled.
    const BrightnessPlan& last_plan() const { return plan; }

private:
    StereoImage* mono_stereo = nullptr;  // the mono record's stereo image on the frame streams
    ClipperSettings* clipper_settings = nullptr;
    Clip2ChStage* spectral_stage = nullptr;
    BrightnessPlan plan;

    void ProcessChannel(const FftBufferPair* fft_buffers, float* work, const BlockFormat& info, float* channel,
                        const float* first_channel, uint8_t* channel_order, float** sets);
    alignas(64) float frame_[kMaxFrame + 4];
    // The first channel's input, kept when that channel runs first so that
    // the spectral limit of the later channel sees the same reference in
    // either channel order.
    alignas(64) float first_input_[1 << 12];
    Params params_;
    BlockFormat format_;  // the prepared framing, without analysis and pool

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

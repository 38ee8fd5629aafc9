// FFT-domain stereo image processor.
//
// One block-length real FFT per channel; every bin is then reshaped by the
// steps that the settings record switches on: azimuth correction (through
// StereoAzimuth), a limit on the phase difference of the channels, widening or
// narrowing through the phase and the level difference, an extra rotation of
// the right channel, aligned or mono bass, a level mode that equalises or
// removes the common magnitude, and the automatic correction of an inverted
// channel. Four stereo measures are kept for the meters. Process wraps the
// step with a dry copy of the block and the StereoImageCore that holds the
// result below the input's spectral envelope.
//
// Which job an instance does follows only from its Params record (matrix mode
// 0 stereo and phase errors, 1 mono, 2 multipath, 3 streaming, and the
// envelope limit its place asks for); SetParams takes a copy at a block edge.
// Per-bin tables are rebuilt only when their inputs change; the sample rate
// is one of those inputs, so a rate change at the same block size moves the
// ramp bins with it.
//
// Channels are two float buffers kStereoImageChannelStride floats apart that
// hold N + 2 values; N = 2^order with order 5 .. 12. Nothing is allocated per
// block.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "dsp/core/module.h"
#include "modules/stereo/stereo_azimuth.h"
#include "modules/stereo/stereo_image_core.h"
#include "modules/stereo/stereo_matrix_settings.h"

constexpr int32_t kStereoImageChannelStride = kBlockChannelStride;

class StereoImage final : public Module<StereoImageParams> {
public:
    static constexpr int32_t kMaxBins = 2048;
    static constexpr int32_t kMinOrder = 5;
    static constexpr int32_t kMaxOrder = 12;

    struct SeparationEntry {
        float factor;
        float inverse;
    };
    // The inputs the three per-bin tables were built from.
    struct TableKey {
        float max_angle;
        float max_angle_to_centre;
        float phase_multiplier;
        float separation_multiplier;
        int32_t bins;
        float ramp_start;
        float ramp_end;
        float sample_rate;
    };

    // Frames the module for 2^11 points, marks the tables stale, resets and
    // builds the core (when the core cannot be allocated, Process runs without
    // the envelope limit).
    StereoImage();
    ~StereoImage() override;
    StereoImage(const StereoImage&) = delete;
    StereoImage& operator=(const StereoImage&) = delete;

    // Frames the module for 2^log2_size points at the framing's rate and
    // overlap; false for an order outside 5 .. 12 (such blocks pass
    // unchanged).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // One block of two channels in place: a dry copy from the block's scratch
    // pool, the spectral step, then the core holds the result below the dry
    // block's envelope (as the record's envelope choice says). A mono block,
    // or one without a scratch set to spare, passes unchanged.
    void Process(StereoBlock& block) override;
    // Base reset; measures 0; azimuth histories cleared (its slope kept);
    // flip amount and its timers 0. Tables and core stay.
    void Reset() override;
    // "stereo_phase" and "stereo_width": (input, output) of the last block's
    // phase-based width and level difference.
    void ReportMeters(MeterSink& sink) const override;

    // The spectral step alone, in place on both channels (N = 2^log2_size
    // samples each, at the prepared rate). `order_flag` picks which channel
    // is transformed first; it is toggled once per pass and so is the same
    // on return (null is allowed). Orders outside 5 .. 12 leave the block
    // unchanged.
    void ProcessFft(float* channels, uint8_t* order_flag);

    bool ok() const { return core != nullptr; }
    const Params& params() const { return params_; }
    // The azimuth correction, whose histories the azimuth display reads (it
    // clears their new-entry byte).
    StereoAzimuth& Azimuth() { return azimuth; }
    const StereoAzimuth& Azimuth() const { return azimuth; }

private:
    friend class StereoImageTestView;  // tests/support/stereo_image_view.h
    float sample_rate = 44100.0f;
    float input_width = 0.0f;
    float output_width = 0.0f;
    float input_level_difference = 0.0f;
    float output_level_difference = 0.0f;
    // The level meters' view of the last block's measures: the phase-based
    // width (input, output) and the level difference (input, output).
    std::atomic<float> meter_values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    StereoAzimuth azimuth;  // its step_factor is set to 3.0 by Process before every block
    alignas(64) float angle_table[kMaxBins];
    alignas(64) SeparationEntry separation_table[kMaxBins];
    alignas(64) float phase_table[kMaxBins];
    TableKey table_key;
    StereoImageCore* core = nullptr;
    float flip_amount = 0.0f;  // automatic rotation of the right channel, units of pi
    float good_time = 0.0f;    // s the input has looked healthy
    float bad_time = 0.0f;     // s the input has looked inverted

    void SetFftSize(int32_t order);
    void UpdateTables(float f, float a, float c1, float s, int32_t bins, float fs);
    void TransformPass(float* channels, uint8_t* order_flag, bool forward);
    // The inverted-channel automation after a block: the flip amount moves
    // towards 1 while the input is too wide, back to 0 once it is narrow.
    void StepPhaseFix(float hop_time);

    Params params_;
    int32_t block_overlap_ = 0;  // samples shared with the previous block

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
    int32_t overlap_shift = 0;  // the azimuth search's step selector
};

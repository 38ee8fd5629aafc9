// Bass clipper: clips the bass of the programme ahead of the final clipper.
//
// Each channel of a block is split in the FFT domain into the bass below an
// input low-pass (times the drive) and the rest. The bass is clipped sample by
// sample with one of four laws, filtered with an output low-pass and added back
// to the rest. The rest curve is 1 - (input low-pass x output low-pass), so a
// block in which nothing clips passes unchanged. Optional steps: overshoot
// softness, a post clipper, valley filling under clipped runs and the
// harmonics clean-up (bass_clipper_cleanup.cpp), which pulls the harmonics the
// clipping made back under limits derived from the unclipped bass and hands the
// block to the final clipper's spectral pass (BassClipperParams::final_pass)
// for a last clean-up.
//
// Blocks are circular FFT blocks of N = 2^5 .. 2^12 samples per channel, one or
// two channels kBlockChannelStride floats apart. Work memory comes from the block's
// scratch pool; the curves live in the object and are rebuilt (when the framing
// is prepared or a record is handed over) only when one of their inputs
// changes. Nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/fft_framing.h"
#include "dsp/core/meter_block.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_clipper_settings.h"

// One law of `clipper_mode` over n samples: y[i] from b[i] with the clip level
// L = level x w[i] (w null: 1.0). A zero or negative weight gives y = 0. Modes
// outside 0 .. 3 clip hard. Adds b^2 to *sum_in and y^2 to *sum_out when they
// are given.
void bass_clip_law(int32_t mode, const float* b, float* y, const float* w, int32_t n, float level,
                   float deform_factor, double* sum_in, double* sum_out);

// Clamps y[i] to +-level x w[i] (w null: 1.0).
void bass_clamp(float* y, const float* w, int32_t n, float level);

// Fills the valleys that the output filter cuts into clipped runs: between two
// touch points where the filtered bass o reaches the level while the driven
// bass b does, y is pushed outwards (y + 4 (y - o)) and o takes the old y.
// The caller refilters o from y afterwards.
void bass_valley_step(const float* b, float* y, float* o, const float* w, int32_t n, float level);

class BassClipper final : public Module<BassClipperParams> {
public:
    static constexpr int32_t kCurveLength = 4224;
    static constexpr int32_t kSoftnessEntries = 34;
    static constexpr int32_t kMinLog2 = 5;
    static constexpr int32_t kMaxLog2 = 12;
    // Harmonics clean-up work areas (floats): the log magnitudes LX at 0 and LY
    // at kLogStride; gains at 0 and the smoothed gains at kLogStride.
    static constexpr int32_t kLogStride = 2080;
    static constexpr int32_t kHarmonicsAreaFloats = 2 * kLogStride;

    BassClipper();
    ~BassClipper() override;
    BassClipper(const BassClipper&) = delete;
    BassClipper& operator=(const BassClipper&) = delete;

    // Takes N = 2^log2_size, the rate and the overlap and builds the curves
    // for them; false for N outside 2^5 .. 2^12 or a size without an FFT
    // set-up.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // The record, the block's final pass and weights; the curves and the
    // softness table follow the record.
    void SetParams(const Params& params) override;
    // One block in place, with the block's FFT buffers and scratch pool. The
    // channel order follows the block's order flag, which is flipped. Blocks
    // of an unprepared module, blocks without a pool and blocks whose scratch
    // sets cannot all be claimed are left unchanged.
    void Process(StereoBlock& block) override;
    // Meters to 0, gain ratios to 1, re-arm flags set. The curves
    // stay (they follow the framing and the record).
    void Reset() override;
    // "bass_clipper": the hold block of the output-to-input level ratios.
    void ReportMeters(MeterSink& sink) const override;

    const Params& params() const { return params_; }

    // Rebuilds the three curves for 2^log2n points at `rate` when the record's
    // frequencies, slopes or drive, N or the rate differ from the key. Returns
    // true when it rebuilt them.
    bool UpdateCurves(int32_t log2n, float rate);
    // Rebuilds the softness table (entry i = (i/32)^p) when p differs from its key.
    bool UpdateSoftnessTable(float p);
    // Softness factor q for the ratio r in [0, 1]: r itself for p in
    // [0.95, 1.05], else the table interpolated at 32 r.
    float SoftnessFactor(float r, float p) const;

    // The harmonics clean-up of one channel: `o` (N samples, room for N + 2)
    // is the filtered clipped bass and is replaced by its cleaned form.
    // `x_spectrum` is the packed spectrum of the driven bass (N floats), `out`
    // the output curve, `logs` and `gains` work areas of kHarmonicsAreaFloats.
    // `overlap` is the block's overlap (for the gain smoothing).
    void CleanHarmonics(const float* x_spectrum, const float* out, float* o, float* logs,
                        float* gains, int32_t log2n, float rate, int32_t overlap);

private:
    friend class BassClipperTestView;  // tests/support/bass_clipper_view.h
    // Meters per channel.
    float input_level[2] = {};
    float output_level[2] = {};
    float gain_ratio[2] = {1.0f, 1.0f};
    uint8_t rearm[2] = {1, 1};
    // The level meters' view: per channel the block's output-to-input level
    // ratio (main and second).
    mutable MeterBlock meter;

    float input_curve[kCurveLength] = {};   // input low-pass x drive
    float output_curve[kCurveLength] = {};  // output low-pass
    float rest_curve[kCurveLength] = {};    // 1 - input low-pass x output low-pass
    float softness_table[kSoftnessEntries] = {};

    // Curve key.
    float key_input_freq = -1.0f;
    float key_output_freq = -1.0f;
    float key_input_slope = -1.0f;
    float key_output_slope = -1.0f;
    int32_t key_size = -1;
    float key_rate = -1.0f;
    float key_drive = -1.0f;
    float key_softness = -1.0f;

private:
    // One channel's work areas in the block's scratch sets.
    struct ChannelSlots {
        float* driven_bass;  // the band-limited, driven bass
        float* clipped;      // the clipped bass (later the clean-up's log magnitudes)
        float* filtered;     // the clipped bass through the output low-pass
        float* spectrum;     // the driven bass's spectrum (later a work area)
        float* gains;        // the harmonics clean-up's gains
        float* reference;    // the reference output; null without a reference
    };

    void ProcessChannel(const BassClipperSettings& s, const ChannelSlots& slots, float* x,
                        int32_t channel, int32_t overlap);
    void ForwardReal(const float* in, float* out) const;
    void InverseReal(const float* in, float* out) const;  // scaled by 1/N
    void FilterOutput(const float* in, float* out) const;  // out = output low-pass of in

    Params params_;
    bool prepared_ = false;
    float* work_area_ = nullptr;  // FFT work of the current block, may be null
    int32_t n_ = 0;
    int32_t overlap_ = 0;

public:
    // The transform framing the module is prepared for (the checks also set
    // it up directly).
    const FftFraming& framing() const { return fft_; }
    FftFraming& framing() { return fft_; }

private:
    FftFraming fft_;  // the block's transform framing and borrowed FFT buffers
};

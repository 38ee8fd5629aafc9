// The equaliser of the EQ stages and of the Sub Bass Boost: the zero-phase FFT
// equaliser on a response curve of the module's own, which follows either the
// points the user drew or a parametric band record.
//
// The curve and its per-bin gain table are brought up to date when the
// settings are handed over (at a block edge); a block only runs the table.
// The largest linear gain of the last design is the module's peak gain, which
// the chain hands on to the stages that allow for it.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/filters/equalizer.h"
#include "dsp/filters/response_curve.h"

struct CurveEqualizerParams {
    // dB at the curve's axis points, the curve itself while `parametric` is clear.
    float points[kCurvePoints] = {};
    uint8_t parametric = 0;  // 1: `bands` drive the curve
    CurveParams bands;
};

class CurveEqualizer final : public Module<CurveEqualizerParams> {
public:
    CurveEqualizer();
    CurveEqualizer(const CurveEqualizer&) = delete;
    CurveEqualizer& operator=(const CurveEqualizer&) = delete;

    // False for a block size outside what the equaliser transforms (2^5 .. 2^12).
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override;
    // Equalises the block's channels with the FFT buffers the block's services bring.
    void Process(StereoBlock& block) override;
    void Reset() override;

    // Largest linear gain of the last design (1.0 before any).
    float peak_gain() const { return equalizer_.peak_gain; }
    // The linear gain per FFT bin of the last design.
    const float* gain_table() const { return equalizer_.gain; }

private:
    void Design();

    ResponseCurve curve_;
    Equalizer equalizer_;  // reads curve_
    int32_t log2_size_ = 0;
    float rate_ = 0.0f;
    bool designed_ = false;
};

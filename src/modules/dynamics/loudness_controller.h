// Live loudness controller: holds the programme on an integrated loudness
// target as it plays.
//
// The controller measures the loudness of what it is fed (BS.1770 K-weighting,
// both channels summed) in bins of about 100 ms and keeps three readings: the
// momentary loudness (the last 400 ms), the short-term loudness (the last
// `short_term_window` seconds) and a running integrated loudness, the mean of
// the momentary readings that pass the gate (above -70 LUFS and no more than
// 30 LU under the target, so that noise ahead of the programme is not
// lifted, and no more than `gate` LU below the running integrated loudness
// itself), following the
// momentary loudness for the first short-term window of such readings, then
// over the whole programme since then for its first 10 s and then with a
// 10 s memory. Its gain
// (bounded by `max_boost` and `max_cut`) moves towards target - integrated at
// `slow_speed`, and at `fast_speed` while the short-term loudness at the
// output would lie above `short_term_target` (the gain then aims at that
// target too), while the short-term loudness of the programme that passed
// the gate (most of the window) lies as far under the target as the
// short-term target lies over it, or farther (the gain then aims at that
// edge), and while the integrated reading holds less than one short-term
// window of programme (the start; before its first 400 ms the gain heads for
// what the programme heard so far asks for). While the momentary loudness
// lies under the gate the gain stays where it is: a quiet passage stays as
// quiet as the programme made it, and silence is not lifted.
//
// The targets hold at the chain's output: `after_gain_db` (the gain that
// follows the chain) is taken off them. The blocks reach this stage as the
// programme times the block body's input window, overlapping: a block's mean
// square is its K-weighted energy over the window's energy and it stands for
// the block's hop; the gain moves once a block and glides from sample to
// sample through its knots (ApplyGain), the same for every block that holds
// a sample. One instance serves every processing thread; its stage
// runs in block order. Nothing is allocated per block.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/dynamics/loudness_controller_settings.h"

class LoudnessController final : public Module<LoudnessControllerParams> {
public:
    static constexpr int32_t kBins = 128;        // 100 ms bins kept (the longest window and more)
    static constexpr double kBinSeconds = 0.1;
    static constexpr double kMemorySeconds = 10.0;
    static constexpr int32_t kKnots = 64;        // gain knots kept (blocks overlapping one sample)

    // Designs the K-weighting for the rate; false for a framing without samples.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // Measures the block, moves the gain and applies it to the block.
    void Process(StereoBlock& block) override;
    // Gain 0 dB, no readings.
    void Reset() override;

    // Readings (LUFS of the input; -inf before any) and the gain in dB.
    double Momentary() const { return momentary_; }
    double ShortTerm() const { return short_term_; }
    double Integrated() const { return integrated_; }
    double GainDb() const { return gain_db_; }

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    double WeightedEnergy(const float* x, int32_t length) const;
    void CloseBin();
    void StartAim();
    double Mean(double seconds, double* counted_seconds = nullptr) const;
    void ApplyGain(StereoBlock& block, int32_t length, int32_t hop);

    Params params_;
    Biquad shelf_{};
    Biquad highpass_{};
    float rate_ = 0.0f;
    int32_t length_ = 0;
    int32_t overlap_ = 0;
    // The ring of closed bins (mean square, seconds) and the open bin.
    double bin_energy_[kBins] = {};
    double bin_seconds_[kBins] = {};
    uint8_t bin_counted_[kBins] = {};  // the bin passed the gate
    int32_t bin_next_ = 0;
    int32_t bin_count_ = 0;
    double open_energy_ = 0.0;
    double open_seconds_ = 0.0;
    double heard_seconds_ = 0.0;
    // The running integrated reading (mean square) and the programme it holds.
    double integrated_energy_ = 0.0;
    double integrated_seconds_ = 0.0;
    double momentary_ = 0.0;
    double short_term_ = 0.0;
    double integrated_ = 0.0;
    double aim_db_ = 0.0;
    double speed_ = 0.0;  // dB/s of the move towards aim_db_; 0 holds the gain
    double gain_db_ = 0.0;
    float knots_[kKnots] = {};
    int64_t blocks_ = 0;
};

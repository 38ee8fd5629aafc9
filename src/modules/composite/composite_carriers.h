// The multiplex carriers of a block: pilot, stereo subcarrier, RDS and RDS2
// subcarriers with their data, as per-sample arrays at the composite coder's
// framing.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "modules/composite/composite_settings.h"

class FmRds;

// The byte copy of the composite switches that one preparation works with.
struct CompositeSwitchSet {
    uint8_t composite_on = 0;
    uint8_t stereo_on = 0;
    uint8_t rds_on = 0;
    uint8_t polar = 0;    // the pilot at 31.25 kHz, the difference signal on the pilot itself
};

// Which carriers a rate can carry (1.0 on, 0.0 off).
struct CarrierEnables {
    float pilot = 0.0f;
    float stereo = 0.0f;   // 38 kHz
    float rds = 0.0f;      // 57 kHz
    float rds2 = 0.0f;     // 66.5, 71.25 and 76 kHz
};

// The enables of oversampled rate `rate` (Hz): pilot above 38,000, 38 kHz
// above 114,000, 57 kHz above 120,000, RDS2 above 160,000.
CarrierEnables carrier_enables_for_rate(float rate);

// Aux scale of the pilot (percent level -> full scale 32,767) and of the
// RDS subcarriers, and the scale of the RDS monitor values.
constexpr float kPilotAuxScale = 327.66998291015625f;
constexpr float kRdsAuxScale = 317.849609375f;
constexpr float kRdsMonitorScale = 0.0048500001430511475f;

// What the carriers of one block are made from: the block's own copy of the
// switches, the carrier levels, and whether the RDS carriers run in
// quadrature.
struct CompositeCarrierParams {
    CompositeSwitchSet switches;
    CompositeCarrierSettings settings;
    uint8_t rds_quadrature = 0;
};

// The multiplex carriers of the blocks, at the oversampled framing the
// composite coder works at (four times the block rate). One object serves
// every processing thread: the block order of the front chain's hand-off
// keeps consecutive blocks in order, so it is prepared without a thread's
// window and takes the block's window from the block. Process writes no
// plane: its result is the block's arrays (array(), previous()), read by the
// composite tables and the codec feed.
class CompositeCarriers final : public Module<CompositeCarrierParams, WideBlock> {
public:
    static constexpr int32_t kMaxLength = 16416;   // base-over block, block exponent <= 12
    static constexpr int32_t kStreams = 4;         // main RDS stream and three RDS2 streams

    // Per-sample arrays of a block (current and previous block).
    enum Array : int32_t {
        kPilot = 0,
        kSine38,
        kCosine38,
        kAux,               // pilot plus RDS
        kMonitor0,          // RDS monitor values of the four streams
        kMonitor1,
        kMonitor2,
        kMonitor3,
        kWindowedA,         // window x 0.5 x aux, twice (the two uses of the feed)
        kWindowedB,
        kArrayCount,
    };

    CompositeCarriers();
    ~CompositeCarriers() override;
    CompositeCarriers(const CompositeCarriers&) = delete;
    CompositeCarriers& operator=(const CompositeCarriers&) = delete;

    bool ok() const { return memory_ != nullptr; }

    // The framing: its rate, length (at most kMaxLength) and overlap; false
    // for one the arrays cannot hold.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The carriers of one block of the prepared framing under the block's
    // window, with the RDS source the block's services bring (none: no RDS
    // data).
    void Process(WideBlock& block) override;
    // The carriers as a new object has them: phase, pilot ramp, bit clock
    // and arrays.
    void Reset() override;

    // Advances the carriers over one block of `length` samples at oversampled
    // rate `rate`, of which the first `overlap` continue the previous block
    // (they take its samples from one hop on); the new samples are computed
    // carrier by carrier. `window` (length samples) weights the windowed
    // arrays; null counts as 1. Lengths beyond kMaxLength prepare nothing.
    // With RDS on, `rds` (may be null: no RDS data) clocks its bits at every
    // completed pilot cycle and gives the data of the four streams; where the
    // rate has carrier tables (table mode) every carrier is read from them,
    // else (direct mode) computed from the phase. A new rate or pilot starts
    // the phase again at 0.
    void Advance(const CompositeSwitchSet& switches, const CompositeCarrierSettings& settings, float rate,
                 int32_t length, int32_t overlap, const float* window, FmRds* rds = nullptr);

    // Block values.
    const float* array(Array a) const { return current_[a]; }
    const float* previous(Array a) const { return previous_[a]; }
    double pilot_phase_end() const { return pilot_phase_end_; }
    float pilot_level_previous() const { return pilot_level_previous_; }
    int64_t bit_clock() const { return bit_clock_; }
    // Whether the last block's carriers were made; cleared by a block without
    // composite output (ClearOutput).
    uint8_t output_on() const { return output_on_; }
    void ClearOutput() { output_on_ = 0; }

    // The RDS carriers in quadrature (a quarter period on) or in phase with
    // three times the pilot.
    void SetRdsQuadrature(bool on) { phase_offset_ = on ? 1.5707964f : 0.0f; }

    // RDS data sample period P = round(16 x rate / 19,000): one RDS bit.
    static int32_t DataPeriod(float rate);

private:
    void ComputeCarriers(const CarrierEnables& e, bool rds_on, bool rds2_on);

    BlockSpec spec_;
    Params params_;
    float* memory_ = nullptr;
    float* current_[kArrayCount] = {};
    float* previous_[kArrayCount] = {};

    // Carrier state: phase in pilot periods (0 .. 4), values of the sample.
    // The stereo subcarrier (named for its usual 38 kHz) runs at twice the
    // pilot, or in polar stereo at the pilot's own 31.25 kHz.
    double phase_ = 0.0;
    float pilot_ = 0.0f;
    float sine38_ = 0.0f;
    float cosine38_ = 1.0f;
    bool polar_ = false;                   // polar stereo: the subcarrier is the pilot itself
    float rds57_ = 0.0f;
    float rds2_[3] = {};
    float data_[kStreams] = {};
    float phase_offset_ = 0.0f;
    float pilot_level_previous_ = -1.0f;   // negative before the first block
    double pilot_phase_end_ = 0.0;
    int64_t bit_clock_ = 0;
    uint8_t output_on_ = 0;
    FmRds* rds_ = nullptr;         // the block's RDS source (RDS on), else null
    int64_t sample_count_ = 0;     // samples the carriers have advanced since the phase started
    int32_t table_index_ = 0;      // sample_count_ modulo the RDS tables' period (table mode)
    float phase_rate_ = -1.0f;     // the rate the phase runs at
};

// Channel coder of stream version 0.
//
// The same three channels and outputs as the current coders, in the older
// design: a 16-sample history (6 for channel 2) under a fixed Hamming window, a
// predictor whose order is chosen per sample, a level table built from the bit
// rate at every reset and an additive rate control. No worker thread and no
// pre-filter: both long channels are coded on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "codec/channel_encoder_api.h"
#include "codec/coder_channel.h"

namespace nimbrel {

// Level table of the legacy quantiser and its constants.
struct LegacyQuantizer {
    explicit LegacyQuantizer(NimbrelContext* context);

    NimbrelContext* context;
    double smoothNew = 0.1;
    double smoothOld = 0.9;
    double minStep = 0x1p-15;
    double level[4096];
};

// State of one legacy channel.
struct LegacyState {
    double power = 0;
    double factor = 0;
    int32_t levelCount = 0;
};

// Window, autocorrelation and Levinson triangle of a legacy predictor over
// N history samples (16 or 6).
template <int N>
struct LegacyPredictor {
    double window[N];
    double r[N];
    double a[N][N];  // row o holds the coefficients of order o (a[o][1..o])
    double e[N];     // prediction error energy of each order
};

// The window: 25/46 - 21/46 cos(2 pi k / 15) to about eight digits, the values
// in use; the 6-sample window takes every third of them.
extern const double kLegacyWindow16[16];
extern const double kLegacyWindow6[6];

class LegacyEncoder final : public AlignedNew<LegacyEncoder>, public ChannelEncoder {
public:
    static std::shared_ptr<LegacyEncoder> Create(NimbrelContext* context);

    explicit LegacyEncoder(NimbrelContext* context);
    ~LegacyEncoder() override = default;

    uint64_t BlockLimit() const override { return kLegacyBlockLimit; }
    // n above the limit is coded as the limit (value_count tells the caller).
    bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* value_count) override;
    bool EqualiseQualityFactors(double* old0, double* old1, double* now) override { return false; }
    void WriteHistoryState(int channel, uint8_t* out) override;
    void WriteQuantiserState(int channel, uint8_t* out) override;
    void ClearShortHistory() override;
    int32_t Restart(const EncoderRestart& settings) override;
    int32_t EscapeBits() const override { return escape_bits_; }
    EncoderRateState& rate_state() override { return rate_; }
    void RateControl(int channel, int64_t effective_bits, int64_t budget_bits, int32_t values, float rms) override;

    // The prediction of the next sample from a 16- or 6-sample history ring
    // (oldest sample at index `start`).
    static double Predict16(LegacyPredictor<16>& p, const double* ring, int start);
    static double Predict6(LegacyPredictor<6>& p, const double* ring, int start);
    // Quantises e at the step; e becomes its dequantised value and the state's
    // power is smoothed.
    static int32_t QuantizeWithStep(const LegacyQuantizer& q, double& e, double step, LegacyState& state);
    // The step of a long channel: max(sqrt(P) F / c, minimum step).
    static double AdaptiveStep(const LegacyQuantizer& q, const LegacyState& state, int32_t bit_rate);
    // Reset bytes of a 16-sample history (oldest first) and its reload from
    // them, with the write index back at 0.
    static void SnapshotHistory16(double* ring, int32_t* index, uint8_t* out);
    // Rate control after a packet.
    static void AdjustFactor(int64_t bits_used, int64_t budget, LegacyState& state, float rms);

    const LegacyState& state(int channel) const { return state_[channel]; }
    const LegacyQuantizer& quantizer(int channel) const {
        return channel == 0 ? *quantizer0_ : channel == 1 ? *quantizer1_ : quantizer2_;
    }
    int32_t bit_rate() const { return bit_rate_; }
    // History ring of a channel (16, 16 and 6 samples) and its write index.
    const double* history(int channel) const {
        return channel == 0 ? history0_ : channel == 1 ? history1_ : history2_;
    }
    int32_t history_index(int channel) const { return channel == 0 ? index0_ : channel == 1 ? index1_ : index2_; }

private:
    NimbrelContext* context_;
    LegacyState state_[3];
    double history0_[16];
    double history1_[16];
    double history2_[6];
    int32_t index0_ = 0;
    int32_t index1_ = 0;
    int32_t index2_ = 0;
    int32_t bit_rate_ = 0;
    int32_t escape_bits_ = 0;
    EncoderRateState rate_;
    alignas(64) double step0_[kLegacyBlockLimit];
    alignas(64) double step1_[kLegacyBlockLimit];
    LegacyPredictor<16> predictor0_;
    LegacyPredictor<16> predictor1_;
    LegacyPredictor<6> predictor2_;
    std::shared_ptr<LegacyQuantizer> quantizer0_;
    std::shared_ptr<LegacyQuantizer> quantizer1_;
    LegacyQuantizer quantizer2_;
};

// The level-table exponent x of a bit rate (c = 2^x levels of the linear
// part): trunc((rate - 64) / 64 + 0.5), held within 0..30.
int32_t legacy_rate_exponent(int32_t bit_rate);

}  // namespace nimbrel

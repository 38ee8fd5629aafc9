// A decoder of the channel coders' symbols for the tests. It knows only what a
// receiver gets: the coder-state bytes of reset packets, the restart settings
// (bit rate and flags of the reset block), the symbols of each block and the
// bits each packet used against its budget. From these it rebuilds the three
// channels with its own state: the predictors and the level tables are the
// shared building blocks a receiver would link; the reload of the reset bytes,
// the step adaptation and the reconstruction are written out here.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "codec/channel_encoder_api.h"
#include "codec/coder_channel.h"
#include "codec/legacy_encoder.h"

namespace nimbrel::testing {

// Bytes of a reset packet's coder-state section: two long channels.
constexpr int kResetBytes = 2 * (kHistoryStateBytes + kQuantiserStateBytes);

// Runs the reset steps on an encoder, in the packet writer's order, and returns
// the symbol width.
inline int32_t prepare_reset(ChannelEncoder& encoder, const EncoderRestart& settings, uint8_t* bytes) {
    // The three values returned here are not needed, but the call must come first: the state bytes
    // are written after it, and the decoder later sees nothing but those bytes.
    double old0, old1, now;
    encoder.EqualiseQualityFactors(&old0, &old1, &now);
    for (int ch = 0; ch < 2; ++ch) {
        // Each channel takes 18 bytes: 16 history samples, then the power byte at offset 16 and
        // the factor byte at 17. Channel 1 therefore starts at byte 18, and both Reset methods
        // read the same offsets.
        encoder.WriteHistoryState(ch, bytes + ch * 18);
        encoder.WriteQuantiserState(ch, bytes + ch * 18 + 16);
    }
    // The third channel has no bytes in the section, so both sides must start it from a cleared
    // history.
    encoder.ClearShortHistory();
    return encoder.Restart(settings);
}

// Channels 0 and 1 each run a long predictor and their own adaptive step. The third runs a short
// predictor and derives its step from theirs, so it can only be decoded after both.
template <typename T, int Variant>
class CoderDecoder {
public:
    static constexpr LpcVariant kLong = CoderTraits<T, Variant>::kLong;
    static constexpr LpcVariant kShort = CoderTraits<T, Variant>::kShort;
    static constexpr int kLongReset = LpcTraits<kLong>::kResetCount;

    CoderDecoder() {
        for (auto& q : q_) q = MakeQuantizer<T>(nullptr);
        p0_.Init();
        p1_.Init();
        p2_.Init();
        clear_history(h0_);
        clear_history(h1_);
        clear_history(h2_);
    }

    // Reloads the long channels from the bytes, clears the short one, then configures the rates.
    // ConfigureRate receives the channel state, so power and factor have to be set before it.
    void Reset(const uint8_t* bytes, const EncoderRestart& settings, bool double_coder_rates) {
        SampleHistory<kLong>* h[2] = {&h0_, &h1_};
        LpcPredictor<kLong>* p[2] = {&p0_, &p1_};
        for (int ch = 0; ch < 2; ++ch) {
            const uint8_t* b = bytes + ch * 18;
            // Saved around clear_history so that in double precision the previous predictions
            // outlive a reset. In single precision they are replaced below by the last two
            // reloaded samples.
            const T keep = h[ch]->prevPrediction;
            const T keep2 = h[ch]->prevPrediction2;
            clear_history(*h[ch]);
            p[ch]->Init();
            h[ch]->prevPrediction = keep;
            h[ch]->prevPrediction2 = keep2;
            // Maps a byte to [-1, 1): 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
            for (int i = 0; i < kLongReset; ++i) h[ch]->ring[i] = (static_cast<T>(b[i]) - T(128)) / T(128);
            h[ch]->writeIndex = h[ch]->pushCount = kLongReset;
            if constexpr (sizeof(T) == 4) {
                h[ch]->prevPrediction = h[ch]->ring[kLongReset - 1];
                h[ch]->prevPrediction2 = h[ch]->ring[kLongReset - 2];
            }
            // Both bytes carry square roots. Byte 51 is 0.2, which gives a power of 0.04 or a
            // factor of 0.08; byte 255 gives the maxima 1 and 2.
            const T power = static_cast<T>(b[16]) / T(255);
            const T factor = static_cast<T>(b[17]) / T(255);
            s_[ch].power = power * power;
            s_[ch].factor = T(2) * (factor * factor);
        }
        p2_.ClearShort(h2_);
        if (double_coder_rates) {
            const int32_t rate = std::min(std::max(settings.bit_rate, 320), 576);
            q_[0]->ConfigureRate(rate, s_[0]);
            q_[1]->ConfigureRate(rate, s_[1]);
            averaging_ = settings.mono != 0;
        } else {
            averaging_ = settings.averaging != 0 || settings.mono != 0;
            const int32_t share = averaging_ ? 2 : 1;
            // When channels are averaged the lower limit is halved here and the result doubled in
            // the calls below. With plus off and a bit rate of 100, the limit is 320 / 2 = 160,
            // and ConfigureRate gets 320. The cap of 1000 applies before the doubling.
            const int32_t rate = std::min(std::max(settings.bit_rate, (settings.plus ? 160 : 320) / share), 1000);
            q_[0]->ConfigureRate(rate * share, settings.option, settings.step_setting, s_[0]);
            q_[1]->ConfigureRate(rate * share, settings.option, settings.step_setting, s_[1]);
        }
    }

    // Rebuilds n samples per channel from the symbol planes into out (three
    // planes of kChannelPlaneSize) and returns the block's power, summed as
    // the coder sums it.
    float Decode(const int32_t* symbols, uint64_t n, float* out) {
        float power[2] = {0.0f, 0.0f};
        SampleHistory<kLong>* h[2] = {&h0_, &h1_};
        LpcPredictor<kLong>* p[2] = {&p0_, &p1_};
        for (int ch = 0; ch < 2; ++ch) {
            const Quantizer<T, true>& q = *q_[ch];
            for (uint64_t i = 0; i < n; ++i) {
                const T prediction = p[ch]->Predict(*h[ch]);
                T step = s_[ch].factor * std::sqrt(s_[ch].power);
                // Written as a negated comparison so that a NaN step also falls back to the
                // minimum.
                if (!(step >= q.minStep)) step = q.minStep;
                const T value = q.Dequantize(symbols[ch * kChannelPlaneSize + i], step, s_[ch]);
                // Kept for the third channel, which needs the steps of both long channels at the
                // same sample index; n must not exceed kChannelPlaneSize.
                steps_[ch][i] = step;
                const T rebuilt = prediction + value;
                h[ch]->Push(rebuilt);
                out[ch * kChannelPlaneSize + i] = static_cast<float>(rebuilt);
                if constexpr (sizeof(T) == 8) {
                    // The running sum is narrowed to float after every sample. Accumulating in
                    // double and narrowing once would round differently.
                    power[ch] = static_cast<float>(std::fma(rebuilt, rebuilt, static_cast<double>(power[ch])));
                } else {
                    power[ch] = std::fma(rebuilt, rebuilt, power[ch]);
                }
            }
        }
        for (uint64_t i = 0; i < n; ++i) {
            const T prediction = p2_.Predict(h2_);
            T step = ThirdChannelStep(steps_[0][i], steps_[1][i]);
            const T value = q_[2]->Dequantize(symbols[2 * kChannelPlaneSize + i], step, s_[2]);
            h2_.Push(prediction + value);
            out[2 * kChannelPlaneSize + i] = static_cast<float>(prediction + value);
        }
        // The third channel does not count towards the power.
        return power[1] + power[0];
    }

    void RateControl(int64_t used, int64_t budget, uint64_t symbols, float rms) {
        for (int ch = 0; ch < 2; ++ch) q_[ch]->RateControl(used, budget, symbols, s_[ch], rms);
    }

    const SampleHistory<kLong>& long_history(int ch) const { return ch == 0 ? h0_ : h1_; }
    const SampleHistory<kShort>& short_history() const { return h2_; }
    const QuantizerState<T>& state(int ch) const { return s_[ch]; }

private:
    std::shared_ptr<Quantizer<T, true>> q_[3];
    LpcPredictor<kLong> p0_, p1_;
    LpcPredictor<kShort> p2_;
    SampleHistory<kLong> h0_, h1_;
    SampleHistory<kShort> h2_;
    QuantizerState<T> s_[3];
    T steps_[2][kChannelPlaneSize];
    bool averaging_ = false;
};

class LegacyDecoder {
public:
    LegacyDecoder() {
        std::memset(history_, 0, sizeof history_);
        std::memset(&p16_, 0, sizeof p16_);
        std::memset(&p6_, 0, sizeof p6_);
        for (auto& q : q_) q = std::make_unique<LegacyQuantizer>(nullptr);
    }

    // Reloads histories, indices, scaling and level tables; the predictor structures p16_ and p6_
    // are left as they are.
    void Reset(const uint8_t* bytes, const EncoderRestart& settings) {
        for (int ch = 0; ch < 2; ++ch) {
            const uint8_t* b = bytes + ch * 18;
            for (int i = 0; i < 16; ++i) history_[ch][i] = (static_cast<double>(b[i]) - 128.0) * 0x1p-7;
            // The 16 bytes fill the whole ring, so the next write replaces entry 0.
            index_[ch] = 0;
            // Unlike in CoderDecoder, the power byte is linear, with 255 giving 0.05. The factor
            // is squared: byte 51 gives 1.6 and then 2.56, and the maximum is 64.
            s_[ch].power = static_cast<double>(b[16]) / 255.0 * 0.05;
            const double f = static_cast<double>(b[17]) * 8.0 / 255.0;
            s_[ch].factor = f * f;
        }
        std::memset(history_[2], 0, sizeof history_[2]);
        index_[2] = 0;
        rate_ = settings.bit_rate;
        for (int ch = 0; ch < 3; ++ch) legacy_build_level_table(rate_, q_[ch]->level, &s_[ch].levelCount);
    }

    // Needs a Reset first, which sets the rate and builds the level tables. One float sum runs
    // through channel 0 and on into channel 1, so the channel order affects its rounding.
    float Decode(const int32_t* symbols, uint64_t n, float* out) {
        float power = 0.0f;
        const double c = static_cast<double>(1u << legacy_rate_exponent(rate_));
        for (int ch = 0; ch < 2; ++ch) {
            for (uint64_t i = 0; i < n; ++i) {
                const double prediction = LegacyEncoder::Predict16(p16_[ch], history_[ch], index_[ch]);
                double step = std::sqrt(s_[ch].power) * s_[ch].factor / c;
                // Zero and NaN steps also end up at this floor.
                if (!(step > 0x1p-15)) step = 0x1p-15;
                steps_[ch][i] = step;
                const double rebuilt = prediction + Value(*q_[ch], symbols[ch * kChannelPlaneSize + i], step, s_[ch]);
                history_[ch][index_[ch]] = rebuilt;
                index_[ch] = (index_[ch] + 1) % 16;
                out[ch * kChannelPlaneSize + i] = static_cast<float>(rebuilt);
                power = static_cast<float>(std::fma(rebuilt, rebuilt, static_cast<double>(power)));
            }
        }
        for (uint64_t i = 0; i < n; ++i) {
            const double prediction = LegacyEncoder::Predict6(p6_, history_[2], index_[2]);
            // The larger step is scaled, then held at 0.02 or more: steps 0.01 and 0.04 give about
            // 0.0283, while two steps of 0.01 give 0.02. The constant is slightly above 1/sqrt(2),
            // so substituting the exact root would change the rebuilt bits.
            const double step = std::max(std::max(steps_[0][i], steps_[1][i]) * 0.7071135882831981, 0.02);
            const double rebuilt = prediction + Value(*q_[2], symbols[2 * kChannelPlaneSize + i], step, s_[2]);
            history_[2][index_[2]] = rebuilt;
            // The third channel uses just the first 6 of its 16 history entries.
            index_[2] = (index_[2] + 1) % 6;
            out[2 * kChannelPlaneSize + i] = static_cast<float>(rebuilt);
        }
        return power;
    }

    void RateControl(int64_t used, int64_t budget, float rms) {
        for (int ch = 0; ch < 2; ++ch) LegacyEncoder::AdjustFactor(used, budget, s_[ch], rms);
    }

    const double* history(int ch) const { return history_[ch]; }
    int32_t history_index(int ch) const { return index_[ch]; }
    const LegacyState& state(int ch) const { return s_[ch]; }

private:
    // Looks up the magnitude, applies the sign, and updates the power for the next sample's step.
    // With level 2, step 0.1 and power 0.09, a negative symbol gives -0.2 and a new power of 0.004
    // + 0.081 = 0.085. The magnitude of the symbol must be a valid index into level.
    static double Value(const LegacyQuantizer& q, int32_t symbol, double step, LegacyState& s) {
        const int32_t m = symbol < 0 ? -symbol : symbol;
        const double value = (symbol < 0 ? -q.level[m] : q.level[m]) * step;
        s.power = value * 0.1 * value + 0.9 * s.power;
        return value;
    }

    double history_[3][16];
    int32_t index_[3] = {0, 0, 0};
    LegacyPredictor<16> p16_[2];
    LegacyPredictor<6> p6_;
    std::unique_ptr<LegacyQuantizer> q_[3];
    LegacyState s_[3];
    double steps_[2][kLegacyBlockLimit];
    int32_t rate_ = 0;
};

// Stricter than ==: 0.0 and -0.0 differ, while NaNs with identical bits match.
template <typename T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Compares bits, without tolerance, because any rounding difference would feed back through
// prediction and step. A failed ASSERT leaves only this function, so the calling test carries on
// unless it checks for the failure.
template <typename Enc, typename Dec>
void expect_same_state(const Enc& enc, const Dec& dec) {
    for (int ch = 0; ch < 2; ++ch) {
        const auto& a = enc.long_history(ch);
        const auto& b = dec.long_history(ch);
        ASSERT_EQ(std::memcmp(a.ring, b.ring, sizeof a.ring), 0) << "channel " << ch;
        ASSERT_EQ(a.writeIndex, b.writeIndex);
        ASSERT_EQ(a.pushCount, b.pushCount);
        ASSERT_TRUE(same_bits(enc.quantizer_state(ch).power, dec.state(ch).power)) << ch;
        ASSERT_TRUE(same_bits(enc.quantizer_state(ch).factor, dec.state(ch).factor)) << ch;
    }
    ASSERT_EQ(std::memcmp(enc.short_history().ring, dec.short_history().ring, sizeof dec.short_history().ring), 0);
}

// Chosen over the template for the legacy pair. The third channel's factor is left out because
// Decode never reads it.
inline void expect_same_state(const LegacyEncoder& enc, const LegacyDecoder& dec) {
    for (int ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(std::memcmp(enc.history(ch), dec.history(ch), sizeof(double) * (ch == 2 ? 6 : 16)), 0) << ch;
        ASSERT_EQ(enc.history_index(ch), dec.history_index(ch));
        ASSERT_TRUE(same_bits(enc.state(ch).power, dec.state(ch).power)) << ch;
    }
    for (int ch = 0; ch < 2; ++ch) ASSERT_TRUE(same_bits(enc.state(ch).factor, dec.state(ch).factor)) << ch;
}

}  // namespace nimbrel::testing

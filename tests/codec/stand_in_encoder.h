// A channel encoder for the packet tests: symbols are the samples scaled to
// the symbol width and rounded, so that a test knows what each packet must
// carry. Its reset bytes are a recognisable pattern, and it records what the
// packet writer asked of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "codec/channel_encoder_api.h"

namespace codec_test {

// Replaces the channel encoder's coding with plain scaling and rounding, and keeps counters and
// logs that tests read back. Restart picks the symbol width from the bit rate, EncodeBlock scales
// by that width, and the state writers put out bytes that tell channels apart. make_stand_in lists
// a weak reference to each encoder in stand_ins, through which a test reaches an instance that
// other code owns.
struct RateCall {
    int channel;
    int64_t effective, budget;
    int32_t values;
    float rms;
};

// Symbol width of the stand-in for a bit rate.
inline int32_t stand_in_width(int32_t bit_rate) { return bit_rate >= 400 ? 12 : 10; }

// version_ is fixed at construction and steers the block limit, the history length and the
// equalising; the version given to Restart reaches only last_restart and state_.mode.
class StandInEncoder : public nimbrel::ChannelEncoder {
public:
    explicit StandInEncoder(int32_t version) : version_(version) {}

    uint64_t BlockLimit() const override {
        return version_ == 0 ? nimbrel::kLegacyBlockLimit : nimbrel::kChannelPlaneSize;
    }

    bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* value_count) override {
        // Width 10 gives top 1023 and scale 512: a sample of 0.5 becomes 256, while 3.0 would be
        // 1536 and is held at 1023.
        const int32_t top = (1 << width_) - 1;
        const float scale = float(1 << (width_ - 1));
        bool silent_2 = true;
        double sum = 0.0;
        for (int c = 0; c < 3; ++c) {
            coded[c].assign(n, 0);
            for (uint64_t i = 0; i < n; ++i) {
                const float v = values[c * nimbrel::kChannelPlaneSize + i];
                const int32_t s = std::clamp(int32_t(std::lround(v * scale)), -top, top);
                symbols[c * nimbrel::kChannelPlaneSize + i] = s;
                coded[c][i] = s;
                // Judged on the rounded symbol: at width 10 a sample of 0.0005 gives 0.256, rounds
                // to 0 and still counts as silent.
                if (c == 2 && s != 0) silent_2 = false;
                if (c < 2) sum += double(v) * v;
            }
        }
        *power = float(sum);
        *value_count = 2 * n;
        ++blocks;
        return silent_2;
    }

    bool EqualiseQualityFactors(double* old0, double* old1, double* now) override {
        // On false the three outputs stay unwritten. Otherwise factors 1 and 3 both become min(2,
        // 3) = 2, and 1 and 1.5 become 1.5; now equal, they make the next call return false.
        if (version_ == 0 || factor[0] == factor[1]) return false;
        *old0 = factor[0];
        *old1 = factor[1];
        *now = std::min(2 * std::min(factor[0], factor[1]), std::max(factor[0], factor[1]));
        factor[0] = factor[1] = *now;
        return true;
    }
    void WriteHistoryState(int channel, uint8_t* out) override {
        // Version 3 fills 12 bytes and zeroes the last four, so out needs room for 16 in either
        // case.
        const int filled = version_ == 3 ? 12 : 16;
        for (int i = 0; i < 16; ++i) out[i] = i < filled ? uint8_t(0x10 * (channel + 1) + i) : 0;
    }
    void WriteQuantiserState(int channel, uint8_t* out) override {
        out[0] = uint8_t(0xA0 + channel);
        out[1] = uint8_t(restarts);
    }
    void ClearShortHistory() override { ++short_clears; }
    int32_t Restart(const nimbrel::EncoderRestart& settings) override {
        last_restart = settings;
        ++restarts;
        state_.mode = settings.version;
        state_.rate = settings.bit_rate;
        state_.variable = settings.variable;
        state_.variable_rate = settings.variable_max_rate > 0 ? settings.variable_max_rate : settings.bit_rate;
        state_.reservoir = 0;
        width_ = stand_in_width(settings.bit_rate);
        return width_;
    }
    int32_t EscapeBits() const override { return width_; }
    nimbrel::EncoderRateState& rate_state() override { return state_; }
    void RateControl(int channel, int64_t effective, int64_t budget, int32_t values, float rms) override {
        rate_calls.push_back({channel, effective, budget, values, rms});
    }

    // Holds the latest block only, since EncodeBlock reassigns it; rate_calls keeps growing.
    std::vector<int32_t> coded[3];
    std::vector<RateCall> rate_calls;
    nimbrel::EncoderRestart last_restart;
    int restarts = 0;
    int short_clears = 0;
    int blocks = 0;
    double factor[2] = {1.0, 1.0};

private:
    int32_t version_;
    int32_t width_ = 10;
    nimbrel::EncoderRateState state_;
};

// Encoders made by make_stand_in, for the tests to look into.
inline std::vector<std::weak_ptr<StandInEncoder>>& stand_ins() {
    // One list for the whole process, so entries from earlier tests remain; being weak, they
    // expire once an encoder's last owner lets go.
    static std::vector<std::weak_ptr<StandInEncoder>> made;
    return made;
}

inline std::shared_ptr<nimbrel::ChannelEncoder> make_stand_in(int32_t version, nimbrel::NimbrelContext*) {
    auto encoder = std::make_shared<StandInEncoder>(version);
    stand_ins().push_back(encoder);
    return encoder;
}

}  // namespace codec_test

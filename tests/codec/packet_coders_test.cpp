// Packets of the real channel coders: a receiver of our own recovers every
// symbol the coder made, for every stream version, and the rate control that
// packet writing drives keeps the stream near its bit rate.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "codec/channel_encoder_api.h"
#include "codec/packet_decoder.h"
#include "codec/packet_encoder.h"

using namespace nimbrel;

namespace {

// Passes every call to the coder of the version and keeps the symbols of the
// last block.
class Recording : public ChannelEncoder {
public:
    explicit Recording(std::shared_ptr<ChannelEncoder> coder) : coder_(std::move(coder)) {}
    uint64_t BlockLimit() const override { return coder_->BlockLimit(); }
    bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* count) override {
        const bool result = coder_->EncodeBlock(values, symbols, n, power, count);
        for (int c = 0; c < 3; ++c)
            coded[c].assign(symbols + c * kChannelPlaneSize, symbols + c * kChannelPlaneSize + n);
        return result;
    }
    bool EqualiseQualityFactors(double* a, double* b, double* now) override {
        return coder_->EqualiseQualityFactors(a, b, now);
    }
    void WriteHistoryState(int channel, uint8_t* out) override { coder_->WriteHistoryState(channel, out); }
    void WriteQuantiserState(int channel, uint8_t* out) override { coder_->WriteQuantiserState(channel, out); }
    void ClearShortHistory() override { coder_->ClearShortHistory(); }
    int32_t Restart(const EncoderRestart& settings) override { return coder_->Restart(settings); }
    int32_t EscapeBits() const override { return coder_->EscapeBits(); }
    EncoderRateState& rate_state() override { return coder_->rate_state(); }
    void RateControl(int channel, int64_t effective, int64_t budget, int32_t values, float rms) override {
        coder_->RateControl(channel, effective, budget, values, rms);
    }

    std::vector<int32_t> coded[3];

private:
    std::shared_ptr<ChannelEncoder> coder_;
};

Recording* recording = nullptr;

std::shared_ptr<ChannelEncoder> make_recording(int32_t version, NimbrelContext* context) {
    std::shared_ptr<ChannelEncoder> coder = make_channel_encoder(version, context);
    if (!coder) return nullptr;
    auto r = std::make_shared<Recording>(coder);
    recording = r.get();
    return r;
}

}  // namespace

TEST(PacketCoders, ReceiverRecoversEverySymbolAndTheRateHolds) {
    constexpr int kPackets = 60;
    constexpr uint32_t kRecords = 2040;
    for (int32_t version = 0; version <= 3; ++version) {
        for (int32_t rate : {320, 448}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " rate " << rate);
            NimbrelContext context;
            context.stream_version = version;
            context.bit_rate = rate;
            context.reset_interval = 0.1f;
            std::vector<std::vector<uint8_t>> sent;
            auto source = AudioSource::Create(
                &context, make_recording,
                [&](const uint8_t* p, size_t n, int64_t, int32_t) { sent.emplace_back(p, p + n); }, nullptr, nullptr);
            ASSERT_TRUE(source);
            codec_test::PacketReceiver receiver(context.channel_rate, context.stream_rate,
                                                [](int32_t) { return recording->EscapeBits(); });
            std::vector<InputRecord> records(kRecords);
            uint64_t t = 0;
            size_t bytes = 0, dropped = 0;
            for (int p = 0; p < kPackets; ++p) {
                for (InputRecord& r : records) {
                    const double s = double(t++) / 192000.0;
                    r = InputRecord{};
                    r.value[0] = float(0.3 * std::sin(2 * M_PI * 440 * s) + 0.05 * std::sin(2 * M_PI * 7100 * s));
                    r.value[1] = float(0.3 * std::sin(2 * M_PI * 660 * s));
                    r.value[2] = float(0.05 * std::sin(2 * M_PI * 3000 * s));
                    r.value[3] = float(std::fmod(19000.0 * s, 4.0));
                    r.value[4] = 1.0f;
                }
                const size_t before = sent.size();
                source->input().Write(records.data(), kRecords);
                source->EncodePacket(kRecords, 192000);
                if (sent.size() == before) {
                    // Only while the rate control is still settling.
                    ++dropped;
                    EXPECT_LT(p, 3);
                    continue;
                }
                codec_test::DecodedPacket d;
                ASSERT_TRUE(receiver.Read(sent.back(), &d)) << "packet " << p;
                for (int c = 0; c < 3; ++c) ASSERT_EQ(d.channel[c], recording->coded[c]) << "packet " << p;
                if (p >= kPackets / 2) bytes += sent.back().size();
            }
            // The second half of the stream, headers and reset blocks included.
            const double kbits = double(bytes) * 8.0 / (kPackets / 2 * kRecords / 192000.0) / 1000.0;
            if (version == 0) {
                // The legacy coder's additive control lowers its factor by at
                // most half the shortfall ratio per packet, so after the loud
                // start it climbs back to its rate from below: about 241 of 320
                // and 445 of 448 kbit/s in the second half, never above.
                EXPECT_GT(kbits, 0.7 * rate);
                EXPECT_LT(kbits, 1.02 * rate);
            } else {
                EXPECT_NEAR(kbits, rate, 0.2 * rate);
            }
            EXPECT_LE(dropped, 2u);
        }
    }
}

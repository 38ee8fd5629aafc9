// The current coders' worker threads: hand-off of channel 1 each block, start
// and stop lines, and several coders running at once (this program also runs
// under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "codec/coder_channel.h"
#include "codec/codec_test_support.h"
#include "codec/test_decoder.h"

namespace nimbrel {
namespace {

// Codes `blocks` packets of a tone with a reset every 10, returning the
// symbols of the last one.
std::vector<int32_t> code(ChannelEncoder& encoder, int32_t version, int blocks, uint64_t n) {
    std::vector<float> values(3 * kChannelPlaneSize);
    std::vector<int32_t> symbols(3 * kChannelPlaneSize);
    EncoderRestart settings;
    settings.version = version;
    settings.bit_rate = 320;
    uint8_t bytes[testing::kResetBytes];
    uint64_t t = 0;
    for (int b = 0; b < blocks; ++b) {
        if (b % 10 == 0) testing::prepare_reset(encoder, settings, bytes);
        for (uint64_t i = 0; i < n; ++i, ++t) {
            values[i] = static_cast<float>(0.3 * std::sin(0.05 * t));
            values[kChannelPlaneSize + i] = static_cast<float>(0.2 * std::sin(0.09 * t));
            values[2 * kChannelPlaneSize + i] = static_cast<float>(0.01 * std::sin(0.02 * t));
        }
        float power = 0;
        uint64_t count = 0;
        encoder.EncodeBlock(values.data(), symbols.data(), b % 7 == 3 ? 0 : n, &power, &count);
        for (int ch = 0; ch < 2; ++ch) encoder.RateControl(ch, 2500, 3400, static_cast<int32_t>(count), 0.1f);
    }
    return symbols;
}

TEST(CoderThreads, WorkerLogsItsStartAndStop) {
    codec_test::LoggedContext logged;
    {
        auto encoder = make_channel_encoder(3, &logged.context);
        ASSERT_TRUE(encoder);
        code(*encoder, 3, 3, 64);
    }
    const auto lines = logged.lines();
    auto count = [&](const char* text) {
        return std::count_if(lines.begin(), lines.end(), [&](const codec_test::LoggedLine& l) {
            return l.text.rfind(text, 0) == 0 && l.level == NimbrelLogger::kLevelTrace;
        });
    };
    EXPECT_EQ(count("Starting encoder worker thread"), 1);
    EXPECT_EQ(count("Encoder worker thread stopped"), 1);
}

// Coders on their own threads, each with its worker, give the same symbols as
// one coder alone: no state is shared between coders, and the hand-off gives
// the worker's results to the caller complete.
TEST(CoderThreads, CodersRunSideBySide) {
    NimbrelContext context;
    const int32_t versions[4] = {1, 3, 1, 3};
    std::vector<int32_t> alone[4];
    for (int k = 0; k < 2; ++k) {
        auto encoder = make_channel_encoder(versions[k], &context);
        ASSERT_TRUE(encoder);
        alone[k] = code(*encoder, versions[k], 12, 96);
    }
    std::vector<int32_t> together[4];
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            auto encoder = make_channel_encoder(versions[k], &context);
            if (encoder) together[k] = code(*encoder, versions[k], 12, 96);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(together[k], alone[k % 2]) << k;
}

// A coder destroyed right after it was built, and one destroyed between
// blocks, stop their workers without a block in flight.
TEST(CoderThreads, DestroyedWhileTheWorkerWaits) {
    NimbrelContext context;
    for (int round = 0; round < 5; ++round) {
        auto idle = make_channel_encoder(round % 2 ? 1 : 3, &context);
        ASSERT_TRUE(idle);
        auto used = make_channel_encoder(round % 2 ? 3 : 1, &context);
        ASSERT_TRUE(used);
        code(*used, round % 2 ? 3 : 1, 2, 32);
    }
}

}  // namespace
}  // namespace nimbrel

// Coding speed of the channel coders per stream version: one packet of the
// default size (2,040 stream samples at 192 kHz, 408 samples per coder channel
// at 38.4 kHz) per iteration, with the rate control after each packet and a
// reset packet every 94 packets (about one second), as the packet writer
// drives them. Three channels of a noise-like programme.
//
// Counters:
//   xRealtime  coder-channel samples per second / 38,400 (how many times the
//              real channel rate one coder keeps up with);
//   allocs     heap allocations per packet inside the timed loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "codec/channel_encoder_api.h"
#include "codec/nimbrel_context.h"

namespace {

using nimbrel::kChannelPlaneSize;

constexpr uint64_t kPacketSamples = 408;
constexpr float kChannelRate = 38400.0f;

void BM_CodecEncodePacket(benchmark::State& state) {
    const int32_t version = static_cast<int32_t>(state.range(0));
    const int32_t rate = static_cast<int32_t>(state.range(1));
    nimbrel::NimbrelContext context;
    context.stream_version = version;
    std::shared_ptr<nimbrel::ChannelEncoder> encoder = nimbrel::make_channel_encoder(version, &context);
    if (!encoder) {
        state.SkipWithError("no coder");
        return;
    }
    // About five seconds of programme, walked through packet by packet.
    const uint64_t total = 5 * 38400;
    std::vector<float> programme(3 * total);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (uint64_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / kChannelRate;
        programme[3 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t)) + noise(rng);
        programme[3 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t)) + noise(rng);
        programme[3 * i + 2] = 0.2f * noise(rng);
    }
    std::vector<float> values(3 * kChannelPlaneSize);
    std::vector<int32_t> symbols(3 * kChannelPlaneSize);
    nimbrel::EncoderRestart settings;
    settings.version = version;
    settings.bit_rate = rate;
    uint8_t reset[36];
    auto prepare = [&] {
        double a, b, c;
        encoder->EqualiseQualityFactors(&a, &b, &c);
        for (int ch = 0; ch < 2; ++ch) {
            encoder->WriteHistoryState(ch, reset + 18 * ch);
            encoder->WriteQuantiserState(ch, reset + 18 * ch + 16);
        }
        encoder->ClearShortHistory();
        encoder->Restart(settings);
    };
    prepare();
    const int64_t budget = static_cast<int64_t>(rate) * 1000 * static_cast<int64_t>(kPacketSamples) / 38400;
    uint64_t position = 0;
    uint64_t packets = 0;
    AllocWatch watch;
    for (auto _ : state) {
        if (position + kPacketSamples > total) position = 0;
        for (uint64_t i = 0; i < kPacketSamples; ++i) {
            for (int ch = 0; ch < 3; ++ch) values[ch * kChannelPlaneSize + i] = programme[3 * (position + i) + ch];
        }
        position += kPacketSamples;
        float power = 0;
        uint64_t count = 0;
        encoder->EncodeBlock(values.data(), symbols.data(), kPacketSamples, &power, &count);
        // A rough count of the bits the packet would take.
        int64_t used = 0;
        for (uint64_t i = 0; i < kPacketSamples; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                const int32_t s = symbols[ch * kChannelPlaneSize + i];
                used += 1 + 2 * (32 - __builtin_clz(static_cast<uint32_t>(s < 0 ? -s : s) | 1u));
            }
        }
        const float rms = std::sqrt(power / static_cast<float>(count));
        for (int ch = 0; ch < 2; ++ch) encoder->RateControl(ch, used, budget, static_cast<int32_t>(count), rms);
        if (++packets % 94 == 0) prepare();
        benchmark::DoNotOptimize(symbols.data());
    }
    watch.Finish(state, static_cast<int64_t>(kPacketSamples), kChannelRate);
}
BENCHMARK(BM_CodecEncodePacket)
    ->ArgNames({"version", "kbps"})
    ->Args({0, 320})
    ->Args({1, 320})
    ->Args({2, 576})
    ->Args({3, 320})
    ->Args({3, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

// Speed of the codec's packet side: packet writing with its entropy coding
// (behind a stand-in coder, and behind the real channel coders as the whole
// encoder thread's work per stream version), the Huffman coder alone, the
// redundancy code per group, and the input resampler.
//
// Counters:
//   xRealtime  programme time coded per second (packets of 2,040 samples at
//              192 kHz, resampler input at 176.4 kHz);
//   cores      CPU time of all threads over programme time (whole path);
//   MBps       payload bytes through the redundancy code per second;
//   allocs     heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <time.h>

#include "alloc_counter.h"
#include "codec/channel_encoder_api.h"
#include "codec/codec_resampler.h"
#include "codec/entropy_coders.h"
#include "codec/nimbrel_context.h"
#include "codec/packet_encoder.h"
#include "codec/redundancy_encoder.h"

namespace {

using namespace nimbrel;

constexpr uint32_t kInputRate = 192000;
constexpr uint32_t kPacketRecords = 2040;
constexpr double kPacketSeconds = double(kPacketRecords) / kInputRate;

// Rounds the samples to symbols of the width the real coder has at 320 kbit/s
// (8 bits in the legacy format, 12 otherwise): a stand-in that costs next to
// nothing, so that the timing is the packet writer's.
class RoundingEncoder : public ChannelEncoder {
public:
    explicit RoundingEncoder(int32_t version)
        : limit_(version == 0 ? kLegacyBlockLimit : kChannelPlaneSize),
          bits_(version == 0 ? 8 : 12),
          scale_(float((1 << (bits_ - 1)) - 1)) {}
    uint64_t BlockLimit() const override { return limit_; }
    bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* count) override {
        float sum = 0.0f;
        bool silent = true;
        for (int c = 0; c < 3; ++c)
            for (uint64_t i = 0; i < n; ++i) {
                const float v = values[c * kChannelPlaneSize + i];
                const int32_t s = int32_t(std::lrint(v * scale_));
                symbols[c * kChannelPlaneSize + i] = s;
                if (c < 2) sum += v * v;
                silent = silent && (c < 2 || s == 0);
            }
        *power = sum;
        *count = 2 * n;
        return silent;
    }
    bool EqualiseQualityFactors(double*, double*, double*) override { return false; }
    void WriteHistoryState(int, uint8_t* out) override { std::memset(out, 0, kHistoryStateBytes); }
    void WriteQuantiserState(int, uint8_t* out) override { std::memset(out, 0, kQuantiserStateBytes); }
    void ClearShortHistory() override {}
    int32_t Restart(const EncoderRestart& settings) override {
        state_.mode = settings.version;
        state_.rate = settings.bit_rate;
        state_.reservoir = 0;
        return bits_;
    }
    int32_t EscapeBits() const override { return bits_; }
    EncoderRateState& rate_state() override { return state_; }
    void RateControl(int, int64_t, int64_t, int32_t, float) override {}

private:
    uint64_t limit_;
    int32_t bits_;
    float scale_;
    EncoderRateState state_;
};

std::shared_ptr<ChannelEncoder> make_rounding(int32_t version, NimbrelContext*) {
    return std::make_shared<RoundingEncoder>(version);
}

std::vector<InputRecord> programme(size_t n) {
    std::vector<InputRecord> records(n);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kInputRate;
        InputRecord& r = records[i];
        r = InputRecord{};
        r.value[0] = float(0.3 * std::sin(2 * M_PI * 440 * t)) + noise(rng);
        r.value[1] = float(0.3 * std::sin(2 * M_PI * 660 * t)) + noise(rng);
        r.value[2] = 0.1f * noise(rng);
        r.value[3] = float(std::fmod(19000.0 * t, 4.0));
        r.value[4] = 1.0f;
    }
    return records;
}

void BM_CodecPacketWriter(benchmark::State& state) {
    NimbrelContext context;
    context.stream_version = int32_t(state.range(0));
    context.bit_rate = 320;
    context.redundancy_interval = int32_t(state.range(1));
    context.redundancy_count = int32_t(state.range(2));
    size_t sent = 0;
    auto send = [&](const uint8_t*, size_t n, int64_t, int32_t) { sent += n; };
    RedundancyEncoder redundancy(&context, send);
    std::unique_ptr<AudioSource> source = AudioSource::Create(&context, make_rounding, send, &redundancy, nullptr);
    const std::vector<InputRecord> records = programme(kPacketRecords * 94);
    // The first packet makes the encoder: outside the timing.
    source->input().Write(records.data(), kPacketRecords);
    source->EncodePacket(kPacketRecords, kInputRate);
    size_t at = kPacketRecords;
    uint64_t allocs = 0;
    for (auto _ : state) {
        source->input().Write(records.data() + at, kPacketRecords);
        at = (at + kPacketRecords) % records.size();
        const uint64_t before = bench_allocation_count();
        source->EncodePacket(kPacketRecords, kInputRate);
        allocs += bench_allocation_count() - before;
    }
    const double packets = double(state.iterations());
    state.counters["xRealtime"] = benchmark::Counter(packets * kPacketSeconds, benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocs) / packets;
    state.counters["bytes"] = double(sent) / packets;
}
BENCHMARK(BM_CodecPacketWriter)
    ->ArgNames({"version", "k", "m"})
    ->Args({0, 0, 0})
    ->Args({2, 0, 0})
    ->Args({3, 0, 0})
    ->Args({3, 64, 4})
    ->Args({3, 200, 56});

// The whole encoder thread's work per stream version: the real channel coder
// (with its worker thread) behind the packet writer, entropy coding, reset
// packets about once a second and the rate control, one 2,040-record packet
// at 192 kHz (408 samples per coder channel at 38.4 kHz) per iteration.
// xRealtime is programme time over wall time; cores is the CPU time of every
// thread of the program (the coder's worker included) over programme time,
// the share of one core the encoder takes at the real channel rate.
void BM_CodecStream(benchmark::State& state) {
    NimbrelContext context;
    context.stream_version = int32_t(state.range(0));
    context.bit_rate = int32_t(state.range(1));
    size_t sent = 0;
    auto send = [&](const uint8_t*, size_t n, int64_t, int32_t) { sent += n; };
    std::unique_ptr<AudioSource> source = AudioSource::Create(&context, make_channel_encoder, send, nullptr, nullptr);
    if (!source) {
        state.SkipWithError("no source");
        return;
    }
    const std::vector<InputRecord> records = programme(kPacketRecords * 94);
    size_t at = 0;
    // The first packet builds the coder: outside the timing.
    source->input().Write(records.data(), kPacketRecords);
    source->EncodePacket(kPacketRecords, kInputRate);
    at = kPacketRecords;
    uint64_t allocs = 0;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    for (auto _ : state) {
        source->input().Write(records.data() + at, kPacketRecords);
        at = (at + kPacketRecords) % records.size();
        const uint64_t before = bench_allocation_count();
        source->EncodePacket(kPacketRecords, kInputRate);
        allocs += bench_allocation_count() - before;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double packets = double(state.iterations());
    const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * double(cpu1.tv_nsec - cpu0.tv_nsec);
    state.counters["xRealtime"] = benchmark::Counter(packets * kPacketSeconds, benchmark::Counter::kIsRate);
    state.counters["cores"] = packets > 0 ? cpu / (packets * kPacketSeconds) : 0.0;
    state.counters["allocs"] = double(allocs) / packets;
    state.counters["kbps"] = double(sent) * 8.0 / (packets + 1) / kPacketSeconds / 1000.0;
}
BENCHMARK(BM_CodecStream)
    ->ArgNames({"version", "kbps"})
    ->Args({0, 320})
    ->Args({1, 320})
    ->Args({2, 576})
    ->Args({3, 320})
    ->Args({3, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_CodecHuffmanBlock(benchmark::State& state) {
    NimbrelContext context;
    HuffmanEncoder coder(&context);
    coder.escape_bits = 12;
    std::vector<int32_t> symbols(816);
    std::mt19937 rng(9);
    std::normal_distribution<float> value(0.0f, float(state.range(0)));
    for (int32_t& s : symbols) s = int32_t(std::lrint(value(rng)));
    std::vector<uint8_t> out(kPayloadBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(coder.EncodeBlock(symbols.data(), symbols.size(), out.data(), out.size(), 320, 3));
    state.counters["xRealtime"] = benchmark::Counter(double(state.iterations()) * kPacketSeconds,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CodecHuffmanBlock)->ArgName("spread")->Arg(2)->Arg(30);

void BM_CodecRedundancyGroup(benchmark::State& state) {
    NimbrelContext context;
    const int k = int(state.range(0));
    const int m = int(state.range(1));
    const size_t length = size_t(state.range(2));
    context.redundancy_interval = k;
    context.redundancy_count = m;
    RedundancyEncoder redundancy(&context, [](const uint8_t*, size_t, int64_t, int32_t) {});
    std::vector<uint8_t> packet(length);
    std::mt19937 rng(3);
    for (uint8_t& b : packet) b = uint8_t(rng());
    packet[1] = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = bench_allocation_count();
        for (int i = 0; i < k; ++i) redundancy.AddPacket(packet.data(), length, uint32_t(i), 2040);
        allocs += bench_allocation_count() - before;
    }
    const double groups = double(state.iterations());
    state.counters["MBps"] =
        benchmark::Counter(groups * double(k) * double(length) / 1e6, benchmark::Counter::kIsRate);
    state.counters["xRealtime"] =
        benchmark::Counter(groups * double(k) * kPacketSeconds, benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocs) / groups;
}
BENCHMARK(BM_CodecRedundancyGroup)
    ->ArgNames({"k", "m", "bytes"})
    ->Args({64, 4, 600})
    ->Args({20, 10, 600})
    ->Args({200, 56, 600});

void BM_CodecResampler(benchmark::State& state) {
    NimbrelContext context;
    auto resampler = std::make_unique<CodecResampler>(&context);
    std::vector<float> in(CodecResampler::kHop), out(8192);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(0.05 * double(i)));
    for (auto _ : state) {
        resampler->Process(in.data(), in.size());
        benchmark::DoNotOptimize(resampler->ReadOutput(out.data()));
    }
    state.counters["xRealtime"] = benchmark::Counter(
        double(state.iterations()) * CodecResampler::kHop / 176400.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CodecResampler);

}  // namespace

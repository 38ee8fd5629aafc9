// BS.1770 loudness meter of the engine, and the 48 kHz converter that the
// engine meter and the file processor's R128 meter share.
//
// The meter works at 48 kHz on the engine's sample scale (full scale
// +-32768): each channel is K-weighted (pre-filter shelf, then the RLB
// high-pass, in double precision) into a 400 ms ring; every 100 ms, once the
// first 400 ms are in, the mean square of the rings of the frame's channels
// (always divided by 38,400, the sample count of two channels) gives a block
// level. Block levels feed four running averages (the last 1, 15, 50 and 150
// blocks) and a histogram of 8,192 bins 8 units wide from which UpdateGating
// derives the gated long-term level: mean of the blocks above the absolute gate
// (-70 LUFS), less 10 dB, is the relative gate; the blocks at or above it give
// the level. Levels in LUFS = 20 log10(level) - 87.99614715576172.
//
// Threads: ProcessSample / Feed run on the collect thread (one writer);
// UpdateGating and Value run on the audio thread. The histogram, the gated
// totals, the flags and the running values are atomics, so the reader always
// sees whole values; the scan reads counts that may still grow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- 48 kHz converter ------------------------------------------------------
//
// A windowed-sinc converter from any rate to 48 kHz. Its table (the "block
// store") holds 1,024 window values followed by a sinc table of 528,384 values
// for x = i / 256, i = -264,192 .. 264,191; one table serves both converters
// of a meter: the first converter configured with the build flag writes the
// window for its half-length, the sinc part is built once.

constexpr int32_t kLoudnessWindowFloats = 1024;
constexpr int32_t kLoudnessSincHalf = 264192;
constexpr int32_t kLoudnessStoreFloats = kLoudnessWindowFloats + 2 * kLoudnessSincHalf;  // 529,408
constexpr int32_t kLoudnessConverterRing = 32768;
constexpr int32_t kLoudnessMaxHalfLength = 511;

// Clears the store: window part 0, the first half of the sinc part -1.0, the
// second half 0 (the state of a store whose sinc table is not built yet).
void loudness_store_init(float* store);
// Fills the sinc part of the store (sin(pi x) / (pi x), 1 at x = 0).
void loudness_store_build_sinc(float* store);
// The same sinc table, computed once per process on the first call and
// read-only: 2 x kLoudnessSincHalf values, entry kLoudnessSincHalf at x = 0.
const float* loudness_shared_sinc();

struct LoudnessResampler {
    float ring[kLoudnessConverterRing];  // input samples
    int32_t write_index;                 // 0 .. 32,767
    double read_position;                // in input samples, 0 .. below 32,768
    int32_t half_length;                 // a: taps -a .. a
    float ratio;                         // min(48000 / rate, 1)
    float step;                          // max(rate / 48000, 0.001)
    float* table;                        // the shared store (its window part at least)
    const float* sinc;                   // the sinc table read: the store's own part, or
                                         // the process-wide one (null until configured)

    // A cleared converter on `store` (64-byte aligned); null when the
    // allocation failed (the allocator has printed its message). With
    // `shared_sinc` the converter reads loudness_shared_sinc(), taken when it
    // is first configured, and the store needs its window part only (a
    // converter of this kind must be configured before its first Pull).
    static LoudnessResampler* Create(float* store, bool shared_sinc = false);
    static void Destroy(LoudnessResampler* converter);

    // One input sample at the configured rate.
    void Push(float x) {
        ring[write_index] = x;
        write_index = (write_index + 1) & (kLoudnessConverterRing - 1);
    }
    // The next 48 kHz sample, when enough input is in (false otherwise).
    bool Pull(float* y);
    // The next sample of two converters that were configured alike and fed
    // the same samples counts (the two channels of a frame stream): the tap
    // weights are worked out once for both; the outputs equal two Pull calls.
    // False when no output is ready or the two are not in step.
    static bool PullPair(LoudnessResampler* left, LoudnessResampler* right, float* y_left, float* y_right);
    bool InStepWith(const LoudnessResampler& other) const {
        return write_index == other.write_index && read_position == other.read_position &&
               half_length == other.half_length && ratio == other.ratio && step == other.step;
    }
    // Clears the ring and the positions (the configuration stays).
    void Clear();
    // Clears the ring and takes the positions of `other` (a channel that
    // joins another one's stream).
    void FollowPositions(const LoudnessResampler& other);

private:
    bool Ready() const;
    double Weights(float* w) const;  // the 2a + 1 tap weights, returns their sum
    float Apply(const float* w, double weight_sum) const;
    void Advance();
};

// Hands every ready 48 kHz output of a stereo converter pair to
// `sink(channel, y)`: frame by frame (left, then right) while the two are in
// step, then whatever either one still has on its own.
template <typename Sink>
void loudness_drain_pair(LoudnessResampler* left, LoudnessResampler* right, Sink&& sink) {
    float y = 0.0f;
    float y_right = 0.0f;
    while (LoudnessResampler::PullPair(left, right, &y, &y_right)) {
        sink(0, y);
        sink(1, y_right);
    }
    while (left->Pull(&y)) sink(0, y);
    while (right->Pull(&y)) sink(1, y);
}

// Configures a converter for input `rate`: ratio and step (1 and 1 for a rate
// of 0 or below), half-length a = trunc(parameter / ratio + 0.5) (at most 511),
// positions 0. With `build_table` the window for a is written into the store
// (and the sinc part, when the converter reads the store's own and the store
// has none yet).
void loudness_resampler_configure(LoudnessResampler* converter, int32_t parameter, bool build_table, float rate);

// ---- K-weighting -------------------------------------------------------------
//
// The 48 kHz K-weighting of one channel in double precision: the shelving
// pre-filter, then the RLB high-pass (numerator 1, -2, 1). Shared by the engine
// meter and the file processor's R128 meter.
struct KWeightingFilter {
    double x1 = 0, x2 = 0;  // pre-filter inputs x[n-1], x[n-2]
    double s1 = 0, s2 = 0;  // pre-filter outputs y1[n-1], y1[n-2]
    double o1 = 0, o2 = 0;  // high-pass outputs y[n-1], y[n-2]

    double Process(double x) {
        constexpr double kPreB0 = 1.53512485958697;
        constexpr double kPreB1 = -2.69169618940638;
        constexpr double kPreB2 = 1.19839281085285;
        constexpr double kPreA1 = 1.69065929318241;
        constexpr double kPreA2 = -0.73248077421585;
        constexpr double kHighA1 = 1.99004745483398;
        constexpr double kHighA2 = -0.99007225036621;
        const double y1 = kPreB0 * x + kPreB1 * x1 + kPreB2 * x2 + kPreA1 * s1 + kPreA2 * s2;
        const double y = y1 - 2.0 * s1 + s2 + kHighA1 * o1 + kHighA2 * o2;
        x2 = x1;
        x1 = x;
        s2 = s1;
        s1 = y1;
        o2 = o1;
        o1 = y;
        return y;
    }
    void Clear() { *this = KWeightingFilter(); }
};

// ---- the engine meter ----------------------------------------------------------

constexpr int32_t kItu1770BlockFrames = 19200;  // 400 ms at 48 kHz
constexpr int32_t kItu1770QuarterFrames = 4800;
constexpr int32_t kItu1770HistogramBins = 8192;
constexpr int32_t kItu1770Averages = 4;
constexpr int32_t kItu1770AverageLengths[kItu1770Averages] = {1, 15, 50, 150};
constexpr double kItu1770LufsOffset = 87.99614715576172;
constexpr float kItu1770AbsoluteGate = 7.939759731292725f;
constexpr int32_t kItu1770ConverterSetting = 4;

class Itu1770Meter {
public:
    // The meter with both converters and the store (everything 64-byte
    // aligned), filter states and buffers cleared, rate -1, scan idle. Null when
    // an allocation failed ("Memory allocation of size %d failed.\n" printed).
    static Itu1770Meter* Create();
    virtual ~Itu1770Meter();

    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    Itu1770Meter(const Itu1770Meter&) = delete;
    Itu1770Meter& operator=(const Itu1770Meter&) = delete;

    // One 48 kHz sample of `channel`; the channels of a frame in order,
    // `channels` (1 or 2) of them. A block is taken on the frame's last channel.
    void ProcessSample(float x, int32_t channel, int32_t channels);

    // Advances the histogram scan by `steps` bins and returns the gated level
    // in LUFS (the last finished scan's; 0 before the first one ends).
    float UpdateGating(int32_t steps);

    // The scan step of a meter step of `frames` frames at `rate`:
    // trunc(8192 / rate x frames + 0.5), so that a full scan takes about 1 s.
    static int32_t GatingSteps(float rate, int32_t frames);

    // The collect-side feed of a span of `count` frames at `rate` (left and
    // right planes; `right` is read only for 2 channels). Above 64 kHz the rate
    // is halved, and only every second frame fed, until it is 64 kHz or less;
    // when the resulting rate changes the converters are configured for it
    // (none at 48 kHz). Every fed frame passes the converters and its 48 kHz
    // samples go to ProcessSample, channel 0 then channel 1.
    void Feed(const float* left, const float* right, int32_t count, int32_t channels, float rate);

    // Running value k (0 .. 3: last 1, 15, 50, 150 blocks) as a linear
    // loudness, 10^(LUFS / 20).
    float Value(int32_t k) const { return values_[k].load(std::memory_order_relaxed); }

    // ---- inspection ----
    bool primed() const { return primed_.load(std::memory_order_relaxed) != 0; }
    bool value_new() const { return value_new_.load(std::memory_order_relaxed) != 0; }
    int64_t BinCount(int32_t bin) const { return histogram_[bin].load(std::memory_order_relaxed); }
    int64_t GatedCount() const { return gated_count_.load(std::memory_order_relaxed); }
    float rate() const { return rate_; }
    // The K-weighted 400 ms ring of a channel and the next write position.
    const float* BlockBuffer(int32_t channel) const { return stages_[channel].buffer; }
    int32_t BlockPosition(int32_t channel) const { return stages_[channel].position; }

private:
    Itu1770Meter() = default;

    struct ChannelStage {
        KWeightingFilter k_weighting;
        float buffer[kItu1770BlockFrames] = {};
        int32_t position = 0;
    };

    void AddBlock(int32_t channels);
    uint32_t NextRandom();

    LoudnessResampler* converters_[2] = {};
    ChannelStage stages_[2];
    float* block_store_ = nullptr;
    std::atomic<int64_t> histogram_[kItu1770HistogramBins] = {};
    std::atomic<uint8_t> primed_{0};
    float rate_ = -1.0f;
    std::atomic<uint8_t> value_new_{1};
    std::atomic<uint8_t> gating_pending_{1};
    std::atomic<float> loudness_{0.0f};
    int32_t converter_setting_ = kItu1770ConverterSetting;
    float absolute_gate_ = kItu1770AbsoluteGate;
    // Scan state (audio thread only).
    int32_t scan_position_ = -1;
    int32_t scan_start_ = 0;
    int64_t scan_count_ = 0;
    double scan_sum_ = 0.0;
    float relative_gate_ = 0.0f;
    // Blocks above the absolute gate: count and sum of squared levels. The sum
    // is kept in double precision: it runs since start, and a float sum would
    // stop growing after about 2^24 equal blocks (some 19 days).
    std::atomic<int64_t> gated_count_{0};
    std::atomic<double> gated_sum_{0.0};
    float windows_[kItu1770Averages][150] = {};
    std::atomic<float> values_[kItu1770Averages] = {};
    int32_t window_positions_[kItu1770Averages] = {};
    uint32_t random_state_ = 1;  // the meter's own 15-bit generator
    int32_t previous_channels_ = 2;
};

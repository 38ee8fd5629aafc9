// The channel decoders of stream format versions 1 and 2 (the
// double-precision coder) and 3 (the single-precision coder): they repeat
// the sender's backward-adaptive prediction, step adaptation and rate
// control on the received symbols, so that they rebuild the sender's
// reconstruction sample for sample. Nothing but the symbols, the packet
// sizes and the reset blocks' snapshots reaches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace stream_rx {

// One row of the level table: level[i] is the magnitude, in steps, of index i.
struct LevelRow {
    float level[4096];
    int32_t count;  // N = 2^bits
    int32_t bits;
    int32_t linear;  // s: level[i] = i for i <= s
};
// The eight rows (5 to 12 bits), built from their rule.
const LevelRow* level_rows();
// The double-precision rows: the running products themselves.
struct LevelRowDouble {
    double level[4096];
    int32_t count, bits, linear;
};
const LevelRowDouble* level_rows_double();

float fast_exp2f(float x);
double fast_exp2d(double x);

// The taper table: 17 blocks of 32 values.
const double* taper_table();

template <typename T>
struct QuantStateOf {
    T power = 0;
    T factor = 0;
    int row = 0;
};
using QuantState = QuantStateOf<float>;
// What a decoder reports of a channel's state (a float state is exact in it).
using QuantReport = QuantStateOf<double>;

// History and predictor of one channel: the long variant (320 samples, order
// 11) for channels 0 and 1, the short one (32 samples, order 3) for channel 2.
template <int Ring, int Order>
struct Predictor {
    float ring[Ring] = {};
    uint64_t write = 0;
    uint64_t pushed = 0;
    float previous = 0.0f, before_previous = 0.0f;
    bool recompute = false;
    double cache[Order + 1] = {};
    float a[Order + 1] = {};

    void Push(float v) {
        ring[write] = v;
        write = (write + 1) % Ring;
        ++pushed;
    }
    float Newest(int i) const { return ring[(write + Ring - uint64_t(i)) % Ring]; }
    float Predict();

private:
    void Analyse();
};

// The double-precision predictors: the long one (128 samples, order 15)
// and the short one (64 samples, order 5), with their taper rules.
template <int Ring, int Order>
struct PredictorDouble {
    double ring[Ring] = {};
    uint64_t write = 0;
    uint64_t pushed = 0;
    double a[Order + 1] = {};

    void Push(double v) {
        ring[write] = v;
        write = (write + 1) % Ring;
        ++pushed;
    }
    double Newest(int i) const { return ring[(write + Ring - uint64_t(i)) % Ring]; }
    double Predict();
};

// Decoder settings the stream does not carry: the sender's coder-channel
// rate and its float coder option and step setting (defaults as shipped).
struct CoderSettings {
    uint32_t channel_rate = 38400;
    bool option_flag = false;
    int32_t step_setting = 1;
};

// What a reset block says of the coder.
struct ResetState {
    int32_t bit_rate = 0;  // kbit/s
    bool plus = false, vbr = false, mono = false;
    int32_t vbr_max_rate = 0;
    uint8_t history[2][16] = {};  // 12 bytes a channel in version 3, 16 in 1 and 2
    uint8_t quant[2][2] = {};
};

class ChannelDecoder {
public:
    virtual ~ChannelDecoder() = default;
    virtual void Reset(const ResetState& reset) = 0;
    // Escape width of the current state (the bits of channel 0's row).
    virtual int EscapeBits() const = 0;
    virtual QuantReport state(int channel) const = 0;
    // Rebuilds n samples per channel from the symbols (channel k at k * n) into
    // out (the same layout), then runs the rate control with the packet's
    // size in bytes and the reset block's length r in it.
    virtual bool Decode(const int32_t* symbols, size_t n, size_t packet_bytes, size_t r, float* out) = 0;
};

// The coder of versions 1 and 2 (T = double; the version sets the rate
// control's mode) and of version 3 (T = float).
template <typename T>
class CoderDecoder : public ChannelDecoder {
public:
    CoderDecoder(const CoderSettings& settings, int version) : settings_(settings), mode_(version) {}
    void Reset(const ResetState& reset) override;
    int EscapeBits() const override { return 5 + state_[0].row; }
    QuantReport state(int channel) const override {
        return {double(state_[channel].power), double(state_[channel].factor), state_[channel].row};
    }
    bool Decode(const int32_t* symbols, size_t n, size_t packet_bytes, size_t r, float* out) override;

private:
    static constexpr bool kFloat = sizeof(T) == 4;
    using Long = std::conditional_t<kFloat, Predictor<320, 11>, PredictorDouble<128, 15>>;
    using Short = std::conditional_t<kFloat, Predictor<32, 3>, PredictorDouble<64, 5>>;
    bool Dequantize(int32_t y, T step, QuantStateOf<T>& state, T* value, T* step_out) const;
    void RateControl(int64_t used, int64_t budget, uint64_t symbol_count, int channel, float rms);

    CoderSettings settings_;
    int mode_;
    Long long_[2];
    Short short_;
    QuantStateOf<T> state_[3];
    // The rate control's floor of the step factor (the float coder's base
    // factor; the double coder's minimum step) and the minimum step.
    T factor_floor_[2] = {T(1) / T(32768), T(1) / T(32768)};
    T min_step_[2] = {T(1) / T(32768), T(1) / T(32768)};
    int32_t rate_ = 0;
    int32_t reservoir_ = 0;
    bool vbr_ = false;
};
using FloatChannelDecoder = CoderDecoder<float>;
using DoubleChannelDecoder = CoderDecoder<double>;

}  // namespace stream_rx

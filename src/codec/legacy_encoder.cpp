/*
 * Codes three channels by prediction: a sample is predicted from earlier rebuilt samples, the
 * residual is quantised, and the rebuilt value rather than the input enters the history, as a
 * decoder would have it. Restart fills the level tables that the quantiser searches, so it comes
 * before EncodeBlock. The first two channels take their step from their own running power and a
 * factor that RateControl moves; the third borrows its step from theirs. Writing out history or
 * quantiser state also loads the byte-rounded values back, so it changes how later blocks are
 * coded.
 */
#include "codec/legacy_encoder.h"

#include <cmath>
#include <cstring>

#include "codec/codec_log.h"
#include "runtime/aligned_alloc.h"

namespace nimbrel {

// The halves are not exact mirror images: inner pairs differ by less than 1e-7, so the table
// cannot be folded to eight entries without changing predictions.
const double kLegacyWindow16[16] = {
    0.08695652173913043, 0.12642491252525995, 0.2380056122074956,  0.40240529503511346,
    0.5911977976236654,  0.7717391576455986,  0.9128121370854585,  0.9900239161823106,
    0.9900238889714945,  0.9128120826638263,  0.7717390896185584,  0.5911977193925692,
    0.40240522700807324, 0.23800553057504736, 0.12642485810362775, 0.08695652173913043,
};
// Places 0, 3, 6, 8, 11 and 14 of the 16-point window.
const double kLegacyWindow6[6] = {
    0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
    0.9900238889714945,  0.5911977193925692,  0.12642485810362775,
};

namespace {

// The smallest normal double. With an all-zero history the error energy is 0, and this turns 0 / 0
// into a coefficient of 0.
constexpr double kEnergyFloor = 0x1p-1022;

// Windowing, autocorrelation (each lag summed in ascending place order, then
// scaled), Levinson-Durbin with an additive floor, the order of least error
// energy (the first on a tie) and its prediction, limited to +-1.5.
template <int N>
double legacy_predict(LegacyPredictor<N>& p, const double* ring, int start, const double* window, double scale) {
    for (int k = 0; k < N; ++k) {
        const double v = ring[(start + k) % N];
        // The product is rounded to float before the sums; keeping it in double would alter the
        // low bits of the prediction and so of the rebuilt signal.
        p.window[k] = static_cast<double>(static_cast<float>(v * window[k]));
    }
    for (int j = 0; j < N; ++j) {
        double sum = 0.0;
        for (int k = 0; k + j < N; ++k) sum += p.window[k] * p.window[k + j];
        p.r[j] = sum * scale;
    }
    p.e[0] = p.r[0];
    for (int j = 1; j < N; ++j) {
        double acc = 0.0;
        for (int i = 1; i < j; ++i) acc += p.a[j - 1][i] * p.r[j - i];
        const double k = (p.r[j] - acc) / (p.e[j - 1] + kEnergyFloor);
        p.a[j][j] = k;
        for (int i = 1; i < j; ++i) p.a[j][i] = p.a[j - 1][i] - k * p.a[j - 1][j - i];
        p.e[j] = p.e[j - 1] * (1.0 - k * k);
    }
    // Order 0 means no prediction: the loop below does not run and the result is 0.
    int order = 0;
    for (int j = 1; j < N; ++j) {
        if (p.e[j] < p.e[order]) order = j;
    }
    double prediction = 0.0;
    // x[t - i] is the i-th newest history sample.
    for (int i = 1; i <= order; ++i) prediction += p.a[order][i] * ring[(start + N - i) % N];
    if (prediction > 1.5) return 1.5;
    // Written as a negated test so that a prediction that is not a number also ends here, as -1.5.
    if (!(prediction >= -1.5)) return -1.5;
    return prediction;
}

// First index i >= 1 with level[i] >= m, within the row's level count; the
// nearer of it and i - 1, ties going up.
int32_t legacy_index(const LegacyQuantizer& q, int32_t count, int32_t m) {
    int32_t lo = 1;
    int32_t hi = count - 1;
    if (hi < 1) return 0;
    const double mv = static_cast<double>(m);
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (q.level[mid] >= mv) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int32_t i = lo;
    const int32_t index = (q.level[i] - mv <= mv - q.level[i - 1]) ? i : i - 1;
    return index < count - 1 ? index : count - 1;
}

// Truncates; negative values and not-a-number become 0.
uint8_t legacy_byte(double v) {
    if (!(v >= 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v);
}

}  // namespace

// Rounds (bit_rate - 64) / 64 to the nearest whole number, halves going up: 96 gives 1, 128 gives
// 1, 256 gives 3. The cap at 30 keeps the callers' 1u << exponent within 32 bits.
int32_t legacy_rate_exponent(int32_t bit_rate) {
    const float x = std::trunc(static_cast<float>(bit_rate - 64) / 64.0f + 0.5f);
    if (!(x > 0.0f)) return 0;
    if (x > 30.0f) return 30;
    return static_cast<int32_t>(x);
}

int32_t legacy_build_level_table(int32_t bit_rate, double* levels, int32_t* level_count) {
    const double c = static_cast<double>(1u << legacy_rate_exponent(bit_rate));
    std::memset(levels, 0, sizeof(double) * 4096);
    // Levels 0, 1, ..., c, then growing by (1 + 1/c) per level until they pass
    // 65,536; the table holds at most 4,096 of them.
    double sum = 0.0;
    int32_t count = 0;
    // The sum is tested before it is stored, so no stored level exceeds 65,536. At bit rate 64, c
    // is 1 and the levels are 0, 1, 2, 4, ..., 65536, 18 in all. From c = 4096 on, the table fills
    // with 0 to 4095 and the growing part is not reached.
    for (int32_t i = 0; i < 4096 && !(sum > 65536.0); ++i) {
        levels[i] = sum;
        count = i + 1;
        if (c > sum) {
            sum += 1.0;
        } else {
            const double g = std::sqrt(0.1 * (sum * sum) + 0.9 * (c * c));
            sum += (g > sum ? g : sum) / c;
        }
    }
    *level_count = count;
    // The fewest bits that can hold any index below count, sign not included: 18 levels need 5.
    int32_t bits = 0;
    while ((int64_t{1} << bits) < count) ++bits;
    return bits;
}

LegacyQuantizer::LegacyQuantizer(NimbrelContext* ctx) : context(ctx) { std::memset(level, 0, sizeof level); }

std::shared_ptr<LegacyEncoder> LegacyEncoder::Create(NimbrelContext* context) {
    LegacyEncoder* encoder = new (std::nothrow) LegacyEncoder(context);
    if (encoder == nullptr) return nullptr;
    // The constructor swallows a failed allocation and leaves both pointers empty; this test is
    // where that failure becomes a null result.
    if (!encoder->quantizer0_ || !encoder->quantizer1_) {
        delete encoder;
        return nullptr;
    }
    try {
        // If the control block cannot be allocated, shared_ptr deletes the encoder itself before
        // throwing, so a delete in the handler would free it twice.
        return std::shared_ptr<LegacyEncoder>(encoder);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

LegacyEncoder::LegacyEncoder(NimbrelContext* context) : context_(context), quantizer2_(context) {
    std::memset(history0_, 0, sizeof history0_);
    std::memset(history1_, 0, sizeof history1_);
    std::memset(history2_, 0, sizeof history2_);
    std::memset(step0_, 0, sizeof step0_);
    std::memset(step1_, 0, sizeof step1_);
    std::memset(&predictor0_, 0, sizeof predictor0_);
    std::memset(&predictor1_, 0, sizeof predictor1_);
    std::memset(&predictor2_, 0, sizeof predictor2_);
    try {
        quantizer0_ = std::make_shared<LegacyQuantizer>(context);
        quantizer1_ = std::make_shared<LegacyQuantizer>(context);
    } catch (const std::bad_alloc&) {
        quantizer0_.reset();
        quantizer1_.reset();
    }
}

double LegacyEncoder::Predict16(LegacyPredictor<16>& p, const double* ring, int start) {
    return legacy_predict<16>(p, ring, start, kLegacyWindow16, 0.0625);
}

double LegacyEncoder::Predict6(LegacyPredictor<6>& p, const double* ring, int start) {
    return legacy_predict<6>(p, ring, start, kLegacyWindow6, 0.16666666666666666);
}

// The step follows the root of the running power of past quantised residuals: power 0.04, factor 1
// and c = 8 give 0.2 / 8 = 0.025. It must be taken before QuantizeWithStep updates the power for
// the current sample, since a decoder does not know that residual yet.
double LegacyEncoder::AdaptiveStep(const LegacyQuantizer& q, const LegacyState& state, int32_t bit_rate) {
    const double c = static_cast<double>(1u << legacy_rate_exponent(bit_rate));
    const double step = std::sqrt(state.power) * state.factor / c;
    return step > q.minStep ? step : q.minStep;
}

// Replaces e with the quantised residual, which the caller adds to its prediction. With levels 0,
// 1, 2, 4, 8 and step 0.1, a rounded count of -5 gives index 3, symbol -3 and e = -0.4.
int32_t LegacyEncoder::QuantizeWithStep(const LegacyQuantizer& q, double& e, double step, LegacyState& state) {
    const int32_t g = rounded_steps(e / step);
    const int32_t m = g < 0 ? -g : g;
    const int32_t index = legacy_index(q, state.levelCount, m);
    const int32_t symbol = g < 0 ? -index : index;
    // The value of the symbol as a decoder forms it (symbol 0 is +0).
    const double value = (symbol < 0 ? -q.level[index] : q.level[index]) * step;
    // Uses the quantised value, not the true residual, so that the power can be followed from the
    // symbols alone.
    state.power = value * q.smoothNew * value + q.smoothOld * state.power;
    e = value;
    return symbol;
}

// Overspending moves the factor by the full relative excess, underspending by half the shortfall:
// from 1.0, using 1100 of 1000 bits gives 1.1, using 900 gives 0.95. A larger factor means coarser
// steps and so fewer bits.
void LegacyEncoder::AdjustFactor(int64_t bits_used, int64_t budget, LegacyState& state, float rms) {
    if (budget <= 0) return;
    const double ratio = static_cast<double>(bits_used) / static_cast<double>(budget);
    if (bits_used >= budget) {
        // Reached first, so a block over budget raises the factor even when it is nearly silent;
        // the rms test only stops quiet blocks from lowering it.
        state.factor = ((ratio - 1.0) * 2.0 + state.factor) * 0.5 + state.factor * 0.5;
    } else if (rms >= 0.0001f) {
        const double f = (state.factor - (1.0 - ratio)) * 0.5 + state.factor * 0.5;
        state.factor = f > 0.0 ? f : 0.0;
    }
}

// The planes lie kChannelPlaneSize apart in both arrays. Samples beyond kLegacyBlockLimit are left
// uncoded, and *value_count is taken from the reduced n. *power is the sum of squares of the
// rebuilt first two channels; the return value concerns the third alone, true when its symbols are
// all 0.
bool LegacyEncoder::EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* value_count) {
    if (n > kLegacyBlockLimit) n = kLegacyBlockLimit;
    float acc = 0.0f;
    struct Long {
        const float* x;
        int32_t* out;
        double* ring;
        int32_t* index;
        LegacyPredictor<16>* predictor;
        const LegacyQuantizer* quantizer;
        LegacyState* state;
        double* steps;
    };
    const Long channels[2] = {
        {values, symbols, history0_, &index0_, &predictor0_, quantizer0_.get(), &state_[0], step0_},
        {values + kChannelPlaneSize, symbols + kChannelPlaneSize, history1_, &index1_, &predictor1_,
         quantizer1_.get(), &state_[1], step1_},
    };
    for (const Long& ch : channels) {
        for (uint64_t i = 0; i < n; ++i) {
            const double prediction = Predict16(*ch.predictor, ch.ring, *ch.index);
            double residual = static_cast<double>(ch.x[i]) - prediction;
            const double step = AdaptiveStep(*ch.quantizer, *ch.state, bit_rate_);
            ch.out[i] = QuantizeWithStep(*ch.quantizer, residual, step, *ch.state);
            const double rebuilt = prediction + residual;
            // The index points at the oldest sample, which the new one replaces; after the advance
            // it is again the oldest, as legacy_predict expects of its start.
            ch.ring[*ch.index] = rebuilt;
            *ch.index = (*ch.index + 1) % 16;
            ch.steps[i] = step;
            // The sum runs on from the first channel into the second and is rounded to float at
            // each sample, so changing the order changes the result.
            acc = static_cast<float>(std::fma(rebuilt, rebuilt, static_cast<double>(acc)));
        }
    }
    const float* x2 = values + 2 * kChannelPlaneSize;
    int32_t* s2 = symbols + 2 * kChannelPlaneSize;
    bool all_zero = true;
    for (uint64_t i = 0; i < n; ++i) {
        const double prediction = Predict6(predictor2_, history2_, index2_);
        double residual = static_cast<double>(x2[i]) - prediction;
        // Needs the steps both main channels stored for the same sample, hence the separate pass
        // after them. Steps 0.05 and 0.04 give about 0.0354; anything that scales below 0.02 is
        // raised to 0.02.
        const double wider = step0_[i] > step1_[i] ? step0_[i] : step1_[i];
        const double scaled = wider * 0.7071135882831981;
        const double step = scaled > 0.02 ? scaled : 0.02;
        const int32_t symbol = QuantizeWithStep(quantizer2_, residual, step, state_[2]);
        history2_[index2_] = prediction + residual;
        index2_ = (index2_ + 1) % 6;
        s2[i] = symbol;
        all_zero = all_zero && symbol == 0;
    }
    *power = acc;
    *value_count = 2 * n;
    return all_zero;
}

void LegacyEncoder::WriteHistoryState(int channel, uint8_t* out) {
    SnapshotHistory16(channel == 0 ? history0_ : history1_, channel == 0 ? &index0_ : &index1_, out);
}

// Stores samples oldest first as offset bytes and continues from what those bytes say: 0.3 becomes
// 166 and returns as 0.296875, while 1.0 would be 256, is held to 255 and returns as 0.9921875.
void LegacyEncoder::SnapshotHistory16(double* ring, int32_t* index, uint8_t* out) {
    double rebuilt[16];
    for (int k = 0; k < 16; ++k) {
        double v = ring[(*index + k) % 16];
        if (!(v >= -1.0)) v = -1.0;  // not a number counts as -1
        if (v > 1.0) v = 1.0;
        const double b = std::trunc(v * 128.0 + 128.0);
        out[k] = b > 255.0 ? 255 : static_cast<uint8_t>(b);
        rebuilt[k] = (static_cast<double>(out[k]) - 128.0) * 0x1p-7;
    }
    // The ring is read from *index onwards, so it is overwritten only after all 16 values are out.
    // The oldest is then at place 0, which is why the index restarts there.
    std::memcpy(ring, rebuilt, sizeof rebuilt);
    *index = 0;
}

// Power is stored linearly and saturates at 0.05; the factor is stored by its square root and
// saturates at 64. Truncation shifts the live state too: a factor of 1 gives 0.125 * 255 = 31.875,
// byte 31, and continues as about 0.946.
void LegacyEncoder::WriteQuantiserState(int channel, uint8_t* out) {
    LegacyState& s = state_[channel == 0 ? 0 : 1];
    codec_logf(context_, NimbrelLogger::kLevelTrace, "1 rR %f, qS %f", s.power, s.factor);
    const double p = 20.0 * s.power;
    const double f = std::sqrt(s.factor) / 8.0;
    out[0] = legacy_byte(std::trunc((p < 1.0 ? p : 1.0) * 255.0));
    out[1] = legacy_byte(std::trunc((f < 1.0 ? f : 1.0) * 255.0));
    s.power = static_cast<double>(out[0]) / 255.0 * 0.05;
    const double g = static_cast<double>(out[1]) * 8.0 / 255.0;
    s.factor = g * g;
    codec_logf(context_, NimbrelLogger::kLevelTrace, "2 rR %f, qS %f", s.power, s.factor);
}

// Clearing predictor2_ is not needed: legacy_predict rewrites each entry it reads, so no result
// carries over between calls.
void LegacyEncoder::ClearShortHistory() {
    std::memset(history2_, 0, sizeof history2_);
    index2_ = 0;
}

// Rebuilds the level tables for the new rate, but leaves the sample histories and each channel's
// power and factor as they were.
int32_t LegacyEncoder::Restart(const EncoderRestart& settings) {
    rate_ = EncoderRateState{};
    rate_.mode = settings.version;
    rate_.rate = settings.bit_rate;
    rate_.variable_rate = settings.bit_rate;
    bit_rate_ = settings.bit_rate;
    int32_t widest = 0;
    LegacyQuantizer* quantizers[3] = {quantizer0_.get(), quantizer1_.get(), &quantizer2_};
    for (int c = 0; c < 3; ++c) {
        const int32_t bits = legacy_build_level_table(bit_rate_, quantizers[c]->level, &state_[c].levelCount);
        if (bits > widest) widest = bits;
    }
    escape_bits_ = widest;
    return widest;
}

// Any channel other than 0 adjusts the second one. The third has no budget of its own, since its
// step comes from the other two.
void LegacyEncoder::RateControl(int channel, int64_t effective_bits, int64_t budget_bits, int32_t values, float rms) {
    AdjustFactor(effective_bits, budget_bits, state_[channel == 0 ? 0 : 1], rms);
}

}  // namespace nimbrel

/*
 * Filters overlapping blocks in place and blends each block's input with what the last one kept,
 * so that consecutive blocks join. SetParams and Prepare choose a row of the design table, built
 * by the functions at the top; Process passes the block's weights through ProcessWeighted and
 * ProcessChannel to RunCascade, which works sample by sample. Per channel, the weighted unfiltered
 * input and the filter state at the hop point pass from block to block. Blocks therefore have to
 * arrive in stream order, with Reset before an unrelated stream.
 */
#include "modules/restoration/input_highpass.h"

#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "runtime/aligned_alloc.h"

namespace {

constexpr int32_t kOrders = 4;
// 20 steps up to 100, 10 up to 200, 10 up to 400 and 5 up to 600 make 45. Changed ranges have to
// be changed in step_value, step_index, range_width and TableStep together.
constexpr int32_t kSteps = 45;
constexpr float kAntiDenormal = 1e-10f;
constexpr double kStateBound = 4e20;

// Table step number -> cut-off step L (5 .. 600).
int32_t step_value(int32_t index) {
    if (index < 20) return 5 * (index + 1);            // 5 .. 100
    if (index < 30) return 100 + 10 * (index - 19);    // 110 .. 200
    if (index < 40) return 200 + 20 * (index - 29);    // 220 .. 400
    return 400 + 40 * (index - 39);                    // 440 .. 600
}

// Inverse of step_value, with -1 for a step the table lacks. Step 240 gives 29 + 40 / 20 = 31, and
// step_value(31) gives 240 again; 250 gives -1.
int32_t step_index(int32_t step) {
    if (step <= 100) return step % 5 == 0 && step >= 5 ? step / 5 - 1 : -1;
    if (step <= 200) return step % 10 == 0 ? 19 + (step - 100) / 10 : -1;
    if (step <= 400) return step % 20 == 0 ? 29 + (step - 200) / 20 : -1;
    if (step <= 600) return step % 40 == 0 ? 39 + (step - 400) / 40 : -1;
    return -1;
}

// Width of the cut-off range a step belongs to; the design edge lies a fifth
// of it above 1.01 x L.
double range_width(int32_t step) {
    // The comparisons are strict, so a step on a boundary takes the spacing above it: step 100
    // gets 10, and its edge becomes 101 + 10 / 5 = 103 Hz.
    if (step < 100) return 5.0;
    if (step < 200) return 10.0;
    if (step < 400) return 20.0;
    return 40.0;
}

// Chebyshev type I highpass, 0.1 dB ripple, order n (even), bilinear with the
// edge prewarped, at 44.1 kHz. The gain at half the sampling rate is 1.
HighpassCoefficients design(int32_t n, int32_t step) {
    HighpassCoefficients c;
    const double fe = 1.01 * step + range_width(step) / 5.0;
    const double ke = std::tan(M_PI * fe / 44100.0);
    const double eps = std::sqrt(std::pow(10.0, 0.01) - 1.0);
    const double a = std::asinh(1.0 / eps) / n;
    double c0 = 1.0;
    for (int32_t k = 0; k < n / 2; k++) {
        const double theta = M_PI * (2 * k + 1) / (2.0 * n);
        const double sigma = -std::sinh(a) * std::sin(theta);
        const double omega = std::cosh(a) * std::cos(theta);
        const double m = std::sqrt(sigma * sigma + omega * omega);
        const double qf = m / (2.0 * std::fabs(sigma));
        // m and qf are the magnitude and quality of one pole pair of the lowpass prototype. The
        // highpass inverts the frequency axis, so the prewarped edge is divided by m, not
        // multiplied.
        const double kk = ke / m;
        const double d = 1.0 + kk / qf + kk * kk;
        c.p[k] = (1.0 - kk / qf + kk * kk) / d;
        c.q[k] = 2.0 * (kk * kk - 1.0) / d;
        // The numerator (1 - 1/z)^2 of a section is 4 at half the sampling rate, where the
        // denominator 1 - q + p comes to 4 / d; the factor 1 / d collected here brings the
        // section's gain there to 1.
        c0 /= d;
    }
    c.c0 = c0;
    return c;
}

struct DesignTable {
    HighpassCoefficients rows[kOrders][kSteps];
    DesignTable() {
        for (int32_t o = 0; o < kOrders; o++) {
            for (int32_t s = 0; s < kSteps; s++) rows[o][s] = design(2 * (o + 1), step_value(s));
        }
    }
};

const DesignTable& design_table() {
    static const DesignTable table;
    return table;
}

}  // namespace

HighpassFilter::HighpassFilter() {
    fft_.SetSizeFields(13);
    for (float& u : unit_) u = 1.0f;
    (void)design_table();  // build the table outside the block path
    clear_untouched_tables(history_);
}

bool HighpassFilter::Prepare(const BlockSpec& spec, const ModuleServices&) {
    format_ = block_format_of(spec);
    fft_.rate = spec.rate;
    // Order 1 means no settings have arrived yet. Otherwise the row is picked again, because
    // TableStep depends on the rate just stored.
    if (order_ != 1) ChooseCoefficients();
    return spec.length > 0 && spec.rate > 0.0f;
}

void HighpassFilter::SetParams(const Params& params) {
    params_ = params;
    ChooseCoefficients();
}

// State and history are left alone, so a new cut-off goes on from the running signal.
void HighpassFilter::ChooseCoefficients() {
    order_ = UsableOrder(params_.order);
    if (const HighpassCoefficients* row = TableRow(order_, TableStep(params_.cutoff, format_.rate)))
        coefficients_ = *row;
}

void HighpassFilter::Reset() {
    std::memset(live_state_, 0, sizeof live_state_);
    std::memset(checkpoint_state_, 0, sizeof checkpoint_state_);
    std::memset(history_, 0, sizeof history_);
}

int32_t HighpassFilter::UsableOrder(int32_t setting) {
    if (setting <= 2) return 2;
    if (setting >= kMaxOrder) return kMaxOrder;
    return (setting + 1) & ~1;
}

// A row is fixed relative to the sampling rate, so the cut-off is scaled first: 97 Hz at 48000 Hz
// becomes 89.1, and 0.2 x 89.1 + 0.5 = 18.3, cut to 18, gives step 90.
int32_t HighpassFilter::TableStep(float cutoff_hz, float rate_hz) {
    if (!(rate_hz > 0.0f) || !std::isfinite(rate_hz)) rate_hz = 44100.0f;
    float f = cutoff_hz * 44100.0f / rate_hz;
    if (!(f >= 0.0f)) f = 0.0f;  // negative or not a number: lowest step
    if (f >= 10000.0f) return 600;
    int32_t step;
    if (f < 100.0f) {
        step = 5 * static_cast<int32_t>(0.2f * f + 0.5f);
        if (step < 5) step = 5;
    } else if (f < 200.0f) {
        step = 10 * static_cast<int32_t>(0.1f * f + 0.5f);
    } else if (f < 400.0f) {
        step = 20 * static_cast<int32_t>(0.05f * f + 0.5f);
    } else {
        step = 40 * static_cast<int32_t>(0.025f * f + 0.5f);
    }
    return step > 600 ? 600 : step;
}

const HighpassCoefficients* HighpassFilter::TableRow(int32_t order_value, int32_t step) {
    if (order_value < 2 || order_value > 8 || (order_value & 1)) return nullptr;
    const int32_t index = step_index(step);
    if (index < 0) return nullptr;
    return &design_table().rows[order_value / 2 - 1][index];
}

float HighpassFilter::RunCascade(float x, double* s) const {
    // Section k keeps (value two samples ago, value one sample ago) in
    // s[2k], s[2k + 1]; section 0 applies the overall gain.
    double in = coefficients_.c0 * static_cast<double>(x);
    // With order 1 the loop does not run and the sample comes back unchanged, without c0.
    float y = x;
    const int32_t sections = order_ / 2;
    for (int32_t k = 0; k < sections; k++) {
        const double u = s[2 * k];
        const double v = s[2 * k + 1];
        const double w = in - coefficients_.p[k] * u - coefficients_.q[k] * v;
        s[2 * k] = v;
        s[2 * k + 1] = w;
        y = static_cast<float>(w - 2.0 * v + u);
        in = y;
    }
    return y;
}

void HighpassFilter::Process(StereoBlock& block) {
    HighpassWeights w;
    const BlockAnalyzer* analyzer = block.services().analysis;
    if (analyzer != nullptr && analyzer->Window(4) != nullptr) {
        w.out = analyzer->Window(4);
        w.crossfade = analyzer->Window(5);
        w.tail_in = analyzer->Window(12);
        w.tail_out = analyzer->Window(17);
        w.filter_in = analyzer->Window(22);
    } else {
        w.out = w.crossfade = w.tail_in = w.tail_out = w.filter_in = unit_;
    }
    uint8_t order = block.order();
    ProcessWeighted(w, block.channel(0), block.channels(), &order);
    block.FlipOrder();
}

void HighpassFilter::ProcessWeighted(const HighpassWeights& weights, float* channels, int32_t channel_count,
                                     uint8_t* order_toggle) {
    const bool reversed = order_toggle != nullptr && (*order_toggle & 1);
    if (order_toggle != nullptr) *order_toggle ^= 1;
    if (channel_count <= 0 || channels == nullptr) return;
    if (channel_count > 2) channel_count = 2;
    for (int32_t n = 0; n < channel_count; n++) {
        const int32_t c = reversed ? channel_count - 1 - n : n;
        ProcessChannel(weights, channels + c * kBlockChannelStride, history_[c], live_state_[c],
                       checkpoint_state_[c]);
    }
}

void HighpassFilter::ProcessChannel(const HighpassWeights& w, float* B, float* H, double* state,
                                    double* checkpoint) {
    const BlockFormat& format = format_;
    int32_t L = format.length;
    if (L > kHistoryFloats) L = kHistoryFloats;
    if (L <= 0) return;
    auto clamp_len = [L](int32_t v) { return v < 0 ? 0 : (v > L ? L : v); };
    const int32_t O = clamp_len(format.overlap);
    const int32_t c = clamp_len(format.overlap2);

    // Here the history is an overlap-add sum that moves on by one hop per block. With L = 4096 and
    // O = 3072 the hop h is 1024, so sample 100 adds H[1124] and is stored as H[100]; counting
    // upwards reads H[1124] before it is overwritten.
    if (format.half_overlapped) {
        const int32_t h = L - O;
        const int32_t mid_end = clamp_len(L - c > O ? L - c : O);
        auto blended = [&](int32_t i) {
            // History beyond the table (only for unusual framings) counts as 0.
            const float hist = h + i < kHistoryFloats ? H[h + i] : 0.0f;
            const float x = B[i] * w.crossfade[i] + hist;
            H[i] = x;
            const float t = RunCascade(x * w.filter_in[i], state);
            B[i] = w.out[i] * t + kAntiDenormal;
        };
        for (int32_t i = 0; i < h && i < L; i++) blended(i);
        // The next block's sample 0 is this block's sample h, so it needs the state after h
        // samples. The rest of the block runs on, and the state it reaches is dropped at the end.
        std::memcpy(checkpoint, state, sizeof(double) * kStateValues);
        for (int32_t i = h; i < mid_end; i++) blended(i);
        for (int32_t i = mid_end; i < L; i++) {
            const float x = B[i] * w.crossfade[i];
            H[i] = x;
            const float t = RunCascade(x * w.filter_in[i], state);
            B[i] = w.out[i] * t + kAntiDenormal;
        }
    } else {
        const int32_t tail = L - c < c ? c : L - c;  // a tail never overlaps the head
        // With L = 4096 and c = 512, head sample 10 adds H[3594], which the last block's tail
        // stored with its crossfade weight already applied.
        for (int32_t i = 0; i < c && i < L; i++) {
            const float x = B[i] * w.crossfade[i] + H[L - c + i];
            const float t = RunCascade(x, state);
            B[i] = w.out[i] * t + kAntiDenormal;
        }
        for (int32_t i = c; i < tail; i++) B[i] = RunCascade(B[i], state) + kAntiDenormal;
        std::memcpy(checkpoint, state, sizeof(double) * kStateValues);
        for (int32_t i = tail; i < L; i++) {
            // Has to come before B[i] is overwritten: the next block filters this stretch again
            // from the checkpoint and needs the unfiltered input.
            H[i] = w.crossfade[i] * B[i];
            const float t = RunCascade(w.tail_in[i] * B[i], state);
            B[i] = w.tail_out[i] * t + kAntiDenormal;
        }
    }
    // The kept tail feeds the next block's start: a value that ran away (or is
    // not a number) would carry a bad block into the next one, so it becomes 0.
    for (int32_t i = 0; i < L; i++) {
        // The negated range also catches a value that is not a number, for which both comparisons
        // are false.
        if (!(H[i] > -4e20f && H[i] < 4e20f)) H[i] = 0.0f;
    }
    // Resume the next block from the hop point; a state that ran away (or is
    // not a number) restarts from 0.
    for (int32_t i = 0; i < kStateValues; i++) {
        const double v = checkpoint[i];
        state[i] = (v > -kStateBound && v < kStateBound) ? v : 0.0;
    }
}

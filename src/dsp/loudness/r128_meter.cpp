#include "dsp/loudness/r128_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "runtime/aligned_alloc.h"
#include "runtime/random_sequence.h"

namespace {

constexpr int32_t kRingFrames = 19200;    // 400 ms at 48 kHz
constexpr int32_t kQuarterFrames = 4800;  // a block every 100 ms
constexpr double kInverseBlockSamples = 2.604166666666667e-5;  // 1 / 38,400

// Gated loudness of the histogram with every bin's level scaled by g, in the
// single precision the gain search works in. `bins` holds the non-empty bins in
// ascending order; the sums walk them in that order, as a walk over the whole
// histogram would. Returns q and the count behind it.
struct GatedResult {
    float q;
    float count;
};

GatedResult gated_level(const std::vector<std::pair<int32_t, int64_t>>& bins, float g, float absolute_gate) {
    float n = 0.0f;
    float sum = 0.0f;
    for (const auto& [k, count] : bins) {
        const float l = static_cast<float>(k) * g / 2.0f;
        if (l > absolute_gate) {
            const float c = static_cast<float>(count);
            n += c;
            sum += c * l * l;
        }
    }
    const float m = std::max(std::sqrt(sum / std::max(n, 1.0f)), 0.000001f);
    const float relative_gate = m * 0.31622776601683794f;  // 10 dB below
    // The second sum tests the relative gate alone.
    float n2 = 0.0f;
    float sum2 = 0.0f;
    for (const auto& [k, count] : bins) {
        const float l = static_cast<float>(k) * g / 2.0f;
        if (l > relative_gate) {
            const float c = static_cast<float>(count);
            n2 += c;
            sum2 += c * l * l;
        }
    }
    return {std::sqrt(sum2 / std::max(n2, 1.0f)), n2};
}

}  // namespace

R128Meter* R128Meter::Create() {
    void* block = aligned_malloc(static_cast<int32_t>(sizeof(R128Meter)), 64, "CLASS");
    if (!block) return nullptr;
    R128Meter* m = new (block) R128Meter();
    bool ok = true;
    // The window part only: the converters read the process-wide sinc table.
    m->table_ = static_cast<float*>(
        aligned_calloc(static_cast<int32_t>(sizeof(float)) * kLoudnessWindowFloats, "R128Meter::table"));
    ok = ok && m->table_;
    for (Channel& c : m->channels_) {
        if (!ok) break;
        c.converter = LoudnessResampler::Create(m->table_, true);
        c.ring = static_cast<float*>(aligned_calloc(static_cast<int32_t>(sizeof(float)) * kRingFrames, "R128Meter::ring"));
        ok = c.converter && c.ring;
    }
    if (ok) {
        m->histogram_ = static_cast<int64_t*>(
            aligned_calloc(static_cast<int32_t>(sizeof(int64_t)) * kR128HistogramBins, "R128Meter::histogram"));
        ok = m->histogram_ != nullptr;
    }
    if (!ok) {
        Destroy(m);
        return nullptr;
    }
    m->absolute_gate_ = kR128AbsoluteGate;
    m->half_length_parameter_ = kR128ConverterHalfLength;
    for (Channel& c : m->channels_) {
        c.gain_db = 0.0f;
        c.weight = c.gain_db < -90.0f ? 0.0f : std::pow(10.0f, c.gain_db / 20.0f);
    }
    m->Reset();
    return m;
}

void R128Meter::Destroy(R128Meter* meter) {
    if (!meter) return;
    for (Channel& c : meter->channels_) {
        LoudnessResampler::Destroy(c.converter);
        aligned_free(c.ring);
    }
    aligned_free(meter->table_);
    aligned_free(meter->histogram_);
    meter->~R128Meter();
    aligned_free(meter);
}

void R128Meter::Reset() {
    std::memset(histogram_, 0, sizeof(int64_t) * kR128HistogramBins);
    for (Channel& c : channels_) {
        std::memset(c.ring, 0, sizeof(float) * kRingFrames);
        c.position = 0;
        c.k_weighting.Clear();
        c.converter->Clear();
    }
    ring_filled_ = false;
    configured_rate_ = -1.0f;
    blocks_ = 0;
}

void R128Meter::AddSample(float sample_rate, int32_t channel, float sample) {
    if (channel < 0 || channel > 1) return;
    Channel& c = channels_[channel];
    const float s = sample * c.weight;
    if (sample_rate == 48000.0f) {
        KWeight(channel, s);
        return;
    }
    if (sample_rate != configured_rate_) {
        configured_rate_ = sample_rate;
        loudness_resampler_configure(channels_[0].converter, half_length_parameter_, true, sample_rate);
        loudness_resampler_configure(channels_[1].converter, half_length_parameter_, false, sample_rate);
    }
    // The two converters run in step: the left sample waits in its converter
    // until the right one of the frame is in, then both give their outputs
    // together (the tap weights are shared) and the K-weighting sees them
    // frame by frame.
    LoudnessResampler* left = channels_[0].converter;
    LoudnessResampler* right = channels_[1].converter;
    c.converter->Push(s);
    float y = 0.0f;
    if (channel == 0) {
        // Left samples without their right partners: the left converter goes
        // on alone.
        if (((left->write_index - right->write_index) & (kLoudnessConverterRing - 1)) > 1)
            while (left->Pull(&y)) KWeight(0, y);
        return;
    }
    loudness_drain_pair(left, right, [this](int32_t ch, float v) { KWeight(ch, v); });
}

void R128Meter::KWeight(int32_t channel, double x) {
    if (channel < 0 || channel > 1) return;
    Channel& c = channels_[channel];
    const double y2 = c.k_weighting.Process(x);

    const int32_t pos = c.position;
    c.ring[pos] = static_cast<float>(y2);
    if (channel == 1 && ring_filled_ && (pos + 1) % kQuarterFrames == 0) {
        double s = 0.0;
        for (const Channel& ch : channels_) {
            const float* r = ch.ring;
            for (int32_t j = 0; j < kRingFrames; ++j) s += static_cast<double>(r[j]) * r[j];
        }
        const double v = std::sqrt(s * kInverseBlockSamples);
        const int r = random_next() & 0x7fff;
        double bin = 2.0 * v + static_cast<double>(r) / 32768.0;
        if (!(bin >= 0.0)) bin = 0.0;  // also NaN
        bin = std::min(bin, static_cast<double>(kR128HistogramBins - 1));
        ++histogram_[static_cast<int32_t>(bin)];
        ++blocks_;
    }
    if (pos + 1 >= kRingFrames) {
        c.position = 0;
        ring_filled_ = true;
    } else {
        c.position = pos + 1;
    }
}

namespace {

std::vector<std::pair<int32_t, int64_t>> non_empty_bins(const int64_t* histogram) {
    std::vector<std::pair<int32_t, int64_t>> bins;
    for (int32_t k = 0; k < kR128HistogramBins; ++k)
        if (histogram[k] != 0) bins.emplace_back(k, histogram[k]);
    return bins;
}

}  // namespace

float R128Meter::FindGain(float target_lufs) const {
    const float target = std::pow(10.0f, (target_lufs + static_cast<float>(kR128LufsOffset)) / 20.0f);
    const auto bins = non_empty_bins(histogram_);
    float g = 4.0f;
    float step = 2.0f;
    for (int32_t i = 0; i < 24; ++i) {
        const float q = gated_level(bins, g, absolute_gate_).q;
        if (q > target) {
            g -= step;
        } else if (q < target) {
            g += step;
        }
        step *= 0.5f;
    }
    return g;
}

double R128Meter::GatedLoudness() const {
    const GatedResult r = gated_level(non_empty_bins(histogram_), 1.0f, absolute_gate_);
    if (r.count <= 0.0f || !(r.q > 0.0f)) return -INFINITY;
    return 20.0 * std::log10(static_cast<double>(r.q)) - kR128LufsOffset;
}

int64_t R128Meter::BlockCount() const { return blocks_; }

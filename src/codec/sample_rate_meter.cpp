/*
 * Turns sample counts and clock readings into a smoothed rate: Measure gathers about a nominal
 * second of input, stage 1 smooths the quotient and stage 2 smooths stage 1's output. Reset must
 * come first, as Measure ignores input while the nominal rate is 0.
 */
#include "codec/sample_rate_meter.h"

#include "codec/codec_log.h"

namespace nimbrel {

void RateSmoother::Update(double x) {
    if (skip > 0) {
        --skip;
        return;
    }
    if (invert) {
        if (x == 0.0) return;
        x = 1.0 / x;
    }
    // w sums the weights given so far, so s / w is a true mean even after one update from zero.
    w = a * w + b;
    s = a * s + b * x;
}

double RateSmoother::Value() const {
    if (!(w > 0.0)) return 0.0;
    if (invert) return s != 0.0 ? w / s : 0.0;
    return s / w;
}

void SampleRateMeter::Reset(uint32_t nominal_rate, int64_t now_ns) {
    nominal_ = nominal_rate;
    since_ns_ = now_ns;
    samples_ = 0.0;
    first_interval_ = true;
    // Weight 1 makes stage 1 read the nominal rate at once; it ignores its first 10 measurements.
    stage1_ = RateSmoother{true, 0.999, 0.001, 1.0, nominal_rate > 0 ? 1.0 / double(nominal_rate) : 0.0, 10};
    stage2_ = RateSmoother{true, 0.9999, 0.0001, 0.0, 0.0, 0};
}

void SampleRateMeter::Measure(int64_t now_ns, double samples) {
    if (nominal_ == 0) return;
    samples_ += samples;
    if (samples_ < double(nominal_)) return;
    const int64_t elapsed = now_ns - since_ns_;
    const bool first = first_interval_;
    first_interval_ = false;
    if (elapsed < 500000000 || elapsed > 1500000000) {
        if (!first)
            codec_logf(context_, NimbrelLogger::kLevelWarning,
                       "System time offset detected, time difference is %f in sample rate measurement",
                       double(elapsed) * 1e-9);
    } else {
        stage1_.Update(samples_ / (double(elapsed) * 1e-9));
        stage2_.Update(stage1_.Value());
    }
    since_ns_ = now_ns;
    samples_ = 0.0;
}

}  // namespace nimbrel

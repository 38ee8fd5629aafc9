// The measured rate of the codec's input: the feed counts the samples of each
// block with the steady-clock time; once a nominal second's worth has come
// in, the samples over the elapsed time are one measurement. Two smoothing
// stages (of the periods, so that the mean is a mean time per sample) give
// the rate the GPS stamps count with.
#pragma once

#include <cstdint>

namespace nimbrel {

struct NimbrelContext;

// Exponentially weighted mean; with `invert` it averages 1/x and reads back
// the reciprocal. An update while skip > 0 only counts skip down.
struct RateSmoother {
    bool invert = false;
    double a = 0.0, b = 0.0, w = 0.0, s = 0.0;
    int32_t skip = 0;

    void Update(double x);
    double Value() const;
};

class SampleRateMeter {
public:
    explicit SampleRateMeter(NimbrelContext* context = nullptr) : context_(context) {}

    // Back to the start values for a nominal rate; now_ns starts the first
    // measurement interval.
    void Reset(uint32_t nominal_rate, int64_t now_ns);
    // One block of `samples` input samples at steady-clock time now_ns. An
    // interval outside 0.5 s to 1.5 s is dropped and reported as a clock
    // jump, except the first after a reset: a stream's first second comes
    // in the burst of its start, which is no jump of the clock.
    void Measure(int64_t now_ns, double samples);
    // The measured rate (samples per second), 0 before the second stage has
    // a value.
    double rate() const { return stage2_.Value(); }
    uint32_t nominal() const { return nominal_; }
    // The first stage, which starts at the nominal rate.
    double first_stage() const { return stage1_.Value(); }

private:
    NimbrelContext* context_;
    uint32_t nominal_ = 0;
    int64_t since_ns_ = 0;
    double samples_ = 0.0;
    bool first_interval_ = true;
    RateSmoother stage1_, stage2_;
};

}  // namespace nimbrel

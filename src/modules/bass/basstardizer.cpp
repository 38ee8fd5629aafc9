/*
 * Sets a module's starting state, reports its meters and supplies the vector helpers that the
 * block process uses to scale, mix and measure rows. Each helper is one template, run with either
 * the native or the generic lane type as optimised_path() decides. Four samples are handled at a
 * time and a scalar loop finishes the rest, so n needs no particular multiple.
 */
#include "modules/bass/basstardizer.h"

#include <cstring>

#include "runtime/simd4.h"

Basstardizer::Basstardizer(BasstardizerFeature feature) {
    mode = (feature == kFeatureBasstardizer) ? 1 : 0;
    Basstardizer::Reset();
}

void Basstardizer::Reset() {
    for (int c = 0; c < 2; c++) {
        meter_a[c] = 0.0f;
        meter_b[c] = 0.0f;
        // With the flag set, the next block overwrites the meters instead of taking the maximum
        // with the old value.
        meter_reset[c] = 1;
        peak_level[c] = 1.0f;
        smooth_level[c] = 1.0f;
    }
    std::memset(history, 0, sizeof history);
}

namespace basstardizer_detail {
namespace {

template <class Ops>
void scale_t(float* x, int32_t n, float factor) {
    const auto f = Ops::set1(factor);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) Ops::storeu(x + i, Ops::loadu(x + i) * f);
    for (; i < n; i++) x[i] *= factor;
}

template <class Ops>
void add_t(float* dst, const float* src, int32_t n) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) Ops::storeu(dst + i, Ops::loadu(dst + i) + Ops::loadu(src + i));
    for (; i < n; i++) dst[i] += src[i];
}

template <class Ops>
float sum_squares_t(const float* x, int32_t n) {
    auto acc = Ops::set1(0.0f);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const auto v = Ops::loadu(x + i);
        acc = acc + v * v;
    }
    float lanes[4];
    Ops::storeu(lanes, acc);
    // Lanes are paired in a fixed order, as float addition depends on order and both forms must
    // give the same bits.
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; i++) sum += x[i] * x[i];
    return sum;
}

}  // namespace

void scale(float* x, int32_t n, float factor) {
    if (optimised_path()) {
        scale_t<Simd4Native>(x, n, factor);
    } else {
        scale_t<Simd4Generic>(x, n, factor);
    }
}

void add(float* dst, const float* src, int32_t n) {
    if (optimised_path()) {
        add_t<Simd4Native>(dst, src, n);
    } else {
        add_t<Simd4Generic>(dst, src, n);
    }
}

float sum_squares(const float* x, int32_t n) {
    return optimised_path() ? sum_squares_t<Simd4Native>(x, n) : sum_squares_t<Simd4Generic>(x, n);
}

}  // namespace basstardizer_detail

void Basstardizer::ReportMeters(MeterSink& sink) const {
    sink.PeakHolds(IsBasstardizer() ? "bass_boost" : "immersive_bass", 0, &meter);
}

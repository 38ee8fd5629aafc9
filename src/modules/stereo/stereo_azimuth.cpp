#include "modules/stereo/stereo_azimuth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kRealFloor = 1e-12f;
constexpr float kNoRatio = 100.0f;
constexpr float kValidRatio = 0.75f;
constexpr double kDenominatorFloor = 1e-5;

// atan(im / re), or pi / 2 when the real part is (nearly) zero, whatever the sign.
inline float half_angle(float re, float im) {
    if (std::fabs(re) < kRealFloor) return kHalfPi;
    return std::atan(im / re);
}

// Phase difference of one bin taken modulo pi, in [-pi/2, pi/2].
inline float phase_difference_mod_pi(float lre, float lim, float rre, float rim) {
    if (std::fabs(lre) < kRealFloor && std::fabs(rre) < kRealFloor) return 0.0f;
    float d = half_angle(rre, rim) - half_angle(lre, lim);
    if (d > kHalfPi) {
        d -= kPi;
    } else if (d < -kHalfPi) {
        d += kPi;
    }
    return d;
}

}  // namespace

StereoAzimuth::StereoAzimuth() {
    for (int32_t i = 0; i < kHistoryLength; ++i) {
        detected_history[i] = 0.0f;
        valid_history[i] = 0;
        applied_history[i] = kEmptyHistory;
    }
    for (AzimuthCandidate& c : candidates) c = AzimuthCandidate{0.0f, 0.0f, 0.0f};
    std::memset(minimum_magnitude, 0, sizeof minimum_magnitude);
    std::memset(phase_difference, 0, sizeof phase_difference);
}

bool StereoAzimuth::Enabled(const StereoMatrixSettings& settings) {
    return settings.azimuth_on != 0 && settings.azimuth_limit > 0.0f;
}

void StereoAzimuth::Reset() {
    for (int32_t i = 0; i < kHistoryLength; ++i) {
        detected_history[i] = 0.0f;
        valid_history[i] = 0;
        applied_history[i] = kEmptyHistory;
    }
    new_history_entry = 0;
    step_factor = 3.0f;
}

float StereoAzimuth::SelectAndRefine(AzimuthCandidate* c, int32_t count, float* smallest_ratio) {
    if (count < 3) {
        for (int32_t i = 0; i < count; ++i) c[i].ratio = kNoRatio;
        *smallest_ratio = kNoRatio;
        return 0.0f;
    }
    double total = 0.0;
    for (int32_t i = 0; i < count; ++i) total += c[i].cost;

    // Ratio of each inner candidate: its cost over the smaller of the summed
    // costs on either side.
    float best_ratio = kNoRatio;
    int32_t best = 1;
    double left_sum = c[0].cost;
    float first_denominator = 1.0f;
    float last_denominator = 1.0f;
    for (int32_t l = 1; l <= count - 2; ++l) {
        const double right_sum = std::max(total - left_sum - c[l].cost, 0.0);
        const double denominator =
            std::min(std::max(kDenominatorFloor, left_sum), std::max(kDenominatorFloor, right_sum));
        const float ratio = static_cast<float>(c[l].cost / denominator);
        c[l].ratio = ratio;
        if (l == 1) first_denominator = static_cast<float>(denominator);
        if (l == count - 2) last_denominator = static_cast<float>(denominator);
        if (ratio < best_ratio) {
            best_ratio = ratio;
            best = l;
        }
        left_sum += c[l].cost;
    }
    // The end candidates have only one side. They are rated on their inner
    // neighbour's scale so that the refinement next to an end compares real
    // cost differences instead of whatever the fields held before.
    c[0].ratio = c[0].cost / first_denominator;
    c[count - 1].ratio = c[count - 1].cost / last_denominator;
    *smallest_ratio = best_ratio;

    // Inner neighbours are never better than the best; an end candidate can
    // be. Such a side counts as level with the best, so the weight stays in
    // [0, 1] and the sum of the two differences cannot vanish while one of
    // them is positive.
    float dl = c[best - 1].ratio - c[best].ratio;
    float dr = c[best + 1].ratio - c[best].ratio;
    if (!(dl > 0.0f)) dl = 0.0f;
    if (!(dr > 0.0f)) dr = 0.0f;
    if (dl > 0.0f || dr > 0.0f) {
        const float sum = dl + dr;
        float w = std::isfinite(sum) ? dl / sum : (std::isinf(dl) ? 1.0f : 0.0f);
        if (!std::isfinite(w)) w = 0.5f;
        return c[best - 1].slope * (1.0f - w) + c[best + 1].slope * w;
    }
    return 0.0f;
}

bool StereoAzimuth::Process(const StereoMatrixSettings& settings, float* left, const float* right,
                            int32_t n, float sample_rate, int32_t overlap_shift) {
    if (!Enabled(settings)) return false;
    if (n < 4 || (n & (n - 1)) != 0) return false;
    if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) return false;
    const int32_t bins = n / 2;
    const float fn = static_cast<float>(n);

    // A slope in radians per bin scales with the bin spacing.
    if (n != slope_block_size) {
        current_slope *= static_cast<float>(slope_block_size) / fn;
        slope_block_size = n;
    }
    if (!std::isfinite(current_slope)) current_slope = 0.0f;

    const float speed = std::isfinite(settings.azimuth_change_speed)
                            ? std::max(settings.azimuth_change_speed, 0.0f)
                            : 0.0f;
    const float limit = std::isfinite(settings.azimuth_limit) ? settings.azimuth_limit : 0.0f;
    const float a = limit * kMicrometreToSlope * sample_rate / fn;
    // Per-block decay; a base below 0 (very high speeds at large blocks) would
    // give a NaN for a fractional exponent, so the decay stops at 0.
    const float base = std::clamp(1.0f - speed * fn * 4.76837158203125e-7f, 0.0f, 1.0f);
    const float g = std::pow(base, fn / 4096.0f);

    const int32_t detection_bins = MeasureBins(left, right, n, sample_rate);
    const int32_t count = PlaceCandidates(a, fn, overlap_shift);
    CostCandidates(count, detection_bins);

    float smallest = kNoRatio;
    float detected = SelectAndRefine(candidates, count, &smallest);
    smallest_ratio_ = smallest;
    const bool valid = smallest < kValidRatio && std::isfinite(detected);

    // Follow the detection with a limited speed.
    current_slope *= g;
    if (valid) {
        detected_slope = detected;
        const float s = speed * kMicrometreToSlope * (sample_rate / fn) * std::sqrt(fn / 4096.0f);
        if (current_slope < detected) {
            current_slope = std::min(current_slope + s, detected);
        } else if (current_slope > detected) {
            current_slope = std::max(current_slope - s, detected);
        }
    }
    detection_valid = valid ? 1 : 0;
    ran = 1;
    // The azimuth display reads the limit while blocks run.
    std::atomic_ref<float>(limit_slope).store(a, std::memory_order_relaxed);
    if (!std::isfinite(current_slope)) current_slope = 0.0f;
    current_slope = std::clamp(current_slope, -std::max(a, 0.0f), std::max(a, 0.0f));
    applied_slope = current_slope;

    if (applied_slope != 0.0f) RotateLeft(left, bins, applied_slope);
    return true;
}

int32_t StereoAzimuth::MeasureBins(const float* left, const float* right, int32_t n, float sample_rate) {
    // Per-bin minimum magnitude and phase difference (modulo pi).
    const double used = std::floor(16000.0 * static_cast<double>(n) / sample_rate);
    int32_t x_count = static_cast<int32_t>(std::min<double>(used, n / 2));
    x_count = std::min(x_count, kDetectionBins);
    for (int32_t k = 0; k < x_count; ++k) {
        const float lre = left[2 * k], lim = left[2 * k + 1];
        const float rre = right[2 * k], rim = right[2 * k + 1];
        float mm = std::sqrt(std::min(lre * lre + lim * lim, rre * rre + rim * rim));
        float pd = phase_difference_mod_pi(lre, lim, rre, rim);
        // A non-finite bin takes no part in the search.
        if (!std::isfinite(mm) || !std::isfinite(pd)) {
            mm = 0.0f;
            pd = 0.0f;
        }
        minimum_magnitude[k] = mm;
        phase_difference[k] = pd;
    }
    return x_count;
}

int32_t StereoAzimuth::PlaceCandidates(float limit, float fn, int32_t overlap_shift) {
    // Candidate slopes over the allowed range and a margin on either side.
    const float q = step_factor;
    float k_step = 0.00075f;
    if (overlap_shift == 0) {
        k_step = 0.0005f;
    } else if (overlap_shift == 2) {
        k_step = 0.001f;
    }
    const float step = (4096.0f / fn) * q * k_step;
    const float end = limit + 0.0015f * q;
    int32_t count = 0;
    if (std::isfinite(step) && std::isfinite(limit)) {
        for (float v = -limit - 0.001f * q; v < end && count < kMaxCandidates; v += step) {
            candidates[count++].slope = v;
        }
    }
    candidate_count_ = count;
    return count;
}

void StereoAzimuth::CostCandidates(int32_t count, int32_t detection_bins) {
    constexpr float kToUnits = 65536.0f / kPi;  // radians to 16-bit phase units
    constexpr double kFromUnits = kPi / 65536.0;
    for (int32_t i = 0; i < count; ++i) {
        const float v = candidates[i].slope;
        double sum = 0.0;
        for (int32_t x = 0; x < detection_bins; ++x) {
            float t = (phase_difference[x] + v * static_cast<float>(x)) * kToUnits;
            t = std::clamp(t, -4.0e18f, 4.0e18f);
            // Truncated, then wrapped to a signed 16-bit value: phase modulo pi.
            const int16_t w = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(t)));
            sum += static_cast<double>(std::abs(static_cast<int32_t>(w))) * minimum_magnitude[x];
        }
        candidates[i].cost = static_cast<float>(sum * kFromUnits);
    }
}

void StereoAzimuth::RotateLeft(float* left, int32_t bins, float slope) {
    // Bins 1 .. B-1 turned by e^(-j k slope). The rotation is stepped in
    // double precision, which stays within float rounding over the largest
    // blocks.
    const double step_cos = std::cos(static_cast<double>(slope));
    const double step_sin = std::sin(static_cast<double>(slope));
    double c = step_cos, s = step_sin;
    for (int32_t k = 1; k < bins; ++k) {
        const float cf = static_cast<float>(c), sf = static_cast<float>(s);
        const float re = left[2 * k], im = left[2 * k + 1];
        left[2 * k] = re * cf + im * sf;
        left[2 * k + 1] = im * cf - re * sf;
        const double nc = c * step_cos - s * step_sin;
        s = s * step_cos + c * step_sin;
        c = nc;
    }
}

void StereoAzimuth::PushHistory() {
    // The azimuth display reads the histories while blocks run: every entry
    // is moved on whole (relaxed atomic accesses, oldest first), then the
    // newest goes in and the new-entry flag is raised after it.
    auto put = [](auto& to, auto value) {
        std::atomic_ref<std::remove_reference_t<decltype(to)>>(to).store(value, std::memory_order_relaxed);
    };
    for (int32_t i = kHistoryLength - 1; i > 0; --i) {
        put(detected_history[i], detected_history[i - 1]);
        put(valid_history[i], valid_history[i - 1]);
        put(applied_history[i], applied_history[i - 1]);
    }
    put(detected_history[0], detected_slope);
    put(valid_history[0], detection_valid);
    put(applied_history[0], applied_slope);
    std::atomic_ref<uint8_t>(new_history_entry).store(1, std::memory_order_release);
}

/*
 * Lines a decoded signal up with its source by trying delays in turn and keeping the one with the
 * least mean squared error. Both public functions rest on the same error sum: match picks one
 * delay and then rates the signal there, while segment_delays repeats the search piece by piece,
 * so that a delay drifting along the signal shows up.
 */
#include "stream_receiver/compare.h"

#include <algorithm>
#include <cmath>

namespace stream_rx {

namespace {

// Squared error of decoded[from, to) against programme at the delay, and the
// programme's power there.
void errors(const std::vector<float>& programme, const std::vector<float>& decoded, int64_t delay, size_t from,
            size_t to, double* signal, double* noise, size_t* used) {
    *signal = *noise = 0.0;
    *used = 0;
    for (size_t i = from; i < to; ++i) {
        const int64_t j = int64_t(i) + delay;
        if (j < 0 || j >= int64_t(programme.size())) continue;
        const double x = programme[size_t(j)], e = double(decoded[i]) - x;
        *signal += x * x;
        *noise += e * e;
        ++*used;
    }
}

// Ranks by the mean error, not the sum, since a delay that overlaps fewer samples would otherwise
// look better for that alone. Of equal delays the lowest wins, and low is returned when none
// overlaps.
int64_t best_delay(const std::vector<float>& programme, const std::vector<float>& decoded, size_t from, size_t to,
                   int64_t low, int64_t high) {
    int64_t best = low;
    double best_noise = -1.0;
    for (int64_t delay = low; delay <= high; ++delay) {
        double signal, noise;
        size_t used;
        errors(programme, decoded, delay, from, to, &signal, &noise, &used);
        if (used == 0) continue;
        noise /= double(used);
        if (best_noise < 0.0 || noise < best_noise) {
            best_noise = noise;
            best = delay;
        }
    }
    return best;
}

}  // namespace

Match match(const std::vector<float>& programme, const std::vector<float>& decoded, int64_t max_delay) {
    Match m;
    // Find the delay on a stretch, then judge the whole overlap.
    const size_t probe = std::min<size_t>(decoded.size(), 4096);
    m.delay = best_delay(programme, decoded, 0, probe, 0, max_delay);
    double signal, noise;
    errors(programme, decoded, m.delay, 0, decoded.size(), &signal, &noise, &m.samples);
    // Zero noise gives 300 instead of a division by zero.
    m.snr_db = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 300.0;
    return m;
}

std::vector<int64_t> segment_delays(const std::vector<float>& programme, const std::vector<float>& decoded,
                                    size_t segment, int64_t around, int64_t spread) {
    std::vector<int64_t> out;
    // A tail shorter than segment is dropped. segment must be above 0, or from never advances.
    for (size_t from = 0; from + segment <= decoded.size(); from += segment) {
        double signal, noise;
        size_t used;
        errors(programme, decoded, around, from, from + segment, &signal, &noise, &used);
        // Skipped segments leave no gap, so entry n of out need not belong to segment n.
        if (signal <= 0.0) continue;
        out.push_back(best_delay(programme, decoded, from, from + segment, around - spread, around + spread));
    }
    return out;
}

}  // namespace stream_rx

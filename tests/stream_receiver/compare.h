// Judges a decoded channel against the programme that went in: the delay
// that lines them up best and the signal-to-noise ratio at that delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stream_rx {

struct Match {
    int64_t delay = 0;    // decoded[i] stands for programme[i + delay]
    double snr_db = 0.0;  // programme power over the power of the difference
    size_t samples = 0;   // samples compared
};

// Searches delays 0..max_delay over the whole overlap.
Match match(const std::vector<float>& programme, const std::vector<float>& decoded, int64_t max_delay);

// The best delay of each segment of `segment` decoded samples, searched
// within `around` +- spread; segments without signal are left out.
std::vector<int64_t> segment_delays(const std::vector<float>& programme, const std::vector<float>& decoded,
                                    size_t segment, int64_t around, int64_t spread);

}  // namespace stream_rx
